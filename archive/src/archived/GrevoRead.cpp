// The archived-file layer: the base of every archived file's stack. Its handler turns file offsets into
// stored bytes: as they are for plain files, through the sector offset table, checksums, cipher and
// sector compression for compressed ones.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../ArchiveError.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/ErrorHandler.h"
#include "archive/archived/Repair.h"
#include "archive/compression/ZComp.h"
#include "archive/streaming/StreamingLayer.h"
#include "base/Error.h"
#include "base/Lock.h"
#include "base/Memory.h"
#include "base/String.h"

namespace System_Grevo {
namespace {

// Whether the streaming layer serves the archive's host file (in this system it never does, so failed
// reads go to the error handler's non-streamed repair).
bool IsStreamed(const IOStackFile* file) {
    // A file without an archive, or an archive without a host file, counts as not streamed.
    const IOStackFile* host =
        file->archive && file->archive->hostFile ? file->archive->hostFile.Get() : nullptr;
    return host && Quillmar::Streaming::GetStreamingState(host->stream) != nullptr;
}

// Whether n stored bytes at basePosition + offset lie inside the archive's host file: a buffer for stored
// bytes named by an entry is made only when the bytes are there to fill it.
bool HostHolds(const IOStackFile* file, uint64_t basePosition, uint64_t offset, uint64_t n) {
    // Each subtraction is made only after the test before it has shown that it cannot wrap. With a
    // host of 1000 bytes, base 900 and offset 50, n = 60 fails because only 50 bytes remain. A
    // size of all ones is refused too, since it would let any range pass.
    const uint64_t size = file->archive && file->archive->hostFile ? file->archive->hostFile.GetSize() : 0;
    return size != ~uint64_t(0) && basePosition <= size && offset <= size - basePosition &&
           n <= size - basePosition - offset;
}

// Serves files whose stored bytes are the file's bytes: a read at offset goes to m_basePosition +
// offset in the host. It is also the base of the sector handlers, which use PerformRead to fetch
// raw stored bytes.
class GrevoReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;

    // A short read counts as a failure, so callers never work on a partly filled buffer.
    bool PerformRead(void* buffer, uint64_t offset, uint32_t size) {
        uint32_t got = 0;
        return m_inner.Read(buffer, m_basePosition + offset, size, &got) && got == size;
    }
    bool ReadData(void* buffer, uint64_t offset, uint32_t* size) override {
        if (PerformRead(buffer, offset, *size)) return true;
        SetArchiveError(104, "%s - PerformRead error %lld %d", "System_Grevo::GrevoReadHandler::ReadData",
                        (long long)offset, int(*size));
        return RefuseUnrepaired(buffer, offset, *size);
    }
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size) override {
        return ReadData(buffer, offset, size);
    }
    // The limit is the stored size, which for these files is the number of bytes that can be read.
    // With 100 stored bytes, a read of 50 at offset 90 is cut to 10. The offset test comes first
    // so that the subtraction cannot wrap.
    uint32_t ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset) override {
        const uint64_t stored = file->entry.compressedSize;
        if (offset >= stored) return 0;
        return size < stored - offset ? size : uint32_t(stored - offset);
    }

protected:
    // Returns true when the error handler accepts the range as repaired, and the read then counts
    // as successful. A streamed file fails at once, without asking the handler and without setting
    // error 87.
    bool RefuseUnrepaired(void* buffer, uint64_t offset, uint32_t size) {
        if (IsStreamed(m_file)) return false;
        if (m_file->errorHandler && m_file->errorHandler->HandleNonStreamableFileError(
                                        m_file, static_cast<uint8_t*>(buffer), int64_t(offset), size))
            return true;
        SetArchiveError(87, "%s - fail to repair non-streamed file offset %lld amount %d", ReadDataName(),
                        (long long)offset, int(size));
        return false;
    }
    virtual const char* ReadDataName() const { return "System_Grevo::GrevoReadHandler::ReadData"; }
};

// These two plain functions are what a file's readFunction can point to. The pointer also records
// state: while it is HandlerInitializeAndRead the sector tables are still to be loaded, and
// InitializeTables switches it to HandlerReadData once they are usable.
bool HandlerInitializeAndRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size) {
    return handler->InitializeAndRead(buffer, offset, size);
}
bool HandlerReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* size) {
    return handler->ReadData(buffer, offset, size);
}

