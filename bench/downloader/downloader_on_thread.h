// What the downloader's benchmark and its fetch program share: a sink that counts bytes, and a network on a
// thread of its own with a downloader over one server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vtl/download_sink.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"

namespace benchdl {

// Counts bytes and ends; Wait returns once `expected` downloads have ended.
class NullSink : public vtl::DownloadSink {
public:
    void Init(uint64_t, const vtl::DownloadRequest&) override {}
    bool Begin(uint64_t, const vtl::DownloadInfo&) override { return true; }
    bool Content(uint64_t, const vtl::DownloadContent& content) override {
        bytes += content.size;
        return true;
    }
    void End(uint64_t, vtl::DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result != vtl::DOWNLOAD_OK && result != vtl::DOWNLOAD_CANCELED) failed = true;
        ++ended;
        m_condition.notify_all();
    }
    void Wait(int expected) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::minutes(5), [&] { return ended >= expected; }))
            throw std::runtime_error("the downloads did not end");
        if (failed) throw std::runtime_error("a download failed");
    }

    std::atomic<uint64_t> bytes{0};
    int ended = 0;
    bool failed = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

// A network on a thread of its own and a downloader with one set over nginx.
class DownloaderOnThread {
public:
    explicit DownloaderOnThread(const std::string& serverUrl) {
        if (vtl::StandardNetwork::Create(&m_network, {}) != vtl::NET_OK)
            throw std::runtime_error("no network");
        vtl::Dispatcher* dispatcher = m_network->GetDispatcher();
        m_thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
        vtl::StandardDownloader::Params params;
        params.network = m_network.get();
        params.protocols = 1;
        params.noProxyInfoService = true;
        params.statFile = nullptr;
        if (vtl::StandardDownloader::Create(&downloader, params) != vtl::DOWNLOAD_OK)
            throw std::runtime_error("no downloader");
        vtl::DownloadServerInfo info;
        info.url = vtl::URL(serverUrl.c_str());
        downloader->CreateServerSet(nullptr)->AddServer(info);
    }
    ~DownloaderOnThread() {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        if (downloader->Shutdown(vtl::Action([&] {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                cv.notify_all();
            }))) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        }
        m_network->StopAndWait();
        m_thread.join();
        downloader.reset();
    }

    // The set's one server has its host.
    void WaitUntilResolved() {
        auto set =
            std::static_pointer_cast<vtl::StandardDownloadServerSet>(downloader->CreateServerSet(nullptr));
        for (int i = 0; i < 1000 && !set->IsResolved(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    uint64_t Start(const char* path, NullSink& sink) {
        vtl::DownloadRequest request;
        request.path = vtl::URL::FromPath(path);
        return downloader->Download(request, &sink, &m_result, vtl::Action([] {}));
    }

    std::shared_ptr<vtl::Downloader> downloader;

private:
    std::shared_ptr<vtl::Network> m_network;
    std::thread m_thread;
    vtl::DownloadResult m_result = vtl::DOWNLOAD_OK;  // written by the network thread, never read
};

}  // namespace benchdl
