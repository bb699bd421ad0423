// What every frame implementation offers the block-frame decoder, the shared plain frame, and the VFRM
// container (a frame table and one nested decoder per frame, made on first use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cavo/decoder.h"

namespace cavo {

class FrameImpl {
public:
    virtual ~FrameImpl() = default;
    // The frame's body only (its header is not passed); sizes in and out as for Decoder::Decode.
    virtual ResultCode Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                               uint32_t flags) = 0;
    // True for the kinds that answer a seek themselves; the others can only run forward from their start.
    virtual bool CanSeek() const { return false; }
    // Body-relative input offset from which to feed for decoded offset output.
    virtual ResultCode Seek(uint64_t* input, uint64_t output, uint32_t flags);
    // Back to the state right after the header.
    virtual void Reset() {}
    virtual void SetBlockIndex(uint32_t) {}
};

// The plain frame has no state: one marker object serves every plain frame for the process's life.
class PlainFrame final : public FrameImpl {
public:
    static PlainFrame* Instance();
    ResultCode Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       uint32_t flags) override;
    bool CanSeek() const override { return true; }
    ResultCode Seek(uint64_t* input, uint64_t output, uint32_t flags) override;
};

class DecoderFrame final : public FrameImpl {
    CAVO_FREELIST(DecoderFrame, 32)

public:
    // Frame tables beyond this many frames are refused before anything is allocated for them.
    static constexpr uint32_t MAX_FRAMES = 1u << 18;

    // Where a frame lies in the container's body and in what it decodes to.
    struct FrameSpan {
        uint64_t inputBase;
        uint64_t outputBase;
        uint32_t rawSize;
        uint32_t logicalSize;
    };

    // Parses a container header from its magic on. Complete: E_SUCCESS, *headerSize set and *frame made.
    // Needs more: E_SUCCESS, *needed above size. Else E_DATA_ERROR. knownSize (all ones: unknown) bounds the
    // frame count a header may claim.
    static ResultCode ParseHeader(const uint8_t* data, size_t size, uint64_t knownSize, bool nested,
                                  IKeyService* keyService, void* keyContext, uint32_t* headerSize,
                                  size_t* needed, std::unique_ptr<DecoderFrame>* frame);

    DecoderFrame(uint32_t numBlocks, IKeyService* keyService, void* keyContext, bool nested);
    ~DecoderFrame() override;

    ResultCode Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       uint32_t flags) override;
    bool CanSeek() const override { return true; }
    ResultCode Seek(uint64_t* input, uint64_t output, uint32_t flags) override;

    uint64_t GetTotalRawSize() const { return HasFrameTable() ? m_totalRawSize : ~uint64_t{0}; }
    uint64_t GetTotalLogicalSize() const { return HasFrameTable() ? m_totalLogicalSize : ~uint64_t{0}; }
    bool HasFrameTable() const { return numBlocks > 1 || m_frameRecords[0].m_rawSize != 0; }
    // Body-relative offsets that end a frame (or both 0).
    bool IsBlockBoundary(uint64_t input, uint64_t output) const;
    bool IsNested() const { return m_nested; }
    void SetNestingDepth(uint32_t depth) { m_depth = depth; }
    // The least a container given whole must decode to for its frames to be decoded side by side.
    void SetParallelBytes(uint64_t bytes) { m_parallelBytes = bytes; }

    uint32_t FrameCount() const { return numBlocks; }
    FrameSpan Frame(uint32_t index) const;
    // Stands at the start of frame index, as if the frames before it had been decoded; that frame's decoder
    // starts afresh.
    void StartAtFrame(uint32_t index);
    // Checks and decodes frame index given whole (input: its encoded bytes; output: room for what it decodes
    // to) with the decoder the decoding in order would make for it, logging nothing; any thread, several
    // frames at once. True when the frame decoded; a failure is the decoding in order's to report.
    bool DecodeFrameAlone(uint32_t index, const uint8_t* input, uint8_t* output) const;

private:
    struct FrameRecord {
        uint32_t m_rawSize = 0;
        uint32_t m_logicalSize = 0;
        uint8_t m_hash[16] = {};
        std::unique_ptr<Decoder> m_decoder;
        uint64_t m_inputBase = 0;
        uint64_t m_outputBase = 0;
    };

    ResultCode ProcessWhole(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                            uint32_t flags);
    // A fresh container given all its frames and room for all it decodes to, at least m_parallelBytes: each
    // frame is decoded alone, a few at a time on threads of their own. False, with nothing changed but the
    // output, when a frame fails; the frames then run one after the other, so that a failure is found and
    // reported as it always is, once.
    bool ProcessInParallel(const uint8_t* input, size_t available, uint8_t* output, size_t capacity);
    uint32_t FindFrame();
    Decoder* FrameDecoder(uint32_t index);
    // A decoder for frame index as the container makes it: nested, numbered, keyed by the frame table.
    std::unique_ptr<Decoder> MakeFrameDecoder(uint32_t index) const;

    std::unique_ptr<FrameRecord[]> m_frameRecords;
    uint32_t numBlocks;
    uint64_t m_totalRawSize = 0;  // header included
    uint64_t m_totalLogicalSize = 0;
    uint64_t m_inputOffset = 0;  // from the first byte after the header
    uint64_t m_outputOffset = 0;
    uint32_t m_cacheIndex = 0;
    uint32_t m_headerSize = 0;
    IKeyService* m_keyService;
    void* m_keyContext;
    bool m_nested;
    uint32_t m_depth = 0;  // given to the frames' decoders
    uint64_t m_parallelBytes = Decoder::kParallelBytes;
};

}  // namespace cavo
