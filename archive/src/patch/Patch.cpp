/*
 * Parses binary patches of two formats and applies them to a source buffer to produce a target
 * buffer. CreatePatch looks for the chunked format first and falls back to the fixed legacy
 * header, returning a Patch that keeps the PatchBuffer and the values or offsets it has checked.
 * Apply picks a transform by tag: a plain copy, or ApplyBsdiff, preceded by DecodeRuns when the
 * payload is run-encoded. Verify is a separate step that Apply does not call. Bytes are reached
 * through EnsureLoaded, which extends a loaded prefix on demand.
 */
#include "archive/patch/Patch.h"

#include <zlib.h>

#include <cstring>

#include "../format/LittleEndian.h"
#include "base/Error.h"
#include "base/Hash.h"
#include "base/Memory.h"
#include "base/String.h"

namespace Quillmar::Patch {
namespace {

using System_Grevo::LittleEndian::Get32;

// A 32-bit sign-magnitude number: bit 31 the sign.
int64_t SignMagnitude(const uint8_t* p) {
    const uint32_t word = Get32(p);
    const int64_t magnitude = word & 0x7FFFFFFF;
    // 0x80000005 gives -5, and 0x80000000 gives 0. In 64 bits the negation cannot overflow.
    return word & 0x80000000 ? -magnitude : magnitude;
}

// Patches wholly in memory have nothing more to read.
class NullStream final : public IStream {
public:
    uint32_t GetSize() override { return 0; }
    bool Read(uint32_t, void*, uint32_t) override { return false; }
};

NullStream g_nullStream;

// Null data gives 0, which is also the CRC of an empty buffer.
uint32_t Crc32(const uint8_t* data, uint32_t size) { return data ? uint32_t(crc32(0, data, size)) : 0; }

// Chunk walk over any byte source that reads 8-byte headers.
template <typename ReadHeader>
bool WalkChunks(ReadHeader read, uint32_t wantedTag, uint32_t* offset, uint32_t chunkHeader[2]) {
    // Starts at the given offset and, on success, leaves it at the start of the chunk found. Each
    // step is at least one byte, so the walk moves forward until the reader refuses an offset.
    for (;;) {
        uint8_t bytes[8];
        if (!read(*offset, bytes)) return false;
        chunkHeader[0] = Get32(bytes);
        chunkHeader[1] = Get32(bytes + 4);
        if (chunkHeader[0] == wantedTag) return true;
        // The stored size counts the whole chunk, header included: a chunk at 16 with size 24
        // leads to 40. TAG_PTCH steps by its fixed size whatever its size field says.
        const uint32_t step = chunkHeader[0] == TAG_PTCH ? kPtchChunkSize : chunkHeader[1];
        // A zero step would loop forever, and a sum beyond 32 bits would wrap back to an earlier
        // chunk.
        if (step == 0 || uint64_t(*offset) + step > 0xFFFFFFFF) return false;
        *offset += step;
    }
}

// A chunk counts as found only when its fixed part lies within the patch.
bool FindFixedChunk(PatchBuffer* buffer, uint32_t tag, uint32_t* offset, uint32_t fixed, uint32_t header[2]) {
    return FindChunkInStream(buffer, tag, offset, header) && uint64_t(*offset) + fixed <= buffer->totalSize &&
           buffer->EnsureLoaded(*offset, fixed);
}

bool ApplyRunEncoded(const uint8_t* input, uint32_t inputSize, uint32_t bias, uint8_t* target,
                     uint32_t targetCapacity, const uint8_t* source, uint32_t sourceSize) {
    uint32_t decodedSize = 0;
    uint8_t* decoded = DecodeRuns(input, inputSize, bias, &decodedSize);
    if (!decoded) return false;
    // ApplyBsdiff keeps no pointer into the decoded block, so it can be freed whatever the
    // outcome.
    const bool ok = ApplyBsdiff(decoded, decodedSize, target, targetCapacity, source, sourceSize);
    Quillmar::Memory::Free(decoded);
    return ok;
}

// A patch with one fixed header followed by the payload. CreatePatch has checked that the patch is
// at least as long as the header, so the payload size cannot go below zero.
class LegacyPatch final : public Patch {
public:
    LegacyPatch(std::unique_ptr<PatchBuffer> buffer, uint32_t tag, uint32_t crc, uint32_t sourceSize,
                uint32_t targetSize)
        : m_buffer(std::move(buffer)),
          m_tag(tag),
          m_crc(crc),
          m_sourceSize(sourceSize),
          m_targetSize(targetSize) {}

