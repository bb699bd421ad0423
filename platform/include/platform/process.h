// Processes as the operating system sees them: the calling process's own argument vector, and (below)
// launching, watching and finding programs.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The calling process's arguments as the kernel holds them, argv[0] first; false (and out untouched)
// when they cannot be read.
bool ReadOwnArguments(std::vector<std::string>& out);

}  // namespace platform
