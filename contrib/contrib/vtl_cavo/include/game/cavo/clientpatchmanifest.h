// The patch manifest of a build: for target files by content key, the binary patches that turn an older
// file into the target. Load checks the head against the manifest's key; record sets hand out the file
// records one verified page at a time. Read-only after Load; each record set is used by one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "cavo/key.h"
#include "vtl/util.h"

namespace cavo {

class IQueryHandler;

struct PatchEntry {
    Key baseKey;
    uint64_t baseSize = 0;
    Key patchKey;
    uint64_t patchSize = 0;
    uint32_t ordinal = 0;
};

class ClientPatchManifest : public vtl::RefCountBase<ClientPatchManifest> {
public:
    static constexpr uint32_t MAX_HEAD_SIZE = 65536;
    static constexpr uint32_t MAX_PATCHES = 16;

    // storage must outlive the manifest. Null on any failure (logged).
    static ClientPatchManifest* Load(IQueryHandler* storage, const Key& key);
    // Asks storage to drop the manifest's bytes.
    static void Invalidate(IQueryHandler* storage, const Key& key, uint64_t totalSize);

    // The file records of one page after another. A page's records are handed out only once the whole page
    // matched its hash; a failed read or check ends the walk.
    class RecordSet {
    public:
        // On the first record of blockIndex, or at the end (blockIndex = block count).
        RecordSet(const ClientPatchManifest* manifest, uint32_t blockIndex);
        void Next();
        bool operator==(const RecordSet& other) const {
            return m_block == other.m_block && m_entriesOffset == other.m_entriesOffset;
        }
        bool operator!=(const RecordSet& other) const { return !(*this == other); }

        bool AtEnd() const;
        const Key& TargetKey() const { return m_targetKey; }
        uint64_t TargetSize() const { return m_targetSize; }
        // The patch entries of the current record: [PatchEntriesBegin, PatchEntriesEnd) in steps of
        // PatchEntrySize.
        const uint8_t* PatchEntriesBegin() const { return m_page.get() + m_entriesOffset; }
        const uint8_t* PatchEntriesEnd() const { return m_page.get() + m_nextOffset; }

    private:
        void Read();
        bool LoadPage();
        void End();

        uint32_t m_block;
        std::unique_ptr<uint8_t[]> m_page;
        bool m_pageLoaded = false;
        uint32_t m_validEnd = 0;    // bytes of the page that the read delivered
        uint32_t m_recordsEnd = 0;  // where the page's records end (its zero byte, or the block size)
        uint32_t m_position = 0;
        Key m_targetKey;
        uint64_t m_targetSize = 0;
        const ClientPatchManifest* m_patchManifest;
        uint32_t m_entriesOffset = 0;
        uint32_t m_nextOffset = 0;
    };

    RecordSet begin() const { return RecordSet(this, 0); }
    RecordSet end() const { return RecordSet(this, m_blockCount); }

    void ParsePatchEntry(const uint8_t* entry, PatchEntry* out) const;
    uint32_t PatchEntrySize() const { return m_cKeySize + m_patchKeySize + 10; }

    uint32_t BlockCount() const { return m_blockCount; }
    uint32_t CKeySize() const { return m_cKeySize; }
    uint32_t BlockSize() const { return m_blockSize; }
    bool IsPlainData() const { return m_plainData; }
    const Key& ExtendedCKey() const { return m_extCKey; }
    const Key& ExtendedOKey() const { return m_extOKey; }
    uint32_t FirstNumber() const { return m_number1; }
    uint32_t SecondNumber() const { return m_number2; }
    const char* Text() const { return m_text ? m_text.get() : ""; }

private:
    struct Block {
        Key lastKey;
        uint8_t hash[16];
        uint32_t offset;
    };
    ClientPatchManifest() = default;

    // The steps of Load over the head as read (got bytes of it): false after logging what is refused.
    bool ReadHead(const uint8_t* head, uint64_t got, const Key& key);
    bool ReadExtendedHeader(const uint8_t* head, uint64_t got, const Key& key, uint64_t* size);
    bool ReadBlockTable(const uint8_t* table, uint32_t blockCount, const Key& key);

    IQueryHandler* m_storage = nullptr;  // borrowed
    Key m_key;
    Key m_extCKey;
    Key m_extOKey;
    uint32_t m_number1 = 0;
    uint32_t m_number2 = 0;
    std::unique_ptr<char[]> m_text;
    std::unique_ptr<Block[]> m_blocks;
    uint32_t m_blockCount = 0;
    uint32_t m_cKeySize = 0;
    uint32_t m_patchKeySize = 0;
    uint32_t m_blockSize = 0;
    bool m_plainData = false;
};

}  // namespace cavo
