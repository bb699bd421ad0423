// The analytics library's log sources.
#pragma once

#include "base/Log.h"

namespace oxa::analytics {

vorn::log::Source& AnalyticsLog();           // "Analytics": the logger, the manager and the sinks
vorn::log::Source& AnalyticsMPLog();         // "Analytics_MP": the web-analytics sink
vorn::log::Source& AnalyticsProcessorLog();  // "AnalyticsEventProcessor"

}  // namespace oxa::analytics
