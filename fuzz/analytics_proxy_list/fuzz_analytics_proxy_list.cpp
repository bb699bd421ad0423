// The analytics proxy-list reader on any text: it never reads past the 259-byte cut, and every proxy it
// gives is a non-empty piece of the text without separators.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/ProxyDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> proxies;
    oxa::analytics::ParseProxyList(proxies, text.c_str());
    const std::string cut = text.substr(0, std::min(text.find('\0'), size_t(259)));
    for (const std::string& proxy : proxies) {
        if (proxy.empty() || proxy.find_first_of("; \t\r\n=") != std::string::npos) std::abort();
        if (cut.find(proxy) == std::string::npos) std::abort();
    }
    return 0;
}
