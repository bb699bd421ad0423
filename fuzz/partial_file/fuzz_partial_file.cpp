// The partial-file forms over fuzzed bytes: the two header parsers, then a "ptv3" file image and a
// "PARTIAL1" meta image opened from disk and queried. The input starts with a control block: the
// logical size (3 bytes, at most 64 KiB) and the tag (4 bytes); the rest is the file image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "archive/storage/PartialFile.h"
#include "base/File.h"

using namespace Quillmar::Storage;

namespace {

// A folder of its own, removed at exit; kept in static storage that outlives the exit handlers.
const char* Folder() {
    static char folder[4096];
    if (!folder[0]) {
        std::string dir = (std::filesystem::temp_directory_path() / "vorn-fuzz-partial-XXXXXX").string();
        if (dir.size() >= sizeof(folder) || !mkdtemp(dir.data())) std::abort();
        std::memcpy(folder, dir.c_str(), dir.size() + 1);
        std::atexit([] { std::filesystem::remove_all(folder); });
    }
    return folder;
}

void WriteImage(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void Probe(PartialFileBase* p, uint64_t size) {
    if (!p) return;
    ChunkRun run{0, size, 0, false};
    p->SkipLocal(run);
    p->MeasureMissing(run);
    p->AlignRun(run);
    p->FindMissingRun(0, size, run);
    p->CountLocalBytes(size / 3, size);
    p->GetLocalBytes();
    uint8_t buffer[64];
    p->Fetch(buffer, size / 2, size - size / 2 < sizeof(buffer) ? size - size / 2 : sizeof(buffer));
    p->MarkWritten(int64_t(size / 5), 100);
    p->MarkMissing(size / 7, 20000);
    delete p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No waits between open attempts, and flushes that do not wait for the disk.
    static const bool quiet = [] {
        SetStorageClock({nullptr, nullptr, [](uint32_t) {}});
        static Quillmar::File::LayerTable noFlush{};
        noFlush.m_slots[Quillmar::File::OP_FLUSH / 4] = [](Quillmar::File::LayerRef*,
                                                           Quillmar::File::Request*) { return true; };
        Quillmar::File::PushLayer(&noFlush);
        return true;
    }();
    (void)quiet;
    if (size >= kHeaderSize) {
        Ptv3Trailer t{};
        MetaHeader h{};
        if (ParsePtv3Trailer(data + size - kHeaderSize, &t)) {
            uint64_t onDisk = 0;
            Ptv3FileSize(t.size, t.chunkSize, &onDisk);
        }
        ParseMetaHeader(data, &h);
    }
    if (size < 8 || size > (1u << 20)) return 0;
    const uint64_t logical =
        (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) % (1u << 16);
    const int32_t tag = int32_t(uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 |
                                uint32_t(data[7]) << 24);
    Quillmar::File::LayerRef stack;
    Quillmar::File::GetCurrentStack(&stack);

    const std::string single = std::string(Folder()) + "/single";
    WriteImage(single, data + 8, size - 8);
    Probe(PartialFile::Open(stack, single.c_str(), logical, tag, nullptr), logical);

    const std::string split = std::string(Folder()) + "/split";
    WriteImage(split + ".meta", data + 8, size - 8);
    std::filesystem::remove(split);
    Probe(SplitPartialFile::Open(stack, split.c_str(), logical, tag, nullptr), logical);
    return 0;
}