    uint32_t GetSourceSize() override { return m_sourceSize; }
    uint32_t GetTargetSize() override { return m_targetSize; }
    uint32_t GetTransformType() override { return m_tag; }
    const char* GetTypeName() override { return "legacy"; }
    const uint8_t* GetPayload(uint32_t* size) override {
        *size = m_buffer->totalSize - kLegacyHeaderSize;
        if (!m_buffer->EnsureLoaded(kLegacyHeaderSize, *size)) return nullptr;
        // Points into the buffer, so the payload is valid only while the patch lives.
        return m_buffer->data + kLegacyHeaderSize;
    }
    uint32_t GetPayloadOffset() override { return kLegacyHeaderSize; }

    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
               uint32_t targetCapacity) override {
        // The transform runs only on the exact source the patch was made for, by size and CRC. The
        // target buffer may be larger than m_targetSize here, though ApplyBsdiff later wants an
        // exact fit.
        if (targetCapacity < m_targetSize || sourceSize != m_sourceSize || Crc32(source, sourceSize) != m_crc)
            return false;
        uint32_t payloadSize = 0;
        const uint8_t* payload = nullptr;
        switch (m_tag) {
            case TAG_COPY:
            case TAG_CPOG:
                payload = GetPayload(&payloadSize);
                if (!payload || payloadSize > targetCapacity) return false;
                // For these two tags the payload is itself the new content, and the source serves
                // only for the check above.
                if (payloadSize) std::memcpy(target, payload, payloadSize);
                return true;
            case TAG_BSDP:
            case TAG_BSD0:
                if (m_buffer->totalSize < kBsdiffHeaderSize) return false;
                payload = GetPayload(&payloadSize);
                if (!payload) return false;
                if (m_tag == TAG_BSDP)
                    return ApplyBsdiff(payload, payloadSize, target, targetCapacity, source, sourceSize);
                // In this format the length word before the runs is kLegacyHeaderSize larger than
                // the decoded size, hence the bias; the chunked format passes 0.
                return ApplyRunEncoded(payload, payloadSize, kLegacyHeaderSize, target, targetCapacity,
                                       source, sourceSize);
            default:
                return false;
        }
    }

    bool Verify(const uint8_t* data, uint32_t size, std::string* error) override {
        const uint32_t actual = Crc32(data, size);
        if (actual == m_crc) return true;
        char text[Quillmar::String::kPrintfBufferSize];
        Quillmar::String::Printf(text, sizeof(text), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_crc,
                                 actual);
        if (error) *error = text;
        return false;
    }

private:
    std::unique_ptr<PatchBuffer> m_buffer;
    uint32_t m_tag;
    // Apply compares it with the source, Verify with whatever bytes it is given.
    uint32_t m_crc;
    uint32_t m_sourceSize;
    uint32_t m_targetSize;
};

// Holds offsets of the three chunks instead of copied values. The getters read without further
// bounds checks because CreatePatch has already found each fixed part and the whole transform
// chunk inside the patch.
class V2Patch final : public Patch {
public:
    V2Patch(std::unique_ptr<PatchBuffer> buffer, uint32_t ptch, uint32_t md5, uint32_t xfrm)
        : m_buffer(std::move(buffer)),
          m_ptch(ptch),
          m_md5(md5),
          m_xfrm(xfrm),
          m_payloadOffset(xfrm + kXfrmHeaderSize) {}

    uint32_t GetSourceSize() override { return Get32(m_buffer->data + m_ptch + 8); }
    uint32_t GetTargetSize() override { return Get32(m_buffer->data + m_ptch + 12); }
    uint32_t GetTransformType() override { return Get32(m_buffer->data + m_xfrm + 8); }
    const char* GetTypeName() override { return "v2patch"; }
    const uint8_t* GetPayload(uint32_t* size) override {
        *size = Get32(m_buffer->data + m_xfrm + 4) - kXfrmHeaderSize;
        return m_buffer->data + m_payloadOffset;
    }
    uint32_t GetPayloadOffset() override { return m_payloadOffset; }

    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
               uint32_t targetCapacity) override {
        // Works from the transform chunk and the sizes passed in; the digest is left to Verify.
        return ApplyTransform(m_buffer->data + m_xfrm, target, targetCapacity, source, sourceSize);
    }

