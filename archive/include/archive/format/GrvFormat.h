// The bytes of a GRV archive: the header in all its versions, the classic hash and block tables, the
// bit-packed HET and BET tables, name hashing and the table cipher, and the in-memory block entry into
// which every table form is turned. Pure functions over caller buffers; loading from files is elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_Grevo {

constexpr uint32_t kArchiveMagic = 0x1A565247;   // "GRV\x1A"
constexpr uint32_t kUserDataMagic = 0x1B565247;  // "GRV\x1B"
constexpr uint32_t kHetSignature = 0x1A544548;   // "HET\x1A"
constexpr uint32_t kBetSignature = 0x1A544542;   // "BET\x1A"
constexpr uint32_t kHeaderImageSize = 208;
constexpr uint32_t kHeaderDigestedSize = 192;  // the v3 header digest covers bytes 0x00-0xBF
constexpr uint32_t kUserDataHeaderSize = 12;
constexpr uint32_t kTableEntrySize = 16;  // hash and block table entries
constexpr uint32_t kExtendedWrapperSize = 12;
constexpr uint32_t kHetHeaderSize = 32;
constexpr uint32_t kBetHeaderSize = 76;
constexpr uint32_t kMaxHetName = 259;

// Block flags.
enum : uint32_t {
    BLOCK_IMPLODED = 0x00000100,
    BLOCK_COMPRESSED = 0x00000200,
    BLOCK_COMPRESSION_MASK = 0x0000FF00,
    BLOCK_ENCRYPTED = 0x00010000,
    BLOCK_KEY_ADJUSTED = 0x00020000,
    BLOCK_CIPHER_MASK = 0x000F0000,
    BLOCK_PATCH_FILE = 0x00100000,
    BLOCK_PATCH_MASK = 0x00F00000,
    BLOCK_SINGLE_UNIT = 0x01000000,
    BLOCK_DELETE_MARKER = 0x02000000,
    BLOCK_SECTOR_CHECKSUMS = 0x04000000,
    BLOCK_EXISTS = 0x80000000,
};

// Block indices of hash-table slots with a meaning of their own.
constexpr uint32_t kHashSlotEmpty = 0xFFFFFFFF;
constexpr uint32_t kHashSlotDeleted = 0xFFFFFFFE;

// Name-hash types of HashString.
enum : uint32_t { HASH_TABLE_INDEX = 0, HASH_NAME_A = 1, HASH_NAME_B = 2, HASH_FILE_KEY = 3 };

// The 208-byte header image with its fields decoded. Positions count from the header.
struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize32;
    uint16_t formatVersion;
    uint16_t sectorShift;
    uint32_t hashTablePos;
    uint32_t blockTablePos;
    uint32_t hashTableCount;
    uint32_t blockTableCount;
    uint64_t hiBlockTablePos;
    uint16_t hashTablePosHigh;
    uint16_t blockTablePosHigh;
    uint64_t archiveSize64;
    uint64_t betTablePos;
    uint64_t hetTablePos;
    uint64_t hashTableSize64;
    uint64_t blockTableSize64;
    uint64_t hiBlockTableSize64;
    uint64_t hetTableSize64;
    uint64_t betTableSize64;
    uint32_t rawChunkSize;
    uint8_t blockTableMD5[16];
    uint8_t hashTableMD5[16];
    uint8_t hiBlockTableMD5[16];
    uint8_t betTableMD5[16];
    uint8_t hetTableMD5[16];
    uint8_t headerMD5[16];

    // 48-bit table positions.
    uint64_t HashTablePos() const { return hashTablePos | uint64_t(hashTablePosHigh) << 32; }
    uint64_t BlockTablePos() const { return blockTablePos | uint64_t(blockTablePosHigh) << 32; }
    uint64_t SectorSize() const { return uint64_t(512) << sectorShift; }
};

// True when headerSize is one the version allows (v0 32, v1 44, v2 44 or 68, v3 and above >= 208).
bool HeaderSizeFitsVersion(uint16_t formatVersion, uint32_t headerSize);

// Decodes the header at bytes (size of them readable, at most 208 used): checks the magic and the size
// for the version, clears what the stored version lacks (bytes past its size, and a v2 header's fields
// from 0x2C on, since it is read as v1), and derives the missing fields. False when not a header.
bool ReadHeader(const uint8_t* bytes, size_t size, ArchiveHeader* out);
// Derives the fields that versions 0 to 2 lack (already done by ReadHeader).
void DeriveHeaderFields(ArchiveHeader* header);
// The header's placement checks against a host file of hostSize bytes (its size checks are ReadHeader's).
bool IsValidHeader(const ArchiveHeader& header, uint64_t hostSize);
// The 208-byte image of a header, fields at their offsets.
void WriteHeader(const ArchiveHeader& header, uint8_t out[kHeaderImageSize]);
// A v3 image's own digest (0xC0) against the MD5 of its first 192 bytes.
bool HeaderDigestMatches(const uint8_t image[kHeaderImageSize]);

