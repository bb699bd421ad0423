// The message sink of one BI message type: embeds the message, maps the named parameters onto its fields
// (a field is set, and so encoded, only when its parameter came), and answers the dispatcher's questions.
#pragma once

#include <iostream>

#include "analytics/SinkBI.h"
#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"
#include "session_generate.pb.h"

namespace oxa::analytics {

// Per-message parameter mapping; a parameter without a row is ignored.
void MapParam(VORN::BI::SessionGenerate& message, const StringParam& param);
void MapParam(VORN::BI::BootstrapperSession& message, const StringParam& param);
void MapParam(VORN::BI::BootstrapperSession& message, const Int32Param& param);
void MapParam(VORN::BI::BootstrapperSession& message, const BoolParam& param);
void MapParam(VORN::BI::BootstrapperInstallReport& message, const StringParam& param);
void MapParam(VORN::BI::BootstrapperInstallReport& message, const Int32Param& param);
void MapParam(VORN::BI::BootstrapperInstallReport& message, const BoolParam& param);
void MapParam(VORN::BI::BootstrapperSelfPatch& message, const StringParam& param);
void MapParam(VORN::BI::BootstrapperSelfPatch& message, const Int32Param& param);
void MapParam(VORN::BI::BootstrapperError& message, const StringParam& param);
void MapParam(VORN::BI::BootstrapperError& message, const Int32Param& param);
// Kinds a message has no field for.
template <typename T, typename P>
void MapParam(T&, const P&) {}

template <typename T>
class ProtobufSink : public ProtobufSinkDispatcher {
public:
    explicit ProtobufSink(const std::string& url) : ProtobufSinkDispatcher(url) {}

    void SetOptions(const SinkOptions& options) override { m_options = options; }
    void SetInt32Param(const Int32Param& param) override { MapParam(m_message, param); }
    void SetInt64Param(const Int64Param& param) override {
        // Signed values go into the unsigned field unchanged: -1 is the largest value.
        if (param.name == "timestamp") m_message.set_timestamp(static_cast<uint64_t>(param.value));
    }
    void SetBoolParam(const BoolParam& param) override { MapParam(m_message, param); }
    void SetStringParam(const StringParam& param) override { MapParam(m_message, param); }
    void SetSessionHeader(const SessionHeader& header) override {
        m_message.set_session_id(static_cast<uint64_t>(header.sessionId));
    }

    bool IsMessageInitialized() override { return m_message.IsInitialized(); }
    bool SerializeMessage(std::iostream* stream, int* size) override {
        *size = static_cast<int>(m_message.ByteSizeLong());
        return m_message.SerializeToOstream(stream);
    }
    std::string GetMessageTypeName() override { return T::descriptor()->full_name(); }
    std::string GetMessageDebugString() override { return m_message.DebugString(); }
    bool LogsResponses() override { return m_options.logResponses; }
    bool LogsPackets() override { return m_options.logPackets; }

    const T& Message() const { return m_message; }

private:
    T m_message;
    SinkOptions m_options;
};

}  // namespace oxa::analytics
