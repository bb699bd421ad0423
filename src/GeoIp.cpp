#include "GeoIp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "PatchUrl.h"

namespace Bootstrapper {

namespace {

// The lookup runs under a lock that every caller waits on: it must end even when the service hangs.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTransferTimeoutMs = 30000;
constexpr int kMaxRedirects = 5;

struct GeoIpState {
    std::mutex lock;  // held for a whole lookup; guards every field
    GeoIpInfo cache;
    GeoIpRequest request;
    std::string host;
};

GeoIpState& State() {
    static GeoIpState state;
    return state;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The program's own request, until the analytics library's blocking request serves it.
GeoIpRequestResult CurlGet(const std::string& url, const std::function<void(void*)>& configure,
                           int redirects) {
    GeoIpRequestResult result;
    CURL* curl = curl_easy_init();
    if (!curl) return result;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Bootstrapper/1.16.1.2943");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(redirects));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (configure) configure(curl);
    result.clientResult = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace

size_t GeoIpHeaderCallback(char* buffer, size_t size, size_t count, GeoIpInfo* info) {
    const size_t length = size * count;
    if (!info || (length && !buffer)) return 0;
    if (length && std::memchr(buffer, '\0', length)) return 0;
    const std::string block(buffer, length);
    for (size_t start = 0; start < block.size();) {
        size_t end = block.find('\n', start);
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        std::string value = Trimmed(line.substr(colon + 1));
        for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (key == "X-Geoip-Country") {
            info->country = value;
            if (value == "CN") info->region = "CN";
        } else if (info->region.empty() && key == "X-Geoip-Region") {
            if (value == "SEA") value = "SG";
            if (IsValidRegion(value)) info->region = value;
        }
    }
    return count;
}

void SetGeoIpRequest(GeoIpRequest request) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().request = std::move(request);
}

void SetGeoIpHost(const std::string& host) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().host = host;
}

std::string GetGeoIpUrl() {
    std::lock_guard<std::mutex> hold(State().lock);
    return "http://" + (State().host.empty() ? std::string(VORN_GEOIP_HOST) : State().host) + "/geoip";
}

GeoIpInfo GetGeoIpInfo() {
    const std::string url = GetGeoIpUrl();
    GeoIpState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.cache.region.empty()) return state.cache;
    GeoIpInfo* cache = &state.cache;
    auto configure = [cache](void* handle) {
        CURL* curl = static_cast<CURL*>(handle);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &GeoIpHeaderCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, cache);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    };
    const GeoIpRequestResult result =
        state.request ? state.request(url, configure, kMaxRedirects) : CurlGet(url, configure, kMaxRedirects);
    if (result.clientResult == 0 && result.httpStatus == 204) return state.cache;
    state.cache = GeoIpInfo();
    return GeoIpInfo{kDefaultRegion, ""};
}

void ClearGeoIpCache() {
    std::lock_guard<std::mutex> hold(State().lock);
    State().cache = GeoIpInfo();
}

}  // namespace Bootstrapper
