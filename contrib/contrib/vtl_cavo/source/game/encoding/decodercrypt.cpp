/*
 * Turns an encrypted frame into input for an inner Decoder. ParseHeader reads the key name, the IV
 * and the cipher letter, fetches the key and builds the object; SetBlockIndex prepares the cipher
 * and numbers the inner decoder. Process then deciphers a copy of the input piece by piece, asking
 * the inner decoder for its input offset on each turn, so that cipher position and decoder
 * position stay in step even when a piece is taken in part.
 */
#include "decodercrypt.h"

#include <algorithm>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/keyring.h"
#include "cavo/log.h"

namespace cavo {

namespace {
constexpr const char* kCategory = "DecoderCrypt";
}

// The header is 'E', a name length, the name, an IV length, the IV and a cipher letter. With an
// 8-byte name and a 4-byte IV, *needed goes from 3 to 11 to 16, since each length must be read
// before the next field can be placed.
ResultCode DecoderCrypt::ParseHeader(const uint8_t* data, size_t size, uint32_t* headerSize, size_t* needed,
                                     IKeyService* keyService, void* keyContext, FrameImplPtr* impl) {
    *needed = 0;
    if (size < 3) {
        *needed = 3;
        return E_SUCCESS;
    }
    const uint32_t nameLength = data[1];
    if (data[0] != 'E' || nameLength == 0) return E_DATA_ERROR;
    if (size < nameLength + 3) {
        *needed = nameLength + 3;
        return E_SUCCESS;
    }
    const uint32_t ivLength = data[2 + nameLength];
    if (ivLength > 16) return E_DATA_ERROR;
    if (size < nameLength + ivLength + 4) {
        *needed = nameLength + ivLength + 4;
        return E_SUCCESS;
    }
    const uint8_t cipher = data[3 + nameLength + ivLength];
    if (cipher != 'S' && cipher != 'A') return E_DATA_ERROR;

    uint8_t key[16] = {};
    size_t keyLength = 0;
    if (keyService != nullptr)
        keyLength = keyService->GetKey(data + 2, nameLength, key, sizeof key, keyContext);
    // A length above 16 would make SetParameters read past the key array, so it is refused before
    // use.
    if (!CAVO_CHECK(keyLength <= sizeof key)) {
        SecureWipe(key, sizeof key);
        return E_FAILURE;
    }
    std::unique_ptr<DecoderCrypt> crypt(new DecoderCrypt(keyService, keyContext));
    crypt->m_headerSize = nameLength + ivLength + 4;
    crypt->SetParameters(cipher == 'S' ? ALGORITHM_SALSA20 : ALGORITHM_ARC4, data + 3 + nameLength, ivLength,
                         key, static_cast<uint32_t>(keyLength));
    SecureWipe(key, sizeof key);
    *headerSize = crypt->m_headerSize;
    // The frame is handed over even without a key, so the caller can hold it while Process answers
    // E_MISSING_CRYPTKEY.
    impl->reset(crypt.release());
    return keyLength == 0 ? E_MISSING_CRYPTKEY : E_SUCCESS;
}

DecoderCrypt::DecoderCrypt(IKeyService* keyService, void* keyContext)
    : m_decoder(new Decoder(Decoder::NestedFrame{}, keyService, keyContext)),
      m_keyService(keyService),
      m_keyContext(keyContext) {}

DecoderCrypt::~DecoderCrypt() = default;

void DecoderCrypt::SetBlockIndex(uint32_t index) {
    PrepareCipher(index);
    m_decoder->SetBlockIndex(index);
}

void DecoderCrypt::SetKeepImpl(bool keep) {
    m_keepImpl = keep;
    m_decoder->SetKeepImpl(keep);
}

void DecoderCrypt::SetNestingDepth(uint32_t depth) {
    m_depth = depth;
    m_decoder->SetNestingDepth(depth);
}

// The new inner decoder knows none of the earlier settings, so keep flag, depth and block index
// are given again; the last also prepares the cipher anew.
void DecoderCrypt::Reset() {
    m_decoder.reset(new Decoder(Decoder::NestedFrame{}, m_keyService, m_keyContext));
    m_decoder->SetKeepImpl(m_keepImpl);
    m_decoder->SetNestingDepth(m_depth);
    if (m_blockIndex != NO_BLOCK_INDEX) SetBlockIndex(m_blockIndex);
}

ResultCode DecoderCrypt::Seek(uint64_t* input, uint64_t output, uint32_t flags) {
    if (m_decoder == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "No specified Decoder - Seek");
        return E_INVALID_ARGUMENT;
    }
    // No cipher work is needed here, because Process reads the new offset from the inner decoder
    // before it deciphers.
    return m_decoder->Seek(input, output, flags);
}

