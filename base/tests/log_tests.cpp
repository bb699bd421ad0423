/*
 * Follows a log line from the logging macro to the text a sink writes. An EntryStream gathers the
 * streamed values into an Entry, the registry passes the finished entry to its sinks, and a
 * LogCapture in the test keeps it for comparison. The format tests leave the registry out and give
 * a hand-filled Entry to a StreamSink or to FormatEntry, so that exact bytes can be compared. The
 * concurrency tests check order across flushes and restarts of a sink's worker, and the number of
 * lines that arrive from four threads.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "LogTestSupport.h"
#include "base/Log.h"
#include "base/LogSink.h"
#include "base/Time.h"
#include "basetest/LogCapture.h"

namespace {

using logtest::At;
using logtest::WallClock;

// GoogleTest builds a new fixture for each test, so every test has its own capture, in place
// before the first line of its body runs.
class LogFrontEnd : public ::testing::Test {
protected:
    std::vector<vorn::log::Entry> Lines() const { return m_log.Entries(); }
    basetest::LogCapture m_log;
};

TEST_F(LogFrontEnd, FormsLinesFromDebugUp) {
    WallClock clock(At(2018, 8, 31, 12, 34, 56, 789123456));
    // Noise ranks below Debug and must not reach the capture: three lines are logged and two are
    // expected.
    VORN_LOG(GetMainLogSource(), vorn::log::Noise) << "never";
    // Streaming a null char pointer into a standard stream is undefined, so the log stream has to
    // turn it into "(null)" itself.
    VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "n=" << 5 << ' ' << static_cast<const char*>(nullptr);
    // The string holds eight characters with a NUL at index 3, and the expected message ends
    // there.
    VORN_LOG(GetMainLogSource(), vorn::log::Error) << std::string("cut\0here", 8);
    std::vector<vorn::log::Entry> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].m_message, "n=5 (null)");
    EXPECT_EQ(lines[0].m_source, "Main");
    EXPECT_EQ(lines[0].m_level, vorn::log::Debug);
    EXPECT_EQ(lines[0].m_time, "2018-08-31 12:34:56.789123");
    EXPECT_EQ(lines[1].m_message, "cut");
    EXPECT_EQ(lines[1].m_level, vorn::log::Error);
}

TEST_F(LogFrontEnd, TimeAndThreadAreTakenWhenTheLineOpens) {
    std::string otherThread;
    {
        WallClock clock(At(2000, 1, 2, 3, 4, 5, 6000));
        // The block ends the line's life: its destructor hands the entry over, so Lines() may be
        // read only after the closing brace. The clock is moved while the line is open, and the
        // expected time is still the one from 2000, where 6000 ns show as .000006.
        vorn::log::EntryStream line(GetMainLogSource(), vorn::log::Info);
        clock.Set(At(2001, 1, 1, 0, 0, 0, 0));
        line << "late";
        // The thread is joined before the block ends, so otherThread is complete when it is
        // compared. The logging thread is still alive then, so the two identifiers must differ.
        std::thread([&] { otherThread = vorn::log::GetThreadText(); }).join();
    }
    std::vector<vorn::log::Entry> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].m_time, "2000-01-02 03:04:05.000006");
    EXPECT_EQ(lines[0].m_thread, vorn::log::GetThreadText());
    EXPECT_NE(otherThread, lines[0].m_thread);
    EXPECT_EQ(lines[0].m_thread.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Does not use the fixture, because its capture would already be a sink when the first line is
// logged.
TEST(LogRegistry, LinesBeforeAnySinkAreLostAndShutdownWithoutAFileKeepsTheRegistry) {
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "lost";
    vorn::log::SinkRegistry* before = &vorn::log::SinkRegistry::Instance();
    basetest::LogCapture log;
    vorn::log::Shutdown();  // no log file was opened: the registry and its sinks stay
    EXPECT_EQ(&vorn::log::SinkRegistry::Instance(), before);
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "kept";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"kept"});
}

TEST(LogFormat, LineLayout) {
    vorn::log::Entry entry;
    entry.m_source = "Main";
    entry.m_time = "2018-08-31 12:00:00.000001";
    entry.m_thread = "1a2c";
    entry.m_message = "Bootstrapper thread started";
    // The level is the index into this text: 0 gives N and 5 gives F.
    const char* levels = "NDIWEF";
    for (int level = 0; level < 6; ++level) {
        entry.m_level = level;
        std::ostringstream out;
        vorn::log::StreamSink sink(&out);
        // Write is called directly on a sink that was not started, so the text is there when the
        // call returns.
        sink.Write(entry);
        EXPECT_EQ(out.str(), std::string(1, levels[level]) +
                                 " 2018-08-31 12:00:00.000001 [Main] {1a2c} Bootstrapper thread started\r\n");
    }
    // The level is still 5 from the last pass of the loop, hence the F. A file name adds the "
    // (x:7)" part, and the missing line end shows that "\r\n" comes from StreamSink and not from
    // FormatEntry.
    entry.m_file = "x";
    entry.m_line = 7;
    std::ostringstream out;
    vorn::log::FormatEntry(out, entry);
    EXPECT_EQ(out.str(), "F 2018-08-31 12:00:00.000001 [Main] {1a2c} Bootstrapper thread started (x:7)");
}

// Input from outside (an option, a peer's reply) can hold line ends, terminal escapes and the code
// points that other readers take for line ends or that reorder the text: every field keeps them as
// visible text, and the entry stays one line that reads as it was written.
TEST(LogFormat, ControlCharactersAreEscapedInEveryField) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"a\nE 2018-08-31 00:00:00.000000 [Main] {1} forged",
         "a\\x0aE 2018-08-31 00:00:00.000000 [Main] {1} forged"},
        {"\x1b[2J\r\t\x7f", "\\x1b[2J\\x0d\\x09\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"C:\\x0a y", "C:\\\\x0a y"},  // a typed escape does not pass for one
        {"\xc2\x85 \xc2\x9b \xc2\x80", "\\u{0085} \\u{009b} \\u{0080}"},  // C1 controls
        {"\x85 \x9f", "\\x85 \\x9f"},                                     // and their raw bytes
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u{2028}b\\u{2029}"},
        {"\xe2\x80\xae"
         "exe.txt \xe2\x80\xaa \xe2\x81\xa6 \xe2\x81\xa9",
         "\\u{202e}exe.txt \\u{202a} \\u{2066} \\u{2069}"},
        // the directional marks, the zero-width characters, the soft hyphen and a tag character
        {"a\xe2\x80\x8e"
         "b\xe2\x80\x8f"
         "c\xd8\x9c"
         "d\xe2\x80\x8b"
         "e\xe2\x81\xa0"
         "f\xef\xbb\xbf"
         "g\xc2\xad"
         "h\xf3\xa0\x81\x81"
         "i",
         "a\\u{200e}b\\u{200f}c\\u{061c}d\\u{200b}e\\u{2060}f\\u{feff}g\\u{00ad}h\\u{e0041}i"},
        // not UTF-8: a lone lead, an overlong form, a surrogate, a cut sequence, beyond U+10FFFF
        {"\xff\xc0\xaf\xed\xa0\x80\xe2\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // valid text stays legible, next to the separators it is not
        {"\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 "
         "\xe2\x81\xaa \xe2\x80\x8a \xe2\x80\x90 \xe2\x81\x9f \xf3\xa0\x82\x80",
         "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 "
         "\xe2\x81\xaa \xe2\x80\x8a \xe2\x80\x90 \xe2\x81\x9f \xf3\xa0\x82\x80"},
    };
    for (const auto& c : cases) {
        vorn::log::Entry entry;
        entry.m_level = vorn::log::Info;
        entry.m_source = c.in;
        entry.m_time = c.in;
        entry.m_thread = c.in;
        entry.m_message = c.in;
        // A non-empty file name brings the location part into the line, and the untouched line
        // number shows as 0.
        entry.m_file = c.in;
        std::ostringstream out;
        vorn::log::StreamSink(&out).Write(entry);
        const std::string o = c.out;
        EXPECT_EQ(out.str(), "I " + o + " [" + o + "] {" + o + "} " + o + " (" + o + ":0)\r\n");
    }
}

TEST(LogFormat, TimeText) {
    std::ostringstream out;
    // The zero padding of the time must neither depend on the stream's fill character nor change
    // it for the caller.
    out.fill('*');
    vorn::log::FormatTime(out, At(2018, 8, 31, 12, 34, 56, 789123456));
    // 999 ns is less than one microsecond and gives .000000: the fraction is cut, not rounded up.
    vorn::log::FormatTime(out << '|', At(1999, 12, 31, 23, 59, 59, 999));
    EXPECT_EQ(out.str(), "2018-08-31 12:34:56.789123|1999-12-31 23:59:59.000000");
    EXPECT_EQ(out.fill(), '*');
}

// A worker-thread sink writes every submitted line, in order, across flushes and a stop.
TEST(LogConcurrency, ThreadedSinkWritesEverythingQueued) {
    // Declared outside the block so that it outlives the sink, whose worker writes into it.
    std::ostringstream out;
    {
        vorn::log::StreamSink sink(&out);
        vorn::log::Entry entry;
        entry.m_time = "t";
        entry.m_thread = "1";
        sink.Submit(entry);  // not started: dropped
        sink.Start();
        for (int i = 0; i < 200; ++i) {
            // The same entry is changed after each Submit, so the test passes only if a later
            // change does not reach a line already queued.
            entry.m_message = std::to_string(i);
            sink.Submit(entry);
            if (i % 50 == 0) sink.Flush();
        }
        sink.Stop();
        sink.Submit(entry);  // stopped: dropped
        // No Flush or Stop follows the restart, so the sink's destructor has to write the last
        // line before the text is compared.
        sink.Start();
        entry.m_message = "after restart";
        sink.Submit(entry);
    }
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "N t [] {1} " + std::to_string(i) + "\r\n";
    expected += "N t [] {1} after restart\r\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(LogConcurrency, LinesFromManyThreadsArriveWhole) {
    basetest::LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) VORN_LOG(GetMainLogSource(), vorn::log::Info) << t << ':' << i;
        });
    // The entries may be counted only after all writers have ended. The order between threads is
    // open, so just the total of 4 times 100 is checked.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(log.Entries().size(), 400u);
}

}  // namespace
