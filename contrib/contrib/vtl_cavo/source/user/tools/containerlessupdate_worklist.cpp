/*
 * Compares the entries an install manifest selects with a folder on disk and sums up what has to
 * be downloaded and how much space it takes. Build refuses names that lead outside the root, then
 * lets LooseFileCheck drive OnEntry, which looks up each entry on disk, hashes it if needed and
 * adds it to the totals. FinishEstimates turns the running space figures into the final one, so it
 * comes after the last entry. The hash cache, accepted names and cancel flag are static, shared by
 * every work object until ResetProcessState.
 */
#include "cavo/containerlessupdate_worklist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cavo/clientpatchmanifest.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/contract.h"
#include "cavo/encodingtable.h"
#include "cavo/inparallel.h"
#include "cavo/log.h"
#include "cavo/md5util.h"
#include "cavo/path.h"
#include "cavo/pathops.h"
#include "vtl/file.h"
#include "vtl/util.h"

namespace cavo {

namespace {

constexpr int64_t kMinimumSlack = 1048576;

// Values above INT64_MAX are capped, so a huge size cannot turn negative in the signed space sums.
int64_t ToSigned(uint64_t value) {
    return static_cast<int64_t>(std::min<uint64_t>(value, static_cast<uint64_t>(INT64_MAX)));
}

// A changed modification time gives a new key, so the digest stored for the older content is no
// longer found.
std::string CacheKey(const struct stat& status, const char* path) {
    return std::string(path) + std::to_string(static_cast<long long>(status.st_mtime));
}

}  // namespace

bool EntryNameLess(const InstallEntry* a, const InstallEntry* b) { return a->name < b->name; }
bool EntryNameLessNoCase(const InstallEntry* a, const InstallEntry* b) {
    return vtl::StrCaseCmp(a->name.c_str(), b->name.c_str()) < 0;
}
bool EntryNameEqual(const InstallEntry* a, const InstallEntry* b) { return a->name == b->name; }
bool EntryNameEqualNoCase(const InstallEntry* a, const InstallEntry* b) {
    return vtl::StrCaseCmp(a->name.c_str(), b->name.c_str()) == 0;
}

// Reorders in place so that slot i receives the entry formerly at index[i]: {A, B, C} with index
// {2, 0, 1} becomes {C, A, B}. An index of the wrong length, out of range or with a repeat leaves
// the entries untouched.
void ApplyPermutation(const std::vector<uint32_t>& index, std::vector<const InstallEntry*>& entries) {
    const size_t n = entries.size();
    if (!CAVO_CHECK(index.size() == n)) return;
    // Every index in range and used once; the marks live beside the indices, so any count fits.
    std::vector<bool> placed(n, false);
    for (uint32_t k : index) {
        if (!CAVO_CHECK(k < n && !placed[k])) return;
        placed[k] = true;
    }
    // The marks are reused: from here on they mean that a slot already holds its final entry.
    std::fill(placed.begin(), placed.end(), false);
    for (size_t i = 0; i < n; ++i) {
        if (placed[i]) continue;
        // Each cycle overwrites its first slot at once, so that entry is kept aside and put into
        // the slot that closes the cycle.
        const InstallEntry* kept = entries[i];
        size_t j = i;
        size_t k = index[j];
        while (k != i) {
            entries[j] = entries[k];
            placed[j] = true;
            j = k;
            k = index[k];
        }
        entries[j] = kept;
        placed[j] = true;
    }
}

namespace {
// Folds ASCII letters only and ignores the locale; other bytes, UTF-8 sequences included, must
// match exactly.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldedName(const char* name) {
    std::string folded = name;
    for (char& c : folded) c = FoldChar(c);
    return folded;
}

template <class Counts, class Key>
void AddOne(Counts& counts, const Key& key) {
    // The lookup works on the borrowed text; a string is built only when the key is new.
    if (const auto found = counts.find(key); found != counts.end())
        ++found->second;
    else
        counts.emplace(typename Counts::key_type{std::string(key.text), key.hash}, 1);
}

template <class Counts, class Key>
void DropOne(Counts& counts, const Key& key) {
    const auto found = counts.find(key);
    // A count that reaches zero is erased, because Meets takes the mere presence of a key as a
    // match.
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}
}  // namespace

