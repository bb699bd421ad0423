// Diagnostics lines of the content library go through the vtl channel under one category per component.
#pragma once

#include "vtl/diag.h"

namespace cavo {

enum LogLevel : int {
    LOG_NOISE = vtl::diag::kNoise,
    LOG_DEBUG = vtl::diag::kDebug,
    LOG_INFO = vtl::diag::kInfo,
    LOG_WARNING = vtl::diag::kWarning,
    LOG_ERROR = vtl::diag::kError,
    LOG_FATAL = vtl::diag::kFatal,
};

}  // namespace cavo

// CAVO_LOG(level, "Category", "format %s %d", text, number): conversions %s, %d and %x.
#define CAVO_LOG(level, category, ...) VTL_LOG((level), (category), __VA_ARGS__)
