// A child for the process tests.
//   child OUT ARGS...        writes ARGS, as GetArguments reads them, NUL-terminated into OUT
//   child --count NAME OUT   writes how many other processes run as NAME
//   child --sleep            sleeps until it is killed (at most a minute)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Process.h"

int main() {
    Quillmar::Process::ArgumentList list;
    Quillmar::Process::GetArguments(list);
    if (list.m_argv.size() < 2) return 2;
    if (std::strcmp(list.m_argv[1], "--sleep") == 0) {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (std::strcmp(list.m_argv[1], "--count") == 0 && list.m_argv.size() == 4) {
        int count = 0;
        if (!Quillmar::Process::CountOthersByName(list.m_argv[2], &count)) return 5;
        FILE* out = std::fopen(list.m_argv[3], "wb");
        if (!out) return 3;
        std::fprintf(out, "%d", count);
        return std::fclose(out) == 0 ? 0 : 4;
    }
    FILE* out = std::fopen(list.m_argv[1], "wb");
    if (!out) return 3;
    for (size_t i = 2; i < list.m_argv.size(); ++i)
        std::fwrite(list.m_argv[i], 1, std::strlen(list.m_argv[i]) + 1, out);
    return std::fclose(out) == 0 ? 0 : 4;
}
