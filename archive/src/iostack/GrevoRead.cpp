// The archived-file layer: the base of every archived file's stack. Its handler turns file offsets into
// stored bytes: as they are for plain files, through the sector offset table, checksums, cipher and
// sector compression for compressed ones.
#include <zlib.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "archive/api/ZFile.h"
#include "archive/compression/ZComp.h"
#include "archive/iostack/ArchiveRecord.h"
#include "archive/iostack/ErrorHandler.h"
#include "archive/iostack/Repair.h"
#include "base/Error.h"
#include "base/Lock.h"
#include "base/Memory.h"
#include "base/String.h"

namespace System_Grevo {
namespace {

// Opens, reads and closes one archived file on top of its archive's host file. GrevoOpen fills in
// the entry, takes the archive references and picks a handler; GrevoRead checks and clamps the
// request, then calls through the file's readFunction. For files with a sector table that pointer
// first leads to a path that loads the tables, and is switched to the direct path once they are
// accepted. Failed reads go to the file's error handler, whose answer can turn some of them into
// successes. GrevoClose undoes what GrevoOpen set up.
constexpr int32_t kCategory = 4;

// Formats into a fixed 1024-byte buffer and records the result under this layer's category. It
// only reports: the caller still has to return false.
void Fail(int32_t code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    Quillmar::String::VPrintf(text, sizeof(text), format, args);
    va_end(args);
    Quillmar::Error::SetError(code, text, kCategory);
}

// Streaming never serves an archive's host file in this system, so reads go to the error handler.
bool IsStreamed(const IOStackFile* file) {
    return file->archive && file->archive->hostFile && file->archive->hostFile.Get()->stream;
}

class GrevoReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;

    // Offsets are relative to the file's first stored byte, so m_basePosition is added here. A
    // short read counts as a failure, which lets callers use the whole buffer after true.
    bool PerformRead(void* buffer, uint64_t offset, uint32_t size) {
        uint32_t got = 0;
        return m_inner.Read(buffer, m_basePosition + offset, size, &got) && got == size;
    }
    bool ReadData(void* buffer, uint64_t offset, uint32_t* size) override {
        if (PerformRead(buffer, offset, *size)) return true;
        Fail(104, "%s - PerformRead error %lld %d", "System_Grevo::GrevoReadHandler::ReadData",
             (long long)offset, int(*size));
        return RefuseUnrepaired(buffer, offset, *size);
    }
    // A plain file has no tables to load, so its first read is the same as any later one.
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size) override {
        return ReadData(buffer, offset, size);
    }
    // Limits by stored size, because this handler hands out stored bytes. With 1000 stored bytes,
    // a read of 200 at 900 becomes 100. Comparing with stored - offset, after the test above it,
    // avoids an overflow in offset + size.
    uint32_t ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset) override {
        const uint64_t stored = file->entry.compressedSize;
        if (offset >= stored) return 0;
        return size < stored - offset ? size : uint32_t(stored - offset);
    }

protected:
    // Gives the error handler a chance to supply the bytes of a failed read; true from it makes
    // the whole read succeed. Streamed files get false at once, leaving the error that the caller
    // recorded in place.
    bool RefuseUnrepaired(void* buffer, uint64_t offset, uint32_t size) {
        if (IsStreamed(m_file)) return false;
        if (m_file->errorHandler && m_file->errorHandler->HandleNonStreamableFileError(
                                        m_file, static_cast<uint8_t*>(buffer), int64_t(offset), size))
            return true;
        Fail(87, "%s - fail to repair non-streamed file offset %lld amount %d", ReadDataName(),
             (long long)offset, int(size));
        return false;
    }
    // Virtual so that the shared failure text names the handler class that was really reading.
    virtual const char* ReadDataName() const { return "System_Grevo::GrevoReadHandler::ReadData"; }
};

