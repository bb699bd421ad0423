/*
 * Passes failed contract checks to one replaceable handler, held in an atomic so that threads can
 * swap and load it concurrently.
 */
#include "cavo/contract.h"

#include <atomic>

#include "vtl/assertion.h"

namespace cavo {

namespace {

void DefaultContractHandler(const char* expression, const char* file, int line) {
    vtl::detail::ReportAssertion(expression, file, line);
}

std::atomic<ContractHandler> g_handler{&DefaultContractHandler};

}  // namespace

// Returns the previous handler, so a caller can restore it; null selects the default.
ContractHandler SetContractHandler(ContractHandler handler) {
    return g_handler.exchange(handler != nullptr ? handler : &DefaultContractHandler);
}

void ContractFailed(const char* expression, const char* file, int line) {
    g_handler.load()(expression, file, line);
}

}  // namespace cavo