// Reads files cut into sectors of m_sectorSize expanded bytes. Sector i occupies the stored bytes
// from m_offsets[i] up to m_offsets[i + 1], counted from m_basePosition. The array has two entries
// more than there are sectors: one ends the last sector and the other ends the checksum table
// behind it.
class SectorReadHandler : public GrevoReadHandler {
public:
    SectorReadHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition,
                      uint32_t sectorSize)
        : GrevoReadHandler(file, inner, basePosition), m_sectorSize(sectorSize) {
        const BlockEntry& e = file->entry;
        const uint32_t flags = e.flags;
        if (flags & BLOCK_CIPHER_MASK) {
            m_enciphered = true;
            // The key depends on the name and on the entry's flags, position and size, so these
            // must be in the file before the handler is constructed.
            m_fileKey = FileKey(file->name ? file->name : "", flags, e.filePos, e.fileSize);
        }
        // Decides how a compressed sector is expanded: through Decompress when this is set,
        // otherwise through Explode.
        m_zlibSectors = (flags & BLOCK_COMPRESSION_MASK) == BLOCK_COMPRESSED;
        // A single unit has no stored offset table, so its offsets are made up here: one sector
        // covering all stored bytes. The last two offsets are equal, which means an empty checksum
        // table. The sector size becomes the file size, capped at 32 bits.
        if (flags & BLOCK_SINGLE_UNIT) {
            m_sectorCount = 1;
            m_offsets = {0, uint32_t(e.compressedSize), uint32_t(e.compressedSize)};
            m_sectorSize = e.fileSize > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(e.fileSize);
            m_single = true;
        }
    }

    void Install() {
        IOHandler::Install();
        // Only a file with a stored table starts with the function that loads it. A single unit
        // got its offsets in the constructor and an empty file has no sectors, so both keep what
        // the base class installed.
        if (!m_single && m_file->entry.fileSize) m_file->readFunction = HandlerInitializeAndRead;
    }

    uint32_t ClampReadSize(uint32_t size, IOStackFile* file, uint64_t offset) override {
        // Bypasses the parent's clamp, which uses the stored size. A file that expands from 100
        // bytes to 400 could otherwise not be read past its first 100.
        return IOHandler::ClampReadSize(size, file, offset);
    }

    // The data is read only if the tables loaded. Error 87 is set after whatever more specific
    // error the failing step reported.
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* size) override {
        if (InitializeTables(false) && ReadData(buffer, offset, size)) return true;
        SetArchiveError(87, "%s - fail to repair offset %lld amount %d",
                        "System_Grevo::SectorReadHandler::InitializeAndRead", (long long)offset, int(*size));
        return false;
    }

    bool ReadData(void* buffer, uint64_t offset, uint32_t* size) override {
        if (ReadRange(static_cast<uint8_t*>(buffer), offset, *size)) return true;
        return RefuseUnrepaired(buffer, offset, *size);
    }

    // Turns a range of file bytes into the range of stored bytes needed to produce it, rewriting
    // both arguments. The cases that need no offset table are answered first, so they work without
    // reading anything.
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* size, bool localOnly) override {
        const BlockEntry& e = m_file->entry;
        if (*offset >= e.fileSize) {
            *offset = e.compressedSize;
            *size = 0;
            return true;
        }
        // A request for the whole file covers all stored bytes, tables included, and the offset is
        // already 0.
        if (*offset == 0 && *size >= e.fileSize) {
            *size = uint32_t(e.compressedSize);
            return true;
        }
        if (!InitializeTables(localOnly)) {
            SetArchiveError(87, "%s - fail to initialize sector table for read offset %lld amount %d",
                            "System_Grevo::SectorReadHandler::GetPhysicalAddressSpan", (long long)*offset,
                            int(*size));
            return false;
        }
        // No part of a single unit can be expanded alone, so any range inside it needs all of its
        // stored bytes.
        if (m_single) {
            *offset = 0;
            *size = uint32_t(e.compressedSize);
            return true;
        }
        const uint32_t first = uint32_t(*offset / m_sectorSize);
        // With sectors of 4096 bytes, offset 5000 and size 4000 give first = 1 and last = 9000 /
        // 4096 = 2, so the span runs from m_offsets[1] to m_offsets[3]. The clamp keeps a range
        // that runs past the file's end from indexing beyond the last sector.
        uint64_t last = (*offset + *size) / m_sectorSize;
        if (last > m_sectorCount - 1) last = m_sectorCount - 1;
        *offset = m_offsets[first];
        *size = m_offsets[last + 1] - m_offsets[first];
        return m_inner.GetPhysicalAddressSpan(offset, size, localOnly);
    }

