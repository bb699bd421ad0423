// One range request over several files' adjacent spans, whatever their headers claim: the input's head
// gives the count of files and the pool, which files are keyed as their own headers would key them, the
// range's piece sizes and the spans' lengths; the rest is the range's bytes. Each file's part streams through
// the range's stream into a file, its frames fanned out over a small pool, and must end as its bytes decode
// in order on their own: both succeed with the same bytes, or both fail. A stream that waits for itself
// hangs, which the fuzzer reports.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cavo/containerlessupdate.h"
#include "cavo/containerlessupdate_datasink.h"
#include "cavo/decoder.h"
#include "cavo/framefanout.h"
#include "cavo/memorybufferhandler.h"
#include "decoder_inputs.h"
#include "vtl/md5.h"

namespace {

using fuzz::Ring;
using fuzz::Splits;

// A pool whose budget small frames fill at once, and one that takes most.
cavo::FramePool& Pool(bool small) {
    static cavo::FramePool* pools[2] = {new cavo::FramePool(3, uint64_t{4} << 20),
                                        new cavo::FramePool(2, uint64_t{256} << 10)};
    return *pools[small ? 1 : 0];
}

// The files' folder, made at the first input and removed at the end.
const std::string& Folder() {
    static const struct Made {
        Made()
            : path(std::filesystem::temp_directory_path() /
                   ("fuzz_range_splitter." + std::to_string(std::random_device()()))) {
            std::filesystem::create_directories(path);
        }
        ~Made() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    } folder;
    return folder.path;
}

// The E-key a span's own header gives it: the digest of its frame table, or of all of it without one.
cavo::Key OwnKey(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    vtl::MD5::Compute(digest, data, size);
    if (size >= 12 && std::memcmp(data, "VFRM", 4) == 0) {
        const uint32_t h =
            uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
        if (h != 0 && h <= size) vtl::MD5::Compute(digest, data, h);
    }
    return cavo::Key(digest, 16);
}

// A span decoded in order as a download decodes a file alone: verified, the end given with the last bytes,
// and no byte left over. False on any failure.
bool DecodeAlone(const uint8_t* data, size_t size, const cavo::EncodedObject& expected, std::string* out) {
    cavo::Decoder decoder(&Ring(), nullptr);
    if (expected.eKey.size == 16 &&
        decoder.SetEKey(expected.eKey, expected.encodedSize, expected.decodedSize) != cavo::E_SUCCESS)
        return false;
    uint8_t piece[1 << 16];
    for (size_t pos = 0;;) {
        size_t in = size - pos;
        size_t made = sizeof piece;
        if (decoder.Decode(data + pos, &in, piece, &made, cavo::DECODE_VERIFY | cavo::DECODE_FINAL) !=
            cavo::E_SUCCESS)
            return false;
        out->append(reinterpret_cast<const char*>(piece), made);
        pos += in;
        if (out->size() > (size_t{64} << 20)) return false;
        if (in == 0 && made == 0) return pos == size;
    }
}

struct File {
    cavo::InstallEntry entry;
    cavo::FileSource from;
    std::unique_ptr<cavo::FileBufferHandler> target;
    bool decodes = false;
    std::string plain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const size_t count = 1 + (data[0] & 7);
    const bool smallPool = (data[0] & 8) != 0;
    const uint8_t keyed = data[1];
    Splits splits{uint32_t{data[2]} << 8 | data[3]};
    const size_t feedLimit = size_t{1} << (data[4] & 15);
    data += 5;
    size -= 5;
    if (size < 2 * (count - 1)) return 0;
    // Every span but the last has its length in two bytes; the last takes what is left.
    std::vector<size_t> lengths;
    for (size_t i = 0; i + 1 < count; ++i) lengths.push_back(size_t{data[2 * i]} << 8 | data[2 * i + 1]);
    data += 2 * (count - 1);
    size -= 2 * (count - 1);

    std::deque<File> files;
    std::vector<cavo::RunFile> runs;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = i + 1 < count ? std::min(lengths[i], size - at) : size - at;
        File& file = files.emplace_back();
        file.from.inArchive = true;
        file.from.span = cavo::Span{at, length};
        if ((keyed >> i & 1) != 0 && length != 0) {
            file.from.archived.eKey = OwnKey(data + at, length);
            file.from.archived.encodedSize = length;
        }
        file.decodes = DecodeAlone(data + at, length, file.from.archived, &file.plain);
        // What the file must hash to: its bytes in order, or (when they fail) nothing it could give.
        uint8_t digest[16];
        vtl::MD5::Compute(digest, file.plain.data(), file.plain.size());
        if (!file.decodes) digest[0] ^= 1;
        file.entry.ckey = cavo::Key(digest, 16);
        file.entry.csize = file.plain.size();
        file.target =
            std::make_unique<cavo::FileBufferHandler>(Folder() + "/" + std::to_string(i), false, true);
        runs.push_back({&file.entry, &file.from, file.target.get(), cavo::E_SUCCESS});
        at += length;
    }

    auto sink = qmr::make_intrusive<cavo_ContainerlessUpdate::DownloadDataSink>(nullptr, cavo::Key());
    {
        const std::unique_ptr<cavo::RunStream> stream =
            cavo::MakeRunStream(sink.get(), &Ring(), runs.data(), runs.size(), nullptr, &Pool(smallPool));
        size_t pos = 0;
        do {
            const size_t in = std::min(splits.Next(feedLimit), size - pos);
            stream->Feed(data + pos, in, pos + in == size);
            pos += in;
        } while (pos < size);
        stream->Finish(true);
    }
    for (size_t i = 0; i < count; ++i) {
        if ((runs[i].result == cavo::E_SUCCESS) != files[i].decodes) std::abort();
        if (!files[i].decodes) continue;
        std::ifstream written(Folder() + "/" + std::to_string(i), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()};
        if (bytes != files[i].plain) std::abort();
    }
    return 0;
}
