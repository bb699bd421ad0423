// The block-frame decoder over arbitrary bytes, fed and drained in arbitrary splits, with an optional seek.
// The first four bytes choose the splits; the rest is the encoded stream. Containers of any size take the
// side-by-side decoding of a container given whole (the program keeps it for 1 MiB and more), and the same
// bytes in the same pieces go through a fan-out of their frames over a pool, which must answer as the
// decoding in order does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cavo/contract.h"
#include "cavo/decoder.h"
#include "cavo/framefanout.h"
#include "decoder_inputs.h"
#include "vtl/md5.h"

namespace {

using fuzz::Ring;
using fuzz::Splits;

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

// The least a container decodes to for its frames to be decoded side by side: low, so that the fuzzer's
// inputs take that way and its fallback to the decoding in order.
constexpr uint64_t kParallelBytes = 64;

cavo::FramePool& Pool() {
    static cavo::FramePool* pool = new cavo::FramePool(3, 1 << 20);
    return *pool;
}

// What a decoding gave: its result (E_SUCCESS, or the first other), and its bytes.
struct Outcome {
    cavo::ResultCode result = cavo::E_SUCCESS;
    std::vector<uint8_t> bytes;
};

// The decoding in order from data[from...], fed pieces of the sizes splits gives, as the install's sink does.
void DecodeInOrder(cavo::Decoder& decoder, const uint8_t* data, size_t size, size_t from, Splits& splits,
                   size_t feedLimit, Outcome* outcome) {
    std::vector<uint8_t> out(1 << 16);
    for (size_t pos = from; outcome->bytes.size() < kOutputLimit;) {
        size_t in = std::min(splits.Next(feedLimit), size - pos);
        size_t made = out.size();
        const uint32_t flags = cavo::DECODE_VERIFY | (pos + in == size ? cavo::DECODE_FINAL : 0u);
        outcome->result = decoder.Decode(data + pos, &in, out.data(), &made, flags);
        pos += in;
        outcome->bytes.insert(outcome->bytes.end(), out.begin(),
                              out.begin() + static_cast<std::ptrdiff_t>(made));
        if (outcome->result != cavo::E_SUCCESS || (in == 0 && made == 0)) return;
    }
}

class Collect final : public cavo::FrameOutput {
public:
    cavo::ResultCode Place(uint64_t offset, const uint8_t* data, size_t size) override {
        if (size == 0) return cavo::E_SUCCESS;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (offset + size > m_placed.size()) m_placed.resize(offset + size);
        std::memcpy(m_placed.data() + offset, data, size);
        return cavo::E_SUCCESS;
    }
    void InOrder(const uint8_t* data, size_t size) override {
        m_inOrder.insert(m_inOrder.end(), data, data + size);
    }
    std::vector<uint8_t> m_placed, m_inOrder;

private:
    std::mutex m_mutex;
};

// The same stream through a fan-out: both succeed or both fail, and a success gives the same bytes, placed
// and passed on in order alike.
void FanOutAlike(const uint8_t* data, size_t size, const cavo::Key* key, uint32_t seed, size_t feedLimit) {
    Splits inOrderSplits{seed};
    cavo::Decoder inOrder(&Ring(), nullptr);
    if (key != nullptr) inOrder.SetEKey(*key, size, ~uint64_t{0});
    Outcome expected;
    DecodeInOrder(inOrder, data, size, 0, inOrderSplits, feedLimit, &expected);

    Splits splits{seed};
    cavo::Decoder decoder(&Ring(), nullptr);
    if (key != nullptr) decoder.SetEKey(*key, size, ~uint64_t{0});
    Collect collect;
    Outcome got;
    {
        cavo::FrameFanOut::Bounds bounds;
        bounds.most = kOutputLimit;
        cavo::FrameFanOut fanOut(decoder, Pool(), collect, cavo::DECODE_VERIFY, bounds);
        // Pieces until the end, the last with the end of the stream (an empty stream is one empty piece).
        size_t pos = 0;
        do {
            const size_t in = std::min(splits.Next(feedLimit), size - pos);
            size_t taken = 0;
            got.result = fanOut.Feed(data + pos, in, pos + in == size, &taken);
            pos += taken;
            if (taken < in && !fanOut.Ordered()) break;
        } while (pos < size && !fanOut.Ordered() && got.result == cavo::E_SUCCESS);
        if (got.result == cavo::E_SUCCESS && fanOut.Ordered()) {
            DecodeInOrder(decoder, data, size, pos, splits, feedLimit, &got);
        } else if (got.result == cavo::E_SUCCESS) {
            got.result = fanOut.Finish();
            got.bytes = collect.m_inOrder;
            if (fanOut.Produced() != got.bytes.size()) std::abort();
            collect.m_placed.resize(got.bytes.size());
            if (got.result == cavo::E_SUCCESS && collect.m_placed != got.bytes) std::abort();
        }
    }
    if ((expected.result == cavo::E_SUCCESS) != (got.result == cavo::E_SUCCESS)) std::abort();
    if (expected.result == cavo::E_SUCCESS && expected.bytes != got.bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0];
    const uint32_t seed = uint32_t{data[1]} << 8 | data[2];
    Splits splits{seed};
    const size_t feedLimit = size_t{1} << (data[3] & 15);
    const size_t outLimit = size_t{64} << ((data[3] >> 4) & 15);
    data += 4;
    size -= 4;

    cavo::Decoder decoder(&Ring(), nullptr);
    decoder.SetParallelBytes(kParallelBytes);
    cavo::Key key;
    if ((mode & 1) != 0) {
        // Keyed as the stream's own header would key it, so that the checks past the key run too.
        uint8_t digest[16];
        vtl::MD5::Compute(digest, data, size);
        if (size >= 12 && std::memcmp(data, "VFRM", 4) == 0 && (data[4] | data[5] | data[6] | data[7]) != 0) {
            const uint32_t h =
                uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
            if (h <= size) vtl::MD5::Compute(digest, data, h);
        }
        key = cavo::Key(digest, 16);
        const uint64_t decoded = (mode & 2) != 0 ? ~uint64_t{0} : size_t{16} << 20;
        if (size != 0) decoder.SetEKey(key, size, decoded);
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
    FanOutAlike(data, size, (mode & 1) != 0 && size != 0 ? &key : nullptr, seed, feedLimit);
    return 0;
}
