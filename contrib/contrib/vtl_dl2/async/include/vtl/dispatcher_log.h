// printf-style diagnostics lines for the dispatcher and the network layer, written through vtl::diag with
// the text line head (source file and line from warning up).
#pragma once

#include <cstdint>
#include <string>

#include "vtl/action.h"

namespace vtl::detail {

enum LogLevel : int { LOG_NOISE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4, LOG_FATAL = 5 };

void WriteLogLine(int level, const char* subsystem, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The diagnostics text of a duration in nanoseconds.
std::string DurationText(int64_t nanoseconds);

}  // namespace vtl::detail

#define VTL_LOG(level, subsystem, ...) \
    ::vtl::detail::WriteLogLine(::vtl::detail::level, subsystem, __FILE__, __LINE__, __VA_ARGS__)

// An internal invariant of the network layer: reported (text, file, line) in every build, never a reaction
// to input. The caller decides what to refuse.
#define VTL_CHECK(condition, text) \
    ((condition) ? true : (::vtl::detail::ReportAssertion(text, __FILE__, __LINE__), false))
