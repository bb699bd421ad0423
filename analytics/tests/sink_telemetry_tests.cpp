// The telemetry sink: the envelope it builds (names, bytes, context), the request it queues (URL, one user
// agent, body, content type), its log lines, and a line from a real diagnostics listener posted to a
// collector and read back by protoc.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "Compaction.pb.h"
#include "GarbageCollection.pb.h"
#include "analytics/EventProcessor.h"
#include "analytics/SinkTelemetry.h"
#include "analytics_test_util.h"
#include "basetest/LogCapture.h"
#include "cavo/TelemetryLogParser.h"
#include "telemetry_envelope.pb.h"
#include "vtl/diag.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/net_address.h"

using namespace oxa::analytics;
namespace tpb = Quillmar::Telemetry::Distribution::Cavo;

namespace {

// The bytes expected at the start of the request body, spaced as SpacedHex prints them so the
// pieces can be joined and compared as text.
const char kContext[] = "0A 0D 0A 0B 0A 04 64 69 73 74 12 03 62 74 73";

// The ingest endpoint is https; the collector of the tests speaks plain HTTP. This processor records what
// the sink asked for and sends the same request to the collector, on a real "Analytics" thread.
class CollectorProcessor : public RequestProcessor {
public:
    // Only a reference is kept, so the collector must outlive the processor; the fixture owns it
    // and the tests create the processor in an inner scope.
    explicit CollectorProcessor(const testkit::CaptureServer& collector) : m_collector(collector) {}

    void Enqueue(const std::function<void()>& work) override { m_processor.Enqueue(work); }
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override {
        // Guards both lists below, whichever thread asks for a request.
        std::lock_guard<std::mutex> lock(m_mutex);
        asked.push_back(url);
        const std::string https = "https://127.0.0.1:" + std::to_string(m_collector.Port());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(url.rfind(https, 0), 0u) << url;
        auto request =
            std::make_shared<http::AnalyticsRequest>(m_collector.Url(url.substr(https.size())), method);
        requests.push_back(request);
        return request;
    }

    std::mutex m_mutex;
    std::vector<std::string> asked;
    std::vector<std::shared_ptr<http::AnalyticsRequest>> requests;

private:
    const testkit::CaptureServer& m_collector;
    AnalyticsEventProcessor m_processor;  // last: joined first, so everything queued is sent
};

class SinkTelemetryTest : public ::testing::Test {
protected:
    SinkTelemetryTest() {
        Settings settings;
        // The collector is a member, so it is already listening on a known port when this body
        // runs.
        settings.telemetryIngestHost = "127.0.0.1:" + std::to_string(m_collector.Port());
        SetSettings(settings);
        http::SetTimeouts({5000, 20000});
    }
    ~SinkTelemetryTest() override {
        // Settings and timeouts are shared by the whole process; without this reset later tests
        // would inherit the port of a collector that is gone.
        SetSettings({});
        http::SetTimeouts({});
    }

    static void Post(const google::protobuf::MessageLite& message, RequestProcessor* processor,
                     const SinkOptions& options = {}) {
        // The sink dies when Post returns, perhaps before the processor's thread has sent
        // anything, so queued work must not rely on it.
        SinkTelemetry sink;
        sink.SetOptions(options);
        sink.SetMessage(message);
        sink.Dispatch(processor);
    }

    std::string Decode(const std::string& body) {
        // protoc reads the bytes from the .proto source, a check independent of the generated
        // classes that wrote them.
        return testkit::ProtocDecode(std::string(VORN_SOURCE_DIR) + "/contrib/contrib/cavo-telemetry/proto",
                                     "telemetry_envelope.proto", "Quillmar.Telemetry.Envelope", body);
    }

