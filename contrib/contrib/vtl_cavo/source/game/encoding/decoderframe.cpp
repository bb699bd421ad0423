/*
 * Decodes a VFRM stream, which holds either one frame of undeclared size or a table of frames with
 * their sizes and hashes. ParseHeader turns the table into records with running input and output
 * bases, and each record gets its own Decoder when it is first needed. Process decodes all frames
 * in parallel if the whole body is at hand, and otherwise walks them in order. Both ways, and
 * Seek, share m_inputOffset, counted from the end of the header, and m_outputOffset; the two
 * together tell which frame is current.
 */
#include "decoderframe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "cavo/contract.h"
#include "cavo/inparallel.h"
#include "cavo/log.h"

namespace cavo {

namespace {

constexpr const char* kCategory = "Decoder";

uint32_t ReadBE32(const uint8_t* p) {
    // Each of the upper bytes is widened to unsigned before its shift; as a plain int, a first
    // byte of 0x80 or more would be shifted into the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Soft results leave a decoder usable and its counts valid. ProcessWhole drops its decoder after
// any other result.
bool IsSoftResult(ResultCode result) {
    return result == E_SUCCESS || result == E_NOT_VERIFIED || result == E_NOT_ALIGNED ||
           result == E_MISSING_CRYPTKEY;
}

}  // namespace

ResultCode FrameImpl::Seek(uint64_t*, uint64_t, uint32_t) {
    // A negated string literal is false, so reaching this base version fails the check: a frame
    // kind that can seek has to override it.
    CAVO_CHECK(!"frame kind seeks itself");
    return E_FAILURE;
}

// Process and Seek touch no member, so one object can serve many frames at once. It has static
// storage and must not be deleted by an owner.
PlainFrame* PlainFrame::Instance() {
    static PlainFrame instance;
    return &instance;
}

ResultCode PlainFrame::Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                               uint32_t) {
    // Input and output move in step: 10 bytes offered with room for 4 gives 4 for both. With a
    // null output the bytes are counted but not copied.
    const size_t n = std::min(*inputSize, *outputSize);
    if (output != nullptr && n != 0) std::memcpy(output, input, n);
    *inputSize = n;
    *outputSize = n;
    return E_SUCCESS;
}

ResultCode PlainFrame::Seek(uint64_t* input, uint64_t output, uint32_t) {
    *input = output;
    return E_SUCCESS;
}

// Can be called again with more data while *needed is above size; *frame is set only on success. A
// knownSize of all ones means that the stream's length is unknown, which turns off the comparison
// with it but not the MAX_FRAMES limit.
ResultCode DecoderFrame::ParseHeader(const uint8_t* data, size_t size, uint64_t knownSize, bool nested,
                                     IKeyService* keyService, void* keyContext, uint32_t* headerSize,
                                     size_t* needed, std::unique_ptr<DecoderFrame>* frame) {
    *needed = 0;
    if (size < 8) {
        *needed = 8;
        return E_SUCCESS;
    }
    if (std::memcmp(data, "VFRM", 4) != 0) {
        CAVO_LOG(LOG_WARNING, kCategory, "frame header mismatch (bad VFRM file)");
        return E_DATA_ERROR;
    }
    const uint32_t h = ReadBE32(data + 4);
    // A zero header size means that there is no table: the rest of the stream is one frame, and
    // its bytes start right after these 8.
    if (h == 0) {
        frame->reset(new DecoderFrame(1, keyService, keyContext, nested));
        (*frame)->m_headerSize = 8;
        *headerSize = 8;
        return E_SUCCESS;
    }
    if (size < 12) {
        *needed = 12;
        return E_SUCCESS;
    }
    const uint8_t format = data[8];
    const uint32_t count = uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 | data[11];
    if (format != 0x0F || count == 0) {
        CAVO_LOG(LOG_WARNING, kCategory, "bad table format 0x%x", format);
        return E_DATA_ERROR;
    }
    // The size field and the frame count must agree: 2 frames need 12 + 48 = 60 bytes. The loop
    // below relies on this to stay inside the h bytes gathered.
    if (uint64_t{h} != 12 + 24 * uint64_t{count}) {
        CAVO_LOG(LOG_WARNING, kCategory, "header size mismatch");
        return E_DATA_ERROR;
    }
    // Every frame holds at least its type byte: a table that the stream cannot hold is refused before its
    // header is gathered.
    if (count > MAX_FRAMES || (knownSize != ~uint64_t{0} && uint64_t{h} + count > knownSize)) {
        CAVO_LOG(LOG_WARNING, kCategory, "frame table too large for the stream (%d frames)", count);
        return E_DATA_ERROR;
    }
    if (size < h) {
        *needed = h;
        return E_SUCCESS;
    }
    std::unique_ptr<DecoderFrame> made(new DecoderFrame(count, keyService, keyContext, nested));
    // raw counts the header too, while the input bases leave it out. With h = 60, raw sizes 100
    // and 50 and logical sizes 400 and 200, the input bases are 0 and 100, the output bases 0 and
    // 400, and the totals 210 and 600.
    uint64_t raw = h;
    uint64_t logical = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + 12 + 24 * size_t{i};
        FrameRecord& record = made->m_frameRecords[i];
        record.m_rawSize = ReadBE32(entry);
        record.m_logicalSize = ReadBE32(entry + 4);
        std::memcpy(record.m_hash, entry + 8, 16);
        // An empty raw frame would give two records the same input base and break the searches by
        // input offset. A logical size of zero is allowed.
        if (record.m_rawSize == 0) {
            CAVO_LOG(LOG_WARNING, kCategory, "empty frame %d in frame table", i);
            return E_DATA_ERROR;
        }
        record.m_inputBase = raw - h;
        record.m_outputBase = logical;
        raw += record.m_rawSize;
        logical += record.m_logicalSize;
    }
    made->m_totalRawSize = raw;
    made->m_totalLogicalSize = logical;
    made->m_headerSize = h;
    *headerSize = h;
    *frame = std::move(made);
    return E_SUCCESS;
}

