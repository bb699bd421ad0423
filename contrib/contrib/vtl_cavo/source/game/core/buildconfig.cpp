/*
 * Fills a BuildConfig from the text of a build configuration. Parse resets the object, checks the
 * form of the whole text, then runs one reader per group of names; each reader searches the same
 * text again and stores at most two keys and two sizes. The first reader that returns false ends
 * the parse, and what earlier readers stored stays in the object. ReadEncoding has to run before
 * ReadVfsRoot is considered, because it decides plain-data mode.
 */
#include "cavo/buildconfig.h"

#include <vector>

#include "cavo/config.h"
#include "cavo/log.h"

namespace cavo {

namespace {

const char kCategory[] = "BuildConfig";

// Keys after the second are dropped here, while callers still compare the full list length with
// the sizes. With fewer than two keys the remaining slots keep the defaults from the reset in
// Parse.
void StoreKeys(const std::vector<Key>& keys, Key (&out)[2]) {
    for (size_t i = 0; i < 2 && i < keys.size(); ++i) out[i] = keys[i];
}

// The first two sizes in 32 bits; a larger value is refused rather than cut.
bool StoreSizes(const std::vector<uint64_t>& sizes, uint32_t (&out)[2], const char* name,
                const char* keyHex) {
    for (size_t i = 0; i < 2 && i < sizes.size(); ++i) {
        // UINT32_MAX itself passes and 4294967296 is refused. When the second size is refused, the
        // first has already been written to out.
        if (sizes[i] > UINT32_MAX) {
            CAVO_LOG(LOG_ERROR, kCategory, "size in '%s' does not fit 32 bits in build configuration '%s'",
                     name, keyHex);
            return false;
        }
        out[i] = static_cast<uint32_t>(sizes[i]);
    }
    return true;
}

// One configuration's text, and its key in hex for the error lines.
struct ConfigText {
    const char* text;
    uint32_t length;
    const char* keyHex;
};

bool ReadRoot(const ConfigText& c, Key* root) {
    std::vector<Key> keys;
    if (!ReadConfigKeyList(c.text, c.length, "root", keys)) return false;
    if (keys.empty()) {
        // The list reader returns true with an empty list for an absent name, so this test is what
        // makes "root" mandatory.
        CAVO_LOG(LOG_ERROR, kCategory, "missing 'root' key in build configuration '%s'", c.keyHex);
        return false;
    }
    *root = keys[0];
    return true;
}

// "patch" with its sizes, which must be there and match it, and "patch-config"; all optional together.
bool ReadPatch(const ConfigText& c, BuildConfig* config) {
    std::vector<Key> keys;
    std::vector<uint64_t> sizes;
    if (!ReadConfigKeyList(c.text, c.length, "patch", keys)) return false;
    // Without "patch" the other two names are not looked up at all.
    if (keys.empty()) return true;
    StoreKeys(keys, config->patchKeys);
    if (!ReadConfigNumberList(c.text, c.length, "patch-size", sizes)) return false;
    if (sizes.empty()) {
        CAVO_LOG(LOG_ERROR, kCategory, "missing 'patch-size' in build configuration '%s'", c.keyHex);
        return false;
    }
    if (!StoreSizes(sizes, config->patchSizes, "patch-size", c.keyHex)) return false;
    // The full lists are compared, not the two stored items: three keys with two sizes are
    // refused.
    if (sizes.size() != keys.size()) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "invalid combination with 'patch' and 'patch-size' in build configuration '%s'", c.keyHex);
        return false;
    }
    // The vector is reused; the list reader clears it first, so an empty list here means that
    // "patch-config" is absent.
    if (!ReadConfigKeyList(c.text, c.length, "patch-config", keys)) return false;
    if (!keys.empty()) config->patchConfig = keys[0];
    return true;
}

// "download" or "install": keys with an optional size list that must match them.
bool ReadKeysAndSizes(const ConfigText& c, const char* keysName, const char* sizesName, Key (&keysOut)[2],
                      uint32_t (&sizesOut)[2]) {
    std::vector<Key> keys;
    std::vector<uint64_t> sizes;
    if (!ReadConfigKeyList(c.text, c.length, keysName, keys)) return false;
    StoreKeys(keys, keysOut);
    if (!ReadConfigNumberList(c.text, c.length, sizesName, sizes)) return false;
    // Keys without sizes are accepted, and sizesOut keeps its defaults. Sizes without keys get
    // past this line and fail the count comparison below.
    if (sizes.empty()) return true;
    if (!StoreSizes(sizes, sizesOut, sizesName, c.keyHex)) return false;
    if (sizes.size() != keys.size()) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid combination with '%s' and '%s' in build configuration '%s'",
                 keysName, sizesName, c.keyHex);
        return false;
    }
    return true;
}

