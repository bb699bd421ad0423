// The containerless update's file phase: every file of the work list is kept, rebuilt from the installed copy
// with a binary patch, or downloaded whole, always into a temporary name handed to the post-work array.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cavo/bspatch.h"
#include "cavo/containerlessupdate.h"
#include "cavo/containerlessupdate_datasink.h"
#include "cavo/containerlessupdate_postwork.h"
#include "cavo/containerlessupdate_progress.h"
#include "cavo/framefanout.h"
#include "cavo/log.h"
#include "cavo/pathops.h"
#include "vtl/file.h"

namespace cavo {

using cavo_ContainerlessUpdate::PostWorkArray;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";
constexpr uint64_t kPatchWindow = 16384;

bool IsAccepted(const std::string& name) { return ContainerlessWork::AcceptedSet().count(name) != 0; }

// Removes a temporary file that a failed step leaves behind.
void Discard(FileBufferHandler& handler) {
    handler.Close(true);
    cavo_ContainerlessUpdate::DeletePath(handler.GetPath().c_str());
}
}  // namespace

namespace {

// The file phase's progress as the update's reporter while the object lives.
class ReportThrough {
public:
    ReportThrough(ContainerLessClientUpdateImpl& update, cavo_ContainerlessUpdate::FileProgress* progress)
        : m_update(update), m_reporter(update.m_reporter) {
        if (progress == nullptr) return;
        m_update.m_reporter = progress;
        m_update.m_fileProgress = progress;
    }
    ~ReportThrough() {
        m_update.m_reporter = m_reporter;
        m_update.m_fileProgress = nullptr;
    }
    ReportThrough(const ReportThrough&) = delete;
    ReportThrough& operator=(const ReportThrough&) = delete;

private:
    ContainerLessClientUpdateImpl& m_update;
    ContainerlessReporter* const m_reporter;
};

// The most files the phase fetches at once, whatever the parameter asks.
constexpr uint32_t kMaxFilesInFlight = ContainerLessUpdateParams::kMaxFilesInFlight;
// Files checked and queued ahead per download in flight: a worker that ends a fetch takes the next files at
// once, one slow file does not leave the other workers idle until it is placed, and enough adjacent small
// files wait in the queue to make long runs. Downloads outstanding stay at one per worker.
constexpr size_t kAheadPerDownload = 64;
// The most files, and bytes, that one range request over adjacent spans takes: enough to spare most
// requests and their wake-ups (a build of small files costs a request and a wake-up per run, not per
// file, and a host serves only a few requests at once, each a round trip), few enough that the workers
// decoding runs keep pace with the requests. A connection carries one range request at a time, each
// waiting a round trip for its response to begin, so a run fills the sink's whole queue (four 256 KiB
// files rather than two spare half of those waits); what it holds queued stays within that queue.
constexpr size_t kMaxRunFiles = 64;
constexpr uint64_t kMaxRunBytes = cavo_ContainerlessUpdate::DownloadDataSink::kStreamQueueLimit;
// How long a file queued may wait for its run to fill before an idle worker takes it: about a request's
// round trip on a loopback connection.
constexpr std::chrono::microseconds kAnnounceAfter{200};
// The bytes the frames of files in flight may hold at once (encoded and decoded), per decoding thread: a
// few 256 KiB frames each.
constexpr uint64_t kFrameBudgetPerThread = uint64_t{2} << 20;
// Files checked are submitted together, up to this many or once the first has waited this long: one lock
// taken per batch instead of per file, with the workers that take the same lock to end theirs.
constexpr size_t kSubmitBatch = 16;
constexpr std::chrono::microseconds kSubmitAfter{50};

// The threads that fetch files ahead: each takes the next submitted file, fetches it and marks it done.
// Threads start as files are submitted, up to the count; the destructor ends them once the queue is empty.
//
// The pacing keeps a broken build from fetching more than it did one file at a time: the first download
// runs alone until its content decodes (or it has been fetched), none starts after one failed, a repeated
// attempt waits until it is the only download running, the earliest file's first, and a file after one
// that failed neither starts nor repeats (the phase ends at the failure). Once the build has shown that it
// decodes, downloads start as workers take them: a file waiting for the one before it to decode would chain
// every file's request and wake-ups one after the other. Then, too, a worker takes the queued files whose
// spans follow each other in one archive together, as one range request; a file that this request does
// not give goes on with its own second attempt.
class FetchWorkers {
public:
    // firstAttempt: as FetchSpec's.
    using Fetch = std::function<ResultCode(AheadFile&, FetchPacer*, const ResultCode* firstAttempt)>;
    using FetchRun = std::function<void(RunFile*, size_t, FetchPacer*)>;

