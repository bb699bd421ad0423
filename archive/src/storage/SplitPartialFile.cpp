// The split partial file: the data at their own offsets in the file itself, header and bitfield in a
// ".meta" companion that is rewritten after every chunk write.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/storage/PartialFile.h"
#include "base/File.h"

namespace Quillmar::Storage {

namespace {

// False means the size could not be read and is left unset; Open treats that like a wrong size.
bool SizeOf(File::StreamRecord* file, uint64_t* size) {
    File::FileInfo info;
    if (!File::GetFileInfo(file, &info)) return false;
    *size = info.m_size;
    return true;
}

}  // namespace

// Builds header and bitfield in memory and writes them over the companion from offset 0. Without
// the lock it writes nothing and still returns true. A null bits gives a header alone.
bool SplitPartialFile::WriteMetaFile(File::StreamRecord* meta, Locking* lock, uint64_t size,
                                     uint32_t chunkSize, int32_t tag, const Bitfield* bits) {
    if (!PrepareBitfieldWrite(lock)) return true;
    std::vector<uint8_t> image(kHeaderSize + (bits ? bits->m_byteCount : 0));
    WriteMetaHeader(MetaHeader{size, tag, chunkSize}, image.data());
    for (uint32_t i = 0; bits && i < bits->m_byteCount; ++i)
        image[kHeaderSize + i] = __atomic_load_n(&bits->m_bits[i], __ATOMIC_ACQUIRE);
    bool ok = File::WriteAt(meta, image.data(), 0, kHeaderSize);
    if (image.size() > kHeaderSize)
        ok = File::WriteAt(meta, image.data() + kHeaderSize, kHeaderSize,
                           uint32_t(image.size() - kHeaderSize)) &&
             ok;
    // Cuts off what a longer earlier version left behind. The call stands before "&& ok" so that
    // it runs even after a failed write, while the failure is kept in the result.
    ok = File::SetSize(meta, image.size()) && ok;
    lock->Touch();
    return ok;
}

// Opens data and companion, and writes a fresh companion when it is absent, has the wrong size or
// no longer fits the data. Each failed attempt closes both files before waiting. The lock stays
// with this function through the attempts and is released here if none succeeds.
PartialFileBase* SplitPartialFile::Open(File::LayerRef& stack, const char* path, uint64_t size, int32_t tag,
                                        File::PreallocateOptions* options) {
    if (!path) return nullptr;
    const std::string metaPath = std::string(path) + ".meta";
    Locking lock;
    lock.m_path = std::string(path) + ".lock";
    lock.m_handle = Locking::CreateLockFile(lock.m_path.c_str());
    uint32_t chunks = 0;
    if (!ChunkCountOf(size, kDefaultChunkSize, &chunks)) {
        lock.Release();
        return nullptr;
    }
    // For 40000 bytes in 16384-byte chunks this is kHeaderSize plus 1. A companion of another
    // length cannot hold this bitfield and is rewritten.
    const uint64_t metaSize = kHeaderSize + (uint64_t(chunks) + 7) / 8;
    for (uint32_t attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (options && options->m_result == File::PREALLOCATE_RESULT_CANCELLED) break;
        File::StreamRecord* data = nullptr;
        File::StreamRecord* meta = nullptr;
        bool ok = File::OpenInStack(stack, path, 0x620f, 0, &data) && data;
        // Checked before the companion is opened below, while its absence can still be seen.
        bool rewrite = ok && File::GetFileTypeInStack(stack, metaPath.c_str()) == File::FILE_TYPE_NONE;
        uint64_t current = 0;
        // A data file of the wrong size is brought to the full size at once, so chunks can be
        // written at their own offsets. Its old bitfield no longer describes it, hence the
        // rewrite.
        if (ok && (!SizeOf(data, &current) || current != size)) {
            File::PreallocateOptions prealloc = options ? *options : File::PreallocateOptions();
            prealloc.m_size = int64_t(size);
            File::Preallocate(data, &prealloc);
            if (options) options->m_result = prealloc.m_result;
            ok = File::SetSize(data, size);
            rewrite = true;
        }
        ok = ok && File::OpenInStack(stack, metaPath.c_str(), 0x20f, 0, &meta) && meta;
        if (ok) {
            Bitfield* empty = GetBitfieldFactory()->Create(chunks);
            uint64_t currentMeta = 0;
            if (!SizeOf(meta, &currentMeta) || currentMeta != metaSize) rewrite = true;
            // The empty bitfield marks every chunk missing. Failing to create it matters only when
            // a rewrite is needed.
            if (rewrite) ok = empty && WriteMetaFile(meta, &lock, size, kDefaultChunkSize, tag, empty);
            GetBitfieldFactory()->Destroy(empty);
        }
        if (ok) {
            auto* p = new SplitPartialFile(size, tag, data, meta);
            p->m_lock = lock;
            p->LoadMeta();
            return p;
        }
        if (meta) File::Close(meta);
        if (data) File::Close(data);
        StorageSleep(kOpenWaitsMs[attempt]);
    }
    lock.Release();
    return nullptr;
}

SplitPartialFile::SplitPartialFile(uint64_t size, int32_t tag, File::StreamRecord* file,
                                   File::StreamRecord* metaFile)
    : PartialFileBase(size, tag), m_file(file), m_metaFile(metaFile) {}

SplitPartialFile::~SplitPartialFile() { Close(); }

// The meta header is taken only when it describes this file as this system writes it (the bitfield is
// sized for 16384-byte chunks of the opener's size); anything else keeps the fresh, empty bitfield.
void SplitPartialFile::LoadMeta() {
    IBitfieldFactory* factory = GetBitfieldFactory();
    uint32_t chunks = 0;
    ChunkCountOf(m_size, kDefaultChunkSize, &chunks);
    m_bitfield = factory->Create(chunks);
    if (!m_bitfield) m_bitfield = factory->Create(chunks);
    uint8_t raw[kHeaderSize];
    MetaHeader h{};
    auto magnitude = [](int32_t v) { return v < 0 ? -int64_t(v) : int64_t(v); };
    if (m_bitfield && File::ReadAt(m_metaFile, raw, 0, kHeaderSize) && ParseMetaHeader(raw, &h) &&
        h.size == m_size && h.chunkSize == kDefaultChunkSize && magnitude(h.tag) == magnitude(m_tag) &&
        m_bitfield->m_byteCount > 0) {
        // The bits are read into a separate buffer first, so a failed read leaves the bitfield
        // empty and not half filled.
        std::vector<uint8_t> bytes(m_bitfield->m_byteCount);
        if (File::ReadAt(m_metaFile, bytes.data(), kHeaderSize, uint32_t(bytes.size()))) {
            std::memcpy(m_bitfield->m_bits, bytes.data(), bytes.size());
            // Tags are compared without their sign, so the one stored in the file may differ from
            // the opener's. It is adopted here and goes back unchanged when the companion is
            // rewritten.
            m_tag = h.tag;
        }
    }
    RecomputeComplete();
}

bool SplitPartialFile::Fetch(void* buffer, uint64_t offset, uint64_t size) {
    if (!m_file || !CheckRange(offset, size)) return false;
    if (!m_complete && !IsRangeLocal(offset, size)) return false;
    return ReadRange(m_file, buffer, offset, size);
}

// Follows the same rules as the single-file form, with whole chunks from a boundary and a short
// one just at the end. The difference is that the companion is written on each call and not after
// an interval, so the result also covers that write.
bool SplitPartialFile::WriteChunks(const void* data, uint64_t offset, int32_t size) {
    const uint64_t c = uint32_t(m_chunkSize);
    if (!m_file || size <= 0 || !m_bitfield || offset % c != 0 || !CheckRange(offset, uint64_t(size)))
        return false;
    if (uint64_t(size) % c != 0 && offset + uint64_t(size) != m_size) return false;
    {
        std::lock_guard<std::mutex> guard(m_fileLock);
        if (!Storage::WriteRange(m_file, data, offset, uint64_t(size))) return false;
    }
    for (uint64_t i = offset / c, last = (offset + uint64_t(size) - 1) / c; i <= last; ++i)
        m_bitfield->Set(i);
    return Flush();
}

// The data is flushed before the companion is written, so that the bitfield on disk does not claim
// chunks whose data could still be lost. If the data flush fails, the companion keeps its former
// content.
bool SplitPartialFile::Flush() {
    if (!m_file || !m_metaFile) return false;
    RecomputeComplete();
    {
        std::lock_guard<std::mutex> files(m_fileLock);
        if (!File::Flush(m_file)) return false;
    }
    // The first m_fileLock scope has ended by now, so the two locks are taken in the order state,
    // then file, as in the single-file form.
    std::lock_guard<std::mutex> state(m_stateLock);
    std::lock_guard<std::mutex> files(m_fileLock);
    return WriteMetaFile(m_metaFile, &m_lock, m_size, uint32_t(m_chunkSize), m_tag, m_bitfield);
}

// The order matters: Flush needs the files, the bitfield and the lock, so they are given up after
// it, the lock last. The pointers are cleared, which makes a second call harmless, such as the one
// from the destructor.
bool SplitPartialFile::Close() {
    if (m_file) Flush();
    if (m_file) File::Close(m_file);
    if (m_metaFile) File::Close(m_metaFile);
    m_file = m_metaFile = nullptr;
    GetBitfieldFactory()->Destroy(m_bitfield);
    m_bitfield = nullptr;
    m_lock.Release();
    return true;
}

}  // namespace Quillmar::Storage
