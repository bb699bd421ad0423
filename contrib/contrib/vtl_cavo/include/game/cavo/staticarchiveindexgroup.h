// The archive indexes of a group merged into one ".index" whose offset field also carries the archive's
// position in the list, so that one lookup names the archive and the span inside it; and the repair marker
// that a lookup leaves when the group index turns out damaged. Create runs on one thread; lookups may run
// concurrently on a created group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cavo/staticarchiveindex.h"

namespace cavo {

class StaticArchiveIndexGroup : public vtl::RefCountBase<StaticArchiveIndexGroup> {
public:
    // With sourceIndexes (the caller's array of opened indexes, one per key, used only during Create) the
    // group is merged in memory; without, it works on the ".index" files in directory.
    static ResultCode Create(StaticArchiveIndexGroup** out, const Key& groupKey, const Key* indexKeys,
                             uint32_t count, StaticArchiveIndex* sourceIndexes, const char* directory = ".");
    ~StaticArchiveIndexGroup() override;

    // The archive that holds key (the earliest in the list) and the span inside it.
    ResultCode Find(Span* out, Key* archiveKey, const Key& key);
    ResultCode Load();
    ResultCode Merge();

    const Key& GroupKey() const { return m_groupKey; }

private:
    StaticArchiveIndexGroup(const char* directory, const Key& groupKey, const Key* indexKeys, uint32_t count,
                            StaticArchiveIndex* sourceIndexes);
    bool OnDisk() const { return m_sourceIndexes == nullptr; }

    // The steps of Merge, on the state of one merge.
    struct MergeRun;
    ResultCode OpenSources(MergeRun& run);
    ResultCode MeasureSources(MergeRun& run);
    ResultCode ReadFirstBlocks(MergeRun& run);
    ResultCode PlanFooter(MergeRun& run);
    ResultCode OpenOutput(MergeRun& run);
    ResultCode WriteBlocks(MergeRun& run);
    ResultCode WriteTail(MergeRun& run);
    ResultCode NameByKey(MergeRun& run);
    void DropSource(MergeRun& run, uint32_t i);
    ResultCode FailMerge(MergeRun& run, ResultCode code);
    ResultCode WriteFailed(MergeRun& run, int error);

    std::string m_directory;
    Key m_groupKey;
    std::unique_ptr<Key[]> m_archiveKeys;
    uint32_t m_archiveCount;
    std::unique_ptr<StaticArchiveIndex> m_groupIndex;
    StaticArchiveIndex* m_sourceIndexes;  // borrowed, Create only
    std::unique_ptr<uint8_t[]> m_mergedBuffer;
    uint64_t m_mergedSize = 0;
    uint32_t m_archiveOffsetWidth = 0;
};

// folder/data/VOSKRepair.mrk holding the decimal value; false for a missing folder or a file that cannot
// be written.
bool WriteRepairMarker(const char* folder, int value);
// Empty when the path does not fit.
std::string GetRepairMarkerPath(const char* folder);

}  // namespace cavo
