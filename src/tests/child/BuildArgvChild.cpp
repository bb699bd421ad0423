// A child for the command-line tests: writes what BuildArgv makes of its own arguments, NUL-terminated,
// into the file that VORN_ARGV_OUT names.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"

int main() {
    const char* path = std::getenv("VORN_ARGV_OUT");
    if (!path) return 2;
    std::vector<std::string> args;
    Bootstrapper::BuildArgv(args);
    FILE* out = std::fopen(path, "wb");
    if (!out) return 3;
    for (const std::string& arg : args) std::fwrite(arg.c_str(), 1, arg.size() + 1, out);
    return std::fclose(out) == 0 ? 0 : 4;
}
