// The state of one '4' frame: its 10-byte header, then LZ4 blocks without length prefixes, each decoded once
// into one of two alternating buffers so that the previous block stays in place as the next one's dictionary.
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
    bool Finished() const {
        return m_blockSize != 0 && m_outputTotal == m_totalSize && m_outputSize[0] == 0 &&
               m_outputSize[1] == 0;
    }

private:
    // The stream-decode state: where the previous block lies.
    struct StreamState {
        const uint8_t* prefix = nullptr;
        size_t prefixSize = 0;
        uint8_t reserved[16] = {};
    };

    ResultCode ReadHeader();
    // Decodes the next block from src (at least the block's bytes, or all that is left) into the current
    // output buffer; *used: the block's encoded size.
    ResultCode DecodeBlock(const uint8_t* src, size_t size, size_t* used);

    uint64_t m_totalSize = 0;
    uint64_t m_outputTotal = 0;
    uint32_t m_blockSize = 0;
    uint8_t m_input[INPUT_CAPACITY];
    uint32_t m_inputSize = 0;
    uint8_t m_output[2][MAX_BLOCK];
    uint32_t m_outputSize[2] = {};
    uint32_t m_outputLength[2] = {};  // length of the block each buffer holds
    uint32_t m_current = 0;
    StreamState m_stream;
};

}  // namespace cavo
