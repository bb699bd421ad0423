// Tags of a manifest's entries: groups of tags, one bitmap per tag over the entries, the two ways a tag
// set is defined (header keys of a pipe-separated table, a binary tag section), and tag queries.
// Bitmaps number bits from the most significant bit of the first byte. One thread uses a set at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cavo/bitarray.h"

namespace cavo {

class PSVHeader;

enum TagGroupType : uint32_t {
    TG_NONE = 0,
    TG_INCLUSION = 1,
    TG_EXCLUSION = 2,
};

constexpr uint32_t c_tagInclusionMax = 16383;
constexpr uint32_t c_tagExclusionMax = 32767;

// 1..16383 inclusion, 16384..32767 exclusion, anything else TG_NONE.
TagGroupType TagGroupIdToType(uint32_t id);

// Not empty; a letter or '_' first, then letters, digits, '_', '-' or '.'.
bool IsValidTagName(const char* name);

class TagGroup {
public:
    void SetType(TagGroupType type);
    void SetName(const char* name);
    void SetGroupId(uint32_t id);
    // Appends the names, then sorts the list and drops duplicates; false for a null or invalid name.
    bool SetTags(const char* const* names, uint32_t count);
    void GetTagNames(const char** out) const;

    uint32_t GetId() const { return m_groupId; }
    TagGroupType GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }
    uint32_t GetNumTags() const { return static_cast<uint32_t>(m_tagNames.size()); }
    uint32_t GetTagId(uint32_t index) const { return m_tagIds[index]; }

private:
    friend class TagSet;

    TagGroupType m_type = TG_NONE;
    std::string m_name;
    std::list<std::string> m_tagNames;  // a list so that the tags' name pointers stay valid
    std::unique_ptr<uint32_t[]> m_tagIds;
    uint32_t m_groupId = 0;
    uint32_t m_index = 0;  // position in the set's groups
};

class Tag {
public:
    Tag() = default;
    Tag(const Tag& other);
    Tag& operator=(const Tag& other);
    Tag(Tag&&) = default;
    Tag& operator=(Tag&&) = default;

    bool HasEntry(uint32_t ordinal) const;
    void SetEntry(uint32_t ordinal);
    // Room for size entries (at least hint when it grows); new bytes start as 0xFF.
    void Reserve(uint32_t size, uint32_t hint);

    uint32_t GetId() const { return m_id; }
    const char* GetName() const { return m_name; }
    const TagGroup* GetGroup() const { return m_group; }
    const uint8_t* GetBitmap() const { return m_bitmap.get(); }
    uint32_t GetNumEntries() const { return m_numEntries; }

private:
    friend class TagSet;

    const char* m_name = nullptr;  // into the owning group's name list
    uint32_t m_id = 0;
    TagGroup* m_group = nullptr;
    uint32_t m_numEntries = 0;
    uint32_t m_numAllocated = 0;
    std::unique_ptr<uint8_t[]> m_bitmap;
};

// A parsed query: clauses are alternatives; a clause holds ascending, distinct tag ids.
class TagQuery {
public:
    struct Clause {
        std::unique_ptr<uint32_t[]> m_tagIds;
        uint32_t m_numTagIds = 0;
    };

    uint32_t GetNumClauses() const { return m_numClauses; }
    const Clause& GetClause(uint32_t index) const { return m_clauses[index]; }

private:
    friend class TagSet;

    std::unique_ptr<Clause[]> m_clauses;
    uint32_t m_numClauses = 0;
};

class TagSet {
public:
    TagSet();
    ~TagSet();
    TagSet(const TagSet&) = delete;
    TagSet& operator=(const TagSet&) = delete;

    // Defines the set from the header's "tag-<type>-<group>" keys and its "num-entries" key.
    bool InitFromHeader(const PSVHeader& header);
    // Reads numTags records (name, NUL, 2-byte big-endian group id, bitmap); bytes consumed, 0 on failure
    // and also for a section of no tags, which succeeds. A failure leaves the set as it was.
    uint32_t LoadBinary(const uint8_t* data, size_t size, uint32_t numTags, uint32_t numEntries);

    TagGroup* AddGroup(TagGroupType type, const char* name);
    bool AllocateTagIds();
    void SetNumEntries(uint32_t numEntries);

    uint32_t GetEntryTags(uint32_t ordinal, uint32_t* out, uint32_t capacity) const;
    // Ids (ascending) of every tag of each inclusion group that none of the given tags belongs to.
    uint32_t GetImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* out) const;
    // Sorts and dedups ids in place, drops inclusion groups held whole; returns the new count.
    uint32_t RemoveImpliedTags(uint32_t* ids, uint32_t count) const;

    // False (query unchanged) when a term names no tag; syntax never fails.
    [[nodiscard]] bool ParseQuery(const char* text, TagQuery& query) const;
    // Null on success, else the alternative that names no tag.
    const char* ParseQueryClause(char** terms, uint32_t count, TagQuery::Clause& clause) const;
    // result holds (numEntries + 7) / 8 bytes; callers pass the set's entry count.
    void EvaluateQuery(const TagQuery& query, uint8_t* result, uint32_t numEntries) const;

    static bool GetDeclaredNumEntries(const PSVHeader& header, uint32_t* numEntries);

    // The tag of that exact name, or null.
    const Tag* FindTag(const char* name) const;
    Tag* FindTag(const char* name);

    bool IsInitialized() const { return m_initialized; }
    uint32_t GetNumGroups() const { return static_cast<uint32_t>(m_groups.size()); }
    const TagGroup& GetGroup(uint32_t index) const { return *m_groups[index]; }
    uint32_t GetNumTags() const { return static_cast<uint32_t>(m_tags.size()); }
    const Tag& GetTag(uint32_t id) const { return m_tags[id]; }
    Tag& GetTag(uint32_t id) { return m_tags[id]; }
    uint32_t GetNumEntries() const { return m_numEntries; }

private:
    void BuildNameIndex();

    std::vector<std::unique_ptr<TagGroup>> m_groups;
    std::vector<Tag> m_tags;
    std::vector<uint32_t> m_byName;  // tag ids sorted by name, for lookups
    uint32_t m_numEntries = 0;
    bool m_initialized = false;
};

}  // namespace cavo
