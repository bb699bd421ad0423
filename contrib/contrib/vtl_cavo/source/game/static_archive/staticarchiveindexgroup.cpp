/*
 * Merges the indexes of many archives into one sorted group index and looks keys up in it. Create
 * first tries to load an existing group index; if that fails it runs the merge steps in a fixed
 * order and loads the result. The steps share a MergeRun, and a heap with one waiting entry per
 * source yields the entries in key order. Each merged offset carries the archive number in its top
 * one or two bytes, which Find splits off again. On disk the result is built under a temporary
 * name and renamed at the end; in memory it is handed to the index as a buffer.
 */
#include "cavo/staticarchiveindexgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cavo/byteorder.h"
#include "cavo/inparallel.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/file.h"
#include "vtl/md5.h"
#include "vtl/unique_fd.h"

namespace cavo {
namespace {

constexpr const char* kCategory = "StaticArchiveIndexGroup";
constexpr const char* kIndexCategory = "StaticArchiveIndex";
constexpr uint32_t kGroupBlockKb = 4;
constexpr uint32_t kGroupHashSize = 8;
constexpr uint32_t kMaxArchives = 65536;
constexpr const char* kRepairMarkerName = "data/VOSKRepair.mrk";

std::atomic<uint32_t> g_mergeCounter{1};

// 0, or the errno of a failed write.
int WriteAll(int descriptor, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        // The cap of 1 GiB keeps the count within the int that the write returns.
        const unsigned n = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
        const int wrote = vtl_write(descriptor, data, n);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO, since retrying without progress could loop forever.
        if (wrote <= 0) return wrote < 0 ? errno : EIO;
        data += wrote;
        size -= static_cast<uint64_t>(wrote);
    }
    return 0;
}

// The next unread entry of one archive. The heap holds at most one item per archive, which is
// enough because each source is sorted itself.
struct HeapItem {
    Key key;
    uint32_t archive;
};

// std::push_heap keeps the largest on top; this order puts the smallest key, then the earliest archive there.
bool HeapAfter(const HeapItem& a, const HeapItem& b) {
    // Equal keys leave the heap in archive order: a key found in archives 3 and 7 comes out for 3
    // first. Both entries are kept, and the fixed order makes the merged bytes repeatable.
    const int order = CompareKeyBytes(a.key.data, a.key.size, b.key.data, b.key.size);
    return order != 0 ? order > 0 : a.archive > b.archive;
}

// One source of the merge: its current block of entries and the position in it.
struct Cursor {
    StaticArchiveIndex* index = nullptr;
    std::unique_ptr<Span[]> spans;
    std::unique_ptr<Key[]> keys;
    uint32_t block = 0;
    // Zero after the last block means that the source is used up and gets no further heap item.
    uint32_t count = 0;
    uint32_t position = 0;
};

}  // namespace

