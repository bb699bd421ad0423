// Reporting of broken internal invariants of the vtl libraries and of the content library above them. The
// check stays in every build; the caller refuses the operation afterwards instead of relying on the report
// to stop the program. Outside data never reaches a check.
#pragma once

namespace vtl::detail {

// Called with the checked expression's text, the source file and the line.
using AssertionHandler = void (*)(const char* text, const char* file, int line);

// Installs a handler (null restores the default, which writes "assertion failed: <text> (<file>, line
// <line>)" to stderr); returns the old one. Set once at start-up or by a test.
AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

// Hands the report to the installed handler.
void ReportAssertion(const char* text, const char* file, int line) noexcept;

}  // namespace vtl::detail

// An internal invariant: reported with its own text, file and line when it does not hold; evaluates to
// whether it holds, so the caller can take its safe path. An unreachable branch reads VTL_CHECK(!"why").
#define VTL_CHECK(expr) ((expr) ? true : (::vtl::detail::ReportAssertion(#expr, __FILE__, __LINE__), false))