// Has to fold exactly as the hash in ForEachFolder does, or names that compare equal would carry
// different hashes.
bool EntryNameSet::KeyEqual::Same(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    }
    return true;
}

// FNV-1a over the folded bytes: the hash of every prefix comes on the way.
template <class Visit>
EntryNameSet::Keyed EntryNameSet::ForEachFolder(std::string_view name, const Visit& visit) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < name.size(); ++i) {
        // The visit comes before the slash is hashed, so a folder has the same hash as a whole
        // name with that text. "a/b/c" visits "a" and "a/b", and the whole name is returned.
        if (name[i] == '/') visit(Keyed{name.substr(0, i), static_cast<size_t>(hash)});
        hash = (hash ^ static_cast<uint8_t>(FoldChar(name[i]))) * 0x100000001b3ull;
    }
    return Keyed{name, static_cast<size_t>(hash)};
}

void EntryNameSet::Add(const std::string& name) {
    AddOne(m_names, ForEachFolder(name, [this](const Keyed& folder) { AddOne(m_folders, folder); }));
}

// Only for names added before: removing another one could lower the counts of folders that
// remaining names still need. A name added twice has to be removed twice.
void EntryNameSet::Remove(const std::string& name) {
    DropOne(m_names, ForEachFolder(name, [this](const Keyed& folder) { DropOne(m_folders, folder); }));
}

// Two names meet when they are equal or one is a folder of the other, without regard to ASCII
// case. With "Data/x" in the set, "data", "DATA/X" and "data/x/y" meet it, but "Data/y" does not.
bool EntryNameSet::Meets(const std::string& name) const {
    bool inside = false;
    const Keyed whole =
        ForEachFolder(name, [&](const Keyed& folder) { inside = inside || m_names.count(folder) != 0; });
    return inside || m_names.count(whole) != 0 || m_folders.count(whole) != 0;
}

ContainerlessWork::ContainerlessWork(bool trackFreeSpace, bool checkExisting, bool quickCheck,
                                     bool trustUnchanged)
    : m_trackFreeSpace(trackFreeSpace),
      m_checkExisting(checkExisting),
      m_quickCheck(quickCheck),
      m_trustUnchanged(trustUnchanged) {}

volatile bool& ContainerlessWork::CancelFlag() {
    static volatile bool flag = false;
    return flag;
}

// No lock guards this map here, so uses from several threads must not overlap.
std::map<std::string, Key>& ContainerlessWork::HashCache() {
    static std::map<std::string, Key> cache;
    return cache;
}

std::set<std::string>& ContainerlessWork::AcceptedSet() {
    static std::set<std::string> accepted;
    return accepted;
}

void ContainerlessWork::ResetProcessState() {
    HashCache().clear();
    AcceptedSet().clear();
    CancelFlag() = false;
}

bool ContainerlessWork::Build(const char* root, InstallManifest& manifest, const char* query,
                              bool stripVolatile) {
    std::string text = query ? query : "";
    if (stripVolatile) {
        static const std::string kVolatile = "Volatile";
        // Only the word itself is cut; separators around it stay in the query.
        for (size_t at = text.find(kVolatile); at != std::string::npos; at = text.find(kVolatile, at))
            text.erase(at, kVolatile.size());
    }
    m_root = root;
    // The per-build lookups start afresh, but m_entries and the totals are kept, so a second Build
    // on the same object adds to them.
    m_refusedName.clear();
    m_missingFolder.clear();
    m_listedFolders.clear();
    if (!NamesAccepted(root, manifest, text.c_str())) return false;
    LooseFileCheck(
        manifest, text.c_str(), root,
        [this](const char* path, const InstallEntry& entry) { return CheckEntry(path, entry); },
        [this](const char* path, const InstallEntry& entry, ReportStatus status) {
            return OnEntry(path, entry, status);
        });
    return true;
}

