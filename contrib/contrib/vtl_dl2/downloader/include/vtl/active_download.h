// Active downloads: one accepted download from the moment the downloader takes the request until its last
// reference goes. An active download is the fetch sink of every fetch the downloader core starts for it
// and merges what those fetches report, possibly several at once, into the one ordered stream that the
// caller's DownloadSink receives; it charges failed fetches to their hosts and ends the download once.
//
// Threads: the constructor runs on the thread that called Download; every other operation of an active
// download runs on the network thread (checked against the core's recorded thread id), so its fields have
// that thread as their one owner. The container's mutex orders creations (any thread) against removals.
// The reference count is atomic: references are taken and dropped on both kinds of thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/action.h"
#include "vtl/action_free_list.h"
#include "vtl/download_request.h"
#include "vtl/download_result.h"
#include "vtl/download_server_set.h"
#include "vtl/download_sink.h"
#include "vtl/event_analyzer.h"
#include "vtl/fetch.h"
#include "vtl/md5.h"
#include "vtl/net_address.h"
#include "vtl/throughput.h"

namespace vtl {

class ActiveDownload;
class ActiveDownloadContainer;

// The downloader's fetch request: the host of the server set chosen for the fetch travels with it. The
// fetcher hands this same object back to the sink's Init and otherwise ignores host.
struct DownloaderFetchRequest : FetchRequest {
    detail::DlHostInfo* host = nullptr;
};

// One fetch of a download, in order of Init.
struct ActiveFetch {
    uint64_t fetchId = 0;
    detail::DlHostInfo* host = nullptr;  // the host the fetch runs on
    NetAddress address;                  // where the request goes (the host, or the proxy)
    int64_t issueTime = 0;               // last Issue; 0 until then (the core times the start from it)
    int64_t dataTime = 0;                // last data (Begin counts); Init at first
    int64_t updateTime = 0;              // start of the fetch's next throughput sample for its host
    bool begun = false;                  // Begin was accepted
    bool canceled = false;               // the download asked the fetcher to cancel it
    bool startTimeout = false;           // set by the core: no Begin within the start soft time-out
    bool dataTimeout = false;            // set by the core: no data within the data soft time-out
    bool rangeIgnored = false;           // Begin refused: the host answered another range than asked for
    uint64_t startOffset = 0;            // the first byte the fetch asked for
    uint64_t receivedBytes = 0;          // bytes of all deliveries that reached the fetch; settles host races
    bool held = false;                   // its fetcher posts no receive: the download's sink is full
    bool slow = false;                   // set by the core: far slower than its download needs, raced
    int64_t rateStart = 0;               // Begin, or the end of a hold: start of the fetch's own rate
    uint64_t rateBytes = 0;              // bytes delivered since rateStart

    // Raced for lagging (silent past a soft time-out, or slow): when another fetch of the download wins,
    // completes it or gets so far ahead that this one's bytes are refused, this one lost the race.
    bool Lagging() const { return slow || dataTimeout || startTimeout; }
    // Another fetch of the download won, completed it or overtook this one: a lagging fetch marks its host.
    void LoseRace() const {
        if (Lagging()) host->lostRace = true;
    }
};

// The downloader parameters that active downloads read.
struct ActiveDownloadSettings {
    uint32_t overlapLimit = 16384;           // a delivery overlapping more than this is refused
    double serverErrorPenalty = 10.0;        // FETCH_ERR_SERVER
    double protocolErrorPenalty = 2.0;       // FETCH_ERR_PROTOCOL
    double missingPenalty = 5.0;             // FETCH_ERR_NOT_FOUND, FETCH_ERR_ACCESS_DENIED
    double networkErrorPenalty = 1.0;        // FETCH_ERR_NETWORK, FETCH_ERR_NAME
    int64_t missingMemory = 10'000'000'000;  // ns a missing-resource record lasts
    int64_t brokenMemory = 10'000'000'000;   // ns a broken-range record lasts
    PenaltyBackoff::Config penaltyParams{5'000'000'000, 120'000'000'000, 900'000'000'000};
};

// The side of the downloader core that its active downloads and its posted actions call. The core
// implements it and owns the lists named here; everything runs on the network thread unless said.
class DownloaderCore {
public:
    virtual ~DownloaderCore() = default;

