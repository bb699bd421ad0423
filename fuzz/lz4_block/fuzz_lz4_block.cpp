// The LZ4 block decoder. The first byte chooses the mode: even, the rest of the input is cut into blocks
// that liblz4's streaming compressor makes (each able to refer into the one before), and each must decode
// back to its bytes from a source that holds all the blocks after it too; odd, the rest after two more bytes
// is decoded as one block into an output of the size the first of them gives, a part of the size the
// second gives standing before it for the block before.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lz4decode.h"

namespace {

void RoundTrip(const uint8_t* data, size_t size, size_t blockSize) {
    std::unique_ptr<LZ4_stream_t, decltype(&LZ4_freeStream)> stream(LZ4_createStream(), &LZ4_freeStream);
    std::vector<uint8_t> encoded;
    std::vector<size_t> lengths;
    std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(blockSize))));
    for (size_t at = 0; at < size; at += blockSize) {
        const size_t n = std::min(blockSize, size - at);
        if (at != 0)
            LZ4_loadDict(stream.get(), reinterpret_cast<const char*>(data + at - blockSize),
                         static_cast<int>(blockSize));
        const int written =
            LZ4_compress_fast_continue(stream.get(), reinterpret_cast<const char*>(data + at), block.data(),
                                       static_cast<int>(n), static_cast<int>(block.size()), 1);
        if (written <= 0) std::abort();
        encoded.insert(encoded.end(), block.begin(), block.begin() + written);
        lengths.push_back(static_cast<size_t>(written));
    }
    std::vector<uint8_t> out(size == 0 ? 1 : size);
    size_t from = 0;
    for (size_t i = 0, at = 0; at < size; ++i, at += blockSize) {
        const size_t n = std::min(blockSize, size - at);
        size_t used = 0;
        // The block before stands in the output just before this one, as a dictionary of its own size.
        const int decoded =
            cavo::Lz4DecodeBlock(encoded.data() + from, encoded.size() - from, out.data() + at, n,
                                 out.data() + at - (at == 0 ? 0 : blockSize), at == 0 ? 0 : blockSize, &used);
        if (decoded != static_cast<int>(n) || used != lengths[i] ||
            std::memcmp(out.data() + at, data + at, n) != 0)
            std::abort();
        from += used;
    }
}

void Raw(const uint8_t* data, size_t size, size_t capacity, size_t dictSize) {
    dictSize = std::min(dictSize, size / 2);
    const size_t srcSize = size - dictSize;
    // Exactly the sizes given, so that the sanitizer sees any byte read or written past them.
    std::vector<uint8_t> dict(data, data + dictSize);
    std::vector<uint8_t> in(data + dictSize, data + size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
    size_t used = 0;
    const int decoded =
        cavo::Lz4DecodeBlock(in.data(), srcSize, out.get(), capacity, dict.data(), dictSize, &used);
    // A block that decodes took at least its first token; one that does not took nothing.
    if (decoded > static_cast<int>(capacity) || used > srcSize || (decoded >= 0) != (used != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    if (mode % 2 == 0) {
        RoundTrip(data + 1, size - 1, size_t{1024} << (mode / 2 % 7));
    } else {
        Raw(data + 3, size - 3, size_t{data[1]} << (mode / 2 % 9), size_t{data[2]} * 257);
    }
    return 0;
}
