// The sink behind type "BI": the hit type names a BI message, whose message sink (from a registry) maps
// the named parameters onto the message's fields; the dispatcher serializes the message and posts it.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "analytics/AnalyticsManager.h"
#include "analytics/Sink.h"

namespace oxa::analytics {

// Forwards everything to the message sink that SetHitType makes; sends only while enabled.
class SinkBI : public Sink {
public:
    SinkBI(const SinkOptions& options, std::shared_ptr<SinkRegistry> registry)
        : m_options(options), m_registry(std::move(registry)) {}

    void SetOptions(const SinkOptions& options) override { m_options = options; }
    void SetHitType(const std::string& type) override;
    void SetInt32Param(const Int32Param& param) override;
    void SetReserved1(ReservedParam& param) override;
    void SetReserved2(ReservedParam& param) override;
    void SetInt64Param(const Int64Param& param) override;
    void SetReserved3(ReservedParam& param) override;
    void SetReserved4(ReservedParam& param) override;
    void SetBoolParam(const BoolParam& param) override;
    void SetStringParam(const StringParam& param) override;
    void SetSessionHeader(const SessionHeader& header) override;
    void Dispatch(RequestProcessor* processor) override;

private:
    std::shared_ptr<Sink> m_sink;
    SinkOptions m_options;
    std::shared_ptr<SinkRegistry> m_registry;
};

// Serializes the message of a derived sink and queues its POST to url with the BI headers.
class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(const std::string& url) : m_url(url) {}
    void Dispatch(RequestProcessor* processor) override;

    virtual bool IsMessageInitialized() = 0;
    // Stores the serialized size, then writes the encoding; false when writing fails.
    virtual bool SerializeMessage(std::iostream* stream, int* size) = 0;
    virtual std::string GetMessageTypeName() = 0;
    virtual std::string GetMessageDebugString() = 0;
    virtual bool LogsResponses() = 0;
    virtual bool LogsPackets() = 0;

protected:
    std::string m_url;
};

// Registers the five BI message sinks, each posting to url.
void RegisterBIMessageSinks(const std::string& url, SinkRegistry& registry);

}  // namespace oxa::analytics