// Replaces the marker's contents with the value as decimal text. It returns false for an empty
// folder, a path that cannot be built, or a failed open or write.
bool WriteRepairMarker(const char* folder, int value) {
    if (folder == nullptr || folder[0] == 0) return false;
    const std::string path = GetRepairMarkerPath(folder);
    if (path.empty()) return false;
    const vtl::UniqueFd file(vtl_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return false;
    // The longest 32-bit value, -2147483648, takes 11 characters and the terminating zero.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", value);
    const int error =
        WriteAll(file.Get(), reinterpret_cast<const uint8_t*>(text), static_cast<uint64_t>(length));
    return error == 0;
}

// An empty string means that there is no folder or that the path could not be built.
std::string GetRepairMarkerPath(const char* folder) {
    char path[PathOps::kMaxPath];
    if (folder == nullptr || PathOps::Combine(path, folder, kRepairMarkerName) == nullptr)
        return std::string();
    return path;
}

StaticArchiveIndexGroup::StaticArchiveIndexGroup(const char* directory, const Key& groupKey,
                                                 const Key* indexKeys, uint32_t count,
                                                 StaticArchiveIndex* sourceIndexes)
    : m_directory(directory != nullptr ? directory : "."),
      m_groupKey(groupKey),
      m_archiveKeys(new Key[count]),
      m_archiveCount(count),
      m_sourceIndexes(sourceIndexes) {
    // The keys are copied, so the caller's array need not outlive the group. The source indexes
    // are only pointed to.
    std::copy(indexKeys, indexKeys + count, m_archiveKeys.get());
}

StaticArchiveIndexGroup::~StaticArchiveIndexGroup() = default;

// On success the caller owns one reference through out; with a null out the group is built and
// then released. On failure out is null and the group is gone.
ResultCode StaticArchiveIndexGroup::Create(StaticArchiveIndexGroup** out, const Key& groupKey,
                                           const Key* indexKeys, uint32_t count,
                                           StaticArchiveIndex* sourceIndexes, const char* directory) {
    // Set before the argument checks, so that each early return leaves a null pointer behind.
    if (out != nullptr) *out = nullptr;
    // The archive number is stored in at most two bytes.
    if (count == 0 || indexKeys == nullptr || count > kMaxArchives) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid argument in 'Create()'");
        return E_INVALID_ARGUMENT;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (indexKeys[i].size < 1 || indexKeys[i].size > 16) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid index key; indexKeys[%d] = %s", i, indexKeys[i]);
            return E_INVALID_ARGUMENT;
        }
    }
    // An empty key passes: the first Load then fails, and a merge on disk gives the group the key
    // it computes.
    if (groupKey.size > 16) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid group key '%s'", groupKey);
        return E_INVALID_ARGUMENT;
    }
    StaticArchiveIndexGroup* group =
        new StaticArchiveIndexGroup(directory, groupKey, indexKeys, count, sourceIndexes);
    group->AddRef();
    ResultCode code = group->Load();
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_INFO, kCategory, "failed to load group index '%s', re-merging indices",
                 group->m_groupKey);
        code = group->Merge();
        // The merged index goes through the same checks as one found on disk, so a bad merge does
        // not become a usable group.
        if (code == E_SUCCESS) code = group->Load();
    }
    // The caller's indexes are needed only for the merge, and the group must not point to them
    // after this call.
    group->m_sourceIndexes = nullptr;
    if (code != E_SUCCESS) {
        group->Release();
        return code;
    }
    if (out != nullptr) {
        *out = group;
    } else {
        group->Release();
    }
    return E_SUCCESS;
}

ResultCode StaticArchiveIndexGroup::Load() {
    if (m_groupKey.size == 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "empty group key");
        return E_FAILURE;
    }
    char path[PathOps::kMaxPath];
    if (!StaticArchiveIndex::MakeIndexPath(path, m_directory.c_str(), m_groupKey)) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to generate index path for group key '%s'", m_groupKey);
        return E_FAILURE;
    }
    // A group is loaded once; a second load would replace an index that lookups may be using.
    if (m_groupIndex) return E_FAILURE;
    auto index = std::make_unique<StaticArchiveIndex>();
    // In memory there is no buffer until Merge has made one, so the first attempt fails and Create
    // goes on to merge. Moving the buffer makes the index its owner.
    const ResultCode code = OnDisk()
                                ? index->Open(m_directory.c_str(), m_groupKey)
                                : index->OpenFromMemory(std::move(m_mergedBuffer), m_mergedSize, m_groupKey);
    m_mergedSize = 0;
    if (code != E_SUCCESS) {
        CAVO_LOG(LOG_INFO, kIndexCategory, "failed to load group index '%s': %s", m_groupKey,
                 GetResultCodeName(code));
        index.reset();
        // The refused file must go, because NameByKey accepts a file already present under that
        // name when its own rename fails.
        if (OnDisk()) vtl_unlink(path);
        return code;
    }
    const uint32_t offsetBytes = index->Footer().offsetBytes;
    // Archive numbers 0 to 255 fit one byte, and larger groups take two. At least one byte must
    // remain for the offset itself: 7 offset bytes with 300 archives leave 5.
    if (m_archiveCount <= 256) {
        if (offsetBytes < 2) {
            CAVO_LOG(LOG_ERROR, kIndexCategory, "offset bytes size is invalid %d < 2", offsetBytes);
            return E_DATA_ERROR;
        }
        m_archiveOffsetWidth = offsetBytes - 1;
    } else {
        if (offsetBytes < 3) {
            CAVO_LOG(LOG_ERROR, kIndexCategory, "offset bytes size is invalid %d < 3", offsetBytes);
            return E_DATA_ERROR;
        }
        m_archiveOffsetWidth = offsetBytes - 2;
    }
    m_groupIndex = std::move(index);
    return E_SUCCESS;
}

