/*
 * Tests writing to archives through the ZFile calls: creating, deleting and rewriting files, and
 * what becomes of the archive when a change is cut off. A typical test generates an archive,
 * changes it inside an inner scope and lets the Archive object close it there, because closing
 * writes the tables, the listfile and the attributes. It then opens the path again and compares
 * what it reads with data made afresh by Bytes. The crash tests watch the backup file beside the
 * archive, which exists while changes are open, and compare the archive's bytes with a copy taken
 * before.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../src/format/LittleEndian.h"
#include "GrvArchive.h"
#include "archive/api/ZFile.h"
#include "base/File.h"
#include "base/Hash.h"
#include "base/Process.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;
using grvtest::Archive;
using grvtest::Generate;
using grvtest::Load;
using System_Grevo::LittleEndian::Get32;
using System_Grevo::LittleEndian::Get64;

// These environment variables carry the two paths from the crash test to the child process it
// starts.
constexpr const char* kChildArchive = "GRV_WRITER_CHILD_ARCHIVE";
constexpr const char* kChildReady = "GRV_WRITER_CHILD_READY";

// Makes an archive without files or listfile, so the entries found later come from the writer
// alone. A shift of 0 gives 512-byte sectors.
std::string Seed(const testkit::TempDir& dir, const std::string& name, int version, int shift = 0) {
    return Generate(dir, name,
                    "{\"version\": " + std::to_string(version) + ", \"sectorShift\": " +
                        std::to_string(shift) + R"(, "listfile": false, "hashCount": 4, "files": []})");
}

// The same arguments give the same bytes, so a test can build the expected contents again instead
// of keeping them. Without random the text repeats every 17 bytes and compresses well; a size of 3
// and a seed of 1 give "lph". With random it hardly compresses, which makes the writer store
// sectors as they are.
std::string Bytes(size_t size, uint32_t seed, bool random) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = random ? char(x >> 24) : "alpha beta gamma\n"[(i + seed) % 17];
    }
    return out;
}

// Whether name reads back as data; large contents are not printed when they differ.
::testing::AssertionResult ReadsBack(const char* name, ZFileArchiveHandle archive, const std::string& data) {
    // A file that cannot be loaded gives "<failed>", which then differs from data and is printed.
    const std::string got = Load(name, archive);
    if (got == data) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": " << got.size() << " bytes read, " << data.size()
                                         << " expected" << (got.size() < 64 ? " (" + got + ")" : "");
}

// Creates name with data, written in pieces of piece bytes.
bool Create(ZFileArchiveHandle archive, const std::string& name, const std::string& data, size_t piece) {
    ZFileFileHandle file = nullptr;
    if (!ZFileCreateFile(name.c_str(), uint32_t(data.size()), archive, &file)) return false;
    bool ok = true;
    // The last piece may be shorter: 20000 bytes in pieces of 777 make 25 full writes and one of
    // 575. Empty data is created and closed without a write.
    for (size_t at = 0; at < data.size() && ok; at += piece)
        ok = ZFileWriteFile(file, data.data() + at, uint32_t(std::min(piece, data.size() - at)));
    // The close comes first in the expression, so the file is closed even after a failed write.
    return ZFileCloseFile(file) && ok;
}

bool Exists(const std::string& path) {
    return Quillmar::File::GetFileType(path.c_str()) == Quillmar::File::FILE_TYPE_FILE;
}

// One file to create, with the piece size that Create writes it in.
struct NewFile {
    const char* name;
    std::string data;
    size_t piece;
};

// Picked for their edges: no data, less than a sector, pieces that do not line up with sectors,
// contents that do not compress, and 1024 bytes, which fill two 512-byte sectors exactly. The two
// names in Data use different slashes.
std::vector<NewFile> NewFiles() {
    return {{"empty.txt", "", 1},
            {"small.txt", "hello", 5},
            {"Data/text.bin", Bytes(20000, 1, false), 777},
            {"Data\\random.bin", Bytes(9000, 2, true), 4096},
            {"exact.bin", Bytes(1024, 3, false), 1024}};
}
// The listfile is sorted and names both files in Data with a backslash, whichever slash they were
// created with.
const char* kNewListfile = "Data\\random.bin\r\nData\\text.bin\r\nempty.txt\r\nexact.bin\r\nsmall.txt\r\n";

// Runs the same five files through three format versions and checks the contents, the listfile,
// the attributes and the header fields.
TEST(ArchiveWriter, FilesCreatedInASeedReadBackInEveryVersion) {
    testkit::TempDir dir;
    for (int version : {0, 1, 3}) {
        const std::string path = Seed(dir, "seed" + std::to_string(version) + ".grv", version);
        {
            // The scope closes the archive, and only then are its tables complete. The Archive
            // destructor expects that close to succeed.
            Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
            for (const NewFile& f : NewFiles())
                EXPECT_TRUE(Create(archive.handle, f.name, f.data, f.piece)) << version << " " << f.name;
        }
        EXPECT_FALSE(Exists(path + ".writeCacheBackup")) << version;
        // Through the extended tables the attribute columns are kept only as the open flags ask.
        const uint32_t flags = version >= 3 ? 0x800 | 0x400 | BET_KEEP_CRC32 | BET_KEEP_MD5 : 0x800;
        Archive archive(path, 1, flags);
        for (const NewFile& f : NewFiles()) EXPECT_TRUE(ReadsBack(f.name, archive.handle, f.data)) << version;
        EXPECT_EQ(Load("(listfile)", archive.handle), kNewListfile) << version;

        // Five files and the listfile have entries before "(attributes)" is made: columns of seven.
        const std::string attributes = Load("(attributes)", archive.handle);
        // An 8-byte head, then a 4-byte CRC and a 16-byte MD5 for each of seven entries: 8 + 7 *
        // 20 = 148.
        ASSERT_EQ(attributes.size(), 8u + 7 * (4 + 16)) << version;
        EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(attributes.data()) + 4), 0x5u);
        ZFileArchiveHandle found = 0;
        ArchiveRecord* record = nullptr;
        BlockEntry entry{};
        ASSERT_TRUE(ZFileGetFileEntry("small.txt", nullptr, archive.handle, 0, &found, &record, &entry));
        // The lookup hands out a reference to the record, which must be given back. The entry is a
        // copy and stays usable.
        ReleaseArchive(record);
        EXPECT_EQ(entry.crc32, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("hello"), 5)));
        uint8_t md5[16];
        Quillmar::Hash::ComputeMD5(md5, "hello", 5);
        EXPECT_EQ(0, std::memcmp(entry.md5, md5, 16));
        EXPECT_EQ(entry.flags & BLOCK_SINGLE_UNIT, uint32_t(BLOCK_SINGLE_UNIT)) << "one sector is one unit";

        const std::string bytes = testkit::ReadFile(path);
        const auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(Get32(header + 0x18), GetHashTableSizeForBlocks(7)) << version;
        // Five files, the listfile and the attributes.
        EXPECT_EQ(Get32(header + 0x1C), 7u) << version;
        if (version >= 3) {
            EXPECT_NE(Get64(header + 0x3C), 0u) << "a HET table was written";
            const ArchiveRecord* r = GetArchivePtr(false, archive.handle);
            EXPECT_TRUE(r->hetTable && r->betTable && r->hashTable.empty()) << "read through HET and BET";
        }
    }
}

// The sizes are powers of two and at least 4. 100 blocks get 256 entries although 128 would hold
// them, while 65535 blocks still stay at 65536 and one more doubles the table.
TEST(ArchiveWriter, HashTableSizeFollowsTheBlockCount) {
    const struct {
        uint32_t blocks, size;
    } cases[] = {{0, 4},         {2, 4},           {3, 4},           {6, 8},         {100, 256},
                 {32767, 65536}, {40000, 0x10000}, {65535, 0x10000}, {65536, 131072}};
    for (const auto& c : cases) EXPECT_EQ(GetHashTableSizeForBlocks(c.blocks), c.size) << c.blocks;
}

// Changes to archives that hold files: one file added, one deleted, the rest untouched.
TEST(ArchiveWriter, ChangedArchivesKeepTheirOtherFiles) {
    testkit::TempDir dir;
    // The order matters: the generator numbers the contents from 0, so path.1 holds zlib.bin and
    // path.2 holds crypt.bin. This text ends the JSON object that a variant begins.
    const char* files = R"("files": [
      {"name": "keep.txt", "text": "kept as it was"},
      {"name": "Data\\zlib.bin", "form": "zlib", "size": 20000, "seed": 1},
      {"name": "Data\\crypt.bin", "form": "zlib", "encrypt": true, "size": 9000, "seed": 2},
      {"name": "gone.txt", "text": "deleted"}]})";
    // Each variant opens the JSON object and ends in a comma, so that the file list can follow it.
    // Between them they cover plain, extended and compressed tables, raw chunks, and an archive
    // that does not begin at the host file's start.
    const char* variants[] = {R"({"version": 1, )",
                              R"({"version": 3, "extended": true, "compressTables": true, )",
                              R"({"version": 3, "rawChunk": 4096, )", R"({"version": 0, "sectorShift": 0, )",
                              R"({"version": 3, "prefix": 512, "extended": true, )"};
    int n = 0;
    for (const char* variant : variants) {
        const std::string name = "changed" + std::to_string(n++) + ".grv";
        const std::string path = Generate(dir, name, std::string(variant) + files);
        {
            Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
            // 1 stands for a file removed from an archive; a file removed from a folder gives 2,
            // as the directory test shows.
            EXPECT_EQ(ZFileDeleteFile("gone.txt", archive.handle), 1) << name;
            EXPECT_TRUE(Create(archive.handle, "new.bin", Bytes(50000, 7, false), 5000)) << name;
        }
        Archive archive(path, 1, 0x800 | 0x400);
        EXPECT_EQ(Load("keep.txt", archive.handle), "kept as it was") << name;
        // Compared with the copy the generator left on disk, so the check does not depend on how
        // the file was packed.
        EXPECT_TRUE(ReadsBack("Data\\zlib.bin", archive.handle, testkit::ReadFile(path + ".1"))) << name;
        EXPECT_TRUE(ReadsBack("Data\\crypt.bin", archive.handle, testkit::ReadFile(path + ".2"))) << name;
        EXPECT_TRUE(ReadsBack("new.bin", archive.handle, Bytes(50000, 7, false))) << name;
        EXPECT_EQ(ZFileExists("gone.txt", archive.handle), 0) << name;
        // The deleted name has left the listfile and the new one has been sorted in.
        EXPECT_EQ(Load("(listfile)", archive.handle),
                  "Data\\crypt.bin\r\nData\\zlib.bin\r\nkeep.txt\r\nnew.bin\r\n")
            << name;
    }
}

TEST(ArchiveWriter, RefusedCreationsLeaveTheArchiveAsItWas) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "a.grv", R"({"files": [{"name": "a.txt", "text": "x"}]})");
    const std::string before = testkit::ReadFile(path);
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        ZFileFileHandle file = nullptr;
        EXPECT_FALSE(ZFileCreateFile("bad\nname", 1, archive.handle, &file));
        // Read while the archive is still open: had a change begun, the cleared magic would show
        // here.
        EXPECT_EQ(testkit::ReadFile(path), before) << "a refused name begins no change";
        // Names are compared without regard to case, so A.TXT meets the existing a.txt.
        EXPECT_FALSE(ZFileCreateFile("A.TXT", 1, archive.handle, &file)) << "the name is there already";
        EXPECT_EQ(file, nullptr);
    }
    {
        // Opened without the write flag, so both creating and deleting must be refused.
        Archive readOnly(path, 1, 0);
        ZFileFileHandle file = nullptr;
        EXPECT_FALSE(ZFileCreateFile("b.txt", 1, readOnly.handle, &file));
        EXPECT_EQ(ZFileDeleteFile("a.txt", readOnly.handle), 0);
    }
    // Both archives above are closed by now, so handle 0 finds none to delete from.
    EXPECT_EQ(ZFileDeleteFile("a.txt", 0), 0);
    Archive archive(path);
    EXPECT_EQ(Load("a.txt", archive.handle), "x");
}

// A folder opened as an archive takes new files without the write flag, and they become ordinary
// files on disk. The backslash in the name separates folders, and sub is made on the way.
TEST(ArchiveWriter, ADirectoryArchiveCreatesFilesInItsFolder) {
    testkit::TempDir dir;
    Archive archive(dir.Path(), 1, 0);
    EXPECT_TRUE(Create(archive.handle, "sub\\made.txt", "on disk", 3));
    EXPECT_EQ(testkit::ReadFile(dir / "sub/made.txt"), "on disk");
    ZFileFileHandle file = nullptr;
    EXPECT_FALSE(ZFileCreateFile("../outside.txt", 1, archive.handle, &file))
        << "names stay inside the folder";
    // 2 tells that the file was deleted from disk.
    EXPECT_EQ(ZFileDeleteFile("sub/made.txt", archive.handle), 2);
    EXPECT_FALSE(Exists(dir / "sub/made.txt"));
}

// The writer that the crash test kills: it changes the archive, says so, and waits to be killed.
TEST(ArchiveWriterCrash, DISABLED_ChildWriter) {
    const char* path = std::getenv(kChildArchive);
    const char* ready = std::getenv(kChildReady);
    ASSERT_TRUE(path && ready);
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(path, 1, ZFILE_ARCHIVE_WRITE, &archive));
    ASSERT_TRUE(Create(archive, "crash.bin", Bytes(30000, 9, false), 1000));
    // Written after Create has returned, so the parent kills the child only when the archive has
    // been changed.
    testkit::WriteFile(ready, "changed");
    // At most 1200 * 50 ms, one minute, so a child whose parent has died does not stay for ever.
    for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ends without destructors or exit handlers, so the archive stays unfinished on this path as
    // well.
    std::_Exit(1);
}

// Starts this same executable as the writer, kills it while its change is open, and checks that
// the next open for writing brings back the old bytes.
TEST(ArchiveWriterCrash, AWriterKilledMidWayLeavesABackupTheNextOpenRestores) {
    testkit::TempDir dir;
    // The archive lies behind other data, so that the backup's positions are the host file's.
    const std::string path = Generate(dir, "crash.grv", R"({"prefix": 512, "files": [
          {"name": "a.txt", "text": "first"}, {"name": "b.bin", "form": "zlib", "size": 9000, "seed": 4}]})");
    const std::string before = testkit::ReadFile(path);
    const std::string ready = dir / "ready";
    char exe[1024];
    ASSERT_TRUE(Quillmar::Process::GetExecutablePath(exe, sizeof(exe)));
    testkit::ScopedEnv env;
    // Set before the child starts, since it inherits the environment at that moment.
    env.Set(kChildArchive, path.c_str());
    env.Set(kChildReady, ready.c_str());
    testkit::Process child(
        {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=ArchiveWriterCrash.DISABLED_ChildWriter"},
        dir / "child.log");
    // Waits up to 30 seconds, but stops early when the child has ended, so that its log can be
    // shown.
    for (int i = 0; i < 3000 && !Exists(ready) && child.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Exists(ready)) << testkit::ReadFile(dir / "child.log");
    // 9 is the number of the kill signal: the child was still waiting and did not end by itself.
    EXPECT_EQ(child.Kill(), 9);

    const std::string crashed = testkit::ReadFile(path);
    // Offset 512 is where the archive begins, behind the prefix asked for above.
    EXPECT_EQ(crashed.substr(512, 4), std::string(4, '\0')) << "the magic is cleared while changes are open";
    ASSERT_TRUE(Exists(path + ".writeCacheBackup"));
    {
        // Opening is what restores: the backup is already gone when the constructor returns.
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE | 0x800);
        ASSERT_NE(archive.handle, 0u);
        EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
        EXPECT_EQ(Load("a.txt", archive.handle), "first");
        EXPECT_TRUE(ReadsBack("b.bin", archive.handle, testkit::ReadFile(path + ".1")));
        EXPECT_EQ(ZFileExists("crash.bin", archive.handle), 0);
    }
    // Compared inside EXPECT_TRUE so that a difference does not print the whole archive. The close
    // above made no changes and must not alter the file either.
    EXPECT_TRUE(testkit::ReadFile(path) == before) << "restored byte for byte";
}

// While a writer lives its backup is its own: another open must not restore it under the writer.
TEST(ArchiveWriterCrash, ALiveWritersBackupIsLeftToIt) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "a.grv", R"({"files": [{"name": "a.txt", "text": "first"}]})");
    {
        Archive writer(path, 1, ZFILE_ARCHIVE_WRITE);
        // The first change is what makes the backup and clears the header; opening for writing
        // alone does not.
        ASSERT_TRUE(Create(writer.handle, "b.txt", "second", 6));
        ZFileArchiveHandle other = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 2, 0x800, &other)) << "the header is cleared meanwhile";
        // Still there after the second open was refused, since the writer needs it until its
        // close.
        EXPECT_TRUE(Exists(path + ".writeCacheBackup"));
    }
    EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
    Archive archive(path);
    EXPECT_EQ(Load("a.txt", archive.handle), "first");
    EXPECT_EQ(Load("b.txt", archive.handle), "second");
}

TEST(ArchiveWriterCrash, ABackupThatIsNotWholeIsDeletedAndTheArchiveLeftAlone) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "a.grv", R"({"files": [{"name": "a.txt", "text": "first"}]})");
    const std::string before = testkit::ReadFile(path);
    // A head that points at the archive's start, a body of zeros, and a digest that does not match.
    std::string backup = testkit::Le32(0) + testkit::Le32(0) + testkit::Le32(44) + testkit::Le32(0);
    // The third word of each group matches a part of the body, 44 and 16 bytes. With the 32 bytes
    // of heads and the 16 of digest the backup is 108 bytes long, so the cut to 40 ends 8 bytes
    // into the body.
    backup += testkit::Le32(0) + testkit::Le32(0) + testkit::Le32(16) + testkit::Le32(0);
    backup += std::string(44 + 16, '\0') + std::string(16, 'x');
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {{"bad digest", backup}, {"cut short", backup.substr(0, 40)}, {"empty", ""}};
    for (const auto& c : cases) {
        testkit::WriteFile(path + ".writeCacheBackup", c.bytes);
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE | 0x800);
        EXPECT_FALSE(Exists(path + ".writeCacheBackup")) << c.what;
        EXPECT_EQ(Load("a.txt", archive.handle), "first") << c.what;
        // Had a broken backup been applied, zeros would now lie at the start of the archive.
        EXPECT_TRUE(testkit::ReadFile(path) == before) << c.what;
    }
}

TEST(ArchiveWriterCrash, NoChangeBeginsWithoutABackup) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "a.grv", R"({"files": [{"name": "a.txt", "text": "first"}]})");
    const std::string before = testkit::ReadFile(path);
    // A folder with the backup's name keeps the backup file from being created. Both changes must
    // then be refused, because there would be nothing to undo them with.
    ASSERT_TRUE(Quillmar::File::CreateDirectory((path + ".writeCacheBackup").c_str(), false));
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        ZFileFileHandle file = nullptr;
        EXPECT_FALSE(ZFileCreateFile("b.txt", 1, archive.handle, &file));
        EXPECT_EQ(ZFileDeleteFile("a.txt", archive.handle), 0);
    }
    EXPECT_TRUE(testkit::ReadFile(path) == before);
}

// A write that cannot finish (here: a stored file the listfile does not name, so the hash table cannot be
// rebuilt) puts the saved bytes back instead of leaving a half-written archive.
TEST(ArchiveWriterCrash, AFailedWriteIsUndoneFromTheBackup) {
    testkit::TempDir dir;
    const std::string path =
        Generate(dir, "a.grv", R"({"listfile": false, "files": [{"name": "a.txt", "text": "first"}]})");
    const std::string before = testkit::ReadFile(path);
    // A bare handle, because this close is expected to fail and the Archive destructor expects
    // success.
    ZFileArchiveHandle archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_ARCHIVE_WRITE, &archive));
    // Adding the file still succeeds; the failure shows at the close, when the tables are rebuilt.
    EXPECT_TRUE(Create(archive, "b.txt", "second", 6));
    EXPECT_FALSE(ZFileCloseArchive(archive));
    EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
    EXPECT_TRUE(testkit::ReadFile(path) == before);
}

}  // namespace

namespace {

// The new contents have the same length as the old ones. after.txt was generated behind both
// files, so a rewrite that ran past its space would damage it.
TEST(ArchiveWriter, FilesRewrittenInPlaceKeepTheirSpace) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "a.grv", R"({"files": [{"name": "plain.txt", "text": "0123456789"},
      {"name": "z.bin", "form": "zlib", "size": 20000, "seed": 1}, {"name": "after.txt", "text": "behind"}]})");
    const std::string rewritten = Bytes(20000, 5, false);
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        for (const auto& [name, data] : {std::pair<const char*, std::string>{"plain.txt", "abcdefghij"},
                                         std::pair<const char*, std::string>{"z.bin", rewritten}}) {
            ZFileFileHandle file = nullptr;
            ASSERT_EQ(ZFileOpenFileEx(name, IOOPEN_IN_PLACE, archive.handle, &file), 1) << name;
            EXPECT_TRUE(ZFileWriteFile(file, data.data(), uint32_t(data.size()))) << name;
            // The whole length was written by the first call, and a further byte must be refused.
            EXPECT_FALSE(ZFileWriteFile(file, "x", 1)) << name << ": one write from the start only";
            EXPECT_TRUE(ZFileCloseFile(file)) << name;
        }
    }
    Archive archive(path);
    EXPECT_EQ(Load("plain.txt", archive.handle), "abcdefghij");
    EXPECT_TRUE(ReadsBack("z.bin", archive.handle, rewritten));
    EXPECT_EQ(Load("after.txt", archive.handle), "behind");
}

// The end of the archive belongs to one appending file at a time; a second one on the same thread would
// wait for itself, so its write fails instead.
TEST(ArchiveWriter, ASecondAppendOnTheSameThreadFailsInsteadOfWaiting) {
    testkit::TempDir dir;
    const std::string path = Seed(dir, "seed.grv", 1);
    // Two halves of 1024 bytes, so that the second file can try to write while the first is still
    // open.
    const std::string a = Bytes(2048, 1, false);
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        ZFileFileHandle first = nullptr, second = nullptr;
        ASSERT_TRUE(ZFileCreateFile("a.bin", uint32_t(a.size()), archive.handle, &first));
        // The first write claims the end of the archive, not the creation: b.bin can still be
        // created below.
        EXPECT_TRUE(ZFileWriteFile(first, a.data(), 1024));
        ASSERT_TRUE(ZFileCreateFile("b.bin", 100, archive.handle, &second));
        EXPECT_FALSE(ZFileWriteFile(second, a.data(), 100));
        // The refused write must not have disturbed the file that holds the end.
        EXPECT_TRUE(ZFileWriteFile(first, a.data() + 1024, 1024));
        EXPECT_TRUE(ZFileCloseFile(first));
        // No result is expected, since none of the 100 announced bytes was written. What matters
        // is that b.bin gets neither an entry nor a line in the listfile.
        ZFileCloseFile(second);
    }
    Archive archive(path);
    EXPECT_TRUE(ReadsBack("a.bin", archive.handle, a));
    EXPECT_EQ(ZFileExists("b.bin", archive.handle), 0);
    EXPECT_EQ(Load("(listfile)", archive.handle), "a.bin\r\n");
}

// Four threads create five files each through one handle. The pieces of 333 bytes give the threads
// many chances to mix their data if they did not wait for each other.
TEST(ArchiveWriterConcurrency, ThreadsAppendingToOneArchiveTakeTurns) {
    testkit::TempDir dir;
    const std::string path = Seed(dir, "seed.grv", 3);
    constexpr int kThreads = 4, kFiles = 5;
    auto name = [](int t, int i) { return "t" + std::to_string(t) + "\\f" + std::to_string(i); };
    // Sizes run from 700 to 6700 bytes, the odd files are random, and the seed t * 10 + i differs
    // for each of the twenty files, so data ending up in the wrong file would be noticed.
    auto data = [](int t, int i) { return Bytes(700 + 1500 * i, uint32_t(t * 10 + i), (i & 1) != 0); };
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kFiles; ++i)
                    EXPECT_TRUE(Create(archive.handle, name(t, i), data(t, i), 333));
            });
        // Joined inside the scope, because the archive must not be closed under a running thread.
        for (auto& thread : threads) thread.join();
    }
    Archive archive(path, 1, 0x800 | 0x400);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i)
            EXPECT_TRUE(ReadsBack(name(t, i).c_str(), archive.handle, data(t, i)));
}

}  // namespace

namespace {

// The stored form of written sectors: the offset table with its checksum word, and a checksum table
// only where a sector's compression carries no check of its own (zlib does).
TEST(ArchiveWriter, WrittenSectorsHaveTheirTables) {
    testkit::TempDir dir;
    const std::string path = Seed(dir, "seed.grv", 1);  // 512-byte sectors
    const std::string packed = Bytes(1500, 1, false), stored = Bytes(1500, 2, true),
                      one = Bytes(512, 3, false);
    {
        Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
        EXPECT_TRUE(Create(archive.handle, "packed.bin", packed, 100));
        EXPECT_TRUE(Create(archive.handle, "stored.bin", stored, 1500));
        EXPECT_TRUE(Create(archive.handle, "one.bin", one, 512));
    }
    const std::string bytes = testkit::ReadFile(path);
    Archive archive(path);
    // Gives the entry by value and returns the archive reference at once.
    auto entry = [&](const char* name) {
        ZFileArchiveHandle found = 0;
        ArchiveRecord* record = nullptr;
        BlockEntry e{};
        EXPECT_TRUE(ZFileGetFileEntry(name, nullptr, archive.handle, 0, &found, &record, &e)) << name;
        if (record) ReleaseArchive(record);
        return e;
    };
    // Reads word i of a file's offset table straight from the host file. Adding filePos alone is
    // enough because this archive has no prefix.
    auto word = [&](const BlockEntry& e, int i) {
        return Get32(reinterpret_cast<const uint8_t*>(bytes.data()) + e.filePos + 4 * i);
    };
    const BlockEntry p = entry("packed.bin");
    // 1500 bytes make sectors of 512, 512 and 476. Words 0 to 3 bound the sectors and word 4 ends
    // the checksum table, so the first sector begins after 5 * 4 = 20 bytes.
    EXPECT_EQ(word(p, 0), 20u) << "three sectors: five words of table";
    EXPECT_EQ(word(p, 4), word(p, 3)) << "zlib sectors need no checksum table";
    // Word 4 is also the end of the stored file.
    EXPECT_EQ(uint64_t(p.compressedSize), uint64_t(word(p, 4)));
    const BlockEntry s = entry("stored.bin");
    EXPECT_EQ(word(s, 3), 20u + 1500u) << "incompressible sectors are stored as they are";
    EXPECT_GT(word(s, 4), word(s, 3)) << "and get checksums";
    EXPECT_EQ(s.flags & BLOCK_SECTOR_CHECKSUMS, uint32_t(BLOCK_SECTOR_CHECKSUMS));
    // 512 bytes fill just one sector, which is stored as a single unit and without the checksum
    // flag.
    const BlockEntry o = entry("one.bin");
    EXPECT_EQ(o.flags & (BLOCK_SINGLE_UNIT | BLOCK_SECTOR_CHECKSUMS), uint32_t(BLOCK_SINGLE_UNIT));
    EXPECT_TRUE(ReadsBack("packed.bin", archive.handle, packed));
    EXPECT_TRUE(ReadsBack("stored.bin", archive.handle, stored));
    EXPECT_TRUE(ReadsBack("one.bin", archive.handle, one));
}

// Deletes the only file, so that nothing is left for the attributes to describe, once with plain
// and once with compressed tables.
TEST(ArchiveWriter, NothingToRecordMakesNoAttributesFile) {
    testkit::TempDir dir;
    // Compressed tables stay compressed, down to a block table of no entries.
    for (const char* compress : {"false", "true"}) {
        const std::string path = Generate(dir, std::string("a-") + compress + ".grv",
                                          std::string(R"({"compressTables": )") + compress +
                                              R"(, "files": [{"name": "a.txt", "text": "x"}]})");
        {
            Archive archive(path, 1, ZFILE_ARCHIVE_WRITE);
            EXPECT_EQ(ZFileDeleteFile("a.txt", archive.handle), 1);
        }
        Archive archive(path);
        EXPECT_EQ(ZFileExists("(attributes)", archive.handle), 0) << compress;
        EXPECT_EQ(ZFileExists("a.txt", archive.handle), 0) << compress;
        // Load gives "<failed>" for a file it cannot read, so the empty string shows that the
        // listfile is there and has no lines.
        EXPECT_EQ(Load("(listfile)", archive.handle), "") << compress;
    }
}

}  // namespace

namespace {

// Version 0 has no high position words: data beyond 4 GiB cannot be described, and the write is undone.
TEST(ArchiveWriter, AVersion0ArchiveCannotHoldDataBeyond4GiB) {
    testkit::TempDir dir;
    const std::string path = Seed(dir, "seed.grv", 0);
    const std::string before = testkit::ReadFile(path);
    ZFileArchiveHandle archive = 0;
    // A bare handle again, since the close has to fail.
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_ARCHIVE_WRITE, &archive));
    ASSERT_TRUE(Create(archive, "a.txt", "far away", 8));
    ArchiveRecord* record = GetArchivePtr(false, archive);
    // Only a.txt has an entry so far; the listfile and the attributes are added at the close.
    ASSERT_EQ(record->blocks.size(), 1u);
    // 5 GiB, which needs more than the 32 bits a version 0 position has. Changing the entry in
    // memory avoids writing a file of that size.
    record->blocks[0].filePos = uint64_t(5) << 30;  // as if the file lay there
    EXPECT_FALSE(ZFileCloseArchive(archive));
    // The close fails while writing the tables, and the bytes saved in the backup are put back
    // before it is removed.
    EXPECT_TRUE(testkit::ReadFile(path) == before);
    EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
}

}  // namespace
