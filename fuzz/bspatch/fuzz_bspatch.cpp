// The patch applier over a fuzzed patch and a fixed base, writing into a store that keeps nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cavo/bspatch.h"
#include "cavo/contract.h"
#include "cavo/memorybufferhandler.h"

// Accepts writes and throws them away.
class Discard : public cavo::IQueryHandler {
public:
    // Claims every write as complete without touching its bytes; any other query gets the default
    // result.
    void Execute(cavo::QueryResult* result, const cavo::QueryParams& params) override {
        *result = cavo::QueryResult();
        if (params.flags & cavo::QueryParams::FLAG_WRITE) result->numRead = params.span.size;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    constexpr size_t kBase = 9000;
    auto* baseBytes = static_cast<uint8_t*>(std::malloc(kBase));
    // A fixed pattern, so that a given input always patches the same base: at i = 40 it is 280 + 1
    // = 281, stored as 25.
    for (size_t i = 0; i < kBase; ++i) baseBytes[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    // The extra byte keeps an empty input from asking malloc for nothing, which may return null.
    auto* patchBytes = static_cast<uint8_t*>(std::malloc(size + 1));
    std::memcpy(patchBytes, data, size);
    auto* base = new cavo::MemoryBufferHandler(baseBytes, kBase);
    auto* patch = new cavo::MemoryBufferHandler(patchBytes, size);
    auto* out = new Discard();
    base->AddRef();
    patch->AddRef();
    out->AddRef();
    {
        // The readers and the writer live in their own scope, so they are destroyed before the
        // references on their handlers are dropped below.
        cavo::BsPatchReader baseReader(base, cavo::Key(), 0);
        cavo::BsPatchReader patchReader(patch, cavo::Key(), 0);
        cavo::BsPatchWriter writer(out, cavo::Key());
        cavo::QueryResult result;
        // The low bit of the first byte picks 64 or 4096; that byte also stays part of the patch.
        cavo::BsPatch(&result, baseReader, patchReader, writer, size > 0 && (data[0] & 1) ? 64 : 4096, 300);
    }
    out->Release();
    patch->Release();
    base->Release();
    return 0;
}
