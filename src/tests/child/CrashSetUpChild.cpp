// Sets up crash reporting as the bootstrapper does, once or twice, then reads address 0.
//
//   crash_setup_child <reporter folder> [<reporter folder of the second set-up>]
#include "CrashReporting.h"

namespace {
int* volatile g_null = nullptr;
}

__attribute__((noinline, no_sanitize("undefined"))) int ReadNull() { return *g_null; }

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Bootstrapper::SetUpCrashReporting(argv[1], 2943);
    if (argc > 2) Bootstrapper::SetUpCrashReporting(argv[2], 2943);
    return ReadNull();
}
