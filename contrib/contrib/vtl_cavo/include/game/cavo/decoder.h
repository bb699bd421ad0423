// The streaming block-frame decoder: turns an encoded content file (a VFRM container of plain, zlib, LZ4,
// enciphered or nested frames) back into its bytes, fed in pieces of any size into output buffers of any
// size, verifying each frame's MD5 as its last byte passes, and seekable to any decoded offset.
// A decoder and everything under it belongs to the one thread that drives it; the object pools it takes
// its objects from are process-wide, each under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cavo/freelist.h"
#include "cavo/key.h"
#include "vtl/md5.h"

namespace cavo {

class IKeyService;
class FrameImpl;
class DecoderFrame;

enum DecodeFlags : uint32_t {
    DECODE_FINAL = 1,    // the input of this call ends the stream
    DECODE_VERIFY = 2,   // a stretch that could not be hashed is reported as E_NOT_VERIFIED
    DECODE_ALIGNED = 4,  // the call must end on a frame boundary, else E_NOT_ALIGNED
    DECODE_RESTART = 8,  // Seek only: start again from encoded offset 0 (decoded offset 0 only)
};

enum DecoderType : uint32_t {
    DEC_NONE = 0,        // plain frame, or a frame decoder that has not read its type byte
    DEC_FRAME = 1,       // VFRM container
    DEC_COMPRESSED = 2,  // zlib or LZ4 frame
    DEC_CRYPT = 3,       // enciphered frame
};

// Frame implementations are owned by their decoder, except the one shared plain-frame marker.
struct FrameImplDeleter {
    void operator()(FrameImpl* impl) const;
};
using FrameImplPtr = std::unique_ptr<FrameImpl, FrameImplDeleter>;

class Decoder {
    CAVO_FREELIST(Decoder, 16)

public:
    struct NestedFrame {};

    // A top-level decoder: expects a VFRM container. Neither pointer is owned.
    Decoder(IKeyService* keyService, void* keyContext);
    // A frame's decoder: expects a frame, its type byte first.
    Decoder(NestedFrame, IKeyService* keyService, void* keyContext);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The stream is exactly encodedSize bytes, decodes to decodedSize (all ones: unknown) and has E-key eKey.
    // Before the first input only.
    ResultCode SetEKey(const Key& eKey, uint64_t encodedSize, uint64_t decodedSize);
    // On entry the bytes available and the output capacity; on return the bytes consumed and produced. A null
    // output throws the decoded bytes away (the capacity still limits them). Input not consumed must be
    // offered again.
    ResultCode Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                      uint32_t flags);
    // Positions the decoder so that the next decoded byte is the one at outputOffset; *inputOffset is where
    // the caller feeds from.
    ResultCode Seek(uint64_t* inputOffset, uint64_t outputOffset, uint32_t flags);
    ResultCode GetOffsets(uint64_t* inputOffset, uint64_t* outputOffset) const;
    void SetBlockIndex(uint32_t index);
    bool IsInitialized() const { return m_impl != nullptr; }

    // Whether the implementation survives reaching the expected sizes (set by seeks; enciphered frames pass
    // theirs on to their inner decoder).
    void SetKeepImpl(bool keep) { m_keepImpl = keep; }
    // How many frames enclose this one; nested and enciphered frames beyond MAX_NESTING are refused, so
    // that hostile input cannot nest decoders without bound.
    static constexpr uint32_t MAX_NESTING = 16;
    void SetNestingDepth(uint32_t depth) { m_depth = depth; }
    DecoderType Type() const { return m_type; }

    // A container given whole with room for all it decodes to has its frames decoded side by side when it
    // decodes to at least this much (a fuzz target sets it low, so that small inputs take that way too).
    static constexpr uint64_t kParallelBytes = 1 << 20;
    void SetParallelBytes(uint64_t bytes) { m_parallelBytes = bytes; }
    // The container a top-level decoder has parsed the header of; null before, and for a nested decoder.
    const DecoderFrame* Container() const;
    // Such a decoder goes on from the start of frame index of its container, as if the frames before it
    // had been decoded (to decode again, in order, a frame that failed decoded alone); *inputOffset: where
    // the frame's bytes begin in the stream.
    ResultCode StartAtFrame(uint32_t index, uint64_t* inputOffset);

private:
    enum class Header { COMPLETE, NEED_MORE };

    ResultCode FeedHeader(const uint8_t* input, size_t size, uint32_t flags, size_t* consumed);
    ResultCode ParseHeader(const uint8_t* data, size_t size, size_t* needed);
    ResultCode FinishHeader(const uint8_t* header, ResultCode parsed);
    ResultCode RunImpl(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       uint32_t flags, ResultCode* soft);
    ResultCode HashInput(const uint8_t* input, size_t size, uint32_t flags, ResultCode* soft);
    bool HashesBody() const;
    bool EndsOnBoundary() const;
    // Back to the state before the first input; the E-key stays.
    void Restart();
    void LogKeyed(int level, const char* format, int line) const;

    uint64_t m_inputOffset = 0;
    uint64_t m_outputOffset = 0;
    uint64_t m_outputSkip = 0;
    uint32_t m_headerSize = 0;
    ResultCode m_error = E_SUCCESS;
    std::unique_ptr<uint8_t[]> m_headerBuffer;
    uint32_t m_headerBufferSize = 0;
    uint32_t m_headerBufferCapacity = 0;
    DecoderType m_type;
    FrameImplPtr m_impl;
    uint8_t m_eKey[16] = {};
    uint32_t m_eKeySize = 0;
    uint64_t m_eSize = 0;
    uint64_t m_dSize = ~uint64_t{0};
    bool m_haveKey = false;
    bool m_keepImpl = false;
    bool m_nested;
    bool m_hashing = false;
    vtl::MD5 m_md5;
    uint64_t m_hashOffset = 0;
    IKeyService* m_keyService;
    void* m_keyContext;
    uint32_t m_blockIndex = 0;
    // Reset itself after reaching its expected sizes: later calls without a seek take and give nothing.
    bool m_complete = false;
    uint32_t m_depth = 0;
    uint64_t m_parallelBytes = kParallelBytes;
};

}  // namespace cavo