    analyticstest::RegistryScope m_registry;
    testkit::CaptureServer m_collector;
};

TEST(SinkTelemetryEnvelopeTest, MessageNamesAndBytes) {
    SinkTelemetry sink;
    tpb::Compaction compaction;
    compaction.set_processing_time(5);
    sink.SetMessage(compaction);
    EXPECT_EQ(sink.Envelope().message_package(), "Quillmar.Telemetry.Distribution.Cavo");
    EXPECT_EQ(sink.Envelope().message_name(), "Compaction");
    // Protobuf wire format: 0x10 is field 2 as a varint, 05 its value.
    EXPECT_EQ(testkit::SpacedHex(sink.Envelope().message_data()), "10 05");
    // SetMessage leaves the context unset, yet the body sent in RequestAndLogLines starts with it,
    // so it is added later, during dispatch.
    EXPECT_FALSE(sink.Envelope().has_context());

    // A second message overwrites the first; an empty one still carries its zero bytes.
    sink.SetMessage(tpb::GarbageCollection());
    EXPECT_EQ(sink.Envelope().message_name(), "GarbageCollection");
    EXPECT_TRUE(sink.Envelope().has_message_data());
    EXPECT_EQ(sink.Envelope().message_data(), "");

    // A type without a package.
    Quillmar::Telemetry::Envelope bare;
    SinkTelemetry other;
    // Reading unset submessages yields default instances, which is enough because only the type's
    // name matters here.
    other.SetMessage(bare.context().program_info());
    EXPECT_EQ(other.Envelope().message_package(), "Quillmar.Telemetry.Context");
    EXPECT_EQ(other.Envelope().message_name(), "ProgramInfo");
}

TEST_F(SinkTelemetryTest, RequestAndLogLines) {
    basetest::LogCapture log;
    // Declared outside the block so the requests survive the processor, whose destruction waits
    // for everything queued to be sent.
    std::vector<std::shared_ptr<http::AnalyticsRequest>> requests;
    {
        CollectorProcessor processor(m_collector);
        Post(tpb::Compaction(), &processor);
        Post(tpb::Compaction(), &processor, {false, true, true});  // switched off: nothing at all
        Post(tpb::GarbageCollection(), &processor, {true, true, true});
        requests = processor.requests;
        // Read without waiting for the queue, so the sink must create its request inside Dispatch.
        // Two URLs for three posts show that a switched-off sink does not even ask for one.
        EXPECT_EQ(processor.asked, std::vector<std::string>(2, TelemetryEndpoint() + "/data"));
    }
    ASSERT_EQ(requests.size(), 2u);
    const http::AnalyticsRequest& request = *requests[0];
    EXPECT_EQ(request.m_method, "POST");
    EXPECT_FALSE(request.m_followRedirects);
    // The count is checked besides the value because a second agent header would go unnoticed by
    // find.
    EXPECT_EQ(request.m_headers.count("User-Agent"), 1u);
    EXPECT_EQ(request.m_headers.find("User-Agent")->second, "Bootstrapper1.16.1.2943");
    EXPECT_EQ(request.m_headers.find("Content-Type")->second, "application/octet-stream");
    // After the context come the package with length 0x24 (36 characters), the name with length
    // 0x0A (10), and "22 00": message data that is present but has zero bytes.
    EXPECT_EQ(testkit::SpacedHex(std::string(request.m_body.begin(), request.m_body.end())),
              std::string(kContext) + " 12 24 " + testkit::SpacedHex("Quillmar.Telemetry.Distribution.Cavo") +
                  " 1A 0A " + testkit::SpacedHex("Compaction") + " 22 00");

    const auto posts = m_collector.Requests();
    ASSERT_EQ(posts.size(), 2u);
    // Checks the same things as received, in case sending added or changed a header.
    for (const testkit::CapturedRequest& post : posts) {
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, "/data");
        EXPECT_EQ(post.HeaderCount("User-Agent"), 1u);
        EXPECT_EQ(post.Header("User-Agent"), "Bootstrapper1.16.1.2943");
        EXPECT_EQ(post.Header("Content-Type"), "application/octet-stream");
    }

