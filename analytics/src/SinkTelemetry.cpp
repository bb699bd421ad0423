/*
 * Wraps one protobuf message in a telemetry envelope and posts it as binary data. SetMessage
 * stores the message's type and serialized bytes in the envelope; Dispatch adds the program
 * details, serializes the whole and queues the request. SetMessage therefore has to come before
 * Dispatch.
 */
#include "analytics/SinkTelemetry.h"

#include "analytics/AnalyticsManager.h"
#include "analytics/EventProcessor.h"
#include "analytics/Log.h"
#include "telemetry_envelope.pb.h"

namespace oxa::analytics {

SinkTelemetry::SinkTelemetry() : m_envelope(std::make_unique<Quillmar::Telemetry::Envelope>()) {}

// Defined here because deleting the envelope needs its complete type, which
// telemetry_envelope.pb.h provides.
SinkTelemetry::~SinkTelemetry() = default;

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& message) {
    // A message lacking required fields is ignored, and the envelope keeps what it had.
    if (!message.IsInitialized()) return;
    const std::string type = message.GetTypeName();
    // Splits at the last dot: "A.B.Msg" gives package "A.B" and name "Msg". Without a dot the
    // package is empty.
    const size_t dot = type.rfind('.');
    const std::string name = dot == std::string::npos ? type : type.substr(dot + 1);
    m_envelope->set_message_package(dot == std::string::npos ? std::string() : type.substr(0, dot));
    m_envelope->set_message_name(name);
    std::string data;
    if (message.SerializeToString(&data))
        m_envelope->set_message_data(data);
    else
        VORN_LOG(AnalyticsLog(), vorn::log::Debug) << "Unable to serialize message: " << name;
}

void SinkTelemetry::Dispatch(RequestProcessor* processor) {
    if (!m_options.enabled || !processor) return;
    Quillmar::Telemetry::Context_ProgramInfo* program = m_envelope->mutable_context()->mutable_program_info();
    program->set_domain("dist");
    program->set_product("bts");
    const std::string type = m_envelope->message_package();
    // Measured after the program details are filled in; the output must have exactly this size or
    // the envelope is dropped.
    const size_t size = m_envelope->ByteSizeLong();
    std::string bytes;
    if (!m_envelope->SerializeToString(&bytes) || bytes.size() != size) {
        VORN_LOG(AnalyticsLog(), vorn::log::Debug) << "Telemetry envelope invalid for message: " << type;
        return;
    }
    const std::string url = TelemetryEndpoint() + kTelemetryPath;
    std::shared_ptr<http::Request> request = processor->CreateRequest(url, http::METHOD_POST);
    request->Prepare();
    request->DisableRedirects();
    // libcurl prefers a header given explicitly, so this replaces the default agent that
    // PerformRequest sets.
    request->AddHeader("User-Agent", std::string("Bootstrapper") + kVersionText);
    request->SetBody(bytes.data(), static_cast<uint32_t>(bytes.size()), "application/octet-stream");
    http::ResponseFunction done;
    if (m_options.logResponses) done = ResponseLogger(type, url);
    processor->Enqueue([request, done] { request->Send(done); });
    VORN_LOG(AnalyticsLog(), vorn::log::Debug) << "Analytics request sent. type=" << type;
}

}  // namespace oxa::analytics
