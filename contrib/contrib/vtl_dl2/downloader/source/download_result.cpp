/*
 * Gives the name of a download result for logs and events; the code itself is the index, so the
 * table must keep the order of the codes, and larger values get a fixed text.
 */
#include "vtl/download_result.h"

namespace vtl {

const char* DownloadResultToString(uint32_t result) {
    static const char* const kNames[] = {
        "DOWNLOAD_OK",
        "DOWNLOAD_CANCELED",
        "DOWNLOAD_ERR_FAILURE",
        "DOWNLOAD_ERR_INVALID_ARGUMENT",
        "DOWNLOAD_ERR_REJECTED",
        "DOWNLOAD_ERR_BAD_URL",
        "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED",
        "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED",
        "DOWNLOAD_ERR_NOT_AVAILABLE",
    };
    if (result < sizeof kNames / sizeof kNames[0]) return kNames[result];
    return "DOWNLOAD_ERR_<unknown>";
}

}  // namespace vtl
