// Contract checks of the content library: a violated internal invariant is reported through one
// replaceable hook and the caller carries on with a safe value. Outside data never reaches these.
#pragma once

namespace cavo {

// Called with the expression's text, the source file and the line. Set once at start-up or by a test.
using ContractHandler = void (*)(const char* expression, const char* file, int line);

// Installs a handler (null restores the default, which reports to stderr); returns the old one.
ContractHandler SetContractHandler(ContractHandler handler);

void ContractFailed(const char* expression, const char* file, int line);

}  // namespace cavo

// Evaluates to the condition so that the caller can take its safe path when it is false.
#define CAVO_CHECK(expr) ((expr) ? true : (::cavo::ContractFailed(#expr, __FILE__, __LINE__), false))
// The same, reported with the text of the contract as written where the check's own names differ.
#define CAVO_CHECK_AS(expr, text) ((expr) ? true : (::cavo::ContractFailed(text, __FILE__, __LINE__), false))
