// The program's regular expressions: every pattern is compiled without regard to letter case.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Bootstrapper {

// Runs pattern once over the first size bytes of text; on its first match, groups receives the whole
// match and then each capture group (an unset group is empty). False when nothing matches or the pattern
// does not compile.
//   FirstMatch("SET\\s+(\\w+)", "x\nset  y", 8, groups) => true, {"set  y", "y"}
bool FirstMatch(const char* pattern, const char* text, size_t size, std::vector<std::string>& groups);

}  // namespace Bootstrapper
