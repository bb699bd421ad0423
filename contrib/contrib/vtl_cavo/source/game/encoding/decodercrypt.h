// The implementation of 'E' frames: asks the key service for the frame's key by name, deciphers the bytes
// as they pass (in a work buffer, never in the caller's input) and feeds them to an inner frame decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codercrypt.h"
#include "decoderframe.h"

namespace cavo {

class DecoderCrypt final : public FrameImpl, public CoderCrypt {
    CAVO_FREELIST(DecoderCrypt, 8)

public:
    static constexpr size_t WORK_BUFFER_SIZE = 131072;

    // Parses an 'E' frame header from its type byte on. Complete: *impl made, *headerSize set, E_SUCCESS or
    // E_MISSING_CRYPTKEY (the frame is set up without a key). Needs more: E_SUCCESS with *needed above size.
    static ResultCode ParseHeader(const uint8_t* data, size_t size, uint32_t* headerSize, size_t* needed,
                                  IKeyService* keyService, void* keyContext, FrameImplPtr* impl);

    DecoderCrypt(IKeyService* keyService, void* keyContext);
    ~DecoderCrypt() override;

    ResultCode Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                       uint32_t flags) override;
    bool CanSeek() const override { return m_algorithm == ALGORITHM_SALSA20; }
    ResultCode Seek(uint64_t* input, uint64_t output, uint32_t flags) override;
    void Reset() override;
    void SetBlockIndex(uint32_t index) override;
    void SetKeepImpl(bool keep);
    void SetNestingDepth(uint32_t depth);

private:
    uint32_t m_headerSize = 0;
    std::unique_ptr<Decoder> m_decoder;
    bool m_keepImpl = false;
    uint32_t m_depth = 0;  // given to the inner decoder
    IKeyService* m_keyService;
    void* m_keyContext;
};

}  // namespace cavo