    const std::string type = "Quillmar.Telemetry.Distribution.Cavo";
    // Both posts log that they were sent but only one logs its response, so response lines cannot
    // be used to count requests. The logged type is the package alone, without the message name.
    EXPECT_EQ(log.CountLinesFrom("D [Analytics] Analytics request sent. type="), 2u);
    EXPECT_TRUE(log.HasLine("D [Analytics] Analytics request sent. type=" + type));
    EXPECT_EQ(log.CountLinesFrom("D [Analytics] Analytics response received."), 1u);
    // The URL logged is the https one the sink asked for, not the plain HTTP address the test
    // processor really used.
    EXPECT_TRUE(log.HasLine("D [Analytics] Analytics response received. result_code=200, type=" + type +
                        ", url=" + TelemetryEndpoint() + "/data"));
}

// What the application does with each analytic line: parse it, wrap the message in a sink, send it.
class AnalyticChannel {
public:
    explicit AnalyticChannel(RequestProcessor* processor)
        : m_processor(processor),
          m_parser([this](const google::protobuf::MessageLite& m) { Send(m); }, "product=bts") {
        // Registered last, when the parser is complete, because a line may arrive as soon as the
        // listener is known.
        vtl::diag::AddListener(this, "analytic", &OnLine);
    }
    // Unregistered before the members are destroyed, so no line can reach a dead parser.
    ~AnalyticChannel() { vtl::diag::RemoveListener(this, nullptr); }

private:
    static void OnLine(void* context, int, const char*, const char* text) {
        // The listener is a plain function, so the object comes back through the context pointer
        // given at registration.
        static_cast<AnalyticChannel*>(context)->m_parser.ParseLogLine(text);
    }
    void Send(const google::protobuf::MessageLite& message) {
        SinkTelemetry sink;
        sink.SetMessage(message);
        sink.Dispatch(m_processor);
    }
    RequestProcessor* m_processor;
    cavo::TelemetryLogParser m_parser;
};

TEST_F(SinkTelemetryTest, AnalyticLineReachesTheCollector) {
    {
        // Destruction runs in reverse and the test needs that order: the host writes its summary
        // while the channel still listens, the channel then unregisters, and the processor finally
        // waits for the send.
        CollectorProcessor processor(m_collector);
        AnalyticChannel channel(&processor);
        // The fetcher's host writes its performance summary when it goes.
        qmr::intrusive_ptr<vtl::HTTPFetcherHost> host(new vtl::HTTPFetcherHost(
            vtl::MakeInet4Address(10, 0, 0, 3, 80), vtl::URL("http://cdn.test/x"), false));
        host->num404 = 2;
    }
    const auto posts = m_collector.Requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Header("User-Agent"), "Bootstrapper1.16.1.2943");
    const std::string envelope = Decode(posts[0].body);
    // Compared only up to the opening quote of the data, which protoc prints as escaped bytes; the
    // content is decoded separately below.
    EXPECT_EQ(
        envelope.rfind("context {\n  program_info {\n    domain: \"dist\"\n    product: \"bts\"\n  }\n}\n"
                       "message_package: \"Quillmar.Telemetry.Distribution.Cavo\"\n"
                       "message_name: \"DownloadPerformance\"\n"
                       "message_data: \"",
                       0),
        0u)
        << envelope;

    Quillmar::Telemetry::Envelope parsed;
    ASSERT_TRUE(parsed.ParseFromString(posts[0].body));
    // The envelope's own names choose the schema: "DownloadPerformance" gives the file
    // DownloadPerformance.proto, and package plus name give the full type.
    const std::string data =
        testkit::ProtocDecode(std::string(VORN_SOURCE_DIR) + "/contrib/contrib/cavo-telemetry/proto",
                              parsed.message_name() + ".proto",
                              parsed.message_package() + "." + parsed.message_name(), parsed.message_data());
    // The product comes from the parser's "product=bts" and the address from the fetcher's host.
    // Counters at zero are printed too, so they were set explicitly in the message.
    EXPECT_EQ(data,
              "product: \"bts\"\n"
              "hostip: \"10.0.0.3:80\"\n"
              "error3xx: 0\n"
              "error4xx: 0\n"
              "error404: 2\n"
              "error5xx: 0\n");
}

}  // namespace
