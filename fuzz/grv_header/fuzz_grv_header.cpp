// The archive header, the classic tables and the HET/BET tables over fuzzed bytes: the input is read as
// an archive image whose header and tables are decoded and probed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/format/GrvConstants.h"
#include "archive/format/GrvFormat.h"

using namespace System_Grevo;

namespace {

// Stored bytes [pos, pos + size) of the image, when they lie inside it.
bool Slice(const uint8_t* data, size_t size, uint64_t pos, uint64_t length, std::vector<uint8_t>* out) {
    // Comparing length with size - pos, not pos + length with size, keeps a huge 64-bit pos or
    // length from wrapping past the check; the first test keeps the subtraction from underflowing.
    // With size 100 and pos 90, a length of 20 is refused because 20 > 10.
    if (pos > size || length > size - pos || length > (1u << 20)) return false;
    out->assign(data + pos, data + pos + length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    UserDataHeader user{};
    ReadUserDataHeader(data, size, &user);
    ArchiveHeader h{};
    if (!ReadHeader(data, size, &h)) return 0;
    // The digest check is given no size, so the size test has to come first. Its answer is
    // dropped: a wrong digest does not end the run.
    if (h.formatVersion >= 3 && size >= kHeaderImageSize) HeaderDigestMatches(data);
    if (!IsValidHeader(h, size)) return 0;

    std::vector<uint8_t> stored, plain;
    std::vector<HashEntry> hashes;
    // The order matters: the count is bounded first, then the stored bytes are cut out, decoded
    // and parsed, and a failure skips the lookups.
    if (h.hashTableCount <= 4096 && Slice(data, size, h.HashTablePos(), h.hashTableSize64, &stored) &&
        DecodeClassicTable(stored.data(), uint32_t(stored.size()), h.hashTableCount, kHashTableKey, &plain) &&
        ParseHashTable(plain.data(), h.hashTableCount, h.blockTableCount, &hashes)) {
        FindHashEntry(hashes, "(listfile)", 0, 0, true);
        FindHashEntry(hashes, "Data\\Setup\\Agent.exe", 0x407, 1, true);
    }
    // Below version 3 the stored length is the gap up to the high table, or up to the archive's
    // end when there is none: a table at 1000 in an archive of 1600 gives 600. An end before the
    // table would wrap to a huge length, which Slice refuses.
    const uint64_t blockEnd = h.hiBlockTablePos ? h.hiBlockTablePos : h.archiveSize64;
    const uint64_t blockStored = h.formatVersion >= 3 ? h.blockTableSize64 : blockEnd - h.BlockTablePos();
    std::vector<BlockEntry> blocks;
    if (h.blockTableCount <= 4096 && Slice(data, size, h.BlockTablePos(), blockStored, &stored) &&
        DecodeClassicTable(stored.data(), uint32_t(stored.size()), h.blockTableCount, kBlockTableKey,
                           &plain)) {
        std::vector<uint8_t> hi;
        // Two bytes per block, so 10 blocks need 20. If they cannot be cut out, the block table is
        // still parsed, with a null high table.
        const bool withHi =
            h.hiBlockTablePos && Slice(data, size, h.hiBlockTablePos, 2 * uint64_t(h.blockTableCount), &hi);
        ParseBlockTable(plain.data(), h.blockTableCount, withHi ? hi.data() : nullptr, &blocks);
    }
    if (h.formatVersion < 3) return 0;
    HetTable het;
    BetTable bet;
    std::vector<uint8_t> hetPlain, betPlain;
    // Each table loads on its own, so a broken HET still leaves the BET entries to be read; only
    // the name lookups need both.
    bool haveHet =
        Slice(data, size, h.hetTablePos, h.hetTableSize64, &stored) &&
        DecodeExtendedTable(stored.data(), stored.size(), kHetSignature, kHashTableKey, &hetPlain) &&
        ParseHetTable(hetPlain.data(), hetPlain.size(), &het);
    bool haveBet =
        Slice(data, size, h.betTablePos, h.betTableSize64, &stored) &&
        DecodeExtendedTable(stored.data(), stored.size(), kBetSignature, kBlockTableKey, &betPlain) &&
        ParseBetTable(betPlain.data(), betPlain.size(), &bet);
    if (haveBet) {
        BlockEntry e{};
        for (uint32_t i = 0; i < bet.entryCount && i < 64; ++i) bet.GetEntry(i, &e);
    }
    if (haveHet && haveBet) {
        FindHetEntry(het, bet, "(listfile)");
        FindHetEntry(het, bet, "readme.txt");
    }
    return 0;
}
