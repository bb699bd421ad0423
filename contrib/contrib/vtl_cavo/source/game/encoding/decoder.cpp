/*
 * Decodes a stream of encoded content incrementally, in whatever pieces the caller supplies, and
 * checks it against its key. Decode first gathers the header through FeedHeader and ParseHeader,
 * which choose an implementation; RunImpl then passes the body to that implementation and to the
 * running MD5. Seek changes the decoded position and returns the encoded offset from which the
 * caller must feed next, with m_outputSkip holding the decoded bytes still to be thrown away. Hard
 * errors in Decode stay in m_error and end the decoder's use, while soft results are reported as
 * decoding goes on.
 */
#include "cavo/decoder.h"

#include <algorithm>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/log.h"
#include "decodercrypt.h"
#include "decoderframe.h"
#include "decoderz.h"

namespace cavo {

namespace {

constexpr const char* kCategory = "Decoder";
constexpr uint64_t kUnknownSize = ~uint64_t{0};
constexpr size_t kMinHeaderBuffer = 1024;

// Results that let decoding continue; anything else stops the operation.
bool IsSoft(ResultCode result) {
    return result == E_SUCCESS || result == E_NOT_VERIFIED || result == E_NOT_ALIGNED ||
           result == E_MISSING_CRYPTKEY;
}

// The first soft result is kept, so a later one cannot hide what the caller needs to hear first.
void KeepFirstSoft(ResultCode* soft, ResultCode result) {
    if (*soft == E_SUCCESS && result != E_SUCCESS) *soft = result;
}

// out must have room for 2 * size + 1 characters.
void HexText(char* out, const uint8_t* bytes, uint32_t size) {
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * size] = '\0';
}

}  // namespace

void FrameImplDeleter::operator()(FrameImpl* impl) const {
    // The plain implementation is one shared instance that m_impl may point to like any other, so
    // it must not be deleted.
    if (impl != PlainFrame::Instance()) delete impl;
}

Decoder::Decoder(IKeyService* keyService, void* keyContext)
    : m_type(DEC_FRAME), m_nested(false), m_keyService(keyService), m_keyContext(keyContext) {}

Decoder::Decoder(NestedFrame, IKeyService* keyService, void* keyContext)
    : m_type(DEC_NONE), m_nested(true), m_keyService(keyService), m_keyContext(keyContext) {}

Decoder::~Decoder() = default;

const DecoderFrame* Decoder::Container() const {
    // m_type is already DEC_FRAME before a top-level header is parsed, so the null test is needed
    // as well before the cast.
    if (m_nested || m_type != DEC_FRAME || m_impl == nullptr) return nullptr;
    return static_cast<const DecoderFrame*>(m_impl.get());
}

// Needs a parsed top-level header. The returned offset is absolute: a header of 100 bytes and a
// frame whose input base is 4000 give 4100, and the caller must feed from there.
ResultCode Decoder::StartAtFrame(uint32_t index, uint64_t* inputOffset) {
    if (m_error != E_SUCCESS) return m_error;
    if (Container() == nullptr || index >= Container()->FrameCount()) return E_INVALID_ARGUMENT;
    auto* frame = static_cast<DecoderFrame*>(m_impl.get());
    frame->StartAtFrame(index);
    const DecoderFrame::FrameSpan span = frame->Frame(index);
    m_inputOffset = m_headerSize + span.inputBase;
    m_outputOffset = span.outputBase;
    m_outputSkip = 0;
    // Keeps Decode from releasing the implementation on reaching the end, so that further frames
    // can be started.
    m_keepImpl = true;
    *inputOffset = m_inputOffset;
    return E_SUCCESS;
}

void Decoder::LogKeyed(int level, const char* format, int line) const {
    char hex[2 * 16 + 1];
    HexText(hex, m_eKey, m_haveKey ? m_eKeySize : 0);
    ::vtl::diag::LogMessage(level, kCategory, __FILE__, static_cast<unsigned>(line), format).Args(hex);
}

