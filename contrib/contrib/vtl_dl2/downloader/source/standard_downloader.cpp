/*
 * Builds a working downloader from one Network and then passes calls on to its implementation.
 * Create takes shares in the network's resolver, dispatcher and timer service, settles the proxy
 * lookup, makes the implementation, and registers one HTTP fetcher per enabled protocol, with
 * https running on a TLS network laid over the given one. The first update is scheduled only when
 * the fetchers are in place, and the caller's pointer is set last. The forwarding methods use
 * m_impl unchecked, so an object has to come from Create before they are called.
 */
#include "vtl/standard_downloader.h"

#include <unistd.h>

#include <cstdlib>

#include "vtl/diag.h"
#include "vtl/http_fetcher.h"
#include "vtl/network.h"
#include "vtl/proxy_info.h"
#include "vtl/standard_downloader_impl.h"
#include "vtl/tls_network.h"

namespace vtl {

namespace {

// A file named by the environment is not written by a process running as administrator: another user could
// point it anywhere.
const char* EnvironmentStatFile(const char* name) {
    if (geteuid() == 0) return nullptr;
    // Gives null when the variable is unset. The text belongs to the environment and is not copied
    // here, so it must not be changed while the pointer is in use.
    return std::getenv(name);
}

DownloadResult AddHTTPFetcher(StandardDownloader& downloader, const char* scheme, Network* network,
                              const StandardDownloader::Params& params) {
    HTTPFetcher::Params fetcherParams;
    fetcherParams.network = network;
    fetcherParams.clock = params.clock;
    // Clears whatever default the fetcher's own Params came with, so that the rule for
    // administrators holds for the fetcher as well.
    if (geteuid() == 0) fetcherParams.statFile = nullptr;
    std::shared_ptr<Fetcher> fetcher;
    if (HTTPFetcher::Create(&fetcher, fetcherParams) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
    downloader.SetFetcher(scheme, std::move(fetcher));
    return DOWNLOAD_OK;
}

}  // namespace

// The environment is read when a Params is constructed, so a caller can still replace statFile
// before calling Create.
StandardDownloader::Params::Params() : statFile(EnvironmentStatFile("DL2_STAT_FILE")) {}

DownloadResult StandardDownloader::Create(std::shared_ptr<Downloader>* out, const Params& params) {
    if (params.network == nullptr) return DOWNLOAD_ERR_INVALID_ARGUMENT;
    Network* network = params.network;
    // shared_from_this requires that the network's services are already owned by shared_ptrs.
    std::shared_ptr<NetworkResolver> resolver = network->GetResolver()->shared_from_this();
    std::shared_ptr<Dispatcher> dispatcher = network->GetDispatcher()->shared_from_this();
    std::shared_ptr<TimerService> timerService = network->GetTimerService()->shared_from_this();

    std::shared_ptr<ProxyInfoService> proxyLookup;
    // There are three ways to go: no lookup at all, the caller's service, or a standard one built
    // here. If building fails, the error is logged and the downloader is still created, with a
    // null lookup.
    if (!params.noProxyInfoService) {
        if (params.proxyInfoService) {
            proxyLookup = params.proxyInfoService->shared_from_this();
        } else {
            StandardProxyInfoService::Params proxyParams;
            proxyParams.network = network;
            FetchResult result = StandardProxyInfoService::Create(&proxyLookup, proxyParams);
            if (result != FETCH_OK) {
                VTL_LOG(diag::kError, "Downloader", "failed to initialize proxy information service: %s",
                        FetchResultToString(result));
                proxyLookup.reset();
            }
        }
    }

    auto facade = std::make_shared<StandardDownloader>();
    // The implementation gets a bare pointer back to the facade; an owning one would form a cycle,
    // since the facade owns the implementation.
    facade->m_impl =
        std::make_shared<StandardDownloaderImpl>(facade.get(), std::move(dispatcher), std::move(resolver),
                                                 std::move(proxyLookup), std::move(timerService), params);
    // The protocol bits are tested independently, so both, one or neither of the fetchers may be
    // registered; with neither, Create still succeeds.
    if (params.protocols & PROTOCOL_HTTP) {
        if (AddHTTPFetcher(*facade, "http", network, params) != DOWNLOAD_OK) return DOWNLOAD_ERR_FAILURE;
    }
    if (params.protocols & PROTOCOL_HTTPS) {
        TLSNetwork::Params tlsParams;
        tlsParams.network = network;
        // The CA settings are overwritten only when given, which leaves the TLS defaults in force
        // otherwise.
        if (params.caFile) tlsParams.caFile = params.caFile;
        if (params.caDir) tlsParams.caDir = params.caDir;
        std::shared_ptr<Network> tlsNetwork;
        if (TLSNetwork::Create(&tlsNetwork, tlsParams) != NET_OK || !tlsNetwork) {
            VTL_LOG(diag::kError, "Downloader", "failed to create TLS network");
            return DOWNLOAD_ERR_FAILURE;
        }
        if (AddHTTPFetcher(*facade, "https", tlsNetwork.get(), params) != DOWNLOAD_OK)
            return DOWNLOAD_ERR_FAILURE;
    }
    // Reached only after every requested fetcher was added. The failure returns above destroy the
    // facade and leave out untouched.
    facade->m_impl->RecordDispatcherThread();
    facade->m_impl->ScheduleUpdate();
    *out = std::move(facade);
    return DOWNLOAD_OK;
}

StandardDownloader::~StandardDownloader() = default;

void StandardDownloader::SetFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) {
    m_impl->SetFetcher(scheme, std::move(fetcher));
}

void StandardDownloader::AddListener(std::shared_ptr<DownloadListener> listener) {
    m_impl->AddListener(listener);
}

std::shared_ptr<DownloadServerSet> StandardDownloader::CreateServerSet(const char* name) {
    return m_impl->CreateServerSet(name);
}

uint64_t StandardDownloader::Download(const DownloadRequest& request, DownloadSink* sink,
                                      DownloadResult* result, Action&& completion) {
    return m_impl->Download(request, sink, result, std::move(completion));
}

void StandardDownloader::Cancel(uint64_t downloadId) { m_impl->Cancel(downloadId); }

void StandardDownloader::CancelServerSet(const char* name) { m_impl->CancelServerSet(name); }

void StandardDownloader::GetStatistics(DownloadStatistics* out) { m_impl->GetStatistics(out); }

void StandardDownloader::ResetStatistics() { m_impl->ResetStatistics(); }

void StandardDownloader::ReportBadContent(const DownloadRequest& request, const NetAddress& source) {
    m_impl->ReportBadContent(request, source);
}

bool StandardDownloader::Shutdown(Action&& completion) { return m_impl->Shutdown(std::move(completion)); }

void StandardDownloader::Shutdown() { m_impl->Shutdown(); }

void StandardDownloader::EnableTierTwoNoCacheMethod(const std::string& path) {
    m_impl->EnableTierTwoNoCacheMethod(path);
}

}  // namespace vtl
