/*
 * Derives the default file parallelism from the usable processor count.
 */
#include "cavo/containerlessupdate_params.h"

#include <algorithm>

#include "platform/process.h"

namespace cavo {

uint32_t DefaultFilesInFlight() {
    // A count of 0 still yields 1.
    return std::clamp<uint32_t>(platform::UsableProcessorCount(), 1,
                                ContainerLessUpdateParams::kMaxFilesInFlight);
}

}  // namespace cavo