ResultCode DecoderCrypt::Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                                 uint32_t flags) {
    const size_t available = *inputSize;
    const size_t capacity = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (m_decoder == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "No specified Decoder");
        return E_INVALID_ARGUMENT;
    }
    if (m_keyLength == 0) return E_MISSING_CRYPTKEY;

    // At least one byte is allocated, so a call without input still has a buffer and can drain
    // pending output.
    const size_t workSize = std::max<size_t>(1, std::min(available, WORK_BUFFER_SIZE));
    std::unique_ptr<uint8_t[]> work(new uint8_t[workSize]);
    size_t consumed = 0;
    size_t produced = 0;
    ResultCode soft = E_SUCCESS;
    for (;;) {
        uint64_t cipherOffset = 0;
        uint64_t ignored = 0;
        ResultCode offsets = m_decoder->GetOffsets(&cipherOffset, &ignored);
        if (offsets != E_SUCCESS) return offsets;
        const size_t piece = std::min(available - consumed, workSize);
        const bool last = consumed + piece == available;
        if (piece != 0) std::memcpy(work.get(), input + consumed, piece);
        Arc4 saved;
        const uint64_t savedOffset = m_arc4Offset;
        if (m_algorithm == ALGORITHM_ARC4) {
            saved = m_arc4;
            ApplyArc4(work.get(), cipherOffset, piece);
        } else {
            ApplySalsa20(work.get(), cipherOffset, piece);
        }
        size_t in = piece;
        size_t out = capacity - produced;
        // DECODE_FINAL may reach the inner decoder with the last piece alone. Of 300000 bytes
        // taken in full, the pieces are 131072, 131072 and 37856, and the first two do not end the
        // input.
        uint32_t innerFlags = flags & ~uint32_t{DECODE_ALIGNED | DECODE_FINAL};
        if (last) innerFlags |= flags & DECODE_FINAL;
        ResultCode result = m_decoder->Decode(
            work.get(), &in, output != nullptr ? output + produced : nullptr, &out, innerFlags);
        // ARC4 runs forward only. If 60 of 100 bytes were taken, the saved state is put back and
        // run over those 60 again, so the next turn deciphers byte 60 correctly. Salsa20 is given
        // its offset and needs no rewind.
        if (m_algorithm == ALGORITHM_ARC4 && in < piece) {
            // The keystream must stand at the first byte not taken.
            m_arc4 = saved;
            m_arc4Offset = savedOffset;
            uint8_t* unused = work.get();
            std::memcpy(unused, input + consumed, in);
            ApplyArc4(unused, cipherOffset, in);
        }
        consumed += in;
        produced += out;
        // The first soft result is kept and decoding goes on; other failures end the call with the
        // counts reached so far.
        if (result == E_NOT_VERIFIED || result == E_NOT_ALIGNED || result == E_MISSING_CRYPTKEY) {
            if (soft == E_SUCCESS) soft = result;
        } else if (result != E_SUCCESS) {
            *inputSize = consumed;
            *outputSize = produced;
            return result;
        }
        if (last || (in == 0 && out == 0)) break;
    }
    *inputSize = consumed;
    *outputSize = produced;
    return soft;
}

}  // namespace cavo