protected:
    const char* ReadDataName() const override { return "System_Grevo::SectorReadHandler::ReadData"; }

    // Every sector but the last expands to the full sector size. A file of 10000 bytes in sectors
    // of 4096 has sectors of 4096, 4096 and 1808; a remainder of 0 means that the last one is full
    // as well.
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

    bool InitializeTables(bool localOnly) {
        const BlockEntry& e = m_file->entry;
        if (localOnly && IsArchiveRangeLocal(m_inner, m_basePosition, (uint64_t(m_sectorCount) + 2) * 4) != 1)
            return false;
        // The lock is taken before the state is tested. A second thread making its first read
        // waits here, then finds the pointer switched and does not load the tables again.
        Quillmar::Lock::SectionGuard guard(m_lock);
        if (m_file->readFunction == HandlerReadData) return true;
        // Rounds up: 10000 bytes in sectors of 4096 give 9999 / 4096 + 1 = 3. For an empty file
        // the subtraction wraps and the count becomes so large that the test below rejects it. The
        // upper limit there keeps (count + 2) * 4 within 32 bits.
        const uint64_t count = (e.fileSize - 1) / m_sectorSize + 1;
        // The table lies inside the stored data, and the stored data inside the host file; a larger one
        // cannot be read, and is no reason to allocate.
        if (count > 0x3FFFFFFD || (count + 1) * 4 > e.compressedSize ||
            !HostHolds(m_file, m_basePosition, 0, (count + 1) * 4)) {
            SetArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d",
                            "System_Grevo::SectorReadHandler::InitializeSectorTable",
                            uint32_t((count + 2) * 4), IsStreamed(m_file) ? 1 : 0);
            return false;
        }
        m_sectorCount = uint32_t(count);
        const uint32_t tableSize = (m_sectorCount + 2) * 4;
        // The zero fill gives the last word a defined value when the read stops short. For 3
        // sectors the table is 20 bytes; 16 are enough to go on.
        std::vector<uint8_t> raw(tableSize, 0);
        uint32_t got = 0;
        // The word after the offsets (the end of the checksum table) may be missing at the archive's end.
        if (!m_inner.Read(raw.data(), m_basePosition, tableSize, &got) || got < tableSize - 4) {
            SetArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d",
                            "System_Grevo::SectorReadHandler::InitializeSectorTable", tableSize,
                            IsStreamed(m_file) ? 1 : 0);
            // Only a streamed file's table is offered for repair. If the handler accepts, loading
            // goes on with whatever raw holds by then.
            if (!IsStreamed(m_file) ||
                !m_file->errorHandler->HandleInitSectorTableError(m_file, raw.data(), 0, tableSize))
                return false;
        }
        // The table's key is one below the file key, and sector i uses the file key plus i, so the
        // table and the sectors all have different keys. This must come before the offsets are
        // copied and checked.
        if (m_enciphered) DecryptBlock(raw.data(), tableSize, m_fileKey - 1);
        m_offsets.resize(m_sectorCount + 2);
        std::memcpy(m_offsets.data(), raw.data(), tableSize);
        if (!ValidateSectorTable()) return false;
        if (!InitializeChecksumTable()) return false;
        // Switched last, after both checks have passed, so a failed load is tried again by the
        // next read instead of leaving half-checked tables in use.
        m_file->readFunction = HandlerReadData;
        return true;
    }

    // Every sector must store at least one byte and no more than it expands to. With sectors of
    // 4096 and a first offset of 20, the next may be 4116 but not 4117. The later read code relies
    // on this when it expands sectors inside the caller's buffer. The order test guards the
    // subtraction from wrapping.
    bool ValidateSectorTable() {
        const BlockEntry& e = m_file->entry;
        for (uint32_t i = 1; i <= m_sectorCount; ++i) {
            const bool ordered = m_offsets[i] > m_offsets[i - 1];
            // The offsets are 32 bits wide, so they cannot pass a stored size of 4 GiB or more and
            // are not compared with it.
            const bool inside = e.compressedSize >= (uint64_t(1) << 32) || m_offsets[i] <= e.compressedSize;
            // A sector never stores more than it expands to; more would overrun the read buffers.
            const bool fits = ordered && m_offsets[i] - m_offsets[i - 1] <= ExpandedSize(i - 1);
            if (ordered && inside && fits) continue;
            char entry[256];
            EntryText(entry, sizeof(entry));
            SetArchiveError(104, "%s - fail to validate %u %u %u %s",
                            "System_Grevo::SectorReadHandler::ValidateSectorTable", i, m_offsets[i],
                            m_offsets[i - 1], entry);
            return false;
        }
        return true;
    }

    bool InitializeChecksumTable() {
        static const char* kName = "System_Grevo::SectorReadHandler::InitializeChecksumTable";
        // The first sector's offset shows how long the offset table is. With 3 sectors, 16 means
        // four offsets and no checksum table, while 20 leaves room for the fifth word, which ends
        // one.
        if (uint32_t(m_offsets[0] - 4 * (m_sectorCount + 1)) < 4) return true;
        const uint32_t offset = m_offsets[m_sectorCount];
        const uint32_t size = m_offsets[m_sectorCount + 1] - offset;
        if (size == 0) return true;
        const uint32_t expanded = 4 * m_sectorCount;
        // The stored form may not be larger than four bytes per sector. This also stops a
        // difference that wrapped to a huge number, before any buffer is made for it.
        if (expanded < size) {
            SetArchiveError(104, "%s - fail to validate checksum %u %u", kName, size, expanded);
            // If the handler returns true here or below, the file stays readable with m_checksums
            // empty, and Transform then compares no sums.
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        std::vector<uint8_t> stored(size);
        // The checksum table is read as it is, without decryption, even when the sectors are
        // enciphered.
        if (!PerformRead(stored.data(), offset, size)) {
            SetArchiveError(104, "%s - fail to read checksum %u %u", kName, offset, size);
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        std::vector<uint8_t> plain(expanded);
        uint32_t produced = expanded;
        if (!System_ZComp::Decompress(plain.data(), &produced, stored.data(), size) || produced != expanded) {
            SetArchiveError(1006, "%s - fail to decompress checksum %u", kName, size);
            return m_file->errorHandler->HandleReadChecksumError(m_file);
        }
        m_checksums.resize(m_sectorCount);
        std::memcpy(m_checksums.data(), plain.data(), expanded);
        return true;
    }

    // Stored bytes of sector i in, its expanded bytes out; with grown, into *grown as they are made.
    bool Transform(uint32_t sector, uint8_t* in, uint32_t stored, uint8_t* out, uint32_t expanded,
                   std::vector<uint8_t>* grown) {
        // Only whole 4-byte words are enciphered, so with 4099 stored bytes the last 3 are left
        // alone. Decryption comes first because the checksum covers the deciphered but still
        // compressed bytes.
        if (m_enciphered) DecryptBlock(in, stored & ~3u, m_fileKey + sector);
        // A stored sum of 0 means that the sector has none. A sum that really comes out as 0 is
        // therefore written as 0xFFFFFFFF, here and in CompressSector; the two must stay alike, as
        // must the starting value 0 given to adler32.
        if (!m_checksums.empty() && m_checksums[sector] != 0) {
            uint32_t sum = uint32_t(adler32(0, in, stored));
            if (sum == 0) sum = 0xFFFFFFFF;
            if (sum != m_checksums[sector]) return false;
        }
        // In growing mode a unit that is not zlib-compressed is accepted only when its stored and
        // expanded sizes are equal, and is then copied.
        if (grown) {
            if (m_zlibSectors)
                return System_ZComp::DecompressGrowing(grown, expanded, in, stored) &&
                       grown->size() == expanded;
            if (stored != expanded) return false;
            grown->assign(in, in + stored);
            return true;
        }
        uint32_t produced = expanded;
        // Equal sizes are the only sign that a sector was left uncompressed. The source may
        // overlap out in the same buffer, hence memmove.
        if (stored == expanded) {
            // Stored as it is.
            std::memmove(out, in, stored);
        } else if (m_zlibSectors) {
            if (!System_ZComp::Decompress(out, &produced, in, stored)) return false;
        } else if (!System_ZComp::Explode(out, &produced, in, stored)) {
            return false;
        }
        // A sector that expands to fewer bytes than expected is a failure, since the rest of its
        // output would be undefined.
        return produced == expanded;
    }

    // Sectors from the one at offset (a multiple of the sector size) up to offset + size, into buffer,
    // which holds their expanded bytes exactly; or, for a single unit read into grown, into a buffer that
    // grows as the unit expands (its size is the entry's claim, which damage may make anything).
    bool ReadAndDecompressData(uint8_t* buffer, uint64_t offset, uint32_t size,
                               std::vector<uint8_t>* grown = nullptr) {
        // The size must be at least 1, as last is found from the final byte of the range. The
        // sectors lie one after another in the host, so a single read fetches them all.
        const uint32_t first = uint32_t(offset / m_sectorSize);
        const uint32_t last = uint32_t((offset + size - 1) / m_sectorSize);
        const uint32_t stored = m_offsets[last + 1] - m_offsets[first];
        const uint64_t expanded = uint64_t(last - first) * m_sectorSize + ExpandedSize(last);
        char entry[256];
        std::vector<uint8_t> storedCopy;
        // Without grown, the stored bytes are read into the tail of the output buffer, which saves
        // a second buffer. For 6000 stored bytes that expand to 10000, in starts at buffer + 4000.
        // If stored were larger than expanded, that position would lie before the buffer.
        bool readable = stored <= expanded;
        uint8_t* in = nullptr;
        if (readable && grown) {
            readable = HostHolds(m_file, m_basePosition, m_offsets[first], stored);
            if (readable) storedCopy.resize(stored);
            in = storedCopy.data();
        } else if (readable) {
            in = buffer + (expanded - stored);
        }
        if (!readable || !PerformRead(in, m_offsets[first], stored)) {
            EntryText(entry, sizeof(entry));
            SetArchiveError(104, "%s - PerformRead error %u %u %u %u %s",
                            "System_Grevo::SectorReadHandler::ReadAndDecompressData", uint32_t(offset),
                            m_offsets[first], stored, uint32_t(expanded), entry);
            return false;
        }
        std::vector<uint8_t> temp;
        for (uint32_t i = first; i <= last; ++i) {
            const uint32_t sectorStored = m_offsets[i + 1] - m_offsets[i];
            const uint32_t sectorExpanded = ExpandedSize(i);
            uint8_t* out = grown ? nullptr : buffer + uint64_t(i - first) * m_sectorSize;
            uint8_t* source = in;
            // Expanding sector 0 of that example fills bytes 0 to 4095 while its source starts at
            // 4000, so the source is copied out first. Stored bytes of later sectors are not
            // overwritten: no sector stores more than it expands to, so the input left always
            // starts at or after the end of the output made so far.
            if (!grown && in < out + sectorExpanded && sectorStored != sectorExpanded) {
                temp.assign(in, in + sectorStored);
                source = temp.data();
            }
            if (!Transform(i, source, sectorStored, out, sectorExpanded, grown)) {
                EntryText(entry, sizeof(entry));
                SetArchiveError(1006, "%s - transform error %u, %u %u %s",
                                "System_Grevo::SectorReadHandler::ProcessSectors", i, sectorStored,
                                sectorExpanded, entry);
                // If the error handler takes note of the bad sector and returns true, reading goes
                // on with the next one, and the read as a whole can still succeed.
                if (!m_file->errorHandler->RecordBadSector(i)) return false;
            }
            in += sectorStored;
        }
        return true;
    }

    // Whole sectors are expanded straight into out, and partial ones go through a cache of one
    // sector. With sectors of 4096 and a file of 10000, reading 8000 bytes at 1000 takes 3096 from
    // the cached sector 0, expands sector 1 directly, then copies 808 from the cached sector 2.
    // The range must already be clamped to the file's end.
    bool ReadRange(uint8_t* out, uint64_t offset, uint32_t size) {
        const uint64_t fileSize = m_file->entry.fileSize;
        while (size) {
            const uint32_t sector = uint32_t(offset / m_sectorSize);
            const uint32_t inSector = uint32_t(offset % m_sectorSize);
            const uint64_t end = offset + size;
            if (inSector == 0 && (end >= fileSize || size >= m_sectorSize)) {
                // Up to the file's end the short last sector is included; otherwise the size is
                // rounded down to whole sectors.
                const uint32_t whole = end >= fileSize ? size : size / m_sectorSize * m_sectorSize;
                if (!ReadAndDecompressData(out, offset, whole)) return false;
                out += whole;
                offset += whole;
                size -= whole;
                continue;
            }
            const uint32_t expanded = ExpandedSize(sector);
            if (m_cacheSector != int64_t(sector)) {
                // Marked empty before the refill, so that a failure halfway does not leave
                // overwritten data under the old sector number.
                m_cacheSector = -1;
                if (m_single) {
                    // The cache grows as the unit expands instead of being sized from the entry
                    // beforehand; ordinary sectors have the archive's sector size as their bound.
                    if (!ReadAndDecompressData(nullptr, 0, expanded, &m_cache)) return false;
                } else {
                    m_cache.resize(m_sectorSize);
                    if (!ReadAndDecompressData(m_cache.data(), uint64_t(sector) * m_sectorSize, expanded))
                        return false;
                }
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
    std::vector<uint32_t> m_offsets;
    // Empty when the file has no checksum table; an entry of 0 means that this one sector has no
    // sum.
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_cache;
    int64_t m_cacheSector = -1;
    Quillmar::Lock::CriticalSection m_lock;
};

// The sector table holds 32-bit offsets, so a compressed file's stored data has to end below this.
constexpr uint64_t k4GiB = uint64_t(1) << 32;
constexpr uint64_t kNoPosition = ~uint64_t(0);

// Stores the file's entry in its archive's block array (the array the archive writer saves).
void StoreEntry(IOStackFile* file) {
    ArchiveRecord* archive = file->archive;
    Quillmar::Lock::SectionGuard guard(archive->lock);
    // A block index outside the array leaves the archive unchanged and reports nothing.
    if (file->blockIndex < archive->blocks.size()) archive->blocks[file->blockIndex] = file->entry;
}

// Called when the data is in place. It fixes the stored size, marks the block as existing and
// copies the entry to the archive.
void CompleteEntry(IOStackFile* file, uint64_t compressedSize) {
    file->entry.compressedSize = compressedSize;
    file->entry.flags |= BLOCK_EXISTS;
    StoreEntry(file);
}

// Appends or rewrites a file stored as it is.
class GrevoReadWriteHandler : public GrevoReadHandler {
public:
    using GrevoReadHandler::GrevoReadHandler;

    bool WriteData(const void* data, uint64_t offset, uint32_t size) override {
        BlockEntry& e = m_file->entry;
        const uint64_t limit = e.compressedSize > e.fileSize ? e.compressedSize : e.fileSize;
        // Writes must follow each other without gaps or rewinds. With a limit of 100 and 60 bytes
        // written, the next must start at 60 and hold at most 40.
        if (offset != m_bytesWritten || offset >= k4GiB || offset + size > limit) return false;
        if (!TakePosition(e.compressedSize ? e.compressedSize : e.fileSize, true)) return false;
        if (!m_inner.Write(data, m_basePosition + offset, size)) return false;
        m_bytesWritten += size;
        // The entry is completed as soon as the last expected byte is written; a file that ends
        // early is settled in Finish.
        if (m_bytesWritten == e.fileSize) CompleteEntry(m_file, e.fileSize);
        return true;
    }

    bool Finish() override {
        BlockEntry& e = m_file->entry;
        if (m_bytesWritten == 0) {
            // Nothing written: the file is empty, wherever its entry was meant to go.
            if (int64_t(m_basePosition) < 0) e.filePos = 0;
            if (int64_t(m_basePosition) < 0) e.fileSize = 0;
            CompleteEntry(m_file, e.fileSize);
            return true;
        }
        // With a patch data size set, that size decides whether the file is complete, in place of
        // the entry's file size.
        if ((m_patchSet && m_patchDataSize == m_bytesWritten) ||
            (!m_patchSet && m_bytesWritten == e.fileSize))
            return true;
        // Needs both the planned size and the written one, so it has to run before fileSize is cut
        // down.
        ReturnSpace(m_file->archive, m_basePosition, e.fileSize, m_bytesWritten, false);
        if (m_bytesWritten == e.compressedSize) return true;
        e.fileSize = m_bytesWritten;
        CompleteEntry(m_file, m_bytesWritten);
        return true;
    }

    void SetPatchDataSize(uint64_t size) override {
        m_patchDataSize = size;
        m_patchSet = true;
    }

protected:
    // The first write of a file without a position takes space for it (useFreeMap: a freed span may do).
    bool TakePosition(uint64_t size, bool useFreeMap) {
        // A base position that is negative as a signed number means that the file has no place
        // yet. A file with one keeps it, and a block index marked deleted gets none.
        if (int64_t(m_basePosition) >= 0 || m_file->blockIndex == kHashSlotDeleted) return true;
        ArchiveRecord* archive = m_file->archive;
        BlockEntry stored;
        // The archive's copy of the entry replaces the one held by this file, except for the file
        // size, which the caller may have changed since opening.
        if (GetBlockEntry(archive, &stored, m_file->blockIndex)) {
            stored.fileSize = m_file->entry.fileSize;
            m_file->entry = stored;
        }
        const uint64_t position = AllocateSpace(archive, size, useFreeMap, false);
        if (position == kNoPosition) return false;
        // The handler, the entry and the MD5 base must all hold the same position, and StoreEntry
        // comes last because it copies the entry.
        m_basePosition = position;
        m_file->entry.filePos = position;
        SetMD5BaseOffset(m_inner, position);
        StoreEntry(m_file);
        return true;
    }

    uint32_t m_bytesWritten = 0;
    uint64_t m_patchDataSize = 0;
    bool m_patchSet = false;
};

// Rewrites a file stored as it is with one write from its start.
class GrevoInPlaceReadWriteHandler : public GrevoReadWriteHandler {
public:
    using GrevoReadWriteHandler::GrevoReadWriteHandler;

    bool WriteData(const void* data, uint64_t offset, uint32_t size) override {
        BlockEntry& e = m_file->entry;
        // One write makes the whole new content, and it may not be larger than the old, because
        // the file stays where it is.
        if (offset != 0 || m_inPlaceBytesWritten != 0 || size > e.fileSize) return false;
        e.compressedSize = e.fileSize = size;
        if (!TakePosition(size, false)) return false;
        if (!m_inner.Write(data, m_basePosition, size)) return false;
        m_inPlaceBytesWritten = m_bytesWritten = size;
        // Sets the stored size again, since TakePosition may have replaced the entry with the
        // archive's copy.
        if (m_bytesWritten == e.fileSize) CompleteEntry(m_file, size);
        return true;
    }
    // WriteData has already completed the entry, and without a write the old content stands.
    bool Finish() override { return true; }

private:
    uint32_t m_inPlaceBytesWritten = 0;
};

// Appends a compressed file sector by sector: sectors first, then the checksum table, then the offset
// table at the start of the stored data. The end of used space is held (the append token) from the
// first stored byte until the file is complete.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition,
                           uint32_t sectorSize, const std::vector<uint16_t>& list)
        : SectorReadHandler(file, inner, basePosition, sectorSize),
          m_writeSectorSize(sectorSize),
          m_list(list.empty() ? std::vector<uint16_t>{System_ZComp::ListEntry(0x02, 0)} : list),
          m_reserved(file->entry.fileSize) {
        // Replaces the offsets the base constructor made for a single unit; the writer plans its
        // own from the file size.
        SizeTables();
    }
    ~SectorReadWriteHandler() override {
        // Still set when the handler is destroyed before FinishWrite ran. The token is then given
        // up here, with the space up to the last stored byte counted as used.
        if (m_appendedAtEnd) CommitAppendedSpace(m_file->archive, this, m_storedEnd, m_reserved);
    }

    bool WriteData(const void* data, uint64_t offset, uint32_t size) override {
        const uint64_t fileSize = m_file->entry.fileSize;
        if (offset != m_bytesWritten || offset >= k4GiB || offset + size > fileSize) return false;
        if (offset == 0 && !m_laidOut) SetUpLayout();
        const bool ok = WriteSectorsOf(static_cast<const uint8_t*>(data), offset, size);
        // Advances even after a failure, so the same bytes cannot be sent again at the old offset.
        m_bytesWritten += size;
        if (!ok) return false;
        return m_bytesWritten == fileSize ? FinishOnce() : true;
    }

    bool Finish() override {
        // Flush and close both end up here, so a second call must return the first result and
        // write nothing.
        if (m_finished) return m_finishResult;
        BlockEntry& e = m_file->entry;
        if (m_bytesWritten == 0) {
            // Nothing written: an empty file, not one that claims bytes it never got.
            e.filePos = 0;
            e.fileSize = 0;
            SizeTables();
            return FinishOnce();
        }
        if ((m_patchSet && m_patchDataSize == m_bytesWritten) ||
            (!m_patchSet && m_bytesWritten == e.fileSize))
            return true;
        // The new size must be set before the pending sector is written, because SectorLength
        // works from it. If 10000 bytes were planned and 5000 came, 904 are pending as sector 1;
        // the count drops from 3 to 2 and that sector's length becomes 904.
        e.fileSize = m_bytesWritten;
        m_sectorCount = SectorCountOf(e.fileSize);
        if (m_pendingLength) {
            // With one sector left and its bytes still pending, nothing has been stored yet, so
            // its offset can still move to 0.
            if (m_sectorCount == 1) MakeSingleUnit();
            if (!WriteSectors(m_pending.data(), m_pendingIndex, 1)) return false;
            m_pendingLength = 0;
        }
        return FinishOnce();
    }

    // Refused once the layout is made: the first sector's offset depends on the number of sectors.
    bool Resize() override {
        if (m_bytesWritten || m_laidOut) return false;
        SizeTables();
        return true;
    }

    void SetPatchDataSize(uint64_t size) override {
        m_patchDataSize = size;
        m_patchSet = true;
    }

protected:
    uint32_t SectorCountOf(uint64_t fileSize) const {
        // Zero is handled apart because fileSize - 1 would wrap.
        return fileSize ? uint32_t((fileSize - 1) / m_writeSectorSize + 1) : 0;
    }
    uint32_t SectorLength(uint32_t sector) const {
        const uint64_t start = uint64_t(sector) * m_writeSectorSize;
        const uint64_t rest = m_file->entry.fileSize - start;
        return rest < m_writeSectorSize ? uint32_t(rest) : m_writeSectorSize;
    }
    void SizeTables() {
        m_sectorCount = SectorCountOf(m_file->entry.fileSize);
        m_offsets.assign(size_t(m_sectorCount) + 2, 0);
        m_checksums.clear();
    }
    // Without an offset table the data starts at 0. The checksum flag is cleared because a file of
    // fewer than two sectors gets no checksum table.
    void MakeSingleUnit() {
        m_single = true;
        m_offsets[0] = 0;
        m_file->entry.flags = (m_file->entry.flags | BLOCK_SINGLE_UNIT) & ~uint32_t(BLOCK_SECTOR_CHECKSUMS);
    }
    void SetUpLayout() {
        m_laidOut = true;
        SizeTables();
        // Leaves room at the front for the offset table, which is written last, when the offsets
        // are known. For 3 sectors that is 4 * 5 = 20 bytes.
        if (m_sectorCount < 2)
            MakeSingleUnit();
        else
            m_offsets[0] = 4 * (m_sectorCount + 2);
    }

    // Cuts [offset, offset + size) into sectors: a pending partial sector is filled first, whole sectors
    // (and the file's last one) are written at once, and a partial rest waits for the next write.
    bool WriteSectorsOf(const uint8_t* data, uint64_t offset, uint32_t size) {
        const bool endsFile = offset + size == m_file->entry.fileSize;
        bool ok = true;
        if (m_pendingLength) {
            // Uses the sector's real length, so a short last sector is complete, and is written,
            // as soon as the file's last byte arrives. With sectors of 4096, a file of 10000
            // written as twice 5000 leaves 904 pending; the second write adds 3192, then stores
            // the last 1808 as sector 2.
            const uint32_t want = SectorLength(m_pendingIndex) - m_pendingLength;
            const uint32_t take = size < want ? size : want;
            std::memcpy(m_pending.data() + m_pendingLength, data, take);
            m_pendingLength += take;
            data += take;
            size -= take;
            offset += take;
            if (m_pendingLength < SectorLength(m_pendingIndex)) return true;
            ok = WriteSectors(m_pending.data(), m_pendingIndex, 1);
            m_pendingLength = 0;
        }
        if (size == 0) return ok;
        const uint32_t first = uint32_t(offset / m_writeSectorSize);
        uint32_t count = size / m_writeSectorSize;
        if (endsFile && size % m_writeSectorSize) ++count;
        if (count) ok = WriteSectors(data, first, count) && ok;
        // A short last sector is counted as a whole one, so the product can exceed the bytes that
        // were given.
        const uint64_t used = std::min<uint64_t>(uint64_t(count) * m_writeSectorSize, size);
        if (used < size) {
            m_pending.resize(m_writeSectorSize);
            m_pendingIndex = first + count;
            m_pendingLength = uint32_t(size - used);
            std::memcpy(m_pending.data(), data + used, m_pendingLength);
        }
        return ok;
    }

    bool CompressSector(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* outSize, uint32_t index) {
        bool needsChecksum = false;
        if (!System_ZComp::Compress(out, outSize, &needsChecksum, in, length, uint32_t(m_list.size()),
                                    m_list.data()))
            return false;
        // The table is created at the first sector that needs a sum and filled with zeros, so
        // sectors without one read as having none. The sum is taken over the compressed bytes, as
        // Transform checks it.
        if (needsChecksum && m_sectorCount >= 2) {
            if (m_checksums.empty()) m_checksums.assign(m_sectorCount, 0);
            const uint32_t sum = uint32_t(adler32(0, out, *outSize));
            m_checksums[index] = sum ? sum : 0xFFFFFFFF;
        }
        return true;
    }

    // Sectors must come in order, since each one's start is the end of the one before. All are
    // compressed and checked against the space first, then stored with one write, so a failure on
    // the way leaves the host file untouched.
    bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
        std::vector<uint8_t> stored;
        uint64_t total = 0;
        for (uint32_t i = first; i < first + count; ++i) {
            const uint32_t length = SectorLength(i);
            stored.resize(size_t(total) + length);
            uint32_t outSize = length;
            if (!CompressSector(data + uint64_t(i - first) * m_writeSectorSize, length, stored.data() + total,
                                &outSize, i))
                return false;
            total += outSize;
            if (!FitsStoredSpace(uint64_t(m_offsets[i]) + outSize)) return false;
            m_offsets[i + 1] = m_offsets[i] + outSize;
        }
        return PerformWrite(stored.data(), m_offsets[first], uint32_t(total));
    }
    // Where the stored data may end: an appended file below 4 GiB, a rewritten one inside its old space.
    virtual bool FitsStoredSpace(uint64_t end) const { return end < k4GiB; }

    bool PerformWrite(const void* data, uint64_t offset, uint32_t size) {
        // The place is taken only now, when the first stored bytes exist. The flag is set right
        // after BeginAppend so that the destructor can give the token up whatever fails later.
        if (int64_t(m_basePosition) < 0) {
            uint64_t position = 0;
            if (!BeginAppend(m_file->archive, this, &position)) return false;
            m_appendedAtEnd = true;
            m_basePosition = position;
            m_file->entry.filePos = position;
            SetMD5BaseOffset(m_inner, position);
            StoreEntry(m_file);
        }
        if (!m_inner.Write(data, m_basePosition + offset, size)) return false;
        // Keeps the highest end reached, because the offset table is written last but at offset 0.
        if (offset + size > m_storedEnd) m_storedEnd = offset + size;
        return true;
    }

    virtual bool WriteChecksumTable() {
        const uint32_t n = m_sectorCount;
        // Two equal last offsets tell the reader that there is no checksum table.
        if (m_checksums.empty() || n < 2) {
            m_offsets[n + 1] = m_offsets[n];
            return true;
        }
        std::vector<uint8_t> words(size_t(n) * 4);
        std::memcpy(words.data(), m_checksums.data(), words.size());
        uint32_t outSize = uint32_t(words.size());
        bool needsChecksum = false;
        const uint16_t list[] = {System_ZComp::ListEntry(0x20, 0)};
        // The sums are compressed within their own buffer, so their stored form has at most four
        // bytes per sector, the limit that InitializeChecksumTable enforces.
        if (!System_ZComp::Compress(words.data(), &outSize, &needsChecksum, words.data(), outSize, 1, list) ||
            !CanPlaceChecksums(outSize) || !PerformWrite(words.data(), m_offsets[n], outSize))
            return false;
        m_offsets[n + 1] = m_offsets[n] + outSize;
        return true;
    }
    virtual bool CanPlaceChecksums(uint32_t) const { return true; }
    // An appended file's entry is completed even if its tables could not be written; the in-place
    // writer overrides this so that a failure leaves the archive's entry as it was.
    virtual bool CompleteAlways() const { return true; }

    bool FinishWrite() {
        const uint32_t n = m_sectorCount;
        // The checksum table goes first because it sets the last offset, which is part of the
        // offset table written next. That last offset is also the file's stored size.
        const bool sums = WriteChecksumTable();
        const bool table = sums && (n < 2 || PerformWrite(m_offsets.data(), 0, (n + 2) * 4));
        if (CompleteAlways() || (sums && table)) CompleteEntry(m_file, m_offsets[n + 1]);
        if (m_appendedAtEnd) {
            // Cleared before the commit so that the destructor does not commit a second time. The
            // entry must be complete by then, as its stored size is passed on.
            m_appendedAtEnd = false;
            CommitAppendedSpace(m_file->archive, this, m_file->entry.compressedSize, m_reserved);
        }
        return sums && table;
    }
    bool FinishOnce() {
        m_finished = true;
        m_finishResult = FinishWrite();
        return m_finishResult;
    }

    // Kept apart from m_sectorSize, which the base constructor changes to the file size for a
    // single unit.
    uint32_t m_writeSectorSize;
    std::vector<uint16_t> m_list;
    // The file size at opening, handed back when the append is committed, whatever size the file
    // has by then.
    uint64_t m_reserved;
    uint32_t m_bytesWritten = 0;
    uint64_t m_patchDataSize = 0;
    bool m_patchSet = false;
    bool m_appendedAtEnd = false;
    bool m_laidOut = false;
    bool m_finished = false;
    bool m_finishResult = false;
    uint64_t m_storedEnd = 0;
    std::vector<uint8_t> m_pending;
    uint32_t m_pendingIndex = 0;
    uint32_t m_pendingLength = 0;
};

// Rewrites a compressed file in its own stored space with one write from its start.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    SectorInPlaceReadWriteHandler(IOStackFile* file, const IOStackHandle& inner, uint64_t basePosition,
                                  uint32_t sectorSize, const std::vector<uint16_t>& list)
        : SectorReadWriteHandler(file, inner, basePosition, sectorSize, list),
          m_oldCompressedSize(file->entry.compressedSize) {}

    bool WriteData(const void* data, uint64_t offset, uint32_t size) override {
        if (offset != 0 || m_bytesWritten != 0 || size > m_file->entry.fileSize) return false;
        // The old layout is dropped: the file may have had one sector and now have several, or the
        // reverse. SetUpLayout sets the single-unit flag again where it applies.
        m_file->entry.fileSize = size;
        m_file->entry.flags &= ~uint32_t(BLOCK_SINGLE_UNIT);
        SetUpLayout();
        m_bytesWritten = size;
        // The whole content is at hand, so no sector is ever pending; a size of 0 writes none.
        const bool ok =
            m_sectorCount == 0 || WriteSectors(static_cast<const uint8_t*>(data), 0, m_sectorCount);
        return ok && FinishOnce();
    }
    bool Finish() override { return m_finished ? m_finishResult : true; }