// The user-data block in front of an archive.
struct UserDataHeader {
    uint32_t userDataSize;
    uint32_t headerOffset;
};
bool ReadUserDataHeader(const uint8_t* bytes, size_t size, UserDataHeader* out);

// The crypt table: five rows of 256 words, rows 0-3 for the name hash types, row 4 for the cipher.
const uint32_t* CryptTable();

// The classic name hash; letters are upper-cased and '/' counts as '\\'.
uint32_t HashString(const char* name, uint32_t type);
// The file key: type-3 hash of the last path component; adjusted by position and size on request.
uint32_t FileKey(const char* name, uint32_t flags, uint64_t filePos, uint64_t fileSize);

// The table cipher over length / 4 little-endian words; a tail of 1-3 bytes is left as it is.
void EncryptBlock(void* data, size_t length, uint32_t key);
void DecryptBlock(void* data, size_t length, uint32_t key);

// The HET name hash: Jenkins64 of the name lower-cased with '/' as '\\' (at most 259 characters).
uint64_t HetNameHash(const char* name);

// One 16-byte hash-table slot.
struct HashEntry {
    uint32_t hashA;
    uint32_t hashB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};

#pragma pack(push, 1)
// The in-memory form of a block entry, whatever table it came from.
struct BlockEntry {
    uint64_t filePos;
    uint64_t compressedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;
    uint32_t crc32;
    uint8_t md5[16];
    uint8_t reserved;
    uint8_t deltaFlag;
};
#pragma pack(pop)
static_assert(sizeof(BlockEntry) == 58);

// The stored size of a classic table decides its form: 16 x count bytes are only enciphered, anything
// else is an enciphered compressed block that expands to 16 x count bytes. stored is deciphered in place.
// False (with an error record) when it does not expand to that size.
bool DecodeClassicTable(uint8_t* stored, uint32_t storedSize, uint32_t count, uint32_t key,
                        std::vector<uint8_t>* plain);
// Hash entries from deciphered bytes; false when a block index (other than empty) is not below
// blockTableCount. The reserved byte is cleared.
bool ParseHashTable(const uint8_t* plain, uint32_t count, uint32_t blockTableCount,
                    std::vector<HashEntry>* out);
void WriteHashTable(const std::vector<HashEntry>& entries, uint8_t* out);
// Block entries from deciphered bytes; hiBlock (count words, or null) supplies bits 32-47 of positions.
void ParseBlockTable(const uint8_t* plain, uint32_t count, const uint8_t* hiBlock,
                     std::vector<BlockEntry>* out);

// Classic lookup with the archive's locale and platform: the slot index, or -1 when not found.
// With allowNeutral, an entry under locale 0 or platform 0 serves when no exact match exists.
int64_t FindHashEntry(const std::vector<HashEntry>& table, const char* name, uint16_t locale,
                      uint8_t platform, bool allowNeutral);

// Checks the wrapper of a stored HET or BET table, deciphers its data in place and expands it when
// compressed; plain receives the table's data (after the wrapper).
bool DecodeExtendedTable(uint8_t* stored, uint64_t storedSize, uint32_t signature, uint32_t key,
                         std::vector<uint8_t>* plain);

// A bit field of a little-endian bit array, least significant bit first; bits past arraySize read as 0.
uint64_t ReadBits(const uint8_t* array, size_t arraySize, uint64_t bitPos, uint32_t width);
void WriteBits(uint8_t* array, size_t arraySize, uint64_t bitPos, uint32_t width, uint64_t value);

// Field layout of a bit-packed record: positions are the running sums of the widths.
template <int N>
struct BitFieldLayout_T {
    uint32_t position[N] = {};
    uint32_t width[N] = {};
    uint32_t total = 0;

    void SetWidths(const uint32_t (&widths)[N]) {
        total = 0;
        for (int i = 0; i < N; ++i) {
            position[i] = total;
            width[i] = widths[i];
            total += widths[i];
        }
    }
};

// A loaded HET table. Slots number entryCount * 100 / 75; the stored arrays are copied up to that.
struct HetTable {
    uint32_t entryCount = 0;
    uint32_t totalCount = 0;  // slots in memory
    uint32_t nameHashBitSize = 0;
    uint32_t indexSizeTotal = 0;
    uint32_t indexSize = 0;
    uint64_t andMask = 0;
    uint64_t orMask = 0;
    std::vector<uint8_t> nameHashes;  // one byte per slot, 0 = empty
    std::vector<uint8_t> indices;     // totalCount records of indexSizeTotal bits

    // The slot's BET index.
    uint32_t IndexAt(uint32_t slot) const;
};

