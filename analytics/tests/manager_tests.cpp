// The analytics manager: the enable switch in each stored form, the sink registry, the logger's
// dispatch rules, and the processor's drain at destruction (bounded by the time-outs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "analytics/AnalyticsManager.h"
#include "analytics/EventProcessor.h"
#include "analytics_test_util.h"
#include "basetest/LogCapture.h"

using namespace oxa::analytics;
using analyticstest::Utf16;

namespace {

// Without a stored value analytics is on. A DWORD counts as on when it is not zero, and text is
// read as a number: "0x10" is on, "000" is off, " 7up" counts through its leading 7, and "yes" has
// no digits and is off. Binary data is off even when its byte is 1.
TEST(EnableSwitchTest, EachStoredForm) {
    struct Case {
        const char* name;
        uint32_t type;  // REG_NONE: no value stored
        std::string data;
        bool enabled;
    } cases[] = {
        {"no value", platform::REG_NONE, "", true},
        {"dword 0", platform::REG_DWORD, std::string(4, '\0'), false},
        {"dword 1", platform::REG_DWORD, std::string("\x01\0\0\0", 4), true},
        {"text 0", platform::REG_SZ, Utf16("0"), false},
        {"text 1", platform::REG_SZ, Utf16("1"), true},
        {"text letters", platform::REG_SZ, Utf16("yes"), false},
        {"text hex", platform::REG_SZ, Utf16("0x10"), true},
        {"text octal zero", platform::REG_SZ, Utf16("000"), false},
        {"text digits then letters", platform::REG_SZ, Utf16(" 7up"), true},
        {"text too long for a number", platform::REG_SZ, Utf16("99999999999999999999999"), true},
        {"text with terminator", platform::REG_SZ, Utf16("0") + std::string(2, '\0'), false},
        {"binary", platform::REG_BINARY, std::string("\x01", 1), false},
        {"value larger than the buffer", platform::REG_SZ, Utf16(std::string(200, '1')), true},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps a value stored by one case from deciding the next, so
        // the table can be reordered.
        analyticstest::RegistryScope registry;
        if (c.type != platform::REG_NONE) registry.SetSwitch(c.type, c.data);
        EXPECT_EQ(IsAnalyticsEnabled(), c.enabled) << c.name;
    }
}

// The first factory hands out one shared object, so comparing pointers proves which factory Create
// called. The refused factory is dropped without disturbing the first, and an unknown name gives
// null, which a caller has to handle.
TEST(SinkRegistryTest, FirstRegistrationWins) {
    SinkRegistry registry;
    auto first = std::make_shared<Sink>();
    EXPECT_TRUE(registry.Register("X", [first] { return first; }));
    EXPECT_FALSE(registry.Register("X", [] { return std::make_shared<Sink>(); }));
    EXPECT_EQ(registry.Create("X"), first);
    EXPECT_EQ(registry.Create("Y"), nullptr);
}

// Counts what a logger gives it.
class CountingSink : public Sink {
public:
    void SetOptions(const SinkOptions& options) override { m_options = options, ++m_optionCalls; }
    // SetHitType is the one parameter setter counted; the others fall through to Sink.
    void SetHitType(const std::string&) override { ++m_setters; }
    void Dispatch(RequestProcessor* processor) override { m_dispatchedTo = processor, ++m_dispatches; }
    // Starts as the opposite of what the logger is expected to hand over (enabled, no logging), so
    // a missing SetOptions call cannot pass unnoticed.
    SinkOptions m_options{false, true, true};
    int m_optionCalls = 0;
    int m_setters = 0;
    int m_dispatches = 0;
    RequestProcessor* m_dispatchedTo = nullptr;
};

TEST(LoggerTest, WithoutAManagerNothingIsDispatched) {
    basetest::LogCapture log;
    // The test keeps its own reference, so the counters can still be read once the logger is gone.
    auto sink = std::make_shared<CountingSink>();
    {
        // A logger dispatches when it is destroyed, so the block has to end before the counters
        // are checked. Without a manager the setter still reaches the sink, but options and
        // dispatch do not, and no warning is logged.
        Logger logger;
        logger.AddSinkType("GA").AddSink(sink).SetHitType("pageview");
    }
    EXPECT_EQ(sink->m_optionCalls, 0);
    EXPECT_EQ(sink->m_setters, 1);
    EXPECT_EQ(sink->m_dispatches, 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(LoggerTest, UnknownTypeNullSinksAndOptions) {
    analyticstest::RegistryScope registry;
    analyticstest::Collectors collectors;
    basetest::LogCapture log;
    {
        AnalyticsManager manager;
        {
            // This inner block ends the logger while the manager is still alive; the warning about
            // missing sinks comes from that dispatch.
            Logger logger;
            logger.AddSinkType("NOPE").SetHitType("pageview");
        }
        EXPECT_TRUE(log.HasLine("E [Analytics] Unable to set sink type on logger, sink type unknown. type=NOPE"));
        EXPECT_TRUE(log.HasLine("W [Analytics] No sinks available for dispatch"));

        auto sink = std::make_shared<CountingSink>();
        {
            Logger logger;
            // The null sink is skipped and does not block the real one. Both hit types reach the
            // sink, giving two setter calls, but the logger dispatches it once.
            logger.AddSink(nullptr).AddSink(sink).SetHitType("x").SetHitType("y");
        }
        EXPECT_EQ(sink->m_optionCalls, 1);
        EXPECT_TRUE(sink->m_options.enabled);
        EXPECT_FALSE(sink->m_options.logPackets);
        EXPECT_FALSE(sink->m_options.logResponses);
        EXPECT_EQ(sink->m_setters, 2);
        EXPECT_EQ(sink->m_dispatches, 1);
        EXPECT_NE(sink->m_dispatchedTo, nullptr);
    }
    // The manager withdraws the global instance when it is destroyed, so later loggers behave as
    // in WithoutAManagerNothingIsDispatched.
    EXPECT_EQ(Analytics::Instance(), nullptr);
    EXPECT_TRUE(collectors.web.Requests().empty());
}

// The hit is handed over when the local logger dies on return, so callers need a live
// AnalyticsManager. The slash after the number keeps pages apart in a substring search: "/p1/" is
// not found in "/p10/".
void SendPageview(int n) {
    SessionHeader header;
    header.version = kVersionText;
    header.clientId = "client";
    header.geoCountry = "eu";
    header.gameLocale = "enUS";
    Logger logger;
    logger.AddSinkType("GA")
        .SetHitType("pageview")
        .SetStringParam({"pageview", "/p" + std::to_string(n) + "/"});
    logger.SetSessionHeader(header);
}

TEST(ManagerTest, DestructionSendsEveryQueuedRequestFirst) {
    analyticstest::RegistryScope registry;
    // Declared outside the block so that the listeners outlive the manager, whose destructor is
    // still sending to them.
    analyticstest::Collectors collectors;
    {
        AnalyticsManager manager;
        for (int i = 0; i < 20; ++i) SendPageview(i);
    }
    auto requests = collectors.web.Requests();
    ASSERT_EQ(requests.size(), 20u);
    for (int i = 0; i < 20; ++i)  // in the order queued
        EXPECT_NE(requests[i].body.find("&dp=%2Fp" + std::to_string(i) + "%2F"), std::string::npos)
            << requests[i].body;
}

TEST(ManagerTest, SwitchOffBuildsEventsAndSendsNothing) {
    analyticstest::RegistryScope registry;
    // Four zero bytes are a DWORD of 0. The value is stored before the manager is built, because
    // the options are checked as soon as it exists.
    registry.SetSwitch(platform::REG_DWORD, std::string(4, '\0'));
    analyticstest::Collectors collectors;
    {
        AnalyticsManager manager;
        // Switching off does not remove the instance; loggers still find a manager and only its
        // options say disabled.
        ASSERT_NE(Analytics::Instance(), nullptr);
        EXPECT_FALSE(Analytics::Instance()->m_options.enabled);
        SendPageview(1);
        // Declared after the manager, so it is destroyed first and still dispatches to a live
        // instance.
        Logger logger;
        logger.AddSinkType("BI").SetHitType("SessionGenerate").SetStringParam({"uuid", "u"});
    }
    EXPECT_TRUE(collectors.web.Requests().empty());
    EXPECT_TRUE(collectors.bi.Requests().empty());
}

TEST(ManagerTest, StalledCollectorBoundsTheShutdown) {
    analyticstest::RegistryScope registry;
    analyticstest::Collectors collectors(true);  // answers nothing; total time-out 300 ms
    const auto start = std::chrono::steady_clock::now();
    {
        AnalyticsManager manager;
        for (int i = 0; i < 3; ++i) SendPageview(i);
    }
    // Three hits at 300 ms each take about 0.9 seconds. The bound leaves room for a slow machine,
    // yet stays well under the 3 x 20 = 60 seconds that the usual total would allow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(collectors.web.WaitForRequests(3));  // each was tried, one after the other
}

TEST(ManagerDeathTest, SecondManagerStopsTheProcess) {
    // The threadsafe style runs the test again in a new process instead of only forking, which
    // would copy just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No peer processes here: they would inherit the dying child's output and hold it open.
    analyticstest::RegistryScope registry;
    EXPECT_DEATH(
        {
            AnalyticsManager first;
            AnalyticsManager second;
        },
        "");
}

TEST(EventProcessorConcurrencyTest, EveryClosureRunsOnTheWorkerInQueueOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Sized before any thread starts, so the outer vector never reallocates while closures write
    // to its lists.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    std::thread::id worker;
    std::atomic<bool> sameWorker{true};
    {
        // Declared after everything the closures capture by reference, so its destructor can run
        // the remaining closures while those locals still exist.
        AnalyticsEventProcessor processor;
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value, because the loop changes it while the producers run.
            producers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    processor.Enqueue([&, t, i] {
                        // Only the worker touches these.
                        if (worker == std::thread::id()) worker = std::this_thread::get_id();
                        if (worker != std::this_thread::get_id()) sameWorker = false;
                        seen[t].push_back(i);
                        ++total;
                    });
                }
            });
        }
        // Producers must finish before the processor goes away, or they would enqueue on a
        // destroyed object; destroying a joinable std::thread would also end the process.
        for (std::thread& p : producers) p.join();
    }
    EXPECT_EQ(total.load(), kThreads * kPerThread);
    EXPECT_TRUE(sameWorker.load());
    // The interleaving of producers is not fixed, so order is checked for each producer alone: its
    // 500 numbers must come out as 0 to 499.
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(list[i], i);
    }
}

}  // namespace
