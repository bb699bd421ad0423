// Linked into the fuzz targets of the content library: outside data must never reach a contract check, so a
// report is a finding and aborts where libFuzzer sees it.
#include <cstdio>
#include <cstdlib>

#include "cavo/contract.h"

static const cavo::ContractHandler g_previous =
    cavo::SetContractHandler([](const char* expr, const char* file, int line) {
        std::fprintf(stderr, "contract violated: %s (%s:%d)\n", expr, file, line);
        std::abort();
    });