DecoderFrame::DecoderFrame(uint32_t count, IKeyService* keyService, void* keyContext, bool nested)
    : m_frameRecords(new FrameRecord[count]),
      numBlocks(count),
      m_keyService(keyService),
      m_keyContext(keyContext),
      m_nested(nested) {}

DecoderFrame::~DecoderFrame() = default;

// Both offsets must fit the same frame end. With raw sizes 100 and 50 and logical sizes 400 and
// 200, (100, 400) and (150, 600) are boundaries, but (100, 399) is not.
bool DecoderFrame::IsBlockBoundary(uint64_t input, uint64_t output) const {
    if (input == 0 && output == 0) return true;
    // Input bases rise strictly (no frame is empty): the frame that ends at input is the one before the
    // first base above input - 1.
    const FrameRecord* begin = m_frameRecords.get();
    const FrameRecord* end = begin + numBlocks;
    // Searching for input itself would find the frame that starts there instead of the one that
    // ends there. For input 0 the subtraction wraps to the largest value and selects the last
    // frame, so a nonzero output is then answered with false.
    const FrameRecord* next = std::upper_bound(
        begin, end, input - 1, [](uint64_t value, const FrameRecord& r) { return value < r.m_inputBase; });
    if (next == begin) return false;
    const FrameRecord& record = *(next - 1);
    return record.m_inputBase + record.m_rawSize == input &&
           record.m_outputBase + record.m_logicalSize == output;
}

// Returns the frame to work on, or numBlocks when all input is taken and no output is owed. With
// raw sizes 100 and 50 and logical sizes 400 and 200, offsets 100 and 300 give frame 0, which
// still owes 100 bytes, while 150 and 600 give 2.
uint32_t DecoderFrame::FindFrame() {
    uint32_t i = m_cacheIndex;
    // The scan resumes at the cached frame, and starts over if the input offset has moved back
    // before it.
    if (i >= numBlocks || m_inputOffset < m_frameRecords[i].m_inputBase) i = 0;
    while (i < numBlocks && m_inputOffset >= m_frameRecords[i].m_inputBase + m_frameRecords[i].m_rawSize) ++i;
    const uint64_t outputBase = i < numBlocks ? m_frameRecords[i].m_outputBase : m_totalLogicalSize;
    // The previous frame may still owe decoded bytes after its input has all been taken.
    if (i > 0 && m_outputOffset < outputBase) --i;
    if (i < numBlocks) m_cacheIndex = i;
    return i;
}

DecoderFrame::FrameSpan DecoderFrame::Frame(uint32_t index) const {
    const FrameRecord& record = m_frameRecords[index];
    return {record.m_inputBase, record.m_outputBase, record.m_rawSize, record.m_logicalSize};
}