// Open flags of an archive that keep per-file columns beside the extended tables.
enum : uint32_t {
    BET_KEEP_MD5 = 0x40,
    BET_KEEP_CRC32 = 0x80,
    BET_KEEP_FILETIME = 0x100,
    BET_KEEP_RESERVED = 0x200,
    BET_KEEP_DELTA = 0x1000,
};

// A loaded BET table.
struct BetTable {
    uint32_t entryCount = 0;
    uint32_t tableFlags = 0;
    // The open flags the object was made with, and the per-file columns they keep (entryCount each;
    // deltaFlags and reservedBits one bit per entry). None of them is stored in the table.
    uint32_t flags = 0;
    std::vector<uint64_t> fileTimes;
    std::vector<uint32_t> crcs;
    std::vector<uint8_t> md5s;  // 16 bytes per entry
    std::vector<uint8_t> deltaFlags;
    BitFieldLayout_T<1> reservedLayout;
    std::vector<uint8_t> reservedBits;
    // Sizes the kept columns for openFlags (zero-filled).
    void SetOpenFlags(uint32_t openFlags);
    BitFieldLayout_T<5> layout;  // filePos, fileSize, compressedSize, flagIndex, unused
    uint32_t nameHash2Total = 0;
    uint32_t nameHash2Bits = 0;
    std::vector<uint32_t> flagWords;
    std::vector<uint8_t> entries;     // entryCount records of layout.total bits
    std::vector<uint8_t> nameHashes;  // entryCount records of nameHash2Total bits

    // Block entry i (filePos, sizes and flags, and the reserved bit when kept; the rest zero); false when
    // its flags cannot be had.
    bool GetEntry(uint32_t index, BlockEntry* out) const;
    uint64_t NameHash2At(uint32_t index) const;

    // Writes entry i's positions, sizes and flag index; false when a field would end past the array,
    // its value does not fit its width, or (with several flag words) its flags are not among them.
    bool WriteEntry(uint32_t index, const BlockEntry& entry);
    // Name-hash records of nameHashBitSize - 8 bits; a change of width clears them.
    void SetNameHashBits(uint32_t nameHashBitSize);
    bool SetNameHash2(uint32_t index, uint64_t value);
    uint64_t SerializedSize() const;
    // The table data (after the wrapper) in the stored form ParseBetTable reads.
    bool Serialize(uint8_t* out, uint64_t capacity) const;
};

// An empty HET table for entryCount files with names hashed to nameHashBitSize bits (8 to 64).
void CreateHetTable(uint32_t entryCount, uint32_t nameHashBitSize, HetTable* out);
// Sets the HET's hash width and masks (slots and indices are kept).
void SetHetNameHashBits(HetTable* het, uint32_t nameHashBitSize);
// Adds name as BET index betIndex; its second name hash goes into the BET. False for a name already
// present (or a colliding one), a full or slot-less table, or an index that does not fit.
bool InsertHetEntry(HetTable* het, BetTable* bet, const char* name, uint32_t betIndex);
// Empties every slot and drops the index array.
void ClearHetTable(HetTable* het);
uint64_t HetSerializedSize(const HetTable& het);
// The table data (after the wrapper) in the stored form ParseHetTable reads.
bool SerializeHetTable(const HetTable& het, uint8_t* out, uint64_t capacity);

// A BET for the block vector: widths from the maxima, flag words in order of first appearance.
bool BuildBetFromBlocks(const std::vector<BlockEntry>& blocks, BetTable* out, uint32_t openFlags = 0);

// Bit length of n: 0 for 0, else floor(log2(n)) + 1.
uint32_t BitLength(uint64_t n);

// Parses HET/BET table data (after the wrapper). False for a table that is too short, whose tableSize
// exceeds its data, whose arrays reach past it, whose widths cannot be read, or (HET) with no slots.
bool ParseHetTable(const uint8_t* data, size_t size, HetTable* out);
// openFlags: the archive's, for the per-file columns the object keeps.
bool ParseBetTable(const uint8_t* data, size_t size, BetTable* out, uint32_t openFlags = 0);

// HET lookup: the BET index of the name, or -1.
int64_t FindHetEntry(const HetTable& het, const BetTable& bet, const char* name);

// "(attributes)" columns.
enum : uint32_t {
    ATTRIBUTE_CRC32 = 0x1,
    ATTRIBUTE_FILETIME = 0x2,
    ATTRIBUTE_MD5 = 0x4,
    ATTRIBUTE_DELTA = 0x8,
};
// Bytes of the columns present (after the 8-byte header) for count block entries.
uint64_t AttributesColumnsSize(uint32_t mask, uint32_t count);
// The size rules of an "(attributes)" file of count block entries.
bool IsValidAttributesSize(uint64_t size, uint32_t mask, uint32_t count);

}  // namespace System_Grevo
