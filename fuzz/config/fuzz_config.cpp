// Build and CDN configuration texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cavo/buildconfig.h"
#include "cavo/cdnconfig.h"
#include "cavo/contract.h"

// File data must never reach a contract check: any report is a finding.
static const cavo::ContractHandler g_previous =
    cavo::SetContractHandler([](const char* expr, const char* file, int line) {
        std::fprintf(stderr, "contract violated: %s (%s:%d)\n", expr, file, line);
        std::abort();
    });

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    cavo::BuildConfig build;
    build.Parse(text, length, cavo::Key());
    cavo::CdnConfig cdn;
    cdn.Parse(text, length);
    return 0;
}
