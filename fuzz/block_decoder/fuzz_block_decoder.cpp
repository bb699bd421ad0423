// The block-frame decoder over arbitrary bytes, fed and drained in arbitrary splits, with an optional seek.
// The first four bytes choose the splits; the rest is the encoded stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cavo/contract.h"
#include "cavo/decoder.h"
#include "cavo/keyring.h"
#include "vtl/md5.h"

namespace {

cavo::KeyRing& Ring() {
    static cavo::KeyRing* ring = [] {
        auto* made = new cavo::KeyRing;
        const char text[] = "key-0102030405060708 = 00112233445566778899aabbccddeeff\n";
        made->Parse(text, sizeof text - 1);
        return made;
    }();
    return *ring;
}

// Small deterministic sequence from the parameter bytes, for the piece sizes.
struct Splits {
    uint32_t state;
    size_t Next(size_t limit) {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 8) % limit;
    }
};

constexpr size_t kOutputLimit = size_t{1} << 24;

void Run(cavo::Decoder& decoder, const uint8_t* data, size_t size, size_t from, Splits& splits,
         size_t feedLimit, size_t outLimit, bool discard, uint32_t flags) {
    std::vector<uint8_t> out(outLimit);
    size_t pos = from;
    size_t produced = 0;
    for (int idle = 0; idle < 3 && produced < kOutputLimit;) {
        size_t in = std::min(splits.Next(feedLimit), size - pos);
        size_t outSize = splits.Next(outLimit);
        const uint32_t f = flags | (pos + in == size ? cavo::DECODE_FINAL : 0u);
        const cavo::ResultCode result =
            decoder.Decode(data + pos, &in, discard ? nullptr : out.data(), &outSize, f);
        if (in > size - pos || outSize > outLimit) std::abort();
        pos += in;
        produced += outSize;
        if (result != cavo::E_SUCCESS && result != cavo::E_NOT_VERIFIED && result != cavo::E_NOT_ALIGNED)
            return;
        idle = in == 0 && outSize == 0 ? idle + 1 : 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0];
    Splits splits{uint32_t{data[1]} << 8 | data[2]};
    const size_t feedLimit = size_t{1} << (data[3] & 15);
    const size_t outLimit = size_t{64} << ((data[3] >> 4) & 15);
    data += 4;
    size -= 4;

    cavo::Decoder decoder(&Ring(), nullptr);
    if ((mode & 1) != 0) {
        // Keyed as the stream's own header would key it, so that the checks past the key run too.
        uint8_t digest[16];
        vtl::MD5::Compute(digest, data, size);
        if (size >= 12 && std::memcmp(data, "VFRM", 4) == 0 && (data[4] | data[5] | data[6] | data[7]) != 0) {
            const uint32_t h =
                uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
            if (h <= size) vtl::MD5::Compute(digest, data, h);
        }
        const uint64_t decoded = (mode & 2) != 0 ? ~uint64_t{0} : size_t{16} << 20;
        if (size != 0) decoder.SetEKey(cavo::Key(digest, 16), size, decoded);
    }
    const uint32_t flags = (mode & 4) != 0 ? cavo::DECODE_VERIFY : 0;
    const bool discard = (mode & 8) != 0;
    Run(decoder, data, size, 0, splits, feedLimit, outLimit, discard,
        flags | ((mode & 16) != 0 ? cavo::DECODE_ALIGNED : 0));
    if ((mode & 32) != 0) {
        uint64_t from = 0;
        const uint64_t target = splits.Next(size + 1) - 1;
        const uint32_t seekFlags = ((mode & 64) != 0 ? cavo::DECODE_VERIFY : 0) |
                                   ((mode & 128) != 0 && target == 0 ? cavo::DECODE_RESTART : 0);
        const cavo::ResultCode result = decoder.Seek(&from, target, seekFlags);
        if ((result == cavo::E_SUCCESS || result == cavo::E_NOT_VERIFIED) && from <= size)
            Run(decoder, data, size, static_cast<size_t>(from), splits, feedLimit, outLimit, discard, flags);
    }
    return 0;
}
