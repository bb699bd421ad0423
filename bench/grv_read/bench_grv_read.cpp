// Reading every file of a generated archive beside reading the same bytes as plain files (goal: within
// 1.2x), and reading zlib-sectored files beside the floor of that work in the same process: zlib's inflate
// of the same sector streams and, where the archive keeps MD5 chunks, OpenSSL's MD5 of the same stored
// bytes chunk by chunk, on one thread (goal: median within 1.15x, for 4 KiB and 64 KiB sectors).
// VORN_BENCH_GRV_MIB sets the stored archive's size (default 1024; each zlib one is a sixteenth).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "archive/api/ZFile.h"

namespace {

// Size of each generated file and so the smallest archive that can be made; sizes are cut down to
// a multiple of it, as 66 MiB gives 16 files and 64 MiB.
constexpr uint32_t kFileMiB = 4;
constexpr uint32_t kRawChunk = 4096;

std::string TempDir() {
    std::string path = (std::filesystem::temp_directory_path() / "bench_grv.XXXXXX").string();
    if (!mkdtemp(path.data())) throw std::runtime_error("no temporary folder");
    return path;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns a temporary folder with the archive, its JSON description and what the generator script
// writes beside them. Pass it by reference: the destructor deletes the folder, so a destroyed copy
// would take the files from the original.
struct Generated {
    std::string dir = TempDir();
    std::string archive;
    std::string dump;
    std::vector<std::string> names;
    uint64_t bytes = 0;

    // form "stored" files are random; "zlib" ones text with runs of zeros, their sectors dumped.
    Generated(const char* name, const char* form, uint32_t mib, uint32_t sectorShift = 3,
              uint32_t rawChunk = 0) {
        archive = dir + "/" + name;
        dump = archive + ".sectors";
        const bool zlib = std::strcmp(form, "zlib") == 0;
        // The script is driven by this JSON text. Only the zlib form asks for a sector dump, which
        // Floor later reads back from the same path.
        std::string description = "{\"version\": 3, \"sectorShift\": " + std::to_string(sectorShift) +
                                  ", \"rawChunk\": " + std::to_string(rawChunk) + ", " +
                                  (zlib ? "\"sectorDump\": \"" + dump + "\", " : "") + "\"files\": [";
        for (uint32_t i = 0; i < mib / kFileMiB; ++i) {
            // The name is escaped once here and twice in the JSON, so that both come out as
            // Data\file0.bin; otherwise opening by name would fail.
            names.push_back("Data\\file" + std::to_string(i) + ".bin");
            description += std::string(i ? "," : "") + "{\"name\": \"Data\\\\file" + std::to_string(i) +
                           ".bin\", \"form\": \"" + form + "\", \"size\": " + std::to_string(kFileMiB << 20) +
                           ", \"seed\": " + std::to_string(i + 1) + (zlib ? "" : ", \"random\": true") + "}";
            // The uncompressed total, against which both readers check what they delivered.
            bytes += uint64_t(kFileMiB) << 20;
        }
        description += "]}";
        // The temporary stream closes at the end of this statement, so the description is fully on
        // disk before the script starts.
        std::ofstream(archive + ".json") << description;
        benchmeasure::RunPeer({VORN_PYTHON,
                               std::string(VORN_SOURCE_DIR) + "/archive/testing/grv_archive.py",
                               archive + ".json", archive});
    }
    ~Generated() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// atoi gives 0 for text that is not a number, so such a value, like anything below one file's 4
// MiB, falls back to 1024.
uint32_t ArchiveMiB() {
    const char* text = std::getenv("VORN_BENCH_GRV_MIB");
    const int mib = text ? std::atoi(text) : 1024;
    return mib >= int(kFileMiB) ? uint32_t(mib) : 1024;
}

// Opening the archive and looking up each name are part of the measured work, as fopen is in
// ReadPlain. Both use a 1 MiB buffer, so the request size is the same on either side.
void ReadArchive(const Generated& g) {
    ZFileArchiveHandle archive = 0;
    if (!ZFileOpenArchive(g.archive.c_str(), 1, 0x800, &archive))
        throw std::runtime_error("archive did not open");
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (const std::string& name : g.names) {
        ZFileFileHandle file = nullptr;
        if (!ZFileOpenFileEx(name.c_str(), 0u, archive, &file)) throw std::runtime_error("no " + name);
        uint32_t got = 0;
        while (ZFileReadFile(file, buffer.data(), uint32_t(buffer.size()), &got) && got) total += got;
        ZFileCloseFile(file);
    }
    ZFileCloseArchive(archive);
    // The read loop ends alike on end of file and on a failed read, so this total is what tells a
    // complete run from a broken one.
    if (total != g.bytes) throw std::runtime_error("short read of the archive");
}

// Reads the files named after the archive with the index appended, such as stored.grv.0, in the
// same order as the names in the archive.
void ReadPlain(const Generated& g) {
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (size_t i = 0; i < g.names.size(); ++i) {
        std::FILE* f = std::fopen((g.archive + "." + std::to_string(i)).c_str(), "rb");
        if (!f) throw std::runtime_error("no plain file");
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) total += n;
        std::fclose(f);
    }
    if (total != g.bytes) throw std::runtime_error("short read of the plain files");
}

// The work no reader of these files can skip, on bytes already in memory: every compressed sector
// inflated, and every stored byte hashed once per chunk when the archive keeps MD5 chunks.
struct Floor {
    std::vector<uint8_t> dump;  // each sector's zlib stream behind its 32-bit length
    // One entry per file with its bytes as they lie in the archive, still compressed. It stays
    // empty when rawChunk is 0, which Run relies on, since its hashing loop would not advance by a
    // step of 0.
    std::vector<std::vector<uint8_t>> stored;
    uint32_t sectorSize;
    uint32_t rawChunk;

    // Loads everything into memory up front, so that Run touches no file. The archive is opened
    // through the API only to learn where each file's stored bytes lie.
    Floor(const Generated& g, uint32_t sectorSize, uint32_t rawChunk)
        : dump(ReadAll(g.dump)), sectorSize(sectorSize), rawChunk(rawChunk) {
        if (!rawChunk) return;
        const std::vector<uint8_t> archive = ReadAll(g.archive);
        ZFileArchiveHandle handle = 0;
        if (!ZFileOpenArchive(g.archive.c_str(), 1, 0x800, &handle)) throw std::runtime_error("no archive");
        static const uint8_t kAnyKey[16] = {};
        for (const std::string& name : g.names) {
            ZFileArchiveHandle found = 0;
            System_Grevo::ArchiveRecord* record = nullptr;
            System_Grevo::BlockEntry entry{};
            if (!ZFileGetFileEntry(name.c_str(), kAnyKey, handle, 0, &found, &record, &entry))
                throw std::runtime_error("no entry " + name);
            // Only the copied entry is used from here on, so the record is given back at once for
            // each file.
            System_Grevo::ReleaseArchive(record);
            // Takes the range from filePos up to filePos + compressedSize, counted from the start
            // of the archive file.
            stored.emplace_back(archive.begin() + long(entry.filePos),
                                archive.begin() + long(entry.filePos + entry.compressedSize));
        }
        ZFileCloseArchive(handle);
    }

    // Inflates every sector first, then hashes every chunk. The return value exists to keep the
    // work observable and is not an exact byte count, because digest bits are added to it.
    uint64_t Run() const {
        z_stream stream{};
        // One stream serves all sectors: setting it up once and resetting it per sector keeps
        // repeated allocation out of the floor's time.
        if (inflateInit(&stream) != Z_OK) throw std::runtime_error("no inflate");
        std::vector<uint8_t> out(sectorSize);
        uint64_t total = 0;
        for (size_t at = 0; at + 4 <= dump.size();) {
            uint32_t length;
            // Copied out because the length may sit at any alignment. A sector of length 1000 at
            // offset 0 puts the next one at 1004.
            std::memcpy(&length, dump.data() + at, 4);
            inflateReset(&stream);
            stream.next_in = const_cast<uint8_t*>(dump.data() + at + 4);
            stream.avail_in = length;
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            // Z_FINISH expects the whole sector in one call, so the output buffer must hold a full
            // sector. A sector size smaller than the dump's would end here as well as damaged
            // data.
            if (inflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("damaged sector");
            total += stream.total_out;
            at += 4 + length;
        }
        inflateEnd(&stream);
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        for (const std::vector<uint8_t>& data : stored)
            for (size_t at = 0; at < data.size(); at += rawChunk) {
                EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
                // The last chunk may be short: 10000 stored bytes are hashed as 4096, 4096 and
                // 1808.
                EVP_DigestUpdate(md5, data.data() + at, std::min<size_t>(rawChunk, data.size() - at));
                EVP_DigestFinal_ex(md5, digest, &digestSize);
                // Using a bit of each digest makes the result depend on the hashing, so that work
                // cannot be dropped as unused.
                total += digest[0] & 1;
            }
        EVP_MD_CTX_free(md5);
        return total;
    }
};

void BM_StoredArchiveBesidePlainFiles(benchmark::State& state) {
    Generated g("stored.grv", "stored", ArchiveMiB());
    // Both the archive and the plain files are warmed before timing, so neither side pays alone
    // for the first read from disk.
    benchmeasure::WarmFile(g.archive);
    for (size_t i = 0; i < g.names.size(); ++i) benchmeasure::WarmFile(g.archive + "." + std::to_string(i));
    benchmeasure::Measure ours, plain;
    for (auto _ : state) {
        ours = benchmeasure::MeasureSelf([&] { ReadArchive(g); });
        plain = benchmeasure::MeasureSelf([&] { ReadPlain(g); });
    }
    benchmeasure::Report(state, ours, plain, double(g.bytes) / (1 << 20), "MiB_per_s", "plain");
}

// Arguments: the sector shift (3: 4 KiB, 7: 64 KiB) and whether the archive keeps MD5 chunks.
void BM_ZlibSectorsBesideTheFloor(benchmark::State& state) {
    const uint32_t shift = uint32_t(state.range(0));
    const uint32_t rawChunk = state.range(1) ? kRawChunk : 0;
    // A sixteenth of 1024 is 64 MiB, or 16 files. The lower bound keeps at least one file: a
    // setting of 32 would give 2 MiB and is raised to 4.
    Generated g("zlib.grv", "zlib", std::max<uint32_t>(ArchiveMiB() / 16, kFileMiB), shift, rawChunk);
    // 512 << 3 is 4096 and 512 << 7 is 65536. It must be the sector size the archive was generated
    // with, and it is built outside the loop so that loading is not timed.
    const Floor floor(g, 512u << shift, rawChunk);
    benchmeasure::WarmFile(g.archive);
    benchmeasure::Ratio ratio{
        "floor_ratio",
        "<= 1.15 (archive read / inflate" + std::string(rawChunk ? " + MD5" : "") + " of its sectors)",
        {}};
    benchmeasure::Measure ours, base;
    for (auto _ : state) {
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            ours = benchmeasure::MeasureSelf([&] { ReadArchive(g); });
            base = benchmeasure::MeasureSelf([&] { benchmark::DoNotOptimize(floor.Run()); });
            // Each read is divided by the floor run right after it, so slow drift in the machine's
            // speed affects both halves of a ratio.
            ratio.Add(ours.wall / base.wall);
        }
    }
    // Reports the last pair of runs only, while the ratio gathers every pair.
    benchmeasure::Report(state, ours, base, double(g.bytes) / (1 << 20), "MiB_per_s", "floor");
    ratio.Publish(state,
                  std::to_string(512u << shift >> 10) + " KiB sectors" + (rawChunk ? ", MD5 chunks" : ""));
}

// With a fixed single iteration the library need not call the function again to find a count,
// which would generate the archive anew each time.
BENCHMARK(BM_StoredArchiveBesidePlainFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ZlibSectorsBesideTheFloor)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({7, 0})
    ->Args({7, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
