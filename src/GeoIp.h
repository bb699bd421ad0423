// Where the user is, from the platform's geo-IP service: a GET of "/geoip" answered with 204 and the
// region and country in the headers "X-Geoip-Region" and "X-Geoip-Country". A lookup that yields a
// region is made once per process; a failure gives the default region "US" and is tried again later.
//
// Thread-safe: one process-wide lock is held for the whole lookup, so concurrent callers wait for one
// request and then read its answer.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper {

struct GeoIpInfo {
    std::string region;   // upper case: "US", "CN", "SG"
    std::string country;  // upper case
};

// Parses one block of header lines (size × count bytes) into info; 0, which aborts the transfer, for a
// block that holds a NUL. The country "CN" also sets the region "CN"; a region header sets the region
// only while it is empty, "SEA" as "SG", and only as 2 to 4 ASCII letters. Header names are
// case-sensitive.
size_t GeoIpHeaderCallback(char* buffer, size_t size, size_t count, GeoIpInfo* info);

// The service's host (and port), a build setting; tests set their own. An empty text restores it.
void SetGeoIpHost(const std::string& host);
// "http://" + host + "/geoip".
std::string GetGeoIpUrl();

// The region and country, from the cache once a lookup gave a region.
GeoIpInfo GetGeoIpInfo();
// Forgets the cached answer (tests).
void ClearGeoIpCache();

}  // namespace Bootstrapper
