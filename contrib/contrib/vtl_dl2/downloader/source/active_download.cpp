// Active downloads: the record, its container, and the first half of the fetch protocol (Init, Issue,
// Begin), where the first fetch to begin fixes the download's sizes.
#include "vtl/active_download.h"

#include <algorithm>
#include <cstring>

#include "active_download_log.h"
#include "vtl/net_address_text.h"

namespace vtl {

namespace {

// Each row ties one flag bit to its printed name. DownloadFlagsToString tests the bits with a
// bitwise AND, so a row should hold a single bit.
struct FlagName {
    uint32_t bit;
    const char* name;
};
// Row order is the order of the names in the printed text. A bit without a row here is left out of
// that text.
constexpr FlagName kFlagNames[] = {
    {DOWNLOAD_FLAG_RETRY, "retry"},
    {DOWNLOAD_FLAG_DISABLE_HOST_RACING, "disable-host-racing"},
    {DOWNLOAD_FLAG_DYNAMIC, "dynamic"},
};

}  // namespace

// Writes into the caller's buffer and returns it, so the call can stand inside a log statement.
// Text that does not fit is cut but still terminated: RETRY and DYNAMIC give "retry|dynamic", and
// with a size of 8 they give "retry|d". A null buffer or a zero size is returned untouched.
char* DownloadFlagsToString(uint32_t flags, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    size_t length = 0;
    // The bound keeps the last byte free for the terminator. Once the buffer is full, later calls
    // add nothing.
    auto append = [&](const char* text) {
        while (*text && length + 1 < size) buffer[length++] = *text++;
    };
    if (flags == 0) {
        append("none");
    } else {
        bool first = true;
        for (const FlagName& flag : kFlagNames) {
            if ((flags & flag.bit) == 0) continue;
            if (!first) append("|");
            append(flag.name);
            first = false;
        }
    }
    buffer[length] = '\0';
    return buffer;
}

// Returns string literals, so nothing has to be freed. An unknown kind gives null, which a caller
// must test before printing.
const char* DownloadRequestKindToString(uint32_t kind) {
    switch (kind) {
        case DOWNLOAD_REQ_NONE:
            return "DOWNLOAD_REQ_NONE";
        case DOWNLOAD_REQ_GET:
            return "DOWNLOAD_REQ_GET";
        case DOWNLOAD_REQ_SIZE:
            return "DOWNLOAD_REQ_SIZE";
        default:
            return nullptr;
    }
}

// The request is moved into m_request first, and the flags, offset and set name are then read from
// the member, not from the emptied parameter; m_request must therefore stay declared before those
// members. A null set name stays null in m_request, which is how GetServerSetName still recognises
// the default set.
ActiveDownload::ActiveDownload(ActiveDownloadContainer* container, uint64_t id, DownloadRequest&& request,
                               DownloadSink* sink, DownloadResult* result, Action&& completion,
                               const std::weak_ptr<DownloaderCore>& impl,
                               const std::weak_ptr<StandardDownloadServerSet>& serverSet)
    : m_id(id),
      m_request(std::move(request)),
      m_retry((m_request.flags & DOWNLOAD_FLAG_RETRY) != 0),
      m_offset(m_request.offset),
      m_impl(impl),
      m_serverSet(serverSet),
      m_container(container),
      m_serverSetName(m_request.serverSet ? m_request.serverSet : ""),
      m_sink(sink),
      m_result(result),
      m_completion(std::move(completion)) {
    // The caller's set name need not outlive Download.
    if (m_request.serverSet) m_request.serverSet = m_serverSetName.c_str();
}

// Only reports irregular teardown: fetches still listed are logged, not canceled. If the core is
// already gone, there is no thread to compare with and that check is skipped.
ActiveDownload::~ActiveDownload() {
    if (std::shared_ptr<DownloaderCore> impl = m_impl.lock()) {
        if (impl->GetDispatcherThreadId() != std::this_thread::get_id())
            DL_WARNING("unclean shutdown: ~ActiveDownload() not called from network thread");
    }
    if (!m_fetch.empty()) {
        DL_ERROR("unclean shutdown: incomplete fetch operations on destuction of download %d", m_id);
        for (const ActiveFetch& fetch : m_fetch)
            DL_INFO("- fetch ID %d still listed for deleted download %d", fetch.fetchId, m_id);
    }
    DL_NOISE("download ID %d deleted", m_id);
}

// The text may point into m_serverSetName, so it must not be kept longer than the download.
const char* ActiveDownload::GetServerSetName() const {
    return m_request.serverSet ? m_request.serverSet : "default";
}

// A default thread id means that no dispatcher thread is recorded, and any calling thread then
// passes.
void ActiveDownload::CheckThread(const std::shared_ptr<DownloaderCore>& impl) const {
    const std::thread::id recorded = impl->GetDispatcherThreadId();
    VTL_CHECK(recorded == std::thread::id() || recorded == std::this_thread::get_id());
}

// Without a core, the limit comes from default-constructed settings, so callers need no separate
// case.
uint32_t ActiveDownload::OverlapLimit(const std::shared_ptr<DownloaderCore>& impl) {
    return impl ? impl->GetActiveDownloadSettings().overlapLimit : ActiveDownloadSettings().overlapLimit;
}

namespace {

// Owns a download whose last reference went until the network thread removes it; also when the network
// drops the action unrun.
struct DeferredRemoval {
    // Used as a unique_ptr deleter. It does not free the object itself: the download lives in the
    // container's list, and taking it out of there destroys it.
    void operator()(ActiveDownload* download) const { download->RemoveFromContainer(); }
};

}  // namespace

// The download is destroyed during this call, so no member may be touched after it returns.
void ActiveDownload::RemoveFromContainer() { m_container->Remove(this); }

// Removal has to run on the network thread. Called there, or after the core has gone, it happens
// at once; from another thread it is posted.
void ActiveDownload::Destroy() {
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    if (impl && impl->GetDispatcherThreadId() != std::this_thread::get_id()) {
        // Ownership is taken before posting, so the removal runs exactly once, whether the action
        // is executed or merely destroyed.
        std::unique_ptr<ActiveDownload, DeferredRemoval> owner(this);
        // The reset makes the removal happen when the action runs, not later when the action
        // object is destroyed.
        impl->PostToNetwork(Action([owner = std::move(owner)]() mutable { owner.reset(); }));
        return;
    }
    RemoveFromContainer();
}

// Returns the record inside m_fetch itself, so the pointer is good only while that record stays
// listed. An unknown ID trips the check and gives null, which callers must handle.
ActiveFetch* ActiveDownload::FindFetch(uint64_t fetchId) {
    if (std::shared_ptr<DownloaderCore> impl = m_impl.lock()) CheckThread(impl);
    auto it = std::find_if(m_fetch.begin(), m_fetch.end(),
                           [fetchId](const ActiveFetch& fetch) { return fetch.fetchId == fetchId; });
    if (!VTL_CHECK(it != m_fetch.end())) {
        return nullptr;
    }
    return &*it;
}

void ActiveDownload::LogSource(int level, const FetchResource& resource) const {
    DL_LOG(level, " from %s, %s", resource.address, resource.url);
}

// Registers the fetch, and must come before Issue and Begin, which look it up by ID. The early
// returns come before any change, so a refused call leaves both m_fetch and the host's numFetch as
// they were.
void ActiveDownload::Init(uint64_t fetchId, const FetchRequest& request) {
    DL_NOISE("Init() called for fetch ID %d of download %d", fetchId, m_id);
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    if (impl) {
        CheckThread(impl);
        // Called again once the record is added and numFetch is raised. Those two changes belong
        // together between the calls.
        impl->CheckFetchCounts();
    }
    // The fetcher hands back the downloader's own request object.
    const auto& downloaderRequest = static_cast<const DownloaderFetchRequest&>(request);
    detail::DlHostInfo* host = downloaderRequest.host;
    if (!VTL_CHECK(host != nullptr)) {
        return;
    }
    // Lookups stop at the first match, so a second record with the same ID could never be reached,
    // yet it would count against its host.
    if (!VTL_CHECK(std::none_of(m_fetch.begin(), m_fetch.end(),
                                [fetchId](const ActiveFetch& fetch) { return fetch.fetchId == fetchId; }))) {
        return;
    }
    const int64_t now = impl ? impl->Now() : SteadyNowNs();
    ActiveFetch& fetch = m_fetch.emplace_back();
    fetch.fetchId = fetchId;
    fetch.host = host;
    fetch.address = request.resource.address;
    // Kept because AcceptsStart compares the server's answer with the place this fetch asked for,
    // not with the download's position, which may have moved on by then.
    fetch.startOffset = request.resource.offset;
    // Both clocks start at registration, so that later differences are taken from a real time and
    // not from zero.
    fetch.dataTime = now;
    fetch.updateTime = now;
    ++host->numFetch;
    if (impl) impl->CheckFetchCounts();
    DL_NOISE("added fetch ID %d to download %d (%d total fetch operations for request)", fetchId, m_id,
             static_cast<uint32_t>(m_fetch.size()));
}

void ActiveDownload::Issue(uint64_t fetchId, const FetchResource&) {
    DL_NOISE("Issue() called for fetch ID %d of download %d", fetchId, m_id);
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return;
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    fetch->issueTime = impl ? impl->Now() : SteadyNowNs();
}

// The size counts from the request offset. With request offset 100 and position 400, 300 bytes are
// taken; a total of 350 leaves a size of 250, which is less than 300, so the download fails. On
// false, Fail has already been called and the caller just returns.
bool ActiveDownload::CheckSizeConsistency(uint64_t fetchId, const FetchResource& resource, uint64_t size) {
    // m_offset starts at the request offset and also advances for bytes still in the buffer, so
    // those count here too.
    const uint64_t delivered = m_offset - m_request.offset;
    if (resource.totalSize >= m_request.offset && size >= delivered) return true;
    // A total below what the sink already has (or below the request offset) would make the rest of the
    // download a wrapped, endless range.
    DL_ERROR(
        "inconsistent resource size reported for fetch ID %d of download %d (total %d, request offset %d, "
        "%d bytes delivered)",
        fetchId, m_id, resource.totalSize, m_request.offset, delivered);
    LogSource(diag::kError, resource);
    Fail(DOWNLOAD_ERR_FAILURE);
    return false;
}

// Returning false refuses the fetch. The order matters: the start offset is judged before any size
// is used, and the fetch is marked as begun only after its sizes are accepted.
bool ActiveDownload::Begin(uint64_t fetchId, const FetchResource& resource) {
    DL_NOISE(
        "Begin() called for fetch ID %d of download %d: resource.offset=%d, resource.size=%d, "
        "resource.totalSize=%d",
        fetchId, m_id, resource.offset, resource.size, resource.totalSize);
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    if (impl) CheckThread(impl);
    if (m_rejected || m_complete) return false;
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch || !AcceptsStart(*fetch, resource, impl)) return false;
    // The first fetch to get here presents the sizes to the sink; later ones are only compared
    // with what is stored.
    if (!(m_started ? TakeLaterSizes(fetchId, resource) : BeginSink(*fetch, resource))) return false;

