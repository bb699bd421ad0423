// Patches over fuzzed bytes against a fixed base: parse, verify and apply into a target of the size the
// patch names (bounded), and the bare payload into a small target.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/patch/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> b(4000);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + (i >> 5));
        return b;
    }();
    const std::vector<uint8_t> bytes(data, data + size);
    std::unique_ptr<Quillmar::Patch::Patch> patch(
        Quillmar::Patch::CreatePatch(bytes.data(), uint32_t(bytes.size())));
    if (patch) {
        std::string error;
        patch->Verify(base.data(), uint32_t(base.size()), &error);
        uint32_t payloadSize = 0;
        patch->GetPayload(&payloadSize);
        const uint32_t targetSize = patch->GetTargetSize();
        if (targetSize <= (1u << 20)) {
            std::vector<uint8_t> target(targetSize);
            patch->Apply(base.data(), uint32_t(base.size()), target.data(), targetSize);
            patch->Apply(base.data(), patch->GetSourceSize() <= base.size() ? patch->GetSourceSize() : 0,
                         target.data(), targetSize);
        }
    }
    std::vector<uint8_t> target(256);
    Quillmar::Patch::ApplyBsdiff(bytes.data(), uint32_t(bytes.size()), target.data(), uint32_t(target.size()),
                                 base.data(), uint32_t(base.size()));
    return 0;
}
