// The asynchronous proxy lookup: one short-lived thread per request runs the synchronous lookup and posts
// the caller's completion to the network's dispatcher.
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "vtl/diag.h"
#include "vtl/proxy_info.h"

namespace vtl {

class StandardProxyInfoServiceImpl : public qmr::atomic_ref_count_base<StandardProxyInfoServiceImpl> {
public:
    explicit StandardProxyInfoServiceImpl(const StandardProxyInfoService::Params& params)
        : m_network(params.network), m_syncService(params.syncService) {}

    FetchResult Init() {
        if (!m_network) return FETCH_ERR_INVALID_ARGUMENT;
        Dispatcher* dispatcher = m_network->GetDispatcher();
        if (!dispatcher) return FETCH_ERR_INVALID_ARGUMENT;
        m_dispatcher = dispatcher->shared_from_this();
        if (!m_syncService) {
            const FetchResult result = CreateWindowsSyncProxyInfoService(&m_syncService);
            if (result != FETCH_OK) return result;
            if (!m_syncService) return FETCH_ERR_FAILURE;
        }
        return FETCH_OK;
    }

    void GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action&& done) {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            *result = FETCH_CANCELED;
            m_dispatcher->Post(std::move(done));
            return;
        }
        const uint64_t id = m_lastRequestId.fetch_add(1) + 1;
        // A thread that cannot start throws to the caller with nothing queued.
        std::thread thread([this, url = URL(url), info, result, done = std::move(done), id]() mutable {
            Run(url, info, result, std::move(done), id);
        });
        m_threads.push_back({std::move(thread), id});
    }

    void Stop() {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }

    void StopAndWait() {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_condition.wait(lock, [this] { return m_threads.empty(); });
    }

private:
    void Run(const URL& url, ProxyInfo* info, FetchResult* result, Action&& done, uint64_t id) {
        {
            Action completion(std::move(done));
            *result = m_syncService->GetProxyInfo(url, info);
            // Refused by a stopped dispatcher: then the completion is dropped here, before the entry goes.
            m_dispatcher->Post(std::move(completion));
        }
        std::lock_guard lock(m_mutex);
        m_condition.notify_all();
        for (auto entry = m_threads.begin(); entry != m_threads.end(); ++entry) {
            if (entry->id != id) continue;
            entry->thread.detach();
            m_threads.erase(entry);
            break;
        }
        // Nothing of this object is touched after the lock is released: a waiter may destroy it then.
    }

    struct LookupThread {
        std::thread thread;
        uint64_t id;
    };

    Network* const m_network;                             // used once, by Init
    std::shared_ptr<SyncProxyInfoService> m_syncService;  // set by Init, then immutable
    std::shared_ptr<Dispatcher> m_dispatcher;             // set by Init, then immutable
    std::atomic<uint64_t> m_lastRequestId{0};
    std::mutex m_mutex;                   // guards m_threads and m_stopping
    std::condition_variable m_condition;  // notified by each lookup thread as it finishes
    std::list<LookupThread> m_threads;    // every lookup thread that has not finished
    bool m_stopping = false;              // never cleared
};

FetchResult StandardProxyInfoService::Create(std::shared_ptr<ProxyInfoService>* service,
                                             const Params& params) {
    auto impl = qmr::make_intrusive<StandardProxyInfoServiceImpl>(params);
    const FetchResult result = impl->Init();
    if (result != FETCH_OK) {
        service->reset();
        return result;
    }
    *service = std::make_shared<StandardProxyInfoService>(std::move(impl));
    return FETCH_OK;
}

StandardProxyInfoService::StandardProxyInfoService(qmr::intrusive_ptr<StandardProxyInfoServiceImpl> impl)
    : m_impl(std::move(impl)) {}

StandardProxyInfoService::~StandardProxyInfoService() { m_impl->StopAndWait(); }

void StandardProxyInfoService::GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result,
                                            Action&& done) {
    m_impl->GetProxyInfo(url, info, result, std::move(done));
}

void StandardProxyInfoService::Stop() { m_impl->Stop(); }
void StandardProxyInfoService::StopAndWait() { m_impl->StopAndWait(); }

}  // namespace vtl
