// The two query handlers: one over a buffer in memory, one over a local file, which also offers whole-file
// operations (copy to a new file, rename, and swapping names with another file's handler).
// Concurrent reads of a memory handler are safe. A file handler's queries must not overlap.
#pragma once

#include <string>

#include "cavo/queryhandler.h"
#include "vtl/unique_fd.h"

namespace cavo {

// The code of a local write, create or rename failure, by its errno: a full disk or quota E_DISK_FULL, a
// refusal (read-only file system, permissions) E_ACCESS_DENIED, anything else E_IO_ERROR.
ResultCode LocalFailureCode(int error);

class MemoryBufferHandler : public IQueryHandler {
public:
    MemoryBufferHandler() = default;
    // Takes over buffer, which was taken with std::malloc.
    MemoryBufferHandler(uint8_t* buffer, uint64_t size) : m_buffer(buffer), m_bufferSize(size) {}
    ~MemoryBufferHandler() override;
    MemoryBufferHandler(const MemoryBufferHandler&) = delete;
    MemoryBufferHandler& operator=(const MemoryBufferHandler&) = delete;

    // A write that runs past the end writes the part inside, reports those bytes and
    // E_INSUFFICIENT_CAPACITY.
    void Execute(QueryResult* result, const QueryParams& params) override;

    const uint8_t* Buffer() const { return m_buffer; }
    uint64_t Size() const { return m_bufferSize; }

private:
    uint8_t* m_buffer = nullptr;
    uint64_t m_bufferSize = 0;
};

class FileBufferHandler : public IQueryHandler {
public:
    // Closed until the first query; a missing file is created empty then.
    FileBufferHandler(std::string path, bool readOnly, bool removeOnDestroy);
    // Closes; removes the file when asked at construction.
    ~FileBufferHandler() override;
    FileBufferHandler(const FileBufferHandler&) = delete;
    FileBufferHandler& operator=(const FileBufferHandler&) = delete;

    // Writes go through at their span's offset whole or fail with LocalFailureCode; the recorded size
    // follows them.
    void Execute(QueryResult* result, const QueryParams& params) override;

    bool Open();
    // Closes the file (and removes it when asked). False when a close of the file failed since it was last
    // made (LastError says why): it may lack some of what was written to it.
    bool Close(bool remove);
    // The file does not exist yet (a fresh temporary name): the first open creates it exclusively, without
    // asking first whether it is there, and a removal before then has nothing to do.
    void SetAbsent() { m_absent = true; }
    // Whether the file is not there as far as the handler knows: marked absent, or removed, and not created
    // since.
    bool IsAbsent() const { return m_absent; }
    // The code of the last failure of an open, write or rename of this file (LocalFailureCode); E_SUCCESS
    // when there was none since ClearError.
    ResultCode LastError() const { return m_lastError; }
    void ClearError() { m_lastError = E_SUCCESS; }
    // Copies the whole file (from offset 0) to a new file at destinationPath.
    bool WriteToFile(const char* destinationPath);
    // Moves the file to newPath (replacing a file there); the next query opens it there.
    bool Rename(const char* newPath);
    // Exchanges the two files' names: each handler's path then names the other's former file. Atomic where
    // the file system can; otherwise by three renames that are undone when one fails. Both stay closed.
    bool SwapName(FileBufferHandler& other);

    const std::string& GetPath() const { return m_path; }
    uint64_t GetFileSize() const { return m_filesize; }
    bool IsOpen() const { return m_descriptor.Valid(); }

private:
    std::string m_path;
    bool m_readOnly;
    uint64_t m_filesize = 0;
    bool m_removeOnDestroy;
    vtl::UniqueFd m_descriptor;
    uint64_t m_position = 0;  // the offset after the last read or write
    bool m_absent = false;
    bool m_closeFailed = false;
    bool m_written = false;  // since the file was last opened
    ResultCode m_lastError = E_SUCCESS;
};

namespace detail {
// The atomic exchange of two names (renameat2 with RENAME_EXCHANGE); tests replace it to play a file system
// without one. Returns 0 or -1 with errno.
using ExchangeNamesFn = int (*)(const char* a, const char* b);
ExchangeNamesFn& ExchangeNames();
int SystemExchangeNames(const char* a, const char* b);
}  // namespace detail

}  // namespace cavo
