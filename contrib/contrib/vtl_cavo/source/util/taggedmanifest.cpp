/*
 * Fills manifests whose entries carry tags, and answers tag queries over them. Binary data goes
 * through InstallManifest::Parse, which hands the tag section to the tag set and then reads the
 * records; for text, OnPSVHeader sets up the tags before rows can be tagged by
 * SetEntryTagsFromText. An entry's ordinal is its bit position in each tag's bitmap, which is what
 * ties the entry array to the tag set. Tag ids pass through one scratch buffer shared by the text
 * methods.
 */
#include "cavo/taggedmanifest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vtl/util.h"

namespace cavo {

namespace {

const char kCategory[] = "TaggedManifest";

bool IsSpaceChar(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

uint32_t ReadBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t ReadBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Two magic bytes, a byte that must be 1, the key size, a 2-byte tag count and a 4-byte entry
// count, both big-endian: 2 + 1 + 1 + 2 + 4.
constexpr size_t kHeaderSize = 10;

}  // namespace

TaggedManifestBase::TaggedManifestBase() = default;
TaggedManifestBase::~TaggedManifestBase() = default;

// The buffer belongs to the manifest and is reused, so ids left in it do not outlast the next
// method that fills it. It has room for each tag id once.
uint32_t* TaggedManifestBase::TagIdScratch() {
    // Sized by the tag count at first use; a manifest loaded again with more tags gets a larger one.
    if (m_tagIdScratch == nullptr || m_tagIdScratchSize < m_tagSet.GetNumTags()) {
        m_tagIdScratchSize = m_tagSet.GetNumTags();
        m_tagIdScratch = std::make_unique<uint32_t[]>(m_tagIdScratchSize + 1);
    }
    return m_tagIdScratch.get();
}

// The result needs one bit per entry of the tag set, rounded up to whole bytes. It is not written
// when the query is refused.
bool TaggedManifestBase::QueryEntries(uint8_t* result, const char* query) {
    TagQuery parsed;
    if (!m_tagSet.ParseQuery(query, parsed)) {
        CAVO_LOG(LOG_WARNING, "InstallManifest", "invalid tag in tag query '%s'", query);
        return false;
    }
    m_tagSet.EvaluateQuery(parsed, result, m_tagSet.GetNumEntries());
    return true;
}

// Turns a row's tag names, split at white space, into set bits. All names are resolved before a
// bit is set, so an unknown name leaves the row untagged rather than half tagged. With inclusion
// groups {x, y} and {p, q}, the text "x" sets x, p and q, since a group that is not mentioned
// counts as wholly included.
bool TaggedManifestBase::SetEntryTagsFromText(uint32_t ordinal, const char* text, uint32_t length) {
    const uint32_t declared = m_tagSet.GetNumEntries();
    // Without a declared entry count there are no bitmap bits to set, so the text is accepted
    // unread.
    if (declared == 0) return true;
    uint32_t* ids = TagIdScratch();
    uint32_t count = 0;
    const auto checkOrdinal = [&]() {
        if (ordinal < declared) return true;
        CAVO_LOG(LOG_ERROR, kCategory, "too many entries in PSV manifest (declared size is %d)", declared);
        return false;
    };
    uint32_t i = 0;
    while (i < length) {
        while (i < length && IsSpaceChar(text[i])) ++i;
        const uint32_t begin = i;
        while (i < length && !IsSpaceChar(text[i])) ++i;
        if (i == begin) break;
        const std::string name(text + begin, i - begin);
        const Tag* tag = m_tagSet.FindTag(name.c_str());
        if (tag == nullptr) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid tag '%s' in tagged manifest", name.c_str());
            return false;
        }
        // Checked once, at the first known tag; the call after the loop covers a row that names
        // none.
        if (count == 0 && !checkOrdinal()) return false;
        // Repeated names are dropped, which keeps the ids within the scratch buffer.
        if (std::find(ids, ids + count, tag->GetId()) == ids + count) ids[count++] = tag->GetId();
    }
    if (count == 0 && !checkOrdinal()) return false;
    // Implied tags come from groups that none of the named tags belong to, so they fit after them.
    count += m_tagSet.GetImpliedTags(ids, count, ids + count);
    for (uint32_t t = 0; t < count; ++t) m_tagSet.GetTag(ids[t]).SetEntry(ordinal);
    return true;
}

// Reverses SetEntryTagsFromText up to redundancy: inclusion groups the entry has in full are left
// out, because reading the text back implies them again. An entry with x, p and q from the example
// above gives "x".
std::string TaggedManifestBase::GetEntryTagsText(uint32_t ordinal) {
    if (ordinal >= m_tagSet.GetNumEntries()) return std::string();
    uint32_t* ids = TagIdScratch();
    uint32_t count = m_tagSet.GetEntryTags(ordinal, ids, m_tagSet.GetNumTags());
    count = m_tagSet.RemoveImpliedTags(ids, count);
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i != 0) text += ' ';
        text += m_tagSet.GetTag(ids[i]).GetName();
    }
    return text;
}

