// Small helpers shared by the dispatcher and the network layer for their diagnostics lines.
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
