// Repair on demand and the stand-alone repair handler.
#include "archive/archived/Repair.h"

#include <cstdarg>
#include <cstring>

#include "../ArchiveError.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/FileServices.h"
#include "archive/format/GrvFormat.h"
#include "archive/streaming/StreamingLayer.h"
#include "base/ChannelLog.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/String.h"
#include "platform/ascii.h"

namespace Quillmar::Grevo {

namespace {

using System_Grevo::IOStackFile;
using System_Grevo::IOStackHandle;

// Recovers damaged archive data by marking the bad byte range missing in the streamed host file
// and then reading it again. The error handlers take a detected fault, check that the host can be
// marked, and go through RepairChunk, RepairFile or MarkOffsetRemote, which differ in where their
// offsets start. When a range cannot be marked, some paths fall back to deleting the file from a
// cache archive and opening it again by name. TryRepairOnRead works on a whole file instead: it
// marks the data and its digests, and purges the cached entry if that fails.
constexpr const char* kRepairLog = "Logs/repair-on-demand.log";
// Archives whose files may be deleted to be fetched again: caches of data that lives elsewhere.
constexpr uint32_t kCacheArchive = 0x10000;

// The attribute makes the compiler check the arguments against the format string: parameter 1 is
// the format and the values start at parameter 2.
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RepairLog(const char* format, ...) {
    char text[String::kPrintfBufferSize];
    va_list args;
    va_start(args, format);
    String::VPrintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in a file name is printed as it is
    // and not taken as a format directive.
    Log::Printf(0, kRepairLog, "%s", text);
}

// The text lives inside the object, so a temporary such as Name(host).text stays valid until the
// end of the full expression, which covers one log call. For several calls the functions below
// keep a named object.
struct Name {
    explicit Name(const IOStackFile* file) { GetDisplayName(file, text, sizeof(text)); }
    char text[String::kPrintfBufferSize];
};

IOStackFile* HostOf(const IOStackFile* file) {
    return file && file->archive && file->archive->hostFile ? file->archive->hostFile.Get() : nullptr;
}

// The storage behind a host file can be marked when the host is streamed with a partial file.
bool IsWritableHost(IOStackFile* host) {
    // A host counts as writable only if each link is there: a streaming state for its stream, a
    // unit in that state and a backing behind the unit. A null host is simply not writable.
    Streaming::StreamingState* state = host ? Streaming::GetStreamingState(host->stream) : nullptr;
    return state && state->m_unit && state->m_unit->m_backing;
}

bool CheckWritable(IOStackFile* host) {
    if (IsWritableHost(host)) return true;
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", Name(host).text);
    return false;
}

// offset counts like the host handle's reads, from the archive's header.
bool MarkHostRange(IOStackFile* host, uint64_t offset, uint64_t length) {
    // The streaming layer counts from the start of the stream, so the host's base offset is added
    // here and callers must not add it themselves. With baseOffset 512, an offset of 100 marks
    // from 612.
    return host && Streaming::MarkStreamedRangeMissing(host->stream, host->baseOffset + offset, length);
}

bool ReadHost(IOStackFile* host, uint8_t* buffer, uint64_t offset, uint32_t length) {
    IOStackHandle handle(host);
    uint32_t got = 0;
    // A short read counts as a failure, so on true the whole buffer is filled. On false it may
    // hold part of the data.
    return handle.Read(buffer, offset, length, &got) && got == length;
}

// The host file a file's handler reads from, and the handler's position in it.
IOStackFile* HandlerHost(IOStackFile* file, uint64_t* base) {
    // Gives null when the file has no handler, the handler has no inner file, or the inner file's
    // stream has no streaming state. The base is written only on success, so callers set it
    // beforehand.
    if (!file || !file->handler || !file->handler->m_inner) return nullptr;
    IOStackFile* inner = file->handler->m_inner.Get();
    if (!Streaming::GetStreamingState(inner->stream)) return nullptr;
    *base = file->handler->m_basePosition;
    return inner;
}

}  // namespace

bool GrvStandaloneRepairErrorHandler::RecordBadSector(uint32_t sectorIndex) {
    // Sectors are kept in the order they are reported, and a sector reported twice appears twice.
    m_badSectors.push_back(sectorIndex);
    return true;
}

bool GrvStandaloneRepairErrorHandler::GetBadSectors(std::vector<uint32_t>* out) {
    // Replaces what the caller's vector held. A null pointer, or the handler's own vector, is left
    // alone and still gives true.
    if (out && out != &m_badSectors) *out = m_badSectors;
    return true;
}

// The order of the tests matters: the stand-alone flag wins even when repair is disabled. Repair
// on demand also needs a raw chunk size above zero, and in the remaining cases the base handler is
// used. The caller receives a newly allocated object.
GrvErrorHandler* CreateErrorHandler(uint32_t openFlags, uint32_t rawChunkSize) {
    if (openFlags & System_Grevo::IOOPEN_STANDALONE_REPAIR) return new GrvStandaloneRepairErrorHandler();
    if (!System_Grevo::IsRepairDisabled() && rawChunkSize > 0) return new GrvRepairOnDemandErrorHandler();
    return new GrvErrorHandler();
}

// Unlike CreateErrorHandler, this asks for no chunk size and knows no stand-alone mode; only the
// global switch decides.
GrvErrorHandler* CreateCompanionErrorHandler() {
    if (!System_Grevo::IsRepairDisabled()) return new GrvRepairOnDemandErrorHandler();
    return new GrvErrorHandler();
}

// True says only that the range is marked missing. Nothing is read here, so a caller that needs
// the bytes must read them afterwards, as HandleLoadAndVerify does. The offset counts from the
// archive's header.
bool RepairChunk(IOStackFile* host, int64_t offset, uint32_t length) {
    const Name name(host);
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", name.text, (long long)offset,
              int(length));
    // The sign is tested before the cast, since a negative offset would turn into a huge unsigned
    // position.
    if (offset >= 0 && MarkHostRange(host, uint64_t(offset), length)) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", name.text,
                  (long long)offset, int(length));
        return true;
    }
    RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name.text,
              (long long)offset, int(length));
    System_Grevo::SetArchiveError(1006,
                                  "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                                  "RepairChunk", name.text, (long long)offset, int(length));
    return false;
}

