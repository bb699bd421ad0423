// Reporting of broken internal invariants of the vtl libraries. The check stays in every build; the caller
// refuses the operation afterwards instead of relying on the report to stop the program.
#pragma once

namespace vtl::detail {

// Writes "assertion failed: <text> (<file>, line <line>)" to stderr.
void ReportAssertion(const char* text, const char* file, int line) noexcept;

}  // namespace vtl::detail
