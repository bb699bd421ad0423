// The extended tables of an archive built from its classic ones: the BET from the block vector and the
// HET from the names of its listfile, each looked up in the classic hash table.
#include <cstring>
#include <memory>
#include <vector>

#include "archive/api/ZFile.h"

using namespace System_Grevo;

namespace {
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kFullNameHashBits = 64;
}  // namespace

namespace System_Grevo {

bool BuildBetFromBlocks(ArchiveRecord* record, bool freeBlocks) {
    auto bet = std::make_unique<BetTable>();
    if (!BuildBetFromBlocks(record->blocks, bet.get(), record->flags)) return false;
    bet->tableFlags = record->flags;
    record->betTable = std::move(bet);
    if (freeBlocks) std::vector<BlockEntry>().swap(record->blocks);
    return true;
}

bool BuildHetFromListfile(ArchiveRecord* record, const void* listfileData, uint32_t size) {
    if (!record->betTable) return false;
    std::vector<char> text;
    if (listfileData) {
        text.assign(static_cast<const char*>(listfileData), static_cast<const char*>(listfileData) + size);
        text.push_back(0);
    } else if (FindHashEntry(record, "(listfile)", true) != kNone) {
        // The record's own listfile text may be in use by its name list: read into a copy.
        std::vector<char> kept;
        kept.swap(record->listFile);
        const bool read = LoadListfile(record);
        text.swap(record->listFile);
        record->listFile.swap(kept);
        if (!read) return false;
    }
    BetTable bet = *record->betTable;
    uint32_t bits = kFullNameHashBits;
    bet.SetNameHashBits(bits);
    auto het = std::make_unique<HetTable>();
    CreateHetTable(bet.entryCount, bits, het.get());
    const std::vector<const char*> lines =
        text.empty() ? std::vector<const char*>() : SplitListfileLines(text.data(), text.size() - 1);
    for (bool again = true; again;) {
        again = false;
        for (ListfileNameIterator it(lines); !it.Next();) {
            const uint32_t slot = FindHashEntry(record, it.Name(), true);
            if (slot == kNone) {
                if (it.IsSpecial() && !it.FromLines()) continue;
                return false;
            }
            if (InsertHetEntry(het.get(), &bet, it.Name(), record->hashTable[slot].blockIndex)) continue;
            // A narrower hash collides more often: one bit more and the walk starts again.
            if (bits >= kFullNameHashBits) return false;
            ++bits;
            ClearHetTable(het.get());
            SetHetNameHashBits(het.get(), bits);
            bet.SetNameHashBits(bits);
            again = true;
            break;
        }
    }
    *record->betTable = std::move(bet);
    record->hetTable = std::move(het);
    return true;
}

}  // namespace System_Grevo
