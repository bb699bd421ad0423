#include "vtl/action.h"

#include <limits>
#include <new>

namespace vtl {

void* Action::AllocateImpl(std::size_t size) {
    // A size that cannot be rounded up fails as an allocation would, instead of wrapping to a tiny block.
    if (size > std::numeric_limits<std::size_t>::max() - 7) throw std::bad_alloc();
    return ::operator new ((size + 7) & ~std::size_t{7});
}

void Action::FreeImpl(void* p) noexcept { ::operator delete(p); }

}  // namespace vtl
