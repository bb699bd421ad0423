/*
 * Covers log files from naming to removal: the timestamp in the name, several opens within one
 * second, the permission bits, and the clearing of old files. The fixture freezes the wall clock,
 * so file names and line prefixes can be compared as exact strings. The tests that open files go
 * through OpenLogFile, and one logs with VORN_LOG and reads the bytes back. The rotation test
 * plants files of chosen ages instead, then compares the folder listing and the captured messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "LogTestSupport.h"
#include "base/Debug.h"
#include "base/File.h"
#include "base/Log.h"
#include "base/LogSink.h"
#include "base/Time.h"
#include "basetest/LogCapture.h"
#include "testkit/testkit.h"

namespace {

namespace File = Quillmar::File;

using logtest::At;

// In nanoseconds. The LL suffix matters, as 86400 * 1000000000 is far beyond 32 bits.
constexpr int64_t kDay = 24LL * 3600 * 1000000000;

// Runs with the wall clock frozen at 2018-08-31 14:30:05 UTC; every test ends the log framework.
class LogFile : public ::testing::Test {
protected:
    void TearDown() override {
        vorn::log::EnableThreadTracking();
        vorn::log::Shutdown();
    }

    // A file with the given content, last written age ago.
    void MakeFile(const std::string& name, int64_t age) {
        std::string path = m_dir / name;
        testkit::WriteFile(path, "x");
        File::StreamRecord* file = nullptr;
        // A failed assert leaves only this helper; the calling test carries on without the file's
        // age being set.
        ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_MODE_WRITE | File::OPEN_MODE_EXISTING, 0, &file));
        // The age counts back from the frozen clock, not from real time: kDay gives 2018-08-30
        // 14:30:05.
        EXPECT_TRUE(File::SetLastWriteTime(file, m_clock.Now() - age));
        File::Close(file);
    }

    // Sorted because directory_iterator promises no order. A link shows up under its own name and
    // is not entered.
    std::vector<std::string> Listing() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    logtest::WallClock m_clock{At(2018, 8, 31, 14, 30, 5)};
    testkit::TempDir m_dir;
};

TEST_F(LogFile, TimestampGoesIntoTheFileName) {
    // The stamp goes before the last extension of the last path part. In a.b/Logs/name the only
    // dot belongs to a folder, so the stamp goes at the end; x.tar.log is split at its last dot; a
    // backslash separates folders too.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"C:/x/Logs/lumenhall-launcher.log", "C:/x/Logs/lumenhall-launcher-20180831T143005.log"},
        {"lumenhall-setup", "lumenhall-setup-20180831T143005"},
        {"a.b/Logs/name", "a.b/Logs/name-20180831T143005"},
        {"a.b\\Logs\\x.tar.log", "a.b\\Logs\\x.tar-20180831T143005.log"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::log::MakeTimestampedFileName(c.path), c.expected);
}

TEST_F(LogFile, OpenedFileReceivesEachLineAndSameSecondStartsKeepTheirFiles) {
    std::string first = vorn::log::OpenLogFile(m_dir.Path(), "lumenhall-launcher.log");
    EXPECT_EQ(first, m_dir / "lumenhall-launcher-20180831T143005.log");
    // Logged while only the first file is open, so this line must be missing from the other two.
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "first run";
    // The trailing slash must not be doubled in the result. As the clock stands still, the plain
    // name is taken and a counter is added, -1 here and -2 for the next.
    std::string second = vorn::log::OpenLogFile(m_dir.Path() + "/", "lumenhall-launcher.log");
    EXPECT_EQ(second, m_dir / "lumenhall-launcher-20180831T143005-1.log");
    std::string third = vorn::log::OpenLogFile(m_dir.Path(), "lumenhall-launcher.log");
    EXPECT_EQ(third, m_dir / "lumenhall-launcher-20180831T143005-2.log");

    // The thread's text is asked for at run time, while the rest of the line is fixed, down to the
    // zero microseconds and the CRLF.
    std::string thread = vorn::log::GetThreadText();
    std::string line = "I 2018-08-31 14:30:05.000000 [Main] {" + thread + "} first run\r\n";
    // Every registered file sink receives the lines committed after it was added.
    VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "all";
    std::string all = "W 2018-08-31 14:30:05.000000 [Main] {" + thread + "} all\r\n";
    EXPECT_EQ(testkit::ReadFile(first), line + all);
    EXPECT_EQ(testkit::ReadFile(second), all);
    EXPECT_EQ(testkit::ReadFile(third), all);

    // A folder that doesn't exist is not created: the open returns an empty name, and logging goes
    // on with the files already open.
    EXPECT_EQ(vorn::log::OpenLogFile(m_dir / "missing", "x.log"), "");
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "still fine";

    // A crash report goes out with every log file opened, in order, and without the one that failed.
    std::vector<std::string> attached = Quillmar::Debug::GetAttachments();
    // The list may hold entries from before this test, so the first file is searched for and the
    // other two must follow it directly. The check for three remaining entries keeps at[1] and
    // at[2] in range.
    auto at = std::find(attached.begin(), attached.end(), first);
    ASSERT_NE(at, attached.end());
    ASSERT_GE(attached.end() - at, 3);
    EXPECT_EQ(at[1], second);
    EXPECT_EQ(at[2], third);
    EXPECT_EQ(std::count(attached.begin(), attached.end(), std::string()), 0);
}

// Under umask 000 a log file is 0644, as under the usual umask.
TEST_F(LogFile, LogFilesAreNotWorldWritable) {
    // With a umask of 0 the system removes no bits, so 0644 has to come from the way the file is
    // created.
    testkit::ScopedUmask umask(0);
    const std::string path = vorn::log::OpenLogFile(m_dir.Path(), "lumenhall-setup.log");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(testkit::ModeOf(path), 0644);
}

TEST_F(LogFile, RotationRemovesOldAndSurplusFiles) {
    // File i is 20 - i seconds old, so a higher number means a newer file. All are far too young
    // for the age limit; only their count can remove any, and the oldest five, 100 to 104, go so
    // that fifteen stay.
    for (int i = 0; i < 20; ++i)
        MakeFile("lumenhall-launcher-" + std::to_string(100 + i) + ".log", (20 - i) * 1000000000LL);
    // At 15 days this one goes and the next, at 13, stays, so the age limit lies between them. The
    // mixed case shows that prefix and extension match regardless of case.
    MakeFile("Lumenhall-Setup-x.LOG", 15 * kDay);
    MakeFile("lumenhall-setup-new.log", 13 * kDay);
    // Old enough to go, but this one has no listed prefix and the next no .log extension, so both
    // stay.
    MakeFile("other.log", 30 * kDay);
    MakeFile("lumenhall-launcher.txt", 30 * kDay);

    // Must exist before the removal, or the messages would be missed.
    basetest::LogCapture log;

    vorn::log::RemoveOldLogFiles(m_dir.Path(), {"lumenhall-setup", "lumenhall-launcher"});

    std::vector<std::string> expected;
    // Pushed in the order Listing returns, since '-' sorts before '.' and puts the numbered files
    // ahead of lumenhall-launcher.txt.
    for (int i = 5; i < 20; ++i) expected.push_back("lumenhall-launcher-" + std::to_string(100 + i) + ".log");
    expected.push_back("lumenhall-launcher.txt");
    expected.push_back("lumenhall-setup-new.log");
    expected.push_back("other.log");
    EXPECT_EQ(Listing(), expected);

    std::vector<std::string> messages;
    for (const vorn::log::Entry& e : log.Entries()) {
        EXPECT_EQ(e.m_level, vorn::log::Debug);
        messages.push_back(e.m_message);
    }
    // Both lists are sorted, so the order of removal is left open.
    std::sort(messages.begin(), messages.end());
    std::vector<std::string> announced = {"Removing old/extra log file: Lumenhall-Setup-x.LOG"};
    for (int i = 0; i < 5; ++i)
        announced.push_back("Removing old/extra log file: lumenhall-launcher-" + std::to_string(100 + i) +
                            ".log");
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(messages, announced);

    vorn::log::RemoveOldLogFiles(m_dir / "missing", {"lumenhall-setup"});  // no effect, no failure

    // A folder link, or a folder behind one, is not listed: the old logs it leads to stay.
    MakeFile("lumenhall-launcher-old.log", 30 * kDay);
    // The link points back at the folder that holds the old log, so following it would delete that
    // file. The path is also tried with a trailing slash, which makes the system resolve the link.
    ASSERT_EQ(symlink(m_dir.Path().c_str(), (m_dir / "link").c_str()), 0);
    vorn::log::RemoveOldLogFiles(m_dir / "link", {"lumenhall-launcher"});
    vorn::log::RemoveOldLogFiles(m_dir / "link/", {"lumenhall-launcher"});
    expected.insert(expected.begin(), "link");
    expected.push_back("lumenhall-launcher-old.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(), expected);
}

}  // namespace