    FetchWorkers(uint32_t count, Fetch fetch, FetchRun fetchRun)
        : m_count(count), m_fetch(std::move(fetch)), m_fetchRun(std::move(fetchRun)) {}
    ~FetchWorkers() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_queued.notify_all();
        m_changed.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }
    FetchWorkers(const FetchWorkers&) = delete;
    FetchWorkers& operator=(const FetchWorkers&) = delete;

    // Once the build has shown that it decodes, files that come fast queue quietly until a whole run waits:
    // an idle worker woken for every file would take it alone, one request each, and the wake-ups would
    // cost the submitting thread more than the checks. Workers that end a fetch take what waits without a
    // wake-up; an idle one is woken once a run's worth waits, once the first file unannounced has waited
    // kAnnounceAfter (checks that take longer, of installed files, do not hold a fetch back), and before
    // the submitting thread waits (Wait). The files come in order, several under one lock.
    void Submit(AheadFile* const* files, size_t count) {
        size_t wakes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < count; ++i) {
                files[i]->submitted = true;
                m_queue.push_back(files[i]);
                if (m_threads.size() < m_count && m_idle == 0) m_threads.emplace_back([this] { Run(); });
                if (m_unannounced++ == 0) m_firstUnannounced = std::chrono::steady_clock::now();
                if (AnnounceDue()) ++wakes;
            }
        }
        while (wakes-- != 0) m_queued.notify_one();
    }
    // The submitting thread checked a file without submitting it.
    void Checked() {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wake = m_unannounced != 0 && AnnounceDue();
        }
        if (wake) m_queued.notify_one();
    }
    // Until a submitted file's fetch has ended; at once for a file never submitted.
    void Wait(AheadFile* file) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!file->submitted) return;
        if (!file->done && m_unannounced != 0) {
            m_unannounced = 0;
            m_queued.notify_all();
        }
        m_waitingFor = file;
        m_ended.wait(lock, [file] { return file->done; });
        m_waitingFor = nullptr;
    }
    // Files submitted and not yet taken are dropped, marked done with E_CANCEL.
    void DropQueued() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (AheadFile* file : m_queue) End(file, E_CANCEL);
            m_queue.clear();
        }
        m_changed.notify_all();
    }

