// The analytics library's log sources.
#pragma once

#include <string>

#include "analytics/Http.h"
#include "base/Log.h"

namespace oxa::analytics {

vorn::log::Source& AnalyticsLog();           // "Analytics": the logger, the manager and the sinks
vorn::log::Source& AnalyticsMPLog();         // "Analytics_MP": the web-analytics sink
vorn::log::Source& AnalyticsProcessorLog();  // "AnalyticsEventProcessor"

// The response function of a sink that logs answers: "Analytics response received. result_code=<status>,
// type=<type>, url=<url>" at level D on "Analytics" (status 0 when no response arrived).
http::ResponseFunction ResponseLogger(const std::string& type, const std::string& url);

}  // namespace oxa::analytics
