// The BI sinks: the encoding of each message (published protobuf wire bytes), the parameter mapping,
// the posted request as protoc decodes it, and the dispatcher's log lines.
#include <gtest/gtest.h>

#include <sstream>

#include "analytics/ProtobufSink.h"
#include "analytics_test_util.h"
#include "basetest/LogCapture.h"

using namespace oxa::analytics;

namespace {

// Returns the message as spaced hex and checks on the way that the size reported separately equals
// the bytes written. The checks are EXPECT and not ASSERT, because a fatal assertion can only be
// used in a function that returns void.
template <typename T>
std::string Encoded(ProtobufSink<T>& sink) {
    std::stringstream stream;
    int size = -1;
    EXPECT_TRUE(sink.SerializeMessage(&stream, &size));
    EXPECT_EQ(size_t(size), stream.str().size());
    return testkit::SpacedHex(stream.str());
}

TEST(ProtobufSinkTest, WireEncoding) {
    SessionHeader header;
    header.sessionId = 1;
    ProtobufSink<VORN::BI::SessionGenerate> generate("http://unused.test/");
    // True before any field is set, so the message has no required fields and can be sent partly
    // filled.
    EXPECT_TRUE(generate.IsMessageInitialized());
    EXPECT_EQ(Encoded(generate), "");  // nothing set, nothing encoded
    generate.SetSessionHeader(header);
    generate.SetInt64Param({"timestamp", 2});
    generate.SetStringParam({"uuid", "abc"});
    generate.SetStringParam({"step", "not a field of this message"});
    // Each tag is the field number times 8 plus the wire type: 08 is field 1 and 10 is field 2,
    // both varints, and 1A is field 3 with a length, here 03 for "abc". The "step" parameter left
    // no bytes, since this message has no such field.
    EXPECT_EQ(Encoded(generate), "08 01 10 02 1A 03 61 62 63");

    struct Case {
        int64_t sessionId;
        const char* bytes;
    } sessions[] = {
        {4294967295LL, "08 FF FF FF FF 0F"},
        {-1, "08 FF FF FF FF FF FF FF FF FF 01"},
    };
    // A varint holds seven bits per byte, so 4294967295 (32 one bits) takes four full bytes and 0F
    // for the last four bits. A negative 64-bit value has its top bit set and needs all ten bytes.
    for (const Case& c : sessions) {
        ProtobufSink<VORN::BI::BootstrapperError> error("http://unused.test/");
        header.sessionId = c.sessionId;
        error.SetSessionHeader(header);
        EXPECT_EQ(Encoded(error), c.bytes);
    }

    ProtobufSink<VORN::BI::BootstrapperSession> session("http://unused.test/");
    session.SetInt32Param({"bootstrapper_version", 2943});
    session.SetBoolParam({"is_igr_mode", true});
    session.SetBoolParam({"is_bootstrapper_setup", true});  // no such field: dropped
    // 38 is the tag of field 7, and 2943 = 22 x 128 + 127 is written low group first as FF 16.
    // Then 40 is field 8 with the value 01.
    EXPECT_EQ(Encoded(session), "38 FF 16 40 01");

    ProtobufSink<VORN::BI::BootstrapperInstallReport> report("http://unused.test/");
    // A version of -1 stands for an absent agent and leaves its field unset; otherwise ten-byte
    // varints would appear in the result below.
    report.SetInt32Param({"retail_agent_version", -1});
    report.SetInt32Param({"beta_agent_version", -1});
    // The key must match the field name as the message spells it, "bootstapper"; names are looked
    // up as text, and a mismatch is dropped without an error.
    report.SetBoolParam({"is_bootstapper_setup", true});
    EXPECT_EQ(Encoded(report), "30 01");
    EXPECT_EQ(report.GetMessageTypeName(), "VORN.BI.BootstrapperInstallReport");
}

TEST(SinkBITest, UnknownMessageAndCustomVariablesReachNothing) {
    auto registry = std::make_shared<SinkRegistry>();
    RegisterBIMessageSinks("http://unused.test/", *registry);
    for (const char* name : {"BootstrapperSelfPatch", "BootstrapperInstallReport", "BootstrapperSession",
                             "BootstrapperError", "SessionGenerate"}) {
        // Create returns the general Sink type, and the cast gives access to the message type
        // name. The null check must stop the test before that pointer is used.
        auto sink = std::dynamic_pointer_cast<ProtobufSinkDispatcher>(registry->Create(name));
        ASSERT_NE(sink, nullptr) << name;
        EXPECT_EQ(sink->GetMessageTypeName(), std::string("VORN.BI.") + name);
        // Both temporaries live until the comparison is done, so different addresses really mean
        // two objects. A shared sink would mix the fields of separate messages.
        EXPECT_NE(registry->Create(name), registry->Create(name));  // a fresh sink per call
    }
    // "pageview" is a hit type of the web-analytics sink and has no BI message, so callers get
    // null.
    EXPECT_EQ(registry->Create("pageview"), nullptr);
}

// The members outlive the test body, so a manager created in a test can still reach the listeners
// while it drains its queue. The collectors' constructor also installs the settings that
// BIEndpoint() depends on.
class BIPostTest : public ::testing::Test {
protected:
    analyticstest::RegistryScope m_registry;
    analyticstest::Collectors m_collectors;
};

TEST_F(BIPostTest, SessionPostDecodesWithItsHeaders) {
    {
        AnalyticsManager manager;
        SessionHeader header;
        header.sessionId = 77;
        header.clientId = "c";
        header.version = kVersionText;
        // Declared after the manager and therefore destroyed before it: the logger queues the
        // message, then the manager sends it, and the listener can be read after the block.
        Logger logger;
        logger.AddSinkType("BI")
            .SetHitType("BootstrapperSession")
            .SetStringParam({"step", "setup-start"})
            .SetStringParam({"uuid", "U-1"})
            .SetStringParam({"game_uid", "qel"})
            .SetStringParam({"game_locale", "deDE"})
            .SetInt32Param({"bootstrapper_version", 2943})
            .SetBoolParam({"is_bootstrapper_setup", true})
            .SetBoolParam({"is_igr_mode", false})
            .SetSessionHeader(header)
            .SetInt64Param({"timestamp", 1700000000000000})
            .SetCustomVariables({"custom_variables", {{3, "BootstrapperVersion", 2, kVersionText}}});
    }
    auto requests = m_collectors.bi.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const testkit::CapturedRequest& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/submit/VORN_APP");
    EXPECT_EQ(post.Header("ir-exchange"), "BIAPI");
    // Encoded protobuf bytes do not name their own message type, so the type has to travel in a
    // header.
    EXPECT_EQ(post.Header("irrh-x-proto-message-type"), "VORN.BI.BootstrapperSession");
    EXPECT_EQ(post.Header("Content-Type"), "text/plain");
    // The text lists fields by number and not in call order, so the session id and timestamp come
    // first although they were set late. A flag set to false is still sent. The setup flag, the
    // custom variables and the header's client id and version have no field here and leave no
    // line.
    EXPECT_EQ(analyticstest::ProtocDecode("BootstrapperSession", "bootstrappersession.proto", post.body),
              "session_id: 77\n"
              "timestamp: 1700000000000000\n"
              "step: \"setup-start\"\n"
              "uuid: \"U-1\"\n"
              "game_uid: \"qel\"\n"
              "game_locale: \"deDE\"\n"
              "bootstrapper_version: 2943\n"
              "is_igr_mode: false\n");
}

TEST_F(BIPostTest, LogLinesFollowTheOptions) {
    basetest::LogCapture log;
    auto registry = std::make_shared<SinkRegistry>();
    // Must run while the fixture's settings are in force, because the endpoint contains the port
    // of this test's listener.
    RegisterBIMessageSinks(BIEndpoint(), *registry);
    {
        AnalyticsManager manager;
        {
            // The logger hands the process's options over (enabled, no log options).
            Logger logger;
            logger.AddSink(std::make_shared<SinkBI>(SinkOptions{false, true, true}, registry));
            logger.SetHitType("SessionGenerate").SetStringParam({"uuid", "abc"});
        }
        // These sinks are dispatched by hand, without a logger, so the options given at
        // construction stay in force and each log switch can be seen.
        for (SinkOptions options : {SinkOptions{true, false, false}, SinkOptions{true, true, true}}) {
            auto sink = std::make_shared<SinkBI>(options, registry);
            sink->SetHitType("SessionGenerate");
            sink->SetStringParam({"uuid", "abc"});
            sink->Dispatch(Analytics::Instance()->m_processor);
        }
        Logger pageview;
        pageview.AddSinkType("BI").SetHitType("pageview").SetStringParam({"uuid", "abc"});
    }
    // Counts by the start of the line, so the one that goes on with the packet text is included:
    // one from the logger and two from the loop.
    EXPECT_EQ(log.CountLinesFrom("D [Analytics] Analytics request sent. type=VORN.BI.SessionGenerate"), 3u);
    EXPECT_TRUE(log.HasLine("D [Analytics] Analytics request sent. type=VORN.BI.SessionGenerate"));
    EXPECT_TRUE(log.HasLine(
        "D [Analytics] Analytics request sent. type=VORN.BI.SessionGenerate, packet=uuid: \"abc\"\n"));
    // Three requests were answered, but only the last sink of the loop has response logging on.
    EXPECT_EQ(log.CountLinesFrom("D [Analytics] Analytics response received."), 1u);
    EXPECT_TRUE(
        log.HasLine("D [Analytics] Analytics response received. result_code=200, type=VORN.BI.SessionGenerate, "
                "url=" +
                BIEndpoint()));
    EXPECT_EQ(m_collectors.bi.Requests().size(), 3u);  // the "pageview" hit made no message
}

TEST_F(BIPostTest, InstallReportWithoutAgentsAndErrorTimestamp) {
    {
        AnalyticsManager manager;
        {
            // The inner block dispatches the report before the error logger exists, which fixes
            // the order of the two requests checked by index below.
            Logger logger;
            logger.AddSinkType("BI")
                .SetHitType("BootstrapperInstallReport")
                .SetStringParam({"step", "install-vorn"})
                .SetInt32Param({"retail_agent_version", -1})
                .SetInt32Param({"beta_agent_version", -1})
                .SetBoolParam({"is_bootstapper_setup", false});
        }
        Logger logger;
        logger.AddSinkType("BI").SetHitType("BootstrapperError").SetInt64Param({"timestamp", 5});
    }
    auto requests = m_collectors.bi.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two -1 versions leave no line, while the flag set to false does: an absent agent is left
    // out, but false is a value.
    EXPECT_EQ(
        analyticstest::ProtocDecode("BootstrapperInstallReport", "installreport.proto", requests[0].body),
        "step: \"install-vorn\"\nis_bootstapper_setup: false\n");
    EXPECT_EQ(requests[1].Header("irrh-x-proto-message-type"), "VORN.BI.BootstrapperError");
    EXPECT_EQ(analyticstest::ProtocDecode("BootstrapperError", "bootstrappererror.proto", requests[1].body),
              "timestamp: 5\n");
}

}  // namespace
