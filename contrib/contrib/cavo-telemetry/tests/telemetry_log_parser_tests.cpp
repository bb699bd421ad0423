// The log-line registry and dispatch: field splitting, the level and subsystem that pick a parser in
// either order, the lines that are dropped, and the lines the downloader libraries write, taken from a
// diagnostics listener as the libraries produce them.
#include <gtest/gtest.h>

#include <mutex>

#include "telemetry_test_util.h"
#include "vtl/diag.h"
#include "vtl/download_server_set.h"
#include "vtl/event_analyzer.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/net_address.h"
#include "vtl/tls_filter.h"

namespace tpb = Quillmar::Telemetry::Distribution::Cavo;
using cavo::FieldList;
using cavo::TelemetryLogParser;
using telemetrytest::Collecting;

namespace {

// A piece is split at its first "=", so later ones belong to the value. Pieces that are empty,
// have no "=" or have an empty key are skipped, while an empty value is kept: "|a=|=z|c||d=4|"
// leaves just a and d.
TEST(TelemetryLogParserTest, SplitFields) {
    const struct {
        const char* text;
        FieldList fields;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1|b=x=y", {{"a", "1"}, {"b", "x=y"}}},
        {"|a=|=z|c||d=4|", {{"a", ""}, {"d", "4"}}},
        {"level=info|subsystem=s|k==", {{"level", "info"}, {"subsystem", "s"}, {"k", "="}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TelemetryLogParser::SplitFields(c.text), c.fields) << c.text;
    // A piece without "=" gives a default-constructed field, the result from which a caller can
    // tell that there was nothing to split.
    EXPECT_EQ(TelemetryLogParser::SplitField("novalue"), cavo::Field());
}

// The parser is created once both level and subsystem have been read, whichever comes first, and
// it receives the fields that follow.
TEST(TelemetryLogParserTest, LevelAndSubsystemPickTheParser) {
    Collecting c;
    c.parser.ParseLogLine(
        "level=info|subsystem=GarbageCollection|action=garbage_collection|spans_diff=2"
        "|bytes_diff=4096");
    c.parser.ParseLogLine("subsystem=GarbageCollection|level=info|action=garbage_collection|spans_diff=3");
    ASSERT_EQ(c.sent.size(), 2u);
    auto first = c.sent[0].As<tpb::GarbageCollection>();
    EXPECT_EQ(first.spans_delta(), 2);
    EXPECT_EQ(first.bytes_delta(), 4096);
    EXPECT_EQ(first.product(), "bts");
    EXPECT_EQ(c.sent[1].As<tpb::GarbageCollection>().spans_delta(), 3);

    // Unknown pairs (case matters) go to the unrecognized parser; fields before the pair is known are lost.
    c.sent.clear();
    // The level debug has no parser for this subsystem, so totalbytes ends up as plain text
    // instead of in a DownloadPerformance.
    c.parser.ParseLogLine("level=debug|subsystem=vtl_downloader|totalbytes=1");
    c.parser.ParseLogLine("level=INFO|subsystem=GarbageCollection|spans_diff=1");
    // x and y stand before the pair is complete and are lost. Of the fields after it, source and
    // line are left out of the collected text, so z and w remain.
    c.parser.ParseLogLine("x=1|level=info|y=2|subsystem=Other|z=3|source=f|line=2|w=4");
    ASSERT_EQ(c.sent.size(), 3u);
    EXPECT_EQ(c.sent[0].As<tpb::Unrecognized>().data(), "|totalbytes=1|");
    EXPECT_EQ(c.sent[1].As<tpb::Unrecognized>().data(), "|spans_diff=1|");
    EXPECT_EQ(c.sent[2].As<tpb::Unrecognized>().data(), "|z=3|w=4|");

    // A second level makes a fresh parser, dropping what the first had read.
    c.sent.clear();
    // The pair of ERROR and GarbageCollection has no parser of its own, so the replacement is the
    // unrecognized one. The 9 already read for spans_diff goes away with the first parser.
    c.parser.ParseLogLine("level=info|subsystem=GarbageCollection|spans_diff=9|level=ERROR|bytes_diff=1");
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].As<tpb::Unrecognized>().data(), "|bytes_diff=1|");
}

TEST(TelemetryLogParserTest, ContentLibraryLinesAreUnrecognized) {
    // The encoding table's damaged-page line: its span value holds further "=".
    Collecting c;
    // The value of span also contains a comma, which is no separator; fields end at "|" alone, so
    // the braces and their content stay in one piece.
    c.parser.ParseLogLine(
        "level=info|subsystem=EncodingTable|action=make_non_resident|key=00ff"
        "|span={offset=2048,size=1024}|hash1=aa|hash2=bb");
    ASSERT_EQ(c.sent.size(), 1u);
    auto unrecognized = c.sent[0].As<tpb::Unrecognized>();
    EXPECT_EQ(unrecognized.data(),
              "|action=make_non_resident|key=00ff|span={offset=2048,size=1024}|hash1=aa|hash2=bb|");
    EXPECT_EQ(unrecognized.product(), "bts");
}

// Three rules are covered: a line needs more than two valid fields, it needs both level and
// subsystem, and the chosen parser can still refuse it. A piece without "=" does not count as a
// field.
TEST(TelemetryLogParserTest, LinesThatAreDropped) {
    for (const char* line : {
             "",
             "level=info|subsystem=GarbageCollection",             // two fields only
             "level=info|subsystem=GarbageCollection|novalue",     // still two fields
             "level=info|action=garbage_collection|spans_diff=1",  // no subsystem
             "subsystem=GarbageCollection|a=1|b=2",                // no level
             "level=info|subsystem=GarbageCollection|action=other|spans_diff=1",
         }) {
        Collecting c;
        c.parser.ParseLogLine(line);
        EXPECT_TRUE(c.sent.empty()) << line;
    }
}

TEST(TelemetryLogParserTest, RegistryKeepsTheFirstFactory) {
    Collecting c;
    int calls = 0;
    // A parser for this pair already exists from the start, so this registration has no effect and
    // the lambda must not run.
    c.parser.RegisterParser("info", "GarbageCollection", [&] {
        ++calls;
        return cavo::CreateUnrecognizedMessageParser();
    });
    c.parser.RegisterParser("info", "Mine", [&] {
        ++calls;
        return cavo::CreateRepairFailureMessageParser();
    });
    c.parser.ParseLogLine("level=info|subsystem=GarbageCollection|spans_diff=1");
    c.parser.ParseLogLine("level=info|subsystem=Mine|errorcode=3");
    // The counter is shared by both lambdas. The value 1 means that the factory for Mine ran once
    // for its one line and that the one for GarbageCollection never ran.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[0].type, "Quillmar.Telemetry.Distribution.Cavo.GarbageCollection");
    EXPECT_EQ(c.sent[1].As<tpb::RepairFailure>().error_code(), 3);
    // The lookup does not return null for an unknown pair but falls back to a parser, so a line
    // with an unfamiliar pair can still be collected.
    EXPECT_NE(c.parser.CreateParser("any", "unrecognized"), nullptr);
    EXPECT_NE(c.parser.CreateParser("no", "such"), nullptr);
}

// Feeds the parser from a diagnostics listener on the "analytic" channel, as the application does.
class LibraryLinesTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so a line that arrives right after the
    // registration finds the mutex, the list and the parser ready.
    LibraryLinesTest() { vtl::diag::AddListener(this, "analytic", &OnLine); }
    // The listener has to go before the members do, and a destructor's body runs ahead of their
    // destruction. The null callback removes all listeners registered for this object.
    ~LibraryLinesTest() override { vtl::diag::RemoveListener(this, nullptr); }