    // The rate is measured from this moment with zero bytes, so waiting for the answer does not
    // lower it.
    const int64_t now = impl ? impl->Now() : SteadyNowNs();
    fetch->dataTime = now;
    fetch->updateTime = now;
    fetch->begun = true;
    fetch->startTimeout = false;
    fetch->rateStart = now;
    fetch->rateBytes = 0;
    VTL_CHECK(!fetch->dataTimeout);

    // A size request needs no content, so the sizes just accepted finish it. The result is stored
    // before Complete, in the same order as in Content.
    if (m_request.kind == DOWNLOAD_REQ_SIZE && !m_complete) {
        DL_DEBUG("download ID %d (size request) complete on Begin() call", m_id);
        if (m_result) *m_result = DOWNLOAD_OK;
        Complete(fetchId);
    }
    return true;
}

// Suppose the position and the fetch's start are both 5000 and the overlap limit is 1000. An
// answer from 4500 is accepted, and Content skips the 500 known bytes; one from 3500 is 1500
// behind and is refused. An answer exactly at the fetch's own start is not misplaced, however far
// the download has moved on meanwhile.
bool ActiveDownload::AcceptsStart(ActiveFetch& fetch, const FetchResource& resource,
                                  const std::shared_ptr<DownloaderCore>& impl) {
    // An answer is judged against the fetch's own start. One below the request offset, one at another
    // place than asked for, or one that starts too far before the download's position to be used is the
    // host's fault: the fetch's end charges it, so that the next fetch goes elsewhere.
    const bool misplaced = m_request.kind == DOWNLOAD_REQ_GET && resource.offset != fetch.startOffset &&
                           (resource.offset > fetch.startOffset ||
                            (resource.offset <= m_offset && m_offset - resource.offset > OverlapLimit(impl)));
    if (resource.offset < m_request.offset || misplaced) {
        if (resource.offset < m_request.offset)
            DL_ERROR("data rejected for set '%s', path '%s', offset %d: received resource offset %d",
                     GetServerSetName(), m_request.path, m_request.offset, resource.offset);
        else
            DL_ERROR(
                "data rejected for set '%s', path '%s': fetch ID %d asked from offset %d, received resource "
                "offset %d",
                GetServerSetName(), m_request.path, fetch.fetchId, fetch.startOffset, resource.offset);
        LogSource(diag::kError, resource);
        fetch.rangeIgnored = true;
        return false;
    }
    // Starting beyond the position would leave a gap in the sink's data. Unlike the case above,
    // rangeIgnored is not set here.
    if (resource.offset > m_offset) {
        DL_ERROR("data rejected for set '%s', path '%s': skipped content", GetServerSetName(),
                 m_request.path);
        LogSource(diag::kError, resource);
        return false;
    }
    return true;
}

