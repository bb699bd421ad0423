/*
 * Collects one analytics hit and posts it as URL-encoded name and value pairs. The setters only
 * store: known names go to plain fields, while numbered dimensions and metrics become small
 * writers that print their own fragment later. Dispatch checks the hit, writes it to text and
 * queues the request; a hit that fails the check is logged and dropped. Hit type, session header
 * and parameters may come in any order, provided they are all there before Dispatch.
 */
#include "analytics/SinkMP.h"

// Has to stand before the include: pcre2.h uses it to map the generic pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <climits>
#include <sstream>

#include "analytics/AnalyticsManager.h"
#include "analytics/EventProcessor.h"
#include "analytics/Log.h"
#include "platform/ascii.h"

namespace oxa::analytics {

namespace {

using http::UrlEscape;

// Shared by every hit of the process; taken and advanced in one step so two hits never share a value.
std::atomic<int32_t> g_hitCounter{1};

// Owns one compiled expression. Match data is created for each call, so matching only reads the
// compiled code and one instance can serve all callers. If compilation fails, the code stays null
// and FirstGroup returns false every time.
class Pattern {
public:
    explicit Pattern(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error,
                               &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(m_code); }

    // The first group of the first match, or false.
    bool FirstGroup(const std::string& text, std::string* group) const {
        if (!m_code) return false;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(m_code, nullptr);
        if (!match) return false;
        const int rc =
            pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
        bool found = false;
        // The return code is the highest matched group plus one, so 2 or more means that group 1
        // took part. The vector holds start and end pairs: entries 0 and 1 cover the whole match,
        // 2 and 3 the group.
        if (rc >= 2) {
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
            if (ovector[2] != PCRE2_UNSET) {
                *group = text.substr(ovector[2], ovector[3] - ovector[2]);
                found = true;
            }
        }
        pcre2_match_data_free(match);
        return found;
    }

private:
    pcre2_code* m_code = nullptr;
};

const Pattern& DimensionPattern() {
    // Compiled on first use and kept for the process; the language guarantees that concurrent
    // first calls initialise it once.
    static const Pattern pattern("dimension([1-9]+)+");
    return pattern;
}

const Pattern& MetricPattern() {
    static const Pattern pattern("metric([1-9]+)+");
    return pattern;
}

// Runs a writer into a string, so that a log line can show a stored fragment such as "&cd3=abc".
std::string Fragment(const SinkMP::Writer& writer) {
    std::ostringstream out;
    writer(out);
    return out.str();
}

}  // namespace

// Returns the number behind the kind's name, or -1 when there is none. For "dimension12" the group
// is "12" and the index goes 0, 1, 12.
int32_t CustomIndex(const std::string& name, const char* kind) {
    const Pattern& pattern = std::string(kind) == "metric" ? MetricPattern() : DimensionPattern();
    std::string digits;
    if (!pattern.FirstGroup(name, &digits)) return -1;
    int64_t index = 0;
    for (char c : digits) {
        index = index * 10 + (c - '0');
        // Checked after each digit, so index is at most INT32_MAX before the next multiplication
        // and cannot overflow 64 bits. Ten nines exceed 2147483647 and give INT32_MAX.
        if (index > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(index);
}

SinkMP::SinkMP(const Config& config, const std::string& url) : m_url(url) {
    // Built, not assigned: g++ 12 at -O2 takes a short constant assigned to a string for an overlapping copy
    // (-Wrestrict, its bug 105329).
    m_header.protocolVersion = std::string(kProtocolVersion);
    // These values are fixed by the configuration; version, client id and language arrive later
    // through SetSessionHeader.
    m_header.trackingId = config.trackingId;
    m_header.appName = config.appName;
    m_pageview.host = config.host;
}

// An unknown type changes nothing, so a kind set earlier stays in force.
void SinkMP::SetHitType(const std::string& type) {
    if (type == "pageview")
        m_hitKind = HIT_PAGEVIEW;
    else if (type == "event")
        m_hitKind = HIT_EVENT;
    else if (type == "screenview")
        m_hitKind = HIT_SCREENVIEW;
}

// fragmentValue must already be URL-encoded, because the writer prints it as it is. String and
// bool parameters share these indexes, and the first value for an index wins.
void SinkMP::AddDimension(const std::string& name, const std::string& fragmentValue) {
    const int32_t index = CustomIndex(name, "dimension");
    if (index < 0) return;
    auto existing = m_dimensions.find(index);
    if (existing != m_dimensions.end()) {
        VORN_LOG(AnalyticsMPLog(), vorn::log::Warning)
            << "A value is already set for dimension at index " << index
            << ", keeping existing value. existing_value=" << Fragment(existing->second);
        return;
    }
    // Index and text are captured by value, since the writer runs in WriteHit, after the caller's
    // parameter may be gone.
    m_dimensions[index] = [index, fragmentValue](std::ostream& out) {
        out << "&cd" << index << "=" << fragmentValue;
    };
}

void SinkMP::SetStringParam(const StringParam& param) {
    // Plain fields are stored raw and encoded in WriteHit, whereas dimension values are encoded on
    // the way in. Encoding at both places would turn "a b" into "a%20b" and then "a%2520b".
    const std::string& name = param.name;
    if (name == "pageview")
        m_pageview.page = param.value;
    else if (name == "title")
        m_pageview.title = param.value;
    else if (name == "category")
        m_event.category = param.value;
    else if (name == "action")
        m_event.action = param.value;
    else if (name == "label")
        m_event.label = param.value;
    else if (name == "screen")
        m_screen = param.value;
    else if (platform::StartsWithNoCase(name, "dimension"))
        AddDimension(name, UrlEscape(param.value));
    else if (name == "user_agent_override")
        m_header.userAgent = param.value;
}

void SinkMP::SetInt32Param(const Int32Param& param) {
    // A later "value" replaces an earlier one, whereas a metric keeps the first value given for
    // its index.
    if (param.name == "value") {
        m_event.value = param.value;
        return;
    }
    if (!platform::StartsWithNoCase(param.name, "metric")) return;
    const int32_t index = CustomIndex(param.name, "metric");
    if (index < 0) return;
    auto existing = m_metrics.find(index);
    if (existing != m_metrics.end()) {
        VORN_LOG(AnalyticsMPLog(), vorn::log::Warning)
            << "A value is already set for metric at index " << index
            << ", keeping existing value. existing_value=" << Fragment(existing->second);
        return;
    }
    const int32_t value = param.value;
    m_metrics[index] = [index, value](std::ostream& out) { out << "&cm" << index << "=" << value; };
}

void SinkMP::SetBoolParam(const BoolParam& param) {
    // 1 and 0 need no encoding, so they can go straight into the fragment.
    if (platform::StartsWithNoCase(param.name, "dimension"))
        AddDimension(param.name, param.value ? "1" : "0");
}

void SinkMP::SetSessionHeader(const SessionHeader& header) {
    m_header.userLanguage = header.gameLocale;
    m_header.appVersion = header.version;
    m_header.clientId = header.clientId;
    // 0 stands for no user: the field is left as it was, and WriteHit omits "&uid" while it is
    // empty. The cast prints the id as an unsigned number.
    if (header.userId != 0) m_header.userId = std::to_string(static_cast<uint64_t>(header.userId));
    m_pageview.region = header.geoCountry;
}

// Tests the header first and then the fields the hit kind needs, and logs only the first failure.
// An empty user language, label or title does not fail the hit.
bool SinkMP::Validate() const {
    const char* failure = nullptr;
    std::string detail;
    if (m_hitKind == HIT_NONE)
        failure = "no protocol has not been specified.";
    else if (m_header.appName.empty())
        failure = "[Header] missing application name";
    else if (m_header.appVersion.empty())
        failure = "[Header] missing application version";
    else if (m_header.protocolVersion != kProtocolVersion)
        failure = "[Header] protocol version invalid or unspecified. protocol_version=",
        detail = m_header.protocolVersion;
    else if (m_header.trackingId.empty())
        failure = "[Header] missing tracking id";
    else if (m_header.clientId.empty())
        failure = "[Header] missing client id";
    else if (m_hitKind == HIT_EVENT && m_event.category.empty())
        failure = "[Event] missing category";
    else if (m_hitKind == HIT_EVENT && m_event.action.empty())
        failure = "[Event] missing action";
    else if (m_hitKind == HIT_PAGEVIEW && m_pageview.host.empty())
        failure = "[Pageview] missing host";
    else if (m_hitKind == HIT_PAGEVIEW && m_pageview.page.empty())
        failure = "[Pageview] missing page";
    else if (m_hitKind == HIT_PAGEVIEW && m_pageview.region.empty())
        failure = "[Pageview] missing region";
    else if (m_hitKind == HIT_SCREENVIEW && m_screen.empty())
        failure = "[Screenview] missing screen";
    if (!failure) return true;
    VORN_LOG(AnalyticsMPLog(), vorn::log::Warning) << "Pre-dispatch validation failed: " << failure << detail;
    return false;
}

bool SinkMP::WriteHit(std::ostream& out) {
    // Checked before anything is written, so a refused hit leaves the stream untouched and uses up
    // no counter value. fetch_add returns the old value: the first accepted hit carries z=1, the
    // next z=2.
    if (!Validate()) return false;
    // Every value goes through the encoder: texts from settings and the session are not trusted to be
    // query-safe, and plain values come out unchanged.
    out << "v=" << UrlEscape(m_header.protocolVersion) << "&tid=" << UrlEscape(m_header.trackingId)
        << "&cid=" << UrlEscape(m_header.clientId) << "&z=" << g_hitCounter.fetch_add(1)
        << "&an=" << UrlEscape(m_header.appName) << "&av=" << UrlEscape(m_header.appVersion)
        << "&ul=" << UrlEscape(m_header.userLanguage);
    if (!m_header.userAgent.empty()) out << "&ua=" << UrlEscape(m_header.userAgent);
    if (!m_header.userId.empty()) out << "&uid=" << UrlEscape(m_header.userId);
    // The writers print complete fragments, ampersand and encoding included, so nothing is added
    // here.
    for (const auto& [index, writer] : m_dimensions) writer(out);
    for (const auto& [index, writer] : m_metrics) writer(out);
    switch (m_hitKind) {
        case HIT_EVENT:
            out << "&t=event&ec=" << UrlEscape(m_event.category) << "&ea=" << UrlEscape(m_event.action);
            if (!m_event.label.empty()) out << "&el=" << UrlEscape(m_event.label);
            // -1 means no value and is left out; 0 is sent as "&ev=0".
            if (m_event.value != -1) out << "&ev=" << m_event.value;
            break;
        case HIT_PAGEVIEW:
            // The region becomes a prefix of the host: region "us" and host "app" give
            // "&dh=us.app". Validate has made sure that neither is empty.
            out << "&t=pageview&dh=" << UrlEscape(m_pageview.region) << "." << UrlEscape(m_pageview.host)
                << "&dp=" << UrlEscape(m_pageview.page);
            if (!m_pageview.title.empty()) out << "&dt=" << UrlEscape(m_pageview.title);
            break;
        case HIT_SCREENVIEW:
            out << "&t=screenview&cd=" << UrlEscape(m_screen);
            break;
        // Not reached, because Validate refuses HIT_NONE; the case completes the switch.
        case HIT_NONE:
            break;
    }
    return true;
}

void SinkMP::Dispatch(RequestProcessor* processor) {
    if (!m_options.enabled || !processor) return;
    std::ostringstream body;
    if (!WriteHit(body)) return;
    std::shared_ptr<http::Request> request = processor->CreateRequest(m_url, http::METHOD_POST);
    if (!m_options.logPackets) request->Prepare();
    const std::string text = body.str();
    // SetBody copies the text, so the local string need not outlive this call. The empty content
    // type is sent as "text/plain".
    request->SetBody(text.data(), static_cast<uint32_t>(text.size()), "");
    http::ResponseFunction done;
    if (m_options.logResponses) {
        // Holds its own copy of the URL, because the sink may be gone by the time the response
        // arrives.
        done = [url = m_url](const std::shared_ptr<const http::Response>& response) {
            // The cast gives null for a null response or one of another class, and the log then
            // shows 0.
            auto* answer = dynamic_cast<const http::AnalyticsResponse*>(response.get());
            VORN_LOG(AnalyticsMPLog(), vorn::log::Debug)
                << "Analytics response received. result_code="
                << static_cast<unsigned long>(answer ? answer->m_status : 0) << ", url=" << url;
        };
    }
    processor->Enqueue([request, done] { request->Send(done); });
}

}  // namespace oxa::analytics
