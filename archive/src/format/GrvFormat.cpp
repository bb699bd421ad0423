/*
 * Reads, checks and writes the stored structures of an archive: the header, the classic hash and
 * block tables, and the bit-packed HET and BET tables. DecodeClassicTable and DecodeExtendedTable
 * decipher and expand stored tables to plain bytes, which the parse functions turn into entries.
 * Lookups hash the name and probe from the slot it gives until a match or an empty slot. HET and
 * BET work as a pair: one keeps eight bits of a name's hash and the other the rest, so both must
 * use the same hash width.
 */
#include "archive/format/GrvFormat.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LittleEndian.h"
#include "archive/compression/ZComp.h"
#include "archive/format/GrvConstants.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/String.h"
#include "platform/ascii.h"

namespace System_Grevo {
namespace {

using namespace LittleEndian;

// Five groups of 256 words: HashString picks one of the first four by hash type, and the block
// cipher uses the last, from 0x400.
struct CryptTableHolder {
    uint32_t words[0x500];
    CryptTableHolder() {
        uint64_t value = kCryptSeed;
        auto advance = [&] { value = (value * kCryptMultiplier + kCryptIncrement) % kCryptModulus; };
        // The generator serves all five groups for one i before the next i, and each word takes
        // two steps, high half first. The first words made are 0, 0x100, 0x200, 0x300 and 0x400.
        // Filling the array front to back would give other values and so other hashes and keys.
        for (uint32_t i = 0; i < 256; ++i) {
            for (uint32_t j = 0; j < 5; ++j) {
                advance();
                const uint32_t high = uint32_t(value & 0xFFFF) << 16;
                advance();
                const uint32_t low = uint32_t(value & 0xFFFF);
                words[j * 0x100 + i] = high | low;
            }
        }
    }
};

// Folds a name so that dir/a.txt and DIR\A.TXT hash alike.
uint8_t UpperWithBackslash(uint8_t c) {
    return c == '/' ? uint8_t('\\') : static_cast<uint8_t>(platform::UpperAscii(static_cast<char>(c)));
}

// Both cipher directions step the key through here, so they stay in line word by word; the
// arithmetic wraps at 32 bits.
uint32_t NextKey(uint32_t key) { return ((~key << 21) + kCipherConstant) | (key >> 11); }

// Deciphers in place and expands a compressed table into plain (expected bytes).
bool ExpandTable(uint8_t* stored, uint32_t storedSize, uint32_t expected, uint32_t key,
                 std::vector<uint8_t>* plain) {
    // This changes the caller's buffer even if the expansion then fails, so a second attempt needs
    // the stored bytes afresh.
    DecryptBlock(stored, storedSize, key);
    if (storedSize == expected) {
        plain->assign(stored, stored + expected);
        return true;
    }
    // The decompressor records why a table does not expand. A size its stored bytes cannot reach fails as
    // the decoder would, before anything is made for it; a type it cannot decode is refused by it before it
    // writes, so it needs no room.
    const uint64_t reach = System_ZComp::MaxDecompressedSize(stored, storedSize);
    // For example, 21 stored bytes of the sparse type hold 20 data bytes and reach 2600, so an
    // expected size of 5000 fails here without an allocation.
    if (storedSize < expected && reach && expected > reach) return false;
    try {
        plain->assign(reach ? expected : 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Decompress may succeed with fewer bytes than asked for; a table short of its entries is
    // refused.
    uint32_t size = expected;
    return System_ZComp::Decompress(plain->data(), &size, stored, storedSize) && size == expected;
}

}  // namespace

// Built on the first call and shared afterwards; the language makes the initialisation of a local
// static thread-safe.
const uint32_t* CryptTable() {
    static const CryptTableHolder table;
    return table.words;
}

// Meant for the version as stored. ReadHeader asks before it turns version 2 into 1, because a
// size of 68 would not pass as version 1.
bool HeaderSizeFitsVersion(uint16_t formatVersion, uint32_t headerSize) {
    switch (formatVersion) {
        case 0:
            return headerSize == 32;
        case 1:
            return headerSize == 44;
        case 2:
            return headerSize == 44 || headerSize == 68;
        default:
            return headerSize >= kHeaderImageSize;
    }
}

bool ReadHeader(const uint8_t* bytes, size_t size, ArchiveHeader* out) {
    // The zeroed copy lets short input be examined without reading past its end; the size is
    // checked once the version is known.
    uint8_t image[kHeaderImageSize] = {};
    std::memcpy(image, bytes, size < kHeaderImageSize ? size : kHeaderImageSize);
    if (Get32(image) != kArchiveMagic) return false;
    const uint32_t headerSize = Get32(image + 4);
    const uint16_t version = Get16(image + 0x0C);
    if (!HeaderSizeFitsVersion(version, headerSize) ||
        size < (headerSize < kHeaderImageSize ? headerSize : kHeaderImageSize))
        return false;
    // What the stored version lacks is derived below, never taken from the bytes that follow it.
    const uint32_t kept = version == 2 ? 0x2C : headerSize < kHeaderImageSize ? headerSize : kHeaderImageSize;
    // Version 0 keeps 32 bytes and versions 1 and 2 keep 44, which ends just before archiveSize64
    // at 0x2C. A version 2 header is handled as version 1 from here on, though headerSize still
    // holds the stored number, for instance 68.
    std::memset(image + kept, 0, kHeaderImageSize - kept);
    if (version == 2) Put16(image + 0x0C, 1);

    ArchiveHeader& h = *out;
    h.magic = Get32(image);
    h.headerSize = headerSize;
    h.archiveSize32 = Get32(image + 0x08);
    h.formatVersion = Get16(image + 0x0C);
    h.sectorShift = Get16(image + 0x0E);
    h.hashTablePos = Get32(image + 0x10);
    h.blockTablePos = Get32(image + 0x14);
    h.hashTableCount = Get32(image + 0x18);
    h.blockTableCount = Get32(image + 0x1C);
    h.hiBlockTablePos = Get64(image + 0x20);
    h.hashTablePosHigh = Get16(image + 0x28);
    h.blockTablePosHigh = Get16(image + 0x2A);
    h.archiveSize64 = Get64(image + 0x2C);
    h.betTablePos = Get64(image + 0x34);
    h.hetTablePos = Get64(image + 0x3C);
    h.hashTableSize64 = Get64(image + 0x44);
    h.blockTableSize64 = Get64(image + 0x4C);
    h.hiBlockTableSize64 = Get64(image + 0x54);
    h.hetTableSize64 = Get64(image + 0x5C);
    h.betTableSize64 = Get64(image + 0x64);
    h.rawChunkSize = Get32(image + 0x6C);
    std::memcpy(h.blockTableMD5, image + 0x70, 16);
    std::memcpy(h.hashTableMD5, image + 0x80, 16);
    std::memcpy(h.hiBlockTableMD5, image + 0x90, 16);
    std::memcpy(h.betTableMD5, image + 0xA0, 16);
    std::memcpy(h.hetTableMD5, image + 0xB0, 16);
    std::memcpy(h.headerMD5, image + 0xC0, 16);
    DeriveHeaderFields(out);
    return true;
}

void DeriveHeaderFields(ArchiveHeader* header) {
    ArchiveHeader& h = *header;
    if (h.formatVersion == 0) {
        h.hiBlockTablePos = 0;
        h.hashTablePosHigh = 0;
        h.blockTablePosHigh = 0;
    }
    // Later versions carry the table sizes themselves; for the older ones they follow from the
    // positions below.
    if (h.formatVersion >= 2) return;
    h.rawChunkSize = 0;
    // The distance between the tables is the stored size, compressed or not. The subtraction is
    // unsigned and wraps if the block table comes first, an order IsValidHeader refuses.
    h.hashTableSize64 = h.BlockTablePos() - h.HashTablePos();
    const uint64_t count = h.blockTableCount;
    if (h.hiBlockTablePos == 0) {
        h.blockTableSize64 = 16 * count;
        // The archive ends with the block table unless the 32-bit size in the header is smaller.
        // Ten entries at 1000 end at 1160, so a stored size of 1200 gives 1160 and one of 1100
        // gives 1100. An end beyond 32 bits also falls back to the stored size.
        const uint64_t end = h.BlockTablePos() + 16 * count;
        h.archiveSize64 = (end <= 0xFFFFFFFF && end < h.archiveSize32) ? end : h.archiveSize32;
    } else {
        h.blockTableSize64 = h.hiBlockTablePos - h.BlockTablePos();
        // The high words take two bytes per entry and stand last: ten of them at 5000 end the
        // archive at 5020.
        h.hiBlockTableSize64 = 2 * count;
        h.archiveSize64 = h.hiBlockTablePos + 2 * count;
    }
}

// Demands the order hash table, block table, high words, with their positions inside hostSize.
bool IsValidHeader(const ArchiveHeader& h, uint64_t hostSize) {
    // The size was checked against the stored version by ReadHeader; a v2 image now says version 1.
    if (h.magic != kArchiveMagic) return false;
    const uint64_t hashPos = h.HashTablePos();
    const uint64_t blockPos = h.BlockTablePos();
    if (hashPos == 0 || hashPos > hostSize) return false;
    // A stored table takes at most its plain 16 bytes per entry. With 16 entries at 0x1000 the
    // block table may start at 0x1100 at the latest.
    if (blockPos < hashPos || blockPos > hashPos + 16 * uint64_t(h.hashTableCount) || blockPos > hostSize)
        return false;
    if (h.hiBlockTablePos != 0) {
        // The position is compared with hostSize by itself before the table's length is added, so
        // that a huge position cannot wrap the sum.
        if (h.hiBlockTablePos < blockPos || h.hiBlockTablePos > blockPos + 16 * uint64_t(h.blockTableCount) ||
            h.hiBlockTablePos > hostSize || h.hiBlockTablePos + 2 * uint64_t(h.blockTableCount) > hostSize)
            return false;
    }
    // From version 3 on this size comes straight from the stored header, where the older versions
    // have it derived.
    if (h.formatVersion >= 3 && h.archiveSize64 > hostSize) return false;
    return true;
}

// The offsets mirror ReadHeader, and a change to one needs the same change in the other. All
// fields are written whatever the version, and headerMD5 is copied as it stands, so it must be
// computed beforehand.
void WriteHeader(const ArchiveHeader& h, uint8_t out[kHeaderImageSize]) {
    std::memset(out, 0, kHeaderImageSize);
    Put32(out, h.magic);
    Put32(out + 0x04, h.headerSize);
    Put32(out + 0x08, h.archiveSize32);
    Put16(out + 0x0C, h.formatVersion);
    Put16(out + 0x0E, h.sectorShift);
    Put32(out + 0x10, h.hashTablePos);
    Put32(out + 0x14, h.blockTablePos);
    Put32(out + 0x18, h.hashTableCount);
    Put32(out + 0x1C, h.blockTableCount);
    Put64(out + 0x20, h.hiBlockTablePos);
    Put16(out + 0x28, h.hashTablePosHigh);
    Put16(out + 0x2A, h.blockTablePosHigh);
    Put64(out + 0x2C, h.archiveSize64);
    Put64(out + 0x34, h.betTablePos);
    Put64(out + 0x3C, h.hetTablePos);
    Put64(out + 0x44, h.hashTableSize64);
    Put64(out + 0x4C, h.blockTableSize64);
    Put64(out + 0x54, h.hiBlockTableSize64);
    Put64(out + 0x5C, h.hetTableSize64);
    Put64(out + 0x64, h.betTableSize64);
    Put32(out + 0x6C, h.rawChunkSize);
    std::memcpy(out + 0x70, h.blockTableMD5, 16);
    std::memcpy(out + 0x80, h.hashTableMD5, 16);
    std::memcpy(out + 0x90, h.hiBlockTableMD5, 16);
    std::memcpy(out + 0xA0, h.betTableMD5, 16);
    std::memcpy(out + 0xB0, h.hetTableMD5, 16);
    std::memcpy(out + 0xC0, h.headerMD5, 16);
}

// The digest lies directly behind the bytes it covers. The image has to be the stored one:
// ReadHeader's field changes, such as the version, would alter the result.
bool HeaderDigestMatches(const uint8_t image[kHeaderImageSize]) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMD5(digest, image, kHeaderDigestedSize);
    return std::memcmp(digest, image + kHeaderDigestedSize, 16) == 0;
}

bool ReadUserDataHeader(const uint8_t* bytes, size_t size, UserDataHeader* out) {
    if (size < kUserDataHeaderSize || Get32(bytes) != kUserDataMagic) return false;
    out->userDataSize = Get32(bytes + 4);
    out->headerOffset = Get32(bytes + 8);
    return true;
}

// A null name counts as an empty one, and both give the first seed. The low two bits of type
// select the word group, so the same name yields independent-looking values for slot, checks and
// key.
uint32_t HashString(const char* name, uint32_t type) {
    const uint32_t* crypt = CryptTable();
    uint32_t seed1 = kHashSeed1;
    uint32_t seed2 = kHashSeed2;
    for (const char* p = name ? name : ""; *p; ++p) {
        // The cast to unsigned keeps bytes above 0x7F from becoming negative table indexes.
        const uint32_t c = UpperWithBackslash(uint8_t(*p));
        // For type 1 and the letter A (0x41) this reads word 0x141. The seed2 step uses the new
        // seed1, so the two lines cannot be swapped.
        seed1 = crypt[(type & 3) * 0x100 + c] ^ (seed1 + seed2);
        seed2 = c + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

uint32_t FileKey(const char* name, uint32_t flags, uint64_t filePos, uint64_t fileSize) {
    uint32_t key = HashString(Quillmar::String::FindFileName(name), HASH_FILE_KEY);
    // An adjusted key depends on the low 32 bits of position and size: key 0x10, position 0x20 and
    // size 3 give 0x33. Moving or resizing such a file changes its key, and its data must then be
    // enciphered again.
    if (flags & BLOCK_KEY_ADJUSTED) key = (key + uint32_t(filePos)) ^ uint32_t(fileSize);
    return key;
}

// Works on whole 32-bit words, so the last one to three bytes stay as they are: of 10 bytes, 8 are
// changed. Each plain word feeds seed2 for the next one, which makes a word depend on those before
// it.
void EncryptBlock(void* data, size_t length, uint32_t key) {
    const uint32_t* crypt = CryptTable();
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t seed2 = kHashSeed2;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        seed2 += crypt[0x400 + (key & 0xFF)];
        // Taken before the overwrite because seed2 needs the plain word, not the enciphered one.
        const uint32_t plain = Get32(bytes + i);
        Put32(bytes + i, plain ^ (key + seed2));
        key = NextKey(key);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
    }
}

// Mirrors EncryptBlock and needs the same start: the recovered plain word feeds seed2, so
// deciphering cannot begin in the middle of a block.
void DecryptBlock(void* data, size_t length, uint32_t key) {
    const uint32_t* crypt = CryptTable();
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t seed2 = kHashSeed2;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        seed2 += crypt[0x400 + (key & 0xFF)];
        const uint32_t plain = Get32(bytes + i) ^ (key + seed2);
        Put32(bytes + i, plain);
        key = NextKey(key);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
    }
}

// Folds to lower case, where HashString folds to upper. Names are cut at kMaxHetName characters,
// so those that differ only beyond that hash alike.
uint64_t HetNameHash(const char* name) {
    char copy[kMaxHetName + 1];
    size_t n = 0;
    for (const char* p = name ? name : ""; *p && n < kMaxHetName; ++p, ++n) {
        const char c = platform::LowerAscii(*p);
        copy[n] = c == '/' ? '\\' : c;
    }
    return Quillmar::Hash::Jenkins64(copy, n);
}

bool DecodeClassicTable(uint8_t* stored, uint32_t storedSize, uint32_t count, uint32_t key,
                        std::vector<uint8_t>* plain) {
    // Computed in 64 bits: with 16-byte entries, 0x10000000 of them would come out as 0 in 32 bits
    // and pass for an empty table.
    const uint64_t expected = uint64_t(count) * kTableEntrySize;
    if (expected > 0xFFFFFFFF) return false;
    return ExpandTable(stored, storedSize, uint32_t(expected), key, plain);
}

// plain must hold count entries, as no length is passed to check against. When a block index is
// out of range, out is left partly filled.
bool ParseHashTable(const uint8_t* plain, uint32_t count, uint32_t blockTableCount,
                    std::vector<HashEntry>* out) {
    out->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = plain + size_t(i) * kTableEntrySize;
        HashEntry& e = (*out)[i];
        e.hashA = Get32(p);
        e.hashB = Get32(p + 4);
        e.locale = Get16(p + 8);
        e.platform = p[10];
        e.reserved = 0;
        e.blockIndex = Get32(p + 12);
        if (e.blockIndex != kHashSlotEmpty && e.blockIndex >= blockTableCount) return false;
    }
    return true;
}

void WriteHashTable(const std::vector<HashEntry>& entries, uint8_t* out) {
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* p = out + i * kTableEntrySize;
        Put32(p, entries[i].hashA);
        Put32(p + 4, entries[i].hashB);
        Put16(p + 8, entries[i].locale);
        p[10] = entries[i].platform;
        p[11] = entries[i].reserved;
        Put32(p + 12, entries[i].blockIndex);
    }
}

