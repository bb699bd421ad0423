/*
 * Serves read, write and size queries from a fixed memory buffer or from a file. The file handler
 * opens its descriptor on first use and does positioned I/O, keeping the size and position in its
 * own members. Renaming and swapping close the descriptor first. A failed close is remembered and
 * blocks both until Open creates the file again, and m_lastError keeps a result code derived from
 * errno for many of the failures.
 */
#include "cavo/memorybufferhandler.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "cavo/log.h"
#include "vtl/file.h"

namespace cavo {
namespace {

constexpr const char* kMemoryCategory = "MemoryBufferHandler";
constexpr const char* kFileCategory = "FileBufferHandler";
constexpr size_t kCopyBufferSize = 8192;

bool IsWholeObject(const Span& span) { return span.offset == 0 && span.size == Span::TO_END; }

// Writes all of data at offset; false with errno set on failure.
bool WriteAllAt(int descriptor, const uint8_t* data, uint64_t size, uint64_t offset) {
    // pwrite may take fewer bytes than asked, so the loop moves on by what was written. If 5000 of
    // 8192 bytes go out first, the next call writes 3192 bytes at offset + 5000.
    while (size > 0) {
        const ssize_t wrote = ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return false;
        // A write that makes no progress would repeat forever, and it sets no errno, so one is
        // supplied for the caller.
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        data += wrote;
        size -= static_cast<uint64_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
    return true;
}

// Reads up to size bytes at offset, stopping early only at the end of the file; -1 with errno on failure.
int64_t ReadAllAt(int descriptor, uint8_t* data, uint64_t size, uint64_t offset) {
    // Counts the bytes gathered over short reads, so a result below size tells the caller that the
    // file ended there.
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

// ---- MemoryBufferHandler

MemoryBufferHandler::~MemoryBufferHandler() { std::free(m_buffer); }

void MemoryBufferHandler::Execute(QueryResult* result, const QueryParams& params) {
    *result = QueryResult();
    const Span clipped = params.span.Clip(m_bufferSize);
    // A write returns before the read branch, so a query with both flags only writes. The file
    // handler below runs both parts.
    if (params.flags & QueryParams::FLAG_WRITE) {
        result->totalSize = m_bufferSize;
        if (params.buffer == nullptr) return;
        if (clipped.size != 0) std::memcpy(m_buffer + clipped.offset, params.buffer, clipped.size);
        // The part that fits has already been copied at this point. For a 100-byte buffer, 30
        // bytes written at offset 80 store 20, and the result carries that count along with the
        // capacity error.
        if (clipped.size != params.span.size) {
            CAVO_LOG(LOG_ERROR, kMemoryCategory, "Exceeded memory boundary: (%d, %d)", params.span.offset,
                     params.span.size);
            result->numRead = clipped.size;
            result->code = E_INSUFFICIENT_CAPACITY;
            return;
        }
        result->numRead = params.span.size;
        return;
    }
    // A size query needs a buffer here as well; a zero-length span with a non-null buffer gets the
    // size without copying anything.
    if ((params.flags & (QueryParams::FLAG_READ | QueryParams::FLAG_SIZE)) && params.buffer != nullptr) {
        if (clipped.size != 0) std::memcpy(params.buffer, m_buffer + clipped.offset, clipped.size);
        result->numRead = clipped.size;
        result->totalSize = m_bufferSize;
    }
}

// ---- FileBufferHandler

ResultCode LocalFailureCode(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return E_DISK_FULL;
        case EROFS:
        case EACCES:
        case EPERM:
            return E_ACCESS_DENIED;
        default:
            return E_IO_ERROR;
    }
}

namespace detail {
int SystemExchangeNames(const char* a, const char* b) { return vtl_exchange(a, b); }
// Returns a reference to the stored pointer, so assigning through it replaces the function that
// SwapName calls.
ExchangeNamesFn& ExchangeNames() {
    static ExchangeNamesFn exchange = &SystemExchangeNames;
    return exchange;
}
}  // namespace detail

FileBufferHandler::FileBufferHandler(std::string path, bool readOnly, bool removeOnDestroy)
    : m_path(std::move(path)), m_readOnly(readOnly), m_removeOnDestroy(removeOnDestroy) {}

FileBufferHandler::~FileBufferHandler() {
    // The descriptor is closed before the file is removed. The removal uses the current m_path, so
    // after a Rename it takes away the file under its new name.
    Close(false);
    if (m_removeOnDestroy) vtl_unlink(m_path.c_str());
}

bool FileBufferHandler::Open() {
    if (m_descriptor) {
        CAVO_LOG(LOG_WARNING, kFileCategory, "Tried to open file twice: '%s'", m_path.c_str());
        return true;
    }
    int flags = (m_readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    struct stat record;
    // After a successful removal the file must be made anew, and O_EXCL makes the open fail if
    // something else has since appeared under that name. Otherwise an existing file keeps its
    // content and gives its size, and a file that cannot be examined is created empty.
    if (!m_readOnly && m_absent) {
        flags |= O_CREAT | O_EXCL;
        m_filesize = 0;
    } else if (vtl_stat(m_path.c_str(), &record) == 0) {
        m_filesize = static_cast<uint64_t>(record.st_size);
    } else {
        flags |= O_CREAT | O_TRUNC;
        m_filesize = 0;
    }
    const int descriptor = vtl_open(m_path.c_str(), flags, 0666);
    if (descriptor < 0) {
        // Saved before logging, since later calls may change errno.
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kFileCategory, "Failed to open file: '%s': %s", m_path.c_str(),
                 std::strerror(error));
        m_lastError = LocalFailureCode(error);
        return false;
    }
    m_absent = false;
    // A failed close spoils the file's content until the file is made anew.
    if (flags & O_CREAT) m_closeFailed = false;
    m_descriptor.Reset(descriptor);
    m_position = 0;
    return true;
}

void FileBufferHandler::Execute(QueryResult* result, const QueryParams& params) {
    *result = QueryResult();
    if (!m_descriptor && !Open()) {
        CAVO_LOG(LOG_ERROR, kFileCategory, "FileBufferHandler - Execute error");
        result->code = m_lastError;
        return;
    }
    if ((params.flags & QueryParams::FLAG_WRITE) && params.buffer != nullptr) {
        const uint64_t offset = params.span.offset;
        const uint64_t size = params.span.size;
        // Tests that offset + size fits in 64 bits without computing the sum. With an offset of
        // 2^64 - 10 only 9 is left, so a size of 20 is refused before anything is written.
        if (size > ~uint64_t{0} - offset ||
            !WriteAllAt(m_descriptor.Get(), static_cast<const uint8_t*>(params.buffer), size, offset)) {
            // The range test is repeated because errno says nothing about this failure when no
            // write was tried.
            const int error = size > ~uint64_t{0} - offset ? EINVAL : errno;
            CAVO_LOG(LOG_ERROR, kFileCategory, "Failed to execute - write fail: %s(readonly: %d), %s",
                     m_path.c_str(), m_readOnly, std::strerror(error));
            m_lastError = LocalFailureCode(error);
            result->code = m_lastError;
            return;
        }
        m_position = offset + size;
        m_written = true;
        // The size only grows here: in a 100-byte file, 10 bytes at offset 95 make it 105, while
        // 10 bytes at offset 20 leave it at 100.
        if (m_position > m_filesize) m_filesize = m_position;
        result->numRead = size;
    }
    // Comes after the write, so the reported size includes any growth from the same query.
    if (params.flags & QueryParams::FLAG_SIZE) result->totalSize = m_filesize;
    if ((params.flags & QueryParams::FLAG_READ) && params.buffer != nullptr) {
        // A whole-object read is turned into the exact range of the file as it stands now, after
        // any write above.
        const Span clipped = IsWholeObject(params.span) ? Span{0, m_filesize} : params.span.Clip(m_filesize);
        if (clipped.size != 0) {
            const int64_t got = ReadAllAt(m_descriptor.Get(), static_cast<uint8_t*>(params.buffer),
                                          clipped.size, clipped.offset);
            if (got < 0) {
                CAVO_LOG(LOG_ERROR, kMemoryCategory, "Failed to execute - read fail: %s, %d", m_path.c_str(),
                         errno);
                result->code = E_IO_ERROR;
                result->totalSize = m_filesize;
                return;
            }
            m_position = clipped.offset + static_cast<uint64_t>(got);
            result->numRead = static_cast<uint64_t>(got);
        }
        result->totalSize = m_filesize;
    }
}

bool FileBufferHandler::Close(bool remove) {
    if (m_descriptor) {
        // Its data goes to the disk while the run goes on, so that the commit's flush finds little left.
        if (std::exchange(m_written, false)) vtl_start_write_back(m_descriptor.Get());
        if (const int error = m_descriptor.Close(); error != 0) {
            CAVO_LOG(LOG_ERROR, kFileCategory, "Failed to close file: '%s': %s", m_path.c_str(),
                     std::strerror(error));
            m_lastError = LocalFailureCode(error);
            m_closeFailed = true;
        }
        // A recorded size of zero is checked against the file system, which picks up content that
        // did not pass through Execute.
        if (m_filesize == 0) {
            struct stat record;
            if (vtl_stat(m_path.c_str(), &record) == 0) m_filesize = static_cast<uint64_t>(record.st_size);
        }
    }
    if (remove) {
        // A file that is already gone counts as removed. Once m_absent is set no second unlink is
        // made, so a file put there later by someone else stays, and the next writable Open
        // creates the file exclusively.
        if (!m_absent && (vtl_unlink(m_path.c_str()) == 0 || errno == ENOENT)) m_absent = true;
        m_filesize = 0;
    }
    // Stays false on later calls too, even with no descriptor open, because the failure is cleared
    // only when Open creates the file.
    return !m_closeFailed;
}

bool FileBufferHandler::WriteToFile(const char* destinationPath) {
    if (!m_descriptor && !Open()) {
        CAVO_LOG(LOG_ERROR, kFileCategory, "FileBufferHandler - WriteToFile error: '%s'", destinationPath);
        return false;
    }
    vtl::UniqueFd destination(vtl_open(destinationPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!destination) {
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kFileCategory, "Failed to create file '%s': %s", destinationPath,
                 std::strerror(error));
        m_lastError = LocalFailureCode(error);
        return false;
    }
    uint8_t buffer[kCopyBufferSize];
    uint64_t offset = 0;
    int error = 0;
    for (;;) {
        // Copies from the start whatever m_position is. A file of 20000 bytes goes over as 8192,
        // 8192 and 3616 bytes, and a read of zero then ends the loop.
        const int64_t got = ReadAllAt(m_descriptor.Get(), buffer, sizeof(buffer), offset);
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        if (!WriteAllAt(destination.Get(), buffer, static_cast<uint64_t>(got), offset)) {
            error = errno;
            m_lastError = LocalFailureCode(error);
            break;
        }
        offset += static_cast<uint64_t>(got);
    }
    if (error == 0) m_position = offset;
    // Delayed write errors can first show up at close, so its result counts, but an earlier error
    // is kept as the cause.
    if (const int closeError = destination.Close(); closeError != 0 && error == 0) error = closeError;
    if (error != 0) {
        CAVO_LOG(LOG_ERROR, kFileCategory, "Failed to write into '%s': %s", destinationPath,
                 std::strerror(error));
        return false;
    }
    return true;
}

bool FileBufferHandler::Rename(const char* newPath) {
    if (!Close(false)) return false;
    if (vtl_rename(m_path.c_str(), newPath) != 0) {
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kMemoryCategory, "Failed to rename - %s -> %s, %d (%s)", m_path.c_str(), newPath,
                 error, std::strerror(error));
        m_lastError = LocalFailureCode(error);
        return false;
    }
    // Changed only after the rename has succeeded, so a failed one leaves the handler on the old
    // file.
    m_path = newPath;
    return true;
}

bool FileBufferHandler::SwapName(FileBufferHandler& other) {
    // Both handlers are closed before either result is judged, so a failure of the first does not
    // leave the second open.
    const bool mineClosed = Close(false);
    if (!other.Close(false) || !mineClosed) return false;
    const std::string& mine = m_path;
    const std::string& theirs = other.m_path;
    if (detail::ExchangeNames()(mine.c_str(), theirs.c_str()) == 0) {
        // Each handler keeps its path while the files behind the paths trade places, so the
        // recorded sizes must follow the files.
        std::swap(m_filesize, other.m_filesize);
        return true;
    }
    const int exchangeError = errno;
    // These three codes are taken to mean that the exchange is not supported, and lead to the
    // renames below. Other errors are real failures and end the swap.
    if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != ENOTSUP) {
        CAVO_LOG(LOG_ERROR, kMemoryCategory, "Failed to rename in SwapName - %s -> %s, %s", mine.c_str(),
                 theirs.c_str(), std::strerror(exchangeError));
        return false;
    }
    // No atomic exchange here: three renames, each undone when a later one fails.
    const std::string temporary = theirs + ".temp";
    struct Step {
        const char* from;
        const char* to;
    };
    // With mine as A and theirs as B, the steps are B to B.temp, A to B, and B.temp to A. If the
    // last one fails, the undo moves B back to A and then B.temp back to B.
    const Step steps[] = {{theirs.c_str(), temporary.c_str()},
                          {mine.c_str(), theirs.c_str()},
                          {temporary.c_str(), mine.c_str()}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (vtl_rename(steps[i].from, steps[i].to) == 0) continue;
        CAVO_LOG(LOG_ERROR, kMemoryCategory, "Failed to rename in SwapName - %s -> %s, %s", steps[i].from,
                 steps[i].to, std::strerror(errno));
        // Runs from the step before the failed one down to the first, and not at all when the
        // first step failed. The reverse order frees each name before it is needed.
        for (size_t undo = i; undo-- > 0;) {
            if (vtl_rename(steps[undo].to, steps[undo].from) != 0) {
                CAVO_LOG(LOG_ERROR, kMemoryCategory, "Failed to rename in SwapName - %s -> %s, %s",
                         steps[undo].to, steps[undo].from, std::strerror(errno));
            }
        }
        return false;
    }
    std::swap(m_filesize, other.m_filesize);
    return true;
}

}  // namespace cavo
