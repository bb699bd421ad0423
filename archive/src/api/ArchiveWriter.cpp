// The archive writer: when the last reference to a changed archive goes, its listfile, attributes and
// tables are written behind its files and its header last. The write-cache backup next to the host file
// holds the header and the tail that this overwrites, so that a write that never ended is undone.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "../format/LittleEndian.h"
#include "ApiInternal.h"
#include "archive/api/ZFile.h"
#include "archive/compression/ZComp.h"
#include "archive/format/GrvConstants.h"
#include "base/Debug.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Path.h"
#include "platform/ascii.h"

using namespace System_Grevo;
using namespace System_Grevo::LittleEndian;
using Quillmar::Debug::OutputText;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kAllOnes = ~uint64_t(0);
// Larger than a real position, so that std::min in CreateWriteCacheBackup passes over a special
// file the archive does not have.
constexpr uint64_t kNotInArchive = 0x7FFFFFFFFFFFFFFF;
constexpr uint64_t k4GiB = uint64_t(1) << 32;
constexpr const char* kBackupSuffix = ".writeCacheBackup";
// The head holds the header's host position at byte 0, its size at 8, the tail's host position at
// 16 and its size at 24. The header bytes, the tail and a 16-byte MD5 of everything before it
// follow.
constexpr uint32_t kBackupHeadSize = 32;

std::string BackupPath(const char* hostPath) { return std::string(hostPath) + kBackupSuffix; }

// A null name sorts before all others and two nulls count as equal, which keeps the order
// consistent for the sort in WriteListfile.
bool LessNoCase(const char* a, const char* b) {
    if (!a || !b) return !a && b;
    return platform::LessNoCase(a, b);
}

// Compresses data in place with zlib (the form tables keep when the archive stores them compressed).
bool CompressTable(std::vector<uint8_t>* data) {
    std::vector<uint8_t> out(data->size());
    // Goes in as the room in the output buffer and comes back as the compressed size. The data is
    // replaced only on success, so a failure leaves it as it was.
    uint32_t size = uint32_t(data->size());
    bool needsChecksum = false;
    const uint16_t list[] = {System_ZComp::ListEntry(0x02, 0)};
    if (!System_ZComp::Compress(out.data(), &size, &needsChecksum, data->data(), uint32_t(data->size()), 1,
                                list))
        return false;
    out.resize(size);
    *data = std::move(out);
    return true;
}

uint32_t HeaderSizeForVersion(uint16_t version) {
    switch (version) {
        case 0:
            return 32;
        case 1:
            return 44;
        case 2:
            return 68;
        default:
            // Versions from 3 on are only read with their 208-byte header.
            return kHeaderImageSize;
    }
}

// How much of the archive's start the backup keeps. From version 2 on that is the full 208-byte
// image, although a version 2 header itself takes 68.
uint32_t BackupHeaderSize(uint16_t version) {
    return version == 0 ? 32 : version == 1 ? 44 : kHeaderImageSize;
}

// Writes a small file into the archive in one go. It is closed even after a failed write, so that
// its handle is given back, and a failed close counts as a failed write.
bool WriteWhole(ArchiveRecord* record, const char* name, const void* data, uint32_t size, const char* create,
                const char* write, const char* close) {
    ZFileFileHandle file = nullptr;
    if (!ZFileCreateFile(name, size, record->handle, &file)) {
        OutputText(create);
        return false;
    }
    bool ok = size == 0 || ZFileWriteFile(file, data, size);
    if (!ok) OutputText(write);
    if (!ZFileCloseFile(file)) {
        OutputText(close);
        ok = false;
    }
    return ok;
}

