/*
 * Keeps groups of tags, with one bitmap per tag telling which entries carry it, and evaluates text
 * queries against them. A set is filled either from a PSV header, where groups are added, ids
 * allocated and bitmaps then sized, or from a binary section that brings its own group ids and
 * bitmaps. A tag's id is its index in m_tags, and a group's m_index is its place in m_groups;
 * other methods use both as array indexes. Tags point to their group and to name strings stored in
 * it, so groups must live as long as their tags. Queries are first parsed into clauses of tag ids
 * and then combined byte by byte.
 */
#include "cavo/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cavo/contract.h"
#include "cavo/log.h"
#include "cavo/psvreaderwriter.h"
#include "vtl/util.h"

namespace cavo {

namespace {

const char kCategory[] = "Tags";

// Widened before adding 7, so that a count near the 32-bit limit does not wrap where size_t is
// larger. 10 entries take 2 bytes.
size_t BitmapBytes(uint32_t numEntries) { return (static_cast<size_t>(numEntries) + 7) / 8; }

bool IsTermSeparator(char c) { return c == ',' || vtl::IsSpace(static_cast<unsigned char>(c)); }

// The word ends at a dash, not at a NUL, hence the comparison by length as well as content.
// Matching is exact and case-sensitive.
TagGroupType TypeFromWord(const char* begin, size_t length) {
    static const struct {
        const char* word;
        TagGroupType type;
    } kWords[] = {
        {"group", TG_INCLUSION},     {"inclusion", TG_INCLUSION}, {"include", TG_INCLUSION},
        {"xgroup", TG_EXCLUSION},    {"exgroup", TG_EXCLUSION},   {"egroup", TG_EXCLUSION},
        {"exclusion", TG_EXCLUSION}, {"exclude", TG_EXCLUSION},
    };
    for (const auto& w : kWords) {
        if (std::strlen(w.word) == length && std::memcmp(w.word, begin, length) == 0) return w.type;
    }
    return TG_NONE;
}

}  // namespace

// The id ranges carry the group's kind: 1 up to c_tagInclusionMax is inclusion, the ids above it
// up to c_tagExclusionMax are exclusion, and 0 is neither.
TagGroupType TagGroupIdToType(uint32_t id) {
    if (id >= 1 && id <= c_tagInclusionMax) return TG_INCLUSION;
    if (id > c_tagInclusionMax && id <= c_tagExclusionMax) return TG_EXCLUSION;
    return TG_NONE;
}

// An empty name fails at the first character. Colon, comma, white space and '?' are not allowed,
// which matters because queries use them as separators and marks.
bool IsValidTagName(const char* name) {
    if (name == nullptr) return false;
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!isLetter(name[0]) && name[0] != '_') return false;
    for (const char* p = name + 1; *p != '\0'; ++p) {
        if (!isLetter(*p) && !(*p >= '0' && *p <= '9') && *p != '_' && *p != '-' && *p != '.') return false;
    }
    return true;
}

// Groups.

void TagGroup::SetType(TagGroupType type) {
    // The type can be set once, and has to be set before the group id, whose range is checked
    // against it.
    if (CAVO_CHECK(m_type == TG_NONE && type != TG_NONE)) m_type = type;
}

void TagGroup::SetName(const char* name) {
    if (CAVO_CHECK(m_name.empty() && IsValidTagName(name))) m_name = name;
}

void TagGroup::SetGroupId(uint32_t id) {
    if (CAVO_CHECK(m_groupId == 0 && id != 0 && TagGroupIdToType(id) == m_type)) m_groupId = id;
}

// All names are checked before one is added, so a bad name leaves the group unchanged. Duplicates
// are merged silently; LoadBinary compares the counts afterwards to notice them.
bool TagGroup::SetTags(const char* const* names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsValidTagName(names[i])) return false;
    }
    for (uint32_t i = 0; i < count; ++i) m_tagNames.emplace_back(names[i]);
    m_tagNames.sort();
    m_tagNames.unique();
    return true;
}