// The offset is relative to the position where the file's handler starts, not to the archive.
// Without a streamed handler host, or with a negative offset, it returns false with no log line
// and no archive error.
bool MarkOffsetRemote(IOStackFile* file, uint32_t length, int64_t offset) {
    uint64_t base = 0;
    IOStackFile* host = HandlerHost(file, &base);
    if (!host || offset < 0) return false;
    const Name name(file);
    // For example, a handler base of 4096 and an offset of 1000 give position 5096 in the host;
    // MarkHostRange then adds the host's base offset. The log shows this position, not the offset
    // passed in.
    const uint64_t position = base + uint64_t(offset);
    if (MarkHostRange(host, position, length)) {
        RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name.text,
                  (long long)position, int(length));
        return true;
    }
    RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name.text,
              (long long)position, int(length));
    System_Grevo::SetArchiveError(1006,
                                  "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                                  "MarkOffsetRemote", name.text, (long long)position, int(length));
    return false;
}

// Deletes the file's entry from its archive when that archive is a cache of data that lives elsewhere.
bool DeleteCachedEntry(IOStackFile* file) {
    System_Grevo::ArchiveRecord* archive = file ? file->archive : nullptr;
    // Deletion goes by name, so an entry without one cannot be dropped, and an archive without the
    // cache flag keeps its files.
    if (!archive || !file->name || !(archive->flags & kCacheArchive)) return false;
    return System_Grevo::Files().deleteFile(file->name, archive->handle) != 0;
}

