/*
 * Checks how HET and BET tables are built, filled, searched, serialised and loaded again. Block
 * lists go through BuildBetFromBlocks, which picks the bit width of each field. Names then go
 * through InsertHetEntry, which works on both tables, and FindHetEntry needs the same pair to turn
 * a name into a BET index. The BET is built and given its name hash width before the first insert.
 * The later tests send the tables through the serialisers and loaders and compare what comes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/format/GrvFormat.h"

namespace {

using namespace System_Grevo;

// The entry is value-initialised, so a field not set here, such as reserved, is zero.
BlockEntry Block(uint64_t pos, uint64_t size, uint64_t compressed, uint32_t flags) {
    BlockEntry e{};
    e.filePos = pos;
    e.fileSize = size;
    e.compressedSize = compressed;
    e.flags = flags;
    return e;
}

// EXPECT is used because ASSERT can only return from a void function. A failed Serialize is
// recorded and the buffer is still returned.
std::vector<uint8_t> SerializeBet(const BetTable& bet) {
    std::vector<uint8_t> out(bet.SerializedSize());
    EXPECT_TRUE(bet.Serialize(out.data(), out.size()));
    return out;
}

TEST(ExtendedTablesBuild, SharedFlagsStoreNoFlagIndex) {
    const uint32_t flags = BLOCK_EXISTS | BLOCK_COMPRESSED;
    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks({Block(0x20, 300, 200, flags), Block(0x1000, 5, 5, flags)}, &bet));
    // One distinct flag word needs no stored index, so GetEntry has to apply that word to both
    // entries by itself.
    EXPECT_EQ(bet.layout.width[3], 0u);
    EXPECT_EQ(bet.layout.width[0], 13u);  // bit length of 0x1000
    for (uint32_t i = 0; i < 2; ++i) {
        BlockEntry e{};
        ASSERT_TRUE(bet.GetEntry(i, &e));
        EXPECT_EQ(uint64_t(e.flags), uint64_t(flags));
    }
}

TEST(ExtendedTablesBuild, TwoFlagWordsUseTwoIndexBits) {
    const std::vector<BlockEntry> blocks = {Block(0x20, 300, 200, BLOCK_EXISTS),
                                            Block(0x200, 7, 7, BLOCK_EXISTS | BLOCK_COMPRESSED),
                                            Block(0x300, 9, 4, BLOCK_EXISTS)};
    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks(blocks, &bet));
    // The third block repeats the flags of the first and so adds no word.
    EXPECT_EQ(bet.flagWords, (std::vector<uint32_t>{BLOCK_EXISTS, BLOCK_EXISTS | BLOCK_COMPRESSED}));
    // The index takes two bits although the highest index, 1, would fit in one.
    EXPECT_EQ(bet.layout.width[3], 2u);
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        BlockEntry e{};
        ASSERT_TRUE(bet.GetEntry(i, &e));
        EXPECT_EQ(uint64_t(e.filePos), uint64_t(blocks[i].filePos));
        EXPECT_EQ(uint64_t(e.fileSize), uint64_t(blocks[i].fileSize));
        EXPECT_EQ(uint64_t(e.compressedSize), uint64_t(blocks[i].compressedSize));
        EXPECT_EQ(uint64_t(e.flags), uint64_t(blocks[i].flags));
    }
}

TEST(ExtendedTablesBuild, WritesThatDoNotFitAreRefused) {
    BetTable bet;
    // The largest position, 0x40, makes that field 7 bits wide, so 0x80, which needs 8, cannot be
    // stored. The flag words are BLOCK_EXISTS and 0, which rules out BLOCK_ENCRYPTED.
    ASSERT_TRUE(BuildBetFromBlocks({Block(0x20, 3, 3, BLOCK_EXISTS), Block(0x40, 3, 3, 0)}, &bet));
    struct Case {
        const char* what;
        uint32_t index;
        BlockEntry entry;
    } cases[] = {
        {"position wider than its field", 0, Block(0x80, 3, 3, BLOCK_EXISTS)},
        {"flags not among the flag words", 1, Block(0x20, 3, 3, BLOCK_ENCRYPTED)},
        {"index past the entries", 2, Block(0x20, 3, 3, BLOCK_EXISTS)},
    };
    for (const Case& c : cases) EXPECT_FALSE(bet.WriteEntry(c.index, c.entry)) << c.what;
    BlockEntry e{};
    ASSERT_TRUE(bet.GetEntry(0, &e));
    EXPECT_EQ(uint64_t(e.filePos), uint64_t(0x20u)) << "a refused write leaves the entry as it was";
}

TEST(ExtendedTablesHet, SlotCountAndDuplicates) {
    HetTable het;
    CreateHetTable(3, 64, &het);
    // Slot counts agree with entries * 4 / 3 rounded down: 3 gives 4 here, and 1 gives 1 in the
    // next test. Indices up to 3 take 2 bits.
    EXPECT_EQ(het.totalCount, 4u);
    EXPECT_EQ(het.indexSize, 2u);
    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks(std::vector<BlockEntry>(3, Block(0, 1, 1, BLOCK_EXISTS)), &bet));
    // A freshly built BET has no name hashes, so their width is set before the first insert, to
    // the same 64 bits as the HET.
    bet.SetNameHashBits(64);
    EXPECT_TRUE(InsertHetEntry(&het, &bet, "a.txt", 0));
    EXPECT_FALSE(InsertHetEntry(&het, &bet, "A.TXT", 1)) << "names are case-blind, so this is a duplicate";
    EXPECT_TRUE(InsertHetEntry(&het, &bet, "b.txt", 1));
    // The result is the BET index given at the insert, not the slot number.
    EXPECT_EQ(FindHetEntry(het, bet, "a.txt"), 0);
    EXPECT_EQ(FindHetEntry(het, bet, "b.txt"), 1);
    EXPECT_EQ(FindHetEntry(het, bet, "c.txt"), -1);
    // This clears the HET alone. The BET entries stay, but no slot leads to them any more.
    ClearHetTable(&het);
    EXPECT_EQ(FindHetEntry(het, bet, "a.txt"), -1);
}

TEST(ExtendedTablesHet, FullAndEmptyTablesRefuseInserts) {
    HetTable none;
    // With zero slots there is no start slot to probe from, so both insert and lookup have to cope
    // with the empty table.
    CreateHetTable(0, 64, &none);
    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks({Block(0, 1, 1, BLOCK_EXISTS)}, &bet));
    bet.SetNameHashBits(64);
    EXPECT_FALSE(InsertHetEntry(&none, &bet, "a", 0)) << "no slots";
    EXPECT_EQ(FindHetEntry(none, bet, "a"), -1);

    HetTable one;
    CreateHetTable(1, 64, &one);  // one slot
    EXPECT_TRUE(InsertHetEntry(&one, &bet, "a", 0));
    // Index 0 is valid for this BET, so the missing free slot is what refuses the insert.
    EXPECT_FALSE(InsertHetEntry(&one, &bet, "b", 0)) << "full";
    HetTable narrow;
    // A table for one entry has a 1-bit index record. Index 2 needs two bits; index 1 fits the
    // record but the BET holds just entry 0.
    CreateHetTable(1, 64, &narrow);
    EXPECT_FALSE(InsertHetEntry(&narrow, &bet, "a", 2)) << "index wider than the index record";
    EXPECT_FALSE(InsertHetEntry(&narrow, &bet, "a", 1)) << "index past the BET's entries";
    // A zero hash byte marks a free slot, so the refused inserts must not have written theirs.
    EXPECT_EQ(narrow.nameHashes, std::vector<uint8_t>(1, 0)) << "a refused insert takes no slot";
}

TEST(ExtendedTablesSerialize, RoundTripThroughTheLoaders) {
    const char* names[] = {"(listfile)", "Data\\Setup\\Agent.exe", "readme.txt", "a/b/c.dat", "x"};
    std::vector<BlockEntry> blocks;
    // Two flag words alternate, so the round trip also covers a stored flag index.
    for (uint64_t i = 0; i < 5; ++i)
        blocks.push_back(
            Block(0x100 * (i + 1), 1000 + i, 900 + i, i % 2 ? BLOCK_EXISTS : BLOCK_EXISTS | 0x200));
    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks(blocks, &bet));
    bet.SetNameHashBits(64);
    HetTable het;
    CreateHetTable(5, 64, &het);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(InsertHetEntry(&het, &bet, names[i], i)) << names[i];

    std::vector<uint8_t> hetData(HetSerializedSize(het));
    ASSERT_TRUE(SerializeHetTable(het, hetData.data(), hetData.size()));
    EXPECT_FALSE(SerializeHetTable(het, hetData.data(), hetData.size() - 1)) << "too small";
    EXPECT_FALSE(SerializeHetTable(het, nullptr, hetData.size()));
    const std::vector<uint8_t> betData = SerializeBet(bet);
    EXPECT_FALSE(bet.Serialize(nullptr, betData.size()));
    std::vector<uint8_t> small(betData.size() - 1);
    EXPECT_FALSE(bet.Serialize(small.data(), small.size())) << "too small";

    HetTable het2;
    BetTable bet2;
    ASSERT_TRUE(ParseHetTable(hetData.data(), hetData.size(), &het2));
    ASSERT_TRUE(ParseBetTable(betData.data(), betData.size(), &bet2));
    EXPECT_EQ(het2.nameHashes, het.nameHashes);
    EXPECT_EQ(het2.indices, het.indices);
    for (uint32_t i = 0; i < 5; ++i) {
        // Each lookup needs both loaded tables to agree, since the HET slot leads to a BET entry.
        EXPECT_EQ(FindHetEntry(het2, bet2, names[i]), int64_t(i)) << names[i];
        BlockEntry e{};
        ASSERT_TRUE(bet2.GetEntry(i, &e));
        EXPECT_EQ(uint64_t(e.filePos), uint64_t(blocks[i].filePos));
        EXPECT_EQ(uint64_t(e.compressedSize), uint64_t(blocks[i].compressedSize));
        EXPECT_EQ(uint64_t(e.flags), uint64_t(blocks[i].flags));
    }
    EXPECT_EQ(FindHetEntry(het2, bet2, "missing"), -1);
    // Comparing whole images also covers header fields that are not checked one by one above.
    EXPECT_EQ(SerializeBet(bet2), betData) << "a loaded table serialises to the same bytes";
}

}  // namespace

namespace {

// Tables whose records are zero bits wide have empty arrays; loading them copies nothing.
TEST(ExtendedTablesLoad, ZeroWidthArrays) {
    HetTable het;
    CreateHetTable(3, 64, &het);
    // Three entries would normally give a 2-bit index. The widths are zeroed before the size is
    // taken, so that sizing and writing work from the same layout.
    het.indexSizeTotal = het.indexSize = 0;
    std::vector<uint8_t> hetData(HetSerializedSize(het));
    ASSERT_TRUE(SerializeHetTable(het, hetData.data(), hetData.size()));
    HetTable loadedHet;
    ASSERT_TRUE(ParseHetTable(hetData.data(), hetData.size(), &loadedHet));
    EXPECT_TRUE(loadedHet.indices.empty());

    BetTable bet;
    ASSERT_TRUE(BuildBetFromBlocks({Block(0, 0, 0, BLOCK_EXISTS)}, &bet));  // every width 0
    const std::vector<uint8_t> betData = SerializeBet(bet);
    BetTable loadedBet;
    ASSERT_TRUE(ParseBetTable(betData.data(), betData.size(), &loadedBet));
    EXPECT_TRUE(loadedBet.nameHashes.empty());
    BlockEntry e{};
    // No bits are stored for this entry, yet it reads back: the flags come from the single flag
    // word.
    ASSERT_TRUE(loadedBet.GetEntry(0, &e));
    EXPECT_EQ(uint64_t(e.flags), uint64_t(BLOCK_EXISTS));
}

}  // namespace

namespace {

// The per-file columns and the reserved bit live beside the tables, sized by the open flags, and are
// never serialised.
TEST(ExtendedTablesColumns, KeptAsTheOpenFlagsAsk) {
    const std::vector<BlockEntry> blocks = {Block(0x20, 3, 3, BLOCK_EXISTS), Block(0x40, 5, 4, BLOCK_EXISTS),
                                            Block(0x60, 7, 7, BLOCK_EXISTS)};
    BetTable plain;
    ASSERT_TRUE(BuildBetFromBlocks(blocks, &plain));
    EXPECT_TRUE(plain.crcs.empty() && plain.md5s.empty() && plain.fileTimes.empty() &&
                plain.deltaFlags.empty() && plain.reservedBits.empty());
    BetTable kept;
    // The third argument holds the open flags. Left out, as for the plain table, it gives no
    // columns at all.
    ASSERT_TRUE(BuildBetFromBlocks(blocks, &kept, 0x40 | 0x80 | 0x100 | 0x200 | 0x1000));
    EXPECT_EQ(kept.crcs.size(), 3u);
    // Three 16-byte digests lie end to end, while the delta flags and the reserved bits of three
    // files each fit in one byte.
    EXPECT_EQ(kept.md5s.size(), 48u);
    EXPECT_EQ(kept.fileTimes.size(), 3u);
    EXPECT_EQ(kept.deltaFlags.size(), 1u);
    EXPECT_EQ(kept.reservedBits.size(), 1u);
    EXPECT_EQ(kept.reservedLayout.total, 1u);
    EXPECT_EQ(SerializeBet(kept), SerializeBet(plain)) << "the columns are not part of the table";

    const std::vector<uint8_t> data = SerializeBet(plain);
    BetTable loaded;
    // The loader sizes the columns from its own flags argument. Here 0x200 brings the reserved
    // bits without the CRCs.
    ASSERT_TRUE(ParseBetTable(data.data(), data.size(), &loaded, 0x200));
    EXPECT_TRUE(loaded.crcs.empty());
    // Bits are counted from the lowest, so 0x2 sets the bit of entry 1 and leaves that of entry 2
    // clear.
    loaded.reservedBits[0] = 0x2;
    BlockEntry e{};
    ASSERT_TRUE(loaded.GetEntry(1, &e));
    EXPECT_EQ(e.reserved, 1u);
    ASSERT_TRUE(loaded.GetEntry(2, &e));
    EXPECT_EQ(e.reserved, 0u);
}

}  // namespace