protected:
    // With 6000 old stored bytes, sectors may end at 6000 but not at 6001. The old size is saved
    // at construction because the entry changes during the write.
    bool FitsStoredSpace(uint64_t end) const override { return end <= m_oldCompressedSize; }
    bool CanPlaceChecksums(uint32_t size) const override {
        return uint64_t(m_offsets[m_sectorCount]) + size < m_oldCompressedSize;
    }
    bool CompleteAlways() const override { return false; }

private:
    uint64_t m_oldCompressedSize;
};

bool GrevoOpen(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    ArchiveRecord* archive = f->archive;
    if (!archive || !archive->hostFile) return false;
    // A reopen keeps the entry, name and archive references the file already has and only chooses
    // a new handler.
    if (!(r->flags & IOOPEN_REOPEN)) {
        if (r->entry) f->entry = *r->entry;
        f->blockIndex = r->blockIndex;
        f->position = 0;
        if (r->name && !SetOwnedName(f, r->name)) return false;
        if (!ReferenceArchives(f)) return false;
    }
    // A raw open treats a compressed file as a plain one, so the caller gets its stored bytes as
    // they are.
    const bool sectored = (f->entry.flags & BLOCK_COMPRESSION_MASK) && !(r->flags & IOOPEN_RAW);
    const bool writable = (r->flags & IOOPEN_WRITE) && (archive->flags & 0x10);
    const bool inPlace = (r->flags & IOOPEN_IN_PLACE) != 0;
    const IOStackHandle& host = archive->hostFile;
    const uint64_t base = f->entry.filePos;
    // In-place is tested before writable and so wins when both apply.
    if (sectored && inPlace) {
        (new SectorInPlaceReadWriteHandler(f, host, base, archive->sectorSize, archive->sectorCompression))
            ->Install();
    } else if (sectored && writable) {
        (new SectorReadWriteHandler(f, host, base, archive->sectorSize, archive->sectorCompression))
            ->Install();
    } else if (sectored) {
        auto* handler = new SectorReadHandler(f, host, base, archive->sectorSize);
        handler->Install();
    } else if (inPlace) {
        (new GrevoInPlaceReadWriteHandler(f, host, base))->Install();
    } else if (writable) {
        (new GrevoReadWriteHandler(f, host, base))->Install();
    } else {
        (new GrevoReadHandler(f, host, base))->Install();
    }
    f->errorHandler = Quillmar::Grevo::CreateErrorHandler(r->flags, archive->rawChunkSize);
    return true;
}