void ParseBlockTable(const uint8_t* plain, uint32_t count, const uint8_t* hiBlock,
                     std::vector<BlockEntry>* out) {
    out->assign(count, BlockEntry{});
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = plain + size_t(i) * kTableEntrySize;
        BlockEntry& e = (*out)[i];
        // The high word supplies bits 32 to 47: a low part of 0x200 with a high word of 1 gives
        // 0x100000200. Without hiBlock positions stay within 32 bits.
        e.filePos = Get32(p) | (hiBlock ? uint64_t(Get16(hiBlock + 2 * size_t(i))) << 32 : 0);
        e.compressedSize = Get32(p + 4);
        e.fileSize = Get32(p + 8);
        e.flags = Get32(p + 12);
    }
}

// Returns a slot, not a block index, or -1. An exact locale and platform match ends the search at
// once; with allowNeutral the last entry whose locale and platform each match or are 0 is kept for
// when no exact one turns up.
int64_t FindHashEntry(const std::vector<HashEntry>& table, const char* name, uint16_t locale,
                      uint8_t platform, bool allowNeutral) {
    const size_t count = table.size();
    // The mask below replaces a modulo and is right only for a power of two: 1024 slots give mask
    // 1023.
    if (count == 0 || (count & (count - 1)) != 0) return -1;
    const size_t mask = count - 1;
    const size_t start = HashString(name, HASH_TABLE_INDEX) & mask;
    if (table[start].blockIndex == kHashSlotEmpty) return -1;
    const uint32_t hashA = HashString(name, HASH_NAME_A);
    const uint32_t hashB = HashString(name, HASH_NAME_B);
    int64_t candidate = -1;
    size_t slot = start;
    do {
        const HashEntry& e = table[slot];
        // An empty slot ends the chain of colliding names. A deleted one must be passed over,
        // since entries behind it may have been placed while it was in use.
        if (e.blockIndex == kHashSlotEmpty) break;
        if (e.hashA == hashA && e.hashB == hashB && e.blockIndex != kHashSlotDeleted) {
            if (e.locale == locale && e.platform == platform) return int64_t(slot);
            if (allowNeutral && (e.locale == 0 || e.locale == locale) &&
                (e.platform == 0 || e.platform == platform))
                candidate = int64_t(slot);
        }
        slot = (slot + 1) & mask;
    } while (slot != start);
    return candidate;
}

