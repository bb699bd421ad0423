// Manifests whose entries carry tags: the install manifest (every file of a build that goes into the
// install folder) in its binary form, and the column schema and tags column of its pipe-separated form.
// No locks: one thread uses a manifest at a time (the scratch array is shared by its entry-tags calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "cavo/key.h"
#include "cavo/psvreaderwriter.h"
#include "cavo/tags.h"

namespace cavo {

struct InstallEntry {
    uint32_t ordinal = 0xFFFFFFFF;  // index in the manifest and bit position in every tag bitmap
    Key ckey;
    uint64_t csize = 0;
    Key ekey;
    uint64_t esize = 0;
    std::string name;  // path relative to the install folder
};

class TaggedManifestBase {
public:
    TaggedManifestBase();
    virtual ~TaggedManifestBase();
    TaggedManifestBase(const TaggedManifestBase&) = delete;
    TaggedManifestBase& operator=(const TaggedManifestBase&) = delete;

    virtual void SetNumEntries(uint32_t count) = 0;

    // Selects entries by a tag query into result ((tag-set entry count + 7) / 8 bytes). False, with the
    // result untouched, when a term names no tag: the caller must not take that as an empty selection.
    [[nodiscard]] bool QueryEntries(uint8_t* result, const char* query);

    // The "Tags" cell of an entry: load (whitespace-separated tag names) and store.
    bool SetEntryTagsFromText(uint32_t ordinal, const char* text, uint32_t length);
    std::string GetEntryTagsText(uint32_t ordinal);

    // The post-header hook of the pipe-separated form: defines the tags and allocates the entries.
    bool OnPSVHeader(const PSVHeader& header);
    // The bytes from the stream's position to its end, or UINT64_MAX when the stream cannot seek.
    static uint64_t RemainingBytes(std::istream& in);

    TagSet m_tagSet;
    uint32_t m_numEntries = 0;

protected:
    uint32_t* TagIdScratch();

    // How many bytes the pipe-separated text being read holds, when its stream can tell; a declared
    // "num-entries" beyond what that many bytes can hold is refused before anything is allocated for it.
    uint64_t m_psvTextBytes = UINT64_MAX;

    std::unique_ptr<uint32_t[]> m_tagIdScratch;  // one slot per tag, allocated on first use
    uint32_t m_tagIdScratchSize = 0;
};

template <class Entry>
class TaggedManifest : public TaggedManifestBase {
public:
    void SetNumEntries(uint32_t count) override {
        if (!CAVO_CHECK(m_numEntries == 0 && m_entries == nullptr)) return;
        Reserve(count);
        for (uint32_t i = m_numEntries; i < count; ++i) {
            m_entries[i] = Entry{};
            m_entries[i].ordinal = i;
        }
        m_numEntries = count;
        m_tagSet.SetNumEntries(count);
    }

    void Reserve(uint32_t count) {
        bool grew = false;
        if (count > m_capacity) {
            auto entries = std::make_unique<Entry[]>(count);
            for (uint32_t i = 0; i < m_capacity; ++i) {
                entries[i] = std::move(m_entries[i]);
                entries[i].ordinal = i;
            }
            m_entries = std::move(entries);
            m_capacity = count;
            grew = true;
        }
        for (uint32_t id = 0; id < m_tagSet.GetNumTags(); ++id) {
            m_tagSet.GetTag(id).Reserve(count, grew ? m_capacity : 0);
        }
    }

    // The "Tags" column and the header hook that defines the tags from the header keys.
    void RegisterTagsField() {
        m_reader.AddField(std::make_unique<internal::PSVFieldGetSet<Entry>>(
            "Tags", 0,
            [this](Entry& entry, const char* text, uint32_t length) {
                // An empty text past the declared count (also the default of a missing column) is left to
                // the row check of ReadPSV, so that file data never reaches a contract check.
                if (length == 0 && entry.ordinal >= m_tagSet.GetNumEntries()) return true;
                return SetEntryTagsFromText(entry.ordinal, text, length);
            },
            [this](const Entry& entry) { return GetEntryTagsText(entry.ordinal); }));
        m_reader.AddPostHeaderHook([this](const PSVHeader& header) { return OnPSVHeader(header); });
    }

    // Reads the pipe-separated form: row i fills entry i. Rows beyond a declared "num-entries" are
    // refused; without one the entries grow with the rows.
    bool ReadPSV(std::istream& in) {
        m_psvTextBytes = RemainingBytes(in);
        bool overflow = false;
        const bool read = m_reader.Read(
            in, [this](Entry& entry) { entry.ordinal = m_reader.GetRowCount(); },
            [this, &overflow](Entry&& entry) {
                const uint32_t ordinal = entry.ordinal;
                if (ordinal >= m_numEntries) {
                    if (m_tagSet.GetNumEntries() != 0) {
                        overflow = true;
                        return false;
                    }
                    Reserve(ordinal + 1 > m_capacity ? std::max(ordinal + 1, 2 * m_capacity) : m_capacity);
                    m_numEntries = ordinal + 1;
                }
                m_entries[ordinal] = std::move(entry);
                return true;
            });
        if (overflow) {
            CAVO_LOG(LOG_ERROR, "TaggedManifest", "too many entries in PSV manifest (declared size is %d)",
                     m_tagSet.GetNumEntries());
        }
        return read && !overflow;
    }

    std::unique_ptr<Entry[]> m_entries;
    uint32_t m_capacity = 0;
    PSVReaderWriter<Entry> m_reader;
};

class InstallManifest : public TaggedManifest<InstallEntry> {
public:
    InstallManifest();

    // Reads the binary form; bytes consumed, 0 on failure. error, when given, receives the reason:
    // E_INVALID_KEY_FORMAT for a key size beyond Key::MAX_SIZE, E_DATA_ERROR for other bad data.
    uint32_t Parse(const uint8_t* data, size_t size, ResultCode* error = nullptr);

private:
    void RegisterFields();
};

}  // namespace cavo
