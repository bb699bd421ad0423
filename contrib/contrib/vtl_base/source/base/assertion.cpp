#include "vtl/assertion.h"

#include <cstdio>

namespace vtl::detail {

void ReportAssertion(const char* text, const char* file, int line) noexcept {
    std::fprintf(stderr, "assertion failed: %s (%s, line %d)\n", text, file, line);
}

}  // namespace vtl::detail
