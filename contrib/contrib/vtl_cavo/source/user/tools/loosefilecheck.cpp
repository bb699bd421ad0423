/*
 * Verifies the installed files that a tag query picks from an install manifest. The manifest turns
 * the query into a bitmap; each selected entry then gets a path under the root, is announced
 * through the report callback, judged by the check callback and reported again with the verdict.
 * CheckLooseFile fits the check callback and goes by the MD5 key, and failures are also logged.
 */
#include "cavo/loosefilecheck.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "cavo/log.h"
#include "cavo/md5util.h"
#include "cavo/pathops.h"
#include "vtl/file.h"

namespace cavo {
namespace {
constexpr const char* kCategory = "repair";
}

// Returns true if each selected entry it reached had a usable path and passed. A query that
// selects nothing therefore gives true, a refused query false.
bool LooseFileCheck(TaggedManifest<InstallEntry>& manifest, const char* query, const char* root,
                    const LooseFileCheckFn& check, const LooseFileReportFn& report) {
    if (!CAVO_CHECK(check && report)) return false;
    const uint32_t selectable = manifest.m_tagSet.GetNumEntries();
    std::unique_ptr<uint8_t[]> selection(new uint8_t[(selectable + 7) / 8]());
    // A refused query selected nothing that can be called verified.
    if (!manifest.QueryEntries(selection.get(), query)) return false;

    bool result = true;
    const size_t rootLength = std::strlen(root);
    char path[PathOps::kMaxPath];
    // The bitmap covers selectable bits and the array m_numEntries entries; the smaller count
    // keeps the index inside both.
    const uint32_t count = manifest.m_numEntries < selectable ? manifest.m_numEntries : selectable;
    for (uint32_t i = 0; i < count; ++i) {
        // Bits run from the high end of each byte, so entry 9 is mask 0x40 of byte 1.
        if ((selection[i / 8] & (0x80u >> (i % 8))) == 0) continue;
        const InstallEntry& entry = manifest.m_entries[i];
        // The added 1 is for a separator, and the test below keeps one more byte for the closing
        // NUL.
        const size_t length = rootLength + entry.name.size() + 1;
        if (length > PathOps::kMaxPath - 1) {
            CAVO_LOG(LOG_ERROR, kCategory, "path limit exceeded - %d", length);
            result = false;
            continue;
        }
        if (PathOps::Combine(path, root, entry.name.c_str()) == nullptr) {
            CAVO_LOG(LOG_ERROR, kCategory, "failed to create the pathname");
            result = false;
            continue;
        }
        report(path, entry, REPORT_CHECKING);
        const ReportStatus status = check(path, entry);
        if (status != REPORT_OK) {
            result = false;
            LogLooseFileStatus(status, path, entry);
        }
        // Only this second report can stop the run; the answer to the REPORT_CHECKING call is
        // ignored. Stopping early leaves the result as it stands.
        if (!report(path, entry, status)) break;
    }
    return result;
}

ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry) {
    struct stat record;
    // The stat comes first so that an absent file is told apart from one that exists but cannot be
    // read.
    if (vtl_stat(path, &record) != 0) return REPORT_MISSING;
    Key key;
    if (MD5Util::GetFileKey(&key, path) != E_SUCCESS) return REPORT_OPEN_FAILED;
    return key == entry.ckey ? REPORT_OK : REPORT_CORRUPT;
}

void LogLooseFileStatus(ReportStatus status, const char* path, const InstallEntry& entry) {
    char ckey[2 * Key::MAX_SIZE + 1];
    entry.ckey.ToHex(ckey);
    switch (status) {
        case REPORT_OK:
            break;
        case REPORT_UNKNOWN:
            CAVO_LOG(LOG_ERROR, kCategory, "'UNKNOWN' error checking: %s - ckey: %s - size: %d", path, ckey,
                     entry.csize);
            break;
        case REPORT_MISSING:
            CAVO_LOG(LOG_ERROR, kCategory, "File is missing: %s", path);
            break;
        case REPORT_CORRUPT:
            CAVO_LOG(LOG_ERROR, kCategory, "Verification failed for: %s - ckey: %s - size: %d", path, ckey,
                     entry.csize);
            break;
        case REPORT_OPEN_FAILED:
            CAVO_LOG(LOG_ERROR, kCategory, "Failed to open file: %s", path);
            break;
        default:
            CAVO_LOG(LOG_ERROR, kCategory, "Status (%d) returned while checking: %s - ckey: %s - size: %d",
                     static_cast<int>(status), path, ckey, entry.csize);
            break;
    }
}

}  // namespace cavo
