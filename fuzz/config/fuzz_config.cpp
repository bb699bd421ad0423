// Build and CDN configuration texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cavo/buildconfig.h"
#include "cavo/cdnconfig.h"
#include "cavo/contract.h"

// Gives the same unterminated bytes, with their length, to both parsers in turn; their results are
// ignored, as rejecting a text is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    cavo::BuildConfig build;
    build.Parse(text, length, cavo::Key());
    cavo::CdnConfig cdn;
    cdn.Parse(text, length);
    return 0;
}