// The state of one merge, handed from step to step.
struct StaticArchiveIndexGroup::MergeRun {
    bool onDisk = false;
    char path[PathOps::kMaxPath] = {};
    // The sources: the caller's indexes, or the files opened here.
    std::unique_ptr<StaticArchiveIndex[]> opened;
    // Either points into opened or at the caller's array, so resetting a source in memory closes
    // the caller's own index.
    StaticArchiveIndex* sources = nullptr;
    // Both flags are set while all sources are opened and are turned into an error only by
    // MeasureSources.
    bool missing = false;
    bool broken = false;
    // Widths and counts over the sources; a cursor and the merge heap over their entries.
    std::vector<Cursor> cursors;
    uint32_t keySize = 0;
    uint32_t maxOffsetBytes = 0;
    uint32_t maxSizeBytes = 0;
    uint64_t elementCount = 0;
    std::vector<HeapItem> heap;
    // The group index being written.
    StaticArchiveIndexFooter footer;
    uint64_t fileSize = 0;
    // Counted in bits: with a widest source offset of 5 bytes the archive number starts at bit 40.
    uint64_t archiveShift = 0;
    // The table, its hash and the footer, which are built as one piece and written with one call.
    uint64_t tailSize = 0;
    vtl::UniqueFd output;
    // Names a file to be removed only while output is open, which is what FailMerge tests.
    char temporary[PathOps::kMaxPath] = {};
    std::unique_ptr<uint8_t[]> blockBuffer;
    std::unique_ptr<uint8_t[]> tocBuffer;
    uint8_t* blocks = nullptr;  // where block i is built
    uint8_t* toc = nullptr;     // block keys, block hashes, then the hash and the footer
};

ResultCode StaticArchiveIndexGroup::Merge() {
    MergeRun run;
    run.onDisk = OnDisk();
    // The order matters: the footer needs the widths and counts of the sources, and the output
    // buffers need the sizes from the footer. The first step that fails ends the merge.
    for (ResultCode (StaticArchiveIndexGroup::*step)(MergeRun&) :
         {&StaticArchiveIndexGroup::OpenSources, &StaticArchiveIndexGroup::MeasureSources,
          &StaticArchiveIndexGroup::ReadFirstBlocks, &StaticArchiveIndexGroup::PlanFooter,
          &StaticArchiveIndexGroup::OpenOutput, &StaticArchiveIndexGroup::WriteBlocks,
          &StaticArchiveIndexGroup::WriteTail}) {
        if (const ResultCode code = (this->*step)(run); code != E_SUCCESS) return code;
    }
    return run.onDisk ? NameByKey(run) : E_SUCCESS;
}

// Resetting closes the index before its file is deleted. In memory only the reset takes place.
void StaticArchiveIndexGroup::DropSource(MergeRun& run, uint32_t i) {
    run.sources[i].Reset();
    if (run.onDisk && StaticArchiveIndex::MakeIndexPath(run.path, m_directory.c_str(), m_archiveKeys[i]))
        vtl_unlink(run.path);
}

// Undoes the output of a failed merge and returns code, so that a step can fail in a single return
// statement. The file is closed before it is deleted.
ResultCode StaticArchiveIndexGroup::FailMerge(MergeRun& run, ResultCode code) {
    if (run.output) {
        run.output.Close();
        vtl_unlink(run.temporary);
    }
    m_mergedBuffer.reset();
    return code;
}

ResultCode StaticArchiveIndexGroup::WriteFailed(MergeRun& run, int error) {
    CAVO_LOG(LOG_ERROR, kCategory, "merge: error writing to the merged index file '%s': %s", run.temporary,
             std::strerror(error));
    // A full disk keeps its own result code, so the caller can tell it from other write errors.
    return FailMerge(run, error == ENOSPC ? E_DISK_FULL : E_IO_ERROR);
}

