// The web-analytics sink: the hit's query string by kind, custom dimensions and metrics, validation,
// the posted request, and the process-wide "z" counter across threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "analytics/SinkMP.h"
#include "analytics_test_util.h"
#include "basetest/LogCapture.h"

using namespace oxa::analytics;

namespace {

// Complete enough to pass every header check; tests that need a gap copy it and clear one field.
// The country "eu" later becomes the first label of a page view's host, and the user id is left
// unset, so ordinary hits carry no "uid".
SessionHeader Header() {
    SessionHeader header;
    header.version = kVersionText;
    header.gameLocale = "enUS";
    header.geoCountry = "eu";
    header.clientId = "C-1";
    return header;
}

// Each call gives a new sink, so no parameter carries over between cases. Its users here only call
// WriteHit into a stream, which is why the collector address can be a dummy.
SinkMP MakeSink() { return SinkMP({"UA-1-2", "site.test", kApplicationName}, "http://unused.test/collect"); }

// The number after "&z=" in a hit; -1 when there is none.
int ZValue(const std::string& hit) {
    const size_t at = hit.find("&z=");
    // atoi stops at the first character that is not a digit, so "&z=17&an=x" gives 17 without
    // cutting the text first.
    return at == std::string::npos ? -1 : std::atoi(hit.c_str() + at + 3);
}

// The hit with its "z" value replaced by "#".
std::string MaskZ(const std::string& hit) {
    const size_t at = hit.find("&z=");
    if (at == std::string::npos) return hit;
    // The search for the next '&' starts one past the one in "&z=", else it would find that one
    // again. "cid=C-1&z=17&an=x" becomes "cid=C-1&z=#&an=x". Another parameter must follow "z",
    // because substr throws when find returns npos.
    return hit.substr(0, at + 3) + "#" + hit.substr(hit.find('&', at + 1));
}

// The hit with its "z" value replaced by "#"; empty when the hit is dropped.
std::string Hit(const std::function<void(SinkMP&)>& fill) {
    SinkMP sink = MakeSink();
    fill(sink);
    std::ostringstream out;
    // The empty string stands for a refused hit; ValidationDropsIncompleteHits depends on this,
    // since a written hit is never empty.
    if (!sink.WriteHit(out)) return "";
    return MaskZ(out.str());
}

// The part shared by hits built from Header() and MakeSink(). "z" must be masked because its value
// depends on how many hits the process wrote before.
const std::string kCommon = "v=1&tid=UA-1-2&cid=C-1&z=#&an=%2FAPP%2Fbootstrapper&av=1.16.1.2943&ul=enUS";

TEST(SinkMPTest, HitsByKind) {
    struct Case {
        const char* name;
        std::function<void(SinkMP&)> fill;
        std::string expected;  // after the common part
    } cases[] = {
        {"session-start page view",
         [](SinkMP& s) {
             // This case sets the type first and the next one sets it last, with the title ahead
             // of the page. The output order stays the same, so the sink must collect values and
             // order them only when writing.
             s.SetHitType("pageview");
             s.SetStringParam({"pageview", "/setup-start/"});
             s.SetSessionHeader(Header());
         },
         "&t=pageview&dh=eu.site.test&dp=%2Fsetup-start%2F"},
        {"page view with title",
         [](SinkMP& s) {
             s.SetSessionHeader(Header());
             s.SetStringParam({"title", "T t"});
             s.SetStringParam({"pageview", "/a/"});
             s.SetHitType("pageview");
         },
         "&t=pageview&dh=eu.site.test&dp=%2Fa%2F&dt=T%20t"},
        {"error event without label or value",
         [](SinkMP& s) {
             s.SetHitType("event");
             // Label and value are never set here, and "el" and "ev" are then left out altogether,
             // not written empty.
             s.SetStringParam({"category", "App_Error"});
             s.SetStringParam({"action", "error-impression"});
             s.SetSessionHeader(Header());
         },
         "&t=event&ec=App_Error&ea=error-impression"},
        {"event with label and value 0",
         [](SinkMP& s) {
             s.SetHitType("event");
             s.SetStringParam({"category", "c"});
             s.SetStringParam({"action", "a"});
             s.SetStringParam({"label", "a b/c"});
             // Zero is a real value and must appear as "ev=0"; the sink has to tell "set to 0"
             // from "not set".
             s.SetInt32Param({"value", 0});
             s.SetSessionHeader(Header());
         },
         "&t=event&ec=c&ea=a&el=a%20b%2Fc&ev=0"},
        {"screen view",
         [](SinkMP& s) {
             s.SetHitType("screenview");
             s.SetStringParam({"screen", "install landing"});
             s.SetSessionHeader(Header());
         },
         "&t=screenview&cd=install%20landing"},
        {"dimensions and metrics",
         [](SinkMP& s) {
             s.SetHitType("event");
             s.SetStringParam({"category", "c"});
             s.SetStringParam({"action", "a"});
             // Set in the order 5, 2, 10 but written by rising index, with dimensions before
             // metrics and both before "t". Booleans go out as 1 and 0.
             s.SetStringParam({"dimension5", "x y"});
             s.SetBoolParam({"dimension2", true});
             s.SetBoolParam({"dimension10", false});  // index 1: the group takes 1-9 only
             s.SetInt32Param({"metric7", -3});
             // Names are matched with case, so this one and "Metric8" vanish without dropping the
             // hit. The same goes for index 0 and for a name with no digit.
             s.SetStringParam({"Dimension6", "ignored"});
             s.SetStringParam({"dimension0", "ignored"});
             s.SetStringParam({"dimension", "ignored"});
             s.SetInt32Param({"Metric8", 1});
             s.SetSessionHeader(Header());
         },
         "&cd1=0&cd2=1&cd5=x%20y&cm7=-3&t=event&ec=c&ea=a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hit(c.fill), kCommon + c.expected) << c.name;
}

TEST(SinkMPTest, HeaderValuesAreEncodedAndOptional) {
    SessionHeader header = Header();
    // Left unencoded, this id would end "cid" at the '&' and add a parameter "b"; encoded it stays
    // one value, "a%26b%3Dc".
    header.clientId = "a&b=c";
    header.gameLocale = "en US";
    // A set user id adds "uid=42", placed after the optional "ua" and before the hit type.
    header.userId = 42;
    const std::string hit = Hit([&](SinkMP& s) {
        s.SetHitType("pageview");
        s.SetStringParam({"pageview", "/p/"});
        s.SetStringParam({"user_agent_override", "Agent/1 (x)"});
        s.SetSessionHeader(header);
    });
    EXPECT_EQ(hit,
              "v=1&tid=UA-1-2&cid=a%26b%3Dc&z=#&an=%2FAPP%2Fbootstrapper&av=1.16.1.2943&ul=en%20US"
              "&ua=Agent%2F1%20%28x%29&uid=42&t=pageview&dh=eu.site.test&dp=%2Fp%2F");
}

TEST(SinkMPTest, RepeatedDimensionKeepsTheFirst) {
    basetest::LogCapture log;
    const std::string hit = Hit([](SinkMP& s) {
        s.SetHitType("screenview");
        s.SetStringParam({"screen", "s"});
        s.SetStringParam({"dimension5", "x y"});
        // The second value has another type than the first but competes for the same slot: the
        // index decides, not the setter used.
        s.SetBoolParam({"dimension5", true});
        s.SetInt32Param({"metric3", 1});
        s.SetInt32Param({"metric3", 2});
        s.SetSessionHeader(Header());
    });
    EXPECT_EQ(hit, kCommon + "&cd5=x%20y&cm3=1&t=screenview&cd=s");
    // The existing value is logged as it will be sent, with its "&cd5=" prefix and already
    // encoded.
    EXPECT_TRUE(
        log.HasLine("W [Analytics_MP] A value is already set for dimension at index 5, keeping existing value. "
                "existing_value=&cd5=x%20y"));
    EXPECT_EQ(log.CountLinesFrom("W [Analytics_MP] A value is already set for metric at index 3"), 1u);
}

TEST(SinkMPTest, CustomIndexSaturates) {
    // The whole run of digits is read here, giving 12, while the sink in HitsByKind files
    // "dimension10" under index 1.
    EXPECT_EQ(CustomIndex("dimension12", "dimension"), 12);
    // The prefix may stand anywhere in the name, and text after the digits is ignored.
    EXPECT_EQ(CustomIndex("xdimension3y", "dimension"), 3);
    // Too many digits clamp to the largest int32 instead of wrapping round; a name without digits
    // gives -1.
    EXPECT_EQ(CustomIndex("dimension99999999999999", "dimension"), INT32_MAX);
    EXPECT_EQ(CustomIndex("metric", "metric"), -1);
}

// Apart from "no version", which omits the whole header, each case lacks or misspells a single
// item. An unknown type such as "PageView" is reported exactly like a missing one.
TEST(SinkMPTest, ValidationDropsIncompleteHits) {
    struct Case {
        const char* name;
        std::function<void(SinkMP&)> fill;
        const char* line;
    } cases[] = {
        {"no hit type", [](SinkMP& s) { s.SetSessionHeader(Header()); },
         "no protocol has not been specified."},
        {"unknown hit type", [](SinkMP& s) { s.SetHitType("PageView"), s.SetSessionHeader(Header()); },
         "no protocol has not been specified."},
        {"no version", [](SinkMP& s) { s.SetHitType("pageview"); }, "[Header] missing application version"},
        {"no client id",
         [](SinkMP& s) {
             SessionHeader h = Header();
             h.clientId.clear();
             s.SetHitType("pageview"), s.SetSessionHeader(h);
         },
         "[Header] missing client id"},
        {"event without category",
         [](SinkMP& s) {
             s.SetHitType("event"), s.SetStringParam({"action", "a"}), s.SetSessionHeader(Header());
         },
         "[Event] missing category"},
        {"event without action",
         [](SinkMP& s) {
             s.SetHitType("event"), s.SetStringParam({"category", "c"}), s.SetSessionHeader(Header());
         },
         "[Event] missing action"},
        {"page view without page", [](SinkMP& s) { s.SetHitType("pageview"), s.SetSessionHeader(Header()); },
         "[Pageview] missing page"},
        {"page view before the geo-IP text",
         [](SinkMP& s) {
             SessionHeader h = Header();
             // The country is part of the page view's host, so without it no "dh" can be formed.
             h.geoCountry.clear();
             s.SetHitType("pageview"), s.SetStringParam({"pageview", "/p/"}), s.SetSessionHeader(h);
         },
         "[Pageview] missing region"},
        {"screen view without screen",
         [](SinkMP& s) { s.SetHitType("screenview"), s.SetSessionHeader(Header()); },
         "[Screenview] missing screen"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a warning logged by one case from satisfying the next.
        basetest::LogCapture log;
        EXPECT_EQ(Hit(c.fill), "") << c.name;
        EXPECT_TRUE(log.HasLine(std::string("W [Analytics_MP] Pre-dispatch validation failed: ") + c.line))
            << c.name;
    }
    basetest::LogCapture log;
    // MakeSink() fixes the host, so this case builds its own sink. The country is set, which
    // leaves the host as the only missing part.
    SinkMP noHost({"UA-1-2", "", kApplicationName}, "http://unused.test/collect");
    noHost.SetHitType("pageview");
    noHost.SetStringParam({"pageview", "/p/"});
    noHost.SetSessionHeader(Header());
    std::ostringstream out;
    EXPECT_FALSE(noHost.WriteHit(out));
    EXPECT_TRUE(log.HasLine("W [Analytics_MP] Pre-dispatch validation failed: [Pageview] missing host"));
}

TEST(SinkMPTest, PostsTheHitToTheCollector) {
    analyticstest::RegistryScope registry;
    analyticstest::Collectors collectors;
    {
        // The logger is declared after the manager and so is destroyed first. The collector is
        // read only once both are gone, when the hit must have been delivered.
        AnalyticsManager manager;
        Logger logger;
        logger.AddSinkType("GA").SetHitType("event").SetStringParam({"category", "App_Error"});
        logger.SetStringParam({"action", "error-impression"}).SetStringParam({"label", "Disk full"});
        logger.SetSessionHeader(Header());
    }
    auto requests = collectors.web.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/collect");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
    // The tracking id differs from MakeSink()'s because here the sink is created through the
    // logger, not by the test.
    EXPECT_EQ(MaskZ(requests[0].body),
              "v=1&tid=UA-1234-5&cid=C-1&z=#&an=%2FAPP%2Fbootstrapper&av=1.16.1.2943"
              "&ul=enUS&t=event&ec=App_Error&ea=error-impression&el=Disk%20full");
}

TEST(SinkMPConcurrencyTest, HitCounterNeverRepeatsAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kHits = 200;
    // Sized before any thread starts, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<int>> values(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        threads.emplace_back([&values, t] {
            for (int i = 0; i < kHits; ++i) {
                SinkMP sink = MakeSink();
                sink.SetHitType("screenview");
                sink.SetStringParam({"screen", "s"});
                sink.SetSessionHeader(Header());
                std::ostringstream out;
                sink.WriteHit(out);
                // A dropped hit would record -1, and two of those in a thread would break the
                // strict rise checked below.
                values[t].push_back(ZValue(out.str()));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<int> all;
    for (const auto& list : values) {
        ASSERT_EQ(list.size(), size_t(kHits));
        for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);  // rising within a thread
        all.insert(list.begin(), list.end());
    }
    ASSERT_EQ(all.size(), size_t(kThreads * kHits));                // no value twice
    // The 800 distinct values must span exactly 799. The first value is not assumed, since earlier
    // tests in the process may have advanced the counter.
    EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kHits - 1);  // no gap
}

}  // namespace