// The caller provides room for one pointer per tag name. The pointers refer to the group's own
// strings and are not to be freed.
void TagGroup::GetTagNames(const char** out) const {
    for (const std::string& name : m_tagNames) *out++ = name.c_str();
}

// Tags.

Tag::Tag(const Tag& other)
    : m_name(other.m_name),
      m_id(other.m_id),
      m_group(other.m_group),
      m_numEntries(other.m_numEntries),
      m_numAllocated(other.m_numEntries) {
    // The copy is sized for the entries in use, so spare capacity is not carried over.
    const size_t bytes = BitmapBytes(m_numEntries);
    if (other.m_bitmap == nullptr || bytes == 0) {
        // Without a bitmap the capacity must read 0, or Reserve would return early and not
        // allocate one.
        m_numAllocated = 0;
        return;
    }
    m_bitmap = std::make_unique<uint8_t[]>(bytes);
    std::memcpy(m_bitmap.get(), other.m_bitmap.get(), bytes);
}

Tag& Tag::operator=(const Tag& other) {
    // The copy is complete before this tag changes, so a failed allocation leaves it intact. The
    // temporary selects move assignment; without one, this line would call itself.
    if (this != &other) *this = Tag(other);
    return *this;
}

bool Tag::HasEntry(uint32_t ordinal) const {
    if (!CAVO_CHECK(ordinal < m_numEntries)) return false;
    return BitArrayGet(m_bitmap.get(), ordinal);
}

void Tag::SetEntry(uint32_t ordinal) {
    if (CAVO_CHECK(ordinal < m_numEntries)) BitArraySet(m_bitmap.get(), ordinal, true);
}

// Raises the capacity to the larger of size and hint, but leaves m_numEntries alone. It does not
// shrink a bitmap.
void Tag::Reserve(uint32_t size, uint32_t hint) {
    if (size <= m_numAllocated) return;
    const uint32_t allocated = std::max(size, hint);
    const size_t oldBytes = BitmapBytes(m_numAllocated);
    const size_t newBytes = BitmapBytes(allocated);
    m_numAllocated = allocated;
    // A larger capacity may fit the bytes already there: 9 and 12 entries both need 2.
    if (newBytes <= oldBytes) return;
    auto bitmap = std::make_unique<uint8_t[]>(newBytes);
    const size_t kept = m_bitmap != nullptr ? BitmapBytes(m_numEntries) : 0;
    if (kept != 0) std::memcpy(bitmap.get(), m_bitmap.get(), kept);
    // New bytes start as all ones, so whoever raises the entry count has to clear the bits it
    // takes in, as SetNumEntries does. Growing from 10 to 20 entries keeps 2 bytes, and the third
    // is 0xFF until then.
    std::memset(bitmap.get() + kept, 0xFF, newBytes - kept);
    m_bitmap = std::move(bitmap);
}

// The set.

TagSet::TagSet() = default;
TagSet::~TagSet() = default;

// Asking again for the same type and name returns the existing group. Returns null for a bad type
// or name.
TagGroup* TagSet::AddGroup(TagGroupType type, const char* name) {
    if (type == TG_NONE || !IsValidTagName(name)) return nullptr;
    // Ids are given out once for the whole set, so no group can join after that.
    if (!m_tags.empty() || m_initialized) return nullptr;
    for (auto& group : m_groups) {
        if (group->m_type == type && group->m_name == name) return group.get();
    }
    auto group = std::make_unique<TagGroup>();
    group->SetType(type);
    group->SetName(name);
    group->m_index = static_cast<uint32_t>(m_groups.size());
    m_groups.push_back(std::move(group));
    return m_groups.back().get();
}