// Deletes the cached entry first, so that opening the same name again cannot find the damaged copy
// there, then fills the buffer from the newly opened file. The caller's own file object is not
// switched to the new one.
bool RepairCacheFile(IOStackFile* file, uint8_t* buffer, int64_t offset, uint32_t size) {
    const char* name = file && file->name ? file->name : "";
    const bool deleted = DeleteCachedEntry(file);
    // A .wav file is deleted but not loaded again, so the result is false even when the deletion
    // worked: the buffer has not been filled.
    if (platform::EndsWithNoCase(name, ".wav")) {
        if (deleted)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", name);
        else
            System_Grevo::SetArchiveError(1006, "%s -  Failed to delete %s", "RepairCacheFile", name);
        return false;
    }
    if (!deleted) {
        RepairLog("Failed to delete %s\n", name);
        System_Grevo::SetArchiveError(1006, "%s -  Error in deleting %s", "RepairCacheFile", name);
        return false;
    }
    RepairLog("Successfully deleted %s\n", name);
    ZFileFileHandle again = nullptr;
    // The file is looked up by name with any key and a zero archive handle, so the search is not
    // tied to the archive it was just deleted from.
    if (!System_Grevo::Files().openFile(name, System_Grevo::kAnyKey, 0, 0, &again) || !again) {
        RepairLog("Failed to reopen %s\n", name);
        return false;
    }
    System_Grevo::Files().setFilePointer(again, offset);
    uint32_t got = 0;
    // The result is kept until the temporary handle is closed, so the handle is released whether
    // or not the read delivered the full size.
    const bool read = System_Grevo::Files().readFile(again, buffer, size, &got) && got == size;
    System_Grevo::Files().closeFile(again);
    RepairLog(read ? "Successfully reloaded %s\n" : "Failed to reload %s\n", name);
    return read;
}

// Marks the section missing and re-reads it from the archive's host. If marking fails, the cache
// path has the last word and its result is returned. No digest is checked here: a read of full
// length counts as success.
bool RepairFile(IOStackFile* file, uint8_t* buffer, int64_t offset, uint32_t length) {
    const Name name(file);
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", name.text,
              (long long)offset, int(length));
    if (!System_Grevo::MarkFileRangeRemote(file, length, offset)) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", name.text,
                  (long long)offset, int(length));
        System_Grevo::SetArchiveError(
            1006, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
            "RepairFile", name.text, (long long)offset, int(length));
        return RepairCacheFile(file, buffer, offset, length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", name.text,
              (long long)offset, int(length));
    // ReadHost counts from the archive's header, so the file-relative offset needs the file's
    // start: the handler's position if there is a handler, otherwise the entry's.
    const uint64_t base = file->handler ? file->handler->m_basePosition : file->entry.filePos;
    // There are at most three reads. After a failed one the range is marked again before the next
    // try, and if that marking fails the loop ends at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ReadHost(HostOf(file), buffer, base + uint64_t(offset), length)) {
            RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n",
                      name.text, (long long)offset, int(length));
            return true;
        }
        System_Grevo::SetArchiveError(
            1006, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
            "RepairFile", name.text, (long long)offset, int(length));
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", name.text,
                  (long long)offset, int(length));
        if (!System_Grevo::MarkFileRangeRemote(file, length, offset)) return false;
    }
    return false;
}

bool GrvRepairOnDemandErrorHandler::HandleInitSectorTableError(IOStackFile* file, uint8_t* table,
                                                               int64_t offset, uint32_t length) {
    RepairLog("Detected GRV sector table error: file = %s, offset = %lld, length = %d\n", Name(file).text,
              (long long)offset, int(length));
    IOStackFile* host = HostOf(file);
    // Only archives without raw chunks are handled here; with a chunk size set, the error is left
    // unrepaired and false is returned before anything is marked.
    if (!host || file->archive->rawChunkSize != 0) return false;
    if (!CheckWritable(host)) return false;
    return RepairFile(file, table, offset, length);
}