private:
    class Pacer final : public FetchPacer {
    public:
        Pacer(FetchWorkers& workers, AheadFile& file) : m_workers(workers), m_file(file) {}
        void Decoding() override {
            bool proven;
            {
                std::lock_guard<std::mutex> lock(m_workers.m_mutex);
                proven = std::exchange(m_workers.m_proven, true);
            }
            if (!proven) m_workers.m_changed.notify_all();
        }
        bool Retrying() override {
            std::unique_lock<std::mutex> lock(m_workers.m_mutex);
            if (m_workers.m_alone == &m_file) return true;
            m_file.waitingToRetry = true;
            ++m_workers.m_waitingToRetry;
            m_workers.m_changed.notify_all();
            m_workers.m_changed.wait(
                lock, [this] { return m_workers.AfterFailure(&m_file) || m_workers.MayGoOnAlone(&m_file); });
            m_file.waitingToRetry = false;
            --m_workers.m_waitingToRetry;
            if (m_workers.AfterFailure(&m_file)) {
                m_workers.m_changed.notify_all();
                return false;
            }
            m_workers.m_alone = &m_file;
            return true;
        }

    private:
        FetchWorkers& m_workers;
        AheadFile& m_file;
    };

    // Under the lock: the file's fetch has ended (the file may be gone once a waiter sees it done).
    void End(AheadFile* file, ResultCode result) {
        file->fetched = result;
        if (result != E_SUCCESS) m_failedOrder = std::min(m_failedOrder, file->order);
        if (result == E_SUCCESS) m_proven = true;
        file->done = true;
        if (file == m_waitingFor) m_ended.notify_one();
    }

    // Under the lock: whether the files queued unannounced wake a worker now.
    bool AnnounceDue() {
        if (m_proven && m_unannounced < kMaxRunFiles &&
            std::chrono::steady_clock::now() - m_firstUnannounced < kAnnounceAfter)
            return false;
        m_unannounced = 0;
        return true;
    }

    // Under the lock: a file before this one failed, so the phase ends before this file is placed.
    bool AfterFailure(const AheadFile* file) const { return file->order > m_failedOrder; }

    // Every other running download waits to retry too, and no earlier file does.
    bool MayGoOnAlone(const AheadFile* file) const {
        if (m_alone != nullptr || m_running != m_waitingToRetry) return false;
        for (const AheadFile* other : m_runningFiles) {
            if (other != file && other->waitingToRetry && other->order < file->order) return false;
        }
        return true;
    }

    // Under the lock: the file may start, or must not start at all (queued files come after every one
    // that ran).
    bool MayDecide() const {
        if (m_failedOrder != kNoFailure) return true;
        return (m_proven || m_running == 0) && m_alone == nullptr && m_waitingToRetry == 0;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_queued.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            --m_idle;
            if (m_queue.empty()) return;
            AheadFile* file = m_queue.front();
            m_queue.pop_front();
            m_changed.wait(lock, [this] { return MayDecide(); });
            if (m_failedOrder != kNoFailure) {
                End(file, E_CANCEL);
                m_changed.notify_all();
                continue;
            }
            std::vector<AheadFile*> run{file};
            uint64_t runBytes = file->from.span.size;
            // The run takes the queued files that follow it wherever they wait: a loose object or another
            // archive's file queued between two spans does not end it.
            for (auto next = m_queue.begin();
                 m_proven && run.size() < kMaxRunFiles && next != m_queue.end();) {
                if (!Follows(*run.back(), **next)) {
                    ++next;
                    continue;
                }
                if (runBytes + (*next)->from.span.size > kMaxRunBytes) break;
                runBytes += (*next)->from.span.size;
                run.push_back(*next);
                next = m_queue.erase(next);
            }
            ++m_running;
            m_runningFiles.insert(m_runningFiles.end(), run.begin(), run.end());
            lock.unlock();
            FetchTogether(run);
            lock.lock();
            --m_running;
            m_changed.notify_all();
        }
    }

    // Whether next's span follows file's in the same archive.
    static bool Follows(const AheadFile& file, const AheadFile& next) {
        return file.from.inArchive && next.from.inArchive && file.from.archive == next.from.archive &&
               next.from.span.offset == file.from.span.offset + file.from.span.size;
    }

    // Fetches a run of files, as one request when there are several; each file ends as soon as it has
    // its result. Without the lock.
    void FetchTogether(const std::vector<AheadFile*>& run) {
        std::vector<RunFile> parts(run.size());
        if (run.size() > 1) {
            for (size_t i = 0; i < run.size(); ++i) {
                parts[i].entry = run[i]->entry;
                parts[i].from = &run[i]->from;
                parts[i].target = run[i]->handler.get();
            }
            Pacer pacer(*this, *run.front());
            m_fetchRun(parts.data(), parts.size(), &pacer);
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < run.size(); ++i) {
                if (parts[i].result != E_SUCCESS) continue;
                if (m_alone == run[i]) m_alone = nullptr;
                End(run[i], E_SUCCESS);
            }
            // One pass for the run: of the running files only those just ended are done.
            m_runningFiles.erase(std::remove_if(m_runningFiles.begin(), m_runningFiles.end(),
                                                [](const AheadFile* file) { return file->done; }),
                                 m_runningFiles.end());
        }
        if (run.size() > 1) m_changed.notify_all();
        for (size_t i = 0; i < run.size(); ++i) {
            if (run.size() > 1 && parts[i].result == E_SUCCESS) continue;
            Pacer pacer(*this, *run[i]);
            const ResultCode result = m_fetch(*run[i], &pacer, run.size() > 1 ? &parts[i].result : nullptr);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Finished(run[i], result);
            }
            m_changed.notify_all();
        }
    }

    // Under the lock: a running file's fetch has ended.
    void Finished(AheadFile* file, ResultCode result) {
        m_runningFiles.erase(std::find(m_runningFiles.begin(), m_runningFiles.end(), file));
        if (m_alone == file) m_alone = nullptr;
        End(file, result);
    }

    static constexpr uint64_t kNoFailure = ~uint64_t{0};

    const uint32_t m_count;
    const Fetch m_fetch;
    const FetchRun m_fetchRun;
    std::mutex m_mutex;
    // Idle workers wait on m_queued alone, so that a file queued wakes one worker, and a fetch that decodes,
    // fails or ends wakes none of them.
    std::condition_variable m_queued;   // a file was queued, or the workers stop
    std::condition_variable m_changed;  // a file decoded, failed or ended; a retry waits
    // The submitting thread waits for one file at a time, woken by its end alone, not by every other's.
    std::condition_variable m_ended;
    const AheadFile* m_waitingFor = nullptr;
    std::deque<AheadFile*> m_queue;
    std::vector<AheadFile*> m_runningFiles;
    uint32_t m_running = 0;
    uint32_t m_waitingToRetry = 0;
    AheadFile* m_alone = nullptr;         // the download that goes on alone
    bool m_proven = false;                // a download has decoded or been fetched
    uint64_t m_failedOrder = kNoFailure;  // the earliest file whose fetch failed
    uint32_t m_idle = 0;
    size_t m_unannounced = 0;  // files queued since the last wake-up
    std::chrono::steady_clock::time_point m_firstUnannounced;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// The frame pool made known to the update while it is held, so that the update's cancel ends its waits.