// The source index files (on disk); a missing or broken one is removed so that it is fetched again.
ResultCode StaticArchiveIndexGroup::OpenSources(MergeRun& run) {
    run.sources = m_sourceIndexes;
    if (!run.onDisk) return E_SUCCESS;
    run.opened.reset(new StaticArchiveIndex[m_archiveCount]);
    run.sources = run.opened.get();
    // The loop carries on after a source fails to open, so one pass finds and removes each missing
    // or broken file.
    for (uint32_t i = 0; i < m_archiveCount; ++i) {
        if (!StaticArchiveIndex::MakeIndexPath(run.path, m_directory.c_str(), m_archiveKeys[i])) {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: failed to generate index path for index '%s'",
                     m_archiveKeys[i]);
            return E_FAILURE;
        }
        const ResultCode code = run.sources[i].Open(m_directory.c_str(), m_archiveKeys[i]);
        if (code == E_SUCCESS) continue;
        if (code == E_NOT_FOUND) {
            CAVO_LOG(LOG_DEBUG, kCategory, "merge: index '%s' not found in '%s': %s", m_archiveKeys[i],
                     m_directory.c_str(), GetResultCodeName(code));
            run.missing = true;
        } else {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: base index '%s' in '%s': %s", m_archiveKeys[i],
                     m_directory.c_str(), GetResultCodeName(code));
            run.broken = true;
        }
        vtl_unlink(run.path);
    }
    return E_SUCCESS;
}

// Widths and counts of the open sources, and a cursor over each.
ResultCode StaticArchiveIndexGroup::MeasureSources(MergeRun& run) {
    // One cursor per archive, indexed by archive number. A source that is not open keeps a null
    // index and is skipped later, without shifting the numbers of the others.
    run.cursors.resize(m_archiveCount);
    bool first = true;
    for (uint32_t i = 0; i < m_archiveCount; ++i) {
        if (!run.sources[i].IsOpen()) continue;
        const StaticArchiveIndexFooter& f = run.sources[i].Footer();
        if (first) {
            run.keySize = f.keySize;
            first = false;
        } else if (f.keySize != run.keySize) {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: key size mismatch for index '%s'", m_archiveKeys[i]);
            return E_DATA_ERROR;
        }
        // Taking the widest field of each kind lets the values of all sources fit without loss.
        run.maxOffsetBytes = std::max(run.maxOffsetBytes, f.offsetBytes);
        run.maxSizeBytes = std::max(run.maxSizeBytes, f.sizeBytes);
        run.elementCount += f.elementCount;
        run.cursors[i].index = &run.sources[i];
        // ReadBlock fills these arrays without a bounds check, so they are sized for a full block
        // of this source.
        run.cursors[i].spans.reset(new Span[f.entriesPerBlock]);
        run.cursors[i].keys.reset(new Key[f.entriesPerBlock]);
    }
    // A broken source outranks a missing one when both occur.
    if (run.broken) return E_DATA_ERROR;
    if (run.missing) return E_NOT_FOUND;
    return E_SUCCESS;
}

// The first block of every source onto the heap.
ResultCode StaticArchiveIndexGroup::ReadFirstBlocks(MergeRun& run) {
    run.heap.reserve(m_archiveCount);
    for (uint32_t i = 0; i < m_archiveCount; ++i) {
        Cursor& c = run.cursors[i];
        if (c.index == nullptr) continue;
        // Each source gives its smallest key first, so the first entry of block 0 is the right one
        // to start with.
        c.count = c.index->ReadBlock(0, c.spans.get(), c.keys.get());
        if (c.count == 0) {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: error reading entry from index '%s' (%s)",
                     m_archiveKeys[i], m_directory.c_str());
            DropSource(run, i);
            return E_DATA_ERROR;
        }
        run.heap.push_back({c.keys[0], i});
        std::push_heap(run.heap.begin(), run.heap.end(), HeapAfter);
    }
    return E_SUCCESS;
}

