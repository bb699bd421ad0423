// The data embedded in the program file: a JSON text with "expires_at" (milliseconds since 1970 as a
// decimal string), "session" and "client_id". Data that has expired counts as absent.
#pragma once

#include <cstdint>
#include <string>

#include "json/elements.h"

namespace Bootstrapper {

class EmbeddedData {
public:
    // text: the embedded text as the certificate table gives it. Throws std::exception (via IsExpired)
    // for an "expires_at" that is not a decimal integer.
    explicit EmbeddedData(const std::string& text);
    // The string member key; empty when expired, absent or not a string.
    std::string GetString(const std::string& key) const;
    // The text in base64; empty when expired, when the text did not parse, or when encoding fails.
    std::string GetEncoded() const;
    // nowTicks: 100-nanosecond units since 1970; the default is the wall clock.
    static bool IsExpired(const json::Object& data, int64_t nowTicks = -1);

    bool m_expired = false;
    std::string m_raw;
    json::Object m_data;
};

}  // namespace Bootstrapper
