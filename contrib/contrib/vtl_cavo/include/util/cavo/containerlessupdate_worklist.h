// The work list of the containerless update: the install-manifest entries that the tag query selects, which
// of them are already in place (by size, a trusted key of the installed build, or MD5), and the byte counts
// that the update reports (present, to download, disk space needed). Also the name orderings of entries and
// the in-place reordering of an entry array by an index permutation.
// One thread (the update's) uses a list and the process-wide hash cache and accepted set; only the cancel
// flag is written by another thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cavo/key.h"
#include "cavo/loosefilecheck.h"
#include "cavo/taggedmanifest.h"

namespace cavo {

class ClientPatchManifest;
class EncodingTable;

// Orderings and equalities of install entries by name.
using EntryOrdering = std::function<bool(const InstallEntry*, const InstallEntry*)>;
bool EntryNameLess(const InstallEntry* a, const InstallEntry* b);
bool EntryNameLessNoCase(const InstallEntry* a, const InstallEntry* b);
bool EntryNameEqual(const InstallEntry* a, const InstallEntry* b);
bool EntryNameEqualNoCase(const InstallEntry* a, const InstallEntry* b);

// Reorders entries in place so that position j then holds the entry that was at index[j]; index is a
// permutation of 0..entries.size()-1 and is left unchanged. A malformed permutation is a broken contract
// and leaves entries unchanged.
void ApplyPermutation(const std::vector<uint32_t>& index, std::vector<const InstallEntry*>& entries);

// A multiset of entry names that tells whether a name is the same path as one of them, or one lies inside
// the other, in any case (ASCII): the file phase keeps the files it fetches ahead here, since such files must
// not be checked and placed out of their order. A few hash look-ups per name, however many it holds.
//   {"Data/A"}: Meets("data/a") Meets("DATA") Meets("data/a/b") => true   Meets("data/ab") Meets("dat") => false
class EntryNameSet {
public:
    void Add(const std::string& name);
    // Removes one occurrence of name (added before).
    void Remove(const std::string& name);
    bool Meets(const std::string& name) const;

private:
    // A name (or folder) and its hash, equal in any case: one pass over a name hashes the name and every
    // folder above it, since each folder is a prefix of the name.
    struct Keyed {
        std::string_view text;
        size_t hash;
    };
    struct Stored {
        std::string text;
        size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const Keyed& key) const noexcept { return key.hash; }
        size_t operator()(const Stored& key) const noexcept { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        static bool Same(std::string_view a, std::string_view b) noexcept;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.hash == b.hash && Same(a.text, b.text);
        }
    };
    using Counts = std::unordered_map<Stored, size_t, KeyHash, KeyEqual>;
    // visit(Keyed) for every folder of name, then returns the name's own.
    template <class Visit>
    static Keyed ForEachFolder(std::string_view name, const Visit& visit);

    Counts m_names;    // name => occurrences
    Counts m_folders;  // every folder of a name held => occurrences
};

class ContainerlessWork {
public:
    ContainerlessWork(bool trackFreeSpace, bool checkExisting, bool quickCheck, bool trustUnchanged);

    // Selects the entries of query (every "Volatile" removed when stripVolatile) below root. False, with
    // nothing selected and m_refusedName set, when a selected entry's name is refused (an invalid path,
    // one that leaves or names the root, or one too long for it); the build is then not to be installed.
    bool Build(const char* root, InstallManifest& manifest, const char* query, bool stripVolatile);
    ReportStatus CheckEntry(const char* path, const InstallEntry& entry);
    bool OnEntry(const char* path, const InstallEntry& entry, ReportStatus status);

    // The installed build's entries, in manifest order.
    void RecordInstalledKeys(const InstallEntry* installed, uint32_t count);
    bool IsUnchangedSinceInstalled(const InstallEntry& entry) const;
    bool IsInPlace(const struct stat& status, const char* path, const InstallEntry& entry, bool trusted);

    static ResultCode HashFile(const struct stat& status, const char* path, uint8_t digest[16]);
    static bool IsHashCached(const struct stat& status, const char* path);
    static ResultCode StatAndHash(const char* path, uint8_t digest[16]);

    uint64_t EstimateDownload(const char* path, const InstallEntry& entry);
    static bool FindPatch(const ClientPatchManifest* patchManifest, Key* patchKey, uint64_t* patchSize,
                          const Key& targetCKey, const Key& sourceEKey);
    static ResultCode GetEKey(EncodingTable* encodingTable, const Key& cKey, Key* eKey);
    void FinishEstimates();

    // Process-wide: the flag that stops hashing (the update's Cancel sets it; volatile because the hashing
    // polls it through MD5Util's interface), the hash cache by path and modification time, and the names
    // accepted on their size alone.
    static volatile bool& CancelFlag();
    static std::map<std::string, Key>& HashCache();
    static std::set<std::string>& AcceptedSet();
    // Empties the cache and the set and clears the flag (the update's destructor).
    static void ResetProcessState();

    std::vector<const InstallEntry*> m_entries;
    uint64_t m_presentBytes = 0;
    uint64_t m_totalBytes = 0;
    uint64_t m_downloadBytes = 0;
    uint64_t m_contentBytes = 0;
    uint64_t m_fetchedBytes = 0;
    uint32_t m_filesDone = 0;
    uint64_t m_removedBytes = 0;
    const ClientPatchManifest* m_patchManifest = nullptr;
    EncodingTable* m_oldEncodingTable = nullptr;
    std::string m_root;
    int64_t m_free = 0;
    int64_t m_shortfall = 0;
    bool m_trackFreeSpace;
    bool m_checkExisting;
    bool m_quickCheck;
    bool m_trustUnchanged;
    std::map<std::string, Key> m_oldKeys;
    std::string m_refusedName;  // the entry name that made Build refuse the build
    // With checkExisting: whether the entry at the same place of m_entries had no file when the list was
    // built (one bit a file).
    std::vector<bool> m_missing;

private:
    bool NamesAccepted(const char* root, InstallManifest& manifest, const char* query);
    // A status read of path that answers ENOENT at once below a folder found missing, and for a name that
    // the listing of its folder lacks: a fresh install reads the status of each folder, not of each file in
    // it, and so does a rerun into folders of temporaries a killed run left.
    bool StatEntry(const char* path, struct stat* record);
    std::string m_missingFolder;  // the last folder whose status read said ENOENT
    // Folders listed after a file in them was missing => the names in each, ASCII letters in lower case.
    std::unordered_map<std::string, std::unordered_set<std::string>> m_listedFolders;
};

}  // namespace cavo