ResultCode Decoder::SetEKey(const Key& eKey, uint64_t encodedSize, uint64_t decodedSize) {
    if (eKey.size > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "SetEKey error - size = %d", eKey.size);
        return E_INVALID_ARGUMENT;
    }
    if (eKey.size != 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "SetEKey error - size: %d!=16", eKey.size);
        return E_INVALID_ARGUMENT;
    }
    // The key must be set before any input, because the hash has to cover the content from its
    // first byte and the header check depends on the key.
    if (m_headerBufferSize > 0 || m_impl != nullptr || m_inputOffset > 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "SetEKey error - m_headerBufferSize: %d>0",
                 m_headerBufferSize > 0 ? uint64_t{m_headerBufferSize} : m_inputOffset);
        return E_INVALID_ARGUMENT;
    }
    // Besides being meaningless as a limit, zero would wrap in ParseHeader, which subtracts 1 from
    // this size for a nested 'F' frame.
    if (encodedSize == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "SetEKey error - eSize is zero");
        return E_INVALID_ARGUMENT;
    }
    if (m_haveKey) {
        const bool same = std::memcmp(m_eKey, eKey.data, 16) == 0 && m_eSize == encodedSize &&
                          (m_dSize == decodedSize || decodedSize == 0);
        if (!same) {
            CAVO_LOG(LOG_ERROR, kCategory, "SetEKey error - The decoder key has been assigned already");
            return E_INVALID_ARGUMENT;
        }
        m_dSize = decodedSize;
        return E_SUCCESS;
    }
    std::memcpy(m_eKey, eKey.data, 16);
    m_eKeySize = 16;
    m_eSize = encodedSize;
    m_dSize = decodedSize;
    m_haveKey = true;
    return E_SUCCESS;
}

// Success has two outcomes: m_impl set means that the header is complete, m_impl still null means
// that more bytes are required, with *needed giving the total. A missing crypt key can also come
// back with an implementation in place.
ResultCode Decoder::ParseHeader(const uint8_t* data, size_t size, size_t* needed) {
    *needed = 0;
    uint32_t headerSize = 0;
    if (!m_nested) {
        std::unique_ptr<DecoderFrame> frame;
        const uint64_t known = m_haveKey ? m_eSize : kUnknownSize;
        ResultCode result = DecoderFrame::ParseHeader(data, size, known, false, m_keyService, m_keyContext,
                                                      &headerSize, needed, &frame);
        if (result != E_SUCCESS) {
            LogKeyed(LOG_WARNING, "bad frame header for E-key %s", __LINE__);
            return result;
        }
        if (frame == nullptr) return E_SUCCESS;
        // With a frame table the key is the MD5 of the header alone, so it is checked here at once
        // and the body is not hashed by this decoder.
        if (m_haveKey && frame->HasFrameTable()) {
            uint8_t digest[16];
            vtl::MD5::Compute(digest, data, headerSize);
            if (std::memcmp(digest, m_eKey, 16) != 0) {
                char expected[33], actual[33];
                HexText(expected, m_eKey, 16);
                HexText(actual, digest, 16);
                CAVO_LOG(LOG_WARNING, kCategory, "hash verification failed (expected %s, actual %s)",
                         expected, actual);
                return E_DATA_ERROR;
            }
            if (frame->GetTotalRawSize() != m_eSize) {
                LogKeyed(LOG_WARNING, "encoded size mismatch for E-key %s", __LINE__);
                return E_DATA_ERROR;
            }
            if (m_dSize != kUnknownSize && frame->GetTotalLogicalSize() != m_dSize)
                return E_INTERNAL_DATA_ERROR;
        }
        m_headerSize = headerSize;
        frame->SetNestingDepth(m_depth + 1);
        frame->SetParallelBytes(m_parallelBytes);
        m_impl.reset(frame.release());
        m_type = DEC_FRAME;
        return E_SUCCESS;
    }

    if (size == 0) {
        *needed = 1;
        return E_SUCCESS;
    }
    // 'E' and 'F' each open a further level with a depth one greater, so the limit bounds
    // recursion driven by the input.
    if ((data[0] == 'E' || data[0] == 'F') && m_depth >= MAX_NESTING) {
        LogKeyed(LOG_WARNING, "frames nested too deeply for E-key %s", __LINE__);
        return E_DATA_ERROR;
    }
    ResultCode result = E_SUCCESS;
    switch (data[0]) {
        case 'N':
            m_impl.reset(PlainFrame::Instance());
            m_type = DEC_NONE;
            m_headerSize = 1;
            break;
        case 'Z':
        case '4':
            m_impl.reset(new DecoderZ(data[0] == 'Z' ? DecoderZ::DECOMPRESS_ZLIB : DecoderZ::DECOMPRESS_LZ4));
            m_type = DEC_COMPRESSED;
            m_headerSize = 1;
            break;
        case 'E': {
            FrameImplPtr crypt;
            result = DecoderCrypt::ParseHeader(data, size, &headerSize, needed, m_keyService, m_keyContext,
                                               &crypt);
            if (result != E_SUCCESS && result != E_MISSING_CRYPTKEY) return result;
            if (crypt == nullptr) return E_SUCCESS;
            // These settings go in before the implementation is used; the block index may have
            // been given before the header arrived.
            static_cast<DecoderCrypt*>(crypt.get())->SetKeepImpl(m_keepImpl);
            static_cast<DecoderCrypt*>(crypt.get())->SetNestingDepth(m_depth + 1);
            m_impl = std::move(crypt);
            m_type = DEC_CRYPT;
            m_headerSize = headerSize;
            m_impl->SetBlockIndex(m_blockIndex);
            break;
        }
        case 'F': {
            std::unique_ptr<DecoderFrame> frame;
            // The mode byte is not part of the frame's own header, so 1 is taken from the known
            // size and added back to the sizes returned: a frame header of 12 bytes gives
            // m_headerSize 13.
            const uint64_t known = m_haveKey ? m_eSize - 1 : kUnknownSize;
            result = DecoderFrame::ParseHeader(data + 1, size - 1, known, true, m_keyService, m_keyContext,
                                               &headerSize, needed, &frame);
            if (result != E_SUCCESS) return result;
            if (frame == nullptr) {
                *needed += 1;
                return E_SUCCESS;
            }
            frame->SetNestingDepth(m_depth + 1);
            m_impl.reset(frame.release());
            m_type = DEC_FRAME;
            m_headerSize = 1 + headerSize;
            break;
        }
        default:
            LogKeyed(LOG_WARNING, "unrecognized encoding type for E-key %s", __LINE__);
            return E_DATA_ERROR;
    }
    return result;
}