// The stored sizes and m_started change only after the sink accepts, so a refusal leaves no
// half-started state.
bool ActiveDownload::BeginSink(ActiveFetch& fetch, const FetchResource& resource) {
    // The maximum value means unknown. It is passed to the sink as it is, and TakeLaterSizes can
    // replace it once a fetch reports a total.
    uint64_t size = UINT64_MAX;
    if (resource.totalSize != UINT64_MAX) {
        // Nothing was delivered yet: only a total below the request offset is inconsistent.
        if (!CheckSizeConsistency(fetch.fetchId, resource, 0)) return false;
        // With request offset 100, size 500 and total 400, only 300 bytes remain, so 300 is used.
        // The check before it keeps the subtraction from wrapping.
        size = std::min(m_request.size, resource.totalSize - m_request.offset);
    }
    DownloadInfo info;
    info.downloadId = m_id;
    info.downloadOffset = m_request.offset;
    info.downloadSize = size;
    info.totalSize = resource.totalSize;
    if (!m_sink->Begin(m_id, info)) {
        DL_INFO("download rejected by target on Begin");
        // From here on, Begin and Content turn down every fetch of this download.
        m_rejected = true;
        return false;
    }
    m_size = size;
    m_totalSize = resource.totalSize;
    m_started = true;
    // The digest must be started before the first delivery updates it. Content later compares each
    // fetch's host with m_retryHost and rejects bytes from another one.
    if (m_retry) {
        VTL_CHECK(m_retryHost == nullptr);
        m_md5.Init();
        m_retryHost = fetch.host;
        CancelOtherHosts(fetch.fetchId, resource);
    }
    return true;
}

