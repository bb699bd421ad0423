/*
 * Checks the archive format code from its smallest parts up to whole archives. The first tests
 * cover name hashes, the block cipher, header reading and placement, hash table probing, bit
 * fields and malformed HET and BET data, using bytes built in memory. The parameterised test then
 * has a python script write an archive and follows a reader's path through it: header, stored
 * table sizes, decoding, parsing and lookup by name. What it finds is compared with the facts the
 * script printed. The last test feeds the table decoders data they must refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/format/GrvConstants.h"
#include "archive/format/GrvFormat.h"
#include "base/Hash.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;

// Empty parts are kept, so n separators give n + 1 parts: "a||b" gives "a", "" and "b". Callers
// pick fields by position and rely on this.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// An archive written by the python generator, with what it says the reader must find.
struct Fixture {
    std::string bytes;
    std::map<std::string, std::string> facts;
    // A missing key or a value that is not a number throws, which gtest reports as a failure.
    // Values are read as decimal, so "0x10" would come back as 0.
    uint64_t Fact(const std::string& key) const { return std::stoull(facts.at(key)); }
    // The pointer goes into bytes and is valid while the fixture lives and bytes is not resized.
    // The position is not checked against the size.
    uint8_t* At(uint64_t pos) { return reinterpret_cast<uint8_t*>(bytes.data()) + pos; }
};

// Runs the script with the options appended after the output path. The script's output serves
// twice, as the key and value lines for the facts and as the message if the run fails. The archive
// is read into memory while the temporary directory is still in scope.
Fixture Generate(const std::vector<std::string>& options) {
    testkit::TempDir dir;
    std::vector<std::string> argv = {testkit::Python(), VORN_TEST_DIR "/testing/grv_fixtures.py",
                                     "archive", dir / "a.grv"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto run = testkit::Run(argv);
    EXPECT_EQ(run.status, 0) << run.output;
    return {testkit::ReadFile(dir / "a.grv"), testkit::ParseKeyValueLines(run.output)};
}

TEST(GrvNameHash, EmptyNameGivesSeedForEveryType) {
    // With no characters to mix in, the seed comes back unchanged whatever the type.
    for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(HashString("", type), kHashSeed1) << type;
}

TEST(GrvNameHash, CaseAndSlashAreEquivalent) {
    const char* forms[] = {"Data/Setup/Agent.exe", "data\\setup\\agent.EXE", "DATA/SETUP\\AGENT.EXE"};
    for (const char* form : forms) {
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(HashString(form, type), HashString(forms[0], type)) << form;
        EXPECT_EQ(HetNameHash(form), HetNameHash(forms[0])) << form;
    }
    // Names that really differ must still hash apart, otherwise a constant hash would pass the
    // loop above.
    EXPECT_NE(HashString("a/b", 1), HashString("a/c", 1));
    EXPECT_NE(HetNameHash("a/b"), HetNameHash("a/c"));
}

TEST(GrvNameHash, HetHashIsJenkinsOfTheFoldedName) {
    // The folded form is lower case with backslashes. The length 14 counts the characters without
    // the terminating zero.
    EXPECT_EQ(HetNameHash("Data/Agent.EXE"), Quillmar::Hash::Jenkins64("data\\agent.exe", 14));
    // Only the first 259 characters count.
    const std::string longName(300, 'x');
    EXPECT_EQ(HetNameHash(longName.c_str()), HetNameHash(longName.substr(0, 259).c_str()));
}

// The key comes from the part after the last separator, whichever slash that is. Position and size
// only matter with BLOCK_KEY_ADJUSTED: the position is added, then the size is XORed in. The order
// matters, and the sum wraps at 32 bits.
TEST(GrvNameHash, FileKeyUsesLastComponentAndAdjustment) {
    const uint32_t key = HashString("agent.exe", HASH_FILE_KEY);
    EXPECT_EQ(FileKey("Data\\Setup/agent.exe", 0, 1000, 50), key);
    EXPECT_EQ(FileKey("Data\\Setup/agent.exe", BLOCK_KEY_ADJUSTED, 1000, 50), (key + 1000) ^ 50u);
}

// The cipher works on whole 4-byte words and leaves the remaining bytes as they are. Of seven
// bytes the first four change and the last three do not; a block of three bytes is not changed at
// all.
TEST(GrvCipher, ShortBlocksAndTails) {
    const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t seven[7];
    std::memcpy(seven, plain, 7);
    EncryptBlock(seven, 7, 0x1234);
    EXPECT_NE(std::memcmp(seven, plain, 4), 0);
    EXPECT_EQ(std::memcmp(seven + 4, plain + 4, 3), 0);
    uint8_t three[3] = {1, 2, 3};
    EncryptBlock(three, 3, 0x1234);
    EXPECT_EQ(std::memcmp(three, plain, 3), 0);

    std::vector<uint8_t> block(64);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    auto copy = block;
    EncryptBlock(copy.data(), copy.size(), kBlockTableKey);
    // Checked before decrypting, since a cipher that did nothing would also pass the round trip.
    EXPECT_NE(copy, block);
    DecryptBlock(copy.data(), copy.size(), kBlockTableKey);
    EXPECT_EQ(copy, block);
}

// Builds a header image with the same field values for each version, so the tests can see which of
// them a version ignores. Sixteen hash entries of 16 bytes fill 0x200 to 0x300, and four block
// entries of 16 bytes end at 0x340, well below the stored archive size of 0x1000.
std::vector<uint8_t> HeaderBytes(uint16_t version, uint32_t headerSize) {
    ArchiveHeader h{};
    h.magic = kArchiveMagic;
    h.headerSize = headerSize;
    h.formatVersion = version;
    h.archiveSize32 = 0x1000;
    h.hashTablePos = 0x200;
    h.blockTablePos = 0x300;
    h.hashTableCount = 16;
    h.blockTableCount = 4;
    h.archiveSize64 = 0x1000;
    h.hetTablePos = 0x700;
    h.betTablePos = 0x800;
    std::vector<uint8_t> bytes(kHeaderImageSize);
    WriteHeader(h, bytes.data());
    return bytes;
}

// Version 0 takes 32 bytes and version 1 takes 44. Version 2 may have either 44 or 68. From
// version 3 on, 208 is a minimum, so 300 passes for version 4 and 207 fails for version 5.
TEST(GrvHeader, SizeMustFitVersion) {
    struct Case {
        uint16_t version;
        uint32_t size;
        bool accepted;
    } cases[] = {{0, 32, true},  {0, 44, false}, {1, 44, true},   {1, 68, false},
                 {2, 44, true},  {2, 68, true},  {2, 208, false}, {3, 208, true},
                 {3, 68, false}, {4, 300, true}, {5, 207, false}};
    for (const Case& c : cases) {
        ArchiveHeader h{};
        EXPECT_EQ(ReadHeader(HeaderBytes(c.version, c.size).data(), kHeaderImageSize, &h), c.accepted)
            << c.version << " " << c.size;
    }
}

TEST(GrvHeader, VersionTwoIsReadAsVersionOne) {
    for (uint32_t size : {44u, 68u}) {
        ArchiveHeader h{};
        ASSERT_TRUE(ReadHeader(HeaderBytes(2, size).data(), kHeaderImageSize, &h));
        EXPECT_EQ(h.formatVersion, 1);
        // The image does hold 0x700 and 0x800 for these two positions, so zero shows that they
        // were dropped.
        EXPECT_EQ(h.hetTablePos, 0u);  // fields from 0x2C on are not used
        EXPECT_EQ(h.betTablePos, 0u);
        // The sizes follow from the counts: 16 * 16 is 0x100 and 4 * 16 is 64. The archive then
        // ends at 0x300 + 64 = 0x340.
        EXPECT_EQ(h.hashTableSize64, 0x100u);
        EXPECT_EQ(h.blockTableSize64, 64u);
        EXPECT_EQ(h.archiveSize64, 0x340u);  // the block table's end, below archiveSize32
    }
}

TEST(GrvHeader, VersionZeroIgnoresTheBytesAfterIt) {
    auto bytes = HeaderBytes(0, 32);
    // Overwrites what follows the 32-byte header, as file data would in a real archive. None of it
    // may show up in the later fields.
    std::memset(bytes.data() + 32, 0xAB, kHeaderImageSize - 32);
    ArchiveHeader h{};
    ASSERT_TRUE(ReadHeader(bytes.data(), bytes.size(), &h));
    EXPECT_EQ(h.hiBlockTablePos, 0u);
    EXPECT_EQ(h.hashTablePosHigh, 0);
    EXPECT_EQ(h.rawChunkSize, 0u);
    EXPECT_EQ(h.hetTablePos, 0u);
    // Fewer bytes than the stored header are not a header.
    EXPECT_FALSE(ReadHeader(bytes.data(), 31, &h));
}

// Without a hi-block table the block table size is count * 16. With one at 0x380 it is the
// distance to it, 0x380 - 0x300 = 0x80, and the archive ends after four 2-byte entries, at 0x388.
TEST(GrvHeader, DerivedArchiveSize) {
    struct Case {
        uint32_t archiveSize32;
        uint64_t hiBlock;
        uint64_t archiveSize64;
        uint64_t blockTableSize64;
    } cases[] = {
        {0x1000, 0, 0x340, 64},        // block table end below the stored size
        {0x300, 0, 0x300, 64},         // not below: the stored size
        {0x1000, 0x380, 0x388, 0x80},  // with a hi-block table: its end
    };
    for (const Case& c : cases) {
        ArchiveHeader h{};
        h.formatVersion = 1;
        h.archiveSize32 = c.archiveSize32;
        h.hashTablePos = 0x200;
        h.blockTablePos = 0x300;
        h.blockTableCount = 4;
        h.hiBlockTablePos = c.hiBlock;
        DeriveHeaderFields(&h);
        EXPECT_EQ(h.archiveSize64, c.archiveSize64);
        EXPECT_EQ(h.blockTableSize64, c.blockTableSize64);
        EXPECT_EQ(h.hiBlockTableSize64, c.hiBlock ? 8u : 0u);
    }
}

// The base header has its tables back to back: hash entries from 0x200 to 0x300 and block entries
// from 0x300 to 0x340. A following table may start at the end of those entries but not a byte
// later, so 0x340 is accepted for the hi-block table and 0x341 is not. A high word of 1 moves the
// hash table to 0x100000200, behind the block table.
TEST(GrvHeader, PlacementChecks) {
    ArchiveHeader base{};
    base.magic = kArchiveMagic;
    base.headerSize = 208;
    base.formatVersion = 3;
    base.hashTablePos = 0x200;
    base.blockTablePos = 0x300;
    base.hashTableCount = 16;
    base.blockTableCount = 4;
    base.archiveSize64 = 0x400;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the list cannot capture anything.
        void (*change)(ArchiveHeader&);
        uint64_t hostSize;
        bool valid;
    } cases[] = {
        {"as is", [](ArchiveHeader&) {}, 0x400, true},
        {"archive beyond the host", [](ArchiveHeader&) {}, 0x3FF, false},
        {"no hash table", [](ArchiveHeader& h) { h.hashTablePos = 0; }, 0x400, false},
        {"block before hash", [](ArchiveHeader& h) { h.blockTablePos = 0x100; }, 0x400, false},
        {"block past the hash entries", [](ArchiveHeader& h) { h.blockTablePos = 0x301; }, 0x400, false},
        {"high words count", [](ArchiveHeader& h) { h.hashTablePosHigh = 1; }, 0x400, false},
        {"hi-block inside", [](ArchiveHeader& h) { h.hiBlockTablePos = 0x340; }, 0x400, true},
        {"hi-block before block", [](ArchiveHeader& h) { h.hiBlockTablePos = 0x2FF; }, 0x400, false},
        {"hi-block past block entries", [](ArchiveHeader& h) { h.hiBlockTablePos = 0x341; }, 0x400, false},
        {"hi-block end past host", [](ArchiveHeader& h) { h.hiBlockTablePos = 0x340; }, 0x347, false},
        {"other magic", [](ArchiveHeader& h) { h.magic = kUserDataMagic; }, 0x400, false},
        {"v1 ignores archiveSize64",
         [](ArchiveHeader& h) {
             h.formatVersion = 1;
             h.headerSize = 44;
         },
         0x3FF, true},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so the changes do not add up.
        ArchiveHeader h = base;
        c.change(h);
        EXPECT_EQ(IsValidHeader(h, c.hostSize), c.valid) << c.what;
    }
}

TEST(GrvHeader, VersionThreeDigest) {
    auto bytes = HeaderBytes(3, 208);
    // The digest takes the last 16 of the 208 header bytes and covers the 192 before it, so it has
    // to be computed after the other fields are written.
    Quillmar::Hash::ComputeMD5(bytes.data() + 192, bytes.data(), 192);
    EXPECT_TRUE(HeaderDigestMatches(bytes.data()));
    // One flipped bit within the covered bytes is enough to break the match.
    bytes[0x10] ^= 1;
    EXPECT_FALSE(HeaderDigestMatches(bytes.data()));
}

TEST(GrvHeader, UserDataHeader) {
    // After the four magic bytes come two little-endian words, so 0, 2, 0, 0 reads as 0x200.
    const uint8_t bytes[12] = {'G', 'R', 'V', 0x1B, 5, 0, 0, 0, 0, 2, 0, 0};
    UserDataHeader u{};
    ASSERT_TRUE(ReadUserDataHeader(bytes, sizeof(bytes), &u));
    EXPECT_EQ(u.userDataSize, 5u);
    EXPECT_EQ(u.headerOffset, 0x200u);
    EXPECT_FALSE(ReadUserDataHeader(bytes, 11, &u));
}

// A table built in memory, one slot per entry {slot, name, locale, platform, blockIndex}.
struct Slot {
    uint32_t slot;
    const char* name;
    uint16_t locale;
    uint8_t platform;
    // May also be a marker such as kHashSlotDeleted instead of a real index.
    uint32_t blockIndex;
};

// Type 1 and 2 hashes are stored to identify the name. The type 0 hash is not stored; it picks the
// slot where probing starts, so the caller has to place each entry accordingly. Slot numbers must
// be below count.
std::vector<HashEntry> Table(std::initializer_list<Slot> slots, uint32_t count = 8) {
    // Slots not listed stay empty and therefore end a probe that reaches them.
    std::vector<HashEntry> table(count, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, kHashSlotEmpty});
    for (const Slot& s : slots)
        table[s.slot] = {HashString(s.name, 1), HashString(s.name, 2), s.locale, s.platform, 0, s.blockIndex};
    return table;
}

TEST(GrvClassicLookup, LocaleAndPlatformFallback) {
    const uint32_t start = HashString("file", 0) & 7;
    // Gives the slot k steps along the probe path of "file", wrapped to the eight slots, so the
    // cases hold wherever the hash happens to start.
    auto at = [&](uint32_t k) { return (start + k) & 7; };
    // An exact locale wins over a neutral one even when it comes later, so a neutral match cannot
    // end the probe. A deleted slot is stepped over, while an empty one stops the search: with
    // slot 1 empty, the match in slot 2 is not reached. When all eight slots hold other names, the
    // probe has to stop on returning to its start.
    struct Case {
        const char* what;
        std::vector<HashEntry> table;
        uint16_t locale;
        uint8_t platform;
        bool neutral;
        // A slot number in the table, not a block index; -1 means not found.
        int64_t expected;
    } cases[] = {
        {"neutral only, any locale", Table({{at(0), "file", 0, 0, 1}}), 0x407, 0, true, at(0)},
        {"neutral refused", Table({{at(0), "file", 0, 0, 1}}), 0x407, 0, false, -1},
        {"exact wins over neutral", Table({{at(0), "file", 0, 0, 1}, {at(1), "file", 0x407, 0, 2}}), 0x407, 0,
         true, at(1)},
        {"later neutral replaces earlier", Table({{at(0), "file", 0, 0, 1}, {at(1), "file", 0, 0, 2}}), 0x407,
         0, true, at(1)},
        {"other locale is no candidate", Table({{at(0), "file", 0x409, 0, 1}}), 0x407, 0, true, -1},
        {"neutral platform", Table({{at(0), "file", 0x407, 0, 1}}), 0x407, 3, true, at(0)},
        {"deleted slot skipped", Table({{at(0), "file", 0, 0, kHashSlotDeleted}, {at(1), "file", 0, 0, 2}}),
         0, 0, false, at(1)},
        {"other names probed past", Table({{at(0), "other", 0, 0, 1}, {at(1), "file", 0, 0, 2}}), 0, 0, false,
         at(1)},
        {"empty slot ends the probe", Table({{at(0), "other", 0, 0, 1}, {at(2), "file", 0, 0, 2}}), 0, 0,
         false, -1},
        {"empty start slot ends at once", Table({{at(1), "file", 0, 0, 2}}), 0, 0, false, -1},
        {"full table wraps to its start",
         Table({{at(0), "a", 0, 0, 1},
                {at(1), "b", 0, 0, 1},
                {at(2), "c", 0, 0, 1},
                {at(3), "d", 0, 0, 1},
                {at(4), "e", 0, 0, 1},
                {at(5), "f", 0, 0, 1},
                {at(6), "g", 0, 0, 1},
                {at(7), "h", 0, 0, 1}}),
         0, 0, true, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindHashEntry(c.table, "file", c.locale, c.platform, c.neutral), c.expected) << c.what;
}

TEST(GrvTables, HashTableRejectsBlockIndexOutOfRange) {
    // Block index 3 is valid with four blocks and out of range with three. The other seven slots
    // hold kHashSlotEmpty, which the range check has to let through.
    auto table = Table({{1, "a", 0, 0, 3}});
    std::vector<uint8_t> bytes(table.size() * 16);
    WriteHashTable(table, bytes.data());
    std::vector<HashEntry> parsed;
    EXPECT_TRUE(ParseHashTable(bytes.data(), 8, 4, &parsed));
    EXPECT_FALSE(ParseHashTable(bytes.data(), 8, 3, &parsed));
}

TEST(GrvTables, AttributesSize) {
    for (uint32_t n : {1u, 7u, 8u, 100u}) {
        // The last column has one bit per entry but is rounded as (n + 6) / 8, so it takes 0 bytes
        // for one entry, 1 for eight and 13 for 100. For eight entries the total is 8 + 224 + 1 =
        // 233.
        const uint64_t all = 8 + 28 * uint64_t(n) + (n + 6) / 8;
        EXPECT_EQ(8 + AttributesColumnsSize(0xF, n), all);
        EXPECT_TRUE(IsValidAttributesSize(all, 0xF, n));
        EXPECT_FALSE(IsValidAttributesSize(all + 1, 0xF, n));
        EXPECT_TRUE(IsValidAttributesSize(all - (n + 6) / 8 + 4 * n, 0xF, n));  // word-wide delta column
        EXPECT_TRUE(IsValidAttributesSize(all + 1, 0x1F, n));                   // unknown columns may follow
    }
    // Shorter than the 8 bytes that come before the columns.
    EXPECT_FALSE(IsValidAttributesSize(7, 0, 1));
    EXPECT_FALSE(IsValidAttributesSize(8 + 4 * 600, 0x1, 4));  // above 512 bytes an entry
}

TEST(GrvBits, FieldsStraddleBytes) {
    uint8_t bits[4] = {};
    // Bits 5 to 15 are written, lowest first: the low three bits of 0x5A5 go to the top of byte 0
    // and the other eight fill byte 1.
    WriteBits(bits, 4, 5, 11, 0x5A5);
    EXPECT_EQ(ReadBits(bits, 4, 5, 11), 0x5A5u);
    // The five bits below the field must be left alone.
    EXPECT_EQ(ReadBits(bits, 4, 0, 5), 0u);
    // Bits 5 to 24 are asked for, but two bytes end at bit 15, so the top nine bits of the result
    // are zero.
    EXPECT_EQ(ReadBits(bits, 2, 5, 20), 0x5A5u);  // bits past the array read as zero
    EXPECT_EQ(BitLength(0), 0u);
    EXPECT_EQ(BitLength(1), 1u);
    EXPECT_EQ(BitLength(4), 3u);
}

// HET table data with the given stored slot count and arrays (hash bytes then index bytes).
std::vector<uint8_t> HetData(uint32_t entryCount, uint32_t totalCount, uint32_t indexTableSize,
                             uint32_t hashBits = 64) {
    // A 32-byte header, one hash byte per slot, then the index bytes. The zero fill leaves the
    // slots free and the header words not set below at zero.
    std::vector<uint8_t> data(32 + totalCount + indexTableSize, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(data.data() + at, &v, 4); };
    // The first word is the size of the whole table, header included.
    put(0, uint32_t(data.size()));
    put(4, entryCount);
    put(8, totalCount);
    put(12, hashBits);
    put(16, BitLength(entryCount));
    put(24, BitLength(entryCount));
    put(28, indexTableSize);
    return data;
}

TEST(GrvExtendedTables, MalformedHetTables) {
    HetTable het;
    // An index array of length 0 is accepted here. Slot 3 then reads as 3, which is both bits of
    // its 2-bit index set.
    auto good = HetData(3, 4, 0);
    EXPECT_TRUE(ParseHetTable(good.data(), good.size(), &het));
    EXPECT_EQ(het.totalCount, 4u);
    EXPECT_EQ(het.IndexAt(3), 3u);  // unstored bits of the index array are ones

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"zero slots", HetData(0, 0, 0)},
        {"zero stored total", HetData(3, 0, 2)},
        {"shorter than its header", std::vector<uint8_t>(31)},
        {"hash width below a byte", HetData(3, 4, 2, 7)},
        {"hash width above 64", HetData(3, 4, 2, 65)},
    };
    for (auto& c : cases) EXPECT_FALSE(ParseHetTable(c.data.data(), c.data.size(), &het)) << c.what;

    // The header declares two index bytes and 38 bytes in all, but 37 are passed. Unlike the table
    // above, this one claims an array that is not fully there.
    auto cut = HetData(3, 4, 2);
    EXPECT_FALSE(ParseHetTable(cut.data(), cut.size() - 1, &het)) << "arrays past the data";
}

TEST(GrvExtendedTables, HetCopiesAreBoundedBySlotCount) {
    // Four entries make five slots; the stored arrays claim 200 slots.
    auto data = HetData(4, 200, 100);
    // Fills the hash bytes the data claims to have, right after the 32-byte header.
    std::memset(data.data() + 32, 0x77, 200);
    HetTable het;
    ASSERT_TRUE(ParseHetTable(data.data(), data.size(), &het));
    EXPECT_EQ(het.totalCount, 5u);
    EXPECT_EQ(het.nameHashes.size(), 5u);
    // Five slots of 3 bits make 15 bits, so 2 bytes. Copying by the stored sizes would run past
    // both arrays.
    EXPECT_EQ(het.indices.size(), (5u * 3 + 7) / 8);
}

TEST(GrvExtendedTables, BetEntryFlags) {
    BetTable bet;
    bet.entryCount = 2;
    // An entry takes 31 bits: three 10-bit fields and a 1-bit flag index at bit 30. Entry 1
    // therefore starts at bit 31, and both fit in the 8 bytes.
    bet.layout.SetWidths({10, 10, 10, 1, 0});
    bet.entries.assign(8, 0);
    WriteBits(bet.entries.data(), 8, 0, 10, 100);
    WriteBits(bet.entries.data(), 8, 30, 1, 1);
    WriteBits(bet.entries.data(), 8, 31, 10, 200);
    BlockEntry e{};
    EXPECT_FALSE(bet.GetEntry(0, &e)) << "no flag words";
    // The stored index is 1, which would be out of range for one word, so it has to be ignored.
    bet.flagWords = {0x80000000};
    ASSERT_TRUE(bet.GetEntry(0, &e)) << "one flag word applies without its index";
    EXPECT_EQ(uint32_t(e.flags), 0x80000000u);
    EXPECT_EQ(uint64_t(e.filePos), 100u);
    EXPECT_FALSE(bet.GetEntry(1 + 1, &e));
    // With two words the stored index counts, and 1 selects the second.
    bet.flagWords = {0x80000000, 0x81000200};
    ASSERT_TRUE(bet.GetEntry(0, &e));
    EXPECT_EQ(uint32_t(e.flags), 0x81000200u);
    bet.layout.SetWidths({10, 10, 10, 2, 0});
    // The index field now covers bits 30 and 31 and holds 3, beyond the two words.
    WriteBits(bet.entries.data(), 8, 30, 2, 3);
    EXPECT_FALSE(bet.GetEntry(0, &e)) << "flag index past the words";
}

// The python generator's archives, read back: header, derived fields, tables, lookups.
class GrvGenerated : public testing::TestWithParam<std::vector<std::string>> {};

// The steps depend on each other: the header gives positions and counts, those give the stored
// sizes, and decoding needs both before anything can be parsed. ASSERT guards the steps whose
// results are used as offsets or pointers later on.
TEST_P(GrvGenerated, TablesAndLookups) {
    Fixture f = Generate(GetParam());
    ArchiveHeader h{};
    ASSERT_TRUE(ReadHeader(f.At(0), f.bytes.size(), &h));
    ASSERT_TRUE(IsValidHeader(h, f.bytes.size()));
    EXPECT_EQ(h.archiveSize64, f.Fact("archiveSize"));
    EXPECT_EQ(h.HashTablePos(), f.Fact("hashTablePos"));
    EXPECT_EQ(h.hashTableSize64, f.Fact("hashTableSize"));
    const bool v3 = h.formatVersion >= 3;
    if (v3) {
        EXPECT_TRUE(HeaderDigestMatches(f.At(0)));
    }
    if (v3 && h.rawChunkSize) {
        uint8_t digest[16];
        // Taken over the stored bytes, before decoding.
        Quillmar::Hash::ComputeMD5(digest, f.At(h.HashTablePos()), h.hashTableSize64);
        EXPECT_EQ(std::memcmp(digest, h.hashTableMD5, 16), 0);
        Quillmar::Hash::ComputeMD5(digest, f.At(h.hetTablePos), h.hetTableSize64);
        EXPECT_EQ(std::memcmp(digest, h.hetTableMD5, 16), 0);
    }

    // Stored sizes: the v3 fields, else the distance to the next structure.
    const uint64_t blockEnd = h.hiBlockTablePos ? h.hiBlockTablePos : h.archiveSize64;
    // A compressed table is shorter than its entries, so the size cannot be worked out from the
    // count. Before version 3 it is the distance to what follows.
    const uint64_t blockStored = v3 ? h.blockTableSize64 : blockEnd - h.BlockTablePos();
    EXPECT_EQ(blockStored, f.Fact("blockTableSize"));
    std::vector<uint8_t> hashPlain, blockPlain;
    ASSERT_TRUE(DecodeClassicTable(f.At(h.HashTablePos()), uint32_t(h.hashTableSize64), h.hashTableCount,
                                   kHashTableKey, &hashPlain));
    ASSERT_TRUE(DecodeClassicTable(f.At(h.BlockTablePos()), uint32_t(blockStored), h.blockTableCount,
                                   kBlockTableKey, &blockPlain));
    std::vector<HashEntry> hashes;
    std::vector<BlockEntry> blocks;
    ASSERT_TRUE(ParseHashTable(hashPlain.data(), h.hashTableCount, h.blockTableCount, &hashes));
    // The hi-block table is passed as stored, with no decoding step, and is null when the header
    // has none.
    ParseBlockTable(blockPlain.data(), h.blockTableCount,
                    h.hiBlockTablePos ? f.At(h.hiBlockTablePos) : nullptr, &blocks);

    HetTable het;
    BetTable bet;
    if (v3) {
        std::vector<uint8_t> hetPlain, betPlain;
        // The HET shares its key with the hash table and the BET shares its key with the block
        // table.
        ASSERT_TRUE(DecodeExtendedTable(f.At(h.hetTablePos), h.hetTableSize64, kHetSignature, kHashTableKey,
                                        &hetPlain));
        ASSERT_TRUE(DecodeExtendedTable(f.At(h.betTablePos), h.betTableSize64, kBetSignature, kBlockTableKey,
                                        &betPlain));
        ASSERT_TRUE(ParseHetTable(hetPlain.data(), hetPlain.size(), &het));
        ASSERT_TRUE(ParseBetTable(betPlain.data(), betPlain.size(), &bet));
    } else {
        EXPECT_EQ(h.hetTablePos, 0u);
    }

    // Entries are numbered from 0 and the loop ends at the first number that is not there.
    for (int i = 0; f.facts.count("entry." + std::to_string(i)); ++i) {
        // The fields are name, locale, platform, block index, position, compressed size, file
        // size, flags and, used from version 3 on, the BET index.
        auto e = Split(f.facts.at("entry." + std::to_string(i)), '|');
        const std::string& name = e[0];
        const auto locale = uint16_t(std::stoul(e[1]));
        // Neutral matches are refused, so the slot with exactly this locale has to be found.
        const int64_t slot = FindHashEntry(hashes, name.c_str(), locale, uint8_t(std::stoul(e[2])), false);
        ASSERT_GE(slot, 0) << name;
        const uint32_t index = hashes[slot].blockIndex;
        EXPECT_EQ(index, std::stoul(e[3])) << name;
        EXPECT_EQ(uint64_t(blocks[index].filePos), std::stoull(e[4])) << name;
        EXPECT_EQ(uint64_t(blocks[index].compressedSize), std::stoull(e[5])) << name;
        EXPECT_EQ(uint64_t(blocks[index].fileSize), std::stoull(e[6])) << name;
        EXPECT_EQ(uint32_t(blocks[index].flags), std::stoul(e[7])) << name;
        // The substring constructor throws if the position is past the end and clips the length,
        // so this shows that the block starts inside the archive.
        const std::string content(f.bytes, blocks[index].filePos, blocks[index].fileSize);
        EXPECT_FALSE(content.empty());
        if (!v3) continue;
        // The HET is searched by name without a locale, so slots that share a name in several
        // locales lead to one BET entry.
        const int64_t betIndex = FindHetEntry(het, bet, name.c_str());
        EXPECT_EQ(betIndex, int64_t(std::stoul(e[8]))) << name;
        BlockEntry be{};
        ASSERT_TRUE(bet.GetEntry(uint32_t(betIndex), &be));
        if (name != "readme.txt" || locale == 0x407) {  // a name's later block stands for it there
            EXPECT_EQ(uint64_t(be.filePos), uint64_t(blocks[index].filePos)) << name;
            EXPECT_EQ(uint32_t(be.flags), uint32_t(blocks[index].flags)) << name;
        }
    }
    if (v3) {
        EXPECT_EQ(FindHetEntry(het, bet, "not in it"), -1);
    }
    EXPECT_EQ(FindHashEntry(hashes, "not in it", 0, 0, true), -1);

    // The name hashes agree with the generator's.
    for (const char* name : {"", "readme.txt", "Data/Setup/Agent.exe"}) {
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(HashString(name, type),
                      std::stoul(f.facts.at("hash." + std::to_string(type) + "." + name)));
        EXPECT_EQ(HetNameHash(name), std::stoull(f.facts.at(std::string("het.") + name)));
    }
}

// Version 2 is read back as version 1 and takes the path without HET and BET; the two version 3
// rows cover that part.
INSTANTIATE_TEST_SUITE_P(Versions, GrvGenerated,
                         testing::Values(std::vector<std::string>{"--version", "0"},
                                         std::vector<std::string>{"--version", "1", "--hi-block"},
                                         std::vector<std::string>{"--version", "1", "--compress"},
                                         std::vector<std::string>{"--version", "2", "--hi-block"},
                                         std::vector<std::string>{"--version", "3"},
                                         std::vector<std::string>{"--version", "3", "--compress",
                                                                  "--raw-chunk", "4096"}));

TEST(GrvTables, CompressedTableThatDoesNotExpandFails) {
    // Eight bytes are stored for one 16-byte entry, so the table is taken as compressed, and these
    // bytes do not expand to 16.
    std::vector<uint8_t> stored = {0x02, 1, 2, 3, 4, 5, 6, 7};
    EncryptBlock(stored.data(), stored.size(), kBlockTableKey);
    std::vector<uint8_t> plain;
    EXPECT_FALSE(DecodeClassicTable(stored.data(), uint32_t(stored.size()), 1, kBlockTableKey, &plain));
    // A 12-byte header comes first: signature, a word, and the data size. That size equals the
    // four bytes that follow, so they are decrypted without expanding and any content is accepted.
    std::vector<uint8_t> wrapped = {'H', 'E', 'T', 0x1A, 1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_TRUE(DecodeExtendedTable(wrapped.data(), wrapped.size(), kHetSignature, kHashTableKey, &plain));
    wrapped[0] = 'B';
    EXPECT_FALSE(DecodeExtendedTable(wrapped.data(), wrapped.size(), kHetSignature, kHashTableKey, &plain));
    // A data size that the stored bytes could never expand to is refused before anything is allocated.
    std::vector<uint8_t> huge = {'H',  'E',  'T',  0x1A, 1,    0,    0, 0, 0xF0,
                                 0xFF, 0xFF, 0xFF, 0x02, 0x78, 0x9C, 0, 0};
    // The 12-byte header stays plain. It claims 0xFFFFFFF0 bytes of data while five are stored;
    // the cipher changes the first four of those and leaves the fifth.
    EncryptBlock(huge.data() + 12, 5, kHashTableKey);
    EXPECT_FALSE(DecodeExtendedTable(huge.data(), huge.size(), kHetSignature, kHashTableKey, &plain));
}

}  // namespace
