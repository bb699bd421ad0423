/*
 * Builds patch service URLs from a region, a lock-guarded host setting and a product, replacing an
 * invalid region before it can enter the host name.
 */
#include "PatchUrl.h"

#include <mutex>

#include "platform/ascii.h"

namespace Bootstrapper {

const char kDefaultRegion[] = "US";

namespace {

struct HostSetting {
    std::mutex lock;
    std::string host;
};

// Created on first use, so it also works during static initialisation.
HostSetting& Host() {
    static HostSetting setting;
    return setting;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsValidRegion(const std::string& region) {
    if (region.size() < 2 || region.size() > 4) return false;
    for (char c : region)
        if (!IsAsciiLetter(c)) return false;
    return true;
}

std::string GetPatchServiceHost() {
    std::lock_guard<std::mutex> hold(Host().lock);
    // Returns a copy made under the lock, so a later SetPatchServiceHost cannot change it.
    return Host().host.empty() ? std::string(VORN_PATCH_SERVICE_HOST) : Host().host;
}

void SetPatchServiceHost(const std::string& host) {
    std::lock_guard<std::mutex> hold(Host().lock);
    Host().host = host;
}

std::string BuildPatchBaseUrl(const std::string& region) {
    // "EU" gives "eu"; "europe" is too long and gives "us".
    const std::string label = platform::LowerAscii(IsValidRegion(region) ? region : kDefaultRegion);
    return "http://" + label + "." + GetPatchServiceHost() + ":1119";
}

std::string BuildPatchUrl(const std::string& baseUrl, const std::string& product) {
    return baseUrl + "/" + product;
}

}  // namespace Bootstrapper