// Either the data or its stored digest may be the damaged part, so both are marked and read again,
// data first. True means that both buffers were refilled in full; the two are not compared here.
bool GrvRepairOnDemandErrorHandler::HandleMD5BlockError(IOStackFile* file, uint8_t* data, uint64_t digestPos,
                                                        uint32_t block, uint32_t chunkSize, uint32_t amount,
                                                        uint8_t digest[16]) {
    const Name name(file);
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.text, int(block),
              int(amount));
    uint64_t base = 0;
    IOStackFile* host = HandlerHost(file, &base);
    if (!host) host = HostOf(file);
    if (!CheckWritable(host)) return false;
    // The position uses the full chunk size while the length uses amount, so a short last block
    // works: with chunks of 65536 in 150000 bytes, block 2 starts at 131072 and has 18928 bytes.
    // Widening before the product keeps large files from overflowing 32 bits.
    const uint64_t at = uint64_t(block) * chunkSize;
    if (!MarkOffsetRemote(file, amount, int64_t(at))) {
        RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                  name.text, int(block), int(amount));
        System_Grevo::SetArchiveError(1006, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                                      "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleMD5BlockError",
                                      name.text, int(block), int(amount));
        return false;
    }
    uint32_t got = amount;
    // The read function takes the same handler-relative offset as MarkOffsetRemote, so the base
    // must not be added. The count goes in as the wanted size and comes back as the size read.
    if (!file->readFunction || !file->readFunction(file->handler, data, at, &got) || got != amount) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name.text,
                  (long long)at, amount);
        System_Grevo::SetArchiveError(1006,
                                      "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                                      "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleMD5BlockError",
                                      name.text, (long long)at, amount);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name.text, (long long)at,
              amount);
    // Digests lie one after another at 16 bytes each: with digestPos 150000, the one for block 2
    // is at 150032.
    const uint64_t digestAt = digestPos + 16ull * block;
    if (!MarkOffsetRemote(file, 16, int64_t(digestAt))) {
        RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                  name.text, int(block), int(amount));
        System_Grevo::SetArchiveError(
            1006, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
            "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleMD5BlockError", name.text, int(block),
            int(amount));
        return false;
    }
    got = 16;
    if (file->readFunction(file->handler, digest, digestAt, &got) && got == 16) {
        RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name.text,
                  (long long)digestAt, 16u);
        return true;
    }
    RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name.text,
              (long long)digestAt, 16u);
    System_Grevo::SetArchiveError(1006, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                                  "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleMD5BlockError",
                                  name.text, (long long)digestAt, 16u);
    return false;
}

bool GrvRepairOnDemandErrorHandler::HandleNonStreamableFileError(IOStackFile* file, uint8_t* buffer,
                                                                 int64_t offset, uint32_t size) {
    // No range is marked for such a file; the whole cached entry is replaced instead.
    return RepairCacheFile(file, buffer, offset, size);
}

bool GrvRepairOnDemandErrorHandler::HandleGRVHeaderError(IOStackFile* host, int64_t offset, uint32_t length) {
    RepairLog("Detected Grevo header error: file = %s, offset = %lld, length = %d\n", Name(host).text,
              (long long)offset, int(length));
    if (!CheckWritable(host)) return false;
    // There is no buffer to refill, so success means the header range is marked and the caller
    // still has to read it.
    return RepairChunk(host, offset, length);
}

bool GrvRepairOnDemandErrorHandler::HandleGRVHeaderV3Error(IOStackFile* host, uint8_t* buffer, int64_t offset,
                                                           uint32_t length) {
    const Name name(host);
    RepairLog("Detected Grevo v3 header error: file = %s, offset = %lld, length = %d\n", name.text,
              (long long)offset, int(length));
    // The check below needs 192 header bytes and the 16-byte digest behind them, so a buffer under
    // 208 bytes cannot be verified.
    if (length < 208 || !CheckWritable(host)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt marks the range anew, so a re-read that was short or wrong is not simply
        // repeated. If marking fails, further attempts are pointless and the function gives up.
        if (!RepairChunk(host, offset, length)) return false;
        if (ReadHost(host, buffer, uint64_t(offset), length)) {
            System_Grevo::ArchiveHeader h{};
            // An older or shorter header carries no digest: the next attempt starts silently.
            if (!System_Grevo::ReadHeader(buffer, length, &h) || h.formatVersion < 2 || h.headerSize < 208)
                continue;
            uint8_t digest[16];
            // The digest covers the first 192 bytes only and is stored right after them, so it is
            // not part of its own input.
            Hash::ComputeMD5(digest, buffer, 192);
            if (std::memcmp(digest, buffer + 192, 16) == 0) {
                RepairLog(
                    "Successfully re-read and verify the bad grv header: file = %s, offset = %lld, length = "
                    "%d\n",
                    name.text, (long long)offset, int(length));
                return true;
            }
        }
        System_Grevo::SetArchiveError(
            1006,
            "%s - Failed to re-read and verify the bad grv header: file = %s, offset = %lld, length = %d",
            "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleGRVHeaderV3Error", name.text,
            (long long)offset, int(length));
        RepairLog("Failed to re-read and verify the bad grv header: file = %s, offset = %lld, length = %d\n",
                  name.text, (long long)offset, int(length));
    }
    return false;
}