class HeldFramePool {
public:
    HeldFramePool(ContainerLessClientUpdateImpl& update, FramePool* frames) : m_update(update) {
        m_update.SetFramePool(frames);
    }
    ~HeldFramePool() { m_update.SetFramePool(nullptr); }
    HeldFramePool(const HeldFramePool&) = delete;
    HeldFramePool& operator=(const HeldFramePool&) = delete;

private:
    ContainerLessClientUpdateImpl& m_update;
};

// The file phase's walk through the work list, on the update thread: each file is checked in the list's
// order; one in place is passed, one to patch is patched once everything before it is placed, and one to
// fetch is handed to the workers (a few at a time) and placed in its turn. A failure ends the phase: the
// files fetched ahead are waited for and their temporary files removed.
class FilePhase {
public:
    // What the files are found in and patched from, as InstallFiles has them.
    struct Lookups {
        StaticArchiveIndexGroup* cdnGroup;
        StaticArchiveIndexGroup* patchGroup;
        EncodingTable* table;
        EncodingTable* oldTable;
        const ClientPatchManifest* patchManifest;
    };

    FilePhase(ContainerLessClientUpdateImpl& update, PostWorkArray& postWork, const Lookups& lookups)
        : m_update(update),
          m_postWork(postWork),
          m_lookups(lookups),
          m_work(*update.m_work),
          m_inFlight(std::min(update.m_filesInFlight, kMaxFilesInFlight)),
          m_frames(MakeFramePool(m_inFlight)),
          m_framesHeld(update, m_frames.get()),
          m_workers(
              m_inFlight,
              [&update, frames = m_frames.get()](AheadFile& file, FetchPacer* pacer,
                                                 const ResultCode* firstAttempt) {
                  return update.FetchFileSource(*file.entry, file.from, file.handler.get(), pacer,
                                                firstAttempt, frames);
              },
              [&update, frames = m_frames.get()](RunFile* files, size_t count, FetchPacer* pacer) {
                  update.FetchFileRun(files, count, pacer, frames);
              }) {}
    FilePhase(const FilePhase&) = delete;
    FilePhase& operator=(const FilePhase&) = delete;

    ResultCode Run() {
        const std::vector<const InstallEntry*>& entries = m_work.m_entries;
        for (size_t i = 0; i < entries.size();) {
            if (m_update.m_cancelling) return Finish(E_CANCEL);
            if (!m_pending.empty() && (m_pending.size() >= kSubmitBatch ||
                                       std::chrono::steady_clock::now() - m_firstPending >= kSubmitAfter))
                SubmitPending();
            bool taken = false;
            if (const ResultCode result = Take(i, &taken); result != E_SUCCESS) return Finish(result);
            if (taken) ++i;
        }
        while (!m_ahead.empty()) {
            if (const ResultCode placed = PlaceOldest(); placed != E_SUCCESS) return Finish(placed);
        }
        return E_SUCCESS;
    }

private:
    // With files in flight, their frames are decoded on as many threads: a connection hands a file's bytes
    // on as they come and goes on to the next file while its frames decode, a large file's side by side.
    // One file at a time decodes on its fetch's thread.
    static std::unique_ptr<FramePool> MakeFramePool(uint32_t inFlight) {
        if (inFlight <= 1) return nullptr;
        return std::make_unique<FramePool>(inFlight, uint64_t{inFlight} * kFrameBudgetPerThread);
    }

    // Entry i of the list; *taken unless a file fetched ahead had to be placed first (the files ahead are at
    // their most, one of them has a name this one's path meets, or this one is to be patched), after which
    // the entry is checked again.
    ResultCode Take(size_t i, bool* taken) {
        const InstallEntry& entry = *m_work.m_entries[i];
        if (m_ahead.size() >= m_inFlight * kAheadPerDownload || m_aheadNames.Meets(entry.name))
            return PlaceOldest();
        auto file = std::make_unique<AheadFile>();
        file->entry = &entry;
        file->order = i;
        // New files wait under temporary names until the commit: a target that had no file when the list
        // was built has none now either, and its status is not read again.
        const bool missing = m_update.m_useTempForNew && !m_update.m_earlyCleanup &&
                             i < m_work.m_missing.size() && m_work.m_missing[i];
        const ContainerLessClientUpdateImpl::FileWay way =
            m_update.CheckFile(entry, m_postWork, m_lookups.patchGroup, m_lookups.oldTable,
                               m_lookups.patchManifest, missing, file.get());
        if (way == ContainerLessClientUpdateImpl::FileWay::IN_PLACE) {
            m_workers.Checked();
            *taken = true;
            return E_SUCCESS;
        }
        if (way == ContainerLessClientUpdateImpl::FileWay::PATCH) {
            // A patch is tried in the list's order: everything before it is placed first.
            if (!m_ahead.empty()) return PlaceOldest();
            *taken = true;
            return Patch(entry);
        }
        *taken = true;
        Queue(std::move(file));
        return E_SUCCESS;
    }

