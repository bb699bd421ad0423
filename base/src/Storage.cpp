/*
 * Holds the process-wide atomic streaming flag, which starts out false.
 */
#include "base/Storage.h"

namespace Quillmar::Storage {

std::atomic<bool> IsStreamingActive{false};

}  // namespace Quillmar::Storage
