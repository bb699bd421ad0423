// The fonts of the system: whether a font family is installed where the window's text drawing finds it.
#pragma once

namespace platform {

// True when the system's font configuration lists at least one font of the family faceName (UTF-8),
// compared without regard to case.
//   IsFontInstalled("DejaVu Sans")  => true where Debian's fonts-dejavu-core is installed
//   IsFontInstalled("")             => false
bool IsFontInstalled(const char* faceName);

}  // namespace platform
