/*
 * Tests the diagnostics library from the formatter up: argument conversion and cutting, line
 * heads, listener filtering, quiet scopes, the rings of recent lines, and writes from several
 * threads. Formatter tests fill a buffer directly and compare the finished text. Hub tests
 * register a vector as context with Collect as callback, write through the macros or Write, and
 * then look at what arrived. The hub is shared by the whole process, so the fixture removes its
 * listeners after each test, and hub ring checks search for their own lines instead of comparing
 * whole contents.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtl/diag.h"

namespace {

using vtl::diag::Formatter;

// Fills one formatter over a buffer of the given capacity; the callback passes the arguments.
template <class F>
std::string Format(const char* format, F&& args, uint32_t capacity = 512) {
    // The returned string ends at the terminator that Finish leaves, so its size is at most
    // capacity - 1.
    std::vector<char> buffer(capacity);
    Formatter f(buffer.data(), capacity, format);
    args(f);
    f.Finish();
    return buffer.data();
}

// Each Put call fills the next conversion. An argument with none left is appended after "; " ("a"
// with 1 and 2 gives "a; 1; 2"), and a conversion with no argument stays in the text as written.
// %s prints a type's limit by name, INT_MAX, where %d prints 2147483647.
TEST(VtlFormatterTests, ConversionsAndSurplusOrMissingArguments) {
    struct Case {
        const char* format;
        void (*args)(Formatter&);
        const char* expected;
    } cases[] = {
        {"connect failed", [](Formatter& f) { f.PutInt(7); }, "connect failed; 7"},
        {"a", [](Formatter& f) { f.PutInt(1).PutInt(2); }, "a; 1; 2"},
        {"%d of %d done, %s", [](Formatter& f) { f.PutInt(3); }, "3 of %d done, %s"},
        {"100%% %s", [](Formatter& f) { f.PutString("x"); }, "100% x"},
        {"%08x|%x", [](Formatter& f) { f.PutInt(255).PutUInt64(0); }, "ff|0"},
        {"%s %d", [](Formatter& f) { f.PutInt(INT_MAX).PutInt(INT_MAX); }, "INT_MAX 2147483647"},
        {"%s %d", [](Formatter& f) { f.PutInt(INT_MIN).PutInt(INT_MIN); }, "INT_MIN -2147483648"},
        {"%x %s",
         [](Formatter& f) {
             f.FormatInt64(-255, nullptr);
             f.PutInt64(-1);
         },
         "-ff -1"},
        {"%s %s %d", [](Formatter& f) { f.PutUInt32(0).PutUInt32(UINT32_MAX).PutUInt32(UINT32_MAX); },
         "0 UINT_MAX 4294967295"},
        {"%s %x", [](Formatter& f) { f.PutUInt64(UINT64_MAX).PutUInt64(UINT64_MAX); },
         "ULONGLONG_MAX ffffffffffffffff"},
        {"%s %d", [](Formatter& f) { f.PutULong(ULONG_MAX).PutULong(12); }, "ULONG_MAX 12"},
        {"%s/%s", [](Formatter& f) { f.PutBool(true).PutBool(false); }, "true/false"},
        {"[%s]", [](Formatter& f) { f.PutString(nullptr); }, "[(null)]"},
        {"%f s", [](Formatter& f) { f.PutDouble(1.5); }, "1.5 s"},
        {"%ld %5.2f", [](Formatter& f) { f.PutInt(1).PutDouble(0.25); }, "1 0.25"},
        // Only s, d, x and f end a conversion: "%lu %5.2f" is one conversion.
        {"%lu %5.2f", [](Formatter& f) { f.PutInt(1).PutDouble(0.25); }, "1; 0.25"},
        {"rest %d", [](Formatter&) {}, "rest %d"},
        {"tail%", [](Formatter& f) { f.PutInt(1); }, "tail; 1"},
        {"%s", [](Formatter& f) { f.Args("x", 5u, -3, true); }, "x; 5; -3; true"},
        {"%s %s %s %d", [](Formatter& f) { f.Args(UINT64_MAX, uint64_t{0}, int64_t{-2}, 'A'); },
         "ULONGLONG_MAX 0 -2 65"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
}

TEST(VtlFormatterTests, CutsAtTheCapacityAndFinishesOnce) {
    // 600 characters exceed both capacities used below: 512 keeps 511 and 8 keeps 7, each leaving
    // a byte for the terminator.
    std::string longText(600, 'x');
    EXPECT_EQ(Format("%s", [&](Formatter& f) { f.PutString(longText.c_str()); }).size(), 511u);
    EXPECT_EQ(Format(
                  "%s", [&](Formatter& f) { f.PutString(longText.c_str()); }, 8),
              "xxxxxxx");

    char buffer[16];
    Formatter f(buffer, sizeof buffer, "a%sb");
    f.PutString("1");
    f.Finish();
    // A second Finish must not append the rest of the format again.
    f.Finish();
    EXPECT_STREQ(buffer, "a1b");
}

TEST(VtlFormatterTests, FieldsFillTheParentsConversions) {
    char buffer[256];
    // Each field takes one %s and brings its own leading bar, name and equals sign, so the format
    // needs no separators. Values follow the %s rule, which is why UINT32_MAX shows as UINT_MAX.
    Formatter f(buffer, sizeof buffer, "|summary=performance%s%s%s%s%s|end");
    f.PutStringField({"hostip", "10.0.0.1"})
        .PutUInt32Field({"num4xx", 0})
        .PutUInt32Field({"numAll", UINT32_MAX})
        .PutUInt64Field({"bytes", UINT64_MAX})
        .PutUInt64Field({"size", 12345});
    f.Finish();
    EXPECT_STREQ(buffer,
                 "|summary=performance|hostip=10.0.0.1|num4xx=0|numAll=UINT_MAX|bytes=ULONGLONG_MAX"
                 "|size=12345|end");

    // A field that does not fit is cut with the parent's text, never past the buffer.
    char small[24];
    // The 24 bytes hold 23 characters and the terminator: 2 for "|e", 5 for "|key=" and 16 of the
    // value. Length gives the full 24 after a cut.
    Formatter g(small, sizeof small, "|e%s");
    g.PutStringField({"key", "a-value-that-is-too-long"});
    g.Finish();
    EXPECT_STREQ(small, "|e|key=a-value-that-is-");
    EXPECT_EQ(g.Length(), sizeof small);
}

// Collects what listeners receive.
struct Received {
    int level;
    std::string channel;
    std::string text;
};
// Builds strings from channel and text, so it relies on neither being null, and the copies stay
// valid after the hub's call returns.
void Collect(void* context, int level, const char* channel, const char* text) {
    static_cast<std::vector<Received>*>(context)->push_back({level, channel, text});
}

class VtlDiagHubTests : public ::testing::Test {
protected:
    // Runs even when an assertion has ended the test early; otherwise the hub would keep pointers
    // to vectors that are about to be destroyed. The null callback removes a context's
    // registrations whatever their callback.
    void TearDown() override {
        vtl::diag::RemoveListener(&m_all, nullptr);
        vtl::diag::RemoveListener(&m_analytic, nullptr);
        vtl::diag::RemoveListener(&m_network, nullptr);
    }
    std::vector<Received> m_all, m_analytic, m_network;
};

// Checks "[YYYYMMDDTHH:MM:SS] {hex}" at the start of a text line; returns the thread id and the rest.
bool SplitHead(const std::string& text, unsigned long* thread, std::string* rest) {
    // In the shape d stands for one digit and other characters, T included, for themselves. The 21
    // characters end just before the thread id, so i then points at its first digit.
    const char* shape = "[ddddddddTdd:dd:dd] {";
    size_t i = 0;
    for (; shape[i]; ++i) {
        if (i >= text.size()) return false;
        bool ok =
            shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) return false;
    }
    size_t close = text.find('}', i);
    if (close == std::string::npos || close == i) return false;
    for (size_t j = i; j < close; ++j) {
        if (!std::isxdigit(static_cast<unsigned char>(text[j])) ||
            std::isupper(static_cast<unsigned char>(text[j])))
            return false;
    }
    *thread = std::stoul(text.substr(i, close - i), nullptr, 16);
    *rest = text.substr(close + 1);
    return true;
}

TEST_F(VtlDiagHubTests, TextLineHeadsCarryTimeThreadLevelAndFromWarningUpTheSource) {
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    // Names the line of the first write. The expected texts count on from it (+1, +3, +5), so the
    // six writes must stay on consecutive lines in this order.
    const unsigned line = __LINE__ + 1;
    VTL_DIAG(vtl::diag::kError, "Downloader", "failed to create %s network", "TLS");
    VTL_DIAG(vtl::diag::kWarning, "Network", "w");
    VTL_DIAG(vtl::diag::kInfo, "Network", "%d hosts", 3);
    VTL_DIAG(vtl::diag::kFatal, nullptr, "f");
    VTL_DIAG(vtl::diag::kNoise, "Network", "n");  // below every listener's minimum
    VTL_DIAG(9, "Network", "unknown level");
    ASSERT_EQ(m_all.size(), 5u);
    const std::string source = std::string(" (") + __FILE__ + ", line ";
    // An info line has no source, and the unknown level 9 has the source but no level name.
    const std::string expected[] = {
        " ERR" + source + std::to_string(line) + "): failed to create TLS network",
        " WRN" + source + std::to_string(line + 1) + "): w",
        " INF: 3 hosts",
        " FATAL" + source + std::to_string(line + 3) + "): f",
        source + std::to_string(line + 5) + "): unknown level",
    };
    for (size_t i = 0; i < 5; ++i) {
        unsigned long thread = 0;
        std::string rest;
        ASSERT_TRUE(SplitHead(m_all[i].text, &thread, &rest)) << m_all[i].text;
        EXPECT_EQ(rest, expected[i]);
        // The thread id is the kernel's id of the writing thread.
        EXPECT_EQ(thread, static_cast<unsigned long>(gettid()));
    }
    EXPECT_EQ(m_all[0].channel, "Downloader");
    EXPECT_EQ(m_all[3].channel, "global");
    EXPECT_EQ(m_all[0].level, vtl::diag::kError);
}

// An argument that counts how often it is formatted.
struct Counted {
    int* formatted;
};
// Runs when a Counted argument is really turned into text, so the counter tells formatting apart
// from a line dropped beforehand.
void FormatValue(Formatter& f, const Counted& value) {
    ++*value.formatted;
    f.PutString("counted");
}

TEST_F(VtlDiagHubTests, LinesNobodyTakesAreNotFormatted) {
    int formatted = 0;
    const Counted arg{&formatted};
    VTL_LOG(vtl::diag::kError, "Network", "no listener %s", arg);
    vtl::diag::AddListener(&m_analytic, "analytic", &Collect);
    VTL_LOG(vtl::diag::kError, "Network", "only an analytic listener %s", arg);
    EXPECT_EQ(formatted, 0);
    vtl::diag::AddListener(&m_network, "Network", &Collect);
    VTL_LOG(vtl::diag::kNoise, "Network", "below every listener %s", arg);
    VTL_LOG(vtl::diag::kDebug, "Network", "below every listener %s", arg);
    EXPECT_EQ(formatted, 0);
    VTL_LOG(vtl::diag::kInfo, "Network", "taken %s", arg);
    EXPECT_EQ(formatted, 1);
    vtl::diag::RemoveListener(&m_network, nullptr);
    VTL_LOG(vtl::diag::kError, "Network", "listener gone %s", arg);
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(m_network.size(), 1u);
    EXPECT_NE(m_network[0].text.find("taken counted"), std::string::npos);
    EXPECT_TRUE(m_analytic.empty());
}

// A quiet scope drops its own thread's lines, diagnostic (however they are written) and analytic, from
// listeners and rings alike, and only while it lives; other threads' lines still pass.
TEST_F(VtlDiagHubTests, QuietScopeDropsItsThreadsLinesOnly) {
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    {
        vtl::diag::QuietScope quiet;
        {
            // The inner scope ends before any write: the outer one must still hold its thread
            // quiet.
            vtl::diag::QuietScope nested;
        }
        VTL_LOG(vtl::diag::kError, "Network", "quiet %d", 1);
        VTL_DIAG(vtl::diag::kError, "Network", "quiet %d", 2);
        vtl::diag::WriteAnalytic(vtl::diag::kError, "level=ERROR|quiet");
        std::thread other([] { VTL_DIAG(vtl::diag::kError, "Network", "other thread"); });
        // Joined inside the scope, so the other thread's line is written while this thread is
        // quiet.
        other.join();
    }
    char after[vtl::diag::LineRing::kCapacity + 1];
    // A line could miss the listener and still land in a ring, so the ring is searched as well;
    // the buffer has one byte over the capacity for the terminator.
    vtl::diag::detail::CopyHubRing(0, after);
    EXPECT_EQ(std::string(after).find("quiet"), std::string::npos);
    VTL_LOG(vtl::diag::kError, "Network", "loud again");
    ASSERT_EQ(m_all.size(), 2u);
    EXPECT_NE(m_all[0].text.find("other thread"), std::string::npos);
    EXPECT_NE(m_all[1].text.find("loud again"), std::string::npos);
}

// The head's time stamp and thread id are kept per thread: each thread's lines carry its own id, and the
// stamp of a later line is never older than an earlier one's.
TEST_F(VtlDiagHubTests, HeadsCarryEachThreadsOwnIdAndAFreshStamp) {
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    std::atomic<unsigned long> otherId{0};
    VTL_LOG(vtl::diag::kInfo, "Network", "first");
    std::thread other([&] {
        otherId = static_cast<unsigned long>(gettid());
        VTL_LOG(vtl::diag::kInfo, "Network", "other");
    });
    // Joining here fixes the order of the three lines, which the indexes below depend on.
    other.join();
    VTL_LOG(vtl::diag::kInfo, "Network", "second");
    ASSERT_EQ(m_all.size(), 3u);
    unsigned long ids[3] = {};
    std::string rest;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SplitHead(m_all[i].text, &ids[i], &rest)) << m_all[i].text;
    EXPECT_EQ(ids[0], static_cast<unsigned long>(gettid()));
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_EQ(ids[1], otherId.load());
    EXPECT_NE(ids[1], ids[0]);
    // The first 19 characters are the bracketed stamp. Its fields have fixed widths and run from
    // year to second, so comparing text compares time.
    EXPECT_LE(m_all[0].text.substr(0, 19), m_all[2].text.substr(0, 19));
}

TEST_F(VtlDiagHubTests, AnalyticHeadsAndTheirCut) {
    vtl::diag::AddListener(&m_analytic, "analytic", &Collect);
    VTL_ANALYTIC(vtl::diag::kInfo, "vtl_downloader", "|summary=performance%s%s")
        .PutStringField({"hostip", "10.0.0.1"})
        .PutUInt32Field({"num404", 1});
    // Line of the warning below; the error line is expected at one more, so the two macros must
    // stay adjacent.
    const unsigned line = __LINE__ + 1;
    VTL_ANALYTIC(vtl::diag::kWarning, "Downloader", "|error=broken");
    VTL_ANALYTIC(vtl::diag::kError, nullptr, "|x");
    std::string big(5000, 'v');
    VTL_ANALYTIC(vtl::diag::kInfo, "s", "|big%s").PutStringField({"k", big.c_str()});
    ASSERT_EQ(m_analytic.size(), 4u);
    // Info is written in lower case and without a source; warning and error are in capitals and
    // carry file and line. A null subsystem leaves its field out.
    EXPECT_EQ(m_analytic[0].text,
              "level=info|subsystem=vtl_downloader|summary=performance|hostip=10.0.0.1|num404=1");
    EXPECT_EQ(m_analytic[0].channel, "analytic");
    EXPECT_EQ(m_analytic[1].text, std::string("level=WARNING|subsystem=Downloader|source=") + __FILE__ +
                                      "|line=" + std::to_string(line) + "|error=broken");
    EXPECT_EQ(m_analytic[2].text,
              std::string("level=ERROR|source=") + __FILE__ + "|line=" + std::to_string(line + 1) + "|x");
    // The 5000-character value is cut so that the whole line, head included, has 4095 characters.
    EXPECT_EQ(m_analytic[3].text.size(), 4095u);

    std::string longLine(600, 'y');
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    VTL_DIAG(vtl::diag::kInfo, "Network", "%s", longLine.c_str());
    ASSERT_EQ(m_all.size(), 1u);
    EXPECT_EQ(m_all[0].text.size(), 511u);
}

TEST_F(VtlDiagHubTests, ListenersFilterByChannelAndLevel) {
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    vtl::diag::AddListener(&m_analytic, "analytic", &Collect);
    vtl::diag::AddListener(&m_network, "Network", &Collect);
    vtl::diag::AddListener(&m_network, "Network", &Collect);  // a second node for the same context

    for (int level = vtl::diag::kNoise; level <= vtl::diag::kFatal; ++level) {
        vtl::diag::Write(level, "Network", "net");
        vtl::diag::Write(level, "network", "other case");
        vtl::diag::WriteAnalytic(level, "level=x");
    }
    // Info and above only, never noise or debug: 4 levels each.
    EXPECT_EQ(m_all.size(), 4u * 3);
    for (const Received& r : m_all) EXPECT_GE(r.level, vtl::diag::kInfo);
    ASSERT_EQ(m_analytic.size(), 4u);
    for (const Received& r : m_analytic) EXPECT_EQ(r.channel, "analytic");
    // Exact, case-sensitive channel match, each registration once.
    ASSERT_EQ(m_network.size(), 8u);
    for (const Received& r : m_network) EXPECT_EQ(r.text, "net");

    // Removing by context and callback, then by context alone.
    vtl::diag::RemoveListener(&m_network, [](void*, int, const char*, const char*) {});
    vtl::diag::Write(vtl::diag::kInfo, "Network", "net");
    EXPECT_EQ(m_network.size(), 10u);
    vtl::diag::RemoveListener(&m_network, &Collect);
    vtl::diag::RemoveListener(&m_all, nullptr);
    vtl::diag::Write(vtl::diag::kInfo, "Network", "net");
    EXPECT_EQ(m_network.size(), 10u);
    // The loop gave 12 lines and the write before removal one more; the write after it adds
    // nothing.
    EXPECT_EQ(m_all.size(), 13u);
}

std::string RingText(const vtl::diag::LineRing& ring) {
    // CopyOut gets a byte beyond the capacity for the terminator; the resize then leaves just the
    // stored text.
    std::string text(vtl::diag::LineRing::kCapacity + 1, '\0');
    ring.CopyOut(text.data());
    text.resize(ring.Size());
    return text;
}

TEST(VtlLineRingTests, KeepsWholeLinesTrimmedAndCut) {
    auto ring = std::make_unique<vtl::diag::LineRing>();
    // Outer white space goes, the inner tab becomes a space, and the ring adds the one line break.
    ring->Append("  \t first\tline \r\n");
    ring->Append(" \n\t ");  // white space only: not stored
    ring->Append("second");
    EXPECT_EQ(RingText(*ring), "first line\nsecond\n");

    // Lines that overflow the ring drop whole lines from the oldest end.
    ring->Clear();
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        // The 0 to 36 extra dots vary the line lengths, so old lines are dropped at many different
        // offsets.
        lines.push_back("line " + std::to_string(i) + std::string(i % 37, '.'));
        ring->Append(lines.back().c_str());
        std::string text = RingText(*ring);
        ASSERT_LE(text.size(), vtl::diag::LineRing::kCapacity);
        // The stored text is exactly the newest lines, in order.
        std::string expected;
        // Rebuilds the text from the newest line back and stops at the first line that would make
        // it longer than what is stored; the result matches only if whole lines were dropped,
        // oldest first.
        for (size_t j = lines.size(); j-- > 0;) {
            std::string candidate = lines[j] + "\n" + expected;
            if (candidate.size() > text.size()) break;
            expected = candidate;
        }
        ASSERT_EQ(text, expected) << i;
    }

    // A 5000-character text is stored as its first 4095 characters, alone.
    std::string big(5000, 'z');
    big[0] = 'a';
    ring->Append(big.c_str());
    std::string text = RingText(*ring);
    EXPECT_EQ(text, big.substr(0, 4095) + "\n");
}

TEST_F(VtlDiagHubTests, RingsTakeTheirLevelsAndWhiteSpaceStillReachesListeners) {
    vtl::diag::AddListener(&m_all, nullptr, &Collect);
    vtl::diag::Write(vtl::diag::kDebug, "Network", "ring-test debug");
    vtl::diag::Write(vtl::diag::kWarning, "Network", "ring-test warning");
    vtl::diag::Write(vtl::diag::kInfo, "Network", "   ");
    ASSERT_EQ(m_all.size(), 2u);
    EXPECT_EQ(m_all[1].text, "   ");
    std::string rings[3];
    for (int i = 0; i < 3; ++i) {
        rings[i].resize(vtl::diag::LineRing::kCapacity + 1);
        vtl::diag::detail::CopyHubRing(i, rings[i].data());
        rings[i].resize(std::strlen(rings[i].c_str()));
    }
    // Ring 0 takes debug lines, rings 1 and 2 do not, and the warning lands in all three.
    EXPECT_NE(rings[0].find("ring-test debug\nring-test warning\n"), std::string::npos);
    EXPECT_EQ(rings[1].find("ring-test debug"), std::string::npos);
    EXPECT_NE(rings[1].find("ring-test warning\n"), std::string::npos);
    EXPECT_EQ(rings[2].find("ring-test debug"), std::string::npos);
    EXPECT_NE(rings[2].find("ring-test warning\n"), std::string::npos);
}

TEST(VtlDiagConcurrency, WritersAndListenerChangesOnManyThreads) {
    // Static, because the callback is a plain function pointer and its lambda cannot capture.
    static std::atomic<int> delivered{0};
    auto count = [](void*, int, const char*, const char*) { delivered.fetch_add(1); };
    int context = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Adds the same context ten times (200 / 20) while others write. Lines may then
                // arrive once per registration, in numbers that depend on timing, so the test asks
                // only for more than none.
                if (t == 0 && i % 20 == 0) vtl::diag::AddListener(&context, "Async", count);
                VTL_DIAG(vtl::diag::kInfo, "Async", "thread %d line %d", t, i);
            }
        });
    }
    // Thread 0 registers before its own first write, so some line is delivered. The listener goes
    // once the writers are done.
    for (auto& t : threads) t.join();
    vtl::diag::RemoveListener(&context, nullptr);
    EXPECT_GT(delivered.load(), 0);
}

}  // namespace