// Works like the v3 header repair, but the caller supplies the digest and it covers the whole
// length. After a failure the buffer may hold bytes that did not pass the check.
bool GrvRepairOnDemandErrorHandler::HandleLoadAndVerify(IOStackFile* host, uint8_t* buffer, int64_t offset,
                                                        uint32_t length, const uint8_t expectedMD5[16]) {
    const Name name(host);
    RepairLog("Detected Grevo B/H table error: file = %s, offset = %lld, length = %d\n", name.text,
              (long long)offset, int(length));
    if (!CheckWritable(host)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!RepairChunk(host, offset, length)) return false;
        if (ReadHost(host, buffer, uint64_t(offset), length)) {
            uint8_t digest[16];
            Hash::ComputeMD5(digest, buffer, length);
            if (std::memcmp(digest, expectedMD5, 16) == 0) {
                RepairLog(
                    "Successfully re-read and verify the bad section: file = %s, offset = %lld, length = "
                    "%d\n",
                    name.text, (long long)offset, int(length));
                return true;
            }
            // 32 hex digits for the 16 bytes, plus the terminator.
            char got[33], want[33];
            String::DigestToHex(digest, got);
            String::DigestToHex(expectedMD5, want);
            System_Grevo::SetArchiveError(
                1006, "%s - fail md5 verification %s %s",
                "Quillmar::Grevo::GrvRepairOnDemandErrorHandler::HandleLoadAndVerify", got, want);
        }
        // Reached after a short read as well as after a digest mismatch, but only the mismatch has
        // set an archive error.
        RepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                  name.text, (long long)offset, int(length));
    }
    return false;
}

}  // namespace Quillmar::Grevo