    bool Verify(const uint8_t* data, uint32_t size, std::string* error) override {
        uint8_t actual[16];
        // Null data is hashed as zero bytes, whatever size says.
        Quillmar::Hash::ComputeMD5(actual, data, data ? size : 0);
        const uint8_t* expected = m_buffer->data + m_md5 + 8;
        if (std::memcmp(actual, expected, 16) == 0) return true;
        // Sixteen bytes make 32 hex digits, plus the terminator.
        char expectedHex[33];
        char actualHex[33];
        Quillmar::String::DigestToHex(expected, expectedHex);
        Quillmar::String::DigestToHex(actual, actualHex);
        char text[Quillmar::String::kPrintfBufferSize];
        Quillmar::String::Printf(text, sizeof(text), "(MD5 mismatch: expected 0x%s, actual 0x%s.)",
                                 expectedHex, actualHex);
        if (error) *error = text;
        return false;
    }

private:
    std::unique_ptr<PatchBuffer> m_buffer;
    uint32_t m_ptch;
    uint32_t m_md5;
    uint32_t m_xfrm;
    uint32_t m_payloadOffset;
};

// Maps the code byte of the legacy header to the tags the chunked format stores directly. Zero
// means an unknown code, for which CreatePatch gives up.
uint32_t LegacyTag(uint8_t code) {
    switch (code) {
        case 1:
            return TAG_COPY;
        case 2:
            return TAG_BSDP;
        case 4:
            return TAG_BSD0;
        case 16:
            return TAG_CPOG;
        case 32:
            return TAG_COUP;
        default:
            return 0;
    }
}

}  // namespace

PatchBuffer::~PatchBuffer() {
    // Buffers set up over a caller's memory must keep ownsData false.
    if (ownsData) Quillmar::Memory::Free(data);
}

// Loaded bytes form one unbroken prefix of the patch. With 100 loaded, a request for 50 bytes at
// 300 reads the 250 bytes from 100 on, and loaded becomes 350. The data block must therefore have
// room for totalSize bytes.
bool PatchBuffer::EnsureLoaded(uint32_t offset, uint32_t size) {
    const uint64_t end = uint64_t(offset) + size;
    if (end > totalSize) return false;
    if (end <= loaded) return true;
    // A failed read leaves loaded unchanged, so the same range can be asked for again.
    if (!source || !source->Read(loaded, data + loaded, uint32_t(end - loaded))) return false;
    loaded = uint32_t(end);
    return true;
}

bool MemoryBlock::ReadAt(uint32_t offset, void* destination, uint32_t count) const {
    // The sum is taken in 64 bits, so a large offset cannot wrap past the check. On failure the
    // destination is untouched.
    if (uint64_t(offset) + count > size) return false;
    std::memcpy(destination, data + offset, count);
    return true;
}

bool FindChunkInStream(PatchBuffer* source, uint32_t wantedTag, uint32_t* offset, uint32_t chunkHeader[2]) {
    return WalkChunks(
        [source](uint32_t at, uint8_t* bytes) {
            if (uint64_t(at) + 8 > source->totalSize || !source->EnsureLoaded(at, 8)) return false;
            std::memcpy(bytes, source->data + at, 8);
            return true;
        },
        wantedTag, offset, chunkHeader);
}

bool FindChunkInMemory(const MemoryBlock& source, uint32_t wantedTag, uint32_t* offset,
                       uint32_t chunkHeader[2]) {
    return WalkChunks([&source](uint32_t at, uint8_t* bytes) { return source.ReadAt(at, bytes, 8); },
                      wantedTag, offset, chunkHeader);
}

// The callback has to refuse offsets beyond its data; the walk has no other way to learn where the
// chunks end.
bool FindChunk(const std::function<bool(uint32_t at, uint8_t header[8])>& readHeader, uint32_t wantedTag,
               uint32_t* offset, uint32_t chunkHeader[2]) {
    return WalkChunks(readHeader, wantedTag, offset, chunkHeader);
}