// Numbers the tags in group order and, within a group, in name order: groups {a, b} and {c} give
// ids 0, 1 and 2. Group ids count up separately for each kind. The set's own tags and name index
// are replaced only once the duplicate check has passed.
bool TagSet::AllocateTagIds() {
    if (!CAVO_CHECK(m_tags.empty() && !m_initialized)) return false;
    size_t total = 0;
    for (const auto& group : m_groups) total += group->m_tagNames.size();
    if (total == 0) {
        // A set without tags is still valid and counts as initialized.
        m_initialized = true;
        return true;
    }
    uint32_t nextInclusion = 1;
    uint32_t nextExclusion = c_tagInclusionMax + 1;
    std::vector<Tag> tags;
    tags.reserve(total);
    for (auto& group : m_groups) {
        // A group without tags gets no id and uses up no number.
        if (group->m_tagNames.empty()) continue;
        // A reference, so that next++ advances the counter of this kind of group.
        uint32_t& next = group->m_type == TG_EXCLUSION ? nextExclusion : nextInclusion;
        const uint32_t limit = group->m_type == TG_EXCLUSION ? c_tagExclusionMax : c_tagInclusionMax;
        if (next + 1 > limit) return false;
        const uint32_t id = next++;
        group->m_tagIds = std::make_unique<uint32_t[]>(group->m_tagNames.size());
        uint32_t slot = 0;
        for (const std::string& name : group->m_tagNames) {
            Tag tag;
            tag.m_name = name.c_str();
            tag.m_id = static_cast<uint32_t>(tags.size());
            tag.m_group = group.get();
            group->m_tagIds[slot++] = tag.m_id;
            tags.push_back(std::move(tag));
        }
        group->SetGroupId(id);
    }
    std::vector<uint32_t> byName(tags.size());
    for (uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
    std::sort(byName.begin(), byName.end(),
              [&](uint32_t a, uint32_t b) { return std::strcmp(tags[a].m_name, tags[b].m_name) < 0; });
    // Equal names are neighbors after sorting. A name must be unique across all groups, since
    // FindTag looks it up without naming a group.
    for (size_t i = 1; i < byName.size(); ++i) {
        if (std::strcmp(tags[byName[i - 1]].m_name, tags[byName[i]].m_name) == 0) return false;
    }
    m_tags = std::move(tags);
    m_byName = std::move(byName);
    m_initialized = true;
    return true;
}

// Lists tag ids in strcmp order of their names. FindTag's binary search depends on it, so it has
// to be rebuilt whenever m_tags is replaced.
void TagSet::BuildNameIndex() {
    m_byName.resize(m_tags.size());
    for (uint32_t i = 0; i < m_byName.size(); ++i) m_byName[i] = i;
    std::sort(m_byName.begin(), m_byName.end(),
              [&](uint32_t a, uint32_t b) { return std::strcmp(m_tags[a].m_name, m_tags[b].m_name) < 0; });
}

const Tag* TagSet::FindTag(const char* name) const {
    const auto it = std::lower_bound(m_byName.begin(), m_byName.end(), name, [&](uint32_t id, const char* n) {
        return std::strcmp(m_tags[id].m_name, n) < 0;
    });
    // The search gives the first name not less than the one wanted, which may be a different name.
    if (it == m_byName.end() || std::strcmp(m_tags[*it].m_name, name) != 0) return nullptr;
    return &m_tags[*it];
}

Tag* TagSet::FindTag(const char* name) {
    return const_cast<Tag*>(static_cast<const TagSet*>(this)->FindTag(name));
}

// Builds groups from the header's tag keys, then ids, then bitmaps. After the four skipped
// characters a key reads type, dash, name. The first dash splits them, so "group-os-x" is an
// inclusion group called "os-x".
bool TagSet::InitFromHeader(const PSVHeader& header) {
    if (!CAVO_CHECK(!m_initialized)) return false;
    const uint32_t numKeys = header.GetTagKeys(nullptr, 0);
    std::vector<const char*> keys(numKeys);
    header.GetTagKeys(keys.data(), numKeys);
    for (const char* key : keys) {
        const char* typeBegin = key + 4;
        const char* dash = std::strchr(typeBegin, '-');
        if (dash == nullptr) {
            CAVO_LOG(LOG_ERROR, kCategory, "missing tag group name in tag definition '%s'", key);
            return false;
        }
        const TagGroupType type = TypeFromWord(typeBegin, static_cast<size_t>(dash - typeBegin));
        if (type == TG_NONE) {
            const std::string word(typeBegin, dash);
            CAVO_LOG(LOG_ERROR, kCategory, "unrecognized tag group type '%s'", word.c_str());
            return false;
        }
        const char* groupName = dash + 1;
        if (!IsValidTagName(groupName)) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid tag group name '%s'", groupName);
            return false;
        }
        const PSVHeader::KeyValue* values = header.FindKey(key);
        // A key without values defines no group and is no error.
        if (values == nullptr || values->numValues == 0) continue;
        TagGroup* group = AddGroup(type, groupName);
        if (group == nullptr || !group->SetTags(values->values.get(), values->numValues)) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid tags specified for tag group '%s'", groupName);
            return false;
        }
    }
    if (!AllocateTagIds()) {
        CAVO_LOG(LOG_ERROR, kCategory, "error allocating tag IDs");
        return false;
    }
    // Follows AllocateTagIds because SetNumEntries sizes the bitmaps of tags that already exist. A
    // count set earlier wins over the header's.
    if (m_numEntries == 0) {
        uint32_t declared = 0;
        if (GetDeclaredNumEntries(header, &declared)) {
            if (declared == 0) {
                CAVO_LOG(LOG_WARNING, kCategory, "value 0 for 'num-entries' in manifest header");
            } else {
                SetNumEntries(declared);
            }
        }
    }
    return true;
}