// Dropping the decoder makes the next FrameDecoder call build a new one, which matches the offsets
// being put back to the frame's first byte.
void DecoderFrame::StartAtFrame(uint32_t index) {
    FrameRecord& record = m_frameRecords[index];
    record.m_decoder.reset();
    m_inputOffset = record.m_inputBase;
    m_outputOffset = record.m_outputBase;
    m_cacheIndex = index;
}

// Builds a decoder without storing it or changing any member, which lets DecodeFrameAlone use it
// from several threads. With a table, the record's hash and sizes are given to the decoder, and
// null is returned if it refuses them.
std::unique_ptr<Decoder> DecoderFrame::MakeFrameDecoder(uint32_t index) const {
    const FrameRecord& record = m_frameRecords[index];
    std::unique_ptr<Decoder> decoder(new Decoder(Decoder::NestedFrame{}, m_keyService, m_keyContext));
    decoder->SetBlockIndex(index);
    decoder->SetNestingDepth(m_depth);
    if (HasFrameTable()) {
        Key key(record.m_hash, 16);
        if (decoder->SetEKey(key, record.m_rawSize, record.m_logicalSize) != E_SUCCESS) return nullptr;
    }
    return decoder;
}

// The decoder is made on first use and kept in the record. A failed attempt leaves null there, so
// a later call tries again.
Decoder* DecoderFrame::FrameDecoder(uint32_t index) {
    FrameRecord& record = m_frameRecords[index];
    if (record.m_decoder == nullptr) record.m_decoder = MakeFrameDecoder(index);
    return record.m_decoder.get();
}

// Needs the frame's complete input and room for its whole logical size. The loop runs until a call
// moves nothing, and the frame counts as good only if both sizes were then met exactly.
bool DecoderFrame::DecodeFrameAlone(uint32_t index, const uint8_t* input, uint8_t* output) const {
    // A failure here is the decoding in order's to report: it decodes the frame again with a decoder like
    // this one, from the same bytes.
    ::vtl::diag::QuietScope quiet;
    const FrameRecord& record = m_frameRecords[index];
    const std::unique_ptr<Decoder> decoder = MakeFrameDecoder(index);
    if (decoder == nullptr) return false;
    size_t consumed = 0, produced = 0;
    for (;;) {
        size_t take = record.m_rawSize - consumed;
        size_t give = record.m_logicalSize - produced;
        const ResultCode result = decoder->Decode(input + consumed, &take, output + produced, &give,
                                                  uint32_t{DECODE_VERIFY} | uint32_t{DECODE_FINAL});
        consumed += take;
        produced += give;
        // Soft results count as failure here, so a missing key or an unverified block is left to
        // the decoding in order, which can report it.
        if (result != E_SUCCESS) return false;
        if (take == 0 && give == 0) break;
    }
    return consumed == record.m_rawSize && produced == record.m_logicalSize;
}

ResultCode DecoderFrame::ProcessWhole(const uint8_t* input, size_t* inputSize, uint8_t* output,
                                      size_t* outputSize, uint32_t flags) {
    FrameRecord& record = m_frameRecords[0];
    const bool fresh = record.m_decoder == nullptr;
    Decoder* decoder = FrameDecoder(0);
    if (fresh && m_outputOffset != 0) {
        uint64_t ignored = 0;
        decoder->Seek(&ignored, m_outputOffset, 0);
    }
    ResultCode result = decoder->Decode(input, inputSize, output, outputSize, flags);
    m_inputOffset += *inputSize;
    m_outputOffset += *outputSize;
    // A decoder that failed hard is not used again; the next call makes another through
    // FrameDecoder.
    if (!IsSoftResult(result)) record.m_decoder.reset();
    return result;
}

