// Opening an archive from fuzzed bytes and reading what it holds: every block entry through the
// archived-file layer, and every name of its listfile through the file API and the enumerator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/api/ZFile.h"

namespace {

void ReadAll(System_Grevo::IOStackHandle& file) {
    std::vector<uint8_t> buffer(65536);
    uint64_t offset = 0;
    // Odd sizes and offsets reach the one-sector cache as well as whole-sector reads.
    for (uint32_t size : {1u, 4095u, 65536u, 777u, 65536u, 65536u}) {
        uint32_t got = 0;
        if (!file.Read(buffer.data(), offset, size, &got) || got == 0) return;
        offset += got;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    using namespace System_Grevo;
    IORequest request{};
    IOStackHandle host;
    if (!OpenOnStack(IOFLAG_MEMORY, &request, &host)) return 0;
    if (size && !host.Write(data, 0, uint32_t(size))) return 0;
    host.SetSize(size);
    // The last byte picks the extended tables, as the caller's flags would.
    const uint32_t flags = 0x800 | (size && (data[size - 1] & 1) ? 0x400 : 0);
    ZFileArchiveHandle archive = 0;
    if (!ZFileOpenArchiveFromFile(&host, "fuzz.grv", 1, flags, &archive)) return 0;
    ArchiveRecord* record = GetArchivePtr(false, archive);
    const uint32_t count = record->BlockCount();
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        BlockEntry entry;
        if (!GetBlockEntry(record, &entry, i) || !(entry.flags & BLOCK_EXISTS)) continue;
        IOStackHandle file;
        if (OpenArchivedFile("Data\\fuzz.bin", record, 0, &entry, i, 0, &file)) ReadAll(file);
    }
    Quillmar::Grevo::Enumerator* e = nullptr;
    if (ZFileOpenArchiveEnumerator(nullptr, 0x17, archive, &e)) {
        char name[260];
        for (int n = 0, r; n < 64 && (r = e->Next(name, sizeof(name))) >= 2 && r <= 4; ++n) {
            ZFileFileHandle file = nullptr;
            if (r == 2 && ZFileOpenFileEx(name, 0u, archive, &file)) {
                std::vector<uint8_t> buffer(65536);
                uint32_t got = 0;
                ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got);
                ZFileCloseFile(file);
            }
        }
        ZFileCloseArchiveEnumerator(e);
    }
    ZFileCloseArchive(archive);
    return 0;
}