bool ContainerlessWork::NamesAccepted(const char* root, InstallManifest& manifest, const char* query) {
    const uint32_t selectable = manifest.m_tagSet.GetNumEntries();
    // One bit per entry, highest bit first: entry 10 is mask 0x20 of byte 1. The spare byte keeps
    // the buffer non-empty even with no entries.
    std::vector<uint8_t> selection((selectable + 7) / 8 + 1);
    // A refused query is the loose-file check's to answer (it selects nothing).
    if (!manifest.QueryEntries(selection.data(), query)) return true;
    // The smaller count keeps the loop inside both the selection bits and the entry array.
    const uint32_t count = std::min(manifest.m_numEntries, selectable);
    std::vector<char> rootPath(PathOps::kMaxPath);
    if (PathOps::Combine(rootPath.data(), root, "") == nullptr) return true;  // no entry has a path then
    const size_t rootLength = std::strlen(root);
    const size_t normalLength = std::strlen(rootPath.data());
    // What a name adds to the root, without the separator: empty or ending in '/' when it names a folder of
    // the root's or the root itself ("x/..").
    const auto below = [&](const char* combined) {
        // The minimum keeps the pointer inside a result shorter than the root; skipping one slash
        // gives the same tail whether or not the combined root ends in one.
        const char* tail = combined + std::min(normalLength, std::strlen(combined));
        if (*tail == '/') ++tail;
        const size_t length = std::strlen(tail);
        return length != 0 && tail[length - 1] != '/';
    };
    // A name the path rules refuse, or one that does not lead below the root, would be skipped or would
    // replace the folder: the whole build is refused instead, naming the first such entry. The names are
    // judged in parts on several threads, each part in order until its first refusal.
    constexpr uint32_t kPerPart = 4096;
    // Rounded up: 5000 entries make two parts, 0 to 4095 and 4096 to 4999.
    const uint32_t parts = (count + kPerPart - 1) / kPerPart;
    // Each part writes only its own slot, so the threads need no lock; the value count means
    // nothing was refused.
    std::vector<uint32_t> firstRefused(parts, count);
    InParallel(parts, std::min<size_t>(parts, DefaultFilesInFlight()), [&](size_t part) {
        std::vector<char> path(PathOps::kMaxPath);
        const uint32_t end = std::min(count, static_cast<uint32_t>((part + 1) * kPerPart));
        for (uint32_t i = static_cast<uint32_t>(part * kPerPart); i < end; ++i) {
            if ((selection[i / 8] & (0x80u >> (i % 8))) == 0) continue;
            const std::string& name = manifest.m_entries[i].name;
            // No empty, "." or ".." component, no root, no drive: "x//y" is not taken as "x/y".
            const bool accepted =
                Path::IsConfinedName(name.data(), name.size()) && Path(name.c_str()).IsValid() &&
                rootLength + name.size() + 1 <= PathOps::kMaxPath - 1 &&
                PathOps::Combine(path.data(), root, name.c_str()) != nullptr && below(path.data());
            if (accepted) continue;
            firstRefused[part] = i;
            return;
        }
    });
    // Slots are read in part order, so the lowest refused index is reported whichever thread
    // finished first.
    for (const uint32_t i : firstRefused) {
        if (i == count) continue;
        const std::string& name = manifest.m_entries[i].name;
        CAVO_LOG(LOG_ERROR, "ContainerlessUpdate", "refused entry name in the install manifest: '%s'",
                 name.c_str());
        m_refusedName = name;
        return false;
    }
    return true;
}

ReportStatus ContainerlessWork::CheckEntry(const char*, const InstallEntry&) { return REPORT_OK; }

