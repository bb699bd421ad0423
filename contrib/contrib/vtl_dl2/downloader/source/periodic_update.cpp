/*
 * Drives the downloader's recurring work on a one-shot timer that has to be armed again after each
 * pass. Update moves the active downloads forward, tracks stalls, refreshes hosts, samples
 * throughput and arms the next timer as its last step. StartPendingDownloads feeds waiting
 * downloads into the active list, either from Update when nothing is active or from OnServerAdded
 * when a server has been resolved. The download lists are changed without a lock, m_mutex covers
 * the server set lists, and m_statsMutex covers the throughput counters.
 */
#include <algorithm>
#include <atomic>
#include <sstream>

#include "vtl/active_download.h"
#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/file.h"
#include "vtl/net_address_text.h"
#include "vtl/standard_downloader_impl.h"

namespace vtl {

namespace {

constexpr const char* kChannel = "Downloader";

// Shared by every downloader in the process and not cleared here, so a stat file that keeps
// failing is logged once rather than on each pass.
std::atomic<bool> g_statFileWarned{false};

// One line through the diagnostics formatter into a 256-byte buffer.
template <class... A>
std::string FormatLine(const char* format, const A&... args) {
    char buffer[256];
    diag::Formatter formatter(buffer, sizeof(buffer), format);
    formatter.Args(args...);
    formatter.Finish();
    return std::string(formatter.Text(), formatter.Length());
}

}  // namespace

// Returns early while a timer is counted as pending, so calling it again before that timer is done
// does not stack a second one.
void StandardDownloaderImpl::ScheduleUpdate() {
    if (m_pendingTimers.load() != 0) return;
    const int64_t now = m_clock();
    if (!m_timerActionFreeList) m_timerActionFreeList.reset(new ActionFreeList<2>());
    qmr::intrusive_ptr<ActionFreeList<2>> freeList = m_timerActionFreeList;
    if (!VTL_CHECK(freeList != nullptr)) {
        return;
    }
    // The action is given only a weak pointer to the downloader, while the free list is shared by
    // reference count with this object.
    Action action = MakeUpdateAction(weak_from_this(), freeList);
    // Counted before AddTimer, so the count is already right if the timer fires at once.
    m_pendingTimers.fetch_add(1);
    const int64_t deadline = now + m_config.updateInterval;
    m_timerService->AddTimer(deadline, std::move(action));
}

void StandardDownloaderImpl::Update() {
    const int64_t now = m_clock();
    std::thread::id expected{};
    // Stores the thread id only while the field still holds the default id; later passes leave the
    // first value in place.
    m_dispatcherThreadId.compare_exchange_strong(expected, std::this_thread::get_id());
    CheckFetchCounts();

    bool stalled = false;
    // Works on a copy because UpdateDownload may change m_activeDownloads and invalidate its
    // iterators. The copied references also keep each download alive until the loop ends.
    std::vector<qmr::intrusive_ptr<ActiveDownload>> active(m_activeDownloads.begin(),
                                                           m_activeDownloads.end());
    for (const auto& download : active) {
        // A download finished or moved by an earlier one's pass is left alone.
        if (std::find(m_activeDownloads.begin(), m_activeDownloads.end(), download) ==
            m_activeDownloads.end())
            continue;
        download->FlushBuffered();
        bool downloadStalled = false;
        UpdateDownload(*download, now, downloadStalled);
        if (downloadStalled) stalled = true;
    }

    if (stalled) {
        // Zero means no stall is running. With a delay of 2 s and a stall first seen at 10 s, the
        // pass at 11 s stays silent, the one at 12 s reports 2 s, and each later stalled pass
        // reports again with a longer duration.
        if (m_stallStart == 0) {
            m_stallStart = now;
        } else if (now - m_stallStart >= m_config.stallNotifyDelay) {
            m_stallNotified = true;
            const uint64_t duration = static_cast<uint64_t>(now - m_stallStart);
            for (const auto& listener : CopyListeners()) listener->OnStall(duration);
        }
    } else {
        m_stallStart = 0;
        // The end is announced only if the stall was announced, so a stall shorter than the delay
        // goes unreported from start to finish.
        if (m_stallNotified) {
            m_stallNotified = false;
            for (const auto& listener : CopyListeners()) listener->OnStallEnd();
        }
    }

    // An interval of zero turns the refresh off, and m_lastHostUpdate stays zero until
    // OnServerAdded sets it, so the refresh cannot run before a first server has answered.
    if (m_config.hostUpdateInterval != 0 && m_lastHostUpdate != 0 &&
        now - m_lastHostUpdate >= m_config.hostUpdateInterval) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& set : m_serverSets) {
                if (!set->IsResolved()) continue;
                VTL_LOG(diag::kDebug, kChannel, "running periodic host update (proxyBypass = %s)",
                        m_config.proxyBypass ? "true" : "false");
                set->UpdateHosts(m_config.proxyBypass, false);
            }
        }
        // Advanced even when sets were skipped as unresolved; those wait a full interval for their
        // next chance.
        m_lastHostUpdate = now;
    }

    SampleThroughput(now);
    ReleaseCanceledServerSets();
    if (m_activeDownloads.empty() && !m_pendingDownloads.empty()) StartPendingDownloads();
    WriteStatFile();
    // The deadline is taken from a fresh clock reading, so the interval runs from the end of the
    // pass: 20 ms of work with a 100 ms interval repeats about every 120 ms.
    ScheduleUpdate();
}

