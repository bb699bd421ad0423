// The program's build number (the build setting VORN_BUILD_NUMBER), the one unit of the program that
// carries it; ProductConfig.h declares it. Compiled once per program build (src/CMakeLists.txt), so a build
// that differs only in this number compiles this file and its version note and links the rest as it is.
#include <cstdint>

#ifndef VORN_BUILD_NUMBER
#error "VORN_BUILD_NUMBER must be given to this file"
#endif

namespace Bootstrapper {

extern const int32_t kBootstrapperBuild;
extern const int32_t kBootstrapperBuild = VORN_BUILD_NUMBER;

}  // namespace Bootstrapper