// Drops block entries that neither exist nor hold space and renumbers the rest in order. It must
// run before the listfile and attributes are written, since hash slots and names both refer to
// blocks by index.
void CompactBlockTable(ArchiveRecord* record) {
    record->freeSpace.clear();
    auto& blocks = record->blocks;
    const uint32_t oldCount = uint32_t(blocks.size());
    // Maps old indexes to new ones. With entry 1 of three dropped it is 0, none, 1: a hash slot
    // for block 2 then names block 1, and the slot for block 1 becomes deleted.
    std::vector<uint32_t> moved(oldCount, kNone);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < oldCount; ++i) {
        if (!(blocks[i].flags & BLOCK_EXISTS) && blocks[i].compressedSize == 0) continue;
        if (kept != i) blocks[kept] = blocks[i];
        moved[i] = kept++;
    }
    blocks.resize(kept);
    record->header.blockTableCount = kept;
    for (HashEntry& h : record->hashTable) {
        // Also passes over the free and deleted marks, which lie above any real index and must
        // stay as they are.
        if (h.blockIndex >= oldCount) continue;
        // A dropped entry's slot is left deleted, so that no stored slot names a block that is gone.
        h.blockIndex = moved[h.blockIndex] == kNone ? kHashSlotDeleted : moved[h.blockIndex];
    }
    for (NameEntry& n : record->names)
        if (n.blockIndex < oldCount) n.blockIndex = moved[n.blockIndex];
}

// Lists the names that still have a block, one to a line. The text is handed back because
// WriteArchiveChanges builds the HET table from it.
bool WriteListfile(ArchiveRecord* record, std::string* text) {
    auto& names = record->names;
    std::stable_sort(names.begin(), names.end(),
                     [](const NameEntry& a, const NameEntry& b) { return LessNoCase(a.name, b.name); });
    text->clear();
    // Only an estimate to save reallocations; longer names still fit.
    text->reserve(names.size() * 260);
    for (const NameEntry& n : names) {
        if (n.blockIndex == kNone || !n.name) continue;
        *text += n.name;
        *text += "\r\n";
    }
    return WriteWhole(record, "(listfile)", text->data(), uint32_t(text->size()),
                      "*** WriteArchiveChanges: creating listfile failed\n",
                      "*** WriteArchiveChanges: writing listfile failed\n",
                      "*** WriteArchiveChanges: closing listfile failed\n");
}

