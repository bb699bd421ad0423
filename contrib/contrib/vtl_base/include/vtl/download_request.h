// The plain records that carry URLs into the downloader: one server of a download server set, and one
// download.
#pragma once

#include <cstdint>

#include "vtl/url.h"

namespace vtl {

// One server of a download server set.
struct DownloadServerInfo {
    URL url;                         // the server's URL prefix
    uint32_t priority = 0;           // copied with the server by the server set
    bool fallback = false;           // used only as a fallback
    uint32_t maxHosts = UINT32_MAX;  // most resolved hosts used; all ones for no limit

    // Takes "fallback" (1 sets the flag) and "maxhosts" from the URL's query, then drops the query, so the
    // server URL used for requests carries none.
    void ApplyURLOptions();
};

enum DownloadRequestKind : uint32_t {
    DOWNLOAD_REQ_NONE = 0,
    DOWNLOAD_REQ_GET = 1,   // fetch the bytes
    DOWNLOAD_REQ_SIZE = 2,  // only the size
};

enum DownloadRequestFlags : uint32_t {
    DOWNLOAD_FLAG_RETRY = 1,
    DOWNLOAD_FLAG_DISABLE_HOST_RACING = 2,
    DOWNLOAD_FLAG_DYNAMIC = 4,
};

// One download.
struct DownloadRequest {
    uint32_t kind = DOWNLOAD_REQ_GET;
    const char* serverSet = nullptr;  // name of the download server set; null means "default"
    URL path;                         // the resource's path (and query), relative to the server URL
    uint64_t offset = 0;
    uint64_t size = UINT64_MAX;  // all ones: up to the end
    int32_t priority = 0;
    uint32_t flags = 0;  // DownloadRequestFlags
};

}  // namespace vtl
