// Patches that turn a base file into its next version: the legacy format (a 24-byte header) and the
// chunked format ("PTCH", "MD5_", "XFRM"), each carrying a copy or a "BSDIFF40" payload, raw or run-length
// encoded ("BSD0"). A patch object is parsed once and may be verified and applied any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Quillmar::Patch {

// A four-character tag as stored: its characters in file order, read as one little-endian word.
constexpr uint32_t MakeTag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t TAG_PTCH = MakeTag("PTCH");
constexpr uint32_t TAG_MD5 = MakeTag("MD5_");
constexpr uint32_t TAG_XFRM = MakeTag("XFRM");
constexpr uint32_t TAG_COPY = MakeTag("COPY");
constexpr uint32_t TAG_BSDP = MakeTag("BSDP");
constexpr uint32_t TAG_BSD0 = MakeTag("BSD0");
constexpr uint32_t TAG_CPOG = MakeTag("CPOG");
constexpr uint32_t TAG_COUP = MakeTag("COUP");

constexpr uint32_t kLegacyHeaderSize = 24;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kXfrmHeaderSize = 12;
constexpr uint32_t kBsdiffHeaderSize = 32;

// Where patch bytes not yet in memory come from.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint32_t GetSize() = 0;
    virtual bool Read(uint32_t position, void* destination, uint32_t size) = 0;
};

// The bytes of one patch; [0, loaded) are in data.
struct PatchBuffer {
    uint32_t loaded = 0;
    uint8_t* data = nullptr;
    uint32_t totalSize = 0;
    bool ownsData = false;
    IStream* source = nullptr;

    ~PatchBuffer();
    // Makes [0, offset + size) available; callers keep the span within totalSize.
    bool EnsureLoaded(uint32_t offset, uint32_t size);
};

// A span of bytes in memory.
struct MemoryBlock {
    const uint8_t* data;
    uint32_t size;
    bool ReadAt(uint32_t offset, void* destination, uint32_t size) const;
};

class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSourceSize() = 0;
    virtual uint32_t GetTargetSize() = 0;
    virtual uint32_t GetTransformType() = 0;
    virtual const char* GetTypeName() = 0;
    virtual const uint8_t* GetPayload(uint32_t* size) = 0;
    virtual uint32_t GetPayloadOffset() = 0;
    virtual bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
                       uint32_t targetCapacity) = 0;
    // False with the reason in *error when data is not the base the patch was made against.
    virtual bool Verify(const uint8_t* data, uint32_t size, std::string* error) = 0;
};

// Parses the patch in data (kept alive by the caller as long as the patch); null when it is none.
Patch* CreatePatch(const uint8_t* data, uint32_t size);
bool ApplyPatch(const uint8_t* patch, uint32_t patchSize, uint8_t* target, uint32_t targetCapacity,
                const uint8_t* source, uint32_t sourceSize);
// The chunked format's transform step over an "XFRM" chunk whose size field lies within its bytes.
bool ApplyTransform(const uint8_t* xfrmChunk, uint8_t* target, uint32_t targetCapacity, const uint8_t* source,
                    uint32_t sourceSize);

// The chunk walk from *offset to the chunk tagged wantedTag: *offset and chunkHeader {tag, size} describe
// it on success. "PTCH" is stepped over by 16 bytes, any other chunk by its size; size 0 ends the walk.
bool FindChunkInStream(PatchBuffer* source, uint32_t wantedTag, uint32_t* offset, uint32_t chunkHeader[2]);
bool FindChunkInMemory(const MemoryBlock& source, uint32_t wantedTag, uint32_t* offset,
                       uint32_t chunkHeader[2]);
// The same walk over any source of chunk headers: readHeader(at, header) reads the 8 bytes at offset at.
bool FindChunk(const std::function<bool(uint32_t at, uint8_t header[8])>& readHeader, uint32_t wantedTag,
               uint32_t* offset, uint32_t chunkHeader[2]);

// Applies a "BSDIFF40" payload; target receives exactly targetCapacity bytes, which must be the payload's
// target length. Every length and triple is checked before it is used.
bool ApplyBsdiff(const uint8_t* payload, uint32_t payloadSize, uint8_t* target, uint32_t targetCapacity,
                 const uint8_t* source, uint32_t sourceSize);

// Decodes the runs of a "BSD0" payload (input holds the length word first) into a block of the memory
// chain, zero past the last run; the caller frees it. Null for a damaged encoding.
uint8_t* DecodeRuns(const uint8_t* input, uint32_t inputSize, uint32_t bias, uint32_t* decodedSize);

}  // namespace Quillmar::Patch
