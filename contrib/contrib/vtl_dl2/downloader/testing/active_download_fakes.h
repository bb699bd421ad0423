// Fakes for the active download tests and the property target: a downloader core on a fake clock that
// keeps the active and retired lists, a fetcher that the test drives call by call, and a bench of one
// server set with hosts whose downloads go to a recording sink.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording_sink.h"
#include "vtl/active_download.h"
#include "vtl/download_server_set.h"
#include "vtl/net_address.h"

namespace vtl::testing {

// Records what an ActiveDownload asks of its core in public counters and lists for the test to
// read. Most calls have no further effect; the active and retired lists are really kept, because
// CheckFetchCounts recounts from them.
class ActiveFakeCore : public DownloaderCore {
public:
    const ActiveDownloadSettings& GetActiveDownloadSettings() const override { return settings; }
    int64_t Now() override { return now; }
    std::thread::id GetDispatcherThreadId() override { return threadId; }
    // The test thread stands for the network thread.
    bool PostToNetwork(Action&& action) override {
        action.Invoke();
        return true;
    }
    // Recounts the fetches per host over both lists and compares them with numFetch: two downloads
    // with one fetch each on a host must give 2. A host with no listed fetch is not in the map, so
    // a count left over on it has to be checked separately.
    void CheckFetchCounts() override {
        ++fetchCountChecks;
        std::map<detail::DlHostInfo*, uint32_t> counts;
        auto count = [&](ActiveDownload* download) {
            for (const ActiveFetch& fetch : download->m_fetch) ++counts[fetch.host];
        };
        for (auto& download : active) count(download.get());
        for (ActiveDownload* download : retired) count(download);
        for (auto& [host, n] : counts)
            if (host->numFetch != n) ++fetchCountMismatches;
    }
    void UpdateDownload(ActiveDownload& download, int64_t, bool&) override {
        // Stores the number of fetches, not a reference, because the list changes later.
        updateDownloads.push_back({download.m_id, download.m_fetch.size()});
    }
    void Update() override { ++updates; }
    void StartPendingDownloads() override { ++pendingStarts; }
    void RemoveActiveDownload(ActiveDownload* download) override {
        // Each entry holds a reference, so this can destroy the download unless someone else holds
        // one too.
        active.remove_if(
            [download](const qmr::intrusive_ptr<ActiveDownload>& d) { return d.get() == download; });
    }
    void AddRetiredDownload(ActiveDownload* download) override { retired.push_back(download); }
    size_t RemoveRetiredDownload(ActiveDownload* download) override {
        // The size difference tells how many entries went: 0 if the download was not listed.
        size_t before = retired.size();
        retired.remove(download);
        return before - retired.size();
    }
    void AddDownloadBytes(uint32_t bytes, int64_t) override { totalBytes += bytes; }
    void OnRetryDownloadEvent(StandardEventAnalyzer::Event& event, bool hasFallbackServers) override {
        events.push_back(event);
        eventFallbackServers.push_back(hasFallbackServers);
    }
    void StartDownload(const qmr::intrusive_ptr<ActiveDownload>& download) override {
        active.push_back(download);
    }
    void CancelDownload(uint64_t downloadId) override { canceledDownloads.push_back(downloadId); }
    void ResumeDownload(uint64_t downloadId) override { resumedDownloads.push_back(downloadId); }
    void CancelServerSetDownloads(const std::string& name) override { canceledSets.push_back(name); }
    void DoShutdown(Action&& completion) override {
        ++shutdowns;
        // Kept and not invoked, so the test decides when the shutdown completes.
        shutdownCompletion = std::move(completion);
    }
    void TakeArmedUpdate() override { ++armedTaken; }