bool ContainerlessWork::OnEntry(const char* path, const InstallEntry& entry, ReportStatus status) {
    if (status != REPORT_CHECKING) return true;
    m_totalBytes += entry.esize;
    // Only the address is kept, so the manifest's entries must stay in place for as long as
    // m_entries is used.
    m_entries.push_back(&entry);
    if (!m_checkExisting) return true;
    struct stat record = {};
    const bool exists = StatEntry(path, &record);
    m_missing.resize(m_entries.size());
    // Only ENOENT marks an entry as missing. A file that cannot be examined for another reason
    // stays unmarked but still counts as work below.
    m_missing.back() = !exists && errno == ENOENT;
    if (exists) {
        const bool trusted = m_trustUnchanged && IsUnchangedSinceInstalled(entry);
        if (IsInPlace(record, path, entry, trusted)) {
            m_presentBytes += entry.esize;
            return true;
        }
    }
    if (!m_trustUnchanged) m_downloadBytes += EstimateDownload(path, entry);
    if (m_trackFreeSpace) {
        const int64_t csize = ToSigned(entry.csize);
        // The whole new file must fit before the old one's size is given back. With 50 free, a new
        // size of 80 and an old file of 30, the shortfall grows by 30, free rises to 80, and 50 is
        // then taken, leaving 30.
        if (m_free < csize) {
            m_shortfall += csize - m_free;
            m_free = csize;
        }
        const int64_t diff =
            exists && record.st_ctime > 0 ? csize - static_cast<int64_t>(record.st_size) : csize;
        if (CAVO_CHECK(m_free >= diff)) m_free -= diff;
    } else {
        // Without space tracking this is a plain sum; with it, FinishEstimates sets the value
        // instead.
        m_contentBytes += entry.csize;
    }
    return true;
}

// Saves a system call for most files of a new install: the first miss in a folder either marks the
// folder as missing or lists its names, and later lookups there are answered from that. Failure
// always leaves the reason in errno, which OnEntry reads.
bool ContainerlessWork::StatEntry(const char* path, struct stat* record) {
    const char* slash = std::strrchr(path, '/');
    const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    // Only the last missing folder is remembered, and only files directly in it match; a subfolder
    // is looked up by itself.
    const bool inMissing = folderLength != 0 && m_missingFolder.size() == folderLength &&
                           m_missingFolder.compare(0, folderLength, path, folderLength) == 0;
    if (inMissing) {
        errno = ENOENT;
        return false;
    }
    const std::string folder(path, folderLength);
    const auto listed = folderLength == 0 ? m_listedFolders.end() : m_listedFolders.find(folder);
    // Unlisted names are missing; one that matches but for case may be there (the file system decides).
    if (listed != m_listedFolders.end() && listed->second.count(FoldedName(path + folderLength + 1)) == 0) {
        errno = ENOENT;
        return false;
    }
    if (vtl_stat(path, record) == 0) return true;
    const int error = errno;
    if (error == ENOENT && folderLength != 0 && listed == m_listedFolders.end()) {
        struct stat above;
        if (vtl_stat(folder.c_str(), &above) != 0) {
            if (errno == ENOENT) m_missingFolder = folder;
        } else if (vtl_DIR* dir = vtl_opendir(folder.c_str())) {
            // The listing is a snapshot: a name that appears later is reported missing until the
            // next Build clears it.
            std::unordered_set<std::string>& names = m_listedFolders[folder];
            while (vtl_dirent* entry = vtl_readdir(dir)) names.insert(FoldedName(entry->d_name));
            vtl_closedir(dir);
        }
    }
    // The folder calls above may have changed errno, so the file's own error is put back.
    errno = error;
    return false;
}

void ContainerlessWork::RecordInstalledKeys(const InstallEntry* installed, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) m_oldKeys[installed[i].name] = installed[i].ckey;
}

// Compares manifest keys only and never looks at the disk; with no recorded keys nothing counts as
// unchanged.
bool ContainerlessWork::IsUnchangedSinceInstalled(const InstallEntry& entry) const {
    if (m_oldKeys.empty()) return false;
    const auto it = m_oldKeys.find(entry.name);
    return it != m_oldKeys.end() && it->second == entry.ckey;
}

bool ContainerlessWork::IsInPlace(const struct stat& status, const char* path, const InstallEntry& entry,
                                  bool trusted) {
    // Sizes are 64-bit here, so a file of 2 GiB or more is judged like any other.
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) != entry.csize) return false;
    // A trusted entry is accepted on size alone, and its name is noted as accepted without a hash.
    if (trusted) {
        AcceptedSet().insert(entry.name);
        return true;
    }
    // A failed or cancelled hash, or a key shorter than 16 bytes, counts as not in place, so the
    // entry remains work to do.
    uint8_t digest[16];
    return HashFile(status, path, digest) == E_SUCCESS && entry.ckey.size >= 16 &&
           std::memcmp(digest, entry.ckey.data, 16) == 0;
}

