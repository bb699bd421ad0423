// The sink that posts one content-system telemetry message to the ingest service, wrapped in a telemetry
// envelope whose context names this program. One sink per message, used by the thread that made it.
#pragma once

#include <memory>

#include "analytics/Sink.h"

namespace google::protobuf {
class MessageLite;
}
namespace Quillmar::Telemetry {
class Envelope;
}

namespace oxa::analytics {

class SinkTelemetry : public Sink {
public:
    SinkTelemetry();
    ~SinkTelemetry() override;
    SinkTelemetry(const SinkTelemetry&) = delete;
    SinkTelemetry& operator=(const SinkTelemetry&) = delete;

    void SetOptions(const SinkOptions& options) override { m_options = options; }
    // Records the message's package, name and bytes in the envelope; an uninitialized message changes
    // nothing. A second call overwrites the first.
    void SetMessage(const google::protobuf::MessageLite& message);
    // Queues the POST of the envelope to the ingest endpoint + "/data" while enabled, with the user agent
    // "Bootstrapper" and the version with nothing between them (the default one has a "/").
    void Dispatch(RequestProcessor* processor) override;

    const Quillmar::Telemetry::Envelope& Envelope() const { return *m_envelope; }

private:
    std::unique_ptr<Quillmar::Telemetry::Envelope> m_envelope;
    SinkOptions m_options;
};

}  // namespace oxa::analytics
