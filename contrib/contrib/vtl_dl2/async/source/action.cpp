#include "vtl/action.h"

#include <cstdio>
#include <limits>
#include <new>

namespace vtl {

namespace detail {
void ReportAssertion(const char* text, const char* file, int line) noexcept {
    std::fprintf(stderr, "assertion failed: %s (%s, line %d)\n", text, file, line);
}
}  // namespace detail

void* Action::AllocateImpl(std::size_t size) {
    // A size that cannot be rounded up fails as an allocation would, instead of wrapping to a tiny block.
    if (size > std::numeric_limits<std::size_t>::max() - 7) throw std::bad_alloc();
    return ::operator new((size + 7) & ~std::size_t{7});
}

void Action::FreeImpl(void* p) noexcept { ::operator delete(p); }

}  // namespace vtl