    // Fixed for the core's life; any thread.
    virtual const ActiveDownloadSettings& GetActiveDownloadSettings() const = 0;
    // The core's steady clock, ns.
    virtual int64_t Now() = 0;
    // The network thread, recorded by the first action the downloader runs there; a default id until then.
    virtual std::thread::id GetDispatcherThreadId() = 0;
    // Any thread: hands action to the network thread; false (action dropped unrun) when it runs no more.
    virtual bool PostToNetwork(Action&& action) = 0;
    // Asserts that the hosts' numFetch agree with the fetches of all downloads.
    virtual void CheckFetchCounts() = 0;
    // The core's pass over one download (time-outs, new fetches).
    virtual void UpdateDownload(ActiveDownload& download, int64_t now, bool& stalled) = 0;
    // The core's scheduling pass over all downloads.
    virtual void Update() = 0;
    virtual void StartPendingDownloads() = 0;
    // Downloads wait for a host with room (a fetch that ends starts them).
    virtual bool HasPendingDownloads() const { return false; }
    // Unlinks the download from the active list (nothing when it is not listed).
    virtual void RemoveActiveDownload(ActiveDownload* download) = 0;
    // The retired list: downloads that ended while fetches remained.
    virtual void AddRetiredDownload(ActiveDownload* download) = 0;
    // Unlinks every entry of download and returns how many there were.
    virtual size_t RemoveRetiredDownload(ActiveDownload* download) = 0;
    // Counts delivered bytes into the core's current throughput sample (under its statistics mutex),
    // starting the sample at now when none runs.
    virtual void AddDownloadBytes(uint32_t bytes, int64_t now) = 0;
    // A finished retry download for the core's event analyzer.
    virtual void OnRetryDownloadEvent(StandardEventAnalyzer::Event& event, bool hasFallbackServers) = 0;

    // What the posted actions run.
    virtual void StartDownload(const qmr::intrusive_ptr<ActiveDownload>& download) = 0;
    virtual void CancelDownload(uint64_t downloadId) = 0;
    // The sink of a held download has room again.
    virtual void ResumeDownload(uint64_t downloadId) = 0;
    virtual void CancelServerSetDownloads(const std::string& name) = 0;
    // completion may be empty.
    virtual void DoShutdown(Action&& completion) = 0;
    // The update timer fired: takes one from the count of armed updates.
    virtual void TakeArmedUpdate() = 0;
};

class ActiveDownload final : public FetchSink {
public:
    // Small deliveries are gathered in a buffer of this size; a run of at least this many bytes goes to the
    // sink straight from the fetcher's memory.
    static constexpr uint32_t c_bufferSize = 16384;
    // A delivery starting this far or farther below the download's position is refused with a warning.
    static constexpr uint64_t c_lagLimit = 262144;
    static constexpr uint64_t c_noFetch = UINT64_MAX;

    // Takes references on the container and the sink, takes the request and the completion over. The
    // request's server set name is copied, so the caller's text need not outlive the call.
    ActiveDownload(ActiveDownloadContainer* container, uint64_t id, DownloadRequest&& request,
                   DownloadSink* sink, DownloadResult* result, Action&& completion,
                   const std::weak_ptr<DownloaderCore>& impl,
                   const std::weak_ptr<StandardDownloadServerSet>& serverSet);
    ~ActiveDownload() override;

    // The fetch sink.
    void Init(uint64_t fetchId, const FetchRequest& request) override;
    void Issue(uint64_t fetchId, const FetchResource& resource) override;
    bool Begin(uint64_t fetchId, const FetchResource& resource) override;
    bool Content(uint64_t fetchId, const void* data, uint64_t offset, uint32_t size) override;
    void End(uint64_t fetchId, FetchResult result) override;
    // The last reference went: the container removes and destroys this object, on the network thread
    // when the last reference went elsewhere and the network still runs.
    void Destroy() override;
    // Hands the bytes gathered in the buffer to the sink now, so that a slow host's data does not wait for
    // the buffer to fill.
    void FlushBuffered();
    // The sink has room again: the held fetches read on.
    void Resume();
    // Unlinks and destroys this object (its last reference is gone).
    void RemoveFromContainer();

    // The spellings qmr::intrusive_ptr calls.
    void add_ref() noexcept { AddRef(); }
    void release() { Release(); }