bool GrevoClose(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    // Finish runs while everything is still alive. The handler's destructor may commit space in
    // the archive, so the archive references are released last.
    const bool ok = !f->handler || f->handler->Finish();
    delete f->handler;
    f->handler = nullptr;
    delete f->errorHandler;
    f->errorHandler = nullptr;
    ReleaseArchives(f);
    return ok;
}

bool GrevoRead(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    const uint64_t fileSize = f->entry.fileSize;
    // An offset equal to the file size is allowed and reads 0 bytes successfully.
    if (r->offset > fileSize || int64_t(r->offset) < 0) {
        SetArchiveError(87, "%s - offset:%lld out of range (0, %llu)", "System_Grevo::grevo_read",
                        (long long)r->offset, (unsigned long long)fileSize);
        return false;
    }
    if (!f->handler) return false;
    f->position = r->offset;
    uint32_t size = f->handler->ClampReadSize(r->size, f, r->offset);
    if (size == 0) {
        r->size = 0;
        return true;
    }
    // On the first read of a file with sectors this also loads its tables.
    if (f->readFunction(f->handler, r->buffer, r->offset, &size)) {
        f->position += size;
        r->size = size;
        return true;
    }
    // The handler's answer decides only whether error 87 is set; the read is reported as failed
    // either way.
    uint32_t asked = size;
    if (!f->errorHandler || !f->errorHandler->HandleReadGRVFileError(f, static_cast<uint8_t*>(r->buffer),
                                                                     int64_t(r->offset), &asked))
        SetArchiveError(87, "%s - fail to repair offset %lld amount %d", "System_Grevo::grevo_read",
                        (long long)r->offset, int(size));
    return false;
}

