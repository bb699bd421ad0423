// A library the crash child loads from the test's folder and crashes in.
namespace {
int* volatile g_null = nullptr;
}

extern "C" __attribute__((noinline, no_sanitize("undefined"))) int CrashInModule() { return *g_null + 3; }