    // The record of a listed fetch; a fetch that is not listed is reported and gives null.
    ActiveFetch* FindFetch(uint64_t fetchId);
    // Flushes the fetch's buffered bytes and asks the fetcher of its server to cancel it.
    FetchResult CancelFetch(uint64_t fetchId);
    // Ends the download with an error (Begin first when the sink never had one), then retires it.
    void Fail(DownloadResult result);
    // Takes the download out of the core's active list, cancels its fetches and, while some remain,
    // keeps it in the core's retired list.
    void Retire();
    // The download's lines of the downloader's statistics file.
    void Dump(std::ostream& out, int64_t now);

    // Set name of the request, "default" when it names none.
    const char* GetServerSetName() const;

    // Fixed at creation.
    const uint64_t m_id;
    DownloadRequest m_request;

    // Network thread; the core reads and changes the scheduling fields (m_offset for a dynamic restart,
    // m_fallback, m_numAttempts, m_attemptLimitReached, the fetches' timing flags).
    bool m_started = false;   // the sink's Begin has been called
    bool m_complete = false;  // the sink's End and the completion have run
    bool m_rejected = false;  // the sink refused Begin or Content
    const bool m_retry;
    bool m_fallback = false;
    bool m_retired = false;
    detail::DlHostInfo* m_retryHost = nullptr;
    uint64_t m_offset;             // next byte for the sink
    uint64_t m_size = UINT64_MAX;  // bytes the download delivers from the request offset
    uint64_t m_totalSize = UINT64_MAX;
    std::list<ActiveFetch> m_fetch;
    uint32_t m_numAttempts = 0;
    bool m_attemptLimitReached = false;
    // The sink took no more (TakesMore): no fetch of the download reads until it resumes. The core does not
    // time its fetches out meanwhile.
    bool m_held = false;
    const std::weak_ptr<DownloaderCore> m_impl;
    const std::weak_ptr<StandardDownloadServerSet> m_serverSet;

private:
    void CheckThread(const std::shared_ptr<DownloaderCore>& impl) const;
    static uint32_t OverlapLimit(const std::shared_ptr<DownloaderCore>& impl);
    void RemoveFetch(uint64_t fetchId);
    bool Flush(ActiveFetch& fetch);
    bool DeliverContent(const DownloadContent& content);
    // Asks the sink whether it takes more; holds every fetch when it does not.
    void CheckRoom();
    // Holds the fetches not held yet (and not canceled).
    void HoldFetches();
    void CompleteWithError(DownloadResult result);
    void Complete(uint64_t fetchId);
    void ReportRetryEvent(const std::shared_ptr<DownloaderCore>& impl, StandardEventAnalyzer::Event& event);
    // Fails the download when a fetch tells a size below what the sink already has.
    bool CheckSizeConsistency(uint64_t fetchId, const FetchResource& resource, uint64_t size);
    void LogSource(int level, const FetchResource& resource) const;
    void AddPenalty(ActiveFetch& fetch, double multiplier, int64_t now,
                    const ActiveDownloadSettings& settings);

    // One fetch's end as End works through it.
    struct FetchEnd {
        uint64_t fetchId;
        FetchResult result;  // a refusal that was no attempt becomes FETCH_CANCELED
        int64_t now;
        std::optional<DownloadResult> downloadResult = std::nullopt;  // set: the download ends with it
        bool replanned = false;  // the core has re-planned the download already
    };
    // End's steps: what the fetch's result costs its host (null: the fetch is gone after a re-plan), then
    // the end of a failed or canceled fetch or of one that delivered all it had.
    ActiveFetch* ChargeFetch(DownloaderCore& impl, FetchEnd& end);
    void BeginUnstarted(FetchEnd& end);
    ActiveFetch* RecordMissing(DownloaderCore& impl, ActiveFetch& ended, FetchEnd& end);
    void EndFailedFetch(DownloaderCore& impl, const FetchEnd& end);
    void EndFinishedFetch(DownloaderCore& impl, const FetchEnd& end);
    // Begin's steps: whether the answer starts where the download can use it, then the sink's Begin for
    // the first one (the retry download keeping only that fetch's host) or the sizes a later one tells.
    bool AcceptsStart(ActiveFetch& fetch, const FetchResource& resource,
                      const std::shared_ptr<DownloaderCore>& impl);
    bool BeginSink(ActiveFetch& fetch, const FetchResource& resource);
    void CancelOtherHosts(uint64_t fetchId, const FetchResource& resource);
    bool TakeLaterSizes(uint64_t fetchId, const FetchResource& resource);
    // Content's steps: another fetch's buffered bytes go first; then the new bytes, cut to the download's
    // size, are handed on at once when they are a long run and buffered otherwise.
    bool FlushOtherFetch(uint64_t fetchId, uint64_t offset, uint32_t size);
    bool StoreContent(ActiveFetch& fetch, const uint8_t* bytes, uint64_t offset, uint64_t length);
    bool DeliverDirect(ActiveFetch& fetch, const uint8_t* bytes, uint64_t offset, uint64_t length);
    bool BufferContent(ActiveFetch& fetch, const uint8_t* bytes, uint64_t length);

