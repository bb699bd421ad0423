/*
 * Binds the columns of the version and CDN tables to the fields of their entries, and turns an
 * entry's server and host lists into URL strings. The URL building is a free function, so entry
 * types with different field names can share it by passing their own lists, log category and row
 * name.
 */
#include "cavo/cdninfo.h"

#include "vtl/url.h"

namespace cavo {

void VersionInfo::RegisterFields() {
    m_reader.AddField("Region", &VersionInfoEntry::region, PSV_FIELD_REQUIRED);
    m_reader.AddField("BuildConfig", &VersionInfoEntry::buildConfig, PSV_FIELD_REQUIRED);
    m_reader.AddField("CDNConfig", &VersionInfoEntry::cdnConfig, PSV_FIELD_REQUIRED);
    m_reader.AddField("BuildId", &VersionInfoEntry::buildId, 0);
    m_reader.AddField("VersionsName", &VersionInfoEntry::versionsName, 0);
    m_reader.AddField("KeyRing", &VersionInfoEntry::keyRing, 0);
    m_reader.AddField("ProductConfig", &VersionInfoEntry::productConfig, 0);
}

void CDNInfo::RegisterFields() {
    m_reader.AddField("Name", &CDNInfoEntry::name, PSV_FIELD_REQUIRED);
    m_reader.AddField("Path", &CDNInfoEntry::path, PSV_FIELD_REQUIRED);
    m_reader.AddField("Hosts", &CDNInfoEntry::hosts, PSV_FIELD_REQUIRED);
    m_reader.AddField("Servers", &CDNInfoEntry::servers, 0);
    m_reader.AddField("ConfigPath", &CDNInfoEntry::configPath, 0);
}

// Servers take precedence over hosts, and the two are not mixed. With one bad and one good server
// only the good server's URL is returned; with a bad server alone the hosts are tried. The result
// is empty when neither list gives a valid URL.
std::vector<std::string> BuildCdnUrls(const std::vector<std::string>& servers,
                                      const std::vector<std::string>& hosts, const char* category,
                                      const std::string& rowName) {
    std::vector<std::string> urls;
    for (const std::string& server : servers) {
        vtl::URL url(server);
        if (!url.IsValid()) {
            CAVO_LOG(LOG_WARNING, category, "invalid CDN server '%s' in CDN info entry for branch '%s'",
                     server.c_str(), rowName.c_str());
            continue;
        }
        urls.push_back(url.ToString());
    }
    if (!urls.empty()) return urls;
    for (const std::string& host : hosts) {
        // A host entry is a bare name, so the http scheme is supplied here, whereas a server entry
        // is parsed as a URL by itself.
        vtl::URL url("http", nullptr, host.c_str(), 0, nullptr, nullptr, nullptr);
        if (!url.IsValid()) {
            CAVO_LOG(LOG_WARNING, category, "invalid CDN host '%s' in CDN info entry for branch '%s'",
                     host.c_str(), rowName.c_str());
            continue;
        }
        urls.push_back(url.ToString());
    }
    return urls;
}

std::vector<std::string> CDNInfoEntry::GetCdnUrls() const {
    return BuildCdnUrls(servers, hosts, "CDNInfo", name);
}

}  // namespace cavo
