#include "cavo/buildconfig.h"

#include <vector>

#include "cavo/config.h"
#include "cavo/log.h"

namespace cavo {

namespace {

const char kCategory[] = "BuildConfig";

void StoreKeys(const std::vector<Key>& keys, Key (&out)[2]) {
    for (size_t i = 0; i < 2 && i < keys.size(); ++i) out[i] = keys[i];
}

// The first two sizes in 32 bits; a larger value is refused rather than cut.
bool StoreSizes(const std::vector<uint64_t>& sizes, uint32_t (&out)[2], const char* name,
                const char* keyHex) {
    for (size_t i = 0; i < 2 && i < sizes.size(); ++i) {
        if (sizes[i] > UINT32_MAX) {
            CAVO_LOG(LOG_ERROR, kCategory, "size in '%s' does not fit 32 bits in build configuration '%s'",
                     name, keyHex);
            return false;
        }
        out[i] = static_cast<uint32_t>(sizes[i]);
    }
    return true;
}

}  // namespace

bool BuildConfig::Parse(const char* text, uint32_t length, const Key& configKey) {
    *this = BuildConfig{};
    char keyHex[2 * Key::MAX_SIZE + 1];
    configKey.ToHex(keyHex);

    if (FindConfigValue(text, length, nullptr, nullptr, nullptr) == -1) {
        CAVO_LOG(LOG_ERROR, kCategory, "invalid build configuration '%s'", keyHex);
        return false;
    }

    std::vector<Key> keys;
    std::vector<uint64_t> sizes;

    if (!ReadConfigKeyList(text, length, "root", keys)) return false;
    if (keys.empty()) {
        CAVO_LOG(LOG_ERROR, kCategory, "missing 'root' key in build configuration '%s'", keyHex);
        return false;
    }
    root = keys[0];

    if (!ReadConfigKeyList(text, length, "patch", keys)) return false;
    if (!keys.empty()) {
        StoreKeys(keys, patchKeys);
        if (!ReadConfigNumberList(text, length, "patch-size", sizes)) return false;
        if (sizes.empty()) {
            CAVO_LOG(LOG_ERROR, kCategory, "missing 'patch-size' in build configuration '%s'", keyHex);
            return false;
        }
        if (!StoreSizes(sizes, patchSizes, "patch-size", keyHex)) return false;
        if (sizes.size() != keys.size()) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "invalid combination with 'patch' and 'patch-size' in build configuration '%s'", keyHex);
            return false;
        }
        if (!ReadConfigKeyList(text, length, "patch-config", keys)) return false;
        if (!keys.empty()) patchConfig = keys[0];
    }

    // "download" and "install": keys with an optional size list that must match them.
    struct Pair {
        const char* keysName;
        const char* sizesName;
        Key (&keys)[2];
        uint32_t (&sizes)[2];
    };
    const Pair download{"download", "download-size", downloadKeys, downloadSizes};
    const Pair install{"install", "install-size", installKeys, installSizes};
    const auto readPair = [&](const Pair& pair) {
        if (!ReadConfigKeyList(text, length, pair.keysName, keys)) return false;
        StoreKeys(keys, pair.keys);
        if (!ReadConfigNumberList(text, length, pair.sizesName, sizes)) return false;
        if (sizes.empty()) return true;
        if (!StoreSizes(sizes, pair.sizes, pair.sizesName, keyHex)) return false;
        if (sizes.size() != keys.size()) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "invalid combination with '%s' and '%s' in build configuration '%s'", pair.keysName,
                     pair.sizesName, keyHex);
            return false;
        }
        return true;
    };

    if (!readPair(download)) return false;

    if (!ReadConfigKeyList(text, length, "partial-priority", keys)) return false;
    if (keys.empty()) {
        CAVO_LOG(LOG_NOISE, kCategory, "No partial-priority manifest key found in build config.");
    } else {
        partialPriority = keys[0];
    }

    if (!readPair(install)) return false;

    std::vector<Key> encoding;
    if (!ReadConfigKeyList(text, length, "encoding", encoding)) return false;
    StoreKeys(encoding, encodingKeys);
    if (encoding.empty()) {
        CAVO_LOG(LOG_INFO, kCategory,
                 "no 'encoding' key in build configuration '%s', selecting plain-data mode", keyHex);
        plainDataMode = true;
        key = configKey;
        return true;
    }
    if (encoding.size() == 1) {
        CAVO_LOG(LOG_ERROR, kCategory,
                 "unexpected number of 'encoding' keys in build configuration '%s' (should be exactly 2)",
                 keyHex);
        return false;
    }

    if (!ReadConfigNumberList(text, length, "encoding-size", sizes)) return false;
    if (sizes.empty()) {
        CAVO_LOG(LOG_WARNING, kCategory, "missing encoding table sizes in build configuration '%s'", keyHex);
    } else {
        if (sizes.size() != encoding.size()) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "'encoding' and 'encoding-size' are mismatched in build configuration '%s'", keyHex);
            return false;
        }
        if (!StoreSizes(sizes, encodingSizes, "encoding-size", keyHex)) return false;
        if (encodingSizes[1] == 0) {
            CAVO_LOG(LOG_ERROR, kCategory,
                     "unexpected number of fields in 'encoding-size' in build configuration '%s' (should be "
                     "exactly 2)",
                     keyHex);
            return false;
        }
    }

    // A "vfs-root" that cannot be read is left out: the list reader has logged its field already.
    if (ReadConfigKeyList(text, length, "vfs-root", keys) && !keys.empty()) {
        if (keys.size() == 1) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid 'vfs-root'");
            return false;
        }
        if (!ReadConfigNumberList(text, length, "vfs-root-size", sizes) || sizes.size() < 2) {
            CAVO_LOG(LOG_ERROR, kCategory, "invalid 'vfs-root-size");
            return false;
        }
        StoreKeys(keys, vfsRootKeys);
        if (!StoreSizes(sizes, vfsRootSizes, "vfs-root-size", keyHex)) return false;
    }

    key = configKey;
    return true;
}

}  // namespace cavo
