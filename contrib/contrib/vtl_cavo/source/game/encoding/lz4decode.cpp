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

namespace {

// Where a block's decoding stands: the next token's place in the source and the next byte's in the output.
struct Cursor {
    size_t ip = 0;
    size_t op = 0;
};

// The fast step takes a sequence only this far from both ends, so that its whole-word copies may run past
// what the sequence writes and reads, and its offset and length bytes lie within the source.
constexpr size_t kFastSourceSlack = 32;
constexpr size_t kFastOutputSlack = 64;
// A short match (at most 14 + 4 bytes) is copied as two words and two bytes.
constexpr size_t kShortMatchCopy = 18;

// A match offset: two bytes, the low one first.
inline size_t Load16(const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8; }

// Copies n bytes as whole 16-byte words, at least one: up to 15 bytes past n are read and written.
inline void CopyWords(uint8_t* out, const uint8_t* from, size_t n) {
    size_t done = 0;
    do {
        std::memcpy(out + done, from + done, 16);
        done += 16;
    } while (done < n);
}

// A match's bytes from offset back in the output, as whole words: up to 15 bytes past match are
// written. A match closer than a word repeats its first offset bytes, so once 8 of them stand, a word
// read a whole number of periods back (at least 8 bytes) holds only bytes already written.
inline void CopyMatch(uint8_t* out, size_t offset, size_t match) {
    const uint8_t* from = out - offset;
    if (offset >= 16) {
        CopyWords(out, from, match);
        return;
    }
    size_t period = offset;
    size_t done = 0;
    if (offset < 8) {
        for (; done < 8; ++done) out[done] = from[done];
        while (period < 8) period += offset;
    }
    for (; done < match; done += 8) std::memcpy(out + done, out + done - period, 8);
}

// Sequences far from both ends of their block, copied in whole words, until one comes that the careful
// step must take: near an end or malformed (so that every fault is found, and answered, by the careful step
// alone). The cursor moves past the sequences taken.
void FastSequences(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity, const uint8_t* dict,
                   size_t dictSize, Cursor& at) {
    if (srcSize < kFastSourceSlack || dstCapacity < kFastOutputSlack) return;
    const size_t ipLimit = srcSize - kFastSourceSlack;
    const size_t opLimit = dstCapacity - kFastOutputSlack;
    size_t ip = at.ip;  // the next sequence's token
    size_t op = at.op;
    while (ip <= ipLimit && op <= opLimit) {
        const uint8_t token = src[ip];
        size_t p = ip + 1;
        size_t literals = token >> 4;
        if (literals != 15) {
            // Short literals: the slack covers a whole word of them and the offset after them.
            std::memcpy(dst + op, src + p, 16);
        } else {
            if (!ReadLength(src, srcSize, &p, &literals, dstCapacity)) break;
            if (literals + kFastSourceSlack / 2 > srcSize - p ||
                literals + kFastOutputSlack / 2 > dstCapacity - op)
                break;
            CopyWords(dst + op, src + p, literals);
        }
        p += literals;
        const size_t matchAt = op + literals;  // at least half the output slack from the end
        const size_t offset = Load16(src + p);
        p += 2;
        size_t match = token & 15;
        if (match != 15) {
            match += kMinMatch;
            // A short match from at least a word back in this block, or wholly within the block before: two
            // words and two bytes, within the slack.
            const uint8_t* from = nullptr;
            if (offset <= matchAt) {
                if (offset >= 8) from = dst + matchAt - offset;
            } else if (offset - matchAt >= kShortMatchCopy && offset - matchAt <= dictSize) {
                from = dict + dictSize - (offset - matchAt);
            }
            if (from != nullptr) {
                uint8_t* out = dst + matchAt;
                std::memcpy(out, from, 8);
                std::memcpy(out + 8, from + 8, 8);
                std::memcpy(out + 16, from + 16, kShortMatchCopy - 16);
                ip = p;
                op = matchAt + match;
                continue;
            }
        } else {
            if (!ReadLength(src, srcSize, &p, &match, dstCapacity)) break;
            match += kMinMatch;
        }
        if (offset == 0 || offset > matchAt + dictSize ||
            match + kFastOutputSlack / 2 > dstCapacity - matchAt)
            break;
        size_t done = 0;
        if (offset > matchAt) {
            // The match begins in the previous block; the rest of it, if any, comes from this block's start.
            done = std::min(offset - matchAt, match);
            std::memcpy(dst + matchAt, dict + dictSize - (offset - matchAt), done);
        }
        if (done < match) CopyMatch(dst + matchAt + done, offset, match - done);
        ip = p;
        op = matchAt + match;
    }
    at.ip = ip;
    at.op = op;
}

// One sequence with every bound checked, byte for byte where it must be. True to go on; false once the
// block has ended, with *result the decoded count (and *srcUsed the bytes it took) or a negative code.
bool CarefulSequence(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity,
                     const uint8_t* dict, size_t dictSize, Cursor& at, int* result, size_t* srcUsed) {
    size_t& ip = at.ip;
    size_t& op = at.op;
    const auto fail = [result](int code) {
        *result = code;
        return false;
    };
    if (ip >= srcSize) return fail(-1);
    const uint8_t token = src[ip++];
    size_t literals = token >> 4;
    if (literals == 15 && !ReadLength(src, srcSize, &ip, &literals, dstCapacity)) return fail(-2);
    if (literals > srcSize - ip || literals > dstCapacity - op) return fail(-3);
    std::memcpy(dst + op, src + ip, literals);
    ip += literals;
    op += literals;
    // Blocks carry no length: a block ends after literals, when its output is full or its source ends.
    if (op == dstCapacity || ip == srcSize) {
        *srcUsed = ip;
        *result = static_cast<int>(op);
        return false;
    }
    if (srcSize - ip < 2) return fail(-4);
    const size_t offset = size_t{src[ip]} | size_t{src[ip + 1]} << 8;
    ip += 2;
    size_t match = token & 15;
    if (match == 15 && !ReadLength(src, srcSize, &ip, &match, dstCapacity)) return fail(-5);
    match += kMinMatch;
    if (offset == 0 || offset > op + dictSize) return fail(-6);
    // The last bytes of a block are literals, so a match never fills it.
    if (match >= dstCapacity - op) return fail(-7);
    if (offset > op) {
        const size_t fromDict = std::min(offset - op, match);
        std::memcpy(dst + op, dict + dictSize - (offset - op), fromDict);
        op += fromDict;
        match -= fromDict;
    }
    uint8_t* out = dst + op;
    const uint8_t* from = out - offset;
    for (size_t i = 0; i < match; ++i) out[i] = from[i];
    op += match;
    return true;
}

}  // namespace

int Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity, const uint8_t* dict,
                   size_t dictSize, size_t* srcUsed) {
    *srcUsed = 0;
    Cursor at;
    int result = 0;
    for (;;) {
        FastSequences(src, srcSize, dst, dstCapacity, dict, dictSize, at);
        if (!CarefulSequence(src, srcSize, dst, dstCapacity, dict, dictSize, at, &result, srcUsed))
            return result;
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

ResultCode LZ4Decode::DecodeBlock(const uint8_t* src, size_t size, size_t* usedOut, uint8_t* output,
                                  size_t room, size_t* produced) {
    const uint64_t owed = m_totalSize - m_outputTotal;
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(m_blockSize, owed));
    // Into the caller's output when the whole block fits, else into the buffer that does not hold the
    // previous block (the dictionary), to be handed out from there.
    const bool intoCaller = room >= expected;
    uint8_t* target = intoCaller ? output : m_output[m_stream.prefix == m_output[0] ? 1 : 0];
    size_t used = 0;
    const int decoded = expected == 0 ? 0
                                      : Lz4DecodeBlock(src, size, target, expected, m_stream.prefix,
                                                       m_stream.prefixSize, &used);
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
    m_stream.prefix = target;
    m_stream.prefixSize = static_cast<size_t>(decoded);
    m_stream.inCaller = intoCaller;
    if (intoCaller)
        *produced += static_cast<size_t>(decoded);
    else
        m_pending = static_cast<uint32_t>(decoded);
    m_outputTotal += static_cast<uint64_t>(decoded);
    return E_SUCCESS;
}

void LZ4Decode::KeepDictionary() {
    if (!m_stream.inCaller) return;
    // The caller may reuse its buffer: the block the next one refers into moves to one of ours.
    std::memcpy(m_output[0], m_stream.prefix, m_stream.prefixSize);
    m_stream.prefix = m_output[0];
    m_stream.inCaller = false;
}

ResultCode LZ4Decode::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                             bool final) {
    const size_t available = *inputSize;
    const size_t capacity = *outputSize;
    size_t consumed = 0;
    size_t produced = 0;
    size_t gathered = 0;  // bytes at the end of m_input taken from this call's input
    auto answer = [&](ResultCode result) {
        KeepDictionary();
        *inputSize = consumed;
        *outputSize = produced;
        return result;
    };
    for (;;) {
        bool progress = false;
        const uint32_t wanted = m_blockSize == 0 ? 10 : m_blockSize + m_blockSize / 255 + 16;
        const size_t rest = available - consumed;
        // A block that lies whole in the caller's input is decoded from there, without a copy.
        const bool direct =
            m_blockSize != 0 && m_inputSize == 0 && m_pending == 0 && (rest >= wanted || (final && rest > 0));
        if (direct) {
            size_t used = 0;
            const ResultCode result =
                DecodeBlock(input + consumed, rest, &used, output + produced, capacity - produced, &produced);
            if (result != E_SUCCESS) return answer(result);
            consumed += used;
            progress = true;
        } else if (m_inputSize < wanted && consumed < available) {
            const size_t take = std::min<size_t>(wanted - m_inputSize, available - consumed);
            std::memcpy(m_input + m_inputSize, input + consumed, take);
            m_inputSize += static_cast<uint32_t>(take);
            consumed += take;
            gathered += take;
            progress = true;
        }
        if (m_pending != 0 && produced < capacity) {
            const size_t n = std::min<size_t>(m_pending, capacity - produced);
            std::memcpy(output + produced, m_stream.prefix + (m_stream.prefixSize - m_pending), n);
            m_pending -= static_cast<uint32_t>(n);
            produced += n;
            progress = true;
        }
        if (m_pending != 0) return answer(E_SUCCESS);
        if (m_inputSize == 0 && consumed == available) {
            // A stream that ends before its header or its decoded size is cut short.
            if (final && (m_blockSize == 0 || m_outputTotal < m_totalSize)) {
                CAVO_LOG(LOG_ERROR, kCategory, "truncated LZ4 stream");
                return answer(E_DATA_ERROR);
            }
            return answer(E_SUCCESS);
        }
        if (!direct && m_inputSize != 0 && (m_inputSize == wanted || (final && consumed == available))) {
            if (m_blockSize == 0) {
                const ResultCode result = ReadHeader();
                if (result != E_SUCCESS) return answer(result);
            } else {
                size_t used = 0;
                const ResultCode result = DecodeBlock(m_input, m_inputSize, &used, output + produced,
                                                      capacity - produced, &produced);
                if (result != E_SUCCESS) return answer(result);
                const size_t left = m_inputSize - used;
                if (left <= gathered) {
                    // What the block left came with this call: the caller offers it again, and the blocks
                    // after it are decoded from there.
                    consumed -= left;
                    gathered = 0;
                    m_inputSize = 0;
                } else {
                    std::memmove(m_input, m_input + used, left);
                    m_inputSize = static_cast<uint32_t>(left);
                }
            }
            progress = true;
        }
        if (!progress) return answer(E_SUCCESS);
    }
}

}  // namespace cavo