// A retry download takes its bytes from one host: the fetches on the others are canceled.
void ActiveDownload::CancelOtherHosts(uint64_t fetchId, const FetchResource& resource) {
    for (ActiveFetch& other : m_fetch) {
        // Other fetches on the chosen host stay, since their bytes come from the same source.
        if (other.canceled || other.fetchId == fetchId || other.host == m_retryHost) continue;
        // Set before the cancel call, because that call can flush buffered bytes to the sink, and
        // a hold triggered by the flush skips fetches already marked.
        other.canceled = true;
        const FetchResult cancel = CancelFetch(other.fetchId);
        if (cancel != FETCH_OK) {
            DL_ERROR("error in cancellation of fetch ID %d: %s", other.fetchId, FetchResultToString(cancel));
            LogSource(diag::kError, resource);
        }
    }
}

bool ActiveDownload::TakeLaterSizes(uint64_t fetchId, const FetchResource& resource) {
    const bool totalKnown = resource.totalSize != UINT64_MAX;
    // Filled in first, so the comparison further down finds no difference for a total that was
    // only now learned.
    if (m_totalSize == UINT64_MAX && totalKnown) m_totalSize = resource.totalSize;
    // With request offset 100, total 1000 and an open-ended request, m_size becomes 900, even if
    // this fetch starts at 600. A total below the request offset gives 0 and is then caught by the
    // consistency check.
    if (m_size == UINT64_MAX && totalKnown) {
        // m_size counts from the request offset, also when this fetch continues further on.
        const uint64_t size = resource.totalSize >= m_request.offset
                                  ? std::min(m_request.size, resource.totalSize - m_request.offset)
                                  : 0;
        if (!CheckSizeConsistency(fetchId, resource, size)) return false;
        m_size = size;
    }
    // A dynamic resource is followed; otherwise the first fetch's sizes stand.
    auto followOrWarn = [&](const char* warning, uint64_t& field, uint64_t reported) {
        // The field is a reference to m_size or m_totalSize, so this one helper either overwrites
        // the stored value or leaves it and warns. A mismatch alone does not refuse the fetch.
        if (m_request.flags & DOWNLOAD_FLAG_DYNAMIC) {
            DL_INFO("adjusting download size for fetch ID %d of download %d to %d (dynamic content)", fetchId,
                    m_id, reported);
            field = reported;
        } else {
            DL_WARNING(warning, fetchId, m_id, field, reported);
            LogSource(diag::kWarning, resource);
        }
    };
    // Only a larger size is a conflict: a fetch that continues further on naturally reports less
    // than the whole. While m_size is unknown, this is never true.
    if (resource.size != UINT64_MAX && resource.size > m_size)
        followOrWarn(
            "inconsistent download size reported for fetch ID %d of download %d (expected %d, got %d)",
            m_size, resource.size);
    if (totalKnown && resource.totalSize != m_totalSize)
        followOrWarn(
            "inconsistent resource size reported for fetch ID %d of download %d (expected %d, got %d)",
            m_totalSize, resource.totalSize);
    return true;
}