// Hashing starts once the header is known: the header bytes first, then the body as it passes.
ResultCode Decoder::FinishHeader(const uint8_t* header, ResultCode parsed) {
    m_hashing = false;
    if (m_haveKey &&
        !(m_type == DEC_FRAME && !m_nested && static_cast<DecoderFrame*>(m_impl.get())->HasFrameTable())) {
        // The header has already been consumed, so it is hashed from its buffer now; m_hashOffset
        // then marks where the next body byte must start.
        m_md5.Init();
        m_md5.Update(header, m_headerSize);
        m_hashing = true;
        m_hashOffset = m_headerSize;
    }
    return parsed;
}

// Tries the caller's bytes in place first and copies them only if the header is incomplete.
// *consumed counts bytes of this input alone, so over several calls m_inputOffset adds up to
// exactly the header size.
ResultCode Decoder::FeedHeader(const uint8_t* input, size_t size, uint32_t flags, size_t* consumed) {
    *consumed = 0;
    size_t needed = 0;
    if (m_headerBufferSize == 0) {
        ResultCode result = ParseHeader(input, size, &needed);
        if (result != E_SUCCESS && result != E_MISSING_CRYPTKEY) return result;
        if (m_impl != nullptr) {
            *consumed = m_headerSize;
            return FinishHeader(input, result);
        }
        if (size > 0) {
            // Takes the largest of the three, so a first piece of 10 bytes with 2000 needed
            // allocates 2000 and avoids growing again for that request.
            const size_t capacity = std::max({kMinHeaderBuffer, needed, size});
            m_headerBuffer.reset(new uint8_t[capacity]);
            m_headerBufferCapacity = static_cast<uint32_t>(capacity);
            std::memcpy(m_headerBuffer.get(), input, size);
            m_headerBufferSize = static_cast<uint32_t>(size);
            *consumed = size;
        }
    } else {
        size_t used = 0;
        // Each round fills the buffer, parses again and, if input is left over, grows the buffer.
        // With 600 bytes held, 424 taken and a header of 700, 324 bytes lie beyond it, so 424 -
        // 324 = 100 are reported as consumed.
        for (;;) {
            const size_t room = m_headerBufferCapacity - m_headerBufferSize;
            const size_t take = std::min(room, size - used);
            std::memcpy(m_headerBuffer.get() + m_headerBufferSize, input + used, take);
            m_headerBufferSize += static_cast<uint32_t>(take);
            used += take;
            ResultCode result = ParseHeader(m_headerBuffer.get(), m_headerBufferSize, &needed);
            if (result != E_SUCCESS && result != E_MISSING_CRYPTKEY) {
                *consumed = used;
                return result;
            }
            if (m_impl != nullptr) {
                // Bytes appended beyond the header go back to the caller.
                const size_t beyond = m_headerBufferSize - m_headerSize;
                *consumed = used - beyond;
                // Must run before the buffer is released, since it hashes the header bytes from
                // it.
                ResultCode finished = FinishHeader(m_headerBuffer.get(), result);
                m_headerBuffer.reset();
                m_headerBufferSize = 0;
                m_headerBufferCapacity = 0;
                return finished;
            }
            if (used == size) break;
            // A buffer the parser does not ask to grow is one it could not read: nothing would change.
            if (!CAVO_CHECK(needed > m_headerBufferCapacity)) return E_FAILURE;
            std::unique_ptr<uint8_t[]> grown(new uint8_t[needed]);
            std::memcpy(grown.get(), m_headerBuffer.get(), m_headerBufferSize);
            m_headerBuffer = std::move(grown);
            m_headerBufferCapacity = static_cast<uint32_t>(needed);
        }
        *consumed = used;
    }
    // The header is still incomplete here, and with no more input to come it cannot be finished.
    if ((flags & DECODE_FINAL) != 0) {
        LogKeyed(LOG_WARNING, "truncated header for E-key %s", __LINE__);
        return E_DATA_ERROR;
    }
    return E_SUCCESS;
}

