// A downloader that does nothing on its own: it hands out ids, calls the sink's Init and keeps what it was
// given, so that a test plays the network thread's calls itself.
#pragma once

#include <memory>
#include <vector>

#include "vtl/standard_downloader.h"

namespace cavo_test {

class FakeDownloader : public vtl::Downloader {
public:
    struct Started {
        vtl::DownloadRequest request;
        vtl::DownloadSink* sink;
        vtl::DownloadResult* result;
        vtl::Action completion;
    };

    void SetFetcher(const char*, std::shared_ptr<vtl::Fetcher>) override {}
    void AddListener(std::shared_ptr<vtl::DownloadListener>) override {}
    std::shared_ptr<vtl::DownloadServerSet> CreateServerSet(const char*) override { return nullptr; }
    uint64_t Download(const vtl::DownloadRequest& request, vtl::DownloadSink* sink,
                      vtl::DownloadResult* result, vtl::Action&& completion) override {
        const uint64_t id = ++m_lastId;
        sink->Init(id, request);
        m_started.push_back({request, sink, result, std::move(completion)});
        return id;
    }
    void Cancel(uint64_t) override {}
    void CancelServerSet(const char*) override {}
    void GetStatistics(vtl::DownloadStatistics*) override {}
    void ResetStatistics() override {}
    bool Shutdown(vtl::Action&& completion) override {
        ++m_shutdowns;
        if (m_refuseShutdown) return false;
        m_shutdownCompletion = std::move(completion);
        if (m_completeShutdownAtOnce) m_shutdownCompletion.Invoke();
        return true;
    }
    void Shutdown() override {}

    uint64_t m_lastId = 100;
    std::vector<Started> m_started;
    int m_shutdowns = 0;
    bool m_refuseShutdown = false;
    bool m_completeShutdownAtOnce = true;
    vtl::Action m_shutdownCompletion;
};

}  // namespace cavo_test
