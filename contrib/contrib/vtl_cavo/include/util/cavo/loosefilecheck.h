// The loose-file check: walks the install-manifest entries that a tag query selects, finds each file under
// the install folder and verifies its MD5 against the entry's content key, reporting every outcome. The
// repair's report function deletes a damaged file so that it is fetched again. Runs on the caller's thread.
#pragma once

#include <functional>

#include "cavo/taggedmanifest.h"

namespace cavo {

enum ReportStatus : int {
    REPORT_UNKNOWN = 0,
    REPORT_CHECKING = 1,  // about to be checked
    REPORT_OK = 2,
    REPORT_MISSING = 3,
    REPORT_CORRUPT = 4,      // its MD5 differs from the content key
    REPORT_OPEN_FAILED = 5,  // it exists but could not be read
};

using LooseFileCheckFn = std::function<ReportStatus(const char* path, const InstallEntry& entry)>;
// False stops the walk.
using LooseFileReportFn =
    std::function<bool(const char* path, const InstallEntry& entry, ReportStatus status)>;

// True only when the query was accepted and every selected entry was checked and came back REPORT_OK: a
// refused query, an entry whose path cannot be made, and a failed check all answer false.
bool LooseFileCheck(TaggedManifest<InstallEntry>& manifest, const char* query, const char* root,
                    const LooseFileCheckFn& check, const LooseFileReportFn& report);

// The standard check: missing, unreadable, or the MD5 of the content against entry.ckey. Sizes do not count.
ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry);

// Logs a status other than REPORT_OK under "repair".
void LogLooseFileStatus(ReportStatus status, const char* path, const InstallEntry& entry);

// The repair's report function: notes each check and deletes a corrupt file (a failed delete is logged).
// Always true.
bool RepairReport(const char* path, const InstallEntry& entry, ReportStatus status);

}  // namespace cavo