// Before the header is known this is true for a keyed decoder, because the presence of a frame
// table cannot be told yet.
bool Decoder::HashesBody() const {
    if (!m_haveKey) return false;
    return !(m_type == DEC_FRAME && !m_nested && m_impl != nullptr &&
             static_cast<DecoderFrame*>(m_impl.get())->HasFrameTable());
}

ResultCode Decoder::HashInput(const uint8_t* input, size_t size, uint32_t flags, ResultCode* soft) {
    if (size == 0 || !HashesBody()) return E_SUCCESS;
    // The hash is only valid over an unbroken run of bytes. After a jump it is dropped for good,
    // and a caller who asked for verification gets a soft E_NOT_VERIFIED.
    if (!m_hashing || m_hashOffset != m_inputOffset) {
        m_hashing = false;
        if ((flags & DECODE_VERIFY) != 0) KeepFirstSoft(soft, E_NOT_VERIFIED);
        return E_SUCCESS;
    }
    m_md5.Update(input, size);
    m_hashOffset += size;
    // The verdict comes with the last encoded byte; output decoded before that has already been
    // handed out by then.
    if (m_hashOffset < m_eSize) return E_SUCCESS;
    m_hashing = false;
    uint8_t digest[16];
    m_md5.Final(digest);
    if (std::memcmp(digest, m_eKey, 16) == 0) return E_SUCCESS;
    char expected[33], actual[33];
    HexText(expected, m_eKey, 16);
    HexText(actual, digest, 16);
    CAVO_LOG(LOG_WARNING, kCategory, "hash verification failed (expected %s, actual %s)", expected, actual);
    return E_DATA_ERROR;
}

ResultCode Decoder::RunImpl(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                            uint32_t flags, ResultCode* soft) {
    // Alignment is judged in Decode once the offsets are final, so the implementation does not see
    // that flag.
    uint32_t implFlags = flags & ~uint32_t{DECODE_ALIGNED};
    size_t give = *inputSize;
    if (m_haveKey) {
        // Nothing past the expected encoded size reaches the implementation or the hash.
        const uint64_t rest = m_eSize > m_inputOffset ? m_eSize - m_inputOffset : 0;
        // With an encoded size of 1000, an offset of 900 and 250 bytes offered, 100 are passed on
        // and marked final. An exact fit is marked final too.
        if (give >= rest) {
            give = static_cast<size_t>(rest);
            implFlags |= DECODE_FINAL;
        }
    }
    size_t produced = *outputSize;
    ResultCode result = m_impl->Process(input, &give, output, &produced, implFlags);
    *inputSize = give;
    *outputSize = produced;
    if (!IsSoft(result)) return result;
    KeepFirstSoft(soft, result);
    // Hashing comes before the offset moves, because HashInput compares m_hashOffset with the
    // offset at which this piece starts.
    ResultCode hashed = HashInput(input, give, flags, soft);
    m_inputOffset += give;
    return hashed;
}

