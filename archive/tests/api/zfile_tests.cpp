/*
 * Drives the ZFile API against archives that Generate builds in a temporary folder from short JSON
 * descriptions, covering opening, handles, reads of sound and damaged data, name search,
 * enumeration, tables and threads. The usual path is to generate, open through an Archive object,
 * Load by name and compare with the plain contents that Generate leaves beside the archive.
 * Failures are judged by the error records, a linked list with the newest first, so a check on
 * them has to come before the next call that may record something. Handle 0 searches the open
 * archives of the whole process, which makes open archives state shared between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "GrvArchive.h"
#include "archive/api/ZFile.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Memory.h"
#include "base/Using.h"
#include "testkit/testkit.h"

namespace {

using namespace System_Grevo;

using grvtest::Archive;
using grvtest::Generate;
using grvtest::Load;

// The head of the list is the newest record and m_next leads to older ones; it is null when
// nothing has been recorded yet.
const Quillmar::Error::ErrorRecord* LastError() { return Quillmar::Error::GetRecords(); }

::testing::AssertionResult LastErrorIs(int32_t code, const std::string& text) {
    // Looks at the newest record alone and wants its whole text, code and category 4 to match. The
    // failure message carries what was found, so a mismatch can be read from the test log.
    const auto* r = LastError();
    if (!r) return ::testing::AssertionFailure() << "no error recorded";
    if (r->m_code != code || r->m_category != 4 || text != r->m_message)
        return ::testing::AssertionFailure()
               << "got " << r->m_code << "/" << r->m_category << " \"" << r->m_message << "\"";
    return ::testing::AssertionSuccess();
}

// One file for each way of storing data. Against 4096-byte sectors, 20000 bytes make four full
// sectors and one of 3616, 9000 make two and one of 808, and 3000 stay below one sector, so short
// last sectors are covered too. The position in this list is the suffix of the file with the plain
// contents.
const char* kForms = R"([
  {"name": "plain.txt", "text": "stored as it is"},
  {"name": "Data\\zlib.bin", "form": "zlib", "size": 20000, "seed": 1},
  {"name": "Data\\crypt.bin", "form": "zlib", "encrypt": true, "size": 9000, "seed": 2},
  {"name": "Data\\adjusted.bin", "form": "zlib", "encrypt": true, "adjusted": true, "size": 9000, "seed": 3},
  {"name": "single.bin", "form": "single", "size": 3000, "seed": 4},
  {"name": "single-crypt.bin", "form": "single", "encrypt": true, "adjusted": true, "size": 3000, "seed": 5},
  {"name": "sums.bin", "form": "zlib", "checksums": true, "size": 17000, "seed": 6},
  {"name": "empty.txt", "text": ""}
])";
// Must keep the order of kForms: the same index picks the name to load and the suffix of the file
// to compare with.
const char* kFormNames[] = {"plain.txt",  "Data\\zlib.bin",   "Data\\crypt.bin", "Data\\adjusted.bin",
                            "single.bin", "single-crypt.bin", "sums.bin",        "empty.txt"};

TEST(ZFileArchive, EveryVersionAndPlacementOpensAndReads) {
    testkit::TempDir dir;
    // The placement is a piece of JSON set in front of "files", so a piece that is not empty has
    // to end with its own comma. base and userData are the positions expected in the record: a
    // prefix of 512 bytes moves the archive to 512, while the user-data case starts the archive at
    // 0x200 and has the user data at 12.
    struct Case {
        int version;
        const char* placement;
        uint64_t base;
        uint64_t userData;
    } cases[] = {{0, "", 0, 0},
                 {1, "", 0, 0},
                 {3, "", 0, 0},
                 {1, R"("prefix": 512,)", 512, 0},
                 {3, R"("prefix": 512,)", 512, 0},
                 {1, R"("userData": true,)", 0x200, 12},
                 {3, R"("compressTables": true,)", 0, 0},
                 {3, R"("extended": true,)", 0, 0}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "a" + std::to_string(n++) + ".grv";
        // For the fourth case this yields {"version": 1, "prefix": 512,"files": [...]}.
        const std::string path = Generate(dir, name,
                                          std::string("{\"version\": ") + std::to_string(c.version) + ", " +
                                              c.placement + "\"files\": " + kForms + "}");
        Archive archive(path, 1, 0x800 | 0x400);
        ASSERT_NE(archive.handle, 0u) << name;
        ArchiveRecord* record = GetArchivePtr(false, archive.handle);
        EXPECT_EQ(record->archiveBase, c.base) << name;
        EXPECT_EQ(record->userDataPos, c.userData) << name;
        EXPECT_EQ(record->sectorSize, 4096u);
        for (size_t i = 0; i < std::size(kFormNames); ++i)
            EXPECT_EQ(Load(kFormNames[i], archive.handle), testkit::ReadFile(path + "." + std::to_string(i)))
                << name << " " << kFormNames[i];
    }
}

TEST(ZFileArchive, OpenFailures) {
    testkit::TempDir dir;
    // Starts at a value other than 0, so the check after the first failed open shows that the open
    // itself cleared it.
    ZFileArchiveHandle h = 1;
    const std::string missing = dir / "missing.grv";
    EXPECT_FALSE(ZFileOpenArchive(missing.c_str(), 1, 0x800, &h));
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(LastErrorIs(2, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - " + missing));

    const std::string tiny = dir / "tiny.grv";
    // The four signature bytes and 30 zero bytes, 34 in all: a matching signature alone does not
    // make an archive. The zeros need the count constructor, since a literal would end at the
    // first one.
    testkit::WriteFile(tiny, std::string("GRV\x1a", 4) + std::string(30, '\0'));
    EXPECT_FALSE(ZFileOpenArchive(tiny.c_str(), 1, 0x800, &h));
    EXPECT_TRUE(LastErrorIs(108, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + tiny));

    const std::string good = Generate(dir, "good.grv", R"({"files": [{"name": "a", "text": "x"}]})");
    // A handle keeps the priority in its top 16 bits, so 0xFFFF is the largest that fits and
    // 0x10000 needs a 17th bit. The archive itself is good, which leaves the priority as the
    // reason for the refusal.
    EXPECT_FALSE(ZFileOpenArchive(good.c_str(), 0x10000, 0x800, &h))
        << "the priority does not fit the handle";
    EXPECT_EQ(LastError()->m_code, 87);

    // A v3 header whose digest is wrong is no header; with repair off the search goes on and finds none.
    const std::string bad = Generate(
        dir, "bad.grv", R"({"version": 3, "badHeaderDigest": true, "files": [{"name": "a", "text": "x"}]})");
    EXPECT_FALSE(ZFileOpenArchive(bad.c_str(), 1, 0x800, &h));
    EXPECT_TRUE(LastErrorIs(108, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + bad));
    // The digest failure is recorded before the search gives up, so it sits one step below the
    // newest record.
    const auto* hash = LastError()->m_next;
    ASSERT_NE(hash, nullptr);
    EXPECT_STREQ(hash->m_message,
                 ("System_ZFile::s_OpenArchive - Failed to validate archive header hash - " + bad).c_str());

    // A user-data header that points at itself ends the search instead of looping.
    const std::string loop = dir / "loop.grv";
    // The explicit length of 12 keeps the embedded zero bytes. Bytes 8 to 11 are zero, so the
    // header sends the search to offset 0 from itself, which is where it already stands.
    std::string bytes("GRV\x1b\x04\0\0\0\0\0\0\0", 12);
    bytes += std::string(600, 'u');
    testkit::WriteFile(loop, bytes);
    EXPECT_FALSE(ZFileOpenArchive(loop.c_str(), 1, 0x800, &h));
    EXPECT_EQ(LastError()->m_code, 108);
}

// Run on its own by FirstArchiveOfAProcess, in a process that has opened no archive before.
TEST(ZFileArchive, DISABLED_FirstHandle) {
    // The expected value depends on a serial that runs through the whole process, so it holds just
    // for the first open. The DISABLED_ prefix keeps the test out of an ordinary run, where other
    // tests would have opened archives already.
    testkit::TempDir dir;
    const std::string path = Generate(dir, "f.grv", R"({"files": [{"name": "a", "text": "x"}]})");
    Archive archive(path);
    // Read from the top, the handle is the priority 0x0001, the byte 0xFF, the 32-bit serial
    // 0x80000000 and the low byte 0x01.
    EXPECT_EQ(archive.handle, 0x0001FF8000000001u);
}

TEST(ZFileArchive, FirstArchiveOfAProcess) {
    // Starts this same test program again through Linux's /proc/self/exe, which gives the handle
    // serial a fresh process. The filter alone would not run the test, because its name is marked
    // as disabled; the second option allows it.
    auto run = testkit::Run({"/proc/self/exe", "--gtest_filter=ZFileArchive.DISABLED_FirstHandle",
                             "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.status, 0) << run.output;
    // An exit status of 0 can also come from a filter that matches nothing, so the output has to
    // show that one test really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(ZFileArchive, LastOfTwoArchives) {
    testkit::TempDir dir;
    const std::string first =
        testkit::ReadFile(Generate(dir, "1.grv", R"({"files": [{"name": "a", "text": "first"}]})"));
    const std::string second =
        testkit::ReadFile(Generate(dir, "2.grv", R"({"files": [{"name": "a", "text": "second"}]})"));
    const std::string both = dir / "both.grv";
    // Pads the first archive to a multiple of 512 so that the second starts where the search
    // looks. With a first size of 700 the padding is 512 - 188 = 324 and the second starts at
    // 1024. The outer remainder makes the padding 0, not 512, when the size is a multiple already.
    testkit::WriteFile(both, first + std::string((512 - first.size() % 512) % 512, '\0') + second);
    Archive plain(both);
    EXPECT_EQ(Load("a", plain.handle), "first");
    // The bit 0x20 on top of 0x800 selects the last archive in the file; the plain open above
    // stops at the first.
    Archive last(both, 1, 0x820);
    EXPECT_EQ(Load("a", last.handle), "second");
    // The same rounding written another way: (700 + 511) / 512 * 512 = 1024.
    EXPECT_EQ(GetArchivePtr(false, last.handle)->archiveBase, (first.size() + 511) / 512 * 512);
}

TEST(ZFileArchive, ModuleUsesTheBaseModules) {
    const Quillmar::Using::ModuleRecord* grevo = Quillmar::Using::FindModule("Quillmar::Grevo");
    ASSERT_NE(grevo, nullptr);
    EXPECT_GT(grevo->m_useCount, 0) << "a global use";
    std::vector<std::string> uses;
    // An edge stores the index of the used module and not its name, so each candidate name is
    // looked up and compared by index. A module that is not registered gives null and is passed
    // over, which then shows as a missing name in the comparison.
    for (const Quillmar::Using::Edge* e = grevo->m_uses; e; e = e->m_next) {
        for (const char* name : {"Quillmar::Memory", "Quillmar::File", "Quillmar::ThreadLocalStorage",
                                 "System_Grevo::IOStackManager"}) {
            const auto* used = Quillmar::Using::FindModule(name);
            if (used && used->m_index == e->m_module) uses.push_back(name);
        }
    }
    // Sorting makes the check independent of the order of the edges. Two edges to one module would
    // list it twice and still fail.
    std::sort(uses.begin(), uses.end());
    EXPECT_EQ(uses,
              (std::vector<std::string>{"Quillmar::File", "Quillmar::Memory", "Quillmar::ThreadLocalStorage",
                                        "System_Grevo::IOStackManager"}));
    EXPECT_TRUE(Quillmar::Using::CheckCycles("Quillmar::Grevo"));
}

TEST(ZFileArchive, HandlesAndClosing) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "h.grv", R"({"files": [{"name": "a.txt", "text": "alpha"}]})");
    ZFileArchiveHandle first = 0, second = 0;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0x800, &first));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0x800, &second));
    // The asserts cut the handle into its fields: bits 48 and up hold the priority, bits 40 to 47
    // read 0xFF, and bits 8 to 39 hold the serial, which grows by one from one open to the next.
    // Since the serial lies below the priority, comparing handles as plain numbers orders them by
    // priority first and by age second.
    EXPECT_EQ(first >> 48, 1u);
    EXPECT_EQ((first >> 40) & 0xFF, 0xFFu) << "the serial's top bit is set";
    EXPECT_EQ(((second >> 8) & 0xFFFFFFFF) - ((first >> 8) & 0xFFFFFFFF), 1u);
    EXPECT_EQ(GetArchivePtr(false, first)->handle, first);
    EXPECT_GT(second, first) << "the later archive of one priority sorts higher";
    // Has room for 256 handles, the most that AllSlotsInUse lets be open at once.
    ZFileArchiveHandle open[256];
    const uint32_t count = GetOpenArchiveHandles(open);
    // At least the two opened here must be listed, since other archives of the process may be open
    // as well. The strict greater-than below asks for descending order, so the highest priority,
    // and within it the latest open, comes first.
    ASSERT_GE(count, 2u);
    EXPECT_TRUE(std::is_sorted(open, open + count, [](uint64_t a, uint64_t b) { return a > b; }));

    // An open file keeps the record alive: a second close is stale, and the file still reads.
    ZFileFileHandle file = nullptr;
    // The steps from here depend on their order. The first close makes the handle stale while the
    // file still holds the record, so the second close can name the path in its error. Closing the
    // file lets go of the record, and the third close then fails earlier, inside GetArchivePtr,
    // which has no path to report. The code is 6 both times, so the text tells the two states
    // apart.
    ASSERT_EQ(ZFileOpenFileEx("a.txt", 0u, first, &file), 1);
    ASSERT_TRUE(ZFileCloseArchive(first));
    EXPECT_FALSE(ZFileCloseArchive(first));
    EXPECT_TRUE(LastErrorIs(6, "ZFileCloseArchive - Stale Archive Handle - " + path));
    char text[8] = {};
    uint32_t got = 0;
    // Asks for 8 bytes of a file that has 5: the read succeeds and got says how many arrived.
    EXPECT_TRUE(ZFileReadFile(file, text, sizeof(text), &got));
    EXPECT_EQ(std::string(text, got), "alpha");
    EXPECT_TRUE(ZFileCloseFile(file));
    EXPECT_FALSE(ZFileCloseArchive(first)) << "destroyed with the file's close";
    EXPECT_TRUE(LastErrorIs(6, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE"));
    EXPECT_EQ(GetArchivePtr(true, 0), nullptr);
    EXPECT_TRUE(ZFileCloseArchive(second));
}

TEST(ZFileArchive, AllSlotsInUse) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "s.grv", R"({"files": [{"name": "a", "text": "x"}]})");
    // The loop ends at the first refused open. Its own bound of 300 lies above the 256 slots, so
    // it also ends if the opens were never refused. Flags of 0 leave the tables unread, which
    // keeps each open cheap.
    std::vector<ZFileArchiveHandle> handles;
    ZFileArchiveHandle h = 0;
    while (handles.size() < 300 && ZFileOpenArchive(path.c_str(), 1, 0, &h)) handles.push_back(h);
    // An upper limit and not an exact count, because an archive held elsewhere in the process
    // takes a slot too.
    EXPECT_LE(handles.size(), 256u);
    // Has to come before the closes, while the refused open is still the newest record.
    EXPECT_TRUE(LastErrorIs(2201, "ZFileOpenArchive - Out of Archive Handles - " + path));
    for (ZFileArchiveHandle each : handles) EXPECT_TRUE(ZFileCloseArchive(each));
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, 0, &h)) << "every slot is free again";
    EXPECT_TRUE(ZFileCloseArchive(h));
}

TEST(ZFileRead, DamagedStoredData) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "d.grv", R"({"files": [
      {"name": "badsum.bin", "form": "zlib", "checksums": true, "badChecksum": true, "size": 9000, "seed": 7},
      {"name": "badtable.bin", "form": "zlib", "badTable": true, "size": 9000, "seed": 8},
      {"name": "ok.bin", "form": "zlib", "size": 9000, "seed": 9}]})");
    Archive archive(path);
    // Set to true so that the false expected below can only come from Load.
    bool ok = true;
    Load("badsum.bin", archive.handle, &ok);
    EXPECT_FALSE(ok);
    bool sawTransform = false;
    // The cause lies below the records that the outer layers add, so the whole list is searched
    // for it.
    for (const auto* r = LastError(); r; r = r->m_next)
        if (r->m_code == 1006 &&
            std::strstr(r->m_message, "System_Grevo::SectorReadHandler::ProcessSectors - transform error 2,"))
            sawTransform = true;
    EXPECT_TRUE(sawTransform);
    // Does nothing once the record has been found; otherwise it prints each record to show what
    // was reported instead.
    for (const auto* r = LastError(); r && !sawTransform; r = r->m_next)
        ADD_FAILURE() << r->m_code << " " << r->m_message;
    // The newest record belongs to the outermost call. It carries code 0 and just names the call,
    // the file and the archive; the codes that explain the failure are further down.
    EXPECT_EQ(LastError()->m_code, 0);
    EXPECT_EQ(std::string(LastError()->m_message), "ZFileReadFile - badsum.bin - " + path);

    Load("badtable.bin", archive.handle, &ok);
    EXPECT_FALSE(ok);
    bool sawValidate = false;
    for (const auto* r = LastError(); r; r = r->m_next)
        if (r->m_code == 104 &&
            std::strstr(r->m_message,
                        "System_Grevo::SectorReadHandler::ValidateSectorTable - fail to validate 2 "))
            sawValidate = true;
    EXPECT_TRUE(sawValidate);
    // Damage is confined to the entry that has it: the third file of the same archive reads in
    // full after two failed ones.
    EXPECT_EQ(Load("ok.bin", archive.handle), testkit::ReadFile(path + ".2"));
}

TEST(ZFileRead, ChunkDigestsOfTheStoredData) {
    testkit::TempDir dir;
    const std::string path =
        Generate(dir, "m.grv", std::string(R"({"version": 3, "rawChunk": 4096, "files": )") + kForms + "}");
    {
        Archive archive(path);
        // Confirms that the digests are in force before the files are read; with a chunk size of 0
        // the loop would show nothing about them.
        EXPECT_EQ(GetArchivePtr(false, archive.handle)->rawChunkSize, 4096u);
        for (size_t i = 0; i < std::size(kFormNames); ++i)
            EXPECT_EQ(Load(kFormNames[i], archive.handle), testkit::ReadFile(path + "." + std::to_string(i)))
                << kFormNames[i];
    }
    // A smaller chunk of 1024 bytes here, and a wrong digest over data that is itself intact in
    // its description, so the digest check is what has to stop the read.
    const std::string bad = Generate(dir, "b.grv", R"({"version": 3, "rawChunk": 1024, "files": [
      {"name": "z.bin", "form": "zlib", "size": 9000, "seed": 2, "badChunk": true}]})");
    Archive archive(bad);
    bool ok = true;
    Load("z.bin", archive.handle, &ok);
    EXPECT_FALSE(ok) << "a damaged digest fails the read while repair is off";
    bool sawDigest = false;
    for (const auto* r = LastError(); r; r = r->m_next) sawDigest = sawDigest || r->m_code == 1006;
    EXPECT_TRUE(sawDigest) << LastError()->m_message;
}

TEST(ZFileRead, TablesAndSizesThatCannotHold) {
    testkit::TempDir dir;
    // 12000 random bytes span three sectors of 4096, the last one with 3808. Random data does not
    // shrink under zlib.
    const std::string path = Generate(dir, "o.grv", R"({"files": [
      {"name": "oversized.bin", "form": "zlib", "oversizedSector": true, "random": true, "size": 12000,
       "seed": 12}]})");
    Archive archive(path);
    bool ok = true;
    Load("oversized.bin", archive.handle, &ok);
    EXPECT_FALSE(ok) << "a sector that stores more than it expands to";
    bool sawValidate = false;
    // The digit after "fail to validate" tells which check refused the table: 1 for a sector that
    // is too large, while the damaged table in DamagedStoredData gives 2.
    for (const auto* r = LastError(); r; r = r->m_next)
        if (r->m_code == 104 &&
            std::strstr(r->m_message,
                        "System_Grevo::SectorReadHandler::ValidateSectorTable - fail to validate 1 "))
            sawValidate = true;
    EXPECT_TRUE(sawValidate);
}

// Files of 1 to 3 bytes in sectors store an offset table one word shorter than the table the reader asks
// for; the chunk digests check the stored part of such a read.
TEST(ZFileRead, SmallFilesInArchivesWithChunkDigests) {
    testkit::TempDir dir;
    // The fourth file, with 4 bytes, lies just outside the range of the special case and shows
    // that the ordinary path still holds.
    const std::pair<const char*, const char*> files[] = {
        {"one", "1"}, {"two", "22"}, {"three", "333"}, {"four", "4444"}};
    std::string list;
    // Builds entries such as {"name": "one", "form": "zlib", "text": "1"} and puts a comma before
    // each one except the first.
    for (const auto& [name, text] : files)
        list += std::string(list.empty() ? "" : ", ") + R"({"name": ")" + name +
                R"(", "form": "zlib", "text": ")" + text + R"("})";
    // A chunk of 4096 bytes is larger than such a small stored file, so its one chunk is partial.
    // Chunks of 4 bytes cut the same data into many pieces, with the shortened table ending on
    // another chunk than the longer one would.
    for (const char* chunk : {"4096", "4"}) {
        const std::string path =
            Generate(dir, std::string("s") + chunk + ".grv",
                     std::string(R"({"version": 3, "rawChunk": )") + chunk + R"(, "files": [)" + list + "]}");
        Archive archive(path);
        for (const auto& [name, text] : files)
            EXPECT_EQ(Load(name, archive.handle), text) << name << " with chunks of " << chunk;
    }
}

// 8 MiB of zeros under the zero-run coder and zlib take about 100 stored bytes as one unit: far beyond
// what zlib alone reaches, and a valid file.
TEST(ZFileRead, ZerosStoredSparseThenZlib) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "z.grv", R"({"version": 3, "sectorShift": 12, "files": [
      {"name": "single.bin", "form": "single", "compression": "sparse-zlib", "zeros": 8388608},
      {"name": "sectors.bin", "form": "zlib", "compression": "sparse-zlib", "zeros": 8388608}]})");
    const std::string zeros(8388608, '\0');
    Archive archive(path);
    ArchiveRecord* record = GetArchivePtr(false, archive.handle);
    for (uint32_t index : {0u, 1u}) {
        BlockEntry entry;
        ASSERT_TRUE(GetBlockEntry(record, &entry, index));
        // A ratio above 10000 means that the 8388608 bytes are stored in at most 838. Without this
        // check a change to the generator could turn the test into an ordinary read.
        EXPECT_GT(entry.fileSize, entry.compressedSize * 10000) << "the fixture is that dense";
    }
    for (const char* name : {"single.bin", "sectors.bin"}) {
        EXPECT_TRUE(Load(name, archive.handle) == zeros) << name << " read whole";
        ZFileFileHandle file = nullptr;
        ASSERT_EQ(ZFileOpenFileEx(name, 0u, archive.handle, &file), 1) << name;
        // 65543 bytes is deliberately no power of two, so the reads drift across any sector
        // border. 127 full pieces make 8323961 bytes, the next read brings the last 64647, and one
        // more returns 0. The filling of 'x' keeps bytes that the first read failed to write from
        // passing as zeros.
        std::string piece(65536 + 7, 'x');
        uint64_t total = 0;
        bool allZero = true;
        // got starts at 1 only to enter the loop. A read at the end succeeds with a count of 0,
        // and that ends it.
        for (uint32_t got = 1; got;) {
            ASSERT_TRUE(ZFileReadFile(file, piece.data(), uint32_t(piece.size()), &got))
                << name << " " << total;
            allZero = allZero && piece.compare(0, got, zeros, 0, got) == 0;
            total += got;
        }
        EXPECT_EQ(total, zeros.size()) << name << " read in pieces";
        EXPECT_TRUE(allZero) << name;
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

// Newest first: each record's code and the start of its text.
struct Rec {
    int32_t code;
    std::string text;
};
::testing::AssertionResult NewestRecordsAre(const std::vector<Rec>& want) {
    // Walks the wanted list and the recorded one side by side. The recorded text only has to begin
    // with the wanted text, which lets a test leave out a variable tail. When the records run out,
    // r stays null and the rest count as mismatches shown as "(none)". Older records beyond the
    // wanted ones are ignored. The report collects every pair and marks the wrong ones with "!".
    std::string seen;
    bool match = true;
    const auto* r = LastError();
    for (size_t i = 0; i < want.size(); ++i, r = r ? r->m_next : nullptr) {
        const bool same = r && r->m_code == want[i].code && r->m_category == 4 &&
                          std::string(r->m_message).rfind(want[i].text, 0) == 0;
        match = match && same;
        seen += std::string("\n  ") + (same ? "  " : "! ") +
                (r ? std::to_string(r->m_code) + " \"" + r->m_message + "\"" : "(none)") + "  want " +
                std::to_string(want[i].code) + " \"" + want[i].text + "\"";
    }
    if (match) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << seen;
}

// A failing read of an archive that streaming does not serve: the file's handler refuses the repair of a
// non-streamed file, the read says so, and the archived-file layer's refusal and range error follow. Entries
// whose sizes or positions cannot hold open, and fail at the read.
TEST(ZFileRead, RecordsOfAFailedRead) {
    testkit::TempDir dir;
    // The position 4294967040 is 2^32 - 256, far past the end of this small archive.
    // 18446744073709551552 is 2^64 - 64, where adding 64 or more wraps round to a small number.
    // The two false sizes are the largest 64-bit and the largest 32-bit value.
    const std::string path = Generate(dir, "f.grv", R"({"version": 3, "extended": true, "files": [
      {"name": "past.txt", "text": "short", "filePos": 4294967040},
      {"name": "badsum.bin", "form": "zlib", "checksums": true, "badChecksum": true, "size": 9000, "seed": 7},
      {"name": "table.bin", "form": "zlib", "size": 9000, "seed": 8, "filePos": 4294967040},
      {"name": "position.bin", "form": "zlib", "size": 9000, "seed": 9, "filePos": 18446744073709551552},
      {"name": "position.txt", "text": "plain", "filePos": 18446744073709551552},
      {"name": "size.bin", "form": "zlib", "size": 9000, "seed": 10, "fileSize": 18446744073709551615},
      {"name": "claim.bin", "form": "single", "compression": "sparse-zlib", "zeros": 8388608,
       "fileSize": 4294967295}]})");
    Archive archive(path, 1, 0x800 | 0x400);
    // Builds the record of a handler that is switched off. The handler's name is the one part that
    // differs between the layers, so both refusals of a read come from here.
    auto refusal = [&](const char* handler, const char* name) {
        return Rec{104, std::string("'Quillmar::Grevo::GrvErrorHandler::") + handler +
                            "' error handler disabled for '" + path + " # " + name + "'."};
    };
    const std::string grevoRead = "System_Grevo::grevo_read - fail to repair offset 0 amount ";
    const std::string table =
        "System_Grevo::SectorReadHandler::InitializeSectorTable - fail to read sector table";
    // The cases fall into two groups. When the sector table cannot be read, the failure stops in
    // InitializeAndRead and leaves two records with no refusal between them. When the data itself
    // fails, ReadData asks the handler for non-streamed files first, so its refusal sits between
    // the code 87 record and the cause.
    struct Case {
        const char* name;
        std::vector<Rec> below;  // the records under the archived-file layer's refusal, newest first
    } cases[] = {
        {"past.txt",
         {{87,
           "System_Grevo::GrevoReadHandler::ReadData - fail to repair non-streamed file offset 0 amount 5"},
          refusal("HandleNonStreamableFileError", "past.txt"),
          {104, "System_Grevo::GrevoReadHandler::ReadData - PerformRead error 0 5"}}},
        {"badsum.bin",
         {{87,
           "System_Grevo::SectorReadHandler::ReadData - fail to repair non-streamed file offset 0 amount "
           "9000"},
          refusal("HandleNonStreamableFileError", "badsum.bin"),
          {1006, "System_Grevo::SectorReadHandler::ProcessSectors - transform error 2,"}}},
        {"table.bin",
         {{87, "System_Grevo::SectorReadHandler::InitializeAndRead - fail to repair offset 0 amount 9000"},
          {104, table + " of size:20, streaming:0"}}},
        {"position.bin",
         {{87, "System_Grevo::SectorReadHandler::InitializeAndRead - fail to repair offset 0 amount 9000"},
          {104, table + " of size:20, streaming:0"}}},
        {"position.txt",
         {{87,
           "System_Grevo::GrevoReadHandler::ReadData - fail to repair non-streamed file offset 0 amount 5"},
          refusal("HandleNonStreamableFileError", "position.txt"),
          {104, "System_Grevo::GrevoReadHandler::ReadData - PerformRead error 0 5"}}},
        {"size.bin",
         {{87, "System_Grevo::SectorReadHandler::InitializeAndRead - fail to repair offset 0 amount 9000"},
          {104, table + " of size:8, streaming:0"}}},
        {"claim.bin",
         {{87,
           "System_Grevo::SectorReadHandler::ReadData - fail to repair non-streamed file offset 0 amount "
           "9000"},
          refusal("HandleNonStreamableFileError", "claim.bin"),
          {1006, "System_Grevo::SectorReadHandler::ProcessSectors - transform error 0,"}}},
    };
    for (const Case& c : cases) {
        ZFileFileHandle file = nullptr;
        ASSERT_EQ(ZFileOpenFileEx(c.name, 0u, archive.handle, &file), 1) << c.name << " opens";
        // Each read asks for 9000 bytes, yet the records of the 5-byte files speak of amount 5:
        // the request is cut to the file size before it reaches the handler. For claim.bin the
        // false size is larger than the request, so its amount stays 9000.
        std::string buffer(9000, '\0');
        uint32_t got = 0;
        EXPECT_FALSE(ZFileReadFile(file, buffer.data(), 9000, &got)) << c.name;
        // The three newest records are the same in each case: the API call with code 0, the range
        // error of grevo_read and the refusal of the archived-file layer. The records of the case
        // follow as the older part.
        std::vector<Rec> want = {{0, std::string("ZFileReadFile - ") + c.name + " - " + path},
                                 {87, grevoRead},
                                 refusal("HandleReadGRVFileError", c.name)};
        want.insert(want.end(), c.below.begin(), c.below.end());
        EXPECT_TRUE(NewestRecordsAre(want)) << c.name;
        // Searches the whole list and not just the compared part: the failures of the sector table
        // must not pass through that handler at all.
        for (const auto* r = LastError(); r; r = r->m_next)
            EXPECT_EQ(std::strstr(r->m_message, "HandleInitSectorTableError"), nullptr) << c.name;
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

// A compressed table that does not expand leaves the decompressor's own records, if any, and the open's:
// none of its own beside them.
TEST(ZFileTables, CompressedTableThatDoesNotExpand) {
    testkit::TempDir dir;
    struct Case {
        const char* what;
        const char* options;
        // The first text ends where the path will stand, since the path is not known until the
        // archive has been generated.
        std::vector<Rec> records;  // all those of the open, newest first (the path is appended to the first)
    } cases[] = {
        {"a type byte that names none",
         R"("badTableType": true)",
         {{2200, "OpenArchive - INIT TABLE ERROR - "},
          {0x11, "System_ZComp::Decompress - Unrecognized Compression Type"}}},
        {"twice the entries its data holds",
         R"("hashCountClaim": 32)",
         {{2200, "OpenArchive - INIT TABLE ERROR - "}}},
        {"more entries than its data can expand to",
         R"("hashCountClaim": 16777216)",
         {{2200, "OpenArchive - INIT TABLE ERROR - "}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = Generate(dir, "t" + std::to_string(n++) + ".grv",
                                          std::string(R"({"compressTables": true, )") + c.options +
                                              R"(, "files": [{"name": "a.txt", "text": "a"}]})");
        // Remembers how deep the list was before the open, or -1 when it was empty. Records with a
        // greater depth were made by the open.
        const int32_t mark = LastError() ? LastError()->m_depth : -1;
        ZFileArchiveHandle h = 0;
        EXPECT_FALSE(ZFileOpenArchive(path.c_str(), 1, 0x800, &h)) << c.what;
        std::vector<Rec> want = c.records;
        want[0].text += path;
        EXPECT_TRUE(NewestRecordsAre(want)) << c.what;
        // The comparison above ignores older records, so it would miss an extra one below the
        // wanted ones. Counting down to the remembered depth closes that gap: in the third case
        // exactly one record may be new.
        size_t made = 0;
        for (const auto* r = LastError(); r && r->m_depth > mark; r = r->m_next) ++made;
        EXPECT_EQ(made, want.size()) << c.what << ": no other record";
    }
}

TEST(ZFileRead, PositionsAndEnds) {
    testkit::TempDir dir;
    const std::string path =
        Generate(dir, "p.grv", R"({"files": [{"name": "z.bin", "form": "zlib", "size": 10000, "seed": 3}]})");
    const std::string data = testkit::ReadFile(path + ".0");
    Archive archive(path);
    ZFileFileHandle file = nullptr;
    ASSERT_EQ(ZFileOpenFileEx("z.bin", 0u, archive.handle, &file), 1);
    EXPECT_EQ(ZFileGetFileSize(file), 10000u);
    char byte = 0;
    uint32_t got = 0;
    // Position 4101 lies 5 bytes into the second sector, so the read has to expand that sector and
    // start inside it.
    EXPECT_EQ(ZFileSetFilePointer(file, 4096 + 5), 4101);
    ASSERT_TRUE(ZFileReadFile(file, &byte, 1, &got));
    EXPECT_EQ(byte, data[4101]);
    ASSERT_TRUE(ZFileReadFile(file, &byte, 1, &got));
    EXPECT_EQ(byte, data[4102]) << "the next byte comes from the cached sector";
    std::string rest(20000, '\0');
    // After the two single bytes the position is 4103, so of the 20000 bytes asked for 10000 -
    // 4103 = 5897 arrive, from the rest of the cached sector and the one after it.
    ASSERT_TRUE(ZFileReadFile(file, rest.data(), 20000, &got));
    EXPECT_EQ(rest.substr(0, got), data.substr(4103));
    // At the end of the file the result depends on the count pointer. With one, the read succeeds
    // and reports 0 bytes; without one the caller could not learn of the shortfall, so the read
    // fails.
    EXPECT_TRUE(ZFileReadFile(file, &byte, 1, &got)) << "at the end with a count";
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(ZFileReadFile(file, &byte, 1, nullptr)) << "at the end without one";
    // The position counts from the start of the file and is held at 0 from below. A relative move
    // from the end would have given 9995.
    EXPECT_EQ(ZFileSetFilePointer(file, -5), 0);
    ASSERT_TRUE(ZFileReadFile(file, rest.data(), 100, &got));
    EXPECT_EQ(rest.substr(0, got), data.substr(0, 100));
    EXPECT_TRUE(ZFileCloseFile(file));
    EXPECT_TRUE(ZFileCloseFile(nullptr));

    EXPECT_EQ(ZFileOpenFileEx("absent", 0u, archive.handle, &file), 0);
    EXPECT_TRUE(LastErrorIs(2, "ZFileOpenFileEx - absent"));
}

TEST(ZFileRead, RefusedEntries) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "r.grv", R"({"files": [
      {"name": "crypt-plain.bin", "form": "stored", "encrypt": true, "text": "enciphered but not in sectors"}]})");
    Archive archive(path);
    bool ok = true;
    // Refused when the file is opened and not when it is read, unlike the entries of
    // RecordsOfAFailedRead: the newest record comes from ZFileOpenFileEx.
    Load("crypt-plain.bin", archive.handle, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(LastErrorIs(1006, "ZFileOpenFileEx - crypt-plain.bin"));
}

TEST(ZFileSearch, PrioritiesAndDeletionMarkers) {
    testkit::TempDir dir;
    const std::string low = Generate(dir, "low.grv", R"({"files": [{"name": "same.txt", "text": "low"},
      {"name": "gone.txt", "text": "still here"}]})");
    const std::string high = Generate(dir, "high.grv", R"({"files": [{"name": "same.txt", "text": "high"},
      {"name": "gone.txt", "deleted": true}]})");
    // The priorities 1 and 2 decide the search, not the order of opening.
    Archive lowArchive(low, 1);
    Archive highArchive(high, 2);
    // Handle 0 searches the open archives from the highest priority down, while a given handle
    // confines the search to that archive.
    EXPECT_EQ(Load("same.txt", 0), "high");
    EXPECT_EQ(Load("same.txt", lowArchive.handle), "low");
    ZFileFileHandle file = nullptr;
    // With 0x1000 the given archive marks where the search starts and is itself left out, so the
    // lower archive answers although the handle is the higher one's.
    ASSERT_EQ(ZFileOpenFileEx("same.txt", 0x1000u, highArchive.handle, &file), 1) << "the archives below";
    char text[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(ZFileReadFile(file, text, 8, &got));
    EXPECT_EQ(std::string(text, got), "low");
    ZFileCloseFile(file);
    EXPECT_EQ(ZFileOpenFileEx("gone.txt", 0u, 0, &file), 0) << "the marker hides the lower archive's file";
    EXPECT_TRUE(LastErrorIs(2, "ZFileOpenFileEx - gone.txt"));
    // Asking about the marker and asking about the file are separate questions: the name counts as
    // deleted, and it does not exist even though the lower archive still stores it.
    EXPECT_TRUE(ZFileIsDeleted("gone.txt", 0, 0));
    EXPECT_EQ(ZFileExists("gone.txt", 0), 0);
    EXPECT_EQ(ZFileExists("same.txt", 0), 1);
}

TEST(ZFileSearch, LocalesAndPlatforms) {
    testkit::TempDir dir;
    // The first two files exist only under a locale or a platform of their own, and a plain lookup
    // does not fall back to them. Of two entries with the same name and no locale, the one
    // described first wins.
    const std::string path =
        Generate(dir, "l.grv", R"({"files": [{"name": "only-de.txt", "locale": 1031, "text": "de"},
      {"name": "only-pf.txt", "platform": 2, "text": "pf"},
      {"name": "both.txt", "text": "first neutral"}, {"name": "both.txt", "text": "second neutral"}]})");
    Archive archive(path);
    bool ok = true;
    Load("only-de.txt", archive.handle, &ok);
    EXPECT_FALSE(ok);
    Load("only-pf.txt", archive.handle, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Load("both.txt", archive.handle), "first neutral");
}

TEST(ZFileArchive, NestedArchiveOpensThroughItsFile) {
    testkit::TempDir dir;
    const std::string inner =
        Generate(dir, "inner.grv",
                 R"({"version": 3, "files": [{"name": "ProductLocale.txt", "text": "enUS"},
      {"name": "big.bin", "form": "zlib", "size": 30000, "seed": 11}]})");
    // The finished inner archive is embedded as an ordinary file. The prefix of 512 bytes and the
    // file before it make sure that a position in the inner archive differs from the same position
    // on disk.
    const std::string outer = Generate(dir, "outer.grv",
                                       std::string(R"({"prefix": 512, "files": [
      {"name": "readme.txt", "text": "outer"}, {"name": "SetupWin.grv", "fromFile": ")") +
                                           inner + "\"}]}");
    Archive archive(outer);
    ZFileFileHandle file = nullptr;
    ASSERT_EQ(ZFileOpenFileEx("SetupWin.grv", 0u, archive.handle, &file), 1);
    ZFileArchiveHandle nested = 0;
    // Opens the archive through the open file's own file object, with no path on disk. The name
    // passed in only labels it.
    ASSERT_TRUE(ZFileOpenArchiveFromFile(&file->file, "SetupWin.grv", 1, 0x800, &nested));
    EXPECT_TRUE(ZFileCloseFile(file)) << "the record holds its own reference";
    EXPECT_EQ(Load("ProductLocale.txt", nested), "enUS");
    EXPECT_EQ(Load("big.bin", nested), testkit::ReadFile(inner + ".1"));
    EXPECT_EQ(Load("readme.txt", archive.handle), "outer");
    EXPECT_TRUE(ZFileCloseArchive(nested));
}

TEST(ZFileArchive, DirectoryArchive) {
    testkit::TempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(testkit::Run({"mkdir", "-p", root + "/sub"}).status, 0);
    testkit::WriteFile(root + "/sub/x.txt", "in the folder");
    // The file really exists next to the root, so a failed load below means that the name was
    // refused and not that nothing was there.
    testkit::WriteFile(dir / "outside.txt", "secret");
    Archive archive(root, 1, 0);
    EXPECT_EQ(Load("sub\\x.txt", archive.handle), "in the folder");
    EXPECT_EQ(Load("sub/x.txt", archive.handle), "in the folder");
    bool ok = true;
    // Three ways out of the root: straight up, up after first going down into a folder that
    // exists, and an absolute path.
    for (const std::string& name :
         std::vector<std::string>{"../outside.txt", "sub/../../outside.txt", dir / "outside.txt"}) {
        Load(name.c_str(), archive.handle, &ok);
        EXPECT_FALSE(ok) << name << " leaves the root";
    }
    char display[512];
    ASSERT_TRUE(GetArchiveDisplayName(display, sizeof(display), archive.handle));
    // The display name joins two parts with "#", and for a folder both are the root.
    EXPECT_EQ(std::string(display), root + "#" + root);

    Quillmar::Grevo::Enumerator* e = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(nullptr, 7, archive.handle, &e));
    char name[64];
    std::vector<std::pair<int, std::string>> seen;
    // Next returns 2 for a file and 3 for a folder; another value ends the walk. Names come back
    // with backslashes even though the disk uses slashes.
    for (int r; (r = e->Next(name, sizeof(name))) == 2 || r == 3;) seen.push_back({r, name});
    ZFileCloseArchiveEnumerator(e);
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{3, "sub"}, {2, "sub\\x.txt"}}));

    // A root of 300 bytes keeps its whole name and finds its files.
    const std::string deep = testkit::DeepPath(dir.Path(), 300);
    ASSERT_EQ(testkit::Run({"mkdir", "-p", deep}).status, 0);
    testkit::WriteFile(deep + "/y.txt", "deep in the folder");
    Archive far(deep, 1, 0);
    EXPECT_EQ(Load("y.txt", far.handle), "deep in the folder");
    // The display name holds the root twice: 300 + 1 + 300 bytes and the terminator make 602, more
    // than the 512 bytes used above.
    char wide[2 * Quillmar::File::kMaxPath];
    ASSERT_TRUE(GetArchiveDisplayName(wide, sizeof(wide), far.handle));
    EXPECT_EQ(std::string(wide), deep + "#" + deep);
}

std::vector<std::pair<int, std::string>> Walk(ZFileArchiveHandle archive, uint32_t flags, uint32_t size = 64,
                                              const char* path = nullptr, int* end = nullptr) {
    // Collects what an enumerator returns as pairs of kind and name: 2 is a file, 3 a folder and 4
    // a deletion marker. end receives the code that stopped the walk, or -1 when the enumerator
    // could not be opened. size is what Next is told about the buffer, so it must not exceed the
    // 64 bytes of name.
    Quillmar::Grevo::Enumerator* e = nullptr;
    std::vector<std::pair<int, std::string>> seen;
    if (!ZFileOpenArchiveEnumerator(path, flags, archive, &e)) {
        if (end) *end = -1;
        return seen;
    }
    char name[64];
    int r;
    while ((r = e->Next(name, size)) >= 2 && r <= 4) seen.push_back({r, name});
    if (end) *end = r;
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(e));
    return seen;
}

TEST(ZFileEnumerator, OrderAndFlags) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "e.grv", R"({"files": [{"name": "a\\b\\c.txt", "text": "c"},
      {"name": "d.txt", "text": "d"}, {"name": "x.txt", "deleted": true}]})");
    Archive archive(path);
    using Seen = std::vector<std::pair<int, std::string>>;
    int end = 0;
    // Folders come before files, and the inner folder before the one that contains it.
    EXPECT_EQ(Walk(archive.handle, 7, 64, nullptr, &end),
              (Seen{{3, "a\\b"}, {3, "a"}, {2, "a\\b\\c.txt"}, {2, "d.txt"}}));
    EXPECT_EQ(end, 0);
    // Without the bit 1 the walk stays at the top level and returns neither the folders nor what
    // lies in them.
    EXPECT_EQ(Walk(archive.handle, 6), (Seen{{2, "d.txt"}}));
    // 0x0B is 3 | 8: the added bit brings out the deletion marker, which the walk above leaves
    // out.
    EXPECT_EQ(Walk(archive.handle, 0x0B), (Seen{{2, "a\\b\\c.txt"}, {2, "d.txt"}, {4, "x.txt"}}));
    // A start path may be written with a slash, and it is cut from the names returned.
    EXPECT_EQ(Walk(archive.handle, 3, 64, "a/"), (Seen{{2, "b\\c.txt"}}));
    // The name has 9 characters and needs a tenth byte for the terminator. With 9 the walk stops
    // at once with code 6 instead of skipping on to d.txt; with 10 both files appear.
    EXPECT_EQ(Walk(archive.handle, 3, 9, nullptr, &end), Seen{}) << "a\\b\\c.txt needs 10 bytes";
    EXPECT_EQ(end, 6);
    EXPECT_EQ(Walk(archive.handle, 3, 10).size(), 2u);

    Walk(archive.handle, 1, 64, nullptr, &end);
    EXPECT_EQ(end, -1);
    EXPECT_TRUE(LastErrorIs(87, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER"));
}

TEST(ZFileEnumerator, MissingListfile) {
    testkit::TempDir dir;
    const std::string path =
        Generate(dir, "n.grv", R"({"listfile": false, "files": [{"name": "a.txt", "text": "a"}]})");
    Archive archive(path);
    int end = 0;
    Walk(archive.handle, 6, 64, nullptr, &end);
    EXPECT_EQ(end, -1) << "name-list order needs a complete list";
    // The added bit 0x10 lets the enumerator open without the list. It then has no names to give,
    // and the end code 1 sets this apart from the 0 of a complete walk.
    EXPECT_TRUE(Walk(archive.handle, 0x16, 64, nullptr, &end).empty());
    EXPECT_EQ(end, 1);
    // Loading needs no listfile, because the caller brings the name that is looked up.
    EXPECT_EQ(Load("a.txt", archive.handle), "a");
}

TEST(ZFileTables, DamagedTablesLeaveEmptyTables) {
    testkit::TempDir dir;
    // A HET table with a wrong signature: the classic tables are read, and the extended ones built from
    // them and the listfile.
    const std::string het = Generate(dir, "het.grv", R"({"version": 3, "extended": true, "badHet": true,
      "files": [{"name": "a.txt", "text": "classic"}]})");
    {
        Archive archive(het, 1, 0xC00);
        EXPECT_EQ(Load("a.txt", archive.handle), "classic");
        const ArchiveRecord* record = GetArchivePtr(false, archive.handle);
        // The working lookup has to come from the built tables: the classic ones were only their
        // source and are empty once the open is done.
        EXPECT_TRUE(record->hetTable && record->blocks.empty() && record->hashTable.empty());
    }
    // A hash entry pointing past the block table fails the load at open, and later loads find nothing.
    std::string bytes =
        testkit::ReadFile(Generate(dir, "t.grv", R"({"files": [{"name": "a.txt", "text": "a"}]})"));
    const std::string broken = dir / "broken.grv";
    // Keeps the first 44 bytes and overwrites the rest at the same length. The header is still
    // accepted, so the open gets as far as the tables and fails there.
    testkit::WriteFile(broken, bytes.substr(0, 44) + std::string(bytes.size() - 44, '\xAA'));
    ZFileArchiveHandle h = 0;
    EXPECT_FALSE(ZFileOpenArchive(broken.c_str(), 1, 0x800, &h));
    EXPECT_TRUE(LastErrorIs(2200, "OpenArchive - INIT TABLE ERROR - " + broken));
    // Without 0x800 the open does not touch the tables, so the same broken file opens and the
    // trouble appears at the first lookup.
    ASSERT_TRUE(ZFileOpenArchive(broken.c_str(), 1, 0, &h)) << "loaded on first use";
    bool ok = true;
    Load("a.txt", h, &ok);
    EXPECT_FALSE(ok);
    // The failed load has left empty tables behind that count as initialized, so asking again
    // succeeds and does not read the broken data a second time.
    EXPECT_TRUE(InitializeTables(GetArchivePtr(false, h)));
    EXPECT_TRUE(ZFileCloseArchive(h));
}

// An archive's path is outside text: its debug line on standard error shows a terminal escape and a
// reordering control as escapes, and stays one line.
TEST(ZFileTables, DebugLineEscapesTheArchivePath) {
    testkit::TempDir dir;
    const std::string bytes =
        testkit::ReadFile(Generate(dir, "t.grv", R"({"files": [{"name": "a.txt", "text": "a"}]})"));
    // The name holds the escape byte 0x1b, the three UTF-8 bytes of U+202E and a line feed.
    const std::string broken = dir / "x\x1b[2J\xe2\x80\xae\nvrg.grv";
    testkit::WriteFile(broken, bytes.substr(0, 44) + std::string(bytes.size() - 44, '\xAA'));
    ZFileArchiveHandle h = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ZFileOpenArchive(broken.c_str(), 1, ZFILE_ARCHIVE_LOAD_TABLES, &h));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unable to read archive hash table: \"" + (dir / "x\\x1b[2J\\u{202e}\\x0avrg.grv") + "\"\n");
}

TEST(ZFileLoad, EmptyFileWithExtraByte) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "z.grv", R"({"files": [{"name": "empty", "text": ""}]})");
    Archive archive(path);
    void* buffer = nullptr;
    // Starts at 7 so that the 0 checked below must have been written by the load.
    uint32_t size = 7;
    // The last argument asks for one byte beyond the file. Even an empty file therefore yields a
    // buffer with a zero in it, and the reported size does not count that byte. The buffer belongs
    // to the caller, who gives it back through Memory::Free.
    ASSERT_TRUE(ZFileLoadFile("empty", &buffer, archive.handle, &size, 1));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<char*>(buffer)[0], 0);
    Quillmar::Memory::Free(buffer);
}

TEST(ZFileConcurrency, ThreadsOpenReadAndClose) {
    testkit::TempDir dir;
    const std::string path = Generate(dir, "c.grv", std::string("{\"files\": ") + kForms + "}");
    // The expected contents are read before a thread starts and are not changed afterwards, so the
    // threads can share them without a lock.
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kFormNames); ++i)
        expected.push_back(testkit::ReadFile(path + "." + std::to_string(i)));
    Archive shared(path);
    // The threads only count their failures; the one assertion is made after the joins, when the
    // count is final.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                ZFileArchiveHandle own = 0;
                if (!ZFileOpenArchive(path.c_str(), 1, 0x800, &own)) ++failures;
                for (size_t i = 0; i < std::size(kFormNames); ++i) {
                    // Alternates between the thread's own archive and the shared one. For file 0
                    // the even threads use the shared handle and the odd ones their own, so the
                    // same file is read both ways at once while other threads open and close
                    // archives. At most nine of these handles are open together, well below the
                    // limit of 256.
                    const ZFileArchiveHandle h = (i + t) % 2 ? own : shared.handle;
                    if (Load(kFormNames[i], h) != expected[i]) ++failures;
                }
                if (!ZFileCloseArchive(own)) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