    ResultCode Patch(const InstallEntry& entry) {
        uint64_t downloaded = 0;
        uint64_t extra = 0;
        const ResultCode installed =
            m_update.InstallFile(entry, m_postWork, m_lookups.cdnGroup, m_lookups.patchGroup, m_lookups.table,
                                 m_lookups.oldTable, m_lookups.patchManifest, &downloaded, &extra);
        if (installed == E_EXISTS) return E_SUCCESS;
        if (installed != E_SUCCESS) return m_update.m_cancelling ? E_CANCEL : installed;
        return Account(entry, downloaded, extra);
    }

    // A file to fetch waits ahead for its turn; one whose source is found waits to be handed to the workers.
    void Queue(std::unique_ptr<AheadFile> file) {
        if (file->early == E_SUCCESS && file->late == E_SUCCESS) {
            file->fetched =
                m_update.ResolveFileSource(*file->entry, m_lookups.cdnGroup, m_lookups.table, &file->from);
            if (file->fetched == E_SUCCESS) {
                if (m_pending.empty()) m_firstPending = std::chrono::steady_clock::now();
                m_pending.push_back(file.get());
            }
        }
        m_aheadNames.Add(file->entry->name);
        m_ahead.push_back(std::move(file));
    }

    // Files checked are handed to the workers a few at a time, under one lock; none waits long for that.
    void SubmitPending() {
        if (m_pending.empty()) return;
        m_workers.Submit(m_pending.data(), m_pending.size());
        m_pending.clear();
    }

    // Places the oldest file fetched ahead, in its turn.
    ResultCode PlaceOldest() {
        SubmitPending();
        std::unique_ptr<AheadFile> file = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_aheadNames.Remove(file->entry->name);
        m_workers.Wait(file.get());
        if (m_update.m_cancelling) {
            if (file->handler) Discard(*file->handler);
            return E_CANCEL;
        }
        ResultCode result = file->early;
        if (result == E_SUCCESS)
            result = m_update.PlaceFetchedFile(file->target, file->source, *file->entry, file->accepted,
                                               file->late, file->fetched, file->handler.get(), m_postWork);
        if (result != E_SUCCESS) return m_update.m_cancelling ? E_CANCEL : result;
        return Account(*file->entry, file->entry->esize, 0);
    }

    // The counters and the progress report of a file placed.
    ResultCode Account(const InstallEntry& entry, uint64_t downloaded, uint64_t extra) {
        m_work.m_presentBytes += entry.esize;
        m_work.m_fetchedBytes += downloaded;
        if (extra != 0) {
            m_extraTotal += extra;
            if (m_extraTotal > m_update.m_maxExtraBytes) {
                CAVO_LOG(LOG_ERROR, kCategory,
                         "Too much bytes is downloaded against the expected bytes: %d > %d", m_extraTotal,
                         m_update.m_maxExtraBytes);
                return E_INSUFFICIENT_CAPACITY;
            }
        }
        if (m_update.m_reporter != nullptr) {
            ++m_work.m_filesDone;
            const std::string text = downloaded != entry.esize ? entry.name + " *" : entry.name;
            if (!m_update.m_reporter->OnProgress(
                    clupdater::PROGRESS_FILES, text.c_str(), m_work.m_presentBytes, m_work.m_totalBytes,
                    m_work.m_fetchedBytes, 0, static_cast<int>(m_work.m_filesDone)))
                return E_CANCEL;
        }
        return E_SUCCESS;
    }

    // Ends the phase: files fetched ahead and not placed are waited for and their temporary files removed.
    ResultCode Finish(ResultCode result) {
        m_workers.DropQueued();
        for (const std::unique_ptr<AheadFile>& file : m_ahead) {
            m_workers.Wait(file.get());
            if (file->handler) Discard(*file->handler);
        }
        m_ahead.clear();
        return result;
    }

    ContainerLessClientUpdateImpl& m_update;
    PostWorkArray& m_postWork;
    const Lookups m_lookups;
    ContainerlessWork& m_work;
    const uint32_t m_inFlight;
    // The files fetched ahead, oldest first, and their names; they outlive the workers that fetch them.
    std::deque<std::unique_ptr<AheadFile>> m_ahead;
    EntryNameSet m_aheadNames;
    // Before the workers, so that they end first; the update's cancel reaches the pool until they have.
    std::unique_ptr<FramePool> m_frames;
    HeldFramePool m_framesHeld;
    FetchWorkers m_workers;
    // The files checked and not yet handed to the workers, and when the first of them was.
    std::vector<AheadFile*> m_pending;
    std::chrono::steady_clock::time_point m_firstPending;
    uint64_t m_extraTotal = 0;
};

}  // namespace