// The wrapper in front is not enciphered: the signature at 0 and the plain size at 8 are read
// directly, and only the bytes after it go to ExpandTable.
bool DecodeExtendedTable(uint8_t* stored, uint64_t storedSize, uint32_t signature, uint32_t key,
                         std::vector<uint8_t>* plain) {
    if (storedSize < kExtendedWrapperSize || storedSize > 0xFFFFFFFF || Get32(stored) != signature)
        return false;
    const uint32_t dataSize = Get32(stored + 8);
    return ExpandTable(stored + kExtendedWrapperSize, uint32_t(storedSize - kExtendedWrapperSize), dataSize,
                       key, plain);
}

// Bits count from the lowest bit of the first byte. In the byte 0xB4, four bits from position 2
// give 0xD. Bits beyond the array read as 0, and widths above 64 are cut to 64.
uint64_t ReadBits(const uint8_t* array, size_t arraySize, uint64_t bitPos, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width && i < 64; ++i) {
        const uint64_t bit = bitPos + i;
        if (bit / 8 >= arraySize) break;
        value |= uint64_t((array[bit / 8] >> (bit % 8)) & 1) << i;
    }
    return value;
}

// Changes only the addressed bits and leaves their neighbours. Bits beyond the array are dropped
// silently, which is why WriteField checks the range first.
void WriteBits(uint8_t* array, size_t arraySize, uint64_t bitPos, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width && i < 64; ++i) {
        const uint64_t bit = bitPos + i;
        if (bit / 8 >= arraySize) break;
        const uint8_t mask = uint8_t(1u << (bit % 8));
        array[bit / 8] = uint8_t((value >> i) & 1 ? array[bit / 8] | mask : array[bit / 8] & ~mask);
    }
}

