/*
 * Feeds made-up download records to a StandardEventAnalyzer and checks how it pairs two records
 * for the same path and range. A record is built by Download, passed to OnEvent with the fake
 * clock's time, and judged against earlier ones. The outcome is read from three places: the
 * counters, the captured analytic and Downloader lines, and the paths handed to the
 * countermeasure. Order and spacing of the records matter, because a pairing depends on what came
 * before and how long ago.
 */
#include <gtest/gtest.h>

#include "server_set_fakes.h"
#include "testkit/fake_clock.h"
#include "vtl/event_analyzer.h"
#include "vtltest/diag_capture.h"

namespace vtl {
namespace {

using testing::EventBody;
using testkit::FakeClock;
using vtltest::DiagCapture;
using Event = StandardEventAnalyzer::Event;

constexpr int64_t kSecond = 1'000'000'000;
const char* const kDigestA = "0123456789abcdef0123456789abcdef";
const char* const kDigestB = "fedcba9876543210fedcba9876543210";

// Only records the paths, so a test can check both which resource was switched and that nothing
// was switched at all.
class Countermeasure : public IStandardCountermeasure {
public:
    void EnableTierTwoNoCacheMethod(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

// A null address makes a failed download: no address attribute and a DOWNLOAD_ERR_NOT_AVAILABLE
// result. The size is always UINT64_MAX, which the analytic event prints as ULONGLONG_MAX, so
// ranges here differ only by offset.
Event Download(const char* address, const char* digest, bool fallback = false, uint64_t offset = 0,
               const char* path = "tpr/data/ab/cd") {
    Event event;
    event.path = path;
    event.offset = offset;
    event.size = UINT64_MAX;
    event.fallback = fallback;
    if (address) event.attributes[StandardEventAnalyzer::kAttrAddress] = address;
    if (digest) event.attributes[StandardEventAnalyzer::kAttrDigest] = digest;
    event.attributes[StandardEventAnalyzer::kAttrResult] =
        address ? "DOWNLOAD_OK" : "DOWNLOAD_ERR_NOT_AVAILABLE";
    return event;
}

class EventAnalyzerTest : public ::testing::Test {
protected:
    // Each call replaces the previous analyzer, so records and counters start empty, and a
    // reference from an earlier call dangles. The clock, the countermeasure and the captured lines
    // carry over, which is why loops clear diag themselves. Flags of 0 turn the analysis off.
    StandardEventAnalyzer& Analyzer(uint32_t flags = 1) {
        m_analyzer = std::make_unique<StandardEventAnalyzer>(flags, &countermeasure, clock.Reader());
        return *m_analyzer;
    }
    // Takes the event by value because OnEvent writes the current time into it. The clock moves
    // only after that time is checked, so consecutive records lie one second apart.
    void Feed(StandardEventAnalyzer& analyzer, Event event, bool hasFallbackServers) {
        analyzer.OnEvent(event, hasFallbackServers);
        EXPECT_EQ(event.time, clock.Now());
        clock.Advance(kSecond);
    }
    // Sums the counters so that a test can show no other one moved. A counter added to the
    // analyzer has to be added here too, or the zero checks will miss it.
    static uint64_t Total(const StandardEventAnalyzer::Counters& c) {
        return c.success + c.tier2Failed + c.diffMD5other + c.diffMD5same + c.sameMD5other + c.sameMD5same +
               c.tier1Failed;
    }

    // The clock and the countermeasure are declared before m_analyzer, so they are destroyed after
    // the analyzer that was given access to them.
    FakeClock clock;
    Countermeasure countermeasure;
    DiagCapture diag;

private:
    std::unique_ptr<StandardEventAnalyzer> m_analyzer;
};

TEST_F(EventAnalyzerTest, SameDigestFromAnotherAddressIsATransparentProxy) {
    auto& analyzer = Analyzer();
    Feed(analyzer, Download("10.0.0.1:80", kDigestA), false);
    Feed(analyzer, Download("10.0.0.2:80", kDigestA), false);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);
    auto events = diag.Matching("|pattern=transparentProxy", "analytic");
    ASSERT_EQ(events.size(), 1u);
    // Searching backwards from position 0 makes this a prefix check; the value after source= is
    // left out of the comparison.
    EXPECT_EQ(events[0].rfind("level=WARNING|subsystem=vtl_downloader|source=", 0), 0u) << events[0];
    // host_one is the newer download's address and host_two the earlier one's.
    EXPECT_EQ(EventBody(events[0], "|pattern="),
              "|pattern=transparentProxy|path=tpr/data/ab/cd|offset=0|size=ULONGLONG_MAX|status=FLAGGED"
              "|host_one=10.0.0.2:80|host_two=10.0.0.1:80|fallback=false");
    auto lines = diag.Matching(": transparent proxy tpr/data/ab/cd: FLAGGED 10.0.0.2:80 10.0.0.1:80 false",
                               "Downloader");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WRN ("), std::string::npos) << lines[0];

    // A third copy pairs with the second (the first is consumed) and is a repeat.
    Feed(analyzer, Download("10.0.0.3:80", kDigestA), false);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 2u);
    events = diag.Matching("|pattern=transparentProxy", "analytic");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find("|status=FAILED|host_one=10.0.0.3:80|host_two=10.0.0.2:80|"), std::string::npos)
        << events[1];
    EXPECT_TRUE(countermeasure.paths.empty());
}

TEST_F(EventAnalyzerTest, RecordsThatNeverPair) {
    struct Case {
        const char* name;
        uint32_t flags;
        Event earlier;
        Event newer;
        // Nanoseconds between the two records. The last case uses 300 s plus 1 ns, just past the
        // five-minute limit.
        int64_t gap;
        bool alsoWithFallbackServers;  // with them a same-range fallback download is always classified
    } cases[] = {
        {"analysis off", 0, Download("10.0.0.1:80", kDigestA), Download("10.0.0.2:80", kDigestA), kSecond,
         true},
        {"same address", 1, Download("10.0.0.1:80", kDigestA), Download("10.0.0.1:80", kDigestA), kSecond,
         false},
        {"other digest", 1, Download("10.0.0.1:80", kDigestA), Download("10.0.0.2:80", kDigestB), kSecond,
         false},
        {"failed earlier", 1, Download(nullptr, nullptr), Download("10.0.0.2:80", kDigestA), kSecond, true},
        {"failed newer", 1, Download("10.0.0.1:80", kDigestA), Download(nullptr, nullptr), kSecond, true},
        {"other offset", 1, Download("10.0.0.1:80", kDigestA), Download("10.0.0.2:80", kDigestA, false, 512),
         kSecond, true},
        {"other path", 1, Download("10.0.0.1:80", kDigestA),
         Download("10.0.0.2:80", kDigestA, false, 0, "tpr/data/ab/ce"), kSecond, true},
        {"older than five minutes", 1, Download("10.0.0.1:80", kDigestA), Download("10.0.0.2:80", kDigestA),
         300 * kSecond + 1, true},
    };
    for (Case& c : cases) {
        for (bool fallbackServers : {false, true}) {
            // For example, the "same address" pair would count as tier2Failed once the newer
            // record is a fallback download.
            if (fallbackServers && !c.alsoWithFallbackServers) continue;
            diag.Clear();
            auto& analyzer = Analyzer(c.flags);
            // OnEvent modifies its argument, so both passes work on copies of the table's events.
            Event earlier = c.earlier;
            // Feed is not used here because its extra second would distort the gap.
            analyzer.OnEvent(earlier, fallbackServers);
            clock.Advance(c.gap);
            Event newer = c.newer;
            newer.fallback = fallbackServers;
            analyzer.OnEvent(newer, fallbackServers);
            EXPECT_EQ(Total(analyzer.GetCounters()), 0u) << c.name << " " << fallbackServers;
            EXPECT_TRUE(diag.Matching("|pattern=", "analytic").empty()) << c.name;
            EXPECT_TRUE(diag.Matching("transparent proxy", "Downloader").empty()) << c.name;
        }
    }
    EXPECT_TRUE(countermeasure.paths.empty());
}

// After a normal download, a fallback copy with another digest is a success and one with the same
// digest is tier2Failed. After a fallback download, digest and address together pick one of the
// four MD5 counters.
TEST_F(EventAnalyzerTest, FallbackDownloadsAreClassified) {
    struct Case {
        bool earlierFallback;
        const char* newerDigest;
        const char* newerAddress;
        // A member pointer lets each row name the counter it expects to reach 1.
        uint64_t StandardEventAnalyzer::Counters::*counter;
        bool flagged;
    } cases[] = {
        {false, kDigestB, "10.0.0.1:80", &StandardEventAnalyzer::Counters::success, false},
        {false, kDigestA, "10.0.0.1:80", &StandardEventAnalyzer::Counters::tier2Failed, true},
        {true, kDigestA, "10.0.0.1:80", &StandardEventAnalyzer::Counters::sameMD5same, false},
        {true, kDigestA, "10.0.0.9:80", &StandardEventAnalyzer::Counters::sameMD5other, true},
        {true, kDigestB, "10.0.0.1:80", &StandardEventAnalyzer::Counters::diffMD5same, false},
        {true, kDigestB, "10.0.0.9:80", &StandardEventAnalyzer::Counters::diffMD5other, false},
    };
    for (const Case& c : cases) {
        diag.Clear();
        auto& analyzer = Analyzer();
        Feed(analyzer, Download("10.0.0.1:80", kDigestA, c.earlierFallback), true);
        Feed(analyzer, Download(c.newerAddress, c.newerDigest, true), true);
        auto counters = analyzer.GetCounters();
        EXPECT_EQ(counters.*c.counter, 1u);
        EXPECT_EQ(Total(counters), 1u);
        auto events = diag.Matching("|pattern=transparentProxy", "analytic");
        EXPECT_EQ(events.size(), c.flagged ? 1u : 0u);
        if (c.flagged) {
            EXPECT_NE(events[0].find("|host_one=" + std::string(c.newerAddress) +
                                     "|host_two=10.0.0.1:80|fallback=true"),
                      std::string::npos)
                << events[0];
        }
    }
    EXPECT_TRUE(countermeasure.paths.empty());
}

TEST_F(EventAnalyzerTest, NormalRepeatWithFallbackServersSwitchesTheResource) {
    auto& analyzer = Analyzer();
    Feed(analyzer, Download("10.0.0.1:80", kDigestA), true);
    Feed(analyzer, Download("10.0.0.2:80", kDigestB), true);
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);
    // Comparing the whole vector also proves that the switch was requested exactly once.
    EXPECT_EQ(countermeasure.paths, std::vector<std::string>{"tpr/data/ab/cd"});
    EXPECT_TRUE(diag.Matching("|pattern=", "analytic").empty());
    // The first record stays available and pairs with the fallback download that follows.
    Feed(analyzer, Download("10.0.0.7:80", kDigestA, true), true);
    // The digest equals the first record's and not the second's, so tier2Failed rather than
    // success shows which one it paired with.
    EXPECT_EQ(analyzer.GetCounters().tier2Failed, 1u);
    EXPECT_EQ(diag.Matching("|pattern=transparentProxy", "analytic").size(), 1u);
}

TEST_F(EventAnalyzerTest, KeepsTheNewest128Records) {
    auto& analyzer = Analyzer();
    Feed(analyzer, Download("10.0.0.1:80", kDigestA), false);
    // Offsets 1000 to 1126 are all different, so these records don't pair among themselves. With
    // the first one they make 128.
    for (int i = 0; i < 127; ++i) Feed(analyzer, Download("10.0.0.1:80", kDigestA, false, 1000 + i), false);
    // 128 are kept: the 129th pushes the first out before it is appended.
    Feed(analyzer, Download("10.0.0.2:80", kDigestA), false);
    // Only 128 seconds have passed since the first record, so it is missing because of the
    // capacity and not its age.
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 0u);
    // Later records are still there.
    Feed(analyzer, Download("10.0.0.2:80", kDigestA, false, 1100), false);
    // Offset 1100 was fed at i = 100 and is well inside the newest 128.
    EXPECT_EQ(analyzer.GetCounters().tier1Failed, 1u);
}

