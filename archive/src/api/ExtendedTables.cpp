// The extended tables of an archive built from its classic ones: the BET from the block vector and the
// HET from the names of its listfile, each looked up in the classic hash table.
#include <cstring>
#include <functional>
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

bool BuildHetFromNames(const std::vector<const char*>& lines,
                       const std::function<uint32_t(const char*)>& lookup, BetTable* bet, HetTable* het) {
    uint32_t bits = kFullNameHashBits;
    bet->SetNameHashBits(bits);
    CreateHetTable(bet->entryCount, bits, het);
    for (bool again = true; again;) {
        again = false;
        for (ListfileNameIterator it(lines); !it.Next();) {
            const uint32_t index = lookup(it.Name());
            if (index == kNone) {
                if (it.IsSpecial() && !it.FromLines()) continue;
                return false;
            }
            if (InsertHetEntry(het, bet, it.Name(), index)) continue;
            // A narrower hash collides more often: one bit more and the walk starts again.
            if (bits >= kFullNameHashBits) return false;
            ++bits;
            ClearHetTable(het);
            SetHetNameHashBits(het, bits);
            bet->SetNameHashBits(bits);
            again = true;
            break;
        }
    }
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
    auto het = std::make_unique<HetTable>();
    const std::vector<const char*> lines =
        text.empty() ? std::vector<const char*>() : SplitListfileLines(text.data(), text.size() - 1);
    const auto lookup = [record](const char* name) {
        const uint32_t slot = FindHashEntry(record, name, true);
        return slot == kNone ? kNone : record->hashTable[slot].blockIndex;
    };
    if (!BuildHetFromNames(lines, lookup, &bet, het.get())) return false;
    *record->betTable = std::move(bet);
    record->hetTable = std::move(het);
    return true;
}

}  // namespace System_Grevo
