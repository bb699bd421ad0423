/*
 * Checks the two steps of reading a signature table: finding it from the trailer that ends a file,
 * and cutting its bytes into entries. The steps are tested apart, the parser on tables built in
 * memory and the locator on a real file rewritten for each case. Both must tell sound input from
 * lengths that lie.
 */
#include "platform/codesign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

TEST(SignatureTable, EntriesAreSplitOnEightByteBoundariesAndBounded) {
    // A first entry of 13 bytes padded to 16, then one of exactly 8 (no data).
    const std::string two =
        testkit::TableEntry(13, 2, "abcde") + std::string(3, '\0') + testkit::TableEntry(8, 5, "");
    const struct {
        std::string table;
        bool ok;
        // Counted on failure too: two + "xyz" is 24 + 3 bytes, and the last 3 cannot hold an
        // 8-byte header, so the answer is false with 2 entries kept.
        size_t entries;
    } cases[] = {
        {"", true, 0},
        {two, true, 2},
        {testkit::TableEntry(13, 2, "abcde"), true, 1},              // the last entry needs no padding
        {testkit::TableEntry(0, 2, "abcdefgh"), false, 0},           // zero length
        {testkit::TableEntry(7, 2, "abcdefgh"), false, 0},           // shorter than its header
        {testkit::TableEntry(17, 2, "abcdefgh"), false, 0},          // longer than the table
        {testkit::TableEntry(0xFFFFFFFF, 2, "abcdefgh"), false, 0},  // would wrap
        {two + "xyz", false, 2},  // a header cut short keeps what came before
    };
    for (const auto& c : cases) {
        std::vector<platform::SignatureEntry> entries;
        EXPECT_EQ(platform::ParseSignatureEntries(c.table, entries), c.ok) << c.table.size();
        EXPECT_EQ(entries.size(), c.entries) << c.table.size();
    }
    std::vector<platform::SignatureEntry> entries;
    ASSERT_TRUE(platform::ParseSignatureEntries(two, entries));
    EXPECT_EQ(entries[0].type, 2);
    EXPECT_EQ(entries[0].revision, 0x0200);
    // Length 13 less the 8-byte header leaves 5 bytes; the padding is not part of the data.
    EXPECT_EQ(entries[0].data, "abcde");
    EXPECT_EQ(entries[1].type, 5);
    EXPECT_EQ(entries[1].data, "");
}

TEST(SignatureTable, TheTrailerPlacesTheTableInsideTheFile) {
    testkit::TempDir dir;
    const struct {
        std::string bytes;
        // 1 is a table found, 0 no trailer at the end, -1 a trailer whose fields cannot hold.
        int found;
        // Counted back from the end: 7 + 8 + 16 = 31 bytes, less the 16-byte trailer and the
        // 8-byte table, gives 7.
        uint64_t offset;
        uint32_t size;
    } cases[] = {
        {"short", 0, 0, 0},
        {std::string(64, 'x'), 0, 0, 0},
        {"content" + std::string(8, 't') + "QMRSIGT1" + testkit::Le32(8) + testkit::Le32(0), 1, 7, 8},
        {"QMRSIGT1" + testkit::Le32(0) + testkit::Le32(0), 1, 0, 0},
        {"QMRSIGT1" + testkit::Le32(1) + testkit::Le32(0), -1, 0, 0},  // table larger than the file
        {"abc" + std::string("QMRSIGT1") + testkit::Le32(3) + testkit::Le32(7), -1, 0,
         0},  // reserved word not zero
        {"QMRSIGT1" + testkit::Le32(0xFFFFFFFF) + testkit::Le32(0), -1, 0, 0},
    };
    for (const auto& c : cases) {
        testkit::WriteFile(dir / "file", c.bytes);
        int fd = open((dir / "file").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        platform::SignatureTableLocation location;
        EXPECT_EQ(platform::LocateSignatureTable(fd, c.bytes.size(), &location), c.found) << c.bytes;
        // The location is compared only when a table was found.
        if (c.found == 1) {
            EXPECT_EQ(location.tableOffset, c.offset);
            EXPECT_EQ(location.tableSize, c.size);
        }
        close(fd);
    }
}

}  // namespace
