// The HET and BET loaders over fuzzed table data (after the wrapper), and the in-memory tables they make:
// what loads must serialise, load again to the same arrays, take inserts and rebuild from its entries.
// Input: a little-endian uint16 length n, n bytes of HET data, then the BET data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/format/GrvFormat.h"

using namespace System_Grevo;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 18)) return 0;
    size_t hetSize = size_t(data[0] | data[1] << 8);
    if (hetSize > size - 2) hetSize = size - 2;
    const uint8_t* hetData = data + 2;
    const uint8_t* betData = hetData + hetSize;
    const size_t betSize = size - 2 - hetSize;

    BetTable bet;
    const bool haveBet = ParseBetTable(betData, betSize, &bet);
    if (haveBet) {
        std::vector<uint8_t> out(bet.SerializedSize());
        Check(bet.Serialize(out.data(), out.size()));
        BetTable again;
        Check(ParseBetTable(out.data(), out.size(), &again));
        Check(again.entries == bet.entries && again.nameHashes == bet.nameHashes &&
              again.flagWords == bet.flagWords);
        std::vector<BlockEntry> blocks;
        BlockEntry e{};
        for (uint32_t i = 0; i < bet.entryCount && i < 64; ++i)
            if (bet.GetEntry(i, &e)) blocks.push_back(e);
        BetTable rebuilt;
        Check(BuildBetFromBlocks(blocks, &rebuilt));
        for (uint32_t i = 0; i < blocks.size(); ++i) {
            Check(rebuilt.GetEntry(i, &e));
            Check(e.filePos == blocks[i].filePos && e.fileSize == blocks[i].fileSize &&
                  e.compressedSize == blocks[i].compressedSize && e.flags == blocks[i].flags);
        }
    }
    HetTable het;
    if (!ParseHetTable(hetData, hetSize, &het)) return 0;
    std::vector<uint8_t> out(HetSerializedSize(het));
    Check(SerializeHetTable(het, out.data(), out.size()));
    HetTable again;
    Check(ParseHetTable(out.data(), out.size(), &again));
    Check(again.nameHashes == het.nameHashes && again.indices == het.indices);
    if (haveBet) {
        FindHetEntry(het, bet, "(listfile)");
        static const char* const names[] = {"(listfile)", "(attributes)", "readme.txt", "Data\\a.bin"};
        for (uint32_t i = 0; i < 4; ++i)
            if (InsertHetEntry(&het, &bet, names[i], i)) Check(FindHetEntry(het, bet, names[i]) >= 0);
        ClearHetTable(&het);
    }
    return 0;
}
