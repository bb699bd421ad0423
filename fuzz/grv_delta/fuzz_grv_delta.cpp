// Archives stacked from fuzzed bytes (each a 32-bit little-endian length and its bytes, the last one taking
// what is left; priorities rising): every name of the top archive's listfile is read through the delta
// layer, which parses the patch header and the patch, finds the base in the archives below and applies
// the chain.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/api/ZFile.h"

namespace {

bool OpenFromBytes(const uint8_t* data, size_t size, uint32_t priority, ZFileArchiveHandle* out) {
    using namespace System_Grevo;
    IORequest request{};
    IOStackHandle host;
    if (!OpenOnStack(IOFLAG_MEMORY, &request, &host)) return false;
    if (size && !host.Write(data, 0, uint32_t(size))) return false;
    host.SetSize(size);
    return ZFileOpenArchiveFromFile(&host, "fuzz.grv", priority, 0x800, out);
}

// A whole read (patched straight into the buffer), then a partial one (from a patched copy).
void ReadPatched(ZFileArchiveHandle archive, const char* name) {
    ZFileFileHandle file = nullptr;
    if (!ZFileOpenFileEx(name, 0u, archive, &file)) return;
    const uint64_t size = ZFileGetFileSize(file);
    if (size <= (1u << 20)) {
        std::vector<uint8_t> buffer(size_t(size) + 16);
        uint32_t got = 0;
        ZFileReadFile(file, buffer.data(), uint32_t(size), &got);
        ZFileSetFilePointer(file, int64_t(size / 2));
        ZFileReadFile(file, buffer.data(), 16, &got);
    }
    ZFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<ZFileArchiveHandle> archives;
    while (size >= 4 && archives.size() < 4) {
        uint32_t length =
            uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        data += 4;
        size -= 4;
        if (length > size || archives.size() == 3) length = uint32_t(size);
        ZFileArchiveHandle handle = 0;
        if (!OpenFromBytes(data, length, uint32_t(archives.size()) + 1, &handle)) break;
        archives.push_back(handle);
        data += length;
        size -= length;
    }
    Quillmar::Grevo::Enumerator* e = nullptr;
    if (!archives.empty() && ZFileOpenArchiveEnumerator(nullptr, 0x3, archives.back(), &e)) {
        char name[260];
        for (int n = 0; n < 16 && e->Next(name, sizeof(name)) == 2; ++n) ReadPatched(archives.back(), name);
        ZFileCloseArchiveEnumerator(e);
    }
    for (auto it = archives.rbegin(); it != archives.rend(); ++it) ZFileCloseArchive(*it);
    return 0;
}