// 0 needs 0 bits, 5 needs 3 and 8 needs 4, so a column of zeros takes no space in a table.
uint32_t BitLength(uint64_t n) {
    uint32_t bits = 0;
    for (; n; n >>= 1) ++bits;
    return bits;
}

// indexSizeTotal is the distance between records and indexSize the part read; the product is taken
// in 64 bits since it counts bits.
uint32_t HetTable::IndexAt(uint32_t slot) const {
    return uint32_t(ReadBits(indices.data(), indices.size(), uint64_t(slot) * indexSizeTotal, indexSize));
}

bool ParseHetTable(const uint8_t* data, size_t size, HetTable* out) {
    if (size < kHetHeaderSize) return false;
    const uint32_t tableSize = Get32(data);
    const uint32_t entryCount = Get32(data + 0x04);
    const uint32_t storedTotal = Get32(data + 0x08);
    const uint32_t hashBits = Get32(data + 0x0C);
    const uint32_t indexTotal = Get32(data + 0x10);
    const uint32_t indexBits = Get32(data + 0x18);
    const uint32_t indexTableSize = Get32(data + 0x1C);
    // The sum is made in 64 bits so that large stored sizes cannot wrap it below size. The checks
    // up to the slot count all come before the first write to out, which a refusal leaves
    // unchanged.
    if (tableSize > size || kHetHeaderSize + uint64_t(storedTotal) + indexTableSize > size) return false;
    if (hashBits < 8 || hashBits > 64 || indexBits > 32 || indexTotal < indexBits || indexTotal > 64)
        return false;
    // The slot count follows from the entry count at a load of three quarters, 75 entries giving
    // 100 slots, and not from the stored total. Probing starts at the hash modulo this number, so
    // it must match the rule in CreateHetTable.
    const uint32_t slots = uint32_t(uint64_t(entryCount) * 100 / 75);
    // No slots would leave nothing to probe; more slots than the data has bytes cannot be a stored table.
    if (slots == 0 || storedTotal == 0 || slots > size) return false;

    HetTable& h = *out;
    h.entryCount = entryCount;
    h.totalCount = slots;
    h.nameHashBitSize = hashBits;
    h.indexSizeTotal = indexTotal;
    h.indexSize = indexBits;
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
    h.andMask = hashBits == 64 ? ~uint64_t(0) : (uint64_t(1) << hashBits) - 1;
    // Forcing the top hash bit to 1 makes the eight bits kept per slot nonzero, which leaves 0
    // free to mark an empty slot.
    h.orMask = uint64_t(1) << (hashBits - 1);
    // Both arrays are sized from the slot count; the stored ones are copied only as far as they fit.
    h.nameHashes.assign(slots, 0);
    std::memcpy(h.nameHashes.data(), data + kHetHeaderSize, storedTotal < slots ? storedTotal : slots);
    const uint64_t indexBytes = (uint64_t(slots) * indexTotal + 7) / 8;
    // Index records the table does not supply read as all ones, a value lookups discard when it is
    // not below the entry count.
    h.indices.assign(indexBytes, 0xFF);
    if (indexBytes)  // zero-width index records leave no storage to copy into
        std::memcpy(h.indices.data(), data + kHetHeaderSize + storedTotal,
                    indexTableSize < indexBytes ? indexTableSize : indexBytes);
    return true;
}