ResultCode ContainerLessClientUpdateImpl::InstallFiles(PostWorkArray& postWork,
                                                       StaticArchiveIndexGroup* cdnGroup,
                                                       StaticArchiveIndexGroup* patchGroup,
                                                       EncodingTable* table, EncodingTable* oldTable,
                                                       const ClientPatchManifest* patchManifest) {
    // The driver has swept the leftovers of earlier runs before the scan of the installed build.
    // Every report of the phase, its downloads' among them, is made from one measure and sent in order; the
    // reporter's own object is back once the phase (and every download of it) has ended.
    std::optional<cavo_ContainerlessUpdate::FileProgress> progress;
    if (m_reporter != nullptr) progress.emplace(*m_reporter);
    const ReportThrough phaseReports(*this, progress ? &*progress : nullptr);
    ContainerlessWork& work = *m_work;
    if (m_reporter != nullptr &&
        !m_reporter->OnProgress(clupdater::PROGRESS_FILES, nullptr, work.m_presentBytes, work.m_totalBytes,
                                work.m_downloadBytes, work.m_contentBytes,
                                static_cast<int>(work.m_entries.size())))
        return E_CANCEL;
    if (m_quickCheck && work.m_presentBytes == work.m_totalBytes) return E_SUCCESS;
    // The install folder itself was made, where missing, when the run took hold of it.
    FilePhase phase(*this, postWork,
                    FilePhase::Lookups{cdnGroup, patchGroup, table, oldTable, patchManifest});
    return phase.Run();
}

ContainerLessClientUpdateImpl::FileWay ContainerLessClientUpdateImpl::CheckFile(
    const InstallEntry& entry, PostWorkArray& postWork, StaticArchiveIndexGroup* patchGroup,
    EncodingTable* oldTable, const ClientPatchManifest* patchManifest, bool missing, AheadFile* file) {
    char targetPath[PathOps::kMaxPath];
    if (MakeEntryPath(m_installPath.c_str(), entry, targetPath) == nullptr) {
        file->early = E_INVALID_PATH;
        return FileWay::FETCH;
    }
    file->target = targetPath;
    if (FindVolatilePatchSource(entry.ckey, patchManifest, &file->source) != E_SUCCESS) {
        char sourcePath[PathOps::kMaxPath];
        if (!m_sourcePath.empty() && MakeEntryPath(m_sourcePath.c_str(), entry, sourcePath) != nullptr)
            file->source = sourcePath;
    }
    struct stat status {};
    if (!missing && vtl_stat(file->target.c_str(), &status) == 0) {
        const bool trusted = m_quickCheck && !ContainerlessWork::IsHashCached(status, file->target.c_str());
        if (m_work->IsInPlace(status, file->target.c_str(), entry, trusted)) return FileWay::IN_PLACE;
    }
    if (!file->source.empty() && oldTable != nullptr && patchManifest != nullptr && patchGroup != nullptr &&
        MayPatch(file->source, entry, oldTable, patchManifest))
        return FileWay::PATCH;
    file->accepted = IsAccepted(entry.name);
    // The content waits under a temporary name beside its target, so that placing it is a rename within
    // one folder (and one file system); the folders are made now for that.
    std::string temp;
    if (!cavo_ContainerlessUpdate::MakeTempName(&temp, file->target)) {
        file->late = E_INVALID_PATH;
        return FileWay::FETCH;
    }
    if (const ResultCode made = postWork.MakeDirectories(file->target.c_str()); made != E_SUCCESS) {
        file->late = made;
        return FileWay::FETCH;
    }
    file->handler = MakeHandler<FileBufferHandler>(temp, false, false);
    file->handler->SetAbsent();
    return FileWay::FETCH;
}

// Whether PatchFile gets beyond its first checks for this source: it holds the content already, or a patch
// leads from it to the entry. Otherwise it would answer at once and the file is downloaded whole.
bool ContainerLessClientUpdateImpl::MayPatch(const std::string& source, const InstallEntry& entry,
                                             EncodingTable* oldTable,
                                             const ClientPatchManifest* patchManifest) {
    struct stat status {};
    if (vtl_stat(source.c_str(), &status) != 0 || status.st_size < 0) return false;
    uint8_t digest[16];
    if (ContainerlessWork::StatAndHash(source.c_str(), digest) != E_SUCCESS) return false;
    if (std::memcmp(digest, entry.ckey.data, 16) == 0) return true;
    Key sourceEKey;
    if (ContainerlessWork::GetEKey(oldTable, Key(digest, 16), &sourceEKey) != E_SUCCESS) return false;
    Key patchKey;
    uint64_t patchSize = 0;
    return ContainerlessWork::FindPatch(patchManifest, &patchKey, &patchSize, entry.ckey, sourceEKey);
}

