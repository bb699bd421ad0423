/*
 * Looks up the user's region and country over HTTP and keeps the answer for the process.
 * GetGeoIpInfo runs one request whose response headers go through GeoIpHeaderCallback straight
 * into the cache; the result and status then decide whether the cache stands or is wiped. The
 * cache and the host share one lock in State().
 */
#include "GeoIp.h"

#include <curl/curl.h>

#include <boost/algorithm/string/trim.hpp>
#include <cstring>
#include <mutex>

#include "PatchUrl.h"
#include "analytics/Http.h"
#include "platform/ascii.h"

namespace Bootstrapper {

namespace {

constexpr int kMaxRedirects = 5;

struct GeoIpState {
    std::mutex lock;  // held for a whole lookup; guards every field
    GeoIpInfo cache;
    std::string host;
};

GeoIpState& State() {
    static GeoIpState state;
    return state;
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
        std::string value = platform::UpperAscii(boost::algorithm::trim_copy(line.substr(colon + 1)));
        if (key == "X-Geoip-Country") {
            info->country = value;
            // Overwrites a region already set, and the empty test below then ignores a later
            // region header, so the order of the two headers does not matter.
            if (value == "CN") info->region = "CN";
        } else if (info->region.empty() && key == "X-Geoip-Region") {
            if (value == "SEA") value = "SG";
            if (IsValidRegion(value)) info->region = value;
        }
    }
    // libcurl passes a size of 1, so count is the byte total it expects back.
    return count;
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
    // Fetched before the lock is taken: GetGeoIpUrl locks the same non-recursive mutex and would
    // deadlock inside the hold.
    const std::string url = GetGeoIpUrl();
    GeoIpState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.cache.region.empty()) return state.cache;
    GeoIpInfo* cache = &state.cache;
    auto configure = [cache](void* handle) {
        CURL* curl = static_cast<CURL*>(handle);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &GeoIpHeaderCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, cache);
    };
    // The exchange's time-outs bound how long the callers waiting on the lock can be held up.
    oxa::analytics::http::RequestResult result;
    oxa::analytics::http::PerformRequest(&result, url, configure, "GET", {}, "", kMaxRedirects, nullptr, 0);
    // A 204 that set no region is returned as it stands, and the next call asks again, since the
    // test above looks at the region.
    if (result.curlCode == CURLE_OK && result.httpStatus == 204) return state.cache;
    state.cache = GeoIpInfo();
    return GeoIpInfo{kDefaultRegion, ""};
}

void ClearGeoIpCache() {
    std::lock_guard<std::mutex> hold(State().lock);
    State().cache = GeoIpInfo();
}

}  // namespace Bootstrapper