// Returns null for a patch that fits neither format; otherwise the caller owns the result. The
// patch bytes are not copied, so data must outlive the returned object.
Patch* CreatePatch(const uint8_t* data, uint32_t size) {
    auto buffer = std::make_unique<PatchBuffer>();
    // The whole patch counts as loaded, so EnsureLoaded has no need to ask the null stream.
    buffer->loaded = size;
    buffer->totalSize = size;
    buffer->data = const_cast<uint8_t*>(data);
    buffer->source = &g_nullStream;

    // The error text only decides whether the next format is tried; the caller gets null either way.
    const char* error = nullptr;
    uint32_t header[2];
    uint32_t ptch = 0;
    if (data && FindFixedChunk(buffer.get(), TAG_PTCH, &ptch, kPtchChunkSize, header)) {
        // Each search starts at the chunk found before it, so the order has to be TAG_PTCH,
        // TAG_MD5, TAG_XFRM. Once TAG_PTCH is found, a missing later chunk sets error, and the
        // legacy format is not tried.
        uint32_t md5 = ptch;
        uint32_t xfrm = 0;
        if (!FindFixedChunk(buffer.get(), TAG_MD5, &md5, kMd5ChunkSize, header)) {
            error = "New style patch - couldn't find MD5 chunk";
        } else {
            xfrm = md5;
            // The declared chunk size must cover the header and end within the patch; V2Patch and
            // ApplyTransform take the payload size from it unchecked.
            if (!FindFixedChunk(buffer.get(), TAG_XFRM, &xfrm, kXfrmHeaderSize, header) ||
                header[1] < kXfrmHeaderSize || uint64_t(xfrm) + header[1] > size) {
                error = "New style patch - couldn't find transform chunk";
            } else {
                return new V2Patch(std::move(buffer), ptch, md5, xfrm);
            }
        }
    }
    if (!error) {
        if (!data || size < kLegacyHeaderSize) {
            // From here the bytes are read as a legacy header: its own size in two bytes, low byte
            // first, then version and transform code, then CRC, source size and target size.
            error = "Failed to read old-style header - too short?";
        } else if ((data[0] | data[1] << 8) != kLegacyHeaderSize) {
            error = "Old style patch - header size mismatch";
        } else if (data[2] != 4) {
            error = "Old style patch - version mismatch";
        } else if (LegacyTag(data[3]) == 0) {
            error = "Old style patch - Invalid flag for transform type";
        } else {
            return new LegacyPatch(std::move(buffer), LegacyTag(data[3]), Get32(data + 4), Get32(data + 8),
                                   Get32(data + 12));
        }
    }
    return nullptr;
}

bool ApplyPatch(const uint8_t* patch, uint32_t patchSize, uint8_t* target, uint32_t targetCapacity,
                const uint8_t* source, uint32_t sourceSize) {
    std::unique_ptr<Patch> parsed(CreatePatch(patch, patchSize));
    // True says that the transform ran to its end; the result has not been compared with a
    // checksum.
    return parsed && parsed->Apply(source, sourceSize, target, targetCapacity);
}

// Takes the payload length from the chunk itself, so the chunk must lie wholly in memory and its
// size field must be at least kXfrmHeaderSize, or the subtraction wraps.
bool ApplyTransform(const uint8_t* xfrmChunk, uint8_t* target, uint32_t targetCapacity, const uint8_t* source,
                    uint32_t sourceSize) {
    const uint32_t payloadSize = Get32(xfrmChunk + 4) - kXfrmHeaderSize;
    const uint32_t tag = Get32(xfrmChunk + 8);
    const uint8_t* payload = xfrmChunk + kXfrmHeaderSize;
    switch (tag) {
        case TAG_BSD0:
            return ApplyRunEncoded(payload, payloadSize, 0, target, targetCapacity, source, sourceSize);
        case TAG_BSDP:
            return ApplyBsdiff(payload, payloadSize, target, targetCapacity, source, sourceSize);
        case TAG_COUP:
            return false;
        case TAG_COPY:
            // Here a copy means that the target equals the source and the payload is ignored,
            // unlike LegacyPatch, which copies the payload. Unequal sizes leave the switch and set
            // the error below, as an unknown tag does.
            if (targetCapacity == sourceSize) {
                if (sourceSize) std::memcpy(target, source, sourceSize);
                return true;
            }
            break;
        default:
            break;
    }
    char text[Quillmar::String::kPrintfBufferSize];
    Quillmar::String::Printf(text, sizeof(text), "%s - apply patch error %u %u %u %u",
                             "Quillmar::Patch::ApplyTransform", tag, payloadSize, targetCapacity, sourceSize);
    Quillmar::Error::SetError(1006, text, Quillmar::Error::CATEGORY_ARCHIVE);
    return false;
}

