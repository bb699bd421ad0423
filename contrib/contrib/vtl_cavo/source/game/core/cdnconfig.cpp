/*
 * Fills a CdnConfig from the text of a CDN configuration: the required archive list, the optional
 * patch archive list and two optional file indexes. One lambda reads what belongs to an archive
 * list and another reads an index with its size; both share the keys and sizes vectors as scratch.
 * The object is not reset first, so some members keep their earlier value when their name is
 * absent. The member key is only read here, for the error lines, and has to be set before Parse.
 */
#include "cavo/cdnconfig.h"

#include "cavo/config.h"
#include "cavo/log.h"

namespace cavo {

namespace {

const char kCategory[] = "CdnConfig";

}  // namespace

// A count of 0 clears both lists of the chosen kind, so keys may then be null. With a count above
// 0, null sizes leave the size list as it was.
void CdnConfig::SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patch) {
    std::vector<Key>& keyList = patch ? patchArchives : archives;
    std::vector<uint64_t>& sizeList = patch ? patchArchiveIndexSizes : archiveIndexSizes;
    uint32_t& number = patch ? numPatchArchives : numArchives;
    if (count == 0) {
        keyList.clear();
        sizeList.clear();
        number = 0;
        return;
    }
    keyList.assign(keys, keys + count);
    if (sizes != nullptr) sizeList.assign(sizes, sizes + count);
    number = count;
}

bool CdnConfig::Parse(const char* text, uint32_t length) {
    char keyHex[2 * Key::MAX_SIZE + 1];
    key.ToHex(keyHex);

    std::vector<Key> keys;
    std::vector<uint64_t> sizes;

    // One archive list with its optional index sizes, its group key and the group's index size.
    struct ArchiveSet {
        const char* sizesName;
        const char* groupName;
        const char* groupSizeName;
        const char* mismatch;
        bool patch;
        Key& group;
        uint64_t& groupSize;
    };
    // Expects keys to hold the archive list that the caller has just read; sizes is overwritten
    // twice.
    const auto readSet = [&](const ArchiveSet& set) {
        if (!ReadConfigNumberList(text, length, set.sizesName, sizes)) return false;
        // Index sizes are optional, but when given there must be one per archive: three archives
        // with two sizes are refused.
        if (!sizes.empty() && sizes.size() != keys.size()) {
            CAVO_LOG(LOG_ERROR, kCategory, "%s keys and sizes are mismatched in CDN configuration '%s'",
                     set.mismatch, keyHex);
            return false;
        }
        SetArchives(keys.data(), sizes.empty() ? nullptr : sizes.data(), static_cast<uint32_t>(keys.size()),
                    set.patch);
        Key groupKey;
        const int found = ParseConfigKeys(text, length, set.groupName, &groupKey, 1);
        // -1 also covers an empty value, a field that is not a key, and a malformed line met
        // before the name.
        if (found == -1) {
            CAVO_LOG(LOG_ERROR, kCategory, "'%s' key too long in CDN configuration '%s'", set.groupName,
                     keyHex);
            return false;
        }
        // An absent group clears the key, while an absent group size leaves groupSize untouched.
        set.group = found == 1 ? groupKey : Key{};
        if (!ReadConfigNumberList(text, length, set.groupSizeName, sizes)) return false;
        if (!sizes.empty()) set.groupSize = sizes[0];
        return true;
    };

    if (!ReadConfigKeyList(text, length, "archives", keys)) return false;
    // An empty value counts as absent, and so does a malformed line ahead of the name.
    if (keys.empty()) {
        CAVO_LOG(LOG_ERROR, kCategory, "no archives in CDN configuration '%s'", keyHex);
        return false;
    }
    if (!readSet({"archives-index-size", "archive-group", "archive-group-index-size", "archive", false,
                  archiveGroup, archiveGroupIndexSize})) {
        return false;
    }

    if (!ReadConfigKeyList(text, length, "patch-archives", keys)) return false;
    // Without patch archives the lambda is not run, and the patch members stay as they were.
    if (!keys.empty() &&
        !readSet({"patch-archives-index-size", "patch-archive-group", "patch-archive-group-index-size",
                  "patch archive", true, patchArchiveGroup, patchArchiveGroupIndexSize})) {
        return false;
    }

    const auto readIndex = [&](const char* name, const char* sizeName, Key& indexKey, uint64_t& indexSize) {
        Key found;
        const int result = ParseConfigKeys(text, length, name, &found, 1);
        if (result == -1) {
            CAVO_LOG(LOG_ERROR, kCategory, "'%s' invalid in CDN configuration '%s'", name, keyHex);
            return false;
        }
        if (result == 0) {
            indexKey = Key{};
            return true;
        }
        // Once the index key is present its size is mandatory. Both outputs are assigned after
        // this test, so a failure changes neither.
        if (!ReadConfigNumberList(text, length, sizeName, sizes) || sizes.empty()) {
            CAVO_LOG(LOG_ERROR, kCategory, "'%s' invalid in CDN configuration '%s'", sizeName, keyHex);
            return false;
        }
        indexKey = found;
        indexSize = sizes[0];
        return true;
    };
    if (!readIndex("file-index", "file-index-size", fileIndex, fileIndexSize)) return false;
    if (!readIndex("patch-file-index", "patch-file-index-size", patchFileIndex, patchFileIndexSize))
        return false;
    return true;
}

}  // namespace cavo