void StandardDownloaderImpl::StartPendingDownloads() {
    const int64_t now = m_clock();
    CheckFetchCounts();
    std::vector<qmr::intrusive_ptr<ActiveDownload>> pending(m_pendingDownloads.begin(),
                                                            m_pendingDownloads.end());
    // Highest priority first, and stable so that equal priorities keep their queue order: A1, B5,
    // C5 becomes B5, C5, A1.
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a->m_request.priority > b->m_request.priority;
    });
    m_pendingDownloads.assign(pending.begin(), pending.end());
    const size_t n = m_pendingDownloads.size();
    // Bounded by the starting count, so downloads that go back to the queue during UpdateDownload
    // cannot keep the loop running. The empty check covers entries removed meanwhile.
    for (size_t i = 0; i < n && !m_pendingDownloads.empty(); ++i) {
        qmr::intrusive_ptr<ActiveDownload> download = m_pendingDownloads.front();
        m_pendingDownloads.pop_front();
        m_activeDownloads.push_back(download);
        bool stalled = false;
        UpdateDownload(*download, now, stalled);
    }
    WriteStatFile();
}

// An error is passed to the listeners but does not end the call: readiness is still checked, the
// refresh interval restarts and waiting downloads get a turn.
void StandardDownloaderImpl::OnServerAdded(const qmr::intrusive_ptr<detail::DlServerInfo>& server,
                                           uint32_t error) {
    if (error != 0) {
        for (const auto& listener : CopyListeners()) listener->OnServerError(*server, error);
    }
    if (!m_serverSetsReady) {
        bool ready = true;
        ServerCounts counts;
        {
            // The counts are summed under the lock but delivered after it is released, so a
            // listener may call back into code that takes m_mutex. Sets with 3 and 2 hosts are
            // reported as 5 hosts.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& set : m_serverSets) {
                if (!set->IsResolved()) ready = false;
                uint32_t servers = 0;
                uint32_t hosts = 0;
                set->CountServers(&servers, &hosts);
                counts.numServers += servers;
                counts.numHosts += hosts;
            }
        }
        if (ready) {
            m_serverSetsReady = true;
            for (const auto& listener : CopyListeners()) listener->OnServersReady(counts);
            if (m_config.proxyBypass) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Selects only the servers reached through proxies and resolves their own names,
                // which adds direct addresses beside the proxy ones.
                for (const auto& set : m_serverSets) set->UpdateHosts(true, true);
            }
        }
    }
    m_lastHostUpdate = m_clock();
    StartPendingDownloads();
}

void StandardDownloaderImpl::SampleThroughput(int64_t now) {
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        // The first call only fixes the starting time; bytes counted so far stay in
        // m_bytesSinceSample for the first real sample.
        if (m_lastSampleTime == 0) {
            m_lastSampleTime = now;
            return;
        }
        const int64_t elapsed = now - m_lastSampleTime;
        // Skips samples shorter than half an interval, which would give a jumpy rate. At 100 ms, a
        // call after 40 ms leaves the bytes to accumulate and one after 60 ms records them.
        if (static_cast<double>(elapsed) < static_cast<double>(m_config.updateInterval) / 2.0) return;
        m_throughput.Add(m_bytesSinceSample, static_cast<uint64_t>(elapsed), now);
        m_lastSampleTime = now;
        m_bytesSinceSample = 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& set : m_serverSets) set->AddBytes(0, &now);
}

void StandardDownloaderImpl::ReleaseCanceledServerSets() {
    // Declared before the lock guard because locals are destroyed in reverse order.
    std::vector<std::shared_ptr<StandardDownloadServerSet>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_canceledServerSets.begin(); it != m_canceledServerSets.end();) {
        bool used = false;
        for (const DownloadList* list : {&m_activeDownloads, &m_pendingDownloads, &m_retiredDownloads})
            for (const auto& download : *list)
                if (download->m_serverSet.lock() == *it) used = true;
        if (used) {
            ++it;
            continue;
        }
        // Moving the reference out first means that erase cannot destroy the set while m_mutex is
        // held.
        released.push_back(std::move(*it));
        it = m_canceledServerSets.erase(it);
    }
    // released goes after the lock: a set's destruction writes its hosts' reports.
}