// Expands a length word followed by runs. A control byte with the high bit set is followed by
// literal bytes, a clear one stands for zeros, and the low seven bits plus one give the count:
// 0x82 copies 3 bytes and 0x04 yields 5 zeros. The caller frees the block, and decodedSize is set
// only on success.
uint8_t* DecodeRuns(const uint8_t* input, uint32_t inputSize, uint32_t bias, uint32_t* decodedSize) {
    if (inputSize < 4) return nullptr;
    const uint32_t word = Get32(input);
    // Otherwise the subtraction would wrap to a huge size.
    if (word < bias) return nullptr;
    const uint32_t size = word - bias;
    // Each control byte yields at most 128 bytes; a length beyond that the runs can never reach.
    if (uint64_t(size) > uint64_t(inputSize - 4) * 128) return nullptr;
    // One byte is requested for an empty result, since a null return means failure.
    auto* block =
        static_cast<uint8_t*>(Quillmar::Memory::AllocateEx(size ? size : 1, Quillmar::Memory::FLAG_ZERO, ""));
    if (!block) return nullptr;
    // Zeroed up front, so a block whose runs end early holds zeros past them.
    std::memset(block, 0, size);
    uint32_t produced = 0;
    for (uint32_t pos = 4; pos < inputSize;) {
        const uint8_t c = input[pos++];
        uint32_t count = (c & 0x7Fu) + 1;
        const bool literal = c & 0x80;
        // A literal run reaching past the input is malformed, and the block is freed before giving
        // up.
        if (literal && count > inputSize - pos) {
            Quillmar::Memory::Free(block);
            return nullptr;
        }
        const uint32_t room = size - produced;
        // Output beyond the declared size is dropped: with room for 2, a run of 5 writes 2.
        const uint32_t written = count < room ? count : room;
        if (literal) {
            std::memcpy(block + produced, input + pos, written);
            // Advances by the full count even if fewer bytes were written, so the next control
            // byte is read from the right place.
            pos += count;
        }
        produced += written;
    }
    *decodedSize = size;
    return block;
}

// Rebuilds the target from three uncompressed blocks after the header: control triples,
// differences and extra bytes. Source and target must not overlap, since source bytes are read
// after parts of the target are written. A false result can leave the target partly filled.
bool ApplyBsdiff(const uint8_t* payload, uint32_t payloadSize, uint8_t* target, uint32_t targetCapacity,
                 const uint8_t* source, uint32_t sourceSize) {
    if (payloadSize < kBsdiffHeaderSize || std::memcmp(payload, "BSDIFF40", 8) != 0) return false;
    // The three lengths start 8 bytes apart, and only the first four bytes of each are read.
    const int64_t controlLength = SignMagnitude(payload + 8);
    const int64_t diffLength = SignMagnitude(payload + 16);
    const int64_t targetLength = SignMagnitude(payload + 24);
    // The lengths are summed in 64 bits, so they cannot wrap past the payload size. The target
    // buffer must match the stored length exactly; a larger one is refused.
    if (controlLength < 0 || diffLength < 0 || kBsdiffHeaderSize + controlLength + diffLength > payloadSize ||
        targetLength != int64_t(targetCapacity))
        return false;
    const uint8_t* control = payload + kBsdiffHeaderSize;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + diffLength;
    // The extra block has no length field; it is whatever the other two leave.
    const int64_t extraLength = int64_t(payloadSize) - kBsdiffHeaderSize - controlLength - diffLength;
    int64_t controlPos = 0, diffPos = 0, extraPos = 0;
    int64_t newPos = 0, oldPos = 0;
    while (newPos < targetLength) {
        // Each triple uses up 12 control bytes, so even triples that produce nothing cannot keep
        // the loop running forever.
        if (controlPos + 12 > controlLength) return false;
        const int64_t add = SignMagnitude(control + controlPos);
        const int64_t more = SignMagnitude(control + controlPos + 4);
        const int64_t seek = SignMagnitude(control + controlPos + 8);
        controlPos += 12;
        // The counts are checked against both the room left in the target and the bytes left in
        // the difference block before anything is copied.
        if (add < 0 || newPos + add > targetLength || add > diffLength - diffPos) return false;
        std::memcpy(target + newPos, diff + diffPos, size_t(add));
        diffPos += add;
        for (int64_t i = 0; i < add; ++i) {
            const int64_t at = oldPos + i;
            // Differences are added modulo 256, so 0xFF on a source byte 0x05 gives 0x04.
            // Positions outside the source count as zero, and the difference byte stands alone;
            // oldPos may be negative after a backward seek.
            if (at >= 0 && at < int64_t(sourceSize))
                target[newPos + i] = uint8_t(target[newPos + i] + source[at]);
        }
        newPos += add;
        if (more < 0 || newPos + more > targetLength || more > extraLength - extraPos) return false;
        std::memcpy(target + newPos, extra + extraPos, size_t(more));
        extraPos += more;
        newPos += more;
        // The seek counts from the end of the source range just used, and extra bytes do not move
        // the source position. The triple 10, 4, -6 advances newPos by 14 and oldPos by 4.
        oldPos += add + seek;
    }
    // The target is full by now, but leftover bytes in a block show that the patch does not fit
    // together, so it still fails.
    return controlPos == controlLength && diffPos == diffLength && extraPos == extraLength;
}

}  // namespace Quillmar::Patch