// On entry the sizes are what is available; on return they are what was consumed and produced,
// also on failure. Calls after a hard error return the same error, and calls after completion
// succeed without taking or giving anything.
ResultCode Decoder::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                           uint32_t flags) {
    const size_t available = *inputSize;
    const size_t capacity = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (m_error != E_SUCCESS) return m_error;
    if (input == nullptr && available != 0) return E_INVALID_ARGUMENT;
    if (m_complete) return E_SUCCESS;

    ResultCode soft = E_SUCCESS;
    size_t consumed = 0;
    size_t produced = 0;
    auto fail = [&](ResultCode result) {
        m_error = result;
        m_hashing = false;
        *inputSize = consumed;
        *outputSize = produced;
        return result;
    };

    if (m_impl == nullptr) {
        ResultCode result = FeedHeader(input, available, flags, &consumed);
        m_inputOffset += consumed;
        if (result == E_MISSING_CRYPTKEY)
            soft = result;
        else if (result != E_SUCCESS)
            return fail(result);
        if (m_impl == nullptr) {
            *inputSize = consumed;
            return soft;
        }
    }

    // After a seek, the unwanted bytes are decoded into a null output. m_outputOffset already
    // holds the target, so only m_outputSkip changes here.
    if (m_outputSkip != 0 && capacity != 0) {
        while (m_outputSkip != 0) {
            size_t in = available - consumed;
            // The cap keeps a 64-bit skip within a 32-bit size_t; the loop covers the remainder.
            size_t out = static_cast<size_t>(std::min<uint64_t>(m_outputSkip, 0xffffffffu));
            ResultCode result = RunImpl(input + consumed, &in, nullptr, &out, flags, &soft);
            consumed += in;
            m_outputSkip -= out;
            if (!IsSoft(result)) return fail(result);
            // No progress means that more input is needed; the rest of the skip waits for the next
            // call.
            if (in == 0 && out == 0) break;
        }
    }
    // Runs with input but no room, so that input can still be taken, and with room but no input,
    // so that output held back can be drained.
    if (m_outputSkip == 0 && (consumed < available || capacity != 0)) {
        size_t in = available - consumed;
        size_t out = capacity;
        ResultCode result =
            RunImpl(input != nullptr ? input + consumed : nullptr, &in, output, &out, flags, &soft);
        consumed += in;
        produced += out;
        m_outputOffset += out;
        if (!IsSoft(result)) return fail(result);
    }

    *inputSize = consumed;
    *outputSize = produced;
    if ((flags & DECODE_ALIGNED) != 0 && m_haveKey && soft == E_SUCCESS && !EndsOnBoundary())
        soft = E_NOT_ALIGNED;

    // Needs a known, non-zero decoded size and both offsets at their ends. Restart sets the
    // offsets back to zero, so m_complete is what stops Decode from expecting a new header; Seek
    // clears it.
    if (m_haveKey && !m_keepImpl && m_eSize != 0 && m_dSize != 0 && m_dSize != kUnknownSize &&
        m_inputOffset == m_eSize && m_outputOffset == m_dSize && m_outputSkip == 0 && IsSoft(soft)) {
        // A finished frame gives its implementation's memory back at once.
        Restart();
        m_complete = true;
    }
    return soft;
}

// With a frame table, block edges inside the body count, measured without the header. Otherwise
// only the end of the whole content does.
bool Decoder::EndsOnBoundary() const {
    if (m_type == DEC_FRAME && m_impl != nullptr) {
        auto* frame = static_cast<DecoderFrame*>(m_impl.get());
        if (frame->HasFrameTable())
            return m_inputOffset >= m_headerSize &&
                   frame->IsBlockBoundary(m_inputOffset - m_headerSize, m_outputOffset);
    }
    return m_inputOffset == m_eSize && m_outputOffset == m_dSize;
}

// Returns to the state before the first input byte. The key, the expected sizes, the block index
// and any stored error stay.
void Decoder::Restart() {
    m_impl.reset();
    m_type = m_nested ? DEC_NONE : DEC_FRAME;
    m_inputOffset = 0;
    m_outputOffset = 0;
    m_outputSkip = 0;
    m_headerSize = 0;
    m_headerBuffer.reset();
    m_headerBufferSize = 0;
    m_headerBufferCapacity = 0;
    m_hashing = false;
    m_hashOffset = 0;
}

