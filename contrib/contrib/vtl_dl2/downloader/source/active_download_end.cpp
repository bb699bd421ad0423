// Active downloads: the end of a fetch (penalties and failure records for its host), the one end of the
// download towards its sink, the retirement of a download whose fetches outlive it, and its lines in the
// downloader's statistics file.
#include <algorithm>
#include <cstring>
#include <ostream>

#include "active_download_log.h"
#include "vtl/active_download.h"
#include "vtl/net_address_text.h"
#include "vtl/util.h"

namespace vtl {

namespace {

// Only the path and query of the URL are kept, because the record hangs on a host and is compared
// within it. The expiry is a point on the core's clock, not a duration, so callers add the
// remembering time to now.
detail::DlFailedRange FailedRange(const DownloadRequest& request, uint64_t offset, uint64_t size,
                                  int64_t expiry) {
    detail::DlFailedRange range;
    range.path = URL(request.path, URL::PATH | URL::QUERY);
    range.offset = offset;
    range.size = size;
    range.expiry = expiry;
    return range;
}

}  // namespace

// The penalty lands on the host record, which other downloads of the server set share, so an error
// here also steers their choice of host. The multiplier scales the backoff step taken from the
// settings. The text buffer has the 128 bytes that HostToString writes up to.
void ActiveDownload::AddPenalty(ActiveFetch& fetch, double multiplier, int64_t now,
                                const ActiveDownloadSettings& settings) {
    char text[128];
    DL_DEBUG("applying error penalty to host %s (multiplier %f), fetch ID %d, download %d",
             detail::HostToString(fetch.host, text), multiplier, fetch.fetchId, m_id);
    fetch.host->penalty.Apply(settings.penaltyParams, now, multiplier);
}

// Takes the result of one fetch through fixed stages: charge the host, flush what is buffered,
// then fail, replace or complete the download. A fetch ID that is no longer listed is ignored, so
// a second call for the same fetch does nothing.
void ActiveDownload::End(uint64_t fetchId, FetchResult result) {
    if (!FindFetch(fetchId)) return;
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
    if (!impl || !set) {
        RemoveFetch(fetchId);
        return;
    }
    CheckThread(impl);
    DL_NOISE("End() called for fetch ID %d of download %d: %s", fetchId, m_id, FetchResultToString(result));
    FetchEnd end{fetchId, result, impl->Now()};
    // ChargeFetch may rewrite the result or set a download result in end, so the code below reads
    // end and no longer the result argument. It returns null when planning anew has already
    // dropped the fetch.
    ActiveFetch* fetch = ChargeFetch(*impl, end);
    if (!fetch) return;
    // Bytes still buffered for this fetch must go out before m_offset is compared with the size in
    // EndFinishedFetch. The test of m_rejected comes after it, so a refusal noted during the flush
    // still ends the download.
    if (m_bufferFetchId == fetchId) Flush(*fetch);
    if (!end.downloadResult && m_rejected) end.downloadResult = DOWNLOAD_ERR_REJECTED;
    if (end.downloadResult) {
        // This fetch has ended: the retirement has no need to cancel it.
        fetch->canceled = true;
        // Fail runs while the fetch is still listed, so Retire moves the download to the retired
        // list. RemoveFetch then takes the fetch out, and if it was the last one, drops the
        // download from that list too.
        Fail(*end.downloadResult);
        RemoveFetch(fetchId);
        return;
    }
    // An ended or canceled fetch was no attempt.
    if ((end.result == FETCH_OK || end.result == FETCH_CANCELED) && m_numAttempts > 0) --m_numAttempts;
    if (end.result != FETCH_OK)
        EndFailedFetch(*impl, end);
    else
        EndFinishedFetch(*impl, end);
}

// Decides what a result costs the host and whether it ends the whole download. A result left as an
// error without a download result leads to a replacement fetch. FETCH_CANCELED costs nothing and
// plans nothing.
ActiveFetch* ActiveDownload::ChargeFetch(DownloaderCore& impl, FetchEnd& end) {
    ActiveFetch* fetch = FindFetch(end.fetchId);
    const ActiveDownloadSettings& settings = impl.GetActiveDownloadSettings();
    switch (end.result) {
        case FETCH_OK:
            // A fetch can succeed without the sink ever having seen Begin. The sink must get Begin
            // before End, so it is made up for here.
            if (!m_started) BeginUnstarted(end);
            break;
        case FETCH_CANCELED:
            break;
        case FETCH_ERR_REJECTED:
            // The download refused the data itself (lag, overlap, wrong host): the core may replace it.
            // A host that ignored the range would answer the same again: that is a failed attempt.
            if (m_rejected)
                end.downloadResult = DOWNLOAD_ERR_REJECTED;
            else if (fetch->rangeIgnored)
                AddPenalty(*fetch, settings.protocolErrorPenalty, end.now, settings);
            else
                end.result = FETCH_CANCELED;
            break;
        case FETCH_ERR_NOT_FOUND:
        case FETCH_ERR_ACCESS_DENIED:
            // The fetch pointer held here may be stale after the new plan, so the pointer returned
            // by RecordMissing is handed on instead.
            return RecordMissing(impl, *fetch, end);
        case FETCH_ERR_SERVER:
            AddPenalty(*fetch, settings.serverErrorPenalty, end.now, settings);
            break;
        case FETCH_ERR_PROTOCOL:
            AddPenalty(*fetch, settings.protocolErrorPenalty, end.now, settings);
            break;
        case FETCH_ERR_NETWORK:
        case FETCH_ERR_NAME:
            AddPenalty(*fetch, settings.networkErrorPenalty, end.now, settings);
            break;
        // No host is charged for this one, but the result stays an error, so EndFailedFetch still
        // plans a replacement.
        case FETCH_ERR_TOO_MANY_REQUESTS:
            DL_ERROR("internal error: fetcher failed for download %d: %s", m_id,
                     FetchResultToString(end.result));
            break;
        case FETCH_ERR_PLATFORM_NOT_SUPPORTED:
            // A negated string literal is false, so this check fails whenever the case is reached,
            // and the literal serves as its message.
            VTL_CHECK(!"fetchError != FETCH_ERR_PLATFORM_NOT_SUPPORTED");
            break;
        case FETCH_ERR_UNKNOWN_ID:
        case FETCH_ERR_INVALID_ARGUMENT:
        case FETCH_ERR_FAILURE:
        default:
            DL_ERROR("internal error: unexpected fetch error for download %d: %s", m_id,
                     FetchResultToString(end.result));
            // An unexpected result ends the whole download instead of trying another host.
            end.downloadResult = DOWNLOAD_ERR_FAILURE;
            break;
    }
    return fetch;
}

// Sends the sink the Begin it has not had, with a size of zero at the requested offset. A refusal
// is recorded like one for data. m_started is set even then, so that Fail does not call Begin a
// second time.
void ActiveDownload::BeginUnstarted(FetchEnd& end) {
    DownloadInfo info;
    info.downloadId = m_id;
    info.downloadOffset = m_request.offset;
    info.downloadSize = 0;
    info.totalSize = m_totalSize;
    if (!m_sink->Begin(m_id, info)) {
        m_rejected = true;
        end.downloadResult = DOWNLOAD_ERR_REJECTED;
    }
    DL_ERROR("unexpected call to ActiveDownload::End(%d, FETCH_OK) (download not started)", end.fetchId);
    m_started = true;
}

// Remembers that the host lacks the file, then plans the download again, and only then charges the
// host. Returns the fetch as it stands after planning, or null if it is gone.
ActiveFetch* ActiveDownload::RecordMissing(DownloaderCore& impl, ActiveFetch& ended, FetchEnd& end) {
    const ActiveDownloadSettings& settings = impl.GetActiveDownloadSettings();
    // The range runs from 0 to UINT64_MAX whatever the request asked for: a file that is missing
    // is missing at every offset.
    ended.host->missing.push_back(FailedRange(m_request, 0, UINT64_MAX, end.now + settings.missingMemory));
    bool stalled = false;
    // Re-planned while the fetch is still listed, so its host is not chosen again at once.
    qmr::intrusive_ptr<ActiveDownload> self(this);
    impl.UpdateDownload(*this, end.now, stalled);
    // Tells EndFailedFetch that the plan has been made, so that it does not make a second one for
    // the same failure.
    end.replanned = true;
    // Planning may change the fetch list, so the ended reference is not used past this point and
    // the fetch is looked up again by its ID.
    ActiveFetch* fetch = FindFetch(end.fetchId);
    if (fetch) AddPenalty(*fetch, settings.missingPenalty, end.now, settings);
    return fetch;
}

// Both RemoveFetch and Retire can drop the list reference that keeps this download alive, so self
// holds one until the last member has been read.
void ActiveDownload::EndFailedFetch(DownloaderCore& impl, const FetchEnd& end) {
    qmr::intrusive_ptr<ActiveDownload> self(this);
    RemoveFetch(end.fetchId);
    // A download that completed while this fetch was still running leaves the active list now.
    if (m_complete) {
        Retire();
    } else if (end.result != FETCH_CANCELED) {
        // A failed fetch is replaced now, not at the next tick.
        if (!end.replanned) {
            bool stalled = false;
            impl.UpdateDownload(*this, end.now, stalled);
        }
        impl.Update();
    }
    // The removed fetch gave its host a free place, which a waiting download may take.
    if (impl.HasPendingDownloads()) impl.StartPendingDownloads();
}

void ActiveDownload::EndFinishedFetch(DownloaderCore& impl, const FetchEnd& end) {
    bool incomplete = false;
    if (!m_complete) {
        // A size of UINT64_MAX means that the length is unknown, so the end of the fetch is the
        // end of the data. Otherwise the delivered bytes must match: with request offset 1000 and
        // size 500, m_offset 1500 completes the download, while 1400 leaves it incomplete with 100
        // bytes to go.
        if (m_size == UINT64_MAX || m_offset - m_request.offset == m_size) {
            // The caller's result is written before Complete, because the completion invoked there
            // may read it.
            if (m_result) *m_result = DOWNLOAD_OK;
            Complete(end.fetchId);
        } else {
            DL_NOISE(
                "download %d incomplete as fetch ID %d completes (request offset/size %d/%s, download size "
                "%d, "
                "complete %d)",
                m_id, end.fetchId, m_request.offset, m_request.size, m_size, m_offset - m_request.offset);
            incomplete = true;
        }
    }
    // A retry download that ended before any fetch began has no retry host to charge.
    if (m_retry && m_retryHost)
        m_retryHost->broken.push_back(FailedRange(m_request, m_request.offset, m_request.size,
                                                  end.now + impl.GetActiveDownloadSettings().brokenMemory));
    // The finished fetch leaves the list before Retire looks at it, so a download with no other
    // fetch is never put on the retired list.
    RemoveFetch(end.fetchId);
    if (m_complete)
        Retire();
    else if (incomplete)
        impl.Update();
    // The fetch's host has room again (here and above): a download parked for want of one starts now, not
    // at the next tick that finds no download active. This download may be gone here.
    if (impl.HasPendingDownloads()) impl.StartPendingDownloads();
}

// Ends the download with an error from whatever state it is in. The sink gets Begin if it had
// none, then End, and a download that is already complete is only retired. The core calls this for
// pending downloads too; they have no fetches, and Retire finds nothing to cancel.
void ActiveDownload::Fail(DownloadResult result) {
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    if (!impl) return;
    CheckThread(impl);
    if (!m_started) {
        DownloadInfo info;
        info.downloadId = m_id;
        info.downloadOffset = 0;
        info.downloadSize = 0;
        info.totalSize = UINT64_MAX;
        // The answer of Begin is ignored, since End follows in any case. UINT64_MAX stands for an
        // unknown total size.
        m_sink->Begin(m_id, info);
        m_started = true;
    }
    if (!m_complete) {
        if (m_result) *m_result = result;
        CompleteWithError(result);
    }
    Retire();
}

// Adds the fields that success and failure have in common. The callers set the attributes, such as
// the result, before they call it.
void ActiveDownload::ReportRetryEvent(const std::shared_ptr<DownloaderCore>& impl,
                                      StandardEventAnalyzer::Event& event) {
    event.size = m_request.size;
    event.offset = m_request.offset;
    event.path = m_request.path.GetPath() ? m_request.path.GetPath() : "";
    event.fallback = m_fallback;
    std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
    const bool hasFallbackServers = set && set->GetFallbackServerCount() != 0;
    impl->OnRetryDownloadEvent(event, hasFallbackServers);
}

void ActiveDownload::CompleteWithError(DownloadResult result) {
    if (!VTL_CHECK(!m_complete)) {
        return;
    }
    m_sink->End(m_id, result);
    if (m_retry) {
        if (std::shared_ptr<DownloaderCore> impl = m_impl.lock()) {
            StandardEventAnalyzer::Event event;
            event.attributes[StandardEventAnalyzer::kAttrResult] = DownloadResultToString(result);
            ReportRetryEvent(impl, event);
        }
    }
    // The completion is moved into a local, so its captures are released when this call returns
    // and not when a retired download finally goes.
    Action completion = std::move(m_completion);
    completion.Invoke();
    m_complete = true;
}

// Ends the download successfully on behalf of the fetch that delivered it. The other fetches that
// are not canceled are told that they lost the race before the sink hears of the end. Their
// cancellation follows later, in Retire.
void ActiveDownload::Complete(uint64_t fetchId) {
    if (!VTL_CHECK(!m_complete)) {
        return;
    }
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return;
    const detail::DlHostInfo* host = fetch->host;
    for (ActiveFetch& other : m_fetch)
        if (&other != fetch && !other.canceled) other.LoseRace();
    m_sink->End(m_id, DOWNLOAD_OK);
    if (m_retry) {
        if (std::shared_ptr<DownloaderCore> impl = m_impl.lock()) {
            StandardEventAnalyzer::Event event;
            char address[64];
            event.attributes[StandardEventAnalyzer::kAttrAddress] =
                NetAddressToString(host->address, address, sizeof address);
            uint8_t digest[MD5::kDigestSize];
            // Final closes the digest, which suits this place because a download completes only
            // once.
            m_md5.Final(digest);
            // The buffer holds two characters for each byte and no terminator: 16 digest bytes
            // give 32 characters. The string is therefore built with an explicit length.
            char hex[2 * MD5::kDigestSize];
            BytesToHex(digest, sizeof digest, hex);
            event.attributes[StandardEventAnalyzer::kAttrDigest] = std::string(hex, sizeof hex);
            event.attributes[StandardEventAnalyzer::kAttrResult] = DownloadResultToString(DOWNLOAD_OK);
            ReportRetryEvent(impl, event);
        }
    }
    Action completion = std::move(m_completion);
    completion.Invoke();
    m_complete = true;
}

// Takes a fetch off the list and off its host's count in one place, so the two stay in step for
// CheckFetchCounts. When it was the last fetch of a retired download, the core lets go of the
// download here.
void ActiveDownload::RemoveFetch(uint64_t fetchId) {
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    auto it = std::find_if(m_fetch.begin(), m_fetch.end(),
                           [fetchId](const ActiveFetch& fetch) { return fetch.fetchId == fetchId; });
    if (impl) {
        CheckThread(impl);
        // Checked before the change, so that a mismatch found here stems from earlier code and not
        // from this removal.
        impl->CheckFetchCounts();
    }
    if (!VTL_CHECK(it != m_fetch.end())) {
        return;
    }
    const size_t numFetch = m_fetch.size();
    // The count is lowered only from above zero, since an unsigned count would wrap to a huge
    // value and make the host look full.
    if (VTL_CHECK(it->host->numFetch > 0)) --it->host->numFetch;
    m_fetch.erase(it);
    DL_NOISE("removed fetch ID %d from download %d (%d fetch operations remaining)", fetchId, m_id,
             static_cast<uint32_t>(m_fetch.size()));
    VTL_CHECK(m_fetch.size() == numFetch - 1);
    if (!impl) return;
    if (m_retired && m_fetch.empty()) {
        VTL_CHECK(impl->RemoveRetiredDownload(this) == 1);
        DL_NOISE("retired download ID %d complete", m_id);
        impl->CheckFetchCounts();
        impl->StartPendingDownloads();
        impl->Update();
    }
}

// Takes the download off the active list. If fetches are still running, it first goes on the
// retired list, which keeps it alive until RemoveFetch has removed the last of them.
void ActiveDownload::Retire() {
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    if (!impl) return;
    // The core's list may hold the last reference.
    qmr::intrusive_ptr<ActiveDownload> self(this);
    // The m_retired test keeps a download that is retired twice from being listed twice;
    // RemoveFetch expects to remove exactly one entry.
    if (!m_fetch.empty() && !m_retired) {
        DL_NOISE("tracking retired download ID %d, %d fetch operations remaining", m_id,
                 static_cast<uint32_t>(m_fetch.size()));
        m_retired = true;
        impl->AddRetiredDownload(this);
    }
    for (ActiveFetch& fetch : m_fetch) {
        if (fetch.canceled) continue;
        // Marked before the cancel call, so that later passes, such as the one in FinishAndCancel,
        // skip this fetch.
        fetch.canceled = true;
        const FetchResult cancel = CancelFetch(fetch.fetchId);
        if (cancel != FETCH_OK)
            DL_ERROR("error in cancellation of fetch ID %d: %s", fetch.fetchId, FetchResultToString(cancel));
    }
    impl->RemoveActiveDownload(this);
}

void ActiveDownload::Dump(std::ostream& out, int64_t now) {
    char line[256];
    {
        diag::Formatter head(line, sizeof line, "  [%d] %s %s, offset %d, size %s, priority %d");
        head.Args(m_id, DownloadRequestKindToString(m_request.kind), m_request.path, m_request.offset,
                  m_request.size, m_request.priority);
        head.Finish();
    }
    out << line;
    if (m_request.flags != 0) {
        char flags[64];
        out << ", flags " << DownloadFlagsToString(m_request.flags, flags, sizeof flags);
    }
    if (m_request.serverSet) out << ", set " << m_request.serverSet;
    out << '\n';
    // A download that has neither started nor been given a fetch has no progress to show, so its
    // request line is enough.
    if (!m_started && m_fetch.empty()) return;

    // Until the end the caller's result variable holds whatever the caller left in it.
    out << "    " << (m_complete ? DownloadResultToString(m_result ? *m_result : DOWNLOAD_OK) : "running")
        << ", offset " << m_offset;
    if (m_started) out << ", started";
    if (m_complete) out << ", complete";
    if (m_rejected) out << ", rejected";
    if (m_retired) out << ", retired";
    if (m_retry) {
        out << ", retry";
        if (m_retryHost) {
            char address[64];
            out << " (" << NetAddressToString(m_retryHost->address, address, sizeof address) << ", id "
                << m_retryHost->id << ")";
        }
    }
    if (m_numAttempts != 0) {
        out << ", " << m_numAttempts << " fetch attempts";
        if (m_attemptLimitReached) out << " (limit exceeded)";
    }
    out << '\n';
    for (const ActiveFetch& fetch : m_fetch) {
        char host[128];
        out << "    fetch ID " << fetch.fetchId << ", host " << detail::HostToString(fetch.host, host);
        auto age = [&](const char* name, int64_t time) {
            // A time of zero means that the event has not happened, and its field is left out.
            // With now at 5000 and a data time of 3000, the duration printed is 2000 clock units.
            if (time == 0) return;
            const int64_t duration = now - time;
            char text[128];
            FormatDuration(&duration, text);
            out << ", " << name << ' ' << text;
        };
        age("init", fetch.issueTime);
        age("data", fetch.dataTime);
        age("update", fetch.updateTime);
        if (fetch.startTimeout) out << ", start timeout";
        if (fetch.dataTimeout) out << ", data timeout";
        out << '\n';
    }
}

}  // namespace vtl