bool ReadPartialPriority(const ConfigText& c, Key* partialPriority) {
    std::vector<Key> keys;
    if (!ReadConfigKeyList(c.text, c.length, "partial-priority", keys)) return false;
    if (keys.empty()) {
        // The key is optional, so its absence is logged and the parse goes on.
        CAVO_LOG(LOG_NOISE, kCategory, "No partial-priority manifest key found in build config.");
    } else {
        *partialPriority = keys[0];
    }
    return true;
}

// "encoding" with its sizes; without it the build is in plain-data mode.
bool ReadEncoding(const ConfigText& c, BuildConfig* config) {
    std::vector<Key> encoding;
    std::vector<uint64_t> sizes;
    if (!ReadConfigKeyList(c.text, c.length, "encoding", encoding)) return false;
    StoreKeys(encoding, config->encodingKeys);
    if (encoding.empty()) {
        CAVO_LOG(LOG_INFO, kCategory,
                 "no 'encoding' key in build configuration '%s', selecting plain-data mode", c.keyHex);
        // Parse reads this flag after all the readers of its long condition have passed, and skips
        // "vfs-root" when it is set.
        config->plainDataMode = true;
        return true;
    }
    if (encoding.size() == 1) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "unexpected number of 'encoding' keys in build configuration '%s' (should be exactly 2)",
                 c.keyHex);
        return false;
    }
    if (!ReadConfigNumberList(c.text, c.length, "encoding-size", sizes)) return false;
    if (sizes.empty()) {
        // Absent sizes cost a warning only; encodingSizes then keeps its defaults.
        CAVO_LOG(LOG_WARNING, kCategory, "missing encoding table sizes in build configuration '%s'",
                 c.keyHex);
        return true;
    }
    if (sizes.size() != encoding.size()) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "'encoding' and 'encoding-size' are mismatched in build configuration '%s'", c.keyHex);
        return false;
    }
    if (!StoreSizes(sizes, config->encodingSizes, "encoding-size", c.keyHex)) return false;
    // Both lists hold at least two items by now, so a zero here is a second size that was written
    // as 0.
    if (config->encodingSizes[1] == 0) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "unexpected number of fields in 'encoding-size' in build configuration '%s' (should be "
                 "exactly 2)",
                 c.keyHex);
        return false;
    }
    return true;
}

// A "vfs-root" that cannot be read is left out: the list reader has logged its field already.
bool ReadVfsRoot(const ConfigText& c, BuildConfig* config) {
    std::vector<Key> keys;
    std::vector<uint64_t> sizes;
    // An absent or unreadable list does not fail the build, but a list with a single key does.
    if (!ReadConfigKeyList(c.text, c.length, "vfs-root", keys) || keys.empty()) return true;
    if (keys.size() == 1) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid 'vfs-root'");
        return false;
    }
    if (!ReadConfigNumberList(c.text, c.length, "vfs-root-size", sizes) || sizes.size() < 2) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid 'vfs-root-size");
        return false;
    }
    // The keys are stored after the sizes have been read, so a missing size list leaves
    // vfsRootKeys at its defaults.
    StoreKeys(keys, config->vfsRootKeys);
    return StoreSizes(sizes, config->vfsRootSizes, "vfs-root-size", c.keyHex);
}

}  // namespace

// configKey must not refer to this object's own key, because the reset in the first statement
// would clear it before it is used.
bool BuildConfig::Parse(const char* text, uint32_t length, const Key& configKey) {
    *this = BuildConfig{};
    // Two hex digits per byte, and the closing NUL.
    char keyHex[2 * Key::MAX_SIZE + 1];
    configKey.ToHex(keyHex);
    const ConfigText c{text, length, keyHex};

    // A null name matches no line, so this walks the whole text and finds a malformed line
    // anywhere in it. The readers need that: a search by name stops at its match, and the field
    // count reports a malformed line as zero fields, which would pass for an absent name.
    if (FindConfigValue(text, length, nullptr, nullptr, nullptr) == -1) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid build configuration '%s'", keyHex);
        return false;
    }
    if (!ReadRoot(c, &root) || !ReadPatch(c, this) ||
        !ReadKeysAndSizes(c, "download", "download-size", downloadKeys, downloadSizes) ||
        !ReadPartialPriority(c, &partialPriority) ||
        !ReadKeysAndSizes(c, "install", "install-size", installKeys, installSizes) || !ReadEncoding(c, this))
        return false;
    if (!plainDataMode && !ReadVfsRoot(c, this)) return false;
    // Set last, so after a failed parse key holds its default and not configKey.
    key = configKey;
    return true;
}

}  // namespace cavo
