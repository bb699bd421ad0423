// The result code of a download, reported to its sink and caller, and of the server sets' operations.
#pragma once

#include <cstdint>

namespace vtl {

enum DownloadResult : uint32_t {
    DOWNLOAD_OK = 0,
    DOWNLOAD_CANCELED = 1,
    DOWNLOAD_ERR_FAILURE = 2,
    DOWNLOAD_ERR_INVALID_ARGUMENT = 3,
    DOWNLOAD_ERR_REJECTED = 4,
    DOWNLOAD_ERR_BAD_URL = 5,
    DOWNLOAD_ERR_NAME_RESOLUTION_FAILED = 6,
    DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED = 7,
    DOWNLOAD_ERR_NOT_AVAILABLE = 8,
};

// "DOWNLOAD_OK" ... "DOWNLOAD_ERR_NOT_AVAILABLE"; "DOWNLOAD_ERR_<unknown>" for any other value.
const char* DownloadResultToString(uint32_t result);

}  // namespace vtl
