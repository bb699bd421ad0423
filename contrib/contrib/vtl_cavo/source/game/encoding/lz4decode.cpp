#include "lz4decode.h"

#include <algorithm>
#include <cstring>

#include "cavo/log.h"

namespace cavo {

namespace {

constexpr const char* kCategory = "LZ4";
constexpr size_t kMinMatch = 4;

// Reads the extension bytes of a length field; false when the source ends or the length passes limit.
bool ReadLength(const uint8_t* src, size_t srcSize, size_t* ip, size_t* length, size_t limit) {
    for (;;) {
        if (*ip >= srcSize) return false;
        const uint8_t byte = src[(*ip)++];
        *length += byte;
        if (*length > limit) return false;
        if (byte != 255) return true;
    }
}

}  // namespace

int Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity, const uint8_t* dict,
                   size_t dictSize, size_t* srcUsed) {
    *srcUsed = 0;
    size_t ip = 0;
    size_t op = 0;
    for (;;) {
        if (ip >= srcSize) return -1;
        const uint8_t token = src[ip++];
        size_t literals = token >> 4;
        if (literals == 15 && !ReadLength(src, srcSize, &ip, &literals, dstCapacity)) return -2;
        if (literals > srcSize - ip || literals > dstCapacity - op) return -3;
        std::memcpy(dst + op, src + ip, literals);
        ip += literals;
        op += literals;
        // Blocks carry no length: a block ends after literals, when its output is full or its source ends.
        if (op == dstCapacity || ip == srcSize) {
            *srcUsed = ip;
            return static_cast<int>(op);
        }
        if (srcSize - ip < 2) return -4;
        const size_t offset = size_t{src[ip]} | size_t{src[ip + 1]} << 8;
        ip += 2;
        size_t match = token & 15;
        if (match == 15 && !ReadLength(src, srcSize, &ip, &match, dstCapacity)) return -5;
        match += kMinMatch;
        if (offset == 0 || offset > op + dictSize) return -6;
        // The last bytes of a block are literals, so a match never fills it.
        if (match >= dstCapacity - op) return -7;
        if (offset > op) {
            const size_t fromDict = std::min(offset - op, match);
            std::memcpy(dst + op, dict + dictSize - (offset - op), fromDict);
            op += fromDict;
            match -= fromDict;
        }
        if (match == 0) continue;
        uint8_t* out = dst + op;
        const uint8_t* from = out - offset;
        if (offset >= match) {
            std::memcpy(out, from, match);
        } else if (offset >= 8) {
            size_t done = 0;
            while (done + 8 <= match) {
                std::memcpy(out + done, from + done, 8);
                done += 8;
            }
            for (; done < match; ++done) out[done] = from[done];
        } else {
            for (size_t i = 0; i < match; ++i) out[i] = from[i];
        }
        op += match;
    }
}

ResultCode LZ4Decode::ReadHeader() {
    if (m_inputSize < 10) {
        CAVO_LOG(LOG_ERROR, kCategory, "truncated LZ4 stream");
        return E_DATA_ERROR;
    }
    if (m_input[0] != 1) {
        CAVO_LOG(LOG_ERROR, kCategory, "unsupported LZ4 stream version %d", m_input[0]);
        return E_DATA_ERROR;
    }
    const uint32_t shift = m_input[9];
    if (shift >= 32) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid LZ4 block size shift value %d", shift);
        return E_DATA_ERROR;
    }
    const uint32_t blockSize = uint32_t{1} << shift;
    if (blockSize < 1024 || blockSize > MAX_BLOCK) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid LZ4 block size %d", blockSize);
        return E_DATA_ERROR;
    }
    uint64_t total = 0;
    for (int i = 1; i <= 8; ++i) total = total << 8 | m_input[i];
    m_totalSize = total;
    m_blockSize = blockSize;
    m_inputSize = 0;
    return E_SUCCESS;
}