// Takes on the job only at the very start of an outermost stream, with all input present, room for
// all output and enough bytes to pay for the threads. On false the offsets are unchanged, so
// Process can decode the same bytes from the beginning and overwrite whatever was written.
bool DecoderFrame::ProcessInParallel(const uint8_t* input, size_t available, uint8_t* output,
                                     size_t capacity) {
    const uint64_t body = m_totalRawSize - m_headerSize;
    if (m_nested || numBlocks < 2 || m_inputOffset != 0 || m_outputOffset != 0 || output == nullptr ||
        available < body || capacity < m_totalLogicalSize || m_totalLogicalSize < m_parallelBytes)
        return false;
    for (uint32_t i = 0; i < numBlocks; ++i) {
        // A record that already has a decoder may hold progress or settings that a separate
        // decoder would not see.
        if (m_frameRecords[i].m_decoder != nullptr) return false;
    }
    std::atomic<bool> failed{false};
    // The frames' input and output spans do not overlap, so the workers share nothing writable but
    // the flag. A late look at it merely costs one more decoded frame.
    const auto decode = [&](size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        const FrameRecord& record = m_frameRecords[i];
        if (!DecodeFrameAlone(static_cast<uint32_t>(i), input + record.m_inputBase,
                              output + record.m_outputBase))
            failed = true;
    };
    // hardware_concurrency may answer 0 when the number is unknown, which the clamp turns into 1.
    // With 16 hardware threads and 3 frames, 3 are used.
    const size_t threads =
        std::min<size_t>(numBlocks, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    InParallel(numBlocks, threads, decode);
    if (failed) return false;
    m_inputOffset = body;
    m_outputOffset = m_totalLogicalSize;
    m_cacheIndex = numBlocks - 1;
    return true;
}

ResultCode DecoderFrame::Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                                 uint32_t flags) {
    if (!HasFrameTable()) return ProcessWhole(input, inputSize, output, outputSize, flags);
    // Success means that the call began at offset 0, so the offsets are also the counts for this
    // call.
    if (ProcessInParallel(input, *inputSize, output, *outputSize)) {
        *inputSize = static_cast<size_t>(m_inputOffset);
        *outputSize = static_cast<size_t>(m_outputOffset);
        return E_SUCCESS;
    }

    const size_t available = *inputSize;
    const size_t capacity = *outputSize;
    size_t consumed = 0;
    size_t produced = 0;
    ResultCode remembered = E_SUCCESS;
    uint32_t seekedIndex = ~uint32_t{0};
    auto answer = [&](ResultCode result) {
        *inputSize = consumed;
        *outputSize = produced;
        return result;
    };

    while (consumed < available || produced < capacity) {
        const uint32_t index = FindFrame();
        if (index >= numBlocks) break;
        FrameRecord& record = m_frameRecords[index];
        Decoder* decoder = FrameDecoder(index);
        if (decoder == nullptr) return answer(E_FAILURE);
        uint64_t relativeInput = m_inputOffset - record.m_inputBase;
        const uint64_t relativeOutput = m_outputOffset - record.m_outputBase;

        // On entering a frame, its decoder is sought once per call to the current output offset
        // and says from which input byte it wants to be fed.
        if (index != seekedIndex) {
            seekedIndex = index;
            const uint32_t seekFlags = relativeInput == 0 ? (flags & DECODE_VERIFY) : 0;
            uint64_t feedFrom = 0;
            ResultCode result = decoder->Seek(&feedFrom, relativeOutput, seekFlags);
            if (!IsSoftResult(result)) return answer(result);
            if (result == E_NOT_VERIFIED) remembered = result;
            // A start before relativeInput would ask for bytes that are already taken and cannot
            // be had again from this input.
            if (!CAVO_CHECK(feedFrom >= relativeInput && feedFrom <= record.m_rawSize))
                return answer(E_FAILURE);
            // Input before the wanted start is skipped. If the decoder wants byte 40 and 25 bytes
            // are left, all 25 are skipped and the call ends; a later one goes on from there.
            // After a full skip the frame is looked up again, because the skip may have reached
            // its end.
            if (feedFrom > relativeInput) {
                const size_t skip =
                    static_cast<size_t>(std::min<uint64_t>(feedFrom - relativeInput, available - consumed));
                consumed += skip;
                m_inputOffset += skip;
                relativeInput += skip;
                if (relativeInput < feedFrom) break;
                continue;
            }
        }

        // Both sides are cut at the frame's limits, so a decoder sees no bytes of the next frame
        // and cannot write into its output.
        const uint64_t frameInputLeft = record.m_rawSize - relativeInput;
        const uint64_t frameOutputLeft = record.m_logicalSize - relativeOutput;
        size_t in = static_cast<size_t>(std::min<uint64_t>(frameInputLeft, available - consumed));
        size_t out = static_cast<size_t>(std::min<uint64_t>(frameOutputLeft, capacity - produced));
        uint32_t frameFlags = flags & DECODE_VERIFY;
        // The end of input is decided for each frame, not taken from the caller's flags: it is set
        // once the bytes offered reach the frame's end, even if none are left and the decoder is
        // just being drained.
        if (in == frameInputLeft) frameFlags |= DECODE_FINAL;
        ResultCode result = decoder->Decode(
            input + consumed, &in, output != nullptr ? output + produced : nullptr, &out, frameFlags);
        consumed += in;
        m_inputOffset += in;
        produced += out;
        m_outputOffset += out;
        // An unverified block does not stop the walk, but a missing key does, with the counts so
        // far.
        if (result == E_NOT_VERIFIED) {
            if (remembered == E_SUCCESS) remembered = result;
        } else if (result == E_MISSING_CRYPTKEY) {
            remembered = result;
            break;
        } else if (result != E_SUCCESS) {
            return answer(result);
        }

        // No movement is an error only if the caller is not the cause. For a frame of 100 raw and
        // 400 logical bytes, taking all 100 but giving 350 with room left is a long block; giving
        // 400 with input left over is a short one.
        if (in == 0 && out == 0) {
            const bool inputHere = consumed < available;
            const bool room = produced < capacity;
            const char* failure = nullptr;
            if (frameInputLeft > 0 && inputHere && frameOutputLeft > 0 && room)
                failure = "block decoder stalled at input offset %d";
            else if (frameOutputLeft == 0 && frameInputLeft > 0 && inputHere)
                failure = "short block at input offset %d";
            else if (frameInputLeft == 0 && frameOutputLeft > 0 && room)
                failure = "long block at input offset %d";
            if (failure != nullptr) {
                ::vtl::diag::LogMessage(LOG_ERROR, kCategory, __FILE__, __LINE__, failure)
                    .Args(m_inputOffset);
                return answer(E_DATA_ERROR);
            }
        }
        if (out == 0 && (in == 0 || consumed == available)) break;
        if (m_outputOffset == m_totalLogicalSize) break;
        // With verification the call ends as soon as the room is full; without it, the loop may go
        // on taking input.
        if ((flags & DECODE_VERIFY) != 0 && produced == capacity) break;
    }
    return answer(remembered);
}

