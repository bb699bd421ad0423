// Shared pieces of the analytics tests: a private registry, collectors on 127.0.0.1 named by the
// settings, the log lines of one test, and protoc's decoding of a captured body.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "analytics/AnalyticsManager.h"
#include "analytics/Http.h"
#include "base/Log.h"
#include "platform/registry.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace analyticstest {

// Every registry call of the test goes to a fresh folder.
class RegistryScope {
public:
    RegistryScope() { platform::SetRegistryFolder(m_dir.Path()); }
    ~RegistryScope() { platform::SetRegistryFolder(""); }

    // Stores "AnalyticsEnabled" under the maker's "Lumenhall" key.
    void SetSwitch(uint32_t type, const std::string& data) {
        const std::string key = "Software\\Quillmar\\Lumenhall";
        platform::RegistryCreateKey(platform::RegistryRoot::CURRENT_USER, key);
        platform::RegistrySetValue(platform::RegistryRoot::CURRENT_USER, key, "AnalyticsEnabled", type,
                                   data.data(), static_cast<uint32_t>(data.size()));
    }

private:
    testkit::TempDir m_dir;
};

// A text as the UTF-16LE bytes of a string value.
inline std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

// The web-analytics and BI collectors, each a recording listener, with short time-outs.
class Collectors {
public:
    explicit Collectors(bool stall = false)
        : web(stall ? testkit::CaptureServer::STALL : testkit::CaptureServer::ANSWER),
          bi(stall ? testkit::CaptureServer::STALL : testkit::CaptureServer::ANSWER) {
        oxa::analytics::Settings settings;
        settings.collectorHost = "127.0.0.1:" + std::to_string(web.Port());
        settings.biCollectorHost = "127.0.0.1";
        settings.biCollectorPort = bi.Port();
        settings.trackingId = "UA-1234-5";
        settings.siteHost = "site.test";
        oxa::analytics::SetSettings(settings);
        oxa::analytics::http::SetTimeouts({5000, stall ? 300 : 20000});
    }
    ~Collectors() {
        oxa::analytics::SetSettings({});
        oxa::analytics::http::SetTimeouts({});
    }
    testkit::CaptureServer web;
    testkit::CaptureServer bi;
};

// The lines logged while it lives, as "<level letter> [<source>] <message>".
class LogLines {
public:
    LogLines() : m_state(std::make_shared<State>()) {
        vorn::log::SinkRegistry::Instance().Add(new Sink(m_state));
    }
    ~LogLines() {
        vorn::log::EnableThreadTracking();
        vorn::log::Shutdown();
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->lines;
    }
    bool Has(const std::string& line) const {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    size_t CountFrom(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Sink : public vorn::log::Sink {
    public:
        explicit Sink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(const vorn::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->lines.push_back(std::string(1, "NDIWEF"[entry.m_level]) + " [" + entry.m_source + "] " +
                                     entry.m_message);
        }

    private:
        std::shared_ptr<State> m_state;
    };
    std::shared_ptr<State> m_state;
};

// protoc's text form of a BI message body.
inline std::string ProtocDecode(const std::string& message, const std::string& protoFile,
                                const std::string& body) {
    return testkit::ProtocDecode(std::string(VORN_SOURCE_DIR) + "/src/bootstrapperanalytics/protocol",
                                 protoFile, "VORN.BI." + message, body);
}

}  // namespace analyticstest