ResultCode LZ4Decode::DecodeBlock(const uint8_t* src, size_t size, size_t* usedOut) {
    const uint32_t other = m_current ^ 1;
    m_stream.prefix = m_output[other];
    m_stream.prefixSize = m_outputLength[other];
    const uint64_t owed = m_totalSize - m_outputTotal;
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(m_blockSize, owed));
    size_t used = 0;
    const int decoded = expected == 0 ? 0
                                      : Lz4DecodeBlock(src, size, m_output[m_current], expected,
                                                       m_stream.prefix, m_stream.prefixSize, &used);
    if (decoded < 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "LZ4 decompression error (%d)", decoded);
        return E_DATA_ERROR;
    }
    if (decoded == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "LZ4 empty output block");
        return E_DATA_ERROR;
    }
    if (used == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "LZ4 input sequence too long");
        return E_DATA_ERROR;
    }
    *usedOut = used;
    if (static_cast<size_t>(decoded) != expected) {
        CAVO_LOG(LOG_ERROR, kCategory, "output block size mismatch (expected %d, actual %d)", expected,
                 decoded);
        return E_DATA_ERROR;
    }
    m_outputSize[m_current] = static_cast<uint32_t>(decoded);
    m_outputLength[m_current] = static_cast<uint32_t>(decoded);
    m_outputTotal += static_cast<uint64_t>(decoded);
    return E_SUCCESS;
}

ResultCode LZ4Decode::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                             bool final) {
    const size_t available = *inputSize;
    const size_t capacity = *outputSize;
    size_t consumed = 0;
    size_t produced = 0;
    auto answer = [&](ResultCode result) {
        *inputSize = consumed;
        *outputSize = produced;
        return result;
    };
    for (;;) {
        bool progress = false;
        const uint32_t wanted = m_blockSize == 0 ? 10 : m_blockSize + m_blockSize / 255 + 16;
        const size_t rest = available - consumed;
        // A block that lies whole in the caller's input is decoded from there, without a copy.
        const bool direct = m_blockSize != 0 && m_inputSize == 0 && m_outputSize[m_current] == 0 &&
                            (rest >= wanted || (final && rest > 0));
        if (direct) {
            size_t used = 0;
            const ResultCode result = DecodeBlock(input + consumed, rest, &used);
            if (result != E_SUCCESS) return answer(result);
            consumed += used;
            progress = true;
        } else if (m_inputSize < wanted && consumed < available) {
            const size_t take = std::min<size_t>(wanted - m_inputSize, available - consumed);
            std::memcpy(m_input + m_inputSize, input + consumed, take);
            m_inputSize += static_cast<uint32_t>(take);
            consumed += take;
            progress = true;
        }
        uint32_t& pending = m_outputSize[m_current];
        if (pending != 0 && produced < capacity) {
            const size_t n = std::min<size_t>(pending, capacity - produced);
            std::memcpy(output + produced, m_output[m_current] + (m_outputLength[m_current] - pending), n);
            pending -= static_cast<uint32_t>(n);
            produced += n;
            progress = true;
            if (pending == 0) m_current ^= 1;
        }
        if (m_outputSize[m_current] != 0) return answer(E_SUCCESS);
        if (m_inputSize == 0) {
            // A stream that ends before its header or its decoded size is cut short.
            if (final && consumed == available && (m_blockSize == 0 || m_outputTotal < m_totalSize)) {
                CAVO_LOG(LOG_ERROR, kCategory, "truncated LZ4 stream");
                return answer(E_DATA_ERROR);
            }
            return answer(E_SUCCESS);
        }
        if (!direct && (m_inputSize == wanted || (final && consumed == available))) {
            if (m_blockSize == 0) {
                const ResultCode result = ReadHeader();
                if (result != E_SUCCESS) return answer(result);
            } else {
                size_t used = 0;
                const ResultCode result = DecodeBlock(m_input, m_inputSize, &used);
                if (result != E_SUCCESS) return answer(result);
                std::memmove(m_input, m_input + used, m_inputSize - used);
                m_inputSize -= static_cast<uint32_t>(used);
            }
            progress = true;
        }
        if (!progress) return answer(E_SUCCESS);
    }
}

}  // namespace cavo
