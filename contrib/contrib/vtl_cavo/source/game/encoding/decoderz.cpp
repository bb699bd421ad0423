/*
 * Decodes zlib and LZ4 streams through one Process call that takes whatever piece of input and
 * output room it is given and reports in the two size arguments how much of each was used. The
 * codec state is made on first need and given up when the stream's end is recognised, on Release
 * or in the destructor. With a null output the data is decoded into a stack buffer and dropped.
 * zlib allocates through ZAlloc and ZFree, which serve two exact sizes from static slots shared by
 * the process and use the heap for the rest.
 */
#include "decoderz.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "cavo/bitarray.h"
#include "cavo/contract.h"
#include "cavo/log.h"

namespace cavo {

namespace {

constexpr size_t kScratchSize = 4096;

// A static area of fixed-size slots with its occupancy bits (most significant bit first).
template <size_t SlotSize, uint32_t Slots>
class WindowArea {
public:
    void* Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The occupancy is one byte, so Slots can be at most eight. The search yields Slots when
        // no clear bit is left, and the null returned then sends ZAlloc to the heap.
        const uint32_t slot = BitArrayFind(&m_bits, 0, Slots, false);
        if (slot == Slots) return nullptr;
        BitArraySet(&m_bits, slot, true);
        return m_slots + slot * SlotSize;
    }
    bool Owns(const void* address) const {
        auto* p = static_cast<const unsigned char*>(address);
        return p >= m_slots && p < m_slots + sizeof m_slots;
    }
    void Give(const void* address) {
        // The slot follows from the distance to the area's start: in the 32 KB area an address
        // 65536 bytes in is slot 2. The address must have passed Owns first.
        const size_t slot =
            static_cast<size_t>(static_cast<const unsigned char*>(address) - m_slots) / SlotSize;
        std::lock_guard<std::mutex> lock(m_mutex);
        BitArraySet(&m_bits, static_cast<uint32_t>(slot), false);
    }
    uint32_t InUse() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t count = 0;
        for (uint32_t i = 0; i < Slots; ++i) count += BitArrayGet(&m_bits, i) ? 1 : 0;
        return count;
    }

private:
    alignas(64) unsigned char m_slots[SlotSize * Slots];
    uint8_t m_bits = 0;
    mutable std::mutex m_mutex;
};

WindowArea<32768, 4>& Area32() {
    static WindowArea<32768, 4> area;
    return area;
}

WindowArea<65536, 2>& Area64() {
    static WindowArea<65536, 2> area;
    return area;
}

// Both areas exist before any stream can free into them.
[[maybe_unused]] const bool g_areasBuilt = (Area32(), Area64(), true);

}  // namespace

void* ZAlloc(void*, uInt items, uInt size) {
    // The product of two 32-bit counts cannot wrap in 64 bits. Only an exact size takes a slot:
    // 32768 bytes go to the 32 KB area, while 40000 go straight to the heap.
    const uint64_t n = uint64_t{items} * size;
    void* slot = nullptr;
    if (n == 32768) slot = Area32().Take();
    if (n == 65536) slot = Area64().Take();
    if (slot != nullptr) return slot;
    if (n > SIZE_MAX) return nullptr;
    return std::malloc(static_cast<size_t>(n));
}

void ZFree(void*, void* address) {
    // The address alone tells where the memory came from, so memory taken from the heap because
    // the slots were full still finds its way to free.
    if (Area32().Owns(address))
        Area32().Give(address);
    else if (Area64().Owns(address))
        Area64().Give(address);
    else
        std::free(address);
}

uint32_t ZPoolSlotsInUse(uint32_t slotSize) {
    return slotSize == 32768 ? Area32().InUse() : slotSize == 65536 ? Area64().InUse() : 0;
}

ResultCode DecoderZ::Init() {
    if (m_mode == DECOMPRESS_ZLIB) {
        m_stream = z_stream{};
        m_stream.zalloc = &ZAlloc;
        m_stream.zfree = &ZFree;
        m_stream.opaque = nullptr;
        if (inflateInit(&m_stream) != Z_OK) return E_FAILURE;
    } else if (m_mode == DECOMPRESS_LZ4) {
        m_lz4 = std::make_unique<LZ4Decode>();
    } else {
        CAVO_CHECK(!"DECOMPRESS_NONE");
        return E_FAILURE;
    }
    m_active = true;
    return E_SUCCESS;
}

void DecoderZ::Release() {
    // MapInflate may have released the stream already when the destructor calls this again; the
    // flag keeps inflateEnd from running twice.
    if (!m_active) return;
    if (m_mode == DECOMPRESS_ZLIB) inflateEnd(&m_stream);
    m_lz4.reset();
    m_active = false;
}

void DecoderZ::Reset() {
    m_ended = false;
    // A stream that was released or not yet started needs nothing more: the next Process call runs
    // Init.
    if (!m_active) return;
    if (m_mode == DECOMPRESS_ZLIB) {
        const int zError = inflateReset(&m_stream);
        CAVO_CHECK(zError == Z_OK);
    } else {
        m_lz4 = std::make_unique<LZ4Decode>();
    }
}