// These two functions are values for readFunction, and that pointer doubles as state:
// InitializeTables takes HandlerReadData there to mean that the tables are ready.
bool HandlerInitializeAndRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size) {
    return handler->InitializeAndRead(buffer, offset, size);
}
bool HandlerReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size) {
    return handler->ReadData(buffer, offset, size);
}

// Serves expanded bytes of a file stored in separately compressed sectors. Offsets passed in count
// expanded bytes, while m_offsets locates the stored ones. A single-unit file is treated as one
// sector as large as the file, so both kinds share the same read path.
class SectorReadHandler : public GrevoReadHandler {
public:
    SectorReadHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition,
                      uint32_t sectorSize)
        : GrevoReadHandler(file, inner, basePosition), m_sectorSize(sectorSize) {
        const BlockEntry& e = file->entry;
        const uint32_t flags = e.flags;
        if (flags & BLOCK_CIPHER_MASK) {
            m_enciphered = true;
            // The key depends on the name and the entry, so both must be set on the file before
            // this handler is built. A missing name counts as an empty one.
            m_fileKey = FileKey(file->name ? file->name : "", flags, e.filePos, e.fileSize);
        }
        m_zlibSectors = (flags & BLOCK_COMPRESSION_MASK) == BLOCK_COMPRESSED;
        if (flags & BLOCK_SINGLE_UNIT) {
            m_sectorCount = 1;
            // No table is stored for a single unit, so one is made up: sector 0 runs from 0 to
            // compressedSize, and the equal third word marks an empty checksum table.
            m_offsets = {0, uint32_t(e.compressedSize), uint32_t(e.compressedSize)};
            m_sectorSize = e.fileSize > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(e.fileSize);
            m_single = true;
        }
    }

    void Install() {
        IOHandler::Install();
        // Set after the base Install so that this choice stands. Single units already have their
        // offsets, and an empty file has no sectors to look up, so neither is sent through the
        // table-loading path.
        if (!m_single && m_file->entry.fileSize) m_file->readFunction = HandlerInitializeAndRead;
    }

    uint32_t ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset) override {
        // Bypasses the parent's version, which limits by stored size: a valid expanded offset may
        // lie well beyond compressedSize.
        return IOHandler::ClampReadSize(size, file, offset);
    }

    // If loading the tables fails, readFunction still points here, so the next read tries again.
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size) override {
        if (InitializeTables(false) && ReadData(buffer, offset, size)) return true;
        Fail(87, "%s - fail to repair offset %lld amount %d",
             "System_Grevo::SectorReadHandler::InitializeAndRead", (long long)offset, int(*size));
        return false;
    }

    bool ReadData(void* buffer, uint64_t offset, uint32_t* size) override {
        if (ReadRange(static_cast<uint8_t*>(buffer), offset, *size)) return true;
        return RefuseUnrepaired(buffer, offset, *size);
    }

    // Replaces a range of expanded bytes with the range of stored bytes that holds it. Sectors
    // can't be expanded in part, so the result covers whole sectors. In a 10000-byte file with
    // 4096-byte sectors, offset 5000 and size 3000 lie in sector 1 and give m_offsets[1] up to
    // m_offsets[2].
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool localOnly) override {
        const BlockEntry& e = m_file->entry;
        // This also catches every request on an empty file, before InitializeTables could compute
        // fileSize - 1 from zero.
        if (*offset >= e.fileSize) {
            *offset = e.compressedSize;
            *size = 0;
            return true;
        }
        if (*offset == 0 && *size >= e.fileSize) {
            *size = uint32_t(e.compressedSize);
            return true;
        }
        if (!InitializeTables(localOnly)) {
            Fail(87, "%s - fail to initialize sector table for read offset %lld amount %d",
                 "System_Grevo::SectorReadHandler::GetPhysicalAddressSpan", (long long)*offset, int(*size));
            return false;
        }
        if (m_single) {
            *offset = 0;
            *size = uint32_t(e.compressedSize);
            return true;
        }
        const uint32_t first = uint32_t(*offset / m_sectorSize);
        uint64_t last = (*offset + *size) / m_sectorSize;
        // A range may reach or pass the file's end; the clamp keeps last + 1 on the offset that
        // ends the final sector.
        if (last > m_sectorCount - 1) last = m_sectorCount - 1;
        *offset = m_offsets[first];
        *size = m_offsets[last + 1] - m_offsets[first];
        return m_inner.GetPhysicalAddressSpan(offset, size, localOnly);
    }

