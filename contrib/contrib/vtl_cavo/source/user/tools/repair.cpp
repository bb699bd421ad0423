/*
 * Report callback in the form LooseFileCheck expects: it logs an entry about to be hashed, deletes
 * a file found corrupt, and returns true even if the deletion fails, so the run goes on.
 */
#include <errno.h>

#include <cstring>

#include "cavo/log.h"
#include "cavo/loosefilecheck.h"
#include "vtl/file.h"

namespace cavo {

bool RepairReport(const char* path, const InstallEntry& entry, ReportStatus status) {
    if (status == REPORT_CHECKING) {
        char ckey[2 * Key::MAX_SIZE + 1];
        CAVO_LOG(LOG_NOISE, "repair", "Hash checking entry: %s - ckey: %s - size: %d", path,
                 entry.ckey.ToHex(ckey), entry.csize);
    } else if (status == REPORT_CORRUPT && vtl_unlink(path) != 0) {
        // Saved first, because later library calls may overwrite errno.
        const int error = errno;
        CAVO_LOG(LOG_ERROR, "repair", "Failed to delete damaged file: %s - %s [errno %d]", path,
                 std::strerror(error), error);
    }
    return true;
}

}  // namespace cavo
