// Shared pieces of the analytics tests: a private registry, collectors on 127.0.0.1 named by the
// settings, the log lines of one test, and protoc's decoding of a captured body.
#pragma once

#include <string>
#include <vector>

#include "analytics/AnalyticsManager.h"
#include "analytics/Http.h"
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

// protoc's text form of a BI message body.
inline std::string ProtocDecode(const std::string& message, const std::string& protoFile,
                                const std::string& body) {
    return testkit::ProtocDecode(std::string(VORN_SOURCE_DIR) + "/src/bootstrapperanalytics/protocol",
                                 protoFile, "VORN.BI." + message, body);
}

}  // namespace analyticstest