// Recounts the fetches of each host from the download lists and checks the result against the
// running numFetch. Two fetches in active downloads and one in a retired download must match a
// numFetch of 3.
void StandardDownloaderImpl::CheckFetchCounts() {
    auto sets = CopyServerSets();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Canceled sets are included because downloads may still hold fetches on their hosts.
        sets.insert(sets.end(), m_canceledServerSets.begin(), m_canceledServerSets.end());
    }
    std::vector<qmr::intrusive_ptr<detail::DlServerInfo>> servers;
    for (const auto& set : sets)
        for (auto& server : set->GetServers()) servers.push_back(server);
    for (const auto& server : servers)
        for (detail::DlHostInfo& host : server->hosts) host.numFetchCount = 0;
    for (const DownloadList* list : {&m_activeDownloads, &m_pendingDownloads, &m_retiredDownloads}) {
        for (const auto& download : *list) {
            for (const ActiveFetch& fetch : download->m_fetch) {
                if (!VTL_CHECK(fetch.host != nullptr)) {
                    continue;
                }
                ++fetch.host->numFetchCount;
            }
        }
    }
    for (const auto& server : servers)
        for (const detail::DlHostInfo& host : server->hosts) VTL_CHECK(host.numFetchCount == host.numFetch);
}

// Rebuilds the whole report on each call; an empty path turns it off.
void StandardDownloaderImpl::WriteStatFile() {
    if (m_statFile.empty()) return;
    CheckThread();
    const int64_t now = m_clock();
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        out << "Total Throughput:"
            << " average = " << m_throughput.GetAverageRate() / 1000 << " kb/s"
            << ", current = " << m_throughput.rate / 1000 << " kb/s"
            << ", total bytes = " << (m_throughput.bytes + m_bytesSinceSample) << " bytes\n";
    }
    out << "\nHost Statistics:\n";
    for (const auto& set : CopyServerSets()) {
        const auto servers = set->GetServers();
        double average = 0.0;
        uint64_t total = 0;
        for (const auto& server : servers) {
            for (const detail::DlHostInfo& host : server->hosts) {
                // The set's average is the sum of its hosts' averages: 300000 and 200000 print as
                // 500 kb/s.
                average += host.stats.GetAverageRate();
                total += host.stats.bytes;
            }
        }
        out << "  Server set '" << set->GetName() << "' (" << average / 1000 << " kb/s average, "
            << set->GetThroughputState().throughput / 1000 << " kb/s current, " << total
            << " bytes total):\n";
        for (const auto& server : servers) {
            out << FormatLine("    %s, priority %d", server->url.ToLogString().c_str(), server->priority);
            if (server->proxied) out << ", proxy";
            if (!server->complete) out << ", incomplete";
            out << "\n";
            for (const detail::DlHostInfo& host : server->hosts) {
                char address[128];
                NetAddressToString(host.address, address, sizeof(address));
                out << FormatLine("      host %s (id %d), throughput %f kb/s", address, host.id,
                                  host.stats.rate / 1000);
                if (host.penalty.until > now)
                    out << ", penalty (" << (host.penalty.until - now) / 1'000'000'000 << "s remaining, "
                        << host.penalty.count << " errors)";
                if (host.numFetch != 0) out << " *** fetch " << host.numFetch;
                out << "\n";
                for (const auto* records : {&host.missing, &host.broken}) {
                    if (records->empty()) continue;
                    out << "        not found (" << records->size() << " requests):\n";
                    for (const detail::DlFailedRange& range : *records)
                        out << FormatLine("          %s, offset %d, size %s\n",
                                          range.path.ToLogString().c_str(), range.offset, range.size);
                }
            }
        }
    }
    out << "\nDownloads:\n";
    for (const auto& download : m_activeDownloads) download->Dump(out, now);
    out << "\nPending downloads:\n";
    for (const auto& download : m_pendingDownloads) download->Dump(out, now);
    out << "\nRetired downloads:\n";
    for (const auto& download : m_retiredDownloads) download->Dump(out, now);
    // The flag is exchanged only after a failed write, so successful writes do not use up the
    // single warning.
    if (!WriteStatisticsFile(m_statFile.c_str(), out.str()) && !g_statFileWarned.exchange(true))
        VTL_LOG(diag::kWarning, kChannel, "error updating stat file '%s'", m_statFile.c_str());
}

}  // namespace vtl
