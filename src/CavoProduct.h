// The update-client driver of one product of the content system ("bts", "agent"): the remote version check
// against the patch service's "versions" table and the containerless update of the product's install folder.
//
// Threads: everything runs on the calling (Bootstrapper) thread, which also drives the driver's network
// while a download runs, except CancelAll (any thread) and the update's reports (UpdateEventHandler, on the
// update's and its network's threads). m_cancelled is atomic; the progress record has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BootstrapServices.h"
#include "ProductConfig.h"
#include "cavo/cdninfo.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/trust_anchors.h"
#include "vtl/download_result.h"
#include "vtl/url.h"

namespace vtl {
class Downloader;
class Network;
class ProxyInfoService;
}  // namespace vtl

namespace Bootstrapper {

// The update's reporter: forwards errors and progress to the driver's callbacks.
class UpdateEventHandler : public cavo::ContainerlessReporter {
public:
    typedef std::function<void(cavo::clupdater::ErrorCode, const char*)> ErrorCallback;
    typedef std::function<bool(int, const char*, uint64_t, uint64_t)> ProgressCallback;

    UpdateEventHandler(ErrorCallback onError, ProgressCallback onProgress)
        : m_onError(std::move(onError)), m_onProgress(std::move(onProgress)) {}

    void OnError(cavo::clupdater::ErrorCode code, const char* message) override;
    bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                    uint64_t contentBytes, int count) override;

private:
    ErrorCallback m_onError;
    ProgressCallback m_onProgress;
};

// What the program hands every driver besides the product record.
struct CavoProductOptions {
    // The product's patch service URL as it stands; empty: built from the region and the host setting.
    std::string patchUrl;
    // Given to every downloader the driver makes, its own and the update's.
    cavo::TrustAnchors trustAnchors;
    // The kind of drive holding a folder (a vtl::DriveType); empty: vtl_get_drive_type.
    std::function<int(const char* path)> driveType;
};

class CavoProduct : public ProductDriver {
public:
    // The codes of the error callback.
    enum ErrorCode : int32_t {
        ERROR_NONE = 0,
        ERROR_INTERNAL = 1,            // set-up of the network, downloader or update; unsynchronised download
        ERROR_REMOTE_DATA = 2,         // tables, product configuration, download failures not below
        ERROR_EMPTY_DOWNLOAD = 3,      // a download delivered no bytes
        ERROR_NOT_REACHABLE = 4,       // name resolution failed or no host answered
        ERROR_UPDATE_DATA = 5,         // the update's configuration, index, table or manifest
        ERROR_UPDATE_KEYS = 6,         // the update's key ring or a missing key
        ERROR_UPDATE_IO = 7,           // the update could not write
        ERROR_CREATE_FOLDER = 8,       // the install folder cannot be made
        ERROR_UNSUPPORTED_FOLDER = 9,  // the install folder is empty, on a network drive, or refused
        ERROR_UPDATE_SPACE = 10,       // not enough room for the update
        ERROR_FOLDER_BUSY = 11,        // another update holds the install folder; the message names it
    };

    // Progress and error record of the last update; written by the update's threads.
    struct UpdateProgress {
        std::mutex lock;  // guards every field but m_fraction
        uint64_t m_current = 0;
        uint64_t m_total = 0;
        uint64_t m_stageBase = 0;
        std::atomic<float> m_fraction{0.0f};
        int32_t m_errorCode = 0;
        std::string m_stageText;
    };

    struct ProductConfig {
        std::vector<std::string> tags;
        std::string updateMethod;
    };

    CavoProduct(const ProductInfo& info, std::unique_ptr<ProductConfigParser> parser,
                const ProductErrorCallback& onError, const CavoProductOptions& options = {});
    ~CavoProduct() override;
    CavoProduct(const CavoProduct&) = delete;
    CavoProduct& operator=(const CavoProduct&) = delete;

    // True when the remote build id is known afterwards; false after a reported error.
    bool SyncWithRemote(const ProgressCallback& progress) override;
    // Installs the remote build into the install location; the update's success flag.
    bool Download(const ProgressCallback& progress) override;
    void CancelAll() override;
    void Shutdown() override;
    int32_t CurrentVersion() const override { return m_info.currentVersion; }
    int32_t RemoteBuildId() const override { return static_cast<int32_t>(m_remoteBuildId); }