ResultCode DecoderZ::Process(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                             uint32_t flags) {
    const bool final = (flags & DECODE_FINAL) != 0;
    // Once the end was seen, an empty piece still succeeds with no output, while further input is
    // a data error.
    if (m_ended) {
        *outputSize = 0;
        if (*inputSize != 0) return E_DATA_ERROR;
        return E_SUCCESS;
    }
    if (!m_active && Init() != E_SUCCESS) {
        *inputSize = 0;
        *outputSize = 0;
        return E_FAILURE;
    }
    if (m_mode == DECOMPRESS_ZLIB) {
        return output != nullptr ? Inflate(input, inputSize, output, outputSize, final)
                                 : InflateDiscard(input, inputSize, outputSize, final);
    }
    if (output != nullptr) return m_lz4->Decode(input, inputSize, output, outputSize, final);
    return Lz4Discard(input, inputSize, outputSize, final);
}

ResultCode DecoderZ::Inflate(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                             bool final) {
    // zlib counts in 32-bit uInt, so a larger piece is handled in part and the sizes written back
    // tell the caller where to go on.
    const uInt in = static_cast<uInt>(std::min<size_t>(*inputSize, UINT_MAX));
    const uInt out = static_cast<uInt>(std::min<size_t>(*outputSize, UINT_MAX));
    m_stream.next_in = const_cast<Bytef*>(input);
    m_stream.avail_in = in;
    m_stream.next_out = output;
    m_stream.avail_out = out;
    const int z = inflate(&m_stream, final ? Z_FINISH : Z_NO_FLUSH);
    *inputSize = in - m_stream.avail_in;
    *outputSize = out - m_stream.avail_out;
    // The last piece all taken with room left, yet no stream end: the stream is cut short.
    return MapInflate(z, final, m_stream.avail_in != 0, !(in > 0 && out > 0 && !final),
                      final && m_stream.avail_in == 0 && m_stream.avail_out > 0);
}

ResultCode DecoderZ::MapInflate(int z, bool final, bool inputLeft, bool bufferErrorOk, bool truncated) {
    switch (z) {
        case Z_OK:
            return E_SUCCESS;
        // Z_BUF_ERROR means no progress or, with Z_FINISH, that the stream's end was not reached
        // in this call. A final piece that merely ran out of output room is therefore a success,
        // and the caller comes back with more room.
        case Z_BUF_ERROR:
            if (truncated) return E_DATA_ERROR;
            return bufferErrorOk ? E_SUCCESS : E_FAILURE;
        case Z_STREAM_END:
            // The end is accepted only in the final piece and with no input behind it. Releasing
            // at once frees the window for other streams before this object dies.
            if (!final || inputLeft) return E_DATA_ERROR;
            Release();
            m_ended = true;
            return E_SUCCESS;
        case Z_DATA_ERROR:
        case Z_NEED_DICT:
            return E_DATA_ERROR;
        default:
            return E_FAILURE;
    }
}

ResultCode DecoderZ::InflateDiscard(const uint8_t* input, size_t* inputSize, size_t* outputSize, bool final) {
    uint8_t scratch[kScratchSize];
    const uInt in = static_cast<uInt>(std::min<size_t>(*inputSize, UINT_MAX));
    size_t allowance = *outputSize;
    size_t produced = 0;
    m_stream.next_in = const_cast<Bytef*>(input);
    m_stream.avail_in = in;
    int z = Z_OK;
    // An allowance of 10000 is worked off in chunks of 4096, 4096 and 1808. With an allowance of 0
    // inflate is not called and z stays Z_OK.
    while (allowance > 0) {
        const uInt chunk = static_cast<uInt>(std::min(kScratchSize, allowance));
        m_stream.next_out = scratch;
        m_stream.avail_out = chunk;
        z = inflate(&m_stream, final ? Z_FINISH : Z_NO_FLUSH);
        const size_t gave = chunk - m_stream.avail_out;
        produced += gave;
        allowance -= gave;
        // With Z_FINISH a filled chunk gives Z_BUF_ERROR, so that code alone must not stop the
        // loop; a round without output does, or it would spin forever.
        if (z == Z_STREAM_END || (z != Z_OK && z != Z_BUF_ERROR) || gave == 0) break;
    }
    *inputSize = in - m_stream.avail_in;
    *outputSize = produced;
    // Bytes after the stream's end are not checked here: they come back as input after the end.
    return MapInflate(z, final, false, m_stream.avail_in == 0 || allowance == 0 || final,
                      final && m_stream.avail_in == 0 && allowance > 0);
}

ResultCode DecoderZ::Lz4Discard(const uint8_t* input, size_t* inputSize, size_t* outputSize, bool final) {
    uint8_t scratch[kScratchSize];
    const size_t available = *inputSize;
    size_t allowance = *outputSize;
    size_t consumed = 0;
    size_t produced = 0;
    ResultCode result = E_SUCCESS;
    // Each round offers all the input not yet consumed but only one scratch buffer of room. A
    // round without output ends the loop, since more rounds would bring nothing new.
    while (allowance > 0) {
        size_t in = available - consumed;
        size_t out = std::min(kScratchSize, allowance);
        result = m_lz4->Decode(input + consumed, &in, scratch, &out, final);
        consumed += in;
        produced += out;
        allowance -= out;
        if (result != E_SUCCESS || out == 0) break;
    }
    *inputSize = consumed;
    *outputSize = produced;
    if (result != E_SUCCESS) return result;
    if (m_lz4->Finished()) {
        if (!final) return E_DATA_ERROR;
        Release();
        m_ended = true;
    }
    return E_SUCCESS;
}

}  // namespace cavo