// Sets *input to the offset, counted after the header, from which Process must be fed next. The
// offsets change only when the seek succeeds or gives a soft result.
ResultCode DecoderFrame::Seek(uint64_t* input, uint64_t output, uint32_t flags) {
    if (!HasFrameTable()) {
        flags &= ~uint32_t{DECODE_VERIFY};
        Decoder* decoder = FrameDecoder(0);
        uint64_t answer = 0;
        ResultCode result = decoder->Seek(&answer, output, flags);
        if (!IsSoftResult(result)) return result;
        m_inputOffset = answer;
        m_outputOffset = output;
        *input = answer;
        return result;
    }
    if (m_nested) flags &= ~uint32_t{DECODE_VERIFY};
    // The end belongs to no frame, so it is answered from the totals without making a decoder.
    if (output == m_totalLogicalSize) {
        m_inputOffset = m_totalRawSize - m_headerSize;
        m_outputOffset = output;
        *input = m_inputOffset;
        return E_SUCCESS;
    }
    if (output > m_totalLogicalSize) {
        CAVO_LOG(LOG_ERROR, "DecoderFrame", "Invalid offset: %d>%d", output, m_totalLogicalSize);
        return E_INVALID_ARGUMENT;
    }
    // Finds the first frame that ends above output, which passes over frames without output: with
    // logical sizes 400, 0 and 200, offset 400 lies in the third.
    uint32_t index = 0;
    while (index + 1 < numBlocks &&
           output >= m_frameRecords[index].m_outputBase + m_frameRecords[index].m_logicalSize)
        ++index;
    FrameRecord& record = m_frameRecords[index];
    Decoder* decoder = FrameDecoder(index);
    if (decoder == nullptr) return E_FAILURE;
    uint64_t answer = 0;
    ResultCode result = decoder->Seek(&answer, output - record.m_outputBase, flags);
    if (!IsSoftResult(result)) return result;
    // The frame's answer is relative to its own start. With raw sizes 100 and 50 and logical sizes
    // 400 and 200, output 450 is byte 50 of the second frame, and an answer of 0 becomes input
    // offset 100.
    m_inputOffset = record.m_inputBase + answer;
    m_outputOffset = output;
    m_cacheIndex = index;
    *input = m_inputOffset;
    return result;
}

}  // namespace cavo
