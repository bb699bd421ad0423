// Random fetch reports from two or three simulated fetches into one active download; the sink must see one
// Begin, then gapless, non-repeating, in-range content, then exactly one End.
#include <cstdio>
#include <cstdlib>

#include "active_download_property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = vtl::testing::PlayActiveDownload(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "active download property broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