// The group footer; the archive number sits above the widest source offset.
ResultCode StaticArchiveIndexGroup::PlanFooter(MergeRun& run) {
    StaticArchiveIndexFooter& footer = run.footer;
    footer.blockSizeKb = kGroupBlockKb;
    footer.keySize = run.keySize;
    footer.sizeBytes = run.maxSizeBytes;
    // With 300 archives and a widest source offset of 5 bytes, the group uses 5 + 2 = 7 bytes.
    footer.offsetBytes = run.maxOffsetBytes + (m_archiveCount <= 256 ? 1 : 2);
    footer.hashSize = kGroupHashSize;
    // The footer stores the element count in 32 bits, so a larger sum has to be refused before the
    // cast below.
    if (run.elementCount > 0xFFFFFFFFu) {
        CAVO_LOG(LOG_ERROR, kCategory, "merge: %d elements do not fit a group index", run.elementCount);
        return E_DATA_ERROR;
    }
    footer.elementCount = static_cast<uint32_t>(run.elementCount);
    // Derive refuses offsets above 8 bytes. Source offsets may thus be at most 7 bytes wide with
    // up to 256 archives, and 6 bytes with more.
    if (!footer.Derive()) {
        CAVO_LOG(LOG_ERROR, kCategory, "merge: offset bytes %d do not fit a group index", footer.offsetBytes);
        return E_DATA_ERROR;
    }
    run.fileSize = footer.FileSize();
    run.archiveShift = 8ull * run.maxOffsetBytes;
    run.tailSize = footer.TocSize() + footer.hashSize + StaticArchiveIndexFooter::SIZE;
    return E_SUCCESS;
}

// Where the group index is built: a temporary file and block-sized buffers, or one block in memory.
ResultCode StaticArchiveIndexGroup::OpenOutput(MergeRun& run) {
    const StaticArchiveIndexFooter& footer = run.footer;
    if (run.onDisk) {
        char name[64];
        // The process id separates processes and the counter separates merges within one, so no
        // two running merges in this folder write to the same file.
        std::snprintf(name, sizeof name, "index_group.%d.%u", static_cast<int>(::getpid()),
                      g_mergeCounter.fetch_add(1));
        if (PathOps::Combine(run.temporary, m_directory.c_str(), name) == nullptr) {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'",
                     m_groupKey);
            return E_FAILURE;
        }
        // The temporary file lies in the same folder as the final one, so NameByKey can rename it
        // without copying.
        run.output.Reset(vtl_open(run.temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!run.output) {
            CAVO_LOG(LOG_ERROR, kCategory, "merge: error opening merged index file '%s': %s", run.temporary,
                     std::strerror(errno));
            return E_IO_ERROR;
        }
        // On disk one block buffer is used again for each block, while the table stays in memory
        // until all blocks are written.
        run.blockBuffer.reset(new (std::nothrow) uint8_t[footer.blockBytes]);
        run.tocBuffer.reset(new (std::nothrow) uint8_t[run.tailSize]());
        run.blocks = run.blockBuffer.get();
        run.toc = run.tocBuffer.get();
    } else {
        m_mergedBuffer.reset(new (std::nothrow) uint8_t[run.fileSize]);
        if (m_mergedBuffer) {
            run.blocks = m_mergedBuffer.get();
            // In memory the buffer has the layout of the finished file, so the table is built
            // directly in its final place behind the blocks.
            run.toc = m_mergedBuffer.get() + footer.DataSize();
        }
    }
    if (run.blocks == nullptr || run.toc == nullptr) return FailMerge(run, E_FAILURE);
    return E_SUCCESS;
}

