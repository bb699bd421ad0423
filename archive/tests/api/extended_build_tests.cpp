/*
 * Opens archives whose descriptions ask for no extended tables with flags 0x800 | 0x400 and checks
 * what the reader builds in their place. The first test varies the listfile and looks at which
 * tables the archive record then holds and which names still load. The second writes a file
 * through the API, closes the archive, reopens it under several flag sets and compares the
 * checksum columns of its entry with values computed on the spot.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "GrvArchive.h"
#include "archive/api/ZFile.h"
#include "base/Hash.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;
using grvtest::Archive;
using grvtest::Generate;
using grvtest::Load;

// Archives with classic tables only, opened with the extended tables asked for.
TEST(ExtendedTablesFromClassic, TheHetComesFromTheListfileNames) {
    testkit::TempDir dir;
    const char* files = R"("files": [{"name": "a.txt", "text": "first"},
      {"name": "Data\\b.bin", "form": "zlib", "size": 9000, "seed": 3})";
    const struct {
        // The three flags are the expected outcome: whether a HET exists, whether the classic hash
        // table is still there, and whether names can be loaded. Without a listfile the HET is
        // empty and the hash table is gone, so even a.txt, which is stored, is not found.
        const char* what;
        std::string description;
        bool het, hashTable, found;
    } cases[] = {
        {"listfile", std::string(R"({"version": 1, )") + files + "]}", true, false, true},
        {"no listfile: an empty HET and no hash table", std::string(R"({"listfile": false, )") + files + "]}",
         true, false, false},
        {"a listfile name the tables lack: no HET, the hash table stays",
         std::string(R"({"listfile": false, )") + files +
             R"j(, {"name": "(listfile)", "text": "a.txt\r\nmissing.txt\r\nData\\b.bin\r\n"}]})j",
         false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = Generate(dir, "a" + std::to_string(n++) + ".grv", c.description);
        Archive archive(path, 1, 0x800 | 0x400);
        const ArchiveRecord* record = GetArchivePtr(false, archive.handle);
        EXPECT_TRUE(record->betTable && record->blocks.empty()) << c.what << ": entries come from the BET";
        EXPECT_EQ(bool(record->hetTable), c.het) << c.what;
        EXPECT_EQ(!record->hashTable.empty(), c.hashTable) << c.what;
        bool ok = false;
        const std::string text = Load("a.txt", archive.handle, &ok);
        EXPECT_EQ(ok, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(text, "first") << c.what;
            // Generate leaves the plain contents of file number i beside the archive as path + "."
            // + i, so ".1" is Data\b.bin.
            EXPECT_EQ(Load("Data\\b.bin", archive.handle), testkit::ReadFile(path + ".1")) << c.what;
        }
        EXPECT_EQ(ZFileExists("missing.txt", archive.handle), 0) << c.what;
    }
}

TEST(ExtendedTablesFromClassic, AttributeColumnsAreKeptAsTheOpenFlagsAsk) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "seed.grv", R"({"listfile": false, "hashCount": 4, "files": []})");
    {
        // This writing handle goes out of scope before the loop below opens the same path again.
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        ZFileFileHandle file = nullptr;
        ASSERT_TRUE(ZFileCreateFile("a.txt", 5, archive.handle, &file));
        ASSERT_TRUE(ZFileWriteFile(file, "hello", 5));
        ASSERT_TRUE(ZFileCloseFile(file));
    }
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));
    uint8_t md5[16];
    Quillmar::Hash::ComputeMD5(md5, "hello", 5);
    const uint8_t zero[16] = {};
    const struct {
        uint32_t flags;
        bool crc, md5;
    } cases[] = {{0, false, false}, {0x80, true, false}, {0x40 | 0x80 | 0x200 | 0x100 | 0x1000, true, true}};
    // With no extra flag both columns read as zero, 0x80 alone keeps the CRC-32, and the five
    // flags together keep the MD5 as well.
    for (const auto& c : cases) {
        Archive archive(path, 1, 0x800 | 0x400 | c.flags);
        ZFileArchiveHandle found = 0;
        ArchiveRecord* record = nullptr;
        BlockEntry entry{};
        ASSERT_TRUE(ZFileGetFileEntry("a.txt", nullptr, archive.handle, 0, &found, &record, &entry))
            << c.flags;
        // The lookup hands out a reference to the record that the caller must release; entry is a
        // local object and stays readable.
        ReleaseArchive(record);
        EXPECT_EQ(entry.crc32, c.crc ? crc : 0u) << c.flags;
        EXPECT_EQ(0, std::memcmp(entry.md5, c.md5 ? md5 : zero, 16)) << c.flags;
        EXPECT_EQ(entry.reserved, 0u);
        EXPECT_EQ(entry.deltaFlag, 0u);
    }
}

}  // namespace
