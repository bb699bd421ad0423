/*
 * Builds a ready-to-use downloader, with its own network and dispatcher thread unless the caller
 * supplies one, and shuts it down in order. The constructor creates the network, then the
 * downloader, then registers the listener and servers, and starts the thread last. The destructor
 * reverses this: downloader shutdown, network stop, thread join. ShutdownDownloader turns the
 * asynchronous shutdown into a bounded wait through a state object shared with the completion
 * callback.
 */
#include "cavo/downloadutil.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cavo/log.h"
#include "vtl/download_request.h"

namespace cavo {

namespace {
constexpr const char* kCategory = "DownloadUtil";

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lives as long as the waiter or the completion, whichever is later.
struct ShutdownState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace

// The file and directory parameters point into the strings of anchors, so anchors must outlive the
// use of the returned parameters. DownloadSetup passes its own member for that reason.
vtl::StandardDownloader::Params ContentDownloaderParams(vtl::Network* network, const TrustAnchors& anchors) {
    vtl::StandardDownloader::Params params;
    params.network = network;
    params.protocols = vtl::StandardDownloader::PROTOCOL_HTTP | vtl::StandardDownloader::PROTOCOL_HTTPS;
    if (!anchors.caFile.empty()) params.caFile = anchors.caFile.c_str();
    if (!anchors.caDir.empty()) params.caDir = anchors.caDir.c_str();
    return params;
}

DownloadSetup::DownloadSetup(const Params& params)
    : m_givenDownloader(params.downloader),
      m_listener(params.listener),
      m_servers(params.servers),
      m_downloaderOption(params.downloaderOption),
      m_trustAnchors(params.trustAnchors) {
    // A supplied downloader is used as it is: no listener or server is added and no thread starts,
    // so the destructor does not shut it down either.
    if (m_givenDownloader) {
        m_downloader = m_givenDownloader;
        return;
    }
    std::shared_ptr<vtl::Network> network;
    if (vtl::StandardNetwork::Create(&network, vtl::StandardNetwork::Params()) != 0 || !network) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to create network service");
        return;
    }
    vtl::StandardDownloader::Params downloaderParams = ContentDownloaderParams(network.get(), m_trustAnchors);
    if (m_downloaderOption) downloaderParams.eventAnalyzerParam = 1;
    std::shared_ptr<vtl::Downloader> downloader;
    if (vtl::StandardDownloader::Create(&downloader, downloaderParams) != vtl::DOWNLOAD_OK || !downloader) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to create standard downloader instance");
        // No thread has been started yet, so the destructor would not stop this network; it has to
        // happen here.
        network->StopAndWait();
        return;
    }
    if (m_listener) downloader->AddListener(m_listener);
    if (!m_servers.empty()) {
        std::shared_ptr<vtl::DownloadServerSet> set = downloader->CreateServerSet("default");
        for (const std::string& server : m_servers) {
            vtl::DownloadServerInfo info;
            info.url = vtl::URL(server);
            info.ApplyURLOptions();
            // A server that cannot be registered is logged and passed over; the setup continues
            // with the others.
            const uint32_t result = set ? set->AddServer(info) : uint32_t{vtl::DOWNLOAD_ERR_FAILURE};
            if (result != vtl::DOWNLOAD_OK) {
                CAVO_LOG(LOG_WARNING, kCategory, "failed to register download server '%s': %s",
                         server.c_str(), vtl::DownloadResultToString(result));
            }
        }
    }
    m_downloader = std::move(downloader);
    m_network = network;
    // The lambda holds its own reference, so the network outlives the loop that runs its
    // dispatcher. The loop ends when RunOne returns false.
    m_thread = std::thread([network]() mutable {
        vtl::Dispatcher* dispatcher = network->GetDispatcher();
        while (dispatcher->RunOne()) {
        }
        network.reset();
    });
}

DownloadSetup::~DownloadSetup() {
    // A joinable thread means that this object made the downloader. Shutdown comes while the
    // dispatcher thread still runs, and the network must stop before the join, which would
    // otherwise wait on a loop that has no reason to end.
    if (m_thread.joinable()) {
        if (m_downloader) ShutdownDownloader(m_downloader);
        if (m_network) m_network->StopAndWait();
        m_thread.join();
    }
    m_network.reset();
    m_downloader.reset();
    m_givenDownloader.reset();
    m_listener.reset();
}

bool ShutdownDownloader(std::shared_ptr<vtl::Downloader>& downloader) {
    return ShutdownDownloader(downloader, ShutdownWait());
}

// Returns true only if the completion has run; a null downloader, a refused request and a timeout
// all give false. The caller's pointer is not reset.
bool ShutdownDownloader(std::shared_ptr<vtl::Downloader>& downloader, const ShutdownWait& wait) {
    if (!downloader) return false;
    const auto now = wait.now ? wait.now : std::function<int64_t()>(&SteadyNow);
    auto state = std::make_shared<ShutdownState>();
    const int64_t start = now();
    // The callback holds the state by shared pointer, so it may still run after a timeout has
    // ended this function.
    const bool accepted = downloader->Shutdown(vtl::Action([state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    }));
    if (!accepted) {
        CAVO_LOG(LOG_ERROR, kCategory, "downloader shutdown requested after network shutdown");
        return false;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        // Waiting in steps lets the supplied clock decide the timeout. With a step of 100 and a
        // limit of 250, undisturbed waits give up after the third step, at about 300.
        state->cv.wait_for(lock, std::chrono::nanoseconds(wait.stepNs));
        if (!state->done && now() - start > wait.timeoutNs) {
            CAVO_LOG(LOG_ERROR, kCategory, "downloader shutdown timeout");
            break;
        }
    }
    return state->done;
}

}  // namespace cavo