// The blocks, filled from the heap in key order, each with its last key and its hash in the table.
ResultCode StaticArchiveIndexGroup::WriteBlocks(MergeRun& run) {
    const StaticArchiveIndexFooter& footer = run.footer;
    const uint32_t keySize = run.keySize;
    std::vector<HeapItem>& heap = run.heap;
    uint8_t* blockKeys = run.toc;
    // The same layout that ReadFooter expects: all block keys, then all block hashes.
    uint8_t* blockHashes = run.toc + uint64_t{footer.blockCount} * keySize;
    for (uint32_t b = 0; b < footer.blockCount; ++b) {
        uint8_t* block = run.onDisk ? run.blocks : run.blocks + uint64_t{b} * footer.blockBytes;
        // Clears what the entries will not cover, such as the end of the last block. Leftover
        // bytes would change the block hash and with it the key of the group.
        std::memset(block, 0, footer.blockBytes);
        const uint32_t take = footer.EntriesIn(b);
        for (uint32_t e = 0; e < take; ++e) {
            // The footer promised more entries than the sources delivered.
            if (heap.empty()) return FailMerge(run, E_DATA_ERROR);
            std::pop_heap(heap.begin(), heap.end(), HeapAfter);
            const HeapItem item = heap.back();
            heap.pop_back();
            Cursor& c = run.cursors[item.archive];
            // Key and span are copied before the cursor moves on, because reading the next block
            // overwrites the arrays they come from.
            const Key key = c.keys[c.position];
            const Span span = c.spans[c.position];
            // The cursor must still stand on the entry its heap item was made from, or the span
            // would belong to another key.
            if (!(key == item.key)) return FailMerge(run, E_DATA_ERROR);
            // The block is used up. The count drops to 0 first, so that a source without another
            // block puts nothing back on the heap.
            if (++c.position == c.count) {
                c.position = 0;
                c.count = 0;
                if (++c.block < c.index->Footer().blockCount) {
                    c.count = c.index->ReadBlock(c.block, c.spans.get(), c.keys.get());
                    if (c.count == 0) {
                        char sourcePath[PathOps::kMaxPath] = {};
                        StaticArchiveIndex::MakeIndexPath(sourcePath, m_directory.c_str(),
                                                          m_archiveKeys[item.archive]);
                        CAVO_LOG(LOG_ERROR, kCategory, "merge: error reading entry from index '%s' (%s)",
                                 m_archiveKeys[item.archive], sourcePath);
                        DropSource(run, item.archive);
                        return FailMerge(run, E_DATA_ERROR);
                    }
                }
            }
            if (c.count != 0) {
                // The next entry of the same archive takes the place of the one removed, which
                // keeps the smallest remaining key of each source in the heap.
                heap.push_back({c.keys[c.position], item.archive});
                std::push_heap(heap.begin(), heap.end(), HeapAfter);
            }
            uint8_t* entry = block + uint64_t{e} * footer.entryBytes;
            std::memcpy(entry, key.data, keySize);
            StoreBigEndian(entry + keySize, span.size, footer.sizeBytes);
            // For archive 3, a shift of 40 and offset 0x1000 the sum is 0x030000001000, stored in
            // 6 bytes as 03 00 00 00 10 00. The parts cannot overlap, as no source offset is wider
            // than the shift.
            StoreBigEndian(entry + keySize + footer.sizeBytes,
                           (uint64_t{item.archive} << run.archiveShift) + span.offset, footer.offsetBytes);
            // Recording the last key of the block is what lets the binary search in the index stop
            // at the first block whose key is not below the wanted one.
            if (e + 1 == take) std::memcpy(blockKeys + uint64_t{b} * keySize, key.data, keySize);
        }
        if (run.onDisk) {
            const int error = WriteAll(run.output.Get(), block, footer.blockBytes);
            if (error != 0) return WriteFailed(run, error);
            // The hash is taken now because the next block is built in the same buffer.
            TruncatedDigest(blockHashes + uint64_t{b} * kGroupHashSize, kGroupHashSize, block,
                            footer.blockBytes);
        }
    }
    // Blocks kept in memory are hashed once they are all written, on several threads.
    if (!run.onDisk) {
        // One thread for each 64 blocks begun, up to 8: 200 blocks give 200 / 64 + 1 = 4. Each
        // call writes only its own 8 bytes of the table, so no lock is needed.
        InParallel(footer.blockCount, std::min<size_t>(8, footer.blockCount / 64 + 1), [&](size_t b) {
            TruncatedDigest(blockHashes + b * kGroupHashSize, kGroupHashSize,
                            run.blocks + b * footer.blockBytes, footer.blockBytes);
        });
    }
    return E_SUCCESS;
}

// The table of contents, its hash and the footer; in memory the merge is done here.
ResultCode StaticArchiveIndexGroup::WriteTail(MergeRun& run) {
    const StaticArchiveIndexFooter& footer = run.footer;
    uint8_t* tocHash = run.toc + footer.TocSize();
    // This needs all block keys and hashes in place, and so can run only after WriteBlocks.
    TruncatedDigest(tocHash, kGroupHashSize, run.toc, footer.TocSize());
    uint8_t* footerBytes = tocHash + kGroupHashSize;
    std::memset(footerBytes, 0, StaticArchiveIndexFooter::SIZE);
    footerBytes[0] = 1;
    footerBytes[3] = static_cast<uint8_t>(footer.blockSizeKb);
    footerBytes[4] = static_cast<uint8_t>(footer.offsetBytes);
    footerBytes[5] = static_cast<uint8_t>(footer.sizeBytes);
    footerBytes[6] = static_cast<uint8_t>(footer.keySize);
    footerBytes[7] = static_cast<uint8_t>(footer.hashSize);
    StoreLE32(footerBytes + 8, footer.elementCount);
    // The checksum comes last since it covers the other footer bytes. The output lies inside the
    // input, which works because FooterChecksum hashes a copy.
    FooterChecksum(footerBytes + 12, footerBytes);
    if (!run.onDisk) {
        // Load passes this size on together with the buffer.
        m_mergedSize = run.fileSize;
        return E_SUCCESS;
    }
    const int error = WriteAll(run.output.Get(), run.toc, run.tailSize);
    if (error != 0) return WriteFailed(run, error);
    return E_SUCCESS;
}