namespace System_Grevo {

namespace {

uint64_t DigestBytes(const ArchiveRecord* archive, uint64_t stored) {
    if (!archive || archive->rawChunkSize == 0) return 0;
    // One 16-byte digest per started chunk: 150000 bytes in chunks of 65536 make 2 full chunks and
    // a rest, so 3 digests or 48 bytes, while exactly 131072 bytes make 32. Testing the remainder
    // avoids the overflow that rounding up by addition could cause.
    return 16 * (stored / archive->rawChunkSize + (stored % archive->rawChunkSize != 0));
}

}  // namespace

// Marks the given range and also the file's whole digest table, which follows its stored data, so
// that fresh data is not checked against old digests. If only the second marking fails, the result
// is false although the data range is already marked.
bool MarkFileRangeRemote(IOStackFile* file, uint32_t length, int64_t offset) {
    if (!file || !file->archive || !file->archive->hostFile || offset < 0) return false;
    IOStackFile* host = file->archive->hostFile.Get();
    const uint64_t base = host->baseOffset + file->entry.filePos;
    if (!Quillmar::Streaming::MarkStreamedRangeMissing(host->stream, base + uint64_t(offset), length))
        return false;
    // The digests follow the bytes as stored, so the compressed size locates them; a zero there
    // means the plain file size is used.
    const uint64_t stored = file->entry.compressedSize ? file->entry.compressedSize : file->entry.fileSize;
    const uint64_t digests = DigestBytes(file->archive, stored);
    return digests == 0 ||
           Quillmar::Streaming::MarkStreamedRangeMissing(host->stream, base + stored, digests);
}

bool RepairWholeFile(IOStackFile* file) {
    if (!file) return false;
    // The lock object lives until the function returns, so both marking attempts and the change of
    // the repairing flag happen within its scope.
    System_ZFile::ArchiveLock lock(GetArchiveHandle(IOStackHandle(file)), true);
    const uint64_t stored = file->entry.compressedSize;
    const uint64_t length = stored + DigestBytes(file->archive, stored);
    uint64_t start = file->entry.filePos;
    // The file's own stream is tried first, with the entry's position as it stands. Only if that
    // fails is the archive's host tried, where the host's base offset has to be added.
    bool ok = Quillmar::Streaming::MarkStreamedRangeMissing(file->stream, start, length);
    if (!ok && file->archive && file->archive->hostFile) {
        IOStackFile* host = file->archive->hostFile.Get();
        ok = Quillmar::Streaming::MarkStreamedRangeMissing(host->stream, host->baseOffset + start, length);
    }
    Quillmar::Log::Printf(0, "Logs/repair-on-demand.log", "Repair of %s: %s, %lld, %lld\n",
                          file->name ? file->name : "", ok ? "success" : "failed", (long long)start,
                          (long long)length);
    // Set only when the marking worked; a failed attempt leaves the flag as it was.
    if (ok) file->repairing = true;
    return ok;
}

bool PurgeCachedFile(IOStackFile* file) {
    // Only an archive marked as a cache gives up its files, since they can be had again elsewhere.
    if (!file || !file->archive || !file->name || !(file->archive->flags & 0x10000)) return false;
    const bool ok = Files().deleteFile(file->name, file->archive->handle) != 0;
    Quillmar::Log::Printf(0, "Logs/repair-on-demand.log", "Cache Purge of %s: %s\n", file->name,
                          ok ? "success" : "failed");
    return ok;
}

namespace {

// Steps 1 to 3 of repair on read; false with *purge set when only a purge is left to try.
bool RepairInPlace(IOStackFile* file, bool* purge) {
    *purge = false;
    // Purge stays false here, so with repair disabled or no file the callers do not delete
    // anything either.
    if (!file || IsRepairDisabled()) return false;
    // A delta entry whose patch chain is not ready is neither marked nor purged.
    if (file->entry.deltaFlag && !file->deltaReady) {
        const char* name = file->name ? file->name : "";
        if (file->archive)
            Quillmar::Log::Printf(0, "Logs/repair-on-demand.log",
                                  "Repair of %s # %s: failed due to incomplete patch chain.\n",
                                  file->archive->name, name);
        else
            Quillmar::Log::Printf(0, "Logs/repair-on-demand.log",
                                  "Repair of %s: failed due to incomplete patch chain.\n", name);
        return false;
    }
    if (RepairWholeFile(file)) return true;
    *purge = true;
    return false;
}

}  // namespace

// With only the file object there is no handle to point at another copy, so a successful purge
// alone already counts as success.
bool TryRepairOnRead(IOStackFile* file) {
    bool purge = false;
    if (RepairInPlace(file, &purge)) return true;
    return purge && PurgeCachedFile(file);
}

// Goes further than the overload above: after a purge the handle must be given another copy of the
// file, otherwise the result is false even though the cached entry is gone.
bool TryRepairOnRead(ZFileFileCell* handle) {
    IOStackFile* file = handle ? handle->file.Get() : nullptr;
    bool purge = false;
    if (RepairInPlace(file, &purge)) return true;
    if (!purge || !PurgeCachedFile(file)) return false;
    // The archives below the purged one hold the file's earlier copy.
    ZFileFileHandle below = nullptr;
    const uint64_t archive = GetArchiveHandle(IOStackHandle(file));
    // The entry's digest is passed as the key, and both the expected result code and a handle are
    // required. With any other outcome the handle keeps its former file.
    if (Files().openFile(file->name, file->entry.md5, archive, 0x1000, &below) != kOpenedEntry || !below) {
        Files().closeFile(below);
        return false;
    }
    // The former file is held in a local until the handle has its replacement and is released
    // last. Only the temporary cell is deleted, since its file now serves the caller's handle.
    IOStackHandle old = handle->file;
    handle->file = below->file;
    delete below;
    old.Release();
    // The flag goes on the new file through the handle; the local pointer still refers to the
    // former one.
    handle->file.Get()->repairing = true;
    return true;
}

}  // namespace System_Grevo