    // The hub takes a plain function pointer, so the function is static and gets its object
    // through context. It runs on the writing thread with the hub lock held, so nothing called
    // from here may write a diagnostic line or change the listeners.
    static void OnLine(void* context, int, const char*, const char* text) {
        auto* self = static_cast<LibraryLinesTest*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // The text is copied because it belongs to the writer's message object on the stack. The
        // list records lines the parser drops as well, which lets the tests compare what was
        // written with what was sent.
        self->lines.push_back(text);
        self->c.parser.ParseLogLine(text);
    }

    std::mutex m_mutex;
    std::vector<std::string> lines;
    Collecting c;
};

// No call here asks for a summary. The inner blocks release the server and the fetcher host, and
// their lines are expected once both blocks have ended.
TEST_F(LibraryLinesTest, PerformanceSummariesOfBothForms) {
    {
        vtl::DownloadServerInfo info;
        info.url = vtl::URL("http://cdn.test/base");
        qmr::intrusive_ptr<vtl::detail::DlServerInfo> server(
            new vtl::detail::DlServerInfo(info, nullptr, {}));
        server->hosts.emplace_back(server.get(), vtl::MakeInet4Address(127, 0, 0, 1, 8080), 0).stats.bytes =
            4096;
        // This host transferred nothing, so its summary is written as a line but fails the rule
        // that some counter must be non-zero.
        server->hosts.emplace_back(server.get(), vtl::MakeInet4Address(127, 0, 0, 2, 8080), 0);  // idle
    }
    {
        qmr::intrusive_ptr<vtl::HTTPFetcherHost> host(new vtl::HTTPFetcherHost(
            vtl::MakeInet4Address(10, 0, 0, 3, 80), vtl::URL("http://cdn.test/x"), false));
        host->num404 = 2;
        host->num5xx = 1;
    }
    // Two hosts of the server and one fetcher host make three lines; the idle one accounts for the
    // difference to the two messages below.
    ASSERT_EQ(lines.size(), 3u);
    // With a start position of 0, rfind can match at the very beginning only, which makes this a
    // prefix test.
    EXPECT_EQ(lines[0].rfind("level=info|subsystem=vtl_downloader|summary=performance|hostname=cdn.test", 0),
              0u)
        << lines[0];
    ASSERT_EQ(c.sent.size(), 2u);  // the idle host's summary is not sent
    auto hostSummary = c.sent[0].As<tpb::DownloadPerformance>();
    EXPECT_EQ(hostSummary.hostname(), "cdn.test");
    EXPECT_EQ(hostSummary.hostip(), "127.0.0.1:8080");
    EXPECT_EQ(hostSummary.total_bytes(), 4096);
    EXPECT_TRUE(hostSummary.has_average_throughput());
    EXPECT_EQ(hostSummary.product(), "bts");
    auto fetcherSummary = c.sent[1].As<tpb::DownloadPerformance>();
    EXPECT_EQ(fetcherSummary.hostip(), "10.0.0.3:80");
    EXPECT_EQ(fetcherSummary.error404(), 2);
    EXPECT_EQ(fetcherSummary.error5xx(), 1);
    EXPECT_TRUE(fetcherSummary.has_error3xx());
    // The fetcher's form of the summary has no total, so it passes the validity rule through its
    // error counters, here num404=2 and num5xx=1.
    EXPECT_FALSE(fetcherSummary.has_total_bytes());
}

