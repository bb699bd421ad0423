// The sink behind type "GA": one event becomes one measurement-protocol hit (version 1), written as a URL-
// encoded query string and posted to the web-analytics collector.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "analytics/Sink.h"

namespace oxa::analytics {

class SinkMP : public Sink {
public:
    enum HitKind : int32_t { HIT_NONE = 0, HIT_EVENT = 1, HIT_PAGEVIEW = 2, HIT_SCREENVIEW = 3 };

    struct Config {
        std::string trackingId;
        std::string host;
        std::string appName;
    };
    struct Header {
        std::string protocolVersion;
        std::string trackingId;
        std::string clientId;
        std::string userLanguage;
        std::string appName;
        std::string appVersion;
        std::string userId;
        std::string userAgent;
    };
    struct Event {
        std::string category;
        std::string action;
        std::string label;
        int32_t value = -1;  // -1: unset
    };
    struct Pageview {
        std::string host;
        std::string page;
        std::string region;
        std::string title;
    };
    // Appends one "&cdN=value" or "&cmN=value" fragment.
    using Writer = std::function<void(std::ostream&)>;

    // url is the collector's endpoint.
    SinkMP(const Config& config, const std::string& url);

    void SetOptions(const SinkOptions& options) override { m_options = options; }
    void SetHitType(const std::string& type) override;
    void SetInt32Param(const Int32Param& param) override;
    void SetBoolParam(const BoolParam& param) override;
    void SetStringParam(const StringParam& param) override;
    void SetSessionHeader(const SessionHeader& header) override;
    void Dispatch(RequestProcessor* processor) override;

    // The hit's query string, or false (and the reason logged) when the hit is incomplete. Each written
    // hit takes the next value of the process-wide "z" counter.
    bool WriteHit(std::ostream& out);

private:
    bool Validate() const;
    void AddDimension(const std::string& name, const std::string& fragmentValue);

    SinkOptions m_options;
    HitKind m_hitKind = HIT_NONE;
    Header m_header;
    Event m_event;
    Pageview m_pageview;
    std::string m_screen;
    std::map<int32_t, Writer> m_dimensions;
    std::map<int32_t, Writer> m_metrics;
    std::string m_url;
};

// The index of a custom dimension or metric name: the digits of the pattern's first group, or -1 when
// the name does not match (case-sensitive, unanchored); saturates at INT32_MAX.
//   ("dimension12", "dimension") => 12     ("dimension10", "dimension") => 1
//   ("Dimension5", "dimension")  => -1     ("metric7", "metric")        => 7
int32_t CustomIndex(const std::string& name, const char* kind);

}  // namespace oxa::analytics
