/*
 * Parses an embedded JSON text once, at construction, and answers later calls from the result. The
 * constructor sets m_expired or m_raw, or neither when the text is empty or does not parse; both
 * getters check m_expired first.
 */
#include "EmbeddedData.h"

#include <chrono>
#include <climits>
#include <stdexcept>
#include <vector>

#include "CertificateTable.h"
#include "ProductConfig.h"
#include "json/reader.h"

namespace Bootstrapper {

EmbeddedData::EmbeddedData(const std::string& text) {
    if (text.empty()) return;
    try {
        json::Reader::Read(m_data, text);
    } catch (const json::Exception&) {
        return;
    }
    if (IsExpired(m_data))
        m_expired = true;
    else
        m_raw = text;
}

bool EmbeddedData::IsExpired(const json::Object& data, int64_t nowTicks) {
    std::string expiresAt;
    if (!GetStringMember(data, "expires_at", expiresAt)) return false;
    // Index of the first digit: 1 for "-5", 0 for "5". The whole text is checked because
    // std::stoll alone would skip leading blanks and stop quietly at trailing letters.
    const size_t digits = !expiresAt.empty() && (expiresAt[0] == '+' || expiresAt[0] == '-') ? 1 : 0;
    if (expiresAt.size() == digits || expiresAt.find_first_not_of("0123456789", digits) != std::string::npos)
        throw std::invalid_argument("expires_at is not a decimal integer: " + expiresAt);
    const long long milliseconds = std::stoll(expiresAt);  // out of range throws as well
    if (nowTicks < 0)
        nowTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() /
                   100;
    // Far-future times saturate instead of overflowing.
    const long long limit = INT64_MAX / 10000;
    if (milliseconds > limit) return false;
    if (milliseconds < -limit) return true;
    // One millisecond is 10000 ticks, so 1000 becomes 10000000. A time equal to now already counts
    // as expired.
    return nowTicks >= milliseconds * 10000;
}

std::string EmbeddedData::GetString(const std::string& key) const {
    std::string value;
    if (!m_expired) GetStringMember(m_data, key, value);
    return value;
}

std::string EmbeddedData::GetEncoded() const {
    if (m_expired || m_raw.empty()) return std::string();
    // Four characters for each group of up to three bytes, plus one: 4 bytes give 9. length goes
    // in as the capacity and comes back as the text's length.
    std::vector<char> out(4 * ((m_raw.size() + 2) / 3) + 1);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (!Base64Encode(out.data(), &length, reinterpret_cast<const uint8_t*>(m_raw.data()),
                      static_cast<uint32_t>(m_raw.size())))
        return std::string();
    return std::string(out.data(), length);
}

}  // namespace Bootstrapper