    qmr::intrusive_ptr<ActiveDownloadContainer> m_container;
    std::string m_serverSetName;  // owned copy behind m_request.serverSet
    qmr::intrusive_ptr<DownloadSink> m_sink;
    DownloadResult* const m_result;
    Action m_completion;
    uint32_t m_bufferOffset = 0;           // bytes held in m_buffer (just below m_offset)
    uint64_t m_bufferFetchId = c_noFetch;  // fetch whose bytes the buffer holds
    MD5 m_md5;                             // of the delivered bytes, retry downloads only
    Action m_resume;                       // offered to the sink's TakesMore; a new one after it is kept
    uint8_t m_buffer[c_bufferSize];
};

// Holds the active downloads of one core by value, each allocated in one piece with its buffer. The
// mutex guards the list. Every element holds a reference to the container.
class ActiveDownloadContainer : public qmr::atomic_ref_count_base<ActiveDownloadContainer> {
public:
    ActiveDownloadContainer() = default;
    ActiveDownloadContainer(const ActiveDownloadContainer&) = delete;
    ActiveDownloadContainer& operator=(const ActiveDownloadContainer&) = delete;

    // Any thread: builds a download in place at the end of the list and hands out the first reference.
    qmr::intrusive_ptr<ActiveDownload> Create(uint64_t id, DownloadRequest&& request, DownloadSink* sink,
                                              DownloadResult* result, Action&& completion,
                                              const std::weak_ptr<DownloaderCore>& impl,
                                              const std::weak_ptr<StandardDownloadServerSet>& serverSet);
    // Unlinks and destroys download (the destructor runs outside the lock).
    void Remove(ActiveDownload* download);
    size_t Size();

private:
    std::mutex m_mutex;
    std::list<ActiveDownload> m_downloads;
};

// The actions the downloader posts to its network thread. Those holding the weak core do nothing but
// release their captures once the core is gone.
// The update timer: takes one from the core's armed count, then runs its scheduling pass. Its storage comes
// from the core's free list, which serves every update from cache after the first.
Action MakeUpdateAction(std::weak_ptr<DownloaderCore> core,
                        const qmr::intrusive_ptr<ActionFreeList<2>>& freeList);
// Accepted request: starts the download.
Action MakeStartDownloadAction(std::weak_ptr<DownloaderCore> core,
                               qmr::intrusive_ptr<ActiveDownload> download);
// Refused request: the sink's Begin with id 0, offset 0, size 0, total ULONGLONG_MAX (answer ignored).
Action MakeRefusedBeginAction(qmr::intrusive_ptr<DownloadSink> sink, uint64_t id);
// Refused request: DOWNLOAD_ERR_INVALID_ARGUMENT through result, then the sink's End with it. The
// completion reference is only released here; the caller posts the completion itself after this action.
Action MakeRefusedEndAction(qmr::intrusive_ptr<DownloadSink> sink, uint64_t id, Action completion,
                            DownloadResult* result);
Action MakeCancelAction(std::weak_ptr<DownloaderCore> core, uint64_t downloadId);
// For a sink that took no more: run on any thread, posts the download's resumption to the network thread.
Action MakeResumeAction(std::weak_ptr<DownloaderCore> core, uint64_t downloadId);
Action MakeCancelServerSetAction(std::weak_ptr<DownloaderCore> core, std::string name);
// Shutdown; completion may be empty.
Action MakeShutdownAction(std::weak_ptr<DownloaderCore> core, Action completion = Action());

// The shutdown of the fetchers, one after the other: each one's Shutdown gets an action that continues
// with the next; the completion runs when none is left. Holds no core pointer.
struct ShutdownFetchers {
    std::list<std::shared_ptr<Fetcher>> fetchers;
    Action completion;  // may be empty
};
// Shuts the next fetcher down (or runs the completion when none is left).
void ContinueFetcherShutdown(const std::shared_ptr<ShutdownFetchers>& shutdown);

}  // namespace vtl