    const ProductInfo& Info() const { return m_info; }
    const UpdateProgress& Progress() const { return *m_progress; }
    const vtl::URL& PatchUrl() const { return m_patchUrl; }

    // The steps, each an ErrorCode (0 on success); public for the tests.
    int32_t InitDownloader();
    int32_t SyncDownload(const vtl::URL& url, const char* serverSetName, std::string* out);
    int32_t FetchFromPatchService(const char* name, std::string* out);
    int32_t FetchVersions();
    const cavo::VersionInfoEntry* FindVersionEntry();
    int32_t FetchCdns(cavo::CDNInfo* cdns);
    int32_t FetchProductConfig(const cavo::Key& key, const std::string& configPath, ProductConfig* config);
    int32_t FetchProductConfigBlob(std::string* out);
    int32_t CheckDownloadDirectory(const std::string& path);
    static int32_t ToErrorCode(vtl::DownloadResult result);
    void OnUpdateError(cavo::clupdater::ErrorCode code, const char* message);
    bool OnUpdateProgress(int code, const char* text, uint64_t a, uint64_t b);

private:
    void ReportError(int32_t code, const std::string& message);
    const cavo::CDNInfoEntry* FindCdnEntry(cavo::CDNInfo& cdns);
    // The steps of Download; each reports its own failure (ReportError) and answers false or null.
    // FetchCdns then FindCdnEntry, null when cancelled in between.
    const cavo::CDNInfoEntry* FetchCdnEntry(cavo::CDNInfo* cdns);
    // The update's tags: the product configuration's (which must name the containerless update), else
    // "Windows"; then the locale.
    bool InstallTags(const cavo::VersionInfoEntry& version, const cavo::CDNInfoEntry& cdn, std::string* tags);
    // The one branch the update installs, active.
    void DescribeInstallation(const cavo::VersionInfoEntry& version, const cavo::CDNInfoEntry& cdn,
                              const std::string& tags, cavo::InstallationInfo* installation) const;
    // Makes the update over installation (which must outlive it) and starts it.
    bool StartUpdate(const cavo::VersionInfoEntry& version, cavo::InstallationInfo* installation);
    // Until the update stops, cancelling it once asked to; its success flag.
    bool WaitForUpdate(const ProgressCallback& progress);
    // True when the stopped update reported an error, which is reported on.
    bool UpdateErrorReported();
    // Wakes the network's dispatcher so that a waiting download sees the cancellation.
    void WakeNetwork();

    ProductInfo m_info;
    vtl::URL m_patchUrl;
    ProductErrorCallback m_onError;
    std::atomic<bool> m_cancelled{false};
    uint32_t m_remoteBuildId = 0;
    std::unique_ptr<cavo::VersionInfo> m_versions;  // the last fetched table
    std::shared_ptr<vtl::Downloader> m_downloader;
    // The downloader's proxy lookups, each on a thread of its own that posts its answer to the network: the
    // shut-down waits for them before it stops the network.
    std::shared_ptr<vtl::ProxyInfoService> m_proxyLookups;
    std::shared_ptr<vtl::Network> m_network;
    std::mutex m_networkLock;  // guards m_network against CancelAll's wake-up
    std::unique_ptr<UpdateEventHandler> m_eventHandler;
    std::unique_ptr<cavo::IContainerLessClientUpdate> m_update;
    std::unique_ptr<UpdateProgress> m_progress;
    std::unique_ptr<ProductConfigParser> m_configParser;
    cavo::TrustAnchors m_trustAnchors;
    std::function<int(const char*)> m_driveType;
};

// The text of the game blob's digest in the patch service's "blobs" text: the second field after the first
// "all" (the text split at '\r', '\n' and '|'), whatever it holds. False when the first "all" has no two
// fields after it, or there is no "all".
//   "all||<hex>|x" => "<hex>"   "all||" => ""   "all|<hex>" => false   "x|y" => false
bool FindBlobsDigest(const std::string& text, std::string* digest);

// platform::MarkProgramsExecutable, with a warning logged for each program it could not change.
void MarkProgramsExecutable(const std::string& folder);

// The program's drivers: the patch URL from the locator (which honours the "patchurl" option) and the trust
// anchors from the settings.
ProductFactory MakeCavoProductFactory(std::shared_ptr<BootstrapLocator> locator,
                                      const cavo::TrustAnchors& trustAnchors);

}  // namespace Bootstrapper
