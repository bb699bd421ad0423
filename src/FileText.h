// Small files read whole through the file API: locale files, configuration scripts, databases.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// What the file API says path is.
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);

// The first maxBytes bytes of the file at path (all of a shorter one). False when it cannot be opened,
// is empty or a read fails or comes up short.
bool ReadFileText(const std::string& path, uint32_t maxBytes, std::string& text);

}  // namespace Bootstrapper