qmr::intrusive_ptr<ActiveDownload> ActiveDownloadContainer::Create(
    uint64_t id, DownloadRequest&& request, DownloadSink* sink, DownloadResult* result, Action&& completion,
    const std::weak_ptr<DownloaderCore>& impl, const std::weak_ptr<StandardDownloadServerSet>& serverSet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The record is built in place in a list, whose elements do not move, so the returned
    // reference stays valid while other downloads come and go.
    ActiveDownload& download = m_downloads.emplace_back(this, id, std::move(request), sink, result,
                                                        std::move(completion), impl, serverSet);
    return qmr::intrusive_ptr<ActiveDownload>(&download);
}

// A pointer that is not in the list changes nothing.
void ActiveDownloadContainer::Remove(ActiveDownload* download) {
    // The element holds a reference to this container, maybe the last one.
    qmr::intrusive_ptr<ActiveDownloadContainer> self(this);
    // Declared outside the locked block, so the download is destroyed after the mutex is released,
    // and its destructor can do its work without holding up the container. Declared after self, so
    // it also goes before the container can.
    std::list<ActiveDownload> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_downloads.begin(); it != m_downloads.end();) {
            // Taken before the splice, which moves the node to the other list; stepping on from it
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if (&*it == download) removed.splice(removed.end(), m_downloads, it);
            it = next;
        }
    }
}

// The count is exact only under the lock and may be out of date once returned.
size_t ActiveDownloadContainer::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_downloads.size();
}

}  // namespace vtl