    ActiveDownloadSettings settings;
    // Time stands still until a test assigns a new value; the server set of ActiveBench reads this
    // same field as its clock.
    int64_t now = 1'000'000'000'000;
    // Default-constructed, it equals no running thread's id; a test that wants to be on the
    // dispatcher thread has to assign its own.
    std::thread::id threadId;
    std::list<qmr::intrusive_ptr<ActiveDownload>> active;
    // Bare pointers without a reference: an entry has to be removed before its download dies,
    // since CheckFetchCounts follows them.
    std::list<ActiveDownload*> retired;
    int fetchCountChecks = 0;
    int fetchCountMismatches = 0;
    std::vector<std::pair<uint64_t, size_t>> updateDownloads;  // download id, fetches listed then
    int updates = 0;
    int pendingStarts = 0;
    uint64_t totalBytes = 0;
    std::vector<StandardEventAnalyzer::Event> events;
    std::vector<bool> eventFallbackServers;
    std::vector<uint64_t> canceledDownloads;
    std::vector<uint64_t> resumedDownloads;
    std::vector<std::string> canceledSets;
    int shutdowns = 0;
    Action shutdownCompletion;
    int armedTaken = 0;
};

// Hands every call to the sink only when the test says so. Holds a sink reference per fetch until End,
// as the HTTP fetcher does.
class DrivenFetcher : public Fetcher {
public:
    struct Record {
        FetchSinkRef sink;
        DownloaderFetchRequest request;
        bool ended = false;
    };

    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult&, Action&&) override {
        const uint64_t id = nextId++;
        // The record is complete before Init runs, so the sink may call back into the fetcher. The
        // cast below requires that the request really is a DownloaderFetchRequest.
        Record& record = fetches[id];
        record.sink = FetchSinkRef(sink);
        record.request = static_cast<const DownloaderFetchRequest&>(request);
        sink->Init(id, request);
        return id;
    }
    // Only notes the wish: the fetch goes on until the test calls End for it.
    FetchResult Cancel(uint64_t fetchId) override {
        cancels.push_back(fetchId);
        return cancelAnswer;
    }
    bool Shutdown(const Action& completion) override {
        shutdownOrder.push_back(this);
        pendingShutdown = completion;
        return true;
    }
    void Shutdown() override {}
    const void* GetParams() const override { return nullptr; }

    void Issue(uint64_t id) { fetches.at(id).sink->Issue(id, fetches.at(id).request.resource); }
    // Starts from the resource that was requested and overwrites the range and total, so a test
    // can play a response that differs from the request. The sink's answer is passed back, and
    // ending a refused fetch is up to the caller.
    bool Begin(uint64_t id, uint64_t offset, uint64_t size, uint64_t total) {
        FetchResource resource = fetches.at(id).request.resource;
        resource.offset = offset;
        resource.size = size;
        resource.totalSize = total;
        return fetches.at(id).sink->Begin(id, resource);
    }
    bool Content(uint64_t id, const void* data, uint64_t offset, uint32_t size) {
        return fetches.at(id).sink->Content(id, data, offset, size);
    }
    void End(uint64_t id, FetchResult result) {
        Record& record = fetches.at(id);
        record.ended = true;
        // Moving the reference out empties the record, while the local one keeps the sink alive
        // through its End call and drops it on return. End may therefore be called only once per
        // id.
        FetchSinkRef sink = std::move(record.sink);
        sink->End(id, result);
    }

    std::map<uint64_t, Record> fetches;
    std::vector<uint64_t> cancels;
    FetchResult cancelAnswer = FETCH_OK;
    uint64_t nextId = 1;
    std::vector<DrivenFetcher*> shutdownOrder;
    Action pendingShutdown;
};