bool GrevoWrite(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    if (!f->handler || !f->writeFunction) return false;
    // Writes go to the file's current position, not to the request's offset, and it moves on only
    // after success. A read on the same file moves it too.
    const uint64_t position = f->position;
    if (f->writeFunction(f->handler, r->buffer, position, r->size)) {
        f->position = position + r->size;
        return true;
    }
    if (f->errorHandler)
        f->errorHandler->HandleWriteFileError(f, static_cast<const uint8_t*>(r->buffer), int64_t(position));
    return false;
}

bool GrevoSetSize(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    const bool grew = r->offset > f->entry.fileSize;
    // Set before Resize, which plans the sector table from this value. A smaller size needs no
    // call, as the layout is planned again at the first write.
    f->entry.fileSize = r->offset;
    return !grew || !f->handler || f->handler->Resize();
}

// Runs the same Finish as closing, so a flush partway through a compressed file can settle it at
// the bytes written so far.
bool GrevoFlush(const IOLayer*, IORequest* r) { return !r->file->handler || r->file->handler->Finish(); }

bool GrevoGetSize(const IOLayer*, IORequest* r) {
    r->offset = r->file->entry.fileSize;
    return true;
}

bool GrevoSpan(const IOLayer*, IORequest* r) {
    IOStackFile* f = r->file;
    if (!f->handler) return false;
    uint32_t size = r->size;
    // A nonzero flags value asks for an answer from local data only.
    const bool ok = f->handler->GetPhysicalAddressSpan(&r->offset, &size, r->flags != 0);
    r->size = size;
    return ok;
}

}  // namespace

// The functions are matched to operations by their place in this list, so the null entries must
// stay where they are.
const IOLayer kGrevoReadLayer = {IOFLAG_GREVO_READ,
                                 nullptr,
                                 {GrevoOpen, GrevoClose, GrevoRead, GrevoWrite, GrevoFlush, GrevoGetSize,
                                  GrevoSetSize, nullptr, nullptr, nullptr, GrevoSpan}};

}  // namespace System_Grevo