// Measures from the current position to the end and then goes back. UINT64_MAX stands for a length
// that could not be found.
uint64_t TaggedManifestBase::RemainingBytes(std::istream& in) {
    const std::streampos start = in.tellg();
    if (start == std::streampos(-1) || !in.seekg(0, std::ios::end)) {
        // A failed seek leaves the stream's fail bit set, and later reads would fail without this.
        in.clear();
        return UINT64_MAX;
    }
    const std::streampos end = in.tellg();
    in.seekg(start);
    return end >= start ? static_cast<uint64_t>(end - start) : UINT64_MAX;
}

bool TaggedManifestBase::OnPSVHeader(const PSVHeader& header) {
    if (m_tagSet.IsInitialized()) return true;
    // Every row takes at least one character and its line end.
    uint32_t declared = 0;
    // Tested before InitFromHeader, which allocates a bitmap of that many bits for each tag. A
    // text of 100 bytes may declare 50 entries but not 51.
    if (m_tagSet.GetDeclaredNumEntries(header, &declared) && declared > m_psvTextBytes / 2) {
        CAVO_LOG(LOG_ERROR, kCategory, "'num-entries' %s is more than a text of %s bytes can hold",
                 std::to_string(declared).c_str(), std::to_string(m_psvTextBytes).c_str());
        return false;
    }
    if (!m_tagSet.InitFromHeader(header)) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid tag definitions in PSV Header");
        return false;
    }
    // A count the manifest already has is kept.
    if (m_numEntries == 0 && m_tagSet.GetNumEntries() != 0) SetNumEntries(m_tagSet.GetNumEntries());
    return true;
}

InstallManifest::InstallManifest() { RegisterFields(); }

void InstallManifest::RegisterFields() {
    m_reader.AddField("CKey", &InstallEntry::ckey, PSV_FIELD_REQUIRED);
    m_reader.AddField("CSize", &InstallEntry::csize, PSV_FIELD_REQUIRED);
    m_reader.AddField("EKey", &InstallEntry::ekey, 0);
    m_reader.AddField("ESize", &InstallEntry::esize, 0);
    RegisterTagsField();
    m_reader.AddField("Install", &InstallEntry::name, PSV_FIELD_REQUIRED);
}

// Returns the number of bytes used, or 0 on failure with the reason in error, which may be null.
// The records follow the tag section, each a NUL-terminated name, a key of keySize bytes and a
// big-endian 4-byte size.
uint32_t InstallManifest::Parse(const uint8_t* data, size_t size, ResultCode* error) {
    const auto fail = [error](ResultCode code) {
        if (error != nullptr) *error = code;
        return 0u;
    };
    if (size < kHeaderSize || data[0] != 'I' || data[1] != 'N' || data[2] != 1) return fail(E_DATA_ERROR);
    const uint32_t keySize = data[3];
    const uint32_t numTags = ReadBE16(data + 4);
    const uint32_t numEntries = ReadBE32(data + 6);
    if (numEntries == 0) return fail(E_DATA_ERROR);
    // A key holds at most MAX_SIZE bytes; a larger declared size is refused, never copied past the key.
    if (keySize > Key::MAX_SIZE) return fail(E_INVALID_KEY_FORMAT);
    // Each record takes at least a NUL, the key and the size: refuse a count the data cannot hold before
    // anything is allocated for it.
    const size_t minRecord = 1 + keySize + 4;
    // Dividing avoids the overflow a product could have. With 16-byte keys a record takes at least
    // 21 bytes, so 100 bytes after the header allow 4 entries.
    if (numEntries > (size - kHeaderSize) / minRecord) return fail(E_DATA_ERROR);

    // A manifest without tags has an empty tag section, which the tag reader reports as 0 bytes.
    const uint32_t tagBytes =
        m_tagSet.LoadBinary(data + kHeaderSize, size - kHeaderSize, numTags, numEntries);
    // Zero bytes is a failure only if tags were declared.
    if (tagBytes == 0 && numTags != 0) return fail(E_DATA_ERROR);

    m_entries = std::make_unique<InstallEntry[]>(numEntries);
    m_capacity = numEntries;
    size_t pos = kHeaderSize + tagBytes;
    for (uint32_t i = 0; i < numEntries; ++i) {
        // Must come before the search, as size - pos would wrap if pos were beyond size.
        if (pos >= size) return fail(E_DATA_ERROR);
        const void* nul = std::memchr(data + pos, 0, size - pos);
        if (nul == nullptr) return fail(E_DATA_ERROR);
        const size_t nameEnd = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
        // The NUL lies inside the data, so the subtraction cannot go below zero.
        if (size - nameEnd - 1 < keySize + 4) return fail(E_DATA_ERROR);
        InstallEntry& entry = m_entries[i];
        entry.name.assign(reinterpret_cast<const char*>(data + pos), nameEnd - pos);
        entry.ckey = Key(data + nameEnd + 1, keySize);
        entry.csize = ReadBE32(data + nameEnd + 1 + keySize);
        // Record order is the bit order of the tag bitmaps, so the ordinal must equal the array
        // index.
        entry.ordinal = i;
        pos = nameEnd + 1 + keySize + 4;
    }
    m_numEntries = numEntries;
    if (error != nullptr) *error = E_SUCCESS;
    return static_cast<uint32_t>(pos);
}

}  // namespace cavo
