// The state of one '4' frame: its 10-byte header, then LZ4 blocks without length prefixes, each decoded once,
// into the caller's output where it fits whole, else into one of two alternating buffers; the previous block
// stays in place (or is copied to a buffer of ours before a call returns) as the next one's dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cavo/key.h"

namespace cavo {

// Decodes one LZ4 block from src (which may hold more than the block) into dst, stopping when dst is full
// or src ends after a run of literals. Matches may reach back into dict (the previous block). Answers the
// decoded count, negative on malformed input, and the source bytes the block took in *srcUsed.
int Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity, const uint8_t* dict,
                   size_t dictSize, size_t* srcUsed);

class LZ4Decode {
public:
    static constexpr uint32_t MAX_BLOCK = 65536;
    static constexpr uint32_t INPUT_CAPACITY = 65812;  // one worst-case compressed block of MAX_BLOCK

    // Sizes in and out as for Decoder::Decode; output must not be null.
    ResultCode Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                      bool final);
    // The frame has produced its decoded size and handed every byte out.
    bool Finished() const { return m_blockSize != 0 && m_outputTotal == m_totalSize && m_pending == 0; }

private:
    // The stream-decode state: where the previous block lies, in one of our buffers or, during a call,
    // in the caller's output.
    struct StreamState {
        const uint8_t* prefix = nullptr;
        size_t prefixSize = 0;
        bool inCaller = false;
    };

    ResultCode ReadHeader();
    // Decodes the next block from src (at least the block's bytes, or all that is left): into output when
    // room holds it (*produced grows), else into one of our buffers, to be handed out. *used: the block's
    // encoded size.
    ResultCode DecodeBlock(const uint8_t* src, size_t size, size_t* used, uint8_t* output, size_t room,
                           size_t* produced);
    // Before a call returns: the previous block, when it lies in the caller's output, is copied to ours.
    void KeepDictionary();

    uint64_t m_totalSize = 0;
    uint64_t m_outputTotal = 0;
    uint32_t m_blockSize = 0;
    uint8_t m_input[INPUT_CAPACITY];
    uint32_t m_inputSize = 0;
    uint8_t m_output[2][MAX_BLOCK];
    uint32_t m_pending = 0;  // bytes of the previous block, in our buffer, still to hand out
    StreamState m_stream;
};

}  // namespace cavo