// Tries the cheapest way first: stay in place, restart from encoded offset 0, skip forward while
// hashing, let the implementation seek, or decode again from the start of the body. The caller
// must continue feeding at *inputOffset, whichever was taken.
ResultCode Decoder::Seek(uint64_t* inputOffset, uint64_t outputOffset, uint32_t flags) {
    if (m_error != E_SUCCESS) return m_error;
    m_complete = false;
    ResultCode soft = E_SUCCESS;
    if ((flags & DECODE_VERIFY) != 0 && !m_haveKey) {
        soft = E_NOT_VERIFIED;
        flags &= ~uint32_t{DECODE_VERIFY};
    }
    const bool verify = (flags & DECODE_VERIFY) != 0;
    const bool restart = (flags & DECODE_RESTART) != 0;
    if (outputOffset == m_outputOffset && !restart && (!verify || m_hashing)) {
        *inputOffset = m_inputOffset;
        return soft;
    }
    // After a seek away from the start, Decode keeps the implementation at the end of the content,
    // ready for another seek.
    m_keepImpl = outputOffset != 0;
    if (restart && outputOffset != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Seek sanity check error - %x", flags);
        return E_INVALID_ARGUMENT;
    }
    // The implementation stands at the decoded offset it has produced so far.
    const uint64_t implOutput = m_outputOffset - m_outputSkip;
    // Verification can go on only if the hash is running and the target lies ahead; otherwise
    // every byte must pass through it again.
    if (restart || (verify && HashesBody() && !(m_hashing && outputOffset >= implOutput))) {
        // Decoding again from encoded offset 0 rebuilds the header, so that the hash starts afresh.
        Restart();
        m_outputSkip = outputOffset;
        m_outputOffset = outputOffset;
        *inputOffset = 0;
        return soft;
    }
    // Even a seekable implementation is not asked to jump here, since the hash must see all bytes
    // between. From 200 to 700, input continues where it is and 500 decoded bytes are dropped.
    if (verify && HashesBody()) {
        m_outputSkip = outputOffset - implOutput;
        m_outputOffset = outputOffset;
        *inputOffset = m_inputOffset;
        return soft;
    }
    // Part of the header may be buffered already, so feeding resumes after it and the skip applies
    // once the body starts.
    if (m_impl == nullptr) {
        *inputOffset = m_headerBufferSize;
        m_outputSkip = outputOffset;
        m_outputOffset = outputOffset;
        return soft;
    }
    uint64_t bodyInput = 0;
    if (m_impl->CanSeek()) {
        ResultCode result = m_impl->Seek(&bodyInput, outputOffset, flags);
        // A refused seek is returned without being stored in m_error, and the offsets remain as
        // they were.
        if (!IsSoft(result)) return result;
        KeepFirstSoft(&soft, result);
        m_outputSkip = 0;
    } else if (outputOffset >= implOutput) {
        bodyInput = m_inputOffset - m_headerSize;
        m_outputSkip = outputOffset - implOutput;
    } else {
        // Going back without seek support replays the body from its start but keeps the parsed
        // header, unlike Restart.
        m_impl->Reset();
        bodyInput = 0;
        m_outputSkip = outputOffset;
    }
    m_inputOffset = m_headerSize + bodyInput;
    m_outputOffset = outputOffset;
    // A jump in the encoded position breaks the hash; a forward skip that leaves the position
    // alone lets it continue.
    if (m_hashing && m_hashOffset != m_inputOffset) m_hashing = false;
    *inputOffset = m_inputOffset;
    return soft;
}

// The output offset is the seek target, even while bytes before it are still to be skipped.
ResultCode Decoder::GetOffsets(uint64_t* inputOffset, uint64_t* outputOffset) const {
    if (m_error != E_SUCCESS) return m_error;
    *inputOffset = m_inputOffset;
    *outputOffset = m_outputOffset;
    return E_SUCCESS;
}

// Stored for a crypt header that is parsed later, and passed on at once if that implementation
// already exists.
void Decoder::SetBlockIndex(uint32_t index) {
    m_blockIndex = index;
    if (m_impl != nullptr && m_type == DEC_CRYPT) m_impl->SetBlockIndex(index);
}

}  // namespace cavo
