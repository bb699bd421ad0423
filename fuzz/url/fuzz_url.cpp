// Parses arbitrary text as a URL; a valid one must format into text that parses back into the same parts,
// and formatting that again must give the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vtl/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vtl::URL url(text.c_str());
    if (!url.IsValid()) return 0;
    std::string formatted = url.ToString();
    vtl::URL again(formatted);
    if (!again.IsValid() || !(again == url)) std::abort();
    if (again.ToString() != formatted) std::abort();
    // Copies, merges and appends must stay within their buffers (the sanitizers watch).
    vtl::URL merged = vtl::MergeURL(url, vtl::URL(text.c_str() + text.size() / 2));
    merged.AppendPath(text.c_str() + text.size() / 3);
    (void)merged.ToLogString();
    return 0;
}