// Sizes the optional columns by entryCount, which must be set before. Columns not asked for are
// emptied and the others zeroed, so earlier contents are lost. The one-bit columns round up to
// bytes: 10 entries take 2.
void BetTable::SetOpenFlags(uint32_t openFlags) {
    flags = openFlags;
    const size_t n = entryCount;
    const size_t bits = (n + 7) / 8;
    fileTimes.assign(openFlags & BET_KEEP_FILETIME ? n : 0, 0);
    crcs.assign(openFlags & BET_KEEP_CRC32 ? n : 0, 0);
    md5s.assign(openFlags & BET_KEEP_MD5 ? 16 * n : 0, 0);
    deltaFlags.assign(openFlags & BET_KEEP_DELTA ? bits : 0, 0);
    const uint32_t one[1] = {openFlags & BET_KEEP_RESERVED ? 1u : 0u};
    reservedLayout.SetWidths(one);
    reservedBits.assign(openFlags & BET_KEEP_RESERVED ? bits : 0, 0);
}

// Unlike ParseHetTable this fills out while it is still checking, so after false its contents must
// not be used.
bool ParseBetTable(const uint8_t* data, size_t size, BetTable* out, uint32_t openFlags) {
    if (size < kBetHeaderSize) return false;
    const uint32_t tableSize = Get32(data);
    const uint32_t entryCount = Get32(data + 0x04);
    uint32_t widths[5];
    for (int i = 0; i < 5; ++i) widths[i] = Get32(data + 0x24 + 4 * i);
    const uint32_t hash2Total = Get32(data + 0x38);
    const uint32_t hash2Bits = Get32(data + 0x40);
    const uint32_t hashArraySize = Get32(data + 0x44);
    const uint32_t flagCount = Get32(data + 0x48);
    if (tableSize > size) return false;
    for (uint32_t w : widths)
        if (w > 64) return false;
    if (hash2Bits > 64 || hash2Total < hash2Bits || hash2Total > 64) return false;

    BetTable& b = *out;
    b.entryCount = entryCount;
    b.tableFlags = Get32(data + 0x08);
    // Positions and row width come from the widths alone; the stored copies at 0x0C to 0x20 are
    // not consulted.
    b.layout.SetWidths(widths);
    b.nameHash2Total = hash2Total;
    b.nameHash2Bits = hash2Bits;
    // Rows are packed without padding and only the whole array is rounded up to a byte: 3 rows of
    // 50 bits take 19 bytes.
    const uint64_t entryBytes = (uint64_t(entryCount) * b.layout.total + 7) / 8;
    const uint64_t flagsEnd = kBetHeaderSize + 4 * uint64_t(flagCount);
    // Flag words, entries and name hashes follow the header in this order. The check comes before
    // resize and assign, which bounds both by the real size of the data.
    if (flagsEnd + entryBytes + hashArraySize > size) return false;
    b.flagWords.resize(flagCount);
    for (uint32_t i = 0; i < flagCount; ++i) b.flagWords[i] = Get32(data + kBetHeaderSize + 4 * i);
    b.entries.assign(data + flagsEnd, data + flagsEnd + entryBytes);
    const uint64_t hashBytes = (uint64_t(entryCount) * hash2Total + 7) / 8;
    if (hashBytes > size) return false;  // more records than the table has bytes for
    b.nameHashes.assign(hashBytes, 0);
    // An empty array has no storage to copy into (memcpy to null is undefined even for 0 bytes).
    if (hashBytes)
        std::memcpy(b.nameHashes.data(), data + flagsEnd + entryBytes,
                    hashArraySize < hashBytes ? hashArraySize : hashBytes);
    // The kept columns are one per entry: a count that the table's own arrays do not back (a real table
    // has bits of name hash for each entry) is not believed.
    if (openFlags && entryCount > flagsEnd + entryBytes + hashBytes) return false;
    b.SetOpenFlags(openFlags);
    return true;
}

