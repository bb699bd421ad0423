// What the base library knows of the streaming storage: whether it is in use. The storage sets the flag
// while it runs and clears it at its shutdown; until it exists the flag stays false.
#pragma once

#include <atomic>

namespace Quillmar::Storage {

extern std::atomic<bool> IsStreamingActive;

}  // namespace Quillmar::Storage
