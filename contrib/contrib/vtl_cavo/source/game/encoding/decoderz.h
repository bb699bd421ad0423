// The implementation of 'Z' (zlib) and '4' (LZ4) frames, and the process-wide pool that serves zlib's
// window allocations (four 32 KB and two 64 KB slots, each area under its own mutex, then the heap).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoderframe.h"
#include "lz4decode.h"

namespace cavo {

// zlib's allocation callbacks over the window pool.
void* ZAlloc(void* opaque, uInt items, uInt size);
void ZFree(void* opaque, void* address);
// Slots taken in the 32 KB and 64 KB areas; for tests.
uint32_t ZPoolSlotsInUse(uint32_t slotSize);

class DecoderZ final : public FrameImpl {
    CAVO_FREELIST(DecoderZ, 32)

public:
    enum Mode : uint32_t { DECOMPRESS_NONE = 0, DECOMPRESS_ZLIB = 1, DECOMPRESS_LZ4 = 2 };

    explicit DecoderZ(Mode mode) : m_mode(mode) {}
    ~DecoderZ() override { Release(); }

    // Only DECODE_FINAL of the flags is used; a null output decodes and throws away.
    ResultCode Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       uint32_t flags) override;
    void Reset() override;
    void Release();

private:
    ResultCode Init();
    ResultCode Inflate(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       bool final);
    ResultCode InflateDiscard(const uint8_t* input, size_t* inputSize, size_t* outputSize, bool final);
    ResultCode MapInflate(int z, bool final, bool inputLeft, bool bufferErrorOk, bool truncated);
    ResultCode Lz4Discard(const uint8_t* input, size_t* inputSize, size_t* outputSize, bool final);

    Mode m_mode;
    z_stream m_stream{};
    std::unique_ptr<LZ4Decode> m_lz4;
    bool m_active = false;
    bool m_ended = false;  // the stream came to its end; only empty pieces may follow
};

}  // namespace cavo