// Names the written file by its key (the hash of its tail), which must be the group's key when it has one.
ResultCode StaticArchiveIndexGroup::NameByKey(MergeRun& run) {
    run.output.Close();
    const uint8_t* tocHash = run.toc + run.footer.TocSize();
    uint8_t digest[16];
    // The same bytes that ReadFooter hashes to check an index key, so the name given here is the
    // one the next Load will accept.
    vtl::MD5::Compute(digest, tocHash, kGroupHashSize + StaticArchiveIndexFooter::SIZE);
    const Key actual(digest, 16);
    // A group created without a key takes the computed one, and the Load that follows uses it to
    // find the file.
    if (m_groupKey.size == 0) m_groupKey = actual;
    if (!(m_groupKey == actual)) {
        CAVO_LOG(LOG_ERROR, kCategory, "merge: group index key mismatch (actual = '%s', expected = '%s')",
                 actual, m_groupKey);
        vtl_unlink(run.temporary);
        return E_DATA_ERROR;
    }
    char final[PathOps::kMaxPath];
    if (!StaticArchiveIndex::MakeIndexPath(final, m_directory.c_str(), m_groupKey)) {
        CAVO_LOG(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'", m_groupKey);
        vtl_unlink(run.temporary);
        return E_FAILURE;
    }
    if (vtl_rename(run.temporary, final) != 0) {
        // Saved at once, because the calls below may change errno.
        const int renameError = errno;
        vtl_unlink(run.temporary);
        // A file already in place under this name serves as the result, since the name stands for
        // the contents. Load still checks it before use.
        if (vtl_access(final, R_OK) == 0) return E_SUCCESS;
        CAVO_LOG(LOG_ERROR, kCategory, "merge: failed to rename group index file '%s' -> '%s': %s",
                 run.temporary, final, std::strerror(renameError));
        return E_FAILURE;
    }
    return E_SUCCESS;
}

// Looks the key up in the group index and splits the stored offset into archive and position. On
// success out is filled, and archiveKey too unless it is null.
ResultCode StaticArchiveIndexGroup::Find(Span* out, Key* archiveKey, const Key& key) {
    if (!m_groupIndex) return E_FAILURE;
    Span span;
    const ResultCode code = m_groupIndex->Find(&span, key, nullptr);
    if (code == E_SUCCESS) {
        const uint64_t shift = 8ull * m_archiveOffsetWidth;
        // Reverses the packing done by the merge: with a width of 5 bytes, 0x030000001000 gives
        // archive 3 and offset 0x1000. The test for 64 is there because shifting a 64-bit value by
        // its full width is undefined.
        const uint64_t archive = shift >= 64 ? 0 : span.offset >> shift;
        // The number picks an entry of m_archiveKeys, so it must be below the count of archives
        // this group was created with.
        if (archive >= m_archiveCount) return E_DATA_ERROR;
        if (archiveKey != nullptr) *archiveKey = m_archiveKeys[archive];
        out->offset = shift >= 64 ? span.offset : span.offset & ((uint64_t{1} << shift) - 1);
        out->size = span.size;
        return E_SUCCESS;
    }
    // Only a failed read or a failed hash leaves a marker; a key that is simply not found does
    // not.
    if (code == E_IO_ERROR || code == E_DATA_ERROR) {
        // The marker goes to the folder above the group's; "." has none, so no marker is written for it.
        const size_t slash = m_directory.rfind('/');
        // For "game/Data/indices" the marker folder is "game/Data". A slash only at the start
        // leaves no folder name above it, so nothing is written. The result of the write is
        // ignored, and the caller still gets the lookup error.
        if (slash != std::string::npos && slash > 0)
            WriteRepairMarker(m_directory.substr(0, slash).c_str(), 2);
    }
    return code;
}

}  // namespace cavo