// The row holds the plain size before the compressed one, the reverse of the classic block entry.
// Flags are stored as an index into flagWords.
bool BetTable::GetEntry(uint32_t index, BlockEntry* out) const {
    if (index >= entryCount || flagWords.empty()) return false;
    const uint64_t at = uint64_t(index) * layout.total;
    auto field = [&](int i) {
        return ReadBits(entries.data(), entries.size(), at + layout.position[i], layout.width[i]);
    };
    uint64_t flagIndex = 0;
    // With a single flag word the rows need no index, and 0 is implied.
    if (flagWords.size() > 1) {
        flagIndex = field(3);
        if (flagIndex >= flagWords.size()) return false;
    }
    *out = BlockEntry{};
    out->filePos = field(0);
    out->fileSize = field(1);
    out->compressedSize = field(2);
    out->flags = flagWords[flagIndex];
    if (!reservedBits.empty()) out->reserved = uint8_t(reservedBits[index / 8] >> (index % 8) & 1);
    return true;
}

uint64_t BetTable::NameHash2At(uint32_t index) const {
    return ReadBits(nameHashes.data(), nameHashes.size(), uint64_t(index) * nameHash2Total, nameHash2Bits);
}

// Returns an index into the BET table or -1. Names themselves are not stored here, so two names
// with equal hash bits cannot be told apart.
int64_t FindHetEntry(const HetTable& het, const BetTable& bet, const char* name) {
    if (het.totalCount == 0) return -1;
    const uint64_t h = (HetNameHash(name) & het.andMask) | het.orMask;
    // The hash is split in two: with 48 bits, the slot keeps bits 40 to 47 and the BET table bits
    // 0 to 39. The eight-bit part filters out most slots before the packed index has to be read.
    const uint8_t hash1 = uint8_t((h >> (het.nameHashBitSize - 8)) & 0xFF);
    const uint64_t hash2 = h & (het.andMask >> 8);
    const uint32_t start = uint32_t(h % het.totalCount);
    uint32_t slot = start;
    do {
        const uint8_t stored = het.nameHashes[slot];
        // InsertHetEntry takes the first free slot on the same path, so a name not met before an
        // empty slot is absent.
        if (stored == 0) return -1;
        if (stored == hash1) {
            const uint32_t index = het.IndexAt(slot);
            if (index < bet.entryCount && bet.NameHash2At(index) == hash2) return index;
        }
        slot = slot + 1 == het.totalCount ? 0 : slot + 1;
    } while (slot != start);
    return -1;
}

