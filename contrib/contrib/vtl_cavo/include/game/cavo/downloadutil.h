// The download set-up of the containerless update: a network service, a standard downloader with its
// "default" server set and the thread that runs the network, or a downloader handed in by the caller; the
// parameters every downloader of the content system starts from; and the shutdown of a downloader with a
// bounded wait.
// Created and destroyed on the owner's thread; m_thread is the only thread that runs the network.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "cavo/trust_anchors.h"
#include "vtl/network.h"
#include "vtl/standard_downloader.h"

namespace cavo {

// The defaults with network, the "http" and "https" fetchers and the trusted roots of anchors. The roots
// point into anchors, which the downloader reads during Create only: anchors must outlive that call.
vtl::StandardDownloader::Params ContentDownloaderParams(vtl::Network* network, const TrustAnchors& anchors);

class DownloadSetup {
public:
    struct Params {
        std::shared_ptr<vtl::Downloader> downloader;      // used instead of creating one; may be empty
        std::shared_ptr<vtl::DownloadListener> listener;  // added to a created downloader; may be empty
        std::list<std::string> servers;                   // server URLs of the "default" set
        bool downloaderOption = false;                    // the created downloader's event analysis
        TrustAnchors trustAnchors;                        // given to a created downloader
    };

    explicit DownloadSetup(const Params& params);
    // Shuts the downloader and the network down and joins the thread when one was started.
    ~DownloadSetup();
    DownloadSetup(const DownloadSetup&) = delete;
    DownloadSetup& operator=(const DownloadSetup&) = delete;

    std::shared_ptr<vtl::Downloader> m_givenDownloader;
    std::shared_ptr<vtl::DownloadListener> m_listener;
    std::list<std::string> m_servers;
    bool m_downloaderOption;
    TrustAnchors m_trustAnchors;
    std::shared_ptr<vtl::Downloader> m_downloader;  // empty when the set-up failed
    std::shared_ptr<vtl::Network> m_network;        // empty when a downloader was given
    std::thread m_thread;
};

// The time source and steps of ShutdownDownloader; tests give a fake clock.
struct ShutdownWait {
    std::function<int64_t()> now;  // steady nanoseconds; empty: the system's steady clock
    int64_t stepNs = 100'000'000;  // one wait on the condition variable
    int64_t timeoutNs = 30'000'000'000;
};

// Asks the downloader to shut down and waits for its completion, at most the time-out; true when it came
// (false for an empty pointer).
// The hand-over state is shared with the completion, so a completion that runs after a time-out touches
// nothing that has been freed.
bool ShutdownDownloader(std::shared_ptr<vtl::Downloader>& downloader);
bool ShutdownDownloader(std::shared_ptr<vtl::Downloader>& downloader, const ShutdownWait& wait);

}  // namespace cavo
