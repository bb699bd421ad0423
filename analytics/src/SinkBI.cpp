/*
 * Turns analytics events into protobuf messages and posts them. SinkBI is a front that has no
 * message until SetHitType creates an inner sink from the registry; from then on it forwards
 * parameters to that sink. The MapParam overloads translate parameter names into message fields.
 * Dispatch serializes the message on the caller's thread and queues the request, so the network
 * exchange happens later, when the processor runs the closure.
 */
#include "analytics/SinkBI.h"

#include <sstream>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/Log.h"
#include "analytics/ProtobufSink.h"

namespace oxa::analytics {

// Has to come before the parameters: each call replaces the inner sink along with the values it
// held, and while there is none the setters do nothing. The new sink receives the options held at
// this moment, which Logger::AddSink has set by then.
void SinkBI::SetHitType(const std::string& type) {
    m_sink = m_registry ? m_registry->Create(type) : nullptr;
    if (m_sink) m_sink->SetOptions(m_options);
}

void SinkBI::SetInt32Param(const Int32Param& param) {
    if (m_sink) m_sink->SetInt32Param(param);
}
void SinkBI::SetReserved1(ReservedParam& param) {
    if (m_sink) m_sink->SetReserved1(param);
}
void SinkBI::SetReserved2(ReservedParam& param) {
    if (m_sink) m_sink->SetReserved2(param);
}
void SinkBI::SetInt64Param(const Int64Param& param) {
    if (m_sink) m_sink->SetInt64Param(param);
}
void SinkBI::SetReserved3(ReservedParam& param) {
    if (m_sink) m_sink->SetReserved3(param);
}
void SinkBI::SetReserved4(ReservedParam& param) {
    if (m_sink) m_sink->SetReserved4(param);
}
void SinkBI::SetBoolParam(const BoolParam& param) {
    if (m_sink) m_sink->SetBoolParam(param);
}
void SinkBI::SetStringParam(const StringParam& param) {
    if (m_sink) m_sink->SetStringParam(param);
}
void SinkBI::SetSessionHeader(const SessionHeader& header) {
    if (m_sink) m_sink->SetSessionHeader(header);
}
void SinkBI::Dispatch(RequestProcessor* processor) {
    // ProtobufSinkDispatcher::Dispatch does not look at the enabled option itself, so the switch
    // takes effect here.
    if (m_options.enabled && m_sink) m_sink->Dispatch(processor);
}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
    // A message that lacks required fields is dropped here without a log entry.
    if (!processor || !IsMessageInitialized()) return;
    std::stringstream stream;
    int size = 0;
    if (!SerializeMessage(&stream, &size) || size < 0) return;
    std::shared_ptr<http::Request> request = processor->CreateRequest(m_url, http::METHOD_POST);
    request->Prepare();
    request->DisableRedirects();
    // Used for the header, the response logger and the log lines, so a request and its reply can
    // be matched in the log by type.
    const std::string type = GetMessageTypeName();
    request->AddHeader("ir-exchange", "BIAPI");
    request->AddHeader("irrh-x-proto-message-type", type);
    // Sized from what SerializeMessage reported, so the read takes exactly the serialized bytes,
    // zero bytes included.
    std::vector<char> body(static_cast<size_t>(size), 0);
    stream.read(body.data(), size);
    // The empty content type makes AnalyticsRequest::SetBody send "text/plain". It also copies the
    // bytes, so this local buffer may go before the closure runs.
    request->SetBody(body.data(), static_cast<uint32_t>(size), "");
    http::ResponseFunction done;
    if (LogsResponses()) done = ResponseLogger(type, m_url);
    // The closure shares ownership of the request and refers to nothing in this sink, which the
    // Logger may destroy before the worker gets to it.
    processor->Enqueue([request, done] { request->Send(done); });
    // Logged once the request is queued; the outcome of the transfer shows up only through the
    // response logger.
    if (LogsPackets())
        VORN_LOG(AnalyticsLog(), vorn::log::Debug)
            << "Analytics request sent. type=" << type << ", packet=" << GetMessageDebugString();
    else
        VORN_LOG(AnalyticsLog(), vorn::log::Debug) << "Analytics request sent. type=" << type;
}

