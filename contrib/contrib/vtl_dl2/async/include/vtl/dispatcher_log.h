// Small helpers shared by the dispatcher and the network layer for their diagnostics lines and checks.
#pragma once

#include <cstdint>

#include "vtl/assertion.h"
#include "vtl/diag.h"

namespace vtl::detail {

// A duration argument of a diagnostics line ("%s" shows the duration text).
struct Duration {
    int64_t nanoseconds;
};
inline void FormatValue(diag::Formatter& formatter, const Duration& duration) {
    formatter.PutDuration(duration.nanoseconds);
}

}  // namespace vtl::detail

// An internal invariant of the network layer: reported (text, file, line) in every build, never a reaction
// to input; evaluates to whether it holds, so the caller can refuse what would break.
#define VTL_CHECK(condition, text) \
    ((condition) ? true : (::vtl::detail::ReportAssertion(text, __FILE__, __LINE__), false))
