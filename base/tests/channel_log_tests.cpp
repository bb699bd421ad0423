/*
 * Drives the channel log with a fake wall clock and a fake millisecond counter, then judges it by
 * the files it leaves in a temporary folder and by its table of file slots. Each test calls Printf
 * with a channel number, a file name and a format, and reads the result back. Slots, settings and
 * clocks are process-wide, so state carries over from one test to the next, and tests that change
 * a setting put it back. CloseIdleFiles and the slot search depend on the counter, which tests
 * advance by hand instead of sleeping.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ChannelLog.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Log;

// 2018-08-31 12:34:56.1234 UTC in nanoseconds since 2000-01-01.
constexpr int64_t kStart = (1535718896LL - 946684800LL) * 1000000000LL + 123400000LL;
int64_t g_now = kStart;
// SetUp does not reset this counter, so it only grows over a run, and slots left by earlier tests
// stay older than new ones.
uint32_t g_monotonicMs = 1000;

int64_t FakeNow() { return g_now; }
uint32_t FakeMonotonic() { return g_monotonicMs; }

class ChannelLog : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kStart;
        // The start header is expected to show kStart even though the first test moves g_now
        // before it writes, so g_now is reset before the clock is installed.
        SetClock(Clock{&FakeNow, &FakeMonotonic});
        ASSERT_TRUE(AcquireLock(0));
        ChannelSettings* defaults = GetChannelSettings(0);
        // The settings own this string as malloc memory, hence free and strdup; the swap is made
        // under the lock.
        std::free(defaults->m_directory);
        defaults->m_directory = strdup((m_dir.Path() + "/").c_str());
        ReleaseLock();
    }
    // Runs before m_dir is destroyed, so files are closed while their folder still exists.
    void TearDown() override { CloseIdleFiles(true); }

    std::string Read(const std::string& name) { return testkit::ReadFile(m_dir / name); }
    // False both for a slot whose file is closed and for a name that has no slot.
    bool IsOpen(const std::string& name) {
        for (int i = 0; i < kFileSlotCount; ++i) {
            if (GetFileSlots()[i].m_name == name) return GetFileSlots()[i].m_file != nullptr;
        }
        return false;
    }

    testkit::TempDir m_dir;
};

// Kept first: the start header belongs to a slot's first use in the run.
TEST_F(ChannelLog, FirstWriteHasStartHeaderAndEveryWriteAStamp) {
    g_now = kStart + (3600LL + 28 * 60 + 11) * 1000000000LL;  // 14:03:07.1234
    Printf(0, "Logs/repair-on-demand.log", "first %d\n", 1);
    // Adds 5 s and 0.1 ms, so 14:03:07.1234 becomes 14:03:12.1235 in the second stamp.
    g_now += 5000000000LL + 100000;
    Printf(0, "Logs/repair-on-demand.log", "second\n");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string rule = "#-----------------------------------------------------------\n";
    EXPECT_EQ(Read("Logs/repair-on-demand.log"),
              "\n" + rule + "# System started at 2018-08-31 12:34:56.1234\n" + "# system: " + host + "\n" +
                  rule + "14:03:07.1234 first 1\n14:03:12.1235 second\n");
}

// Under umask 000 the log and its folder are 0644 and 0755; a link planted at a log's name is not written
// through.
TEST_F(ChannelLog, FilesAreNotWorldWritableAndNeverWrittenThroughALink) {
    testkit::ScopedUmask umask(0);
    Printf(0, "Logs/made.log", "x\n");
    EXPECT_EQ(testkit::ModeOf(m_dir / "Logs/made.log"), 0644);
    EXPECT_EQ(testkit::ModeOf(m_dir / "Logs"), 0755);
    testkit::TempDir outside;
    testkit::WriteFile(outside / "target", "keep");
    // The first Printf has to come earlier, because it creates the Logs folder that holds this
    // link.
    ASSERT_EQ(symlink((outside / "target").c_str(), (m_dir / "Logs/planted.log").c_str()), 0);
    Printf(0, "Logs/planted.log", "forged\n");
    EXPECT_EQ(testkit::ReadFile(outside / "target"), "keep");
}

// A file name or URL from outside cannot forge a line: the text is escaped as the application log's,
// and only the line end the caller wrote ends the line.
TEST_F(ChannelLog, TextFromOutsideStaysOnItsLine) {
    ChannelSettings* settings = GetChannelSettings(0);
    settings->m_noTimestamp = true;
    Printf(0, "escaped.log", "Repair of %s: %s\r\n", "a\n14:03:07.1234 Repair of b: success",
           "\xe2\x80\xa8\\");
    Printf(0, "escaped.log", "no line end %s", "\x85");
    settings->m_noTimestamp = false;
    const std::string text = Read("escaped.log");
    // Starting at "Repair" skips a start header, which is there only if this is the slot's first
    // use.
    EXPECT_EQ(text.substr(text.find("Repair")),
              "Repair of a\\x0a14:03:07.1234 Repair of b: success: \\u{2028}\\\\\r\nno line end \\x85");
}

TEST_F(ChannelLog, NamesExpandStartTimeTokens) {
    // %T gives 180831-123456, %Y gives 180831, %% gives a single percent sign, and the unknown %q
    // gives nothing.
    Printf(5, "Streaming-%T-%Y-100%%-%q.log", "x\n");
    EXPECT_NE(Read("Streaming-180831-123456-180831-100%-.log"), "");
}

TEST_F(ChannelLog, ChannelsThreeAndFourWriteNothing) {
    Printf(3, "three.log", "x\n");
    Printf(4, "four.log", "x\n");
    EXPECT_EQ(access((m_dir / "three.log").c_str(), F_OK), -1);
    EXPECT_EQ(access((m_dir / "four.log").c_str(), F_OK), -1);
}

TEST_F(ChannelLog, IdleAndLongOpenFilesAreClosed) {
    Printf(1, "short.log", "x\n");
    Printf(0, "idle.log", "x\n");
    Printf(0, "busy.log", "x\n");
    g_monotonicMs += 2;
    CloseIdleFiles(false);
    EXPECT_FALSE(IsOpen("short.log")) << "channel 1 keeps a file open for 1 ms";
    EXPECT_TRUE(IsOpen("idle.log"));

    // After the 2 ms above, the rounds end at 8002, 16002, 24002 and 32002 ms. idle.log passes 15
    // s in the second round; busy.log, written just before each check, goes only when its open
    // time passes 30 s in the fourth.
    for (int i = 0; i < 4; ++i) {
        g_monotonicMs += 8000;
        Printf(0, "busy.log", "x\n");
        CloseIdleFiles(false);
        if (i == 1) {
            EXPECT_FALSE(IsOpen("idle.log")) << "15 s without a write";
        }
        if (i < 3) {
            EXPECT_TRUE(IsOpen("busy.log")) << i;
        }
    }
    EXPECT_FALSE(IsOpen("busy.log")) << "30 s open, written or not";
}

TEST_F(ChannelLog, SeventeenthNameReusesTheLeastRecentlyUsedSlot) {
    for (int i = 0; i < kFileSlotCount; ++i) {
        // A distinct time for each write makes slot0.log the single oldest entry.
        ++g_monotonicMs;
        Printf(0, ("slot" + std::to_string(i) + ".log").c_str(), "x\n");
    }
    ++g_monotonicMs;
    Printf(0, "slot16.log", "x\n");
    EXPECT_TRUE(IsOpen("slot16.log"));
    EXPECT_TRUE(IsOpen("slot1.log"));
    bool oldestKept = false;
    // Compares names, not open files: the slot must have been given away, not merely closed.
    for (int i = 0; i < kFileSlotCount; ++i) oldestKept |= GetFileSlots()[i].m_name == "slot0.log";
    EXPECT_FALSE(oldestKept);
    EXPECT_NE(Read("slot0.log"), "");
}

TEST_F(ChannelLog, ASecondWriterOfTheSameFileIsRefused) {
    std::string path = m_dir / "shared.log";
    int other = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, so this one conflicts with the log's own
    // open even within one process.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    Printf(0, "shared.log", "refused\n");
    EXPECT_EQ(Read("shared.log"), "");
    close(other);
    Printf(0, "shared.log", "written\n");
    EXPECT_NE(Read("shared.log").find("written\n"), std::string::npos);
}

TEST_F(ChannelLog, NothingIsWrittenAfterShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start; it writes where the parent looks.
    setenv("CHANNEL_LOG_TEST_FILE", (m_dir / "late.log").c_str(), 0);
    std::string path = getenv("CHANNEL_LOG_TEST_FILE");
    // Exit code 0 also requires that AcquireLock fails after Shutdown. Both run in the child, so
    // the parent's log stays usable.
    EXPECT_EXIT(
        {
            Printf(0, path.c_str(), "before\n");
            Shutdown();
            Printf(0, path.c_str(), "after\n");
            std::exit(AcquireLock(0) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Otherwise a repeated run in this process would keep the old path, since setenv does not
    // overwrite.
    unsetenv("CHANNEL_LOG_TEST_FILE");
    std::string content = testkit::ReadFile(path);
    EXPECT_NE(content.find("before\n"), std::string::npos);
    EXPECT_EQ(content.find("after"), std::string::npos);
}

}  // namespace