// The overload is picked by message type and parameter type together, then the name picks the
// field. Names are compared exactly, and one that matches nothing is ignored without a log entry,
// leaving the field unset.
void MapParam(VORN::BI::SessionGenerate& message, const StringParam& param) {
    if (param.name == "uuid") message.set_uuid(param.value);
}

void MapParam(VORN::BI::BootstrapperSession& message, const StringParam& param) {
    if (param.name == "step")
        message.set_step(param.value);
    else if (param.name == "game_uid")
        message.set_game_uid(param.value);
    else if (param.name == "game_locale")
        message.set_game_locale(param.value);
    else if (param.name == "uuid")
        message.set_uuid(param.value);
}

void MapParam(VORN::BI::BootstrapperSession& message, const Int32Param& param) {
    if (param.name == "bootstrapper_version") message.set_bootstrapper_version(param.value);
}

void MapParam(VORN::BI::BootstrapperSession& message, const BoolParam& param) {
    if (param.name == "is_igr_mode") message.set_is_igr_mode(param.value);
}

void MapParam(VORN::BI::BootstrapperInstallReport& message, const StringParam& param) {
    if (param.name == "step") message.set_step(param.value);
}

void MapParam(VORN::BI::BootstrapperInstallReport& message, const Int32Param& param) {
    // -1 means "no such Agent": the field stays absent.
    if (param.value == -1) return;
    if (param.name == "retail_agent_version")
        message.set_retail_agent_version(param.value);
    else if (param.name == "beta_agent_version")
        message.set_beta_agent_version(param.value);
}

void MapParam(VORN::BI::BootstrapperInstallReport& message, const BoolParam& param) {
    // The name has to be passed letter for letter as spelt here, or the flag is ignored.
    if (param.name == "is_bootstapper_setup") message.set_is_bootstapper_setup(param.value);
}

void MapParam(VORN::BI::BootstrapperSelfPatch& message, const StringParam& param) {
    if (param.name == "mfil_url") message.set_mfil_url(param.value);
}

// No value is special here: -1 would be stored, unlike in BootstrapperInstallReport.
void MapParam(VORN::BI::BootstrapperSelfPatch& message, const Int32Param& param) {
    if (param.name == "old_version")
        message.set_old_version(param.value);
    else if (param.name == "new_version")
        message.set_new_version(param.value);
}

void MapParam(VORN::BI::BootstrapperError& message, const StringParam& param) {
    if (param.name == "step")
        message.set_step(param.value);
    else if (param.name == "error_type")
        message.set_error_type(param.value);
    else if (param.name == "error_message")
        message.set_error_message(param.value);
    else if (param.name == "context")
        message.set_context(param.value);
    else if (param.name == "bootstrapper_state")
        message.set_bootstrapper_state(param.value);
}

void MapParam(VORN::BI::BootstrapperError& message, const Int32Param& param) {
    if (param.name == "bootstrapper_version") message.set_bootstrapper_version(param.value);
}

namespace {

template <typename T>
void RegisterMessageSink(const char* name, const std::string& url, SinkRegistry& registry) {
    // The factory keeps its own copy of url because it runs long after this call. Each Create
    // builds a new sink, so two events never share message fields.
    registry.Register(name,
                      [url]() -> std::shared_ptr<Sink> { return std::make_shared<ProtobufSink<T>>(url); });
}

}  // namespace

// The names registered here are the hit types that SinkBI::SetHitType accepts. A new message type
// needs a line here as well as MapParam overloads for its fields.
void RegisterBIMessageSinks(const std::string& url, SinkRegistry& registry) {
    RegisterMessageSink<VORN::BI::BootstrapperSelfPatch>("BootstrapperSelfPatch", url, registry);
    RegisterMessageSink<VORN::BI::BootstrapperInstallReport>("BootstrapperInstallReport", url, registry);
    RegisterMessageSink<VORN::BI::BootstrapperSession>("BootstrapperSession", url, registry);
    RegisterMessageSink<VORN::BI::BootstrapperError>("BootstrapperError", url, registry);
    RegisterMessageSink<VORN::BI::SessionGenerate>("SessionGenerate", url, registry);
}

}  // namespace oxa::analytics