// Accepts only a value made up wholly of digits, so "12a" and an empty value give false and leave
// the output alone. "0" gives true.
bool TagSet::GetDeclaredNumEntries(const PSVHeader& header, uint32_t* numEntries) {
    const PSVHeader::KeyValue* key = header.FindKey("num-entries");
    if (key == nullptr || key->numValues == 0) return false;
    const char* word = key->values[0];
    uint64_t value = 0;
    size_t i = 0;
    for (; word[i] >= '0' && word[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(word[i] - '0');
        // Testing after each digit keeps the 64-bit value far from wrapping; "4294967296" is
        // refused at its last digit.
        if (value > UINT32_MAX) return false;
    }
    if (i == 0 || word[i] != '\0') return false;
    *numEntries = static_cast<uint32_t>(value);
    return true;
}

// Reads numTags records, each a NUL-terminated name, a big-endian 2-byte group id and the tag's
// bitmap. Returns the bytes used, or 0 on failure, in which case the set keeps its former
// contents. Success with no tags also returns 0, so callers must look at numTags too.
uint32_t TagSet::LoadBinary(const uint8_t* data, size_t size, uint32_t numTags, uint32_t numEntries) {
    if (numTags == 0) {
        m_groups.clear();
        m_tags.clear();
        m_byName.clear();
        m_numEntries = numEntries;
        m_initialized = true;
        return 0;
    }
    struct Record {
        std::string name;
        uint32_t groupId;
        // Points into the input until the bits are copied into the tag below.
        const uint8_t* bitmap;
        bool linked = false;
    };
    const size_t bitmapBytes = BitmapBytes(numEntries);
    std::vector<Record> records;
    std::vector<uint32_t> groupIds;
    size_t pos = 0;
    for (uint32_t i = 0; i < numTags; ++i) {
        if (pos >= size) return 0;
        const void* nul = std::memchr(data + pos, 0, size - pos);
        if (nul == nullptr) return 0;
        const size_t nameEnd = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
        // Covers the group id and the whole bitmap, so the reads below stay inside the data. For
        // 10 entries that is 2 + 2 bytes after the NUL.
        if (size - nameEnd - 1 < 2 + bitmapBytes) return 0;
        Record record;
        record.name.assign(reinterpret_cast<const char*>(data + pos), nameEnd - pos);
        record.groupId = static_cast<uint32_t>(data[nameEnd + 1]) << 8 | data[nameEnd + 2];
        record.bitmap = data + nameEnd + 3;
        pos = nameEnd + 3 + bitmapBytes;
        // A group id outside both ranges names no kind of group; such a section is refused.
        if (TagGroupIdToType(record.groupId) == TG_NONE) return 0;
        if (std::find(groupIds.begin(), groupIds.end(), record.groupId) == groupIds.end()) {
            groupIds.push_back(record.groupId);
        }
        records.push_back(std::move(record));
    }
    // Groups are ordered by id, while tags keep the order of their records as their ids.
    std::sort(groupIds.begin(), groupIds.end());

    std::vector<std::unique_ptr<TagGroup>> groups;
    std::vector<Tag> tags(records.size());
    for (uint32_t groupId : groupIds) {
        auto group = std::make_unique<TagGroup>();
        const TagGroupType type = TagGroupIdToType(groupId);
        char name[16];
        // Binary records carry no group name, so one is made from the id: inclusion group 10
        // becomes "i-id-a". A 2-byte id has at most 4 hex digits, which fits the buffer.
        std::snprintf(name, sizeof name, "%c-id-%x", type == TG_INCLUSION ? 'i' : 'x', groupId);
        group->SetType(type);
        group->SetName(name);
        group->m_index = static_cast<uint32_t>(groups.size());
        std::vector<const char*> names;
        for (const Record& record : records) {
            if (record.groupId == groupId) names.push_back(record.name.c_str());
        }
        if (!group->SetTags(names.data(), static_cast<uint32_t>(names.size()))) return 0;
        // SetTags merged equal names, so a smaller count means that one was repeated within the
        // group.
        if (group->m_tagNames.size() != names.size()) {
            CAVO_LOG(LOG_ERROR, kCategory, "duplicate tag in binary tag set, group 0x%x", groupId);
            return 0;
        }
        group->m_tagIds = std::make_unique<uint32_t[]>(names.size());
        uint32_t slot = 0;
        for (const std::string& tagName : group->m_tagNames) {
            // Finds the first record with this name. If the name occurs in two groups, the second
            // one lands on the same record and finds it linked.
            uint32_t id = 0;
            while (records[id].name != tagName) ++id;
            if (records[id].linked) {
                CAVO_LOG(LOG_ERROR, kCategory, "duplicate tag in binary tag set, tag '%s'", tagName.c_str());
                return 0;
            }
            records[id].linked = true;
            Tag& tag = tags[id];
            tag.m_name = tagName.c_str();
            tag.m_id = id;
            tag.m_group = group.get();
            tag.m_numEntries = numEntries;
            tag.m_numAllocated = numEntries;
            if (bitmapBytes != 0) {
                tag.m_bitmap = std::make_unique<uint8_t[]>(bitmapBytes);
                std::memcpy(tag.m_bitmap.get(), records[id].bitmap, bitmapBytes);
            }
            group->m_tagIds[slot++] = id;
        }
        group->SetGroupId(groupId);
        groups.push_back(std::move(group));
    }
    // Moving the vector moves the owning pointers, not the groups, so the group and name pointers
    // held by the tags stay valid.
    m_groups = std::move(groups);
    m_tags = std::move(tags);
    BuildNameIndex();
    m_numEntries = numEntries;
    m_initialized = true;
    return static_cast<uint32_t>(pos);
}

// Changes the entry count of the set and all its tags; added entries start untagged. The old count
// is needed both by Reserve and as the start of the cleared range, so it is overwritten last.
// After going from 20 to 10 and then to 15, bits 10 to 14 are cleared and show no stale tags.
void TagSet::SetNumEntries(uint32_t numEntries) {
    for (Tag& tag : m_tags) {
        tag.Reserve(numEntries, 0);
        if (numEntries > tag.m_numEntries)
            BitArraySetRange(tag.m_bitmap.get(), tag.m_numEntries, numEntries, false);
        tag.m_numEntries = numEntries;
    }
    m_numEntries = numEntries;
}

// Writes ids in ascending order, at most capacity of them, but returns the full number, which can
// be larger than what was written.
uint32_t TagSet::GetEntryTags(uint32_t ordinal, uint32_t* out, uint32_t capacity) const {
    if (!CAVO_CHECK(ordinal < m_numEntries)) return 0;
    uint32_t count = 0;
    for (const Tag& tag : m_tags) {
        if (!tag.HasEntry(ordinal)) continue;
        if (count < capacity) out[count] = tag.m_id;
        ++count;
    }
    return count;
}

// Collects all tags of each inclusion group that has no tag in ids. A null out only counts them.
// The ids are read before the first write, so out may directly follow them in the same array.
uint32_t TagSet::GetImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* out) const {
    std::vector<uint8_t> marked(m_groups.size(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (CAVO_CHECK(ids[i] < m_tags.size())) marked[m_tags[ids[i]].m_group->m_index] = 1;
    }
    uint32_t implied = 0;
    for (const Tag& tag : m_tags) {
        if (tag.m_group->m_type != TG_INCLUSION || marked[tag.m_group->m_index]) continue;
        if (out != nullptr) out[implied] = tag.m_id;
        ++implied;
    }
    return implied;
}

// Drops the tags of each inclusion group that is present in full, and returns the new count. With
// inclusion groups {a, b} and {c}, the ids of a and c shrink to a.
uint32_t TagSet::RemoveImpliedTags(uint32_t* ids, uint32_t count) const {
    std::sort(ids, ids + count);
    // Repeats have to go first, as they would make an incomplete group look complete in the count
    // below.
    count = static_cast<uint32_t>(std::unique(ids, ids + count) - ids);
    std::vector<uint32_t> perGroup(m_groups.size(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (CAVO_CHECK(ids[i] < m_tags.size())) ++perGroup[m_tags[ids[i]].m_group->m_index];
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= m_tags.size()) continue;
        const TagGroup& group = *m_tags[ids[i]].m_group;
        if (group.m_type == TG_INCLUSION && perGroup[group.m_index] == group.m_tagNames.size()) continue;
        // kept never passes i, so compacting in place overwrites no id still to be read.
        ids[kept++] = ids[i];
    }
    return kept;
}

// Resolves the terms of one clause to tag ids and returns null, or returns the unknown
// alternative. In "a?b" the first known name is taken; a trailing '?' makes the term optional. For
// "a?" with a unknown, the empty rest is tried, nothing is found, and the term is skipped.
const char* TagSet::ParseQueryClause(char** terms, uint32_t count, TagQuery::Clause& clause) const {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
        char* term = terms[i];
        const size_t termLength = std::strlen(term);
        const char* found = nullptr;
        char* alternative = term;
        for (;;) {
            char* mark = std::strchr(alternative, '?');
            if (mark != nullptr) *mark = '\0';
            const Tag* tag = alternative[0] != '\0' ? FindTag(alternative) : nullptr;
            if (tag != nullptr) {
                ids.push_back(tag->m_id);
                found = alternative;
            }
            // Put back so that the test for a trailing '?' sees the term as it was written.
            if (mark != nullptr) *mark = '?';
            if (found != nullptr || mark == nullptr) break;
            alternative = mark + 1;
        }
        if (found != nullptr) continue;
        if (termLength != 0 && term[termLength - 1] == '?') continue;
        return alternative;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    clause.m_numTagIds = static_cast<uint32_t>(ids.size());
    clause.m_tagIds = std::make_unique<uint32_t[]>(ids.size());
    std::copy(ids.begin(), ids.end(), clause.m_tagIds.get());
    return nullptr;
}

// Splits the text at colons into clauses and at commas or white space into terms, so "a,b:c" gives
// the clauses {a, b} and {c}. The query is assigned only on success.
bool TagSet::ParseQuery(const char* text, TagQuery& query) const {
    std::string copy(text);
    uint32_t numClauses = 1;
    for (char c : copy) {
        // An upper bound for the array: clauses without terms are skipped, and kept counts the
        // rest.
        if (c == ':') ++numClauses;
    }
    auto clauses = std::make_unique<TagQuery::Clause[]>(numClauses);
    uint32_t kept = 0;
    // The copy is cut up in place by writing NULs over the separators.
    char* p = copy.data();
    for (;;) {
        char* clauseEnd = std::strchr(p, ':');
        if (clauseEnd != nullptr) *clauseEnd = '\0';
        std::vector<char*> terms;
        for (char* t = p; *t != '\0';) {
            while (*t != '\0' && IsTermSeparator(*t)) ++t;
            if (*t == '\0') break;
            terms.push_back(t);
            while (*t != '\0' && !IsTermSeparator(*t)) ++t;
            if (*t != '\0') *t++ = '\0';
        }
        if (!terms.empty()) {
            const char* unknown =
                ParseQueryClause(terms.data(), static_cast<uint32_t>(terms.size()), clauses[kept]);
            if (unknown != nullptr) {
                CAVO_LOG(LOG_WARNING, kCategory, "unrecognized tag '%s'", unknown);
                return false;
            }
            ++kept;
        }
        if (clauseEnd == nullptr) break;
        p = clauseEnd + 1;
    }
    if (kept == 0) kept = 1;  // the empty clause
    query.m_clauses = std::move(clauses);
    query.m_numClauses = kept;
    return true;
}

// Selects the entries that match at least one clause. Within a clause, an entry needs one of the
// named tags of each inclusion group, or all tags of a group with none named, and must carry no
// exclusion tag that is not named. Say inclusion tag a is 0xC0, exclusion tag d is 0x40 and the
// clause names a: 0xFF becomes 0xC0, then 0x80, leaving entry 0.
void TagSet::EvaluateQuery(const TagQuery& query, uint8_t* result, uint32_t numEntries) const {
    const size_t bytes = BitmapBytes(numEntries);
    std::memset(result, 0, bytes);
    // Bitmaps hold the set's entry count; a longer result keeps zeros past it.
    CAVO_CHECK(numEntries <= m_numEntries);
    // Keeps the loops inside both the result and the tag bitmaps.
    const size_t used = std::min(bytes, BitmapBytes(std::min(numEntries, m_numEntries)));
    std::vector<uint8_t> working(used);
    std::vector<uint8_t> anyOf(used);
    std::vector<uint8_t> named(m_tags.size());
    for (uint32_t c = 0; c < query.m_numClauses; ++c) {
        const TagQuery::Clause& clause = query.m_clauses[c];
        std::fill(named.begin(), named.end(), 0);
        for (uint32_t i = 0; i < clause.m_numTagIds; ++i) {
            if (clause.m_tagIds[i] < named.size()) named[clause.m_tagIds[i]] = 1;
        }
        // Starts with everything selected, and each group can only narrow it. Bits beyond the last
        // entry may stay set in the final byte, so readers have to stop at the entry count.
        std::fill(working.begin(), working.end(), 0xFF);
        for (const auto& group : m_groups) {
            const uint32_t numTags = group->GetNumTags();
            if (numTags == 0 || group->m_tagIds == nullptr) continue;
            bool anyNamed = false;
            for (uint32_t t = 0; t < numTags; ++t) anyNamed = anyNamed || named[group->m_tagIds[t]];
            std::fill(anyOf.begin(), anyOf.end(), 0);
            for (uint32_t t = 0; t < numTags; ++t) {
                const uint32_t id = group->m_tagIds[t];
                const uint8_t* bitmap = m_tags[id].m_bitmap.get();
                if (group->m_type == TG_EXCLUSION) {
                    // Naming an exclusion tag lifts its ban; it does not require the tag.
                    if (named[id]) continue;
                    for (size_t b = 0; b < used; ++b) working[b] &= static_cast<uint8_t>(~bitmap[b]);
                } else if (anyNamed) {
                    if (named[id]) ByteArrayOr(anyOf.data(), anyOf.data(), bitmap, used);
                } else {
                    // An entry tagged from text that did not mention this group has all its tags,
                    // so it passes here.
                    ByteArrayAnd(working.data(), working.data(), bitmap, used);
                }
            }
            // The union is applied after the tag loop, once all named tags of the group are in it.
            if (group->m_type != TG_EXCLUSION && anyNamed) {
                ByteArrayAnd(working.data(), working.data(), anyOf.data(), used);
            }
        }
        ByteArrayOr(result, result, working.data(), used);
    }
}

}  // namespace cavo
