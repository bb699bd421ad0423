/*
 * Keeps the process-wide settings and instance pointer, builds the collectors' URLs and assembles
 * the sinks. Building a manager reads the on/off switch, starts the worker, publishes the instance
 * that loggers reach, then registers the "BI" and "GA" factories. Both factories keep the URLs
 * computed at that moment, so SetSettings affects them only when called before the manager is
 * built.
 */
#include "analytics/AnalyticsManager.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "analytics/EventProcessor.h"
#include "analytics/Log.h"
#include "analytics/SinkBI.h"
#include "analytics/SinkMP.h"
#include "base/Registry.h"
#include "base/String.h"
#include "platform/registry.h"

namespace oxa::analytics {

namespace {

std::mutex g_settingsMutex;
Settings g_settings;  // under g_settingsMutex

// Written only by a manager's construction and destruction.
Analytics* g_instance = nullptr;

}  // namespace

vorn::log::Source& AnalyticsLog() {
    static vorn::log::Source source("Analytics");
    return source;
}

vorn::log::Source& AnalyticsMPLog() {
    static vorn::log::Source source("Analytics_MP");
    return source;
}

vorn::log::Source& AnalyticsProcessorLog() {
    static vorn::log::Source source("AnalyticsEventProcessor");
    return source;
}

// The closure copies type and url, so it does not depend on the sink that asked for it still
// existing when the answer arrives.
http::ResponseFunction ResponseLogger(const std::string& type, const std::string& url) {
    return [type, url](const std::shared_ptr<const http::Response>& response) {
        // The cast yields null for a missing response as well as for another response type; both
        // log status 0.
        auto* answer = dynamic_cast<const http::AnalyticsResponse*>(response.get());
        VORN_LOG(AnalyticsLog(), vorn::log::Debug)
            << "Analytics response received. result_code="
            << static_cast<unsigned long>(answer ? answer->m_status : 0) << ", type=" << type
            << ", url=" << url;
    };
}

Settings GetSettings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

void SetSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

std::string TelemetryEndpoint() { return "https://" + GetSettings().telemetryIngestHost; }

std::string CollectEndpoint() { return "http://" + GetSettings().collectorHost + "/collect"; }

std::string BIEndpoint() {
    // One snapshot keeps host and port from the same settings even if SetSettings runs meanwhile.
    const Settings settings = GetSettings();
    return "http://" + settings.biCollectorHost + ":" + std::to_string(settings.biCollectorPort) +
           "/submit/VORN_APP";
}

bool SinkRegistry::Register(const std::string& name, const SinkFactory& factory) {
    return m_factories.emplace(name, factory).second;
}

std::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
    auto it = m_factories.find(name);
    if (it == m_factories.end()) return nullptr;
    return it->second();
}

Analytics* Analytics::Instance() { return g_instance; }

bool IsAnalyticsEnabled() {
    uint8_t buffer[256] = {};
    uint32_t type = platform::REG_DWORD;
    uint32_t size = 0;
    if (!Quillmar::Registry::GetUserValue("Lumenhall", "AnalyticsEnabled", 0, &type, buffer, sizeof buffer,
                                          &size))
        return true;
    if (type == platform::REG_DWORD) {
        uint32_t value = 0;
        // Low byte first: 00 01 00 00 gives 256. Bytes beyond size count as 0.
        for (uint32_t i = 0; i < 4 && i < size; ++i) value |= uint32_t(buffer[i]) << (8 * i);
        return value != 0;
    }
    if (type == platform::REG_SZ) {
        // Only the bytes the value holds, terminated whether or not the value was.
        uint16_t units[sizeof buffer / 2 + 1] = {};
        // An odd last byte is dropped: size 5 gives two units. A full buffer gives 128, leaving
        // the last element as terminator.
        for (uint32_t i = 0; i + 1 < size && i + 1 < sizeof buffer; i += 2)
            units[i / 2] = uint16_t(buffer[i] | buffer[i + 1] << 8);
        // 128 units need at most 3 UTF-8 bytes each, 384 in all, so 512 suffice.
        char text[sizeof buffer * 2] = {};
        Quillmar::String::Utf16ToUtf8(text, sizeof text, units, -1, nullptr);
        // strtoll saturates a number too long for its type instead of overflowing.
        return std::strtoll(text, nullptr, 0) != 0;
    }
    return false;
}

AnalyticsManager::AnalyticsManager() {
    const SinkOptions options{IsAnalyticsEnabled(), false, false};
    m_sinkTypes = std::make_unique<SinkRegistry>();
    m_biSinks = std::make_shared<SinkRegistry>();
    m_processor = std::make_unique<AnalyticsEventProcessor>();
    m_instance = std::make_unique<Analytics>(m_processor.get(), m_sinkTypes.get(), options);
    // Must precede the store below: the destructor clears g_instance without checking whose it is.
    if (g_instance) {
        VORN_LOG(AnalyticsLog(), vorn::log::Fatal) << "An Analytics instance already exists";
        std::abort();
    }
    // The registries have no lock, so loggers must wait until the constructor returns.
    g_instance = m_instance.get();

    RegisterBIMessageSinks(BIEndpoint(), *m_biSinks);
    std::shared_ptr<SinkRegistry> biSinks = m_biSinks;
    // The captured pointer shares ownership, so the BI registry lives as long as this factory.
    m_sinkTypes->Register("BI", [biSinks] {
        return std::make_shared<SinkBI>(SinkOptions{true, false, false}, biSinks);
    });
    const Settings settings = GetSettings();
    const SinkMP::Config config{settings.trackingId, settings.siteHost, kApplicationName};
    const std::string collectUrl = CollectEndpoint();
    m_sinkTypes->Register("GA",
                          [config, collectUrl] { return std::make_shared<SinkMP>(config, collectUrl); });
}

AnalyticsManager::~AnalyticsManager() {
    // Unpublished first, so new loggers find no instance. The instance holds raw pointers to the
    // processor and registry, so it goes before them; resetting the processor then blocks until
    // the queue is drained.
    g_instance = nullptr;
    m_instance.reset();
    m_processor.reset();
    m_biSinks.reset();
    m_sinkTypes.reset();
}

}  // namespace oxa::analytics
