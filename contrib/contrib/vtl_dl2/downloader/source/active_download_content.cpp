// Active downloads: the data path. Deliveries of any fetch are taken from the download's position on, small
// ones gathered in the 16 KiB buffer, runs of 16 KiB or more handed on straight from the fetcher's memory.
#include <algorithm>
#include <cstring>

#include "active_download_log.h"
#include "vtl/active_download.h"
#include "vtl/net_address_text.h"

namespace vtl {

bool ActiveDownload::DeliverContent(const DownloadContent& content) {
    if (m_complete) return false;
    const bool accepted = m_sink->Content(m_id, content);
    if (accepted && m_retry) m_md5.Update(content.data, content.size);
    if (accepted) CheckRoom();
    return accepted;
}

void ActiveDownload::CheckRoom() {
    if (m_held) return;
    if (!m_resume) m_resume = MakeResumeAction(m_impl, m_id);
    if (m_sink->TakesMore(m_id, m_resume)) return;
    DL_NOISE("download %d: the sink takes no more for now, its fetches are held", m_id);
    m_resume.Reset();  // the sink keeps its copy; the next hold offers a new one
    m_held = true;
    HoldFetches();
}

void ActiveDownload::HoldFetches() {
    for (ActiveFetch& fetch : m_fetch) {
        if (fetch.held || fetch.canceled) continue;
        const std::shared_ptr<Fetcher>& fetcher = fetch.host->server->fetcher;
        if (!fetcher) continue;
        fetch.held = true;
        fetcher->Hold(fetch.fetchId, true);
    }
}

void ActiveDownload::Resume() {
    if (!m_held) return;
    m_held = false;
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    const int64_t now = impl ? impl->Now() : SteadyNowNs();
    DL_NOISE("download %d: the sink takes more, its fetches read on", m_id);
    for (ActiveFetch& fetch : m_fetch) {
        if (!fetch.held) continue;
        fetch.held = false;
        // The time held is neither silence of the host nor a sample of its throughput.
        fetch.dataTime = now;
        fetch.updateTime = now;
        fetch.rateStart = now;
        fetch.rateBytes = 0;
        if (fetch.canceled) continue;
        const std::shared_ptr<Fetcher>& fetcher = fetch.host->server->fetcher;
        if (fetcher) fetcher->Hold(fetch.fetchId, false);
    }
}

bool ActiveDownload::Flush(ActiveFetch& fetch) {
    if (!VTL_CHECK(fetch.fetchId == m_bufferFetchId)) {
        return true;
    }
    bool accepted = true;
    if (m_bufferOffset > 0) {
        DL_NOISE("flushing %d bytes of data at offset %d for fetch ID %d and download %d", m_bufferOffset,
                 m_offset - m_bufferOffset, fetch.fetchId, m_id);
        if (VTL_CHECK(m_offset >= m_bufferOffset)) {
            DownloadContent content;
            content.data = m_buffer;
            content.size = m_bufferOffset;
            content.fileOffset = m_offset - m_bufferOffset;
            content.address = fetch.address;
            content.url = fetch.host->server->url;
            if (!DeliverContent(content)) {
                m_rejected = true;
                DL_INFO("download rejected by target on Flush");
                accepted = false;
            }
        }
    }
    m_bufferOffset = 0;
    m_bufferFetchId = c_noFetch;
    return accepted;
}

void ActiveDownload::FlushBuffered() {
    if (m_bufferFetchId == c_noFetch || m_bufferOffset == 0 || m_complete) return;
    if (ActiveFetch* owner = FindFetch(m_bufferFetchId)) Flush(*owner);
}

FetchResult ActiveDownload::CancelFetch(uint64_t fetchId) {
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return FETCH_ERR_UNKNOWN_ID;
    // Buffered bytes count as received: the sink gets them before the fetch goes.
    if (m_bufferFetchId == fetchId) Flush(*fetch);
    const std::shared_ptr<Fetcher>& fetcher = fetch->host->server->fetcher;
    if (!fetcher) return FETCH_ERR_INVALID_ARGUMENT;
    return fetcher->Cancel(fetchId);
}

bool ActiveDownload::Content(uint64_t fetchId, const void* data, uint64_t offset, uint32_t size) {
    std::shared_ptr<DownloaderCore> impl = m_impl.lock();
    const int64_t now = impl ? impl->Now() : SteadyNowNs();
    DL_NOISE("Content() called for fetch ID %d of download %d with offset %d and size %d", fetchId, m_id,
             offset, size);
    if (m_rejected || !impl) return false;
    if (m_size != UINT64_MAX && offset > m_offset && m_offset - m_request.offset >= m_size) {
        // The server goes on past the size it told: these bytes were cut before, so they are not an offset
        // fault of the fetcher.
        DL_WARNING(
            "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' "
            "Exp-Size: '%d'",
            offset, size, m_request.offset, m_size);
        return true;
    }
    if (offset > m_offset) {
        DL_ERROR("data offset violation by fetcher: current offset=%d, content offset=%d", m_offset, offset);
        VTL_CHECK(offset <= m_offset);
        return false;
    }

    impl->AddDownloadBytes(size, now);
    if (std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock()) set->AddBytes(size, &now);

    // Bytes far behind the download's position: another fetch has delivered past them, overtaking this one.
    if (m_offset >= offset + c_lagLimit) {
        DL_WARNING("fetcher content lag, data rejected");
        if (const ActiveFetch* fetch = FindFetch(fetchId)) fetch->LoseRace();
        return false;
    }
    if (!FlushOtherFetch(fetchId, offset, size)) return false;

    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return false;
    if (m_retry && fetch->host != m_retryHost) {
        char text[128];
        DL_WARNING("rejecting retry data from host %s", detail::HostToString(fetch->host, text));
        return false;
    }
    const int64_t elapsed = now - fetch->updateTime;
    if (elapsed > 0) fetch->host->stats.Add(size, static_cast<uint64_t>(elapsed), now);
    const uint64_t skip = m_offset - offset;
    if (skip > impl->GetActiveDownloadSettings().overlapLimit) {
        // Overtaken as well, by more than a race is won with; judged as it was raced (silent, say), before
        // these bytes end its silence.
        fetch->LoseRace();
        return false;
    }
    fetch->dataTime = now;
    fetch->updateTime = now;
    fetch->dataTimeout = false;
    fetch->receivedBytes += size;
    fetch->rateBytes += size;

    if (skip >= size) return true;
    if (!StoreContent(*fetch, static_cast<const uint8_t*>(data) + skip, offset + skip, size - skip))
        return false;

    if (m_size != UINT64_MAX && m_offset - m_request.offset >= m_size && !m_complete) {
        DL_DEBUG("download ID %d completed on Content() call", m_id);
        if (m_bufferFetchId == fetchId && !Flush(*fetch)) return false;
        if (m_result) *m_result = DOWNLOAD_OK;
        Complete(fetchId);
    }
    // A fetch that delivers while the download is held (one that began meanwhile) is held as well.
    if (m_held && !m_complete) HoldFetches();
    return true;
}

// The buffer holds another fetch's bytes, and these reach past them: those go to the sink first.
bool ActiveDownload::FlushOtherFetch(uint64_t fetchId, uint64_t offset, uint32_t size) {
    if (m_bufferFetchId == c_noFetch || m_bufferFetchId == fetchId || offset + size <= m_offset) return true;
    ActiveFetch* owner = FindFetch(m_bufferFetchId);
    // Without its fetch the buffered bytes cannot be handed on; taking more would leave a gap.
    if (!owner) return false;
    if (!Flush(*owner)) {
        DL_INFO("download rejected by target on Content (1)");
        return false;
    }
    return VTL_CHECK(m_bufferOffset == 0);
}

// The bytes from the download's position on (offset is m_offset).
bool ActiveDownload::StoreContent(ActiveFetch& fetch, const uint8_t* bytes, uint64_t offset,
                                  uint64_t length) {
    if (m_size != UINT64_MAX && offset + length > m_request.offset + m_size) {
        DL_WARNING(
            "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' "
            "Exp-Size: '%d'",
            offset, length, m_request.offset, m_size);
        length = m_request.offset + m_size - offset;
    }
    if (length >= c_bufferSize) return DeliverDirect(fetch, bytes, offset, length);
    return BufferContent(fetch, bytes, length);
}

// A long run goes on without a copy; what the buffer holds comes before it.
bool ActiveDownload::DeliverDirect(ActiveFetch& fetch, const uint8_t* bytes, uint64_t offset,
                                   uint64_t length) {
    if (m_bufferOffset > 0 && !Flush(fetch)) {
        DL_INFO("download rejected by target on Content (2)");
        return false;
    }
    DL_NOISE("flushing %d bytes of data at offset %d for fetch ID %d and download %d (large flush)", length,
             offset, fetch.fetchId, m_id);
    DownloadContent content;
    content.data = bytes;
    content.size = static_cast<uint32_t>(length);
    content.fileOffset = offset;
    content.address = fetch.address;
    content.url = fetch.host->server->url;
    if (!DeliverContent(content)) {
        m_rejected = true;
        DL_INFO("download rejected by target on Content (3)");
        return false;
    }
    m_offset += length;
    return true;
}

// Fills the buffer, handing it to the sink each time it is full.
bool ActiveDownload::BufferContent(ActiveFetch& fetch, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        const uint64_t n = std::min<uint64_t>(length, c_bufferSize - m_bufferOffset);
        std::memcpy(m_buffer + m_bufferOffset, bytes, n);
        m_offset += n;
        m_bufferOffset += static_cast<uint32_t>(n);
        m_bufferFetchId = fetch.fetchId;
        bytes += n;
        length -= n;
        if (m_bufferOffset == c_bufferSize && !Flush(fetch)) {
            DL_INFO("download rejected by target on Content (2)");
            return false;
        }
    }
    return true;
}

}  // namespace vtl
