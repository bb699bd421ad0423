// The actions the downloader posts to its network thread. Each one that holds the weak core first locks
// it and only releases its captures when the core is gone.
#include <utility>

#include "vtl/active_download.h"

namespace vtl {

// The armed count is lowered before Update runs, so Update no longer counts this timer as
// outstanding.
Action MakeUpdateAction(std::weak_ptr<DownloaderCore> core,
                        const qmr::intrusive_ptr<ActionFreeList<2>>& freeList) {
    return MakeAction(freeList, [core = std::move(core)] {
        if (std::shared_ptr<DownloaderCore> impl = core.lock()) {
            impl->TakeArmedUpdate();
            impl->Update();
        }
    });
}

// The action owns a reference to the download until it has run or been destroyed, as no list of
// the core holds the download yet.
Action MakeStartDownloadAction(std::weak_ptr<DownloaderCore> core,
                               qmr::intrusive_ptr<ActiveDownload> download) {
    return Action([core = std::move(core), download = std::move(download)] {
        if (std::shared_ptr<DownloaderCore> impl = core.lock()) impl->StartDownload(download);
    });
}

// Gives a refused request the Begin that its sink must see before End. Nothing is known of the
// data, so the total size is UINT64_MAX.
Action MakeRefusedBeginAction(qmr::intrusive_ptr<DownloadSink> sink, uint64_t id) {
    return Action([sink = std::move(sink), id] {
        DownloadInfo info;
        info.downloadId = 0;
        info.downloadOffset = 0;
        info.downloadSize = 0;
        info.totalSize = UINT64_MAX;
        sink->Begin(id, info);
    });
}

// The completion is held but not invoked here; PostRejected posts it as a step of its own. Holding
// it keeps its captures alive, so a result that points into them is still valid when it is
// written. The result is set before the sink hears of the end.
Action MakeRefusedEndAction(qmr::intrusive_ptr<DownloadSink> sink, uint64_t id, Action completion,
                            DownloadResult* result) {
    return Action([sink = std::move(sink), id, completion = std::move(completion), result] {
        if (result) *result = DOWNLOAD_ERR_INVALID_ARGUMENT;
        sink->End(id, DOWNLOAD_ERR_INVALID_ARGUMENT);
    });
}

Action MakeCancelAction(std::weak_ptr<DownloaderCore> core, uint64_t downloadId) {
    return Action([core = std::move(core), downloadId] {
        if (std::shared_ptr<DownloaderCore> impl = core.lock()) impl->CancelDownload(downloadId);
    });
}

// Takes two hops: the action may run on another thread, and posts the real work to the network
// thread, where ResumeDownload expects to be. The inner action holds the core weakly again, so a
// queued resume does not keep it alive.
Action MakeResumeAction(std::weak_ptr<DownloaderCore> core, uint64_t downloadId) {
    return Action([core = std::move(core), downloadId] {
        std::shared_ptr<DownloaderCore> impl = core.lock();
        if (!impl) return;
        impl->PostToNetwork(Action([core = std::weak_ptr<DownloaderCore>(impl), downloadId] {
            if (std::shared_ptr<DownloaderCore> alive = core.lock()) alive->ResumeDownload(downloadId);
        }));
    });
}

Action MakeCancelServerSetAction(std::weak_ptr<DownloaderCore> core, std::string name) {
    return Action([core = std::move(core), name = std::move(name)] {
        if (std::shared_ptr<DownloaderCore> impl = core.lock()) impl->CancelServerSetDownloads(name);
    });
}

Action MakeShutdownAction(std::weak_ptr<DownloaderCore> core, Action completion) {
    // mutable: DoShutdown takes the completion over.
    return Action([core = std::move(core), completion = std::move(completion)]() mutable {
        if (std::shared_ptr<DownloaderCore> impl = core.lock()) impl->DoShutdown(std::move(completion));
    });
}

// Shuts the fetchers down one after another: each one's completion calls this function again for
// the next. The shared state lives in those completions. With no fetcher left, or none to begin
// with, the caller's completion runs.
void ContinueFetcherShutdown(const std::shared_ptr<ShutdownFetchers>& shutdown) {
    if (shutdown->fetchers.empty()) {
        Action completion = std::move(shutdown->completion);
        completion.Invoke();
        return;
    }
    std::shared_ptr<Fetcher> next = std::move(shutdown->fetchers.front());
    // Removed before Shutdown is called, so that a completion invoked from within that call
    // already finds the next fetcher in front.
    shutdown->fetchers.pop_front();
    next->Shutdown(Action([shutdown] { ContinueFetcherShutdown(shutdown); }));
}

}  // namespace vtl
