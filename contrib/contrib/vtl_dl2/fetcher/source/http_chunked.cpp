/*
 * Decodes an HTTP chunked body step by step, over calls that may split the stream at any byte.
 * Decode collects a size line in m_buffer, ParseChunkHeader turns it into m_chunkSize, and the
 * chunk's data is then copied straight from input to output. m_crlfCount ties the steps together:
 * 0 while chunk data is due, 2 where a size line may start, 4 once the empty line ending the body
 * has been read.
 */
#include "vtl/http_chunked.h"

#include <algorithm>
#include <cstring>

#include "vtl/assertion.h"
#include "vtl/util.h"

namespace vtl {

bool HTTPChunkedDecoder::ParseChunkHeader() {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(m_buffer, '\n', m_bufferOffset));
    // Without a line feed the partial line stays in m_buffer, and the next input is appended to
    // it.
    if (lf == nullptr) return true;
    const uint8_t* p = m_buffer;
    while (p != lf && IsSpace(*p)) ++p;
    while (p != lf && *p == '0') ++p;
    uint64_t size = 0;
    unsigned digits = 0;
    for (; p != lf && IsHexDigit(*p); ++p) {
        // Leading zeros were skipped and do not count, so 16 digits just fill 64 bits and a 17th
        // would overflow.
        if (++digits > 16) return false;
        size = (size << 4) | static_cast<uint64_t>(HexDigitValue(*p));
    }
    while (p != lf && IsSpace(*p)) ++p;
    if (p != lf && *p != ';') return false;

    const uint32_t lineLength = static_cast<uint32_t>(lf - m_buffer) + 1;
    if (!VTL_CHECK(lineLength <= m_bufferOffset && m_crlfCount == 2)) {
        return false;
    }
    m_chunkSize = size;
    m_chunkOffset = 0;
    if (digits == 0) m_lastChunk = true;
    std::memmove(m_buffer, m_buffer + lineLength, m_bufferOffset - lineLength);
    m_bufferOffset -= lineLength;
    // The last chunk keeps the count at 2, so an empty line right after "0" CR LF brings it to 4.
    if (!m_lastChunk) m_crlfCount = 0;
    return true;
}

bool HTTPChunkedDecoder::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                                bool final) {
    const size_t inAvail = *inputSize;
    const size_t outAvail = *outputSize;
    size_t in = 0;
    size_t out = 0;
    *inputSize = 0;
    *outputSize = 0;
    // Every return reports what was consumed and produced so far.
    auto finish = [&](bool ok) {
        *inputSize = in;
        *outputSize = out;
        return ok;
    };

    for (;;) {
        const size_t in0 = in;
        const size_t out0 = out;

        if (m_crlfCount == 4) return finish(m_lastChunk);

        if (!m_lastChunk && m_chunkOffset == m_chunkSize && m_crlfCount == 2) {
            size_t n = std::min<size_t>(kBufferSize - m_bufferOffset, inAvail - in);
            if (n > 0) {
                std::memcpy(m_buffer + m_bufferOffset, input + in, n);
                m_bufferOffset += static_cast<uint32_t>(n);
                in += n;
                if (!ParseChunkHeader()) return finish(false);
                // True only when a line was just parsed. Its line feed lay in the bytes copied in
                // this call, so giving back the rest cannot move in below its value before the
                // copy.
                if (m_chunkOffset == 0 && (m_chunkSize > 0 || m_lastChunk)) {
                    // What followed the line in the buffer is the input's own next bytes: give it back.
                    in -= m_bufferOffset;
                    m_bufferOffset = 0;
                } else if (m_bufferOffset == kBufferSize) {
                    // A size line that cannot complete would otherwise hold the decoder still for good.
                    return finish(false);
                }
            }
        }

        while (m_chunkOffset < m_chunkSize && in < inAvail) {
            size_t n =
                std::min<uint64_t>(std::min(outAvail - out, inAvail - in), m_chunkSize - m_chunkOffset);
            // The output is full; the next call resumes at m_chunkOffset.
            if (n == 0) break;
            std::memcpy(output + out, input + in, n);
            m_chunkOffset += n;
            in += n;
            out += n;
        }

        if (m_chunkOffset == m_chunkSize && m_bufferOffset == 0) {
            while (in < inAvail && m_crlfCount < 4) {
                const uint8_t c = input[in];
                if (c == '\r') {
                    if (m_crlfCount & 1) return finish(false);
                    m_crlfCount += 1;
                } else if (c == '\n') {
                    // A bare line feed adds 2, as much as CR and LF together.
                    m_crlfCount += (m_crlfCount & 1) ? 1 : 2;
                } else if (!m_lastChunk && m_crlfCount != 2) {
                    // Chunk data must end with its line end; anything else would never be consumed.
                    return finish(false);
                } else {
                    break;
                }
                ++in;
            }
            if (m_crlfCount >= 4) {
                m_crlfCount = 4;
                return finish(m_lastChunk);
            }
        }

        if (m_lastChunk) {
            while (in < inAvail && input[in] != '\r' && input[in] != '\n') {
                // Trailer text is discarded and resets the count, so it takes an empty line after
                // it to reach 4.
                m_crlfCount = 0;
                ++in;
            }
        }

        if (final && in == inAvail && !IsDone()) return finish(false);
        // A pass without progress waits for more input or output room; true here does not mean
        // that the body is complete.
        if (in == in0 && out == out0) return finish(true);
    }
}

}  // namespace vtl
