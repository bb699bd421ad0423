// The HET and BET loaders over fuzzed table data (after the wrapper), the in-memory tables they make, and
// the HET built from a fuzzed listfile's names: what loads must serialise, load again to the same
// arrays, take inserts and rebuild from its entries.
// Input: one byte of open flags (bit 0 MD5, 1 CRC32, 2 file time, 3 reserved bit, 4 deltaFlag columns),
// a little-endian uint16 length n and n bytes of HET data, a uint16 length m and m bytes of BET data,
// then listfile text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/api/ZFile.h"
#include "archive/format/GrvFormat.h"

using namespace System_Grevo;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// A piece of the input behind a uint16 length (cut at the input's end).
const uint8_t* Piece(const uint8_t*& at, const uint8_t* end, size_t* size) {
    *size = 0;
    if (end - at < 2) {
        at = end;
        return at;
    }
    size_t n = size_t(at[0] | at[1] << 8);
    at += 2;
    if (n > size_t(end - at)) n = size_t(end - at);
    const uint8_t* piece = at;
    at += n;
    *size = n;
    return piece;
}

uint32_t OpenFlags(uint8_t bits) {
    const uint32_t flags[] = {BET_KEEP_MD5, BET_KEEP_CRC32, BET_KEEP_FILETIME, BET_KEEP_RESERVED,
                              BET_KEEP_DELTA};
    uint32_t out = 0;
    for (int i = 0; i < 5; ++i)
        if (bits >> i & 1) out |= flags[i];
    return out;
}

// The HET that the listfile's names make for bet, each name standing for a block index of its own in
// the order met (absent when its hash says so, or past the entries), as the classic lookup would give.
void BuildFromListfile(const uint8_t* text, size_t size, const BetTable& loaded) {
    std::vector<char> copy(text, text + size);
    copy.push_back(0);
    const std::vector<const char*> lines = SplitListfileLines(copy.data(), size);
    BetTable bet = loaded;
    HetTable het;
    std::map<std::string, uint32_t> indices;
    const auto lookup = [&](const char* name) {
        if (HashString(name, HASH_NAME_A) % 7 == 0) return 0xFFFFFFFFu;
        const uint32_t index = indices.emplace(name, uint32_t(indices.size())).first->second;
        return index < bet.entryCount ? index : 0xFFFFFFFFu;
    };
    if (!BuildHetFromNames(lines, lookup, &bet, &het)) return;
    for (ListfileNameIterator it(lines); !it.Next();)
        if (lookup(it.Name()) != 0xFFFFFFFFu) Check(FindHetEntry(het, bet, it.Name()) >= 0);
    std::vector<uint8_t> out(HetSerializedSize(het));
    Check(SerializeHetTable(het, out.data(), out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    const uint8_t* end = data + size;
    const uint8_t* at = data + 1;
    const uint32_t openFlags = OpenFlags(data[0]);
    size_t hetSize = 0, betSize = 0;
    const uint8_t* hetData = Piece(at, end, &hetSize);
    const uint8_t* betData = Piece(at, end, &betSize);
    const uint8_t* listfile = at;
    const size_t listfileSize = size_t(end - at);

    BetTable bet;
    const bool haveBet = ParseBetTable(betData, betSize, &bet, openFlags);
    if (haveBet) {
        std::vector<uint8_t> out(bet.SerializedSize());
        Check(bet.Serialize(out.data(), out.size()));
        BetTable again;
        Check(ParseBetTable(out.data(), out.size(), &again, openFlags));
        Check(again.entries == bet.entries && again.nameHashes == bet.nameHashes &&
              again.flagWords == bet.flagWords && again.crcs.size() == bet.crcs.size() &&
              again.reservedBits.size() == bet.reservedBits.size());
        std::vector<BlockEntry> blocks;
        BlockEntry e{};
        for (uint32_t i = 0; i < bet.entryCount && i < 64; ++i)
            if (bet.GetEntry(i, &e)) blocks.push_back(e);
        BetTable rebuilt;
        Check(BuildBetFromBlocks(blocks, &rebuilt, openFlags));
        for (uint32_t i = 0; i < blocks.size(); ++i) {
            Check(rebuilt.GetEntry(i, &e));
            Check(e.filePos == blocks[i].filePos && e.fileSize == blocks[i].fileSize &&
                  e.compressedSize == blocks[i].compressedSize && e.flags == blocks[i].flags);
        }
        if (bet.entryCount <= 4096) BuildFromListfile(listfile, listfileSize, bet);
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
