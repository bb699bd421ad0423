/*
 * Tests the manifest data that decides which local paths are streamed and which server they come
 * from. Small builders make file and server entries. Most tests put these into a ManifestInfo of
 * their own and then ask it by path, by key or by server URL; the last one works on the
 * process-wide context instead. Server choice is made repeatable by replacing the random source
 * with a counter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/streaming/Manifest.h"
#include "base/String.h"
#include "base/Time.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Streaming;
using Manifests::FileItem;
using Manifests::ServerItem;

// Draws 0, 1, 2, ... so that every share of the weights is met in turn.
class CountingRandom : public ManifestRandomNumberGenerator {
public:
    // The result is the running count modulo n, so a test can set m_next to fix the next draw: 150
    // with a total weight of 200 gives 150.
    int32_t Next(int32_t n) override { return m_next++ % n; }
    int32_t m_next = 0;
};

std::string Backslashed(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// The relative path is the same for each entry and m_base stays unset, so an expected URL is the
// picked server's location followed by /files/x.
FileItem File(const std::string& localPath, uint64_t size) {
    FileItem f;
    f.m_localPath = Backslashed(localPath);
    f.m_size = size;
    f.m_relativePath = "/files/x";
    return f;
}

// A single schedule entry starting at midnight holds for the whole day, so the picks do not depend
// on the hour at which the tests run.
ServerItem Server(const std::string& name, const std::string& location, int32_t weight = 100) {
    ServerItem s;
    s.m_name = name;
    s.m_location = location;
    s.m_schedule = {{TimeOfDayFromText("0:00"), weight}};
    return s;
}

TEST(StreamingNameIndex, FormsOfOnePathShareAKey) {
    testkit::TempDir dir;
    ManifestInfo info;
    const std::string path = dir / "Data/Setup.grv";
    ASSERT_TRUE(info.m_nameIndex.Add(path.c_str(), 42));
    std::string upper = path;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Case, slash direction, a trailing slash and a step through ".." must not matter to the
    // index.
    const std::string forms[] = {path, upper, Backslashed(path), path + "/", dir / "Data/../Data/Setup.grv"};
    for (const std::string& form : forms) EXPECT_EQ(info.m_nameIndex.Lookup(form.c_str()), 42) << form;
    // Unknown paths get the default key, or none once the index is frozen.
    info.m_nameIndex.m_defaultKey = 3;
    // This lookup also records the path with the default key: once the index is frozen "other"
    // still gives 3, while "third", first asked for after that, gives -1.
    EXPECT_EQ(info.m_nameIndex.Lookup((dir / "other").c_str()), 3);
    info.m_nameIndex.m_frozen = true;
    EXPECT_EQ(info.m_nameIndex.Lookup((dir / "third").c_str()), -1);
    EXPECT_EQ(info.m_nameIndex.Lookup((dir / "other").c_str()), 3);
    EXPECT_EQ(info.m_nameIndex.Lookup(nullptr), -1);
}

TEST(StreamingServers, ParseAndDump) {
    ServerItem s;
    s.m_name = "eu";
    struct Case {
        const char* key;
        const char* value;
        bool handled;
    } cases[] = {{"Location", "http://a/", true},
                 {"timeslotid", "night", true},
                 {"MAXRETRY", "3x", true},
                 {"candeactivate", "x", true},
                 {"weight", "5", false}};
    // Keys match in either case, and an unknown key returns false. Numbers are read from the
    // leading digits, so "3x" gives 3 and "x" gives 0.
    for (const Case& c : cases) EXPECT_EQ(s.Parse(c.key, c.value), c.handled) << c.key;
    EXPECT_EQ(s.m_location, "http://a/");
    EXPECT_EQ(s.m_timeslotIds, std::vector<std::string>{"night"});
    EXPECT_EQ(s.m_maxRetry, 3);
    EXPECT_EQ(s.m_canDeactivate, 0);
    char text[64] = "";
    s.Dump(text, sizeof(text));
    EXPECT_STREQ(text, "server=eu\r\n\tlocation=http://a/\r\n");
    char small[16] = "";
    // The 16 bytes hold 15 characters and the closing null: 9 for server=eu, 2 for the line end, 1
    // for the tab and 3 for loc.
    s.Dump(small, sizeof(small));
    EXPECT_STREQ(small, "server=eu\r\n\tloc");
}

TEST(StreamingServers, WeightsBySchedule) {
    ServerItem s;  // the default entry: 100 all day
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("0:00")), 100);
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("23:59")), 100);
    s.m_schedule = {{TimeOfDayFromText("6:00"), 30}, {TimeOfDayFromText("18:30"), 70}};
    // Before the first entry the weight is 0; the evening entry does not carry over past midnight.
    // An entry counts from its own minute on, as 18:30 shows.
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("5:59")), 0);
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("12:00")), 30);
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("18:30")), 70);
    s.m_active = false;
    EXPECT_EQ(s.GetWeight(TimeOfDayFromText("19:00")), 0);
    // The time of day keeps hours and minutes of the wall clock.
    Quillmar::Time::CalendarTime c{2026, 12, 19, 18, 45, 33, 5, 0, 0};
    EXPECT_EQ(TimeOfDay(Quillmar::Time::FromCalendar(c)), TimeOfDayFromText("18:45"));
}

TEST(StreamingServers, PickDeactivateAndRetries) {
    ManifestInfo info;
    // info owns the generator after the reset; the raw pointer stays only to set m_next and is
    // valid as long as info keeps it.
    auto* random = new CountingRandom();
    info.m_random.reset(random);
    info.m_servers["a"] = Server("a", "http://127.0.0.1:1/a/", 100);
    info.m_servers["b"] = Server("b", "http://127.0.0.1:1/b/", 0);
    info.m_servers["a"].m_canDeactivate = 1;
    info.m_servers["a"].m_maxRetry = 4;
    info.AddFile(7, File("/nowhere/f", 10));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(info.PickServer({}), "http://127.0.0.1:1/a/");
    EXPECT_EQ(info.m_servers["a"].m_useCount, 5);
    // Location and relative path are joined as they stand, hence the double slash. A key that is
    // not in the manifest gives an empty string.
    EXPECT_EQ(info.GetServerLocation(7), "http://127.0.0.1:1/a//files/x");
    EXPECT_EQ(info.GetServerLocation(8), "");
    // The server is found by comparing the start of the URL with the locations, ignoring case. An
    // unknown key or an unmatched URL falls back to 10.
    EXPECT_EQ(info.GetMaxRetry("HTTP://127.0.0.1:1/A/files/x", 7), 4);
    EXPECT_EQ(info.GetMaxRetry("http://127.0.0.1:1/a/files/x", 8), 10);
    EXPECT_EQ(info.GetMaxRetry("http://elsewhere/", 7), 10);

    info.m_servers["b"].m_schedule[0].weight = 100;
    info.m_servers["b"].m_canDeactivate = 0;
    random->m_next = 0;
    // Shares follow the order of the list: b covers 0 to 99 and a covers 100 to 199. The unknown
    // name adds no share.
    EXPECT_EQ(info.PickServer({"b", "a", "missing"}), "http://127.0.0.1:1/b/");  // r = 0 < 100
    EXPECT_EQ(info.PickServer({"b", "a"}), "http://127.0.0.1:1/b/");
    random->m_next = 150;
    EXPECT_EQ(info.PickServer({"b", "a"}), "http://127.0.0.1:1/a/");
    // A failure deactivates only a server that allows it.
    info.DeactivateServers("http://127.0.0.1:1/a/files/x", 7);
    info.DeactivateServers("http://127.0.0.1:1/b/files/x", 7);
    EXPECT_FALSE(info.m_servers["a"].m_active);
    EXPECT_TRUE(info.m_servers["b"].m_active);
    info.m_servers["b"].m_active = false;
    // Zero total weight has to be caught before a number is drawn, because Next would take a
    // modulo by zero.
    EXPECT_EQ(info.PickServer({}), "");  // nothing of positive weight
}

TEST(StreamingListing, FilesAndSubdirectories) {
    testkit::TempDir dir;
    ManifestInfo info;
    const std::string d = dir / "D";
    info.AddFile(1, File(d + "/a/b/deep.bin", 5));
    info.AddFile(2, File(d + "/top.bin", 5));
    info.AddFile(3, File(d + "/a/b/other.bin", 5));
    info.AddFile(4, File(d + "/c/folder", 0));  // a directory entry
    auto invalid = File(d + "/e/gone.bin", 5);
    invalid.m_valid = false;
    info.AddFile(5, invalid);
    EXPECT_EQ(info.ListFiles(d.c_str()), std::vector<std::string>{"top.bin"});
    EXPECT_EQ(info.ListFiles((d + "/A/B/").c_str()), (std::vector<std::string>{"deep.bin", "other.bin"}));
    // One entry holds the whole relative path down to the folder with files, even though two files
    // lie there. The directory entry below c and the invalid file below e add nothing.
    EXPECT_EQ(info.ListSubdirectories(d.c_str()), std::vector<std::string>{"a\\b\\"});
    EXPECT_TRUE(info.ListSubdirectories((d + "/a/b").c_str()).empty());
    EXPECT_EQ(info.FindFileEntry(5), nullptr);
    ASSERT_NE(info.FindFileEntry(2), nullptr);
}

TEST(StreamingContext, MadeOnceAndDropped) {
    ContextRef a = GetContext();
    ContextRef b = GetContext();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Get(), b.Get());
    DropContext();
    EXPECT_EQ(a->RefCount(), 2);  // the two test references keep it alive
    ContextRef c = GetContext();
    // The old context is still held by a and b, so its address cannot be reused and the comparison
    // is meaningful.
    EXPECT_NE(c.Get(), a.Get());
    DropContext();
}

}  // namespace