// Stores the block entries' attributes as one array for each kind, in block order. It runs after
// the listfile is written, so that the listfile's entry is counted.
bool WriteAttributeFile(ArchiveRecord* record) {
    const uint32_t n = uint32_t(record->blocks.size());
    // One element more than there are entries: the last belongs to the attributes file's own entry.
    std::vector<uint8_t> crcs(size_t(n + 1) * 4), times(size_t(n + 1) * 8), md5s(size_t(n + 1) * 16);
    std::vector<uint8_t> deltas((size_t(n) + 7) / 8);
    uint32_t mask = 0;
    static const uint8_t kZero[16] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const BlockEntry& e = record->blocks[i];
        Put32(crcs.data() + 4 * size_t(i), e.crc32);
        Put64(times.data() + 8 * size_t(i), e.fileTime);
        std::memcpy(md5s.data() + 16 * size_t(i), e.md5, 16);
        // One bit for each entry, lowest bit first: entry 10 is bit 2 of byte 1.
        if (e.deltaFlag) deltas[i / 8] |= uint8_t(1 << (i % 8));
        if (e.crc32) mask |= ATTRIBUTE_CRC32;
        if (e.fileTime) mask |= ATTRIBUTE_FILETIME;
        if (std::memcmp(e.md5, kZero, 16) != 0) mask |= ATTRIBUTE_MD5;
        if (e.deltaFlag) mask |= ATTRIBUTE_DELTA;
    }
    // A kind is stored only when at least one entry has a value for it. With none at all no
    // attributes file is made, and that counts as success.
    if (mask == 0) return true;
    std::vector<uint8_t> header(8);
    Put32(header.data(), 100);
    Put32(header.data() + 4, mask);
    // The order here is the order in the file. The header's mask has every bit set, so it passes
    // the mask test whatever kinds are stored.
    const struct {
        uint32_t bit;
        const std::vector<uint8_t>& bytes;
        const char* message;
    } parts[] = {
        {~0u, header, "*** WriteAttributeFile: writing attributes file header failed\n"},
        {ATTRIBUTE_CRC32, crcs, "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
        {ATTRIBUTE_FILETIME, times, "*** WriteAttributeFile: writing attributes file time block failed\n"},
        {ATTRIBUTE_MD5, md5s, "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
        {ATTRIBUTE_DELTA, deltas, "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
    };
    // The size must be known before the file is created. Ten entries with CRCs alone give 8 + 11 *
    // 4 = 52 bytes.
    uint64_t size = 0;
    for (const auto& part : parts)
        if (mask & part.bit) size += part.bytes.size();
    ZFileFileHandle file = nullptr;
    if (!ZFileCreateFile("(attributes)", uint32_t(size), record->handle, &file)) {
        OutputText("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    bool ok = true;
    for (const auto& part : parts) {
        if (!ok || !(mask & part.bit)) continue;
        ok = ZFileWriteFile(file, part.bytes.data(), uint32_t(part.bytes.size()));
        if (!ok) OutputText(part.message);
    }
    if (!ZFileCloseFile(file)) {
        OutputText("*** WriteAttributeFile: closing attributes file failed\n");
        ok = false;
    }
    return ok;
}

// Writes stored table bytes at a fresh position behind everything; the rest of the allocation (a
// compressed table is smaller than its entries) is given back.
bool PlaceTable(ArchiveRecord* record, const std::vector<uint8_t>& stored, uint64_t allocated, bool raw,
                uint64_t* position) {
    *position = AllocateSpace(record, allocated, false, raw);
    // All ones from AllocateSpace means that no room was found.
    if (*position == kAllOnes || !record->hostFile.Write(stored.data(), *position, uint32_t(stored.size())))
        return false;
    ReturnSpace(record, *position, allocated, stored.size(), raw);
    return true;
}

// Takes the entries by value because they are compressed and enciphered in place. The digest comes
// last, over the bytes as stored, which is what ReadTableChecked compares when the archive is
// opened.
bool WriteClassicTable(ArchiveRecord* record, std::vector<uint8_t> plain, uint32_t key, uint8_t md5[16],
                       uint64_t* position, uint64_t* size) {
    // Kept from before compression: this much space is allocated, and PlaceTable returns what the
    // stored bytes leave over.
    const uint64_t full = plain.size();
    if (record->compressedTables && !plain.empty() && !CompressTable(&plain)) return false;
    EncryptBlock(plain.data(), plain.size(), key);
    if (!PlaceTable(record, plain, full, true, position)) return false;
    Quillmar::Hash::ComputeMD5(md5, plain.data(), plain.size());
    *size = plain.size();
    return true;
}

bool WriteHashTable(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    std::vector<uint8_t> plain(record->hashTable.size() * kTableEntrySize);
    // Qualified, because the plain name would mean this function; the one called turns the entries
    // into bytes.
    System_Grevo::WriteHashTable(record->hashTable, plain.data());
    uint64_t position = 0, size = 0;
    if (!WriteClassicTable(record, std::move(plain), kHashTableKey, h.hashTableMD5, &position, &size)) {
        OutputText("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    // The position is split into its low 32 bits and the next 16: 0x123456789 is stored as
    // 0x23456789 and 0x1.
    h.hashTablePos = uint32_t(position);
    h.hashTablePosHigh = uint16_t(position >> 32);
    h.hashTableCount = uint32_t(record->hashTable.size());
    h.hashTableSize64 = size;
    return true;
}

// Must come straight after the hash table, whose stored size LoadClassic works out from the
// distance between the two.
bool WriteBlockTable(ArchiveRecord* record, bool* needsHiBlock) {
    ArchiveHeader& h = record->header;
    std::vector<uint8_t> plain(record->blocks.size() * kTableEntrySize);
    *needsHiBlock = false;
    for (size_t i = 0; i < record->blocks.size(); ++i) {
        const BlockEntry& e = record->blocks[i];
        Put32(plain.data() + 16 * i, uint32_t(e.filePos));
        Put32(plain.data() + 16 * i + 4, uint32_t(e.compressedSize));
        Put32(plain.data() + 16 * i + 8, uint32_t(e.fileSize));
        Put32(plain.data() + 16 * i + 12, e.flags);
        // The 32-bit field above keeps only the low part of the position; one entry at or past 4
        // GiB is enough to need the table of high words.
        if (e.filePos >= k4GiB) *needsHiBlock = true;
    }
    uint64_t position = 0, size = 0;
    if (!WriteClassicTable(record, std::move(plain), kBlockTableKey, h.blockTableMD5, &position, &size)) {
        OutputText("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    h.blockTablePos = uint32_t(position);
    h.blockTablePosHigh = uint16_t(position >> 32);
    h.blockTableCount = uint32_t(record->blocks.size());
    h.blockTableSize64 = size;
    // The archive ends here for now; WriteHiBlockTable moves the end on when it adds its table.
    h.archiveSize64 = position + size;
    if (h.formatVersion == 0 && (position + size > k4GiB || *needsHiBlock)) {
        OutputText("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    return true;
}

// Stored neither compressed nor enciphered, as LoadClassic reads it. It goes behind the block
// table, because its position then marks where the block table's stored bytes end.
bool WriteHiBlockTable(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    std::vector<uint8_t> words(record->blocks.size() * 2);
    for (size_t i = 0; i < record->blocks.size(); ++i)
        Put16(words.data() + 2 * i, uint16_t(record->blocks[i].filePos >> 32));
    uint64_t position = 0;
    if (!PlaceTable(record, words, words.size(), true, &position)) {
        OutputText("*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    Quillmar::Hash::ComputeMD5(h.hiBlockTableMD5, words.data(), words.size());
    h.hiBlockTablePos = position;
    h.hiBlockTableSize64 = words.size();
    h.archiveSize64 = position + words.size();
    return true;
}

// A HET or BET table behind its wrapper, compressed like the archive's tables, enciphered, and (with
// per-chunk digests) followed by the digests of its stored bytes.
bool WriteExtendedTable(ArchiveRecord* record, const std::vector<uint8_t>& data, uint32_t signature,
                        uint32_t key, uint8_t md5[16], uint64_t* position, uint64_t* storedSize) {
    std::vector<uint8_t> body = data;
    if (record->compressedTables && !body.empty() && !CompressTable(&body)) return false;
    EncryptBlock(body.data(), body.size(), key);
    std::vector<uint8_t> stored(kExtendedWrapperSize);
    Put32(stored.data(), signature);
    Put32(stored.data() + 4, 1);
    // The body's size before compression, so that a reader can tell whether it has to be unpacked.
    // The wrapper itself stays in clear; only the body is enciphered.
    Put32(stored.data() + 8, uint32_t(data.size()));
    stored.insert(stored.end(), body.begin(), body.end());
    *position = AllocateSpace(record, stored.size(), false, false);
    if (*position == kAllOnes || !record->hostFile.Write(stored.data(), *position, uint32_t(stored.size())))
        return false;
    Quillmar::Hash::ComputeMD5(md5, stored.data(), stored.size());
    *storedSize = stored.size();
    const uint32_t chunk = record->rawChunkSize;
    if (chunk == 0) return true;
    std::vector<uint8_t> digests;
    // One digest for each chunk, the last over what is left: 40000 stored bytes in chunks of 16384
    // give three digests, the third over 7232 bytes.
    for (size_t at = 0; at < stored.size(); at += chunk) {
        uint8_t digest[16];
        Quillmar::Hash::ComputeMD5(digest, stored.data() + at, std::min<size_t>(chunk, stored.size() - at));
        digests.insert(digests.end(), digest, digest + 16);
    }
    return record->hostFile.Write(digests.data(), *position + stored.size(), uint32_t(digests.size()));
}

// A serialised table that failed is still written (as its zeros), and the write counts as failed.
bool WriteSerializedTable(ArchiveRecord* record, const std::vector<uint8_t>& data, bool serialized,
                          const char* serializeMessage, const char* writeMessage, uint32_t signature,
                          uint32_t key, uint8_t md5[16], uint64_t* position, uint64_t* storedSize) {
    if (!serialized) OutputText(serializeMessage);
    if (!WriteExtendedTable(record, data, signature, key, md5, position, storedSize)) {
        OutputText(writeMessage);
        return false;
    }
    return serialized;
}

bool WriteHetTable(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    std::vector<uint8_t> data(HetSerializedSize(*record->hetTable));
    const bool serialized = SerializeHetTable(*record->hetTable, data.data(), data.size());
    // Enciphered with the hash table's key, and the BET with the block table's, which are the keys
    // LoadExtended deciphers them with.
    return WriteSerializedTable(record, data, serialized,
                                "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
                                "*** WriteArchiveChangesNew: writing hash table failed\n", kHetSignature,
                                kHashTableKey, h.hetTableMD5, &h.hetTablePos, &h.hetTableSize64);
}

bool WriteBetTable(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    std::vector<uint8_t> data(record->betTable->SerializedSize());
    const bool serialized = record->betTable->Serialize(data.data(), data.size());
    return WriteSerializedTable(record, data, serialized,
                                "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
                                "*** WriteArchiveChangesNew: writing block table failed\n", kBetSignature,
                                kBlockTableKey, h.betTableMD5, &h.betTablePos, &h.betTableSize64);
}

// Fills the fields that follow from others and writes the header at the archive's start. Sizes and
// positions of all tables must be final by now.
bool WriteArchiveHeader(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    h.magic = kArchiveMagic;
    h.headerSize = HeaderSizeForVersion(h.formatVersion);
    h.archiveSize32 = uint32_t(h.archiveSize64);
    uint16_t shift = 0;
    // Counts the halvings down to 512: a sector size of 4096 gives a shift of 3.
    for (uint64_t size = record->sectorSize; size > 512; size /= 2) ++shift;
    h.sectorShift = shift;
    uint8_t image[kHeaderImageSize];
    WriteHeader(h, image);
    if (h.formatVersion >= 2)
        Quillmar::Hash::ComputeMD5(image + kHeaderDigestedSize, image, kHeaderDigestedSize);
    std::memcpy(record->headerImage, image, sizeof(image));
    return record->hostFile.Write(image, 0, h.headerSize);
}

// The whole backup file; false when it cannot be read (it is then kept).
bool ReadBackup(Quillmar::File::StreamRecord* stream, std::vector<uint8_t>* bytes) {
    Quillmar::File::FileInfo info;
    // ReadAt takes a 32-bit size. An empty file is read successfully here and then refused by
    // RestoreFromBackup as too short.
    if (!Quillmar::File::GetFileInfo(stream, &info) || info.m_size >= k4GiB) return false;
    bytes->resize(size_t(info.m_size));
    return bytes->empty() || Quillmar::File::ReadAt(stream, bytes->data(), 0, uint32_t(bytes->size()));
}

// Puts the header and tail of a whole backup back into the host file through a writable handle of its
// own. *valid tells whether the bytes are a whole backup (size and digest agree).
bool RestoreFromBackup(const char* hostPath, const std::vector<uint8_t>& bytes, bool* valid) {
    const size_t size = bytes.size();
    *valid = false;
    if (size < kBackupHeadSize + 16) return false;
    const uint64_t headerPos = Get64(bytes.data());
    const uint32_t headerSize = Get32(bytes.data() + 8);
    const uint64_t dataPos = Get64(bytes.data() + 16);
    const uint32_t dataSize = Get32(bytes.data() + 24);
    // Added up in 64 bits, so that damaged sizes cannot wrap to the right total. A 32-byte header
    // and a tail of 1000 need exactly 32 + 32 + 1000 + 16 = 1080 bytes.
    if (headerSize > kHeaderImageSize || uint64_t(kBackupHeadSize) + headerSize + dataSize + 16 != size)
        return false;
    uint8_t digest[16];
    Quillmar::Hash::ComputeMD5(digest, bytes.data(), size - 16);
    if (std::memcmp(digest, bytes.data() + size - 16, 16) != 0) return false;
    *valid = true;
    IOStackHandle host;
    // From here on a failure leaves *valid true, which tells RestoreWriteCacheBackup to keep the
    // backup for another try.
    if (!OpenFile(hostPath, IOOPEN_WRITE, hostPath, &host)) return false;
    const uint8_t* header = bytes.data() + kBackupHeadSize;
    // The tail goes back before the header that refers to it. SetSize then cuts off whatever the
    // unfinished write had added behind the old end.
    const bool restored = host.Write(header + headerSize, dataPos, dataSize) &&
                          host.Write(header, headerPos, headerSize) && host.SetSize(dataPos + dataSize) &&
                          host.Flush();
    host.Release();
    return restored;
}

bool ReadHost(ArchiveRecord* record, uint8_t* out, uint64_t position, uint32_t size) {
    uint32_t got = 0;
    // A short read counts as a failure, since a backup with missing bytes could not restore the
    // archive.
    return size == 0 || (record->hostFile.Read(out, position, size, &got) && got == size);
}

}  // namespace

namespace System_Grevo {

// Rebuilds the table for another size, which must be a power of two. A slot keeps two name hashes
// but not the one that picks its place, so each used entry is matched with its name to hash it
// again. If a name is missing the old table stays and the result is false.
bool ResizeHashTable(ArchiveRecord* record, uint32_t newCount) {
    if (!AcquireNameList(record)) {
        // Released after a failed acquire too, which keeps the list's count balanced.
        ReleaseNameList(record);
        return false;
    }
    std::vector<std::tuple<uint32_t, uint32_t, const char*>> named;  // (hashB, hashA, name)
    for (const NameEntry& n : record->names)
        if (n.name)
            named.emplace_back(HashString(n.name, HASH_NAME_B), HashString(n.name, HASH_NAME_A), n.name);
    // Sorted by both hashes so that each entry finds its name by binary search instead of a walk
    // through the whole list.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<HashEntry> table(newCount, HashEntry{kNone, kNone, 0xFFFF, 0xFF, 0xFF, kNone});
    const uint32_t mask = newCount - 1;
    bool ok = true;
    for (const HashEntry& old : record->hashTable) {
        // Free and deleted slots are not carried over, so the new table starts without deleted
        // marks.
        if (old.blockIndex >= kHashSlotDeleted) continue;
        auto at = std::lower_bound(named.begin(), named.end(), std::make_tuple(old.hashB, old.hashA, ""),
                                   [](const auto& a, const auto& b) {
                                       return std::tie(std::get<0>(a), std::get<1>(a)) <
                                              std::tie(std::get<0>(b), std::get<1>(b));
                                   });
        if (at == named.end() || std::get<0>(*at) != old.hashB || std::get<1>(*at) != old.hashA) {
            ok = false;
            break;
        }
        // A taken slot sends the entry on to the next one, round the end of the table: with 8
        // slots, a hash of 15 starts at 7 and goes on at 0.
        uint32_t slot = HashString(std::get<2>(*at), HASH_TABLE_INDEX) & mask;
        uint32_t tries = 0;
        while (table[slot].blockIndex < kHashSlotDeleted && tries++ < newCount) slot = (slot + 1) & mask;
        // Goes past newCount only when every slot was found taken, that is, when the new table is
        // too small for the entries.
        if (tries > newCount) {
            ok = false;
            break;
        }
        table[slot] = old;
    }
    if (ok) {
        record->hashTable = std::move(table);
        record->header.hashTableCount = newCount;
    }
    ReleaseNameList(record);
    return ok;
}

// The smallest power of two, at least 4, that leaves about a quarter of the slots free: 100 blocks
// want 133 slots and get 256.
uint32_t GetHashTableSizeForBlocks(uint32_t blockCount) {
    // Without this case 49153 blocks would want 65537 slots and get 131072. Even at 65535 blocks
    // one slot stays free.
    if (blockCount >= 32768 && blockCount <= 65535) return 0x10000;
    const uint64_t want = uint64_t(blockCount) * 4 / 3;
    uint64_t size = 4;
    while (size < want) size *= 2;
    return uint32_t(std::min<uint64_t>(size, 0x80000000));
}

// Looks through the hash table when there is one and through HET and BET otherwise, because a
// record opened with extended tables may have no hash table.
uint64_t GetFilePosition(ArchiveRecord* record, const char* name) {
    uint32_t index = kNone;
    if (!record->hashTable.empty()) {
        const uint32_t slot = FindHashEntry(record, name, true);
        if (slot != kNone) index = record->hashTable[slot].blockIndex;
    } else if (record->hetTable && record->betTable) {
        const int64_t found = FindHetEntry(*record->hetTable, *record->betTable, name);
        if (found >= 0) index = uint32_t(found);
    }
    BlockEntry entry;
    if (index == kNone || !GetBlockEntry(record, &entry, index)) return kNotInArchive;
    return entry.filePos;
}

// Works on a loaded, changed record and returns false at the first failure that leaves the archive
// unusable; the header on disk is then still the old one, and ReleaseArchive has the backup put
// back. HET and BET go in front of the hash and block tables, because readers take a classic
// table's size from where its neighbour begins.
bool WriteArchiveChanges(ArchiveRecord* record) {
    ArchiveHeader& h = record->header;
    record->locale = 0;
    record->platform = 0;
    record->attributeComputeMask = ATTRIBUTE_CRC32;
    CompactBlockTable(record);
    std::string listfile;
    // The listfile and attributes add blocks and hash entries of their own, so the hash table can
    // be sized only after both are written.
    if (!WriteListfile(record, &listfile) || !WriteAttributeFile(record) ||
        !ResizeHashTable(record, GetHashTableSizeForBlocks(uint32_t(record->blocks.size()))))
        return false;
    // Cleared because the tables may not be built again. A position of 0 tells LoadExtended that
    // there are none, where the old values would point into overwritten data.
    h.hetTablePos = h.betTablePos = h.hetTableSize64 = h.betTableSize64 = 0;
    std::memset(h.hetTableMD5, 0, 16);
    std::memset(h.betTableMD5, 0, 16);
    bool ok = true;
    if (h.formatVersion >= 2 && !listfile.empty()) {
        // Without a HET table the archive is still read through its classic tables.
        if (BuildBetFromBlocks(record, false) &&
            BuildHetFromListfile(record, listfile.data(), uint32_t(listfile.size())))
            ok = WriteHetTable(record) && WriteBetTable(record);
        // Both were built only to be written; the record goes on with its classic tables.
        record->hetTable.reset();
        record->betTable.reset();
        if (!ok) return false;
    }
    bool needsHiBlock = false;
    // LoadClassic takes any position other than 0 as a sign that the table exists, so it must be 0
    // unless one is written below.
    h.hiBlockTablePos = h.hiBlockTableSize64 = 0;
    std::memset(h.hiBlockTableMD5, 0, 16);
    // The leading colons pick the function of this source; inside System_Grevo the plain name
    // would find the one that only turns entries into bytes.
    ok = ::WriteHashTable(record) && WriteBlockTable(record, &needsHiBlock) &&
         (!needsHiBlock || WriteHiBlockTable(record));
    if (!ok) return false;
    if (!WriteArchiveHeader(record)) {
        OutputText("*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    record->archiveEnd = record->archiveBase + h.archiveSize64;
    // A failure here does not stop the flush, since the header and tables are already written, but
    // the result still counts as failed.
    if (record->setSizeOnWrite && !record->hostFile.SetSize(h.archiveSize64)) ok = false;
    if (!record->hostFile.Flush()) {
        OutputText("*** WriteArchiveChanges: flushing archive failed\n");
        ok = false;
    }
    ReleaseNameList(record);
    // This release should have been the last. A count left over means that some other user of the
    // name list did not give it back.
    if (record->nameListCount > 0)
        OutputText("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    return ok;
}

// Must run before the first change and before onLastRelease is set. It returns true without a
// backup when the archive has no host path, is not writable or already has its release step; false
// means that a backup was needed and could not be made.
bool CreateWriteCacheBackup(ArchiveRecord* record) {
    namespace File = Quillmar::File;
    if (record->hostPath.empty() || !(record->flags & ZFILE_ARCHIVE_WRITE) || record->onLastRelease)
        return true;
    const ArchiveHeader& h = record->header;
    const uint32_t headerSize = BackupHeaderSize(h.formatVersion);
    // Everything from the first special file to the archive's end is rewritten, and so is whatever lies
    // behind the last stored file (the tables, when no special file precedes them). Positions in the
    // backup are the host file's.
    uint64_t first = std::min(h.archiveSize64, EndOfStoredFiles(record, h.headerSize));
    for (const char* special : {"(attributes)", "(listfile)", "(signature)"})
        first = std::min(first, GetFilePosition(record, special));
    // Cannot wrap, since first starts no higher than the archive's size. With size 5000, files
    // ending at 4200 and the listfile at 4000, first is 4000 and the tail 1000.
    const uint64_t tail = h.archiveSize64 - first;
    // Keeps the whole backup below 4 GiB, the limit that ReadBackup accepts.
    if (tail >= k4GiB - headerSize - kBackupHeadSize - 16) return false;
    std::vector<uint8_t> bytes(kBackupHeadSize + headerSize + tail + 16, 0);
    uint8_t* head = bytes.data();
    Put64(head, record->archiveBase);
    Put32(head + 8, headerSize);
    // The head records host positions, while the reads below count from the archive's start. An
    // archive at 1024 with first at 4000 stores 5024 and reads at 4000.
    Put64(head + 16, record->archiveBase + first);
    Put32(head + 24, uint32_t(tail));
    if (!ReadHost(record, head + kBackupHeadSize, 0, headerSize) ||
        !ReadHost(record, head + kBackupHeadSize + headerSize, first, uint32_t(tail)))
        return false;
    const size_t digestAt = bytes.size() - 16;
    Quillmar::Hash::ComputeMD5(bytes.data() + digestAt, bytes.data(), digestAt);
    const std::string path = BackupPath(record->hostPath.c_str());
    // Opened sharing nothing and held until the changes end, so that an open of the archive meanwhile
    // (in this process or another) cannot take a live writer's backup for a crashed one.
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_MODE_READ | File::OPEN_MODE_WRITE | File::OPEN_MODE_TRUNCATE, 0,
                    &stream) ||
        !stream)
        return false;
    // The head goes last but one, so that a backup cut short never has a valid head and digest.
    const uint32_t body = uint32_t(digestAt - kBackupHeadSize);
    const bool ok = File::WriteAt(stream, head + kBackupHeadSize, kBackupHeadSize, body) &&
                    File::WriteAt(stream, head, 0, kBackupHeadSize) &&
                    File::WriteAt(stream, bytes.data() + digestAt, digestAt, 16) && File::Flush(stream);
    if (!ok) {
        File::Delete(path.c_str());
        File::Close(stream);
        return false;
    }
    // The open stream now belongs to the record; ReleaseArchive passes it on to
    // ReleaseWriteCacheBackup, which closes it.
    record->writeCacheBackup = stream;
    return true;
}

// Undoes a write that never ended, and returns true only when the host file was really put back.
// With no backup present it does nothing.
bool RestoreWriteCacheBackup(const char* hostPath) {
    namespace File = Quillmar::File;
    const std::string path = BackupPath(hostPath);
    if (File::GetFileType(path.c_str()) != File::FILE_TYPE_FILE) return false;
    // A backup that a live writer holds cannot be opened: it is left to that writer.
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(),
                    File::OPEN_MODE_READ | File::OPEN_MODE_SHARE_READ | File::OPEN_MODE_EXISTING, 0,
                    &stream) ||
        !stream)
        return false;
    std::vector<uint8_t> bytes;
    bool valid = false, restored = false;
    // A backup that cannot be read, or a whole one that could not be put back, stays on disk, so
    // the next open tries again.
    if (ReadBackup(stream, &bytes)) {
        restored = RestoreFromBackup(hostPath, bytes, &valid);
        // Not a backup this library wrote whole: it says nothing about the archive, which stays as it is.
        if (restored || !valid) File::Delete(path.c_str());
    }
    File::Close(stream);
    return restored;
}

// Ends the backup's life after the final write: restores from it if the write failed, then deletes
// it if the archive is whole either way. If restoring fails too, the file is kept for the next
// open. The record's host file must already be closed.
void ReleaseWriteCacheBackup(const char* hostPath, Quillmar::File::StreamRecord* backup, bool archiveWhole) {
    if (!backup) return;
    if (!archiveWhole) {
        std::vector<uint8_t> bytes;
        bool valid = false;
        archiveWhole = ReadBackup(backup, &bytes) && RestoreFromBackup(hostPath, bytes, &valid);
    }
    // Deleted while still held, so that no open in between finds it.
    if (archiveWhole) DeleteWriteCacheBackup(hostPath);
    Quillmar::File::Close(backup);
}

void DeleteWriteCacheBackup(const char* hostPath) {
    // An empty path is passed over, because the suffix alone would name an unrelated file in the
    // current folder.
    if (hostPath && *hostPath) Quillmar::File::Delete(BackupPath(hostPath).c_str());
}

}  // namespace System_Grevo
