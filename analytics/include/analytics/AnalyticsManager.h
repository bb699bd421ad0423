// The analytics machinery of the process: the settings and constants, the sink-type registry, the
// process-wide instance that loggers reach, the "AnalyticsEnabled" switch, and the manager that sets
// all of it up and tears it down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "analytics/Sink.h"

namespace oxa::analytics {

class AnalyticsEventProcessor;

// The program's version as every event carries it, and its build number.
inline constexpr const char* kVersionText = "1.16.1.2943";
inline constexpr int32_t kBuildNumber = 2943;
inline constexpr const char* kApplicationName = "/APP/bootstrapper";
inline constexpr const char* kProtocolVersion = "1";

// Where the collectors are: settings, read when a manager is built. A host may carry ":port".
struct Settings {
    std::string telemetryIngestHost = "telemetry-in.quillmar.example";
    std::string collectorHost = "collect.analytics.quillmar.example";
    std::string biCollectorHost = "bi.quillmar.example";
    uint16_t biCollectorPort = 3724;
    std::string trackingId = "UA-00000000-1";
    std::string siteHost = "quillmar.example";
};
Settings GetSettings();
void SetSettings(const Settings& settings);

// "https://" + ingest host; the telemetry path goes after it.
std::string TelemetryEndpoint();
inline constexpr const char* kTelemetryPath = "/data";
// "http://" + collector host + "/collect"
std::string CollectEndpoint();
// "http://" + BI host + ":" + port + "/submit/VORN_APP"
std::string BIEndpoint();

using SinkFactory = std::function<std::shared_ptr<Sink>()>;

// Sink factories by name; filled during the manager's set-up and only read afterwards.
class SinkRegistry {
public:
    // False, and nothing changes, when name is already registered.
    bool Register(const std::string& name, const SinkFactory& factory);
    // Empty for an unknown name.
    std::shared_ptr<Sink> Create(const std::string& name) const;

private:
    std::unordered_map<std::string, SinkFactory> m_factories;
};

// What loggers reach through the one global pointer.
class Analytics {
public:
    Analytics(RequestProcessor* processor, SinkRegistry* sinkTypes, const SinkOptions& options)
        : m_processor(processor), m_sinkTypes(sinkTypes), m_options(options) {}

    // Null when no manager exists.
    static Analytics* Instance();

    RequestProcessor* m_processor;
    SinkRegistry* m_sinkTypes;
    SinkOptions m_options;
};

// The "AnalyticsEnabled" value under the maker's key ("Lumenhall" subkey): missing or unreadable is on;
// a number is on unless 0; a text is read as a C integer (0x hex, leading 0 octal) and is on unless 0;
// any other type is off.
bool IsAnalyticsEnabled();

// One per process at a time; built and destroyed on one thread. Destruction sends every queued request
// first.
class AnalyticsManager {
public:
    AnalyticsManager();
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

private:
    std::unique_ptr<SinkRegistry> m_sinkTypes;
    std::shared_ptr<SinkRegistry> m_biSinks;
    std::unique_ptr<AnalyticsEventProcessor> m_processor;
    std::unique_ptr<Analytics> m_instance;
};

}  // namespace oxa::analytics
