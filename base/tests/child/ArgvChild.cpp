// A child for the process tests: writes the arguments after its first one, as GetArguments reads them,
// NUL-terminated into the file its first argument names.
#include <cstdio>
#include <cstring>

#include "base/Process.h"

int main() {
    Quillmar::Process::ArgumentList list;
    Quillmar::Process::GetArguments(list);
    if (list.m_argv.size() < 2) return 2;
    FILE* out = std::fopen(list.m_argv[1], "wb");
    if (!out) return 3;
    for (size_t i = 2; i < list.m_argv.size(); ++i)
        std::fwrite(list.m_argv[i], 1, std::strlen(list.m_argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 4;
}
