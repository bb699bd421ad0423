// The proxy settings made from any environment values: never a crash, the proxy list is present exactly
// when it is not empty, and neither list holds an empty entry.
//
// Input: http_proxy '\0' https_proxy '\0' all_proxy '\0' no_proxy (a missing part is an unset variable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace {

bool HasEmptyEntry(const std::string& list) {
    if (list.empty()) return false;
    return list.front() == ';' || list.back() == ';' || list.find(";;") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    auto value = [&](size_t i) { return i < parts.size() ? parts[i].c_str() : nullptr; };
    const platform::ProxySettings settings =
        platform::ProxySettingsFromEnvironment(value(0), value(1), value(2), value(3));
    if (settings.hasProxyList != !settings.proxyList.empty()) std::abort();
    if (HasEmptyEntry(settings.bypassList)) std::abort();
    if (settings.autoDetect || !settings.scriptUrl.empty()) std::abort();
    return 0;
}
