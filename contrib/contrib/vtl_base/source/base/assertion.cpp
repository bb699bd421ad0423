/*
 * Keeps the process-wide assertion handler in one atomic pointer that is never null:
 * SetAssertionHandler swaps it and returns the previous one, with null restoring the stderr
 * printer, and ReportAssertion calls the current one.
 */
#include "vtl/assertion.h"

#include <atomic>
#include <cstdio>

namespace vtl::detail {

namespace {

void DefaultHandler(const char* text, const char* file, int line) {
    std::fprintf(stderr, "assertion failed: %s (%s, line %d)\n", text, file, line);
}

std::atomic<AssertionHandler> g_handler{&DefaultHandler};

}  // namespace

AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept {
    return g_handler.exchange(handler != nullptr ? handler : &DefaultHandler);
}

void ReportAssertion(const char* text, const char* file, int line) noexcept {
    g_handler.load()(text, file, line);
}

}  // namespace vtl::detail
