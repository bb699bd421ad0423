// Stands for a restarted bootstrapper: writes its arguments, one a line, to the file that
// VORN_RESTART_RECORD names (through a temporary name, so a reader never sees half of it).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("VORN_RESTART_RECORD");
    if (!record) return 2;
    const std::string partial = std::string(record) + ".part";
    FILE* out = std::fopen(partial.c_str(), "w");
    if (!out) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return std::rename(partial.c_str(), record) == 0 ? 0 : 4;
}
