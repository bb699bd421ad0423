// The patch service's version table (one row per region: the build's configuration keys) and CDN table
// (one row per region: where the content servers are). Read once, then looked up; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cavo/key.h"
#include "cavo/simplemanifest.h"

namespace cavo {

struct VersionInfoEntry {
    std::string region;
    Key buildConfig;
    Key cdnConfig;
    Key keyRing;
    Key productConfig;
    uint32_t buildId = 0;
    std::string versionsName;

    const std::string& FirstField() const { return region; }
};

struct CDNInfoEntry {
    std::string name;
    std::string path;
    std::string configPath;
    std::vector<std::string> hosts;
    std::vector<std::string> servers;

    const std::string& FirstField() const { return name; }
    // The server URLs when any of them parses, else "http://" URLs of the hosts; invalid ones are skipped.
    std::vector<std::string> GetCdnUrls() const;
};

class VersionInfo : public SimpleManifest<VersionInfoEntry> {
public:
    VersionInfo() { RegisterFields(); }

private:
    void RegisterFields();
};

class CDNInfo : public SimpleManifest<CDNInfoEntry> {
public:
    CDNInfo() { RegisterFields(); }

private:
    void RegisterFields();
};

// Shared by the CDN and installation rows: servers first, hosts only when no server is usable.
std::vector<std::string> BuildCdnUrls(const std::vector<std::string>& servers,
                                      const std::vector<std::string>& hosts, const char* category,
                                      const std::string& rowName);

}  // namespace cavo
