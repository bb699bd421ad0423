// Contract checks of the content library: a violated internal invariant is reported through the vtl
// libraries' one replaceable hook and the caller carries on with a safe value. Outside data never reaches
// these.
#pragma once

#include "vtl/assertion.h"

namespace cavo {

// Called with the expression's text, the source file and the line. Set once at start-up or by a test.
using ContractHandler = vtl::detail::AssertionHandler;

// Installs a handler (null restores the default, which reports to stderr); returns the old one.
inline ContractHandler SetContractHandler(ContractHandler handler) {
    return vtl::detail::SetAssertionHandler(handler);
}

}  // namespace cavo

// Evaluates to the condition so that the caller can take its safe path when it is false.
#define CAVO_CHECK(expr) VTL_CHECK(expr)
