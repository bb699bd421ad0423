/*
 * Damages archives in known places, reads them with repair on demand enabled, and compares both
 * the data and the repair log with what is expected. The streamed tests share a fixture that fills
 * a local file from a damaged server copy and then puts the good image on the server, so that
 * fetching a range again can mend it. The others cover storage that is not streamed, a damaged
 * cache copy above a good archive, and the choice of error handler. The repair switch is shared
 * state, so it is turned on for a scope and left disabled afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GrvArchive.h"
#include "../storage/StorageTestSupport.h"
#include "../streaming/StreamingTestSupport.h"
#include "archive/api/ZFile.h"
#include "archive/archived/ArchiveRecord.h"
#include "archive/archived/Repair.h"
#include "archive/streaming/StreamingLayer.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/Memory.h"
#include "testkit/peers.h"

namespace {

namespace File = Quillmar::File;
using namespace Quillmar::Grevo;
constexpr int32_t kBlock = 4096;

// Repair on demand for the life of the object.
struct RepairEnabled {
    RepairEnabled() { System_Grevo::SetRepairDisabled(false); }
    // Always ends with repair disabled; the setting found at construction is not saved.
    ~RepairEnabled() { System_Grevo::SetRepairDisabled(true); }
};

// The repair log's lines without their time stamps and the run's header.
std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Cuts through the first space, so "12:00 Repaired" would become "Repaired". This relies
        // on the time stamp holding no space itself; a line without a space is kept whole.
        const size_t space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

// Loads a whole archive file into a string. The loader hands over a buffer that is copied and then
// released with Memory::Free; on failure ok is false, the result is empty and the buffer is left
// alone.
std::string Load(const char* name, ZFileArchiveHandle archive, bool* ok) {
    void* buffer = nullptr;
    uint32_t size = 0;
    *ok = ZFileLoadFile(name, &buffer, archive, &size, 0);
    if (!*ok) return "";
    std::string text(static_cast<char*>(buffer), size);
    Quillmar::Memory::Free(buffer);
    return text;
}

// A streamed archive whose server copy was damaged when the partial file was filled, and is mended now.
class ServerDamage : public ::testing::Test {
protected:
    // Leaves the local file holding the damaged bytes while the server holds the good ones. Both
    // images must have the same length, because the file is registered once with the size of the
    // good image.
    void Stream(const std::string& image, const std::string& damaged) {
        testkit::WriteFile(m_nginx.Root() + "/setup.grv", streamingtest::Blocked(damaged, kBlock));
        m_context.AddFile(1, m_local, m_nginx.Url(""), "/setup.grv", image.size(), kBlock);
        File::StreamRecord* host = nullptr;
        ASSERT_TRUE(File::Open(m_local.c_str(), 0x1005, 0, &host));
        std::string bytes(image.size(), '\0');
        // Reading the full length pulls the whole damaged image through the streaming layer.
        ASSERT_TRUE(File::ReadAt(host, bytes.data(), 0, uint32_t(bytes.size())));
        Quillmar::Storage::UnitRef unit(host);
        // Waits up to 2000 times 2 ms, about four seconds, for the full range to count as local.
        // The server copy is replaced next, and a block fetched after that would arrive undamaged
        // and spoil the setup.
        for (int i = 0; i < 2000 && !unit->IsLocal(0, image.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(unit->IsLocal(0, image.size()));
        // The reference to the storage unit is dropped before the handle it came from is closed.
        unit.Reset();
        ASSERT_TRUE(File::Close(host));
        testkit::WriteFile(m_nginx.Root() + "/setup.grv", streamingtest::Blocked(image, kBlock));
    }

    // Members are built in this order and destroyed in reverse. The log directory and local path
    // need m_dir, and the context needs the nginx address and the pushed layer.
    storagetest::ScopedStorageClock m_clock;
    testkit::TempDir m_dir;
    streamingtest::LogDir m_log{m_dir / "logs"};
    testkit::NginxPeer m_nginx;
    RepairEnabled m_repair;
    std::string m_local = m_dir / "local/setup.grv";
    // The comma expression runs the push as part of member initialization, ahead of m_context, and
    // yields true for the flag.
    bool m_pushed = (File::PushLayer(&File::FileStack_Streaming), true);
    streamingtest::Context m_context{m_nginx.Url("")};
};

TEST_F(ServerDamage, TableIsFetchedAgainAndVerified) {
    const std::string archive =
        grvtest::Generate(m_dir, "setup.grv", R"({"version": 3, "rawChunk": 4096, "files": [
        {"name": "readme.txt", "text": "table repaired"}]})");
    const std::string image = testkit::ReadFile(archive);
    uint64_t hashPos = 0, hashSize = 0;
    {
        // The undamaged archive is opened only to learn where its tables lie, with repair off; the
        // fixture's setting is put back before the streamed open.
        System_Grevo::SetRepairDisabled(true);
        ZFileArchiveHandle plain = 0;
        ASSERT_TRUE(ZFileOpenArchive(archive.c_str(), 1, 0x800, &plain));
        const System_Grevo::ArchiveHeader& h = GetArchivePtr(false, plain)->header;
        hashPos = h.HashTablePos();
        // The length is the gap up to the block table, which relies on that table following the
        // hash table directly.
        hashSize = h.BlockTablePos() - hashPos;
        EXPECT_TRUE(ZFileCloseArchive(plain));
        System_Grevo::SetRepairDisabled(false);
    }
    std::string damaged = image;
    // Flipping one bit changes the table's content but not the image's size.
    damaged[hashPos + 3] ^= 0x10;
    Stream(image, damaged);
    ZFileArchiveHandle handle = 0;
    // The local copy still has the flipped bit at this point, yet the open has to succeed.
    ASSERT_TRUE(ZFileOpenArchive(m_local.c_str(), 1, 0x800, &handle));
    bool ok = false;
    EXPECT_EQ(Load("readme.txt", handle, &ok), "table repaired");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    const std::string where = "file = " + m_local + ", offset = " + std::to_string(hashPos) +
                              ", length = " + std::to_string(hashSize);
    // The whole log is compared, so a second repair attempt or a changed order fails as well as a
    // missing line.
    EXPECT_EQ(LogLines(m_log.Read("Logs/repair-on-demand.log")),
              (std::vector<std::string>{"Detected Grevo B/H table error: " + where,
                                        "Detected bad section: " + where, "Repaired bad section: " + where,
                                        "Successfully re-read and verify the bad section: " + where}));
}

TEST_F(ServerDamage, ChunkIsFetchedAgainAndTheReadSucceeds) {
    const std::string archive =
        grvtest::Generate(m_dir, "setup.grv", R"({"version": 3, "rawChunk": 4096, "files": [
        {"name": "Data\\raw.bin", "size": 30000, "seed": 8, "random": true}]})");
    const std::string image = testkit::ReadFile(archive);
    // The generator leaves the plain content of the first file beside the archive, under the
    // suffix ".0".
    const std::string content = testkit::ReadFile(archive + ".0");
    // The random file is stored unpacked, so its position can be found by searching the image for
    // its content.
    const size_t filePos = image.find(content);
    ASSERT_NE(filePos, std::string::npos);
    std::string damaged = image;
    damaged[filePos + 5000] ^= 0x5A;  // in the file's second MD5 chunk
    Stream(image, damaged);

    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(m_local.c_str(), 1, 0x800, &handle));
    bool ok = false;
    EXPECT_EQ(Load("Data\\raw.bin", handle, &ok), content);
    EXPECT_TRUE(ok);
    // As the log writes it: the backslash of the archive's name doubled.
    const std::string name = std::string(GetArchivePtr(false, handle)->name) + " # Data\\\\raw.bin";
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // Chunk 1 covers file bytes 4096 to 8191, which includes the damaged byte 5000. The digests
    // follow the 30000 data bytes, so digest 1 starts at 30000 + 16 = 30016. The log gives
    // positions in the archive when marking and positions in the file when reading again.
    const std::string data = std::to_string(filePos + 4096), digest = std::to_string(filePos + 30000 + 16);
    EXPECT_EQ(
        LogLines(m_log.Read("Logs/repair-on-demand.log")),
        (std::vector<std::string>{
            "Detected corruption in " + name + " for MD5 block #1, amount = 4096",
            "Succeeded to mark data (file = " + name + ", offset = " + data + ", length = 4096) remote ",
            "Succeeded to re-read data (file = " + name + ", offset = 4096, length = 4096)",
            "Succeeded to mark data (file = " + name + ", offset = " + digest + ", length = 16) remote ",
            "Succeeded to re-read MD5 (file = " + name + ", offset = 30016, length = 16)",
        }));
}

TEST(RepairOnDemand, UnstreamedStorageIsReadOnly) {
    testkit::TempDir dir;
    streamingtest::LogDir log(dir / "logs");
    RepairEnabled repair;
    const std::string archive =
        grvtest::Generate(dir, "bad.grv", R"({"version": 3, "rawChunk": 4096, "files": [
        {"name": "Data\\raw.bin", "size": 10000, "seed": 8, "random": true, "badChunk": true}]})");
    ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(archive.c_str(), 1, 0x800, &handle));
    // Starts as true so that the check below proves the load reported the failure.
    bool ok = true;
    Load("Data\\raw.bin", handle, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    const std::vector<std::string> lines = LogLines(log.Read("Logs/repair-on-demand.log"));
    // Only the first two lines are fixed here; the log may hold more after them.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Detected corruption in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Could not repair because the storage file (\"" + archive + "\") is readonly.");
}

TEST(RepairOnDemand, DamagedCacheCopyIsPurgedForTheOneBelow) {
    testkit::TempDir dir;
    streamingtest::LogDir log(dir / "logs");
    RepairEnabled repair;
    // The %s takes extra JSON fields for the file, either nothing or the badChunk setting. The
    // same name, size and seed give both archives the same content apart from the damage.
    const char* files = R"("files": [{"name": "Data\\x.bin", "size": 10000, "seed": 8, "random": true%s}]})";
    auto description = [&](const char* extra) {
        char text[512];
        std::snprintf(text, sizeof(text), files, extra);
        return std::string(R"({"version": 3, "rawChunk": 4096, )") + text;
    };
    const std::string base = grvtest::Generate(dir, "base.grv", description(""));
    const std::string cache = grvtest::Generate(dir, "cache.grv", description(R"(, "badChunk": true)"));
    ZFileArchiveHandle below = 0, above = 0;
    ASSERT_TRUE(ZFileOpenArchive(base.c_str(), 1, 0x800, &below));
    // Opened with 2 against the base's 1, the cache archive answers the search by name, as the
    // handle check below confirms.
    ASSERT_TRUE(ZFileOpenArchive(cache.c_str(), 2, 0x800 | 0x10 | 0x10000, &above));
    ZFileFileHandle file = nullptr;
    // Archive 0 names no single archive, so the search goes over the open ones.
    ASSERT_EQ(ZFileOpenFileEx("Data\\x.bin", 0u, 0, &file), ZFILE_FOUND_ENTRY);
    std::string out(10000, '\0');
    uint32_t got = 0;
    EXPECT_TRUE(ZFileReadFile(file, out.data(), 10000, &got));
    EXPECT_EQ(got, 10000u);
    EXPECT_EQ(out, testkit::ReadFile(base + ".0"));
    // The host file is not streamed: the read's own handler deletes the cached copy and reloads the bytes
    // from the archives that still hold the file, and the read goes on without a repair on read.
    EXPECT_EQ(GetArchiveHandle(file->file), above);
    EXPECT_TRUE(ZFileCloseFile(file));
    // The deletion shows in the cache archive itself: asked about that archive alone, the name is
    // gone.
    EXPECT_EQ(ZFileExists("Data\\x.bin", above), ZFILE_FOUND_NONE);
    EXPECT_TRUE(ZFileCloseArchive(above));
    EXPECT_TRUE(ZFileCloseArchive(below));
    const std::vector<std::string> lines = LogLines(log.Read("Logs/repair-on-demand.log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Successfully deleted Data\\\\x.bin");  // the backslash escaped
    EXPECT_EQ(lines.back(), "Successfully reloaded Data\\\\x.bin");
}

TEST(RepairHandlers, ChoiceAndSmallCases) {
    testkit::TempDir dir;
    streamingtest::LogDir log(dir / "logs");
    // Each row gives the repair switch, the open flags and the raw chunk size, then the expected
    // handler. Repair on demand needs the switch on and a chunk size above zero; the standalone
    // flag gets its handler even with repair disabled and no chunks.
    struct Case {
        bool repairDisabled;
        uint32_t flags;
        uint32_t rawChunk;
        bool standalone, onDemand;
    } cases[] = {{true, 0, 4096, false, false},
                 {false, 0, 4096, false, true},
                 {false, 0, 0, false, false},
                 {true, System_Grevo::IOOPEN_STANDALONE_REPAIR, 0, true, false}};
    for (const Case& c : cases) {
        System_Grevo::SetRepairDisabled(c.repairDisabled);
        std::unique_ptr<GrvErrorHandler> h(CreateErrorHandler(c.flags, c.rawChunk));
        // A dynamic_cast of null gives null, so rows that expect neither handler accept no handler
        // or one of another type.
        EXPECT_EQ(dynamic_cast<GrvStandaloneRepairErrorHandler*>(h.get()) != nullptr, c.standalone);
        EXPECT_EQ(dynamic_cast<GrvRepairOnDemandErrorHandler*>(h.get()) != nullptr, c.onDemand);
    }
    // Ends with repair disabled whichever row of the table comes last.
    System_Grevo::SetRepairDisabled(true);

    // The standalone handler gathers bad sectors in the order they are recorded, and its checksum
    // hook returns false.
    GrvStandaloneRepairErrorHandler standalone;
    EXPECT_TRUE(standalone.RecordBadSector(3));
    EXPECT_TRUE(standalone.RecordBadSector(7));
    std::vector<uint32_t> bad;
    EXPECT_TRUE(standalone.GetBadSectors(&bad));
    EXPECT_EQ(bad, (std::vector<uint32_t>{3, 7}));
    EXPECT_FALSE(standalone.HandleReadChecksumError(nullptr));

    uint8_t header[32] = {};
    // With no file to name, the handler still logs the error, under "<invalid handle>", and
    // returns false.
    EXPECT_FALSE(GrvRepairOnDemandErrorHandler::HandleGRVHeaderV3Error(nullptr, header, 0, 32));
    System_Grevo::IOStackFile wav{};
    wav.name = "Sound\\voice.wav";
    // This refusal and the null one below write nothing, so the header error stays the log's only
    // line.
    EXPECT_FALSE(RepairCacheFile(&wav, nullptr, 0, 10));
    EXPECT_FALSE(System_Grevo::TryRepairOnRead(static_cast<System_Grevo::IOStackFile*>(nullptr)));
    EXPECT_EQ(LogLines(log.Read("Logs/repair-on-demand.log")),
              (std::vector<std::string>{
                  "Detected Grevo v3 header error: file = <invalid handle>, offset = 0, length = 32"}));
}

}  // namespace