// Both lines have the same level and subsystem family of keys but end differently: the TLS summary
// is refused by its parser's gate, while the fallback summary finds no specific parser and is kept
// as text.
TEST_F(LibraryLinesTest, TlsErrorsAreDroppedAndFallbackIsUnrecognized) {
    vtl::ReportTLSErrors();
    vtl::StandardEventAnalyzer analyzer(1, nullptr, [] { return int64_t(0); });
    // The two arguments come back below as totalcalls=3 and totalbytes=1000.
    analyzer.WriteFallbackSummary(3, 1000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("|summary=tls_errors|libtls=s2n|"), std::string::npos) << lines[0];
    ASSERT_EQ(c.sent.size(), 1u);
    auto fallback = c.sent[0].As<tpb::Unrecognized>();
    // Counters that are zero stay in the text, since the unrecognized parser copies fields without
    // looking at their values.
    EXPECT_EQ(fallback.data(),
              "|summary=fallback|success=0|totalbytes=1000|totalcalls=3|tier2Failed=0|diffMD5other=0"
              "|diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=0|");
}

// Two events with the same path, digest and result but different addresses are fed in, and
// together they produce one warning.
TEST_F(LibraryLinesTest, TransparentProxyFromTheEventAnalyzer) {
    int64_t now = 0;
    // The clock is a lambda that reads now by reference, so the test moves time itself between the
    // events and does not depend on the real clock.
    vtl::StandardEventAnalyzer analyzer(1, nullptr, [&now] { return now; });
    for (const char* address : {"10.0.0.1:80", "10.0.0.2:80"}) {
        vtl::StandardEventAnalyzer::Event event;
        event.path = "tpr/data/ab/cd";
        event.attributes[vtl::StandardEventAnalyzer::kAttrAddress] = address;
        event.attributes[vtl::StandardEventAnalyzer::kAttrDigest] = "0123456789abcdef0123456789abcdef";
        event.attributes[vtl::StandardEventAnalyzer::kAttrResult] = "DOWNLOAD_OK";
        analyzer.OnEvent(event, false);
        now += 1000000000;
    }
    ASSERT_EQ(lines.size(), 1u);
    // From warning level up the head includes the source file and line, so in a real line these
    // two stand between the subsystem and the pattern. The parser must accept that order.
    EXPECT_EQ(lines[0].rfind("level=WARNING|subsystem=vtl_downloader|source=", 0), 0u) << lines[0];
    ASSERT_EQ(c.sent.size(), 1u);
    auto proxy = c.sent[0].As<tpb::TransparentProxy>();
    EXPECT_EQ(proxy.server_path(), "tpr/data/ab/cd");
    EXPECT_EQ(proxy.status(), "FLAGGED");
    // The address of the second event is reported first, and the earlier one follows as host_two.
    EXPECT_EQ(proxy.host_one(), "10.0.0.2:80");
    EXPECT_EQ(proxy.host_two(), "10.0.0.1:80");
    EXPECT_EQ(proxy.product(), "bts");
}

}  // namespace