ResultCode ContainerLessClientUpdateImpl::PlaceFetchedFile(
    const std::string& target, const std::string& source, const InstallEntry& entry, bool accepted,
    ResultCode late, ResultCode fetched, FileBufferHandler* handler, PostWorkArray& postWork) {
    if (accepted) RaiseTotalForAccepted(entry);
    if (const ResultCode made = postWork.MakeDirectories(target.c_str()); made != E_SUCCESS) {
        if (handler != nullptr) Discard(*handler);
        return made;
    }
    if (late != E_SUCCESS || handler == nullptr) return late != E_SUCCESS ? late : E_INVALID_ARGUMENT;
    ResultCode result = fetched;
    if (result == E_SUCCESS) result = postWork.PlaceFile(source, target, *handler);
    if (result == E_SUCCESS) return E_SUCCESS;
    Discard(*handler);
    if (!m_cancelling)
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to fetch file - %s, CKey: %s", entry.name.c_str(), entry.ckey);
    return result;
}

void ContainerLessClientUpdateImpl::RaiseTotalForAccepted(const InstallEntry& entry) {
    m_work->m_totalBytes += entry.esize;
    if (m_reporter != nullptr) {
        m_reporter->OnProgress(clupdater::PROGRESS_FILES, "", m_work->m_presentBytes, m_work->m_totalBytes,
                               m_work->m_fetchedBytes, 0, static_cast<int>(m_work->m_filesDone));
    }
}

ResultCode ContainerLessClientUpdateImpl::InstallFile(const InstallEntry& entry, PostWorkArray& postWork,
                                                      StaticArchiveIndexGroup* cdnGroup,
                                                      StaticArchiveIndexGroup* patchGroup,
                                                      EncodingTable* table, EncodingTable* oldTable,
                                                      const ClientPatchManifest* patchManifest,
                                                      uint64_t* downloaded, uint64_t* extra) {
    char targetPath[PathOps::kMaxPath];
    if (MakeEntryPath(m_installPath.c_str(), entry, targetPath) == nullptr) return E_INVALID_PATH;
    const std::string target = targetPath;
    std::string source;
    if (FindVolatilePatchSource(entry.ckey, patchManifest, &source) != E_SUCCESS) {
        char sourcePath[PathOps::kMaxPath];
        if (!m_sourcePath.empty() && MakeEntryPath(m_sourcePath.c_str(), entry, sourcePath) != nullptr)
            source = sourcePath;
    }

    struct stat status {};
    if (vtl_stat(target.c_str(), &status) == 0) {
        const bool trusted = m_quickCheck && !ContainerlessWork::IsHashCached(status, target.c_str());
        if (m_work->IsInPlace(status, target.c_str(), entry, trusted)) return E_EXISTS;
    }
    if (IsAccepted(entry.name)) RaiseTotalForAccepted(entry);
    if (const ResultCode made = postWork.MakeDirectories(target.c_str()); made != E_SUCCESS) return made;

    *downloaded = 0;
    *extra = 0;
    if (!source.empty() && oldTable != nullptr && patchManifest != nullptr && patchGroup != nullptr) {
        const ResultCode patched = PatchFile(target, source, entry, postWork, patchGroup, oldTable,
                                             patchManifest, downloaded, extra);
        if (patched == E_SUCCESS) return E_SUCCESS;
        // The folder refuses the new file (full, read-only): downloading it whole cannot help.
        if (patched == E_DISK_FULL || patched == E_ACCESS_DENIED) return patched;
    }

    std::string temp;
    if (!cavo_ContainerlessUpdate::MakeTempName(&temp, target)) return E_INVALID_PATH;
    HandlerRef<FileBufferHandler> handler = MakeHandler<FileBufferHandler>(temp, false, false);
    handler->SetAbsent();
    ResultCode result = FetchFromArchives(entry, cdnGroup, table, handler.get());
    if (result == E_NOT_FOUND) result = FetchLooseFile(entry, table, handler.get());
    if (result == E_SUCCESS) result = postWork.PlaceFile(source, target, *handler);
    if (result == E_SUCCESS) {
        *downloaded += entry.esize;
        return E_SUCCESS;
    }
    Discard(*handler);
    if (!m_cancelling)
        CAVO_LOG(LOG_ERROR, kCategory, "Failed to fetch file - %s, CKey: %s", entry.name.c_str(), entry.ckey);
    return result;
}