ResultCode ContainerlessWork::HashFile(const struct stat& status, const char* path, uint8_t digest[16]) {
    if (status.st_size < 0) return E_FAILURE;
    const std::string key = CacheKey(status, path);
    auto& cache = HashCache();
    if (const auto it = cache.find(key); it != cache.end()) {
        std::memcpy(digest, it->second.data, 16);
        return E_SUCCESS;
    }
    // The read size follows the file up to 64 KiB, and an empty file still gets 1 rather than 0.
    const uint32_t readSize = static_cast<uint32_t>(std::clamp<int64_t>(status.st_size, 1, 65536));
    const ResultCode code = MD5Util::GetFileMD5(digest, path, readSize, &CancelFlag());
    // Failures are not cached, so an interrupted file is hashed again next time.
    if (code != E_SUCCESS) return code;
    cache[key] = Key(digest, 16);
    return E_SUCCESS;
}

// Tells whether HashFile would answer from the cache without reading the file.
bool ContainerlessWork::IsHashCached(const struct stat& status, const char* path) {
    if (status.st_size < 0) return false;
    return HashCache().count(CacheKey(status, path)) != 0;
}

ResultCode ContainerlessWork::StatAndHash(const char* path, uint8_t digest[16]) {
    struct stat status = {};
    if (vtl_stat(path, &status) != 0) return E_FAILURE;
    return HashFile(status, path, digest);
}

// Follows a chain from the digest of the file on disk to its old encoding key and on to a patch
// leading to the new content. Wherever a link is missing the estimate falls back to the full
// encoded size.
uint64_t ContainerlessWork::EstimateDownload(const char* path, const InstallEntry& entry) {
    if (m_trustUnchanged || m_patchManifest == nullptr || m_oldEncodingTable == nullptr) return entry.esize;
    uint8_t digest[16];
    if (StatAndHash(path, digest) != E_SUCCESS) return entry.esize;
    Key eKey;
    if (GetEKey(m_oldEncodingTable, Key(digest, 16), &eKey) != E_SUCCESS) return entry.esize;
    Key patchKey;
    uint64_t patchSize = 0;
    if (!FindPatch(m_patchManifest, &patchKey, &patchSize, entry.ckey, eKey)) return entry.esize;
    return patchSize;
}

bool ContainerlessWork::FindPatch(const ClientPatchManifest* patchManifest, Key* patchKey,
                                  uint64_t* patchSize, const Key& targetCKey, const Key& sourceEKey) {
    const uint32_t step = patchManifest->PatchEntrySize();
    for (auto it = patchManifest->begin(); it != patchManifest->end() && !it.AtEnd(); it.Next()) {
        if (it.TargetKey() != targetCKey) continue;
        // Stops before a trailing piece too short to be a whole patch entry.
        for (const uint8_t* p = it.PatchEntriesBegin(); p + step <= it.PatchEntriesEnd(); p += step) {
            PatchEntry patch;
            patchManifest->ParsePatchEntry(p, &patch);
            if (patch.baseKey != sourceEKey) continue;
            *patchKey = patch.patchKey;
            *patchSize = patch.patchSize;
            return true;
        }
    }
    return false;
}

ResultCode ContainerlessWork::GetEKey(EncodingTable* encodingTable, const Key& cKey, Key* eKey) {
    uint64_t contentSize = 0;
    uint32_t count = 0;
    const ResultCode code = encodingTable->GetEKeys(cKey, &contentSize, eKey, 1, &count);
    // Success without a key is turned into an error, so callers never go on with an eKey that was
    // not filled.
    if (code == E_SUCCESS && count == 0) return E_NOT_FOUND;
    return code;
}

void ContainerlessWork::FinishEstimates() {
    if (!m_trackFreeSpace) return;
    // At least 1 MiB must be left free at the end. With 48576 free, a shortfall of 2000000 grows
    // by 1000000, and 500000 removed bytes bring the need to 2500000. Since m_free is not raised,
    // a second call would add the slack again.
    if (m_free < kMinimumSlack) m_shortfall += kMinimumSlack - m_free;
    const int64_t needed = m_shortfall - ToSigned(m_removedBytes);
    m_contentBytes = needed > 0 ? static_cast<uint64_t>(needed) : 0;
}

}  // namespace cavo
