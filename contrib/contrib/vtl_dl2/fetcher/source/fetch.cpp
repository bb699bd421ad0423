/*
 * Maps a numeric fetch result to a fixed string by indexing a table, so the entries must stay in
 * the numeric order of the results.
 */
#include "vtl/fetch.h"

namespace vtl {

const char* FetchResultToString(uint32_t result) {
    static const char* const kNames[] = {
        "FETCH_OK",
        "FETCH_CANCELED",
        "FETCH_ERR_REJECTED",
        "FETCH_ERR_UNKNOWN_ID",
        "FETCH_ERR_INVALID_ARGUMENT",
        "FETCH_ERR_NOT_FOUND",
        "FETCH_ERR_ACCESS_DENIED",
        "FETCH_ERR_SERVER",
        "FETCH_ERR_PROTOCOL",
        "FETCH_ERR_NETWORK",
        "FETCH_ERR_NAME",
        "FETCH_ERR_TOO_MANY_REQUESTS",
        "FETCH_ERR_PLATFORM_NOT_SUPPORTED",
        "FETCH_ERR_FAILURE",
    };
    // 13 gives "FETCH_ERR_FAILURE"; 14 and above give the fallback.
    if (result < sizeof(kNames) / sizeof(kNames[0])) return kNames[result];
    return "FETCH_ERR_<unknown>";
}

}  // namespace vtl