ResultCode ContainerLessClientUpdateImpl::PatchFile(const std::string& target, const std::string& source,
                                                    const InstallEntry& entry, PostWorkArray& postWork,
                                                    StaticArchiveIndexGroup* patchGroup,
                                                    EncodingTable* oldTable,
                                                    const ClientPatchManifest* patchManifest,
                                                    uint64_t* downloaded, uint64_t* extra) {
    struct stat status {};
    if (vtl_stat(source.c_str(), &status) != 0 || status.st_size < 0) return E_NOT_FOUND;
    HandlerRef<FileBufferHandler> sourceHandler = MakeHandler<FileBufferHandler>(source, true, false);
    uint8_t digest[16];
    if (const ResultCode hashed = ContainerlessWork::StatAndHash(source.c_str(), digest); hashed != E_SUCCESS)
        return hashed;
    const Key sourceKey(digest, 16);
    if (std::memcmp(digest, entry.ckey.data, 16) == 0) {
        // The installed copy already holds the new content; only a copy under another name needs writing.
        if (m_inPlace && source == target) return E_SUCCESS;
        return postWork.PlaceExistingFile(*sourceHandler, target);
    }
    Key sourceEKey;
    if (const ResultCode found = ContainerlessWork::GetEKey(oldTable, sourceKey, &sourceEKey);
        found != E_SUCCESS)
        return found;
    Key patchKey;
    uint64_t patchSize = 0;
    if (!ContainerlessWork::FindPatch(patchManifest, &patchKey, &patchSize, entry.ckey, sourceEKey))
        return E_NOT_FOUND;

    uint8_t* patchData = nullptr;
    uint64_t size = patchSize;
    ResultCode result = FetchPatch(patchKey, patchGroup, &patchData, &size);
    const bool fetched = result == E_SUCCESS;
    if (fetched) *downloaded += patchSize;
    if (fetched) {
        std::string temp;
        if (!cavo_ContainerlessUpdate::MakeTempName(&temp, target)) {
            std::free(patchData);
            result = E_INVALID_PATH;
        } else {
            HandlerRef<MemoryBufferHandler> patchHandler = MakeHandler<MemoryBufferHandler>(patchData, size);
            HandlerRef<FileBufferHandler> output = MakeHandler<FileBufferHandler>(temp, false, false);
            output->SetAbsent();
            QueryParams bound;
            bound.flags = QueryParams::FLAG_MAX_SIZE;
            bound.maxSize = entry.csize;
            QueryResult bounded;
            output->Execute(&bounded, bound);
            QueryResult applied;
            {
                BsPatchReader base(sourceHandler.get(), sourceKey, 0);
                BsPatchReader patch(patchHandler.get(), patchKey, 0);
                BsPatchWriter writer(output.get(), entry.ckey);
                BsPatch(&applied, base, patch, writer, kPatchWindow, kPatchWindow);
            }
            sourceHandler->Close(false);
            result = static_cast<ResultCode>(applied.code);
            if (result != E_SUCCESS && output->LastError() != E_SUCCESS) result = output->LastError();
            if (result == E_SUCCESS && output->GetFileSize() != entry.csize) result = E_DATA_ERROR;
            if (result == E_SUCCESS) {
                result = postWork.PlaceFile(source, target, *output);
                if (result != E_SUCCESS) {
                    CAVO_LOG(LOG_WARNING, kCategory, "Failed to patch file - %s, CKey: %s, PatchKey: %s",
                             entry.name.c_str(), entry.ckey, patchKey);
                }
            }
            if (result != E_SUCCESS) Discard(*output);
        }
    } else {
        std::free(patchData);
    }
    const bool ok = result == E_SUCCESS;
    if (IsAccepted(entry.name)) {
        *extra = *downloaded + (ok ? 0 : entry.esize);
    } else if (ok) {
        *extra = 0;
    } else {
        *extra = fetched ? entry.esize : entry.esize - std::min(entry.esize, patchSize);
    }
    return result;
}

ResultCode ContainerLessClientUpdateImpl::FindVolatilePatchSource(const Key& contentKey,
                                                                  const ClientPatchManifest* patchManifest,
                                                                  std::string* path) {
    if (m_localVolatileFiles.empty() || patchManifest == nullptr) return E_FAILURE;
    for (auto record = patchManifest->begin(); !record.AtEnd(); record.Next()) {
        if (record.TargetKey() != contentKey) continue;
        for (const uint8_t* at = record.PatchEntriesBegin(); at < record.PatchEntriesEnd();
             at += patchManifest->PatchEntrySize()) {
            PatchEntry patch;
            patchManifest->ParsePatchEntry(at, &patch);
            const auto found = m_localVolatileFiles.find(patch.baseKey);
            if (found != m_localVolatileFiles.end()) {
                *path = found->second.path;
                return E_SUCCESS;
            }
        }
    }
    return E_FAILURE;
}

}  // namespace cavo
