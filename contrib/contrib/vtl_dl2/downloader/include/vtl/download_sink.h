// The receiver of one download: the downloader hands it the request when it is accepted, the sizes before
// the first bytes, the bytes in order without gaps or repeats, and exactly one final result.
//
// The calls for one download, in this order:
//   Init       on the thread that called Download, before Download returns (also for a refused request);
//   Begin      once on the network thread before any Content or End (a download that ends without any
//              fetch having begun, or whose sink refused the first Begin, gets a Begin with offset 0,
//              size 0 and total ULONGLONG_MAX just before End, whose answer is ignored);
//   Content    in order from the request offset, never 0 bytes, never past offset + downloadSize;
//   TakesMore  after each Content it accepted (see below);
//   End        exactly once, after the result was written through the caller's pointer; the completion
//              runs after it. No call follows End.
// Begin or Content answering false rejects the download: End(DOWNLOAD_ERR_REJECTED) follows.
// Calls of one download never overlap; the reference count is atomic (taken on the caller's thread,
// dropped on the network thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action.h"
#include "vtl/download_request.h"
#include "vtl/download_result.h"
#include "vtl/net_address.h"
#include "vtl/url.h"

namespace vtl {

// The sizes of a download, given to Begin.
struct DownloadInfo {
    uint64_t downloadId = 0;
    uint64_t downloadOffset = 0;         // offset of the first byte Content delivers (the request offset)
    uint64_t downloadSize = UINT64_MAX;  // bytes that will be delivered; all ones when not told
    uint64_t totalSize = UINT64_MAX;     // size of the whole resource; all ones when not told
};

// One run of bytes, given to Content.
struct DownloadContent {
    const void* data = nullptr;  // valid only during the call
    uint32_t size = 0;
    uint64_t fileOffset = 0;  // resource offset of the first byte
    NetAddress address;       // where the bytes came from (a host of the server, or the proxy)
    URL url;                  // the server URL prefix of that host
};

class DownloadSink : public qmr::atomic_ref_count_base<DownloadSink> {
public:
    ~DownloadSink() override = default;

    virtual void Init(uint64_t id, const DownloadRequest& request) = 0;
    // True accepts the download.
    virtual bool Begin(uint64_t id, const DownloadInfo& info) = 0;
    // True accepts the bytes.
    virtual bool Content(uint64_t id, const DownloadContent& content) = 0;
    // Flow control, asked on the network thread after Content accepted bytes: false when the sink can take
    // no more for now. It then keeps a copy of resume and runs it once, from its own thread, when it has
    // room again (or drops it at End); meanwhile the downloader reads nothing more for this download, and
    // the bytes it already holds may still come. Nobody waits: resume only posts to the network thread.
    virtual bool TakesMore(uint64_t id, const Action& resume) {
        (void)id;
        (void)resume;
        return true;
    }
    virtual void End(uint64_t id, DownloadResult result) = 0;
};

// The names of the set request flags joined by "|" ("retry", "disable-host-racing", "dynamic"), "none" for
// 0, written into buffer cut to size - 1 characters and a NUL (size > 0); returns buffer. Unknown bits are
// not named (only such bits give the empty text).
//   5 => "retry|dynamic"   0 => "none"
char* DownloadFlagsToString(uint32_t flags, char* buffer, size_t size);

// "DOWNLOAD_REQ_NONE", "DOWNLOAD_REQ_GET", "DOWNLOAD_REQ_SIZE"; null for any other value.
const char* DownloadRequestKindToString(uint32_t kind);

}  // namespace vtl
