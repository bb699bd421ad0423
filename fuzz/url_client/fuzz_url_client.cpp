// The URL client's readers of outside text: URL splitting, Content-Length values, file-URL escapes and
// the joining of server prefixes with paths. Each must hold its invariants for any input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/url/Browser.h"
#include "archive/url/MultiServer.h"
#include "archive/url/Request.h"
#include "platform/internet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* cText = text.c_str();  // up to the first NUL, as the callers see it

    platform::inet::UrlParts parts;
    if (platform::inet::CrackUrl(cText, 1023, &parts)) {
        if (parts.host.empty() || parts.host.size() > 1023 || parts.path.empty() || parts.path[0] != '/' ||
            parts.path.size() > 1023 || parts.port == 0) {
            std::abort();
        }
        for (unsigned char c : parts.host + parts.path) {
            if (c <= 0x20 || c == 0x7F) std::abort();
        }
    }

    uint64_t length = 0;
    if (Quillmar::URL::ParseContentLength(cText, &length) && std::to_string(length).size() > 19) std::abort();

    const std::string decoded = Quillmar::URL::DecodeUrlEscapes(cText);
    if (decoded.size() > std::char_traits<char>::length(cText) || decoded.find('\0') != std::string::npos) {
        std::abort();
    }

    const size_t half = text.size() / 2;
    const std::string base = text.substr(0, half);
    const std::string joined = Quillmar::URL::JoinServerUrl(
        base.c_str(), cText + std::min(half, std::char_traits<char>::length(cText)));
    if (joined.size() > 4999) std::abort();
    return 0;
}
