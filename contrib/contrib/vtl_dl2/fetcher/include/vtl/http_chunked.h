// Body decoders of the HTTP fetcher: the decoder interface and the chunked transfer coding. A resumable state
// machine: input and output in pieces of any size. Network thread, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl {

class Coder {
public:
    virtual ~Coder() = default;
    // In: *inputSize bytes available, *outputSize bytes of room. Out: bytes consumed and written. False on a
    // protocol error; true otherwise, also when more input is needed. final: no input follows.
    virtual bool Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                        bool final) = 0;
    virtual bool IsDone() = 0;
    virtual bool IsFinished() = 0;
};

// One per chunked response. A chunk-size line that does not fit its 256-byte buffer fails the decode, so a
// caller that feeds bytes while it has them never spins on a line that cannot complete.
class HTTPChunkedDecoder final : public Coder {
public:
    HTTPChunkedDecoder() = default;

    bool Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                bool final) override;
    // Both: the whole body, including its final empty line, has been read.
    bool IsDone() override { return m_lastChunk && m_crlfCount == 4; }
    bool IsFinished() override { return IsDone(); }

    static constexpr uint32_t kBufferSize = 256;

private:
    bool ParseChunkHeader();

    uint8_t m_buffer[kBufferSize] = {};  // the chunk-size line being read
    uint32_t m_bufferOffset = 0;
    uint64_t m_chunkSize = 0;
    uint64_t m_chunkOffset = 0;
    bool m_lastChunk = false;
    uint32_t m_crlfCount = 2;  // line-end characters since the last data or size line; 2: a size line is due
};

}  // namespace vtl