// One server set "default" with one server and its hosts, a core, a fetcher and a container.
struct ActiveBench {
    // The set gets a bare pointer into the core for its penalty settings and a clock that reads
    // core->now, so the core has to outlive it. The hosts are kept by address, so server->hosts
    // must not move its elements.
    explicit ActiveBench(uint32_t numHosts = 3) {
        StandardDownloadServerSet::Params params;
        params.name = "default";
        params.penaltyParams = &core->settings.penaltyParams;
        params.clock = [core = core.get()] { return core->now; };
        set = std::make_shared<StandardDownloadServerSet>(params);
        DownloadServerInfo info;
        info.url = URL("http://cdn.test/base");
        server = qmr::intrusive_ptr<detail::DlServerInfo>(new detail::DlServerInfo(info, fetcher, set));
        for (uint32_t i = 0; i < numHosts; ++i)
            hosts.push_back(&server->hosts.emplace_back(
                server.get(), MakeInet4Address(127, 0, 0, static_cast<uint8_t>(i + 1), 8080), core->now));
    }

    // Initializes the sink with the same id that the download then gets, creates the download and
    // lists it as active. All downloads of a bench write to the one result field, and the
    // completion adds to the sink's log, which shows its order among the other logged entries.
    qmr::intrusive_ptr<ActiveDownload> Start(DownloadRequest request, RecordingSink* downloadSink = nullptr) {
        if (!downloadSink) downloadSink = sink.get();
        downloadSink->resultPointer = &result;
        downloadSink->Init(nextDownloadId, request);
        std::vector<std::string>* log = downloadSink->log;
        qmr::intrusive_ptr<ActiveDownload> download = container->Create(
            nextDownloadId++, std::move(request), downloadSink, &result, Action([this, log] {
                ++completions;
                if (log) log->push_back("completion");
            }),
            std::weak_ptr<DownloaderCore>(core), set);
        core->StartDownload(download);
        return download;
    }

    // The fetch the core would start for download on host.
    uint64_t StartFetch(ActiveDownload& download, detail::DlHostInfo* host, uint64_t offset = UINT64_MAX,
                        uint64_t size = UINT64_MAX) {
        DownloaderFetchRequest request;
        request.type = download.m_request.kind == DOWNLOAD_REQ_SIZE ? FETCH_REQ_SIZE : FETCH_REQ_GET;
        request.resource.address = host->address;
        request.resource.url = URL("http://cdn.test/base/file.bin");
        // UINT64_MAX stands for the download's current position: with m_offset at 4096 the fetch
        // starts at 4096.
        request.resource.offset = offset == UINT64_MAX ? download.m_offset : offset;
        request.resource.size = size;
        request.host = host;
        // Counted before Fetch, because the fetcher calls Init on the download before it returns.
        ++download.m_numAttempts;
        FetchResult ignored;
        return fetcher->Fetch(request, &download, ignored, Action());
    }

    static DownloadRequest Request(uint64_t offset = 0, uint64_t size = UINT64_MAX, uint32_t flags = 0,
                                   uint32_t kind = DOWNLOAD_REQ_GET) {
        DownloadRequest request;
        request.kind = kind;
        request.path = URL::FromPath("files/file.bin");
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        return request;
    }

    // Declared first and so destroyed last, after the set that points into it.
    std::shared_ptr<ActiveFakeCore> core = std::make_shared<ActiveFakeCore>();
    std::shared_ptr<DrivenFetcher> fetcher = std::make_shared<DrivenFetcher>();
    std::shared_ptr<StandardDownloadServerSet> set;
    qmr::intrusive_ptr<detail::DlServerInfo> server;
    std::vector<detail::DlHostInfo*> hosts;
    qmr::intrusive_ptr<ActiveDownloadContainer> container{new ActiveDownloadContainer};
    qmr::intrusive_ptr<RecordingSink> sink{new RecordingSink};
    DownloadResult result = static_cast<DownloadResult>(99);  // a value no download writes
    int completions = 0;
    uint64_t nextDownloadId = 1;
};

// Bytes whose value tells their resource offset, so misplaced bytes show.
inline std::string Pattern(uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    // The values run from 0 to 250 and repeat every 251 bytes: offsets 0, 1 and 2 give 0, 131 and
    // 262 % 251 = 11. Since 251 is prime, a shift shows unless it is a multiple of 251.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((offset + i) * 131 % 251);
    return bytes;
}

}  // namespace vtl::testing