namespace {

// A field write that fits both its width and the array; D3: a value too wide is refused, not cut.
bool WriteField(std::vector<uint8_t>& array, uint64_t bitPos, uint32_t width, uint64_t value) {
    // Width 3 takes 7 and refuses 8. The test is left out at 64, where the shift would be
    // undefined and every value fits.
    if (width < 64 && (value >> width) != 0) return false;
    if (bitPos + width > uint64_t(array.size()) * 8) return false;
    WriteBits(array.data(), array.size(), bitPos, width, value);
    return true;
}

uint64_t NameMask(uint32_t bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

}  // namespace

// The layout must be set before, since the array is made from it on the first write. A refusal may
// leave the earlier fields of the row already written.
bool BetTable::WriteEntry(uint32_t index, const BlockEntry& entry) {
    if (index >= entryCount) return false;
    if (entries.empty()) entries.assign((uint64_t(entryCount) * layout.total + 7) / 8, 0);
    const uint64_t at = uint64_t(index) * layout.total;
    if (!WriteField(entries, at + layout.position[0], layout.width[0], entry.filePos) ||
        !WriteField(entries, at + layout.position[1], layout.width[1], entry.fileSize) ||
        !WriteField(entries, at + layout.position[2], layout.width[2], entry.compressedSize))
        return false;
    // One flag word leaves no index to store, so the entry's flags have to equal it.
    if (flagWords.size() <= 1) return flagWords.empty() || flagWords[0] == entry.flags;
    // Flags are looked up, not added: a new combination is refused and calls for a table with
    // other flag words, as BuildBetFromBlocks makes.
    for (size_t i = 0; i < flagWords.size(); ++i)
        if (flagWords[i] == entry.flags)
            return WriteField(entries, at + layout.position[3], layout.width[3], i);
    return false;
}

// The slot in the HET table keeps eight bits, so 48 bits leave 40 here. Nothing happens when the
// widths and size already fit; otherwise the stored hashes are zeroed and the names have to be
// inserted again.
void BetTable::SetNameHashBits(uint32_t nameHashBitSize) {
    const uint32_t width = nameHashBitSize > 8 ? nameHashBitSize - 8 : 0;
    if (width == nameHash2Bits && width == nameHash2Total &&
        nameHashes.size() == (uint64_t(entryCount) * width + 7) / 8)
        return;
    nameHash2Bits = nameHash2Total = width;
    nameHashes.assign((uint64_t(entryCount) * width + 7) / 8, 0);
}

bool BetTable::SetNameHash2(uint32_t index, uint64_t value) {
    return index < entryCount &&
           WriteField(nameHashes, uint64_t(index) * nameHash2Total, nameHash2Bits, value);
}

uint64_t BetTable::SerializedSize() const {
    return kBetHeaderSize + 4 * uint64_t(flagWords.size()) + (uint64_t(entryCount) * layout.total + 7) / 8 +
           nameHashes.size();
}

// Writes the layout ParseBetTable reads, including the row width and positions that it derives for
// itself.
bool BetTable::Serialize(uint8_t* out, uint64_t capacity) const {
    const uint64_t size = SerializedSize();
    const uint64_t entryBytes = (uint64_t(entryCount) * layout.total + 7) / 8;
    if (!out || capacity < size || size > 0xFFFFFFFF) return false;
    // Also covers offset 0x3C, which no field below writes.
    std::memset(out, 0, size);
    Put32(out, uint32_t(size));
    Put32(out + 0x04, entryCount);
    Put32(out + 0x08, tableFlags);
    Put32(out + 0x0C, layout.total);
    for (int i = 0; i < 5; ++i) {
        Put32(out + 0x10 + 4 * i, layout.position[i]);
        Put32(out + 0x24 + 4 * i, layout.width[i]);
    }
    Put32(out + 0x38, nameHash2Total);
    Put32(out + 0x40, nameHash2Bits);
    Put32(out + 0x44, uint32_t(nameHashes.size()));
    Put32(out + 0x48, uint32_t(flagWords.size()));
    uint8_t* p = out + kBetHeaderSize;
    for (uint32_t w : flagWords) {
        Put32(p, w);
        p += 4;
    }
    // An entry array never written is all zero.
    if (!entries.empty())
        std::memcpy(p, entries.data(), entries.size() < entryBytes ? entries.size() : entryBytes);
    p += entryBytes;
    if (!nameHashes.empty()) std::memcpy(p, nameHashes.data(), nameHashes.size());
    return true;
}

// Works in two passes, because the field widths must be known before the first row is packed: one
// finds the largest values and the distinct flags, the other writes. out is replaced only on
// success. Name hashes are not set here; SetNameHashBits and InsertHetEntry supply them.
bool BuildBetFromBlocks(const std::vector<BlockEntry>& blocks, BetTable* out, uint32_t openFlags) {
    if (blocks.size() > 0xFFFFFFFF) return false;
    BetTable bet;
    bet.entryCount = uint32_t(blocks.size());
    // Must follow entryCount, which gives the columns their length.
    bet.SetOpenFlags(openFlags);
    uint64_t maxPos = 0, maxSize = 0, maxCompressed = 0;
    for (const BlockEntry& e : blocks) {
        maxPos = e.filePos > maxPos ? e.filePos : maxPos;
        maxSize = e.fileSize > maxSize ? e.fileSize : maxSize;
        maxCompressed = e.compressedSize > maxCompressed ? e.compressedSize : maxCompressed;
        const uint32_t flags = e.flags;  // copied: the packed entry's field is unaligned
        bool known = false;
        for (uint32_t w : bet.flagWords) known = known || w == flags;
        if (!known) bet.flagWords.push_back(flags);
    }
    const uint32_t flagCount = uint32_t(bet.flagWords.size());
    // A largest position of 1000 gives 10 bits. The widths suit these blocks only, so WriteEntry
    // later refuses a value that needs more bits.
    const uint32_t widths[5] = {BitLength(maxPos), BitLength(maxSize), BitLength(maxCompressed),
                                flagCount > 1 ? BitLength(flagCount) : 0, 0};
    bet.layout.SetWidths(widths);
    for (uint32_t i = 0; i < bet.entryCount; ++i)
        if (!bet.WriteEntry(i, blocks[i])) return false;
    if (bet.entries.empty()) bet.entries.assign((uint64_t(bet.entryCount) * bet.layout.total + 7) / 8, 0);
    *out = std::move(bet);
    return true;
}

void SetHetNameHashBits(HetTable* het, uint32_t nameHashBitSize) {
    het->nameHashBitSize = nameHashBitSize;
    het->andMask = NameMask(nameHashBitSize);
    het->orMask = nameHashBitSize ? uint64_t(1) << (nameHashBitSize - 1) : 0;
}

// The index array stays empty until the first insert. The index width leaves all ones out of
// range: 5 entries give 3 bits, and 7 is no valid index.
void CreateHetTable(uint32_t entryCount, uint32_t nameHashBitSize, HetTable* out) {
    HetTable het;
    het.entryCount = entryCount;
    // 3 entries give 4 slots and 6 give 8; 0 entries give none, and InsertHetEntry refuses such a
    // table.
    het.totalCount = uint32_t(uint64_t(entryCount) * 100 / 75);
    het.indexSizeTotal = het.indexSize = BitLength(entryCount);
    het.nameHashes.assign(het.totalCount, 0);
    SetHetNameHashBits(&het, nameHashBitSize);
    *out = std::move(het);
}

// Fills both tables for one name and needs a BET table whose SetNameHashBits was called with the
// same width. False means bad arguments, a full table, a field that does not fit or a hash that is
// already present.
bool InsertHetEntry(HetTable* het, BetTable* bet, const char* name, uint32_t betIndex) {
    // Without slots there is nothing to probe, and the start slot would divide by zero.
    if (het->totalCount == 0 || het->nameHashBitSize < 8 || het->nameHashBitSize > 64 ||
        betIndex >= bet->entryCount)
        return false;
    if (het->indices.empty())
        het->indices.assign((uint64_t(het->totalCount) * het->indexSizeTotal + 7) / 8, 0xFF);
    const uint64_t h = (HetNameHash(name) & het->andMask) | het->orMask;
    const uint8_t hash1 = uint8_t((h >> (het->nameHashBitSize - 8)) & 0xFF);
    const uint64_t hash2 = h & (het->andMask >> 8);
    const uint32_t start = uint32_t(h % het->totalCount);
    uint32_t slot = start;
    do {
        const uint8_t stored = het->nameHashes[slot];
        if (stored == 0) {
            // The slot's byte is set last, so if either write fails the slot still counts as empty
            // and lookups ignore it.
            if (!WriteField(het->indices, uint64_t(slot) * het->indexSizeTotal, het->indexSize, betIndex) ||
                !bet->SetNameHash2(betIndex, hash2))
                return false;
            het->nameHashes[slot] = hash1;
            return true;
        }
        if (stored == hash1) {
            const uint32_t index = het->IndexAt(slot);
            // The same hash in both parts counts as a duplicate, even when the names differ, since
            // FindHetEntry could only ever reach the first.
            if (index < bet->entryCount && bet->NameHash2At(index) == hash2) return false;
        }
        slot = slot + 1 == het->totalCount ? 0 : slot + 1;
    } while (slot != start);
    return false;
}

// Empties the slots but keeps sizes and masks, so names can be inserted again. The hashes in the
// BET table stay until they are overwritten.
void ClearHetTable(HetTable* het) {
    std::fill(het->nameHashes.begin(), het->nameHashes.end(), uint8_t(0));
    het->indices.clear();
}

uint64_t HetSerializedSize(const HetTable& het) {
    return kHetHeaderSize + uint64_t(het.totalCount) +
           (uint64_t(het.totalCount) * het.indexSizeTotal + 7) / 8;
}

// totalCount is written, but ParseHetTable derives the slot count from entryCount, so a table
// reads back correctly only with the ratio CreateHetTable uses.
bool SerializeHetTable(const HetTable& het, uint8_t* out, uint64_t capacity) {
    const uint64_t size = HetSerializedSize(het);
    const uint64_t indexBytes = size - kHetHeaderSize - het.totalCount;
    if (!out || capacity < size || size > 0xFFFFFFFF || het.nameHashes.size() < het.totalCount) return false;
    Put32(out, uint32_t(size));
    Put32(out + 0x04, het.entryCount);
    Put32(out + 0x08, het.totalCount);
    Put32(out + 0x0C, het.nameHashBitSize);
    Put32(out + 0x10, het.indexSizeTotal);
    Put32(out + 0x14, 0);
    Put32(out + 0x18, het.indexSize);
    Put32(out + 0x1C, uint32_t(indexBytes));
    if (het.totalCount) std::memcpy(out + kHetHeaderSize, het.nameHashes.data(), het.totalCount);
    uint8_t* index = out + kHetHeaderSize + het.totalCount;
    // An index array never made reads as all one-bits, as the loader fills it.
    std::memset(index, 0xFF, indexBytes);
    if (!het.indices.empty())
        std::memcpy(index, het.indices.data(),
                    het.indices.size() < indexBytes ? het.indices.size() : indexBytes);
    return true;
}

// Size of the columns without the 8 bytes in front of them. With all four columns, 10 entries take
// 40 + 80 + 160 + 2 = 282 bytes.
uint64_t AttributesColumnsSize(uint32_t mask, uint32_t count) {
    uint64_t size = 0;
    if (mask & ATTRIBUTE_CRC32) size += 4 * uint64_t(count);
    if (mask & ATTRIBUTE_FILETIME) size += 8 * uint64_t(count);
    if (mask & ATTRIBUTE_MD5) size += 16 * uint64_t(count);
    // The rounding gives the bytes for count - 1 bits: 9 entries take 1 byte and 10 take 2.
    // SetOpenFlags rounds its own delta column differently.
    if (mask & ATTRIBUTE_DELTA) size += (uint64_t(count) + 6) / 8;
    return size;
}

bool IsValidAttributesSize(uint64_t size, uint32_t mask, uint32_t count) {
    // At most 512 bytes per entry are accepted, whatever the mask says, and the 8 bytes in front
    // must be there.
    if (size < 8 || size > uint64_t(count) * 512 + 8) return false;
    const uint64_t columns = size - 8;
    const uint64_t expected = AttributesColumnsSize(mask, count);
    if (columns == expected) return true;
    // The delta column may also be stored as one word per entry.
    if ((mask & ATTRIBUTE_DELTA) && columns == expected - (uint64_t(count) + 6) / 8 + 4 * uint64_t(count))
        return true;
    // Mask bits above the low four may stand for columns that are not sized here, so surplus bytes
    // are accepted only together with such a bit.
    return (mask & ~0xFu) != 0 && columns > expected;
}

}  // namespace System_Grevo
