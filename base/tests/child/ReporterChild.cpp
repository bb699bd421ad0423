// An error reporter stand-in: writes its arguments, one a line, to the file that VORN_REPORTER_ARGS names.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* path = std::getenv("VORN_REPORTER_ARGS");
    if (!path) return 2;
    FILE* out = std::fopen(path, "wb");
    if (!out) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    return std::fclose(out) == 0 ? 0 : 4;
}