TEST_F(EventAnalyzerTest, FallbackSummary) {
    auto& analyzer = Analyzer();
    // Bytes alone, with no calls and all counters at zero, don't produce a summary.
    analyzer.WriteFallbackSummary(0, 123);
    EXPECT_TRUE(diag.Matching("|summary=fallback", "analytic").empty()) << "nothing to report";

    Feed(analyzer, Download("10.0.0.1:80", kDigestA), true);
    Feed(analyzer, Download("10.0.0.2:80", kDigestA, true), true);  // tier2Failed
    analyzer.WriteFallbackSummary(3, 4096);
    auto events = diag.Matching("|summary=fallback", "analytic");
    ASSERT_EQ(events.size(), 1u);
    // totalcalls and totalbytes come from the arguments, the other numbers from the counters.
    EXPECT_EQ(events[0],
              "level=info|subsystem=Downloader|summary=fallback|success=0|totalbytes=4096|totalcalls=3"
              "|tier2Failed=1|diffMD5other=0|diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=0");
    EXPECT_EQ(diag.Matching(" INF: Fllback: total calls 3, total bytes 4096, success 0", "Downloader").size(),
              1u);

    // tier1Failed alone is reason enough.
    diag.Clear();
    auto& other = Analyzer();
    Feed(other, Download("10.0.0.1:80", kDigestA), false);
    Feed(other, Download("10.0.0.2:80", kDigestA), false);
    other.WriteFallbackSummary(0, 0);
    EXPECT_EQ(diag.Matching("|summary=fallback|success=0|totalbytes=0|totalcalls=0|", "analytic").size(), 1u);
}

}  // namespace
}  // namespace vtl