private:
    const char* ReadDataName() const override { return "System_Grevo::SectorReadHandler::ReadData"; }

    // Only the last sector can be short. With 4096-byte sectors, 10000 bytes end in a sector of
    // 1808, while 8192 bytes leave no remainder and end in a full one.
    uint32_t ExpandedSize(uint32_t sector) const {
        if (m_single) return m_sectorSize;
        if (sector + 1 < m_sectorCount) return m_sectorSize;
        const uint32_t rest = uint32_t(m_file->entry.fileSize % m_sectorSize);
        return rest ? rest : m_sectorSize;
    }

    void EntryText(char* out, size_t size) const {
        const BlockEntry& e = m_file->entry;
        Quillmar::String::Printf(out, size, "entry: %lld %llu %llu %u %d", (long long)e.filePos,
                                 (unsigned long long)e.compressedSize, (unsigned long long)e.fileSize,
                                 e.flags, int(e.deltaFlag));
    }

    // Loads, deciphers and checks the offset table, then the checksum table. True means that both
    // can be used.
    bool InitializeTables(bool localOnly) {
        const BlockEntry& e = m_file->entry;
        if (localOnly && IsArchiveRangeLocal(m_inner, m_basePosition, (uint64_t(m_sectorCount) + 2) * 4) != 1)
            return false;
        Quillmar::Lock::SectionGuard guard(m_lock);
        // Tested under the lock, so a thread that waited while another loaded the tables doesn't
        // load them again.
        if (m_file->readFunction == HandlerReadData) return true;
        // Rounds up: 10000 bytes in 4096-byte sectors give 9999 / 4096 + 1 = 3. The limit tested
        // next keeps (count + 2) * 4 within 32 bits.
        const uint64_t count = (e.fileSize - 1) / m_sectorSize + 1;
        // The table lies inside the stored data; a larger one is damage, not a reason to allocate.
        if (count > 0x3FFFFFFD || (count + 1) * 4 > e.compressedSize) {
            Fail(104, "%s - fail to read sector table of size:%u, streaming:%d",
                 "System_Grevo::SectorReadHandler::InitializeSectorTable", uint32_t((count + 2) * 4),
                 IsStreamed(m_file) ? 1 : 0);
            return false;
        }
        m_sectorCount = uint32_t(count);
        // One start per sector, the end of the last sector and the end of the checksum table: 3
        // sectors need 5 words, or 20 bytes.
        const uint32_t tableSize = (m_sectorCount + 2) * 4;
        std::vector<uint8_t> raw(tableSize, 0);
        uint32_t got = 0;
        // The word after the offsets (the end of the checksum table) may be missing at the archive's end.
        if (!m_inner.Read(raw.data(), m_basePosition, tableSize, &got) || got < tableSize - 4) {
            Fail(104, "%s - fail to read sector table of size:%u, streaming:%d",
                 "System_Grevo::SectorReadHandler::InitializeSectorTable", tableSize,
                 IsStreamed(m_file) ? 1 : 0);
            // Only streamed archives may go on after a failed table read, and only if the error
            // handler accepts. The table then still passes through the deciphering and checks
            // below.
            if (!IsStreamed(m_file) ||
                !m_file->errorHandler->HandleInitSectorTableError(m_file, raw.data(), 0, tableSize))
                return false;
        }
        // The table uses the key just below the file key; Transform gives sector i the file key
        // plus i, so no two of them share a key.
        if (m_enciphered) DecryptBlock(raw.data(), tableSize, m_fileKey - 1);
        m_offsets.resize(m_sectorCount + 2);
        std::memcpy(m_offsets.data(), raw.data(), tableSize);
        if (!ValidateSectorTable()) return false;
        if (!InitializeChecksumTable()) return false;
        // Must come last: from here on reads skip this method and rely on both tables.
        m_file->readFunction = HandlerReadData;
        return true;
    }

    // Requires each offset to be greater than the one before, so later code can subtract
    // neighbours without wrapping and no sector is empty. Offsets 20, 3000, 3000 fail at i = 2.
    // The comparison with compressedSize applies only while that size fits in 32 bits.
    bool ValidateSectorTable() {
        const BlockEntry& e = m_file->entry;
        for (uint32_t i = 1; i <= m_sectorCount; ++i) {
            const bool ordered = m_offsets[i] > m_offsets[i - 1];
            const bool inside = e.compressedSize >= (uint64_t(1) << 32) || m_offsets[i] <= e.compressedSize;
            // A sector never stores more than it expands to; more would overrun the read buffers.
            const bool fits = ordered && m_offsets[i] - m_offsets[i - 1] <= ExpandedSize(i - 1);
            if (ordered && inside && fits) continue;
            char entry[256];
            EntryText(entry, sizeof(entry));
            Fail(104, "%s - fail to validate %u %u %u %s",
                 "System_Grevo::SectorReadHandler::ValidateSectorTable", i, m_offsets[i], m_offsets[i - 1],
                 entry);
            return false;
        }
        return true;
    }

    // Loads one checksum per sector from the compressed block that follows the last sector. When a
    // failure is accepted by the error handler, m_checksums stays empty and Transform compares
    // nothing.
    bool InitializeChecksumTable() {
        static const char* kName = "System_Grevo::SectorReadHandler::InitializeChecksumTable";
        // The first sector starts right after the table, so its offset tells whether the extra
        // word exists. With 3 sectors the offsets take 16 bytes: a start of 16 means no checksum
        // word, 20 means there is one.
        if (uint32_t(m_offsets[0] - 4 * (m_sectorCount + 1)) < 4) return true;
        const uint32_t offset = m_offsets[m_sectorCount];
        const uint32_t size = m_offsets[m_sectorCount + 1] - offset;
        if (size == 0) return true;
        const uint32_t expanded = 4 * m_sectorCount;
        if (expanded < size) {
            Fail(104, "%s - fail to validate checksum %u %u", kName, size, expanded);
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        std::vector<uint8_t> stored(size);
        if (!PerformRead(stored.data(), offset, size)) {
            Fail(104, "%s - fail to read checksum %u %u", kName, offset, size);
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        std::vector<uint8_t> plain(expanded);
        uint32_t produced = expanded;
        // produced goes in as the room available and comes back as the bytes written; anything but
        // exactly 4 per sector is refused.
        if (!System_ZComp::Decompress(plain.data(), &produced, stored.data(), size) || produced != expanded) {
            Fail(1006, "%s - fail to decompress checksum %u", kName, size);
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        m_checksums.resize(m_sectorCount);
        std::memcpy(m_checksums.data(), plain.data(), expanded);
        return true;
    }

    // Stored bytes of sector i in, its expanded bytes out.
    bool Transform(uint32_t sector, uint8_t* in, uint32_t stored, uint8_t* out, uint32_t expanded) {
        // Deciphers in place and in whole 32-bit words: of 1001 stored bytes the last one is left
        // as it is. This comes first because the checksum covers the deciphered, still compressed
        // bytes.
        if (m_enciphered) DecryptBlock(in, stored & ~3u, m_fileKey + sector);
        // Zero in the table means that the sector has no checksum. A computed sum of zero is
        // therefore compared as 0xFFFFFFFF, so that it can't be confused with that mark.
        if (!m_checksums.empty() && m_checksums[sector] != 0) {
            uint32_t sum = uint32_t(adler32(0, in, stored));
            if (sum == 0) sum = 0xFFFFFFFF;
            if (sum != m_checksums[sector]) return false;
        }
        uint32_t produced = expanded;
        // Equal sizes are the only sign that a sector was left uncompressed. The caller makes no
        // copy in this case, so source and target may overlap and memmove is needed.
        if (stored == expanded) {
            // Stored as it is.
            std::memmove(out, in, stored);
        } else if (m_zlibSectors) {
            if (!System_ZComp::Decompress(out, &produced, in, stored)) return false;
        } else if (!System_ZComp::Explode(out, &produced, in, stored)) {
            return false;
        }
        return produced == expanded;
    }

    // Sectors from the one at offset (a multiple of the sector size) up to offset + size, into buffer,
    // which holds their expanded bytes exactly.
    bool ReadAndDecompressData(uint8_t* buffer, uint64_t offset, uint32_t size) {
        const uint32_t first = uint32_t(offset / m_sectorSize);
        // The - 1 keeps a range that ends on a sector boundary out of the next sector: offset 4096
        // and size 8192 end at byte 12287, in sector 2. It needs size to be above zero.
        const uint32_t last = uint32_t((offset + size - 1) / m_sectorSize);
        const uint32_t stored = m_offsets[last + 1] - m_offsets[first];
        const uint64_t expanded = uint64_t(last - first) * m_sectorSize + ExpandedSize(last);
        char entry[256];
        // Stored bytes go to the tail of the buffer and are expanded from its front: 6000 stored
        // bytes for 10000 expanded ones are read in at 4000. As no sector stores more than it
        // expands to, writing one never reaches the input of the next.
        if (stored > expanded || !PerformRead(buffer + (expanded - stored), m_offsets[first], stored)) {
            EntryText(entry, sizeof(entry));
            Fail(104, "%s - PerformRead error %u %u %u %u %s",
                 "System_Grevo::SectorReadHandler::ReadAndDecompressData", uint32_t(offset), m_offsets[first],
                 stored, uint32_t(expanded), entry);
            return false;
        }
        uint8_t* in = buffer + (expanded - stored);
        std::vector<uint8_t> temp;
        for (uint32_t i = first; i <= last; ++i) {
            const uint32_t sectorStored = m_offsets[i + 1] - m_offsets[i];
            const uint32_t sectorExpanded = ExpandedSize(i);
            uint8_t* out = buffer + uint64_t(i - first) * m_sectorSize;
            uint8_t* source = in;
            // A sector's output can still overlap its own input, which would be overwritten while
            // being expanded, so that input is copied aside first.
            if (in < out + sectorExpanded && sectorStored != sectorExpanded) {
                temp.assign(in, in + sectorStored);
                source = temp.data();
            }
            if (!Transform(i, source, sectorStored, out, sectorExpanded)) {
                EntryText(entry, sizeof(entry));
                Fail(1006, "%s - transform error %u, %u %u %s",
                     "System_Grevo::SectorReadHandler::ProcessSectors", i, sectorStored, sectorExpanded,
                     entry);
                // The error handler decides whether a bad sector ends the read. If it doesn't, the
                // loop goes on and out keeps whatever Transform left there.
                if (!m_file->errorHandler->RecordBadSector(i)) return false;
            }
            in += sectorStored;
        }
        return true;
    }

    // Sends whole sectors straight into the caller's buffer and partial ones through a one-sector
    // cache. For 5000 bytes at 5000 in a 10000-byte file with 4096-byte sectors, it copies 3192
    // bytes from cached sector 1, then expands the last 1808 directly. The caller must keep offset
    // + size within fileSize.
    bool ReadRange(uint8_t* out, uint64_t offset, uint32_t size) {
        const uint64_t fileSize = m_file->entry.fileSize;
        while (size) {
            const uint32_t sector = uint32_t(offset / m_sectorSize);
            const uint32_t inSector = uint32_t(offset % m_sectorSize);
            const uint64_t end = offset + size;
            if (inSector == 0 && (end >= fileSize || size >= m_sectorSize)) {
                // At the file's end the short last sector counts as whole; elsewhere the size is
                // rounded down to full sectors and the rest takes another turn of the loop.
                const uint32_t whole = end >= fileSize ? size : size / m_sectorSize * m_sectorSize;
                if (!ReadAndDecompressData(out, offset, whole)) return false;
                out += whole;
                offset += whole;
                size -= whole;
                continue;
            }
            const uint32_t expanded = ExpandedSize(sector);
            if (m_cacheSector != int64_t(sector)) {
                m_cache.resize(m_sectorSize);
                // Cleared before the cache is overwritten, so a failed read can't leave a sector
                // number beside bytes that don't belong to it.
                m_cacheSector = -1;
                if (!ReadAndDecompressData(m_cache.data(), uint64_t(sector) * m_sectorSize, expanded))
                    return false;
                m_cacheSector = sector;
            }
            const uint32_t n = size < expanded - inSector ? size : expanded - inSector;
            std::memcpy(out, m_cache.data() + inSector, n);
            out += n;
            offset += n;
            size -= n;
        }
        return true;
    }

    uint32_t m_sectorSize;
    uint32_t m_fileKey = 0;
    bool m_enciphered = false;
    bool m_zlibSectors = false;
    bool m_single = false;
    uint32_t m_sectorCount = 0;
    // Sector i is stored from m_offsets[i] up to m_offsets[i + 1], relative to the file's stored
    // data. The word after the last sector's end closes the checksum table.
    std::vector<uint32_t> m_offsets;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_cache;
    // Signed and 64 bits wide, so that -1 for an empty cache differs from every 32-bit sector
    // number.
    int64_t m_cacheSector = -1;
    Quillmar::Lock::CriticalSection m_lock;
};

// Fills in the file, checks its entry, takes references and then builds the handler, which reads
// the entry and name in its constructor.
bool GrevoOpen(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    ArchiveRecord* archive = f->archive;
    if (!archive || !archive->hostFile) return false;
    // A reopen keeps the entry, name and references of the first open and only builds new
    // handlers.
    if (!(r->flags & IOOPEN_REOPEN)) {
        if (r->entry) f->entry = *r->entry;
        f->blockIndex = r->blockIndex;
        f->position = 0;
        if (r->name && !SetOwnedName(f, r->name)) return false;
        // No compressor expands a stored byte to more than about a thousand, and only the stored bytes that
        // the archive holds count: a larger file is a damaged entry, for which no buffer is made.
        const BlockEntry& e = f->entry;
        const uint64_t archiveSize = archive->hostFile.GetSize();
        // An unknown archive size, or an entry that starts past the end, leaves nothing available,
        // so only files of up to 4096 bytes pass. With 100 stored bytes the limit is 100 * 1100 +
        // 4096 = 114096.
        const uint64_t available =
            archiveSize != ~uint64_t(0) && archiveSize > e.filePos ? archiveSize - e.filePos : 0;
        const uint64_t stored = e.compressedSize < available ? e.compressedSize : available;
        if (e.fileSize > stored * 1100 + 4096) {
            Fail(104, "%s - stored data too small for the file: %lld %llu %llu %u",
                 "System_Grevo::grevo_open", (long long)e.filePos, (unsigned long long)e.compressedSize,
                 (unsigned long long)e.fileSize, e.flags);
            return false;
        }
        if (f->holderArchiveHandle && f->holderArchiveHandle != archive->handle) {
            f->holderArchive = GetArchivePtr(true, f->holderArchiveHandle);
            if (!f->holderArchive) return false;
        }
        AddRefArchive(archive);
        // Records that this file holds a reference, so GrevoClose releases it once and does
        // nothing for an open that failed earlier.
        f->archiveReferenced = true;
    }
    // A raw open wants the stored bytes, so even a compressed file then gets the plain handler.
    const bool sectored = (f->entry.flags & BLOCK_COMPRESSION_MASK) && !(r->flags & IOOPEN_RAW);
    if (sectored) {
        auto* handler = new SectorReadHandler(f, archive->hostFile, f->entry.filePos, archive->sectorSize);
        handler->Install();
    } else {
        (new GrevoReadHandler(f, archive->hostFile, f->entry.filePos))->Install();
    }
    f->errorHandler = Quillmar::Grevo::CreateErrorHandler(r->flags, archive->rawChunkSize);
    return true;
}

bool GrevoClose(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    // The result of Finish is kept for the return value, but everything is torn down even if it
    // fails. Pointers and the flag are cleared along the way, so a second close releases nothing
    // twice.
    const bool ok = !f->handler || f->handler->Finish();
    delete f->handler;
    f->handler = nullptr;
    delete f->errorHandler;
    f->errorHandler = nullptr;
    if (f->holderArchive) ReleaseArchive(f->holderArchive);
    f->holderArchive = nullptr;
    if (f->archiveReferenced) ReleaseArchive(f->archive);
    f->archiveReferenced = false;
    return ok;
}

bool GrevoRead(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    const uint64_t fileSize = f->entry.fileSize;
    // An offset equal to the file size is allowed. The signed test refuses offsets with the top
    // bit set, which stand for negative positions.
    if (r->offset > fileSize || int64_t(r->offset) < 0) {
        Fail(87, "%s - offset:%lld out of range (0, %llu)", "System_Grevo::grevo_read", (long long)r->offset,
             (unsigned long long)fileSize);
        return false;
    }
    if (!f->handler) return false;
    f->position = r->offset;
    uint32_t size = f->handler->ClampReadSize(r->size, f, r->offset);
    // Nothing left to read is a success with zero bytes, and the handler isn't called.
    if (size == 0) {
        r->size = 0;
        return true;
    }
    if (f->readFunction(f->handler, r->buffer, r->offset, &size)) {
        f->position += size;
        r->size = size;
        return true;
    }
    uint32_t asked = size;
    if (!f->errorHandler || !f->errorHandler->HandleReadGRVFileError(f, static_cast<uint8_t*>(r->buffer),
                                                                     int64_t(r->offset), &asked))
        Fail(87, "%s - fail to repair offset %lld amount %d", "System_Grevo::grevo_read",
             (long long)r->offset, int(size));
    return false;
}

// Without a handler there is nothing to finish, which counts as success.
bool GrevoFlush(const IOLayer*, IORequest* r) { return !r->file->handler || r->file->handler->Finish(); }

bool GrevoGetSize(const IOLayer*, IORequest* r) {
    // The size is returned in the request's offset field, and is the expanded size.
    r->offset = r->file->entry.fileSize;
    return true;
}

bool GrevoSpan(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    if (!f->handler) return false;
    uint32_t size = r->size;
    // Any nonzero flags ask for an answer from local data only. The offset is changed in place,
    // while the size goes through a local copy and is written back even on failure.
    const bool ok = f->handler->GetPhysicalAddressSpan(&r->offset, &size, r->flags != 0);
    r->size = size;
    return ok;
}

}  // namespace

// The functions are matched to operations by position, so the null entries must stay where they
// are.
const IOLayer kGrevoReadLayer = {IOFLAG_GREVO_READ,
                                 nullptr,
                                 {GrevoOpen, GrevoClose, GrevoRead, nullptr, GrevoFlush, GrevoGetSize,
                                  nullptr, nullptr, nullptr, nullptr, GrevoSpan}};

}  // namespace System_Grevo
