// Lookups in an archive index opened from memory (as the update holds the CDN's group index) beside an
// unordered_map of the same keys, interleaved over several runs: a lookup that re-checks its block each
// time costs a block's MD5, one that checks it once costs a search.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cavo/staticarchiveindex.h"
#include "measure.h"
#include "vtl/md5.h"

namespace {

constexpr uint32_t kEntries = 200000;
constexpr uint32_t kLookups = 1000000;
// An entry is 16 + 4 + 5 = 25 bytes, so a 4096-byte block holds 163 of them and 21 bytes stay
// unused. Hashes are MD5 digests cut to their first 8 bytes.
constexpr uint32_t kKeySize = 16, kSizeBytes = 4, kOffsetBytes = 5, kHashSize = 8, kBlockKb = 4;

struct Entry {
    std::string key;
    uint32_t size;
    uint64_t offset;
};

// Writes the low bytes of value, highest first: 0x0102 in 4 bytes becomes 00 00 01 02. Higher
// bytes are dropped, so the value has to fit.
void PutBig(uint8_t* out, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// The bytes of an index over entries (sorted by key): blocks, block keys, block hashes, the table's hash
// and the footer.
std::string MakeIndex(const std::vector<Entry>& entries) {
    const uint32_t blockBytes = kBlockKb * 1024, entryBytes = kKeySize + kSizeBytes + kOffsetBytes;
    const uint32_t perBlock = blockBytes / entryBytes;
    // Rounds up: 200000 entries need 1227 blocks, the last holding 162.
    const uint32_t blocks = (static_cast<uint32_t>(entries.size()) + perBlock - 1) / perBlock;
    // The zero fill matters, since the unused end of each block is hashed along with its entries.
    std::string data(uint64_t{blocks} * blockBytes, '\0'), keys, hashes;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* block = reinterpret_cast<uint8_t*>(data.data()) + uint64_t{b} * blockBytes;
        const uint32_t first = b * perBlock, last = std::min<uint32_t>(first + perBlock, entries.size());
        for (uint32_t i = first; i < last; ++i) {
            uint8_t* at = block + uint64_t{i - first} * entryBytes;
            std::memcpy(at, entries[i].key.data(), kKeySize);
            PutBig(at + kKeySize, entries[i].size, kSizeBytes);
            PutBig(at + kKeySize + kSizeBytes, entries[i].offset, kOffsetBytes);
        }
        // A block is listed under its last key, so with sorted entries the block for a key is the
        // first one whose listed key is not smaller.
        keys += entries[last - 1].key;
        uint8_t digest[16];
        vtl::MD5::Compute(digest, block, blockBytes);
        hashes.append(reinterpret_cast<const char*>(digest), kHashSize);
    }
    // The table's hash covers the block keys and block hashes, and is appended only after it has
    // been computed.
    std::string toc = keys + hashes;
    uint8_t digest[16];
    vtl::MD5::Compute(digest, toc.data(), toc.size());
    toc.append(reinterpret_cast<const char*>(digest), kHashSize);
    uint8_t footer[20] = {1, 0, 0, kBlockKb, kOffsetBytes, kSizeBytes, kKeySize, kHashSize};
    // The entry count is little-endian, unlike the fields in the blocks: 200000 is stored as 40 0D
    // 03 00. It is put in place before the checksum, which fills the last 8 bytes, is computed
    // from the footer.
    for (int i = 0; i < 4; ++i) footer[8 + i] = static_cast<uint8_t>(entries.size() >> (8 * i));
    cavo::FooterChecksum(footer + 12, footer);
    return data + toc + std::string(reinterpret_cast<const char*>(footer), 20);
}

void BM_LookupsBesideUnorderedMap(benchmark::State& state) {
    std::mt19937_64 rng(5);
    std::vector<Entry> entries(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
        entries[i].key.resize(kKeySize);
        for (char& c : entries[i].key) c = static_cast<char>(rng());
        entries[i].size = static_cast<uint32_t>(rng() % 1000000);
        // Below 2^36, so the offset fits its 5 bytes.
        entries[i].offset = rng() % (uint64_t{1} << 36);
    }
    // std::string compares chars as unsigned bytes, so this is plain byte order even for random
    // keys with high or zero bytes.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const std::string bytes = MakeIndex(entries);
    // The index is named by the MD5 of its last 28 bytes: the table's hash and the 20-byte footer.
    const std::string tail = bytes.substr(bytes.size() - kHashSize - 20);
    uint8_t indexKey[16];
    vtl::MD5::Compute(indexKey, tail.data(), tail.size());
    cavo::StaticArchiveIndex index;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    if (index.OpenFromMemory(std::move(copy), bytes.size(), cavo::Key(indexKey, 16)) != cavo::E_SUCCESS)
        throw std::runtime_error("the index does not open");
    std::unordered_map<std::string, cavo::Span> map;
    for (const Entry& e : entries) map.emplace(e.key, cavo::Span{e.offset, e.size});
    // Both sides look up the same random sequence, so neither gains from an easier order.
    std::vector<uint32_t> order(kLookups);
    for (uint32_t& i : order) i = static_cast<uint32_t>(rng() % kEntries);
    // The keys are built before timing starts, so the measured loop holds lookups and not
    // conversions.
    std::vector<cavo::Key> keys;
    for (const Entry& e : entries)
        keys.emplace_back(reinterpret_cast<const uint8_t*>(e.key.data()), kKeySize);

    for (auto _ : state) {
        benchmeasure::Ratio ratio{"speed_ratio", ">= 0.5 (index lookup / unordered_map lookup)", {}};
        double indexNs = 0, mapNs = 0;
        for (int run = 0; run < benchmeasure::kInterleavedRuns; ++run) {
            // Adding up the offsets gives the lookups a result that is used, so the compiler
            // cannot drop them.
            uint64_t sum = 0;
            const benchmeasure::Measure ours = benchmeasure::MeasureSelf([&] {
                for (uint32_t i : order) {
                    cavo::Span span;
                    if (index.Find(&span, keys[i], nullptr) != cavo::E_SUCCESS)
                        throw std::runtime_error("lookup failed");
                    sum += span.offset;
                }
            });
            const benchmeasure::Measure peer = benchmeasure::MeasureSelf([&] {
                // The map was filled from these entries, so find always succeeds and its result
                // can be read directly.
                for (uint32_t i : order) sum += map.find(entries[i].key)->second.offset;
            });
            benchmark::DoNotOptimize(sum);
            // The peer's time is on top, so a larger ratio means a faster index; 0.5 means it
            // takes twice as long as the map.
            ratio.Add(peer.wall / ours.wall);
            // Seconds become nanoseconds per lookup, averaged over the runs: a run of 0.2 s is 200
            // ns per lookup.
            indexNs += ours.wall * 1e9 / kLookups / benchmeasure::kInterleavedRuns;
            mapNs += peer.wall * 1e9 / kLookups / benchmeasure::kInterleavedRuns;
        }
        ratio.Publish(state);
        state.counters["index_ns_per_lookup"] = indexNs;
        state.counters["map_ns_per_lookup"] = mapNs;
    }
}
// One iteration is enough, as it already repeats a million lookups on each side over several runs.
BENCHMARK(BM_LookupsBesideUnorderedMap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
