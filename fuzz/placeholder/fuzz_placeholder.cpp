// A text and details (NUL-separated: text, then key and value pairs) through placeholder filling and the
// exception's text form.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ErrorCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    Bootstrapper::ErrorDetails details;
    for (size_t i = 1; i + 1 < parts.size(); i += 2) details[parts[i]] = parts[i + 1];

    std::string text = parts[0];
    Bootstrapper::SubstituteDetails(text, details);

    if (parts.size() >= 3) {
        // Each replacement takes at least "{" and "}" out of the text and a value is never rescanned, so one
        // key's pass grows the text by at most one value per two characters.
        std::string single = parts[0];
        Bootstrapper::ReplacePlaceholder(single, parts[1], parts[2]);
        if (single.size() > parts[0].size() + (parts[0].size() / 2 + 1) * parts[2].size()) __builtin_trap();
    }

    Bootstrapper::BootstrapperException exception(size > 0 ? data[0] : 0, details);
    std::ostringstream out;
    out << exception;
    Bootstrapper::FormatErrorPageUrl(parts[0], Bootstrapper::FormatBtsErrorCode(static_cast<uint32_t>(size)));
    return 0;
}
