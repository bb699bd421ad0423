/*
 * Installs or updates one product: it finds the build at the patch service, gathers the CDN
 * servers and install tags, and runs a containerless update into the install folder.
 * SyncWithRemote has to succeed first, because Download refuses to run while the remote build id
 * is 0. Small files are fetched by running the network's dispatcher on the calling thread until
 * the download completes or is cancelled. The update reports through the event handler into a
 * locked progress record, which Download polls and then turns into a callback to the owner. A
 * cancelled wait yields no error code, so the steps test the cancel flag themselves.
 */
#include "CavoProduct.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <system_error>
#include <thread>

#include "PatchUrl.h"
#include "base/File.h"
#include "base/Log.h"
#include "cavo/containerlessupdate.h"
#include "cavo/downloadsinkutil.h"
#include "cavo/downloadutil.h"
#include "cavo/installationinfo.h"
#include "platform/ascii.h"
#include "platform/confined_folder.h"
#include "platform/file_access.h"
#include "vtl/file.h"
#include "vtl/md5.h"
#include "vtl/network.h"
#include "vtl/proxy_info.h"
#include "vtl/standard_downloader.h"
#include "vtl/util.h"

namespace Bootstrapper {

namespace {

vorn::log::Source& Log() {
    static vorn::log::Source source("CavoProduct");
    return source;
}

std::string KeyHex(const cavo::Key& key) {
    // Two digits for each byte and one place for the terminating zero. The text is in the returned
    // string before this buffer goes away.
    char hex[2 * cavo::Key::MAX_SIZE + 1];
    return key.ToHex(hex);
}

// A whole text of exactly 32 hex digits as the 16 bytes of an MD5 digest.
bool ParseDigest(const std::string& text, uint8_t digest[16]) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        // The cast keeps characters above 127 from turning negative where char is signed. As an
        // example, "a3" gives 10 and 3, which combine to 10 * 16 + 3 = 163.
        const int high = vtl::HexDigitValue(static_cast<unsigned char>(text[2 * i]));
        const int low = vtl::HexDigitValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool HasDigest(const std::string& text, const uint8_t* expected, size_t size) {
    uint8_t digest[vtl::MD5::kDigestSize];
    vtl::MD5::Compute(digest, text.data(), text.size());
    // The size is compared first, so a key that is not 16 bytes long matches nothing and its bytes
    // are not read.
    return size == sizeof digest && std::equal(digest, digest + sizeof digest, expected);
}

// The build id column must be decimal: another encoding would read other digits as a number.
bool BuildIdColumnIsDecimal(const cavo::VersionInfo& versions) {
    // The reader is reached through a non-const reference, but only the header is looked at and
    // the table is not changed.
    cavo::VersionInfo& table = const_cast<cavo::VersionInfo&>(versions);
    const cavo::PSVHeader& header = table.Reader().GetHeader();
    for (uint32_t i = 0; i < header.GetNumColumns(); ++i) {
        const cavo::PSVHeader::Column& column = header.GetColumn(i);
        if (std::string(column.name) == "BuildId") return column.encoding == cavo::PSV_COLUMN_DEC;
    }
    // A table without the column counts as not decimal, so FetchVersions refuses it as well.
    return false;
}

// What a synchronous download leaves for its waiter; shared with the completion, which may run after an
// abandoned wait.
struct SyncState {
    // The downloader writes result through a pointer; the completion then derives code from it and
    // sets done last, which is what the waiter looks at.
    vtl::DownloadResult result = vtl::DOWNLOAD_OK;
    int32_t code = 0;
    bool done = false;
};

}  // namespace

// A program that cannot be marked only causes a warning, so the install still counts as
// successful.
void MarkProgramsExecutable(const std::string& folder) {
    for (const std::string& entry : platform::MarkProgramsExecutable(folder))
        VORN_LOG(Log(), vorn::log::Warning) << "Could not make " << entry << " executable";
}

// Splits the text at bars and line ends alike and takes the second piece after the first "all".
// From "name|size|md5\nall|7|d41d" the pieces are name, size, md5, all, 7 and d41d, so the digest
// is "d41d". On failure *digest is left as it was.
bool FindBlobsDigest(const std::string& text, std::string* digest) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '|') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != "all") continue;
        // With fewer than two pieces after "all" there is no digest; a later "all" could not have
        // more after it, so the search ends here.
        if (i + 2 >= pieces.size()) return false;
        *digest = pieces[i + 2];
        return true;
    }
    return false;
}

// --- The update's reporter ------------------------------------------------------------------------------

void UpdateEventHandler::OnError(cavo::clupdater::ErrorCode code, const char* message) {
    if (m_onError) m_onError(code, message);
}

bool UpdateEventHandler::OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t,
                                    uint64_t, int) {
    // The return value tells the update whether to go on, so without a callback the answer has to
    // be true. The last three arguments are not passed on.
    return m_onProgress ? m_onProgress(code, text, done, total) : true;
}

// --- The driver -------------------------------------------------------------------------------------------

CavoProduct::CavoProduct(const ProductInfo& info, std::unique_ptr<ProductConfigParser> parser,
                         const ProductErrorCallback& onError, const CavoProductOptions& options)
    : m_info(info),
      m_onError(onError),
      m_versions(std::make_unique<cavo::VersionInfo>()),
      m_progress(std::make_unique<UpdateProgress>()),
      m_configParser(std::move(parser)),
      m_trustAnchors(options.trustAnchors),
      m_driveType(options.driveType ? options.driveType
                                    : std::function<int(const char*)>(&vtl_get_drive_type)) {
    // The codes are lower-cased before anything uses them: the table lookups, the comparison with
    // "us" and the patch URL below all take the lower-case form.
    m_info.productCode = platform::LowerAscii(m_info.productCode);
    m_info.region = platform::LowerAscii(m_info.region);
    m_info.branch = platform::LowerAscii(m_info.branch);
    m_info.fallbackBranch = platform::LowerAscii(m_info.fallbackBranch);
    for (char& c : m_info.installLocation)
        if (c == '\\') c = '/';
    // A patch URL given in the options wins; otherwise it is built from the region and product
    // code, which is why it comes after the lower-casing.
    m_patchUrl = vtl::URL(options.patchUrl.empty()
                              ? BuildPatchUrl(BuildPatchBaseUrl(m_info.region), m_info.productCode)
                              : options.patchUrl);
    // The callbacks capture this object, so the handler must not be called after the product is
    // gone. Shutdown keeps to that by destroying the update first.
    m_eventHandler = std::make_unique<UpdateEventHandler>(
        [this](cavo::clupdater::ErrorCode code, const char* message) { OnUpdateError(code, message); },
        [this](int code, const char* text, uint64_t a, uint64_t b) {
            return OnUpdateProgress(code, text, a, b);
        });
}

CavoProduct::~CavoProduct() { Shutdown(); }

// Ends the parts in dependency order and may be called again: once the network is gone, a second
// call returns early, so an explicit call followed by the destructor does no harm.
void CavoProduct::Shutdown() {
    // The update goes first: it reports through the handler.
    m_update.reset();
    if (!m_network) return;
    // Nobody else drives the network: the shut-down runs on this thread.
    vtl::Dispatcher* dispatcher = m_network->GetDispatcher();
    if (m_downloader) {
        auto done = std::make_shared<bool>(false);
        // The completion arrives through the dispatcher, so this thread has to keep running
        // actions until it has come. When Shutdown returns false no completion is awaited, and
        // when RunOne returns false none can come any more.
        if (m_downloader->Shutdown(vtl::Action([done] { *done = true; }))) {
            while (!*done && dispatcher->RunOne()) {
            }
        }
    }
    // A server's set-up that ran meanwhile may have started a proxy lookup, whose thread posts its answer to
    // the network: it ends while the network still takes the answer (dropped unrun when the network stops).
    if (m_proxyLookups) m_proxyLookups->StopAndWait();
    // So may a name lookup, whose thread posts its answer the same way: the resolver ends first too.
    if (vtl::NetworkResolver* resolver = m_network->GetResolver()) resolver->StopAndWait();
    // Stop only begins the end of the network; the loop runs what is still queued until the
    // dispatcher has nothing more to run, and only then does StopAndWait wait for the rest.
    m_network->Stop();
    while (dispatcher->RunOne()) {
    }
    m_network->StopAndWait();
    {
        // CancelAll may run on another thread. Clearing the pointer under the lock means that
        // WakeNetwork finds either a network that still exists or none.
        std::lock_guard<std::mutex> hold(m_networkLock);
        m_network.reset();
    }
    // InitDownloader takes an empty m_downloader as the sign to build everything anew, so it must
    // not stay set once its network is gone.
    m_downloader.reset();
    m_proxyLookups.reset();
}

void CavoProduct::ReportError(int32_t code, const std::string& message) {
    // A missing callback is an exception here, unlike in UpdateEventHandler, where it is skipped:
    // a failure must not pass unnoticed.
    if (!m_onError) throw std::bad_function_call();
    m_onError(code, message);
}

void CavoProduct::CancelAll() {
    VORN_LOG(Log(), vorn::log::Debug) << "CancelAll received";
    // The flag is set before the wake-up, so the woken loop in SyncDownload is sure to see it. No
    // method here clears it, so a cancelled product stays cancelled.
    m_cancelled.exchange(true);
    WakeNetwork();
}

void CavoProduct::WakeNetwork() {
    std::lock_guard<std::mutex> hold(m_networkLock);
    // The empty action does no work; it only makes a waiting RunOne return, so that SyncDownload's
    // loop tests the cancel flag again. Without it, a cancel could go unnoticed until the next
    // network event.
    if (m_network) m_network->GetDispatcher()->Post(vtl::Action([] {}));
}

// Builds the network, the proxy lookups, the downloader and the patch server set on first use.
// SyncDownload calls it before each download, so later calls return at once.
int32_t CavoProduct::InitDownloader() {
    if (m_downloader) return ERROR_NONE;
    std::shared_ptr<vtl::Network> network;
    if (vtl::StandardNetwork::Create(&network, vtl::StandardNetwork::Params()) != vtl::NET_OK || !network) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to create network service";
        return ERROR_INTERNAL;
    }
    {
        // From here on another thread may reach the network through WakeNetwork, so it is
        // published under the same lock.
        std::lock_guard<std::mutex> hold(m_networkLock);
        m_network = network;
    }
    // The proxy lookups are the product's own, so that its shut-down can end them before the network.
    std::shared_ptr<vtl::ProxyInfoService> lookups;
    vtl::StandardProxyInfoService::Params lookupParams;
    // The parameter records here and below take plain pointers; the network and the lookups are
    // kept alive by the members set beside them.
    lookupParams.network = network.get();
    if (vtl::StandardProxyInfoService::Create(&lookups, lookupParams) != vtl::FETCH_OK) lookups.reset();
    m_proxyLookups = lookups;
    vtl::StandardDownloader::Params params = cavo::ContentDownloaderParams(network.get(), m_trustAnchors);
    // Without one (its creation failed) the downloader tries to make its own, as it logs.
    params.proxyInfoService = lookups.get();
    std::shared_ptr<vtl::Downloader> downloader;
    if (vtl::StandardDownloader::Create(&downloader, params) != vtl::DOWNLOAD_OK || !downloader) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to create standard downloader instance";
        return ERROR_INTERNAL;
    }
    m_downloader = downloader;
    std::shared_ptr<vtl::DownloadServerSet> set = m_downloader->CreateServerSet("patch-service");
    vtl::DownloadServerInfo server;
    // The server entry leaves out the path, because SyncDownload puts the path of each file into
    // its request.
    server.url = vtl::URL(m_patchUrl, vtl::URL::SCHEME | vtl::URL::HOST | vtl::URL::PORT | vtl::URL::QUERY);
    server.fallback = false;
    server.maxHosts = UINT32_MAX;
    server.ApplyURLOptions();
    if (!set || !server.url.IsValid() || set->AddServer(server) != vtl::DOWNLOAD_OK) {
        VORN_LOG(Log(), vorn::log::Error)
            << "Failed to add patching url to server set " << m_patchUrl.ToLogString();
        return ERROR_INTERNAL;
    }
    return ERROR_NONE;
}

// Maps a download result to the product's error codes and logs each result other than success,
// cancellation included.
int32_t CavoProduct::ToErrorCode(vtl::DownloadResult result) {
    if (result == vtl::DOWNLOAD_OK) return ERROR_NONE;
    VORN_LOG(Log(), vorn::log::Error) << "Download error - " << vtl::DownloadResultToString(result);
    switch (result) {
        case vtl::DOWNLOAD_CANCELED:
        case vtl::DOWNLOAD_ERR_REJECTED:
            // Neither result is an error in itself. SyncDownload still looks at the buffer
            // afterwards: if it is empty and the product was not cancelled, the caller gets
            // ERROR_EMPTY_DOWNLOAD.
            return ERROR_NONE;
        case vtl::DOWNLOAD_ERR_FAILURE:
        case vtl::DOWNLOAD_ERR_INVALID_ARGUMENT:
        case vtl::DOWNLOAD_ERR_BAD_URL:
        case vtl::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED:
            return ERROR_REMOTE_DATA;
        case vtl::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
        case vtl::DOWNLOAD_ERR_NOT_AVAILABLE:
            return ERROR_NOT_REACHABLE;
        default:
            VORN_LOG(Log(), vorn::log::Error) << "Unhandled download error!";
            return ERROR_REMOTE_DATA;
    }
}

// Fetches one file and blocks until it is there. ERROR_NONE also covers a cancelled wait, in which
// *out is not filled, so a caller has to test m_cancelled before it takes the text as the file. An
// empty file is otherwise an error.
int32_t CavoProduct::SyncDownload(const vtl::URL& url, const char* serverSetName, std::string* out) {
    const int32_t init = InitDownloader();
    if (init != ERROR_NONE) return init;
    vtl::DownloadRequest request;
    request.serverSet = serverSetName;
    request.path = vtl::URL(url, vtl::URL::PATH | vtl::URL::QUERY);
    auto sink = qmr::make_intrusive<cavo::DownloadBufferSink>();
    auto state = std::make_shared<SyncState>();
    // The completion captures the state and the sink, so both outlive this call if the wait is
    // abandoned. The result pointer handed over here points into that same shared state.
    const uint64_t id =
        m_downloader->Download(request, sink.get(), &state->result, vtl::Action([state, sink] {
                                   state->code = ToErrorCode(state->result);
                                   state->done = true;
                               }));
    vtl::Dispatcher* dispatcher = m_network->GetDispatcher();
    bool ended = false;
    // The completion runs inside RunOne on this thread, so done needs no lock. The cancel flag is
    // tested between actions, and a false from RunOne means that the network has ended and the
    // completion will not come.
    while (!state->done) {
        if (m_cancelled) break;
        if (!dispatcher->RunOne()) {
            ended = true;
            break;
        }
    }
    if (!state->done) {
        // The download stays with the downloader; its completion only touches the shared state.
        if (!ended) m_downloader->Cancel(id);
        if (m_cancelled) return ERROR_NONE;
        VORN_LOG(Log(), vorn::log::Error) << "Network ended before the download of " << url.ToLogString();
        return ERROR_INTERNAL;
    }
    if (state->code != ERROR_NONE) return state->code;
    out->assign(sink->m_buffer.begin(), sink->m_buffer.end());
    if (out->empty()) {
        if (m_cancelled) return ERROR_NONE;
        VORN_LOG(Log(), vorn::log::Error) << "Sync retrieved an empty file";
        return ERROR_EMPTY_DOWNLOAD;
    }
    return ERROR_NONE;
}

int32_t CavoProduct::FetchFromPatchService(const char* name, std::string* out) {
    // The file name is appended to the patch URL, and SyncDownload takes the path and query from
    // the result; the host comes from the "patch-service" server set.
    return SyncDownload(vtl::AppendURLPath(m_patchUrl, name), "patch-service", out);
}

// Loads the versions table and takes the build id from the row of the product's branch. After a
// cancel it returns ERROR_NONE with m_remoteBuildId unchanged.
int32_t CavoProduct::FetchVersions() {
    std::string text;
    const int32_t code = FetchFromPatchService("versions", &text);
    if (code != ERROR_NONE) return code;
    if (m_cancelled) return ERROR_NONE;
    // A table per fetch: a reader reads one table.
    m_versions = std::make_unique<cavo::VersionInfo>();
    m_versions->Reader().SetName("versions");
    std::istringstream in(text);
    m_versions->Read(in);
    // The table stays in m_versions after this call, because Download looks the row up again for
    // its configuration keys.
    const cavo::VersionInfoEntry* entry = FindVersionEntry();
    if (!entry) return ERROR_REMOTE_DATA;
    // A build id is a whole unsigned decimal within the owner's signed comparison; 0 means "not
    // synchronised".
    if (!BuildIdColumnIsDecimal(*m_versions) || entry->buildId == 0 || entry->buildId > INT32_MAX) {
        VORN_LOG(Log(), vorn::log::Error) << "Invalid build id in versions row " << entry->region;
        return ERROR_REMOTE_DATA;
    }
    m_remoteBuildId = entry->buildId;
    return ERROR_NONE;
}

// Tries the product's branch first and then the fallback branch, if one is set. Null means that
// neither has a row, which the callers treat as bad remote data.
const cavo::VersionInfoEntry* CavoProduct::FindVersionEntry() {
    if (const cavo::VersionInfoEntry* entry = m_versions->FindEntry(m_info.branch.c_str())) return entry;
    VORN_LOG(Log(), vorn::log::Error) << "Branch not found in build config, " << m_info.branch;
    if (m_info.fallbackBranch.empty()) return nullptr;
    if (const cavo::VersionInfoEntry* entry = m_versions->FindEntry(m_info.fallbackBranch.c_str()))
        return entry;
    VORN_LOG(Log(), vorn::log::Error)
        << "Fallback branch not found in build config, " << m_info.fallbackBranch;
    return nullptr;
}

// Fetches the build id once; when it is already known, the call only reports progress and returns
// true. It also returns true after a cancel, so true does not prove that a build id is there.
bool CavoProduct::SyncWithRemote(const ProgressCallback& progress) {
    progress(0.0f);
    if (m_remoteBuildId == 0) {
        VORN_LOG(Log(), vorn::log::Info) << "Fetching remote version info for " << m_info.productCode;
        const int32_t code = FetchVersions();
        if (code != ERROR_NONE) {
            VORN_LOG(Log(), vorn::log::Error) << "Failed to download versions file";
            ReportError(code, "");
            return false;
        }
        // An id that arrived together with a cancel is dropped, so a later Download finds 0 and
        // refuses to start.
        if (m_cancelled) m_remoteBuildId = 0;
    }
    progress(1.0f);
    return true;
}

// --- The update -------------------------------------------------------------------------------------------

const cavo::CDNInfoEntry* CavoProduct::FindCdnEntry(cavo::CDNInfo& cdns) {
    if (const cavo::CDNInfoEntry* entry = cdns.FindEntry(m_info.region.c_str())) return entry;
    VORN_LOG(Log(), vorn::log::Error) << "Region not found in config, " << m_info.region;
    // When the region is already "us", a second lookup would only repeat the first, so the search
    // ends here.
    if (m_info.region == "us") return nullptr;
    if (const cavo::CDNInfoEntry* entry = cdns.FindEntry("us")) return entry;
    VORN_LOG(Log(), vorn::log::Error) << "Fallback region not found in config, us";
    return nullptr;
}

int32_t CavoProduct::FetchCdns(cavo::CDNInfo* cdns) {
    std::string text;
    const int32_t code = FetchFromPatchService("cdns", &text);
    if (code != ERROR_NONE) return code;
    if (m_cancelled) return ERROR_NONE;
    cdns->Reader().SetName("cdns");
    std::istringstream in(text);
    cdns->Read(in);
    const cavo::CDNInfoEntry* entry = FindCdnEntry(*cdns);
    if (!entry) return ERROR_REMOTE_DATA;
    // The downloader exists by now, because fetching "cdns" from the patch service created it.
    // FetchProductConfig later names this server set to get its file from the CDN.
    std::shared_ptr<vtl::DownloadServerSet> set = m_downloader->CreateServerSet("cdns");
    for (const std::string& url : entry->GetCdnUrls()) {
        vtl::DownloadServerInfo server;
        server.url = vtl::URL(url);
        server.fallback = false;
        server.maxHosts = UINT32_MAX;
        server.ApplyURLOptions();
        // A bad address is only logged and skipped, so the remaining servers can still deliver the
        // files.
        if (!set || !server.url.IsValid() || set->AddServer(server) != vtl::DOWNLOAD_OK) {
            VORN_LOG(Log(), vorn::log::Warning) << "Failed to add cdn url to server set " << url;
        }
    }
    return ERROR_NONE;
}

// Gets the product configuration from the patch service itself, the second source when the CDN
// does not deliver it. On failure *out is empty, so no rejected text reaches the parser.
int32_t CavoProduct::FetchProductConfigBlob(std::string* out) {
    out->clear();
    std::string blobs;
    std::string digest;
    bool haveDigest = false;
    if (FetchFromPatchService("blobs", &blobs) != ERROR_NONE) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to obtain product config metadata for validation";
    } else if (!(haveDigest = FindBlobsDigest(blobs, &digest))) {
        VORN_LOG(Log(), vorn::log::Error)
            << "Failed to parse blobs file for " << m_info.productCode << ". Content: \"" << blobs << "\"";
    }
    const int32_t code = FetchFromPatchService("blob/game", out);
    if (code != ERROR_NONE) {
        out->clear();
        return code;
    }
    // A digest that is no digest matches nothing.
    uint8_t expected[16];
    // ParseDigest comes first because it fills expected; the && keeps HasDigest from reading it
    // when the text was no digest. The comparison applies when the blobs file named a digest.
    if (haveDigest && !(ParseDigest(digest, expected) && HasDigest(*out, expected, sizeof expected))) {
        VORN_LOG(Log(), vorn::log::Error) << "Blob md5 mismatch, got=" << digest;
        out->clear();
        return ERROR_REMOTE_DATA;
    }
    return ERROR_NONE;
}

// Tries the CDN copy named by the key first and falls back to the patch service's blob, so a
// failed CDN fetch is not an error by itself. The parser must be set, which Download checks before
// it gets here.
int32_t CavoProduct::FetchProductConfig(const cavo::Key& key, const std::string& configPath,
                                        ProductConfig* config) {
    std::string text;
    bool fetched = false;
    // Without a key or a configuration path there is no CDN address to build, and the blob is used
    // directly.
    if (key.size != 0 && !configPath.empty()) {
        char cdnPath[2 * cavo::Key::MAX_SIZE + 8];
        key.ToCdnPath(cdnPath, sizeof cdnPath);
        const vtl::URL url = vtl::URL::FromPath((configPath + "/" + cdnPath).c_str());
        // The error code is not kept: whatever went wrong, the blob is tried next and its code is
        // the one returned.
        if (SyncDownload(url, "cdns", &text) == ERROR_NONE) {
            // Content named by its key is that content or nothing: other bytes are a failed download.
            fetched = HasDigest(text, key.data, key.size);
            if (!fetched) {
                VORN_LOG(Log(), vorn::log::Error) << "Product config does not match its key " << KeyHex(key);
            }
        }
    }
    if (!fetched) {
        const int32_t code = FetchProductConfigBlob(&text);
        if (code != ERROR_NONE) return code;
    }
    m_configParser->Parse(text);
    // The parser holds the result of the last Parse, so the tags and the update method are read
    // only after it. Both are required, because the update cannot be described without them.
    config->tags = m_configParser->GetTags();
    if (config->tags.empty()) {
        VORN_LOG(Log(), vorn::log::Error) << "Missing tags in product config";
        return ERROR_REMOTE_DATA;
    }
    config->updateMethod = m_configParser->GetUpdateMethod();
    if (config->updateMethod.empty()) {
        VORN_LOG(Log(), vorn::log::Error) << "Missing update method in product config";
        return ERROR_REMOTE_DATA;
    }
    return ERROR_NONE;
}

// Makes sure the install folder can be used before anything is downloaded, creating it if it is
// missing. An empty path and a network drive are refused before the disk is touched.
int32_t CavoProduct::CheckDownloadDirectory(const std::string& path) {
    if (path.empty() || m_driveType(path.c_str()) == vtl::DRIVE_TYPE_NETWORK) {
        VORN_LOG(Log(), vorn::log::Error) << "Installation to network folders is not supported: " << path;
        return ERROR_UNSUPPORTED_FOLDER;
    }
    // Held as the update will hold it: made from the held folders above it when missing (0755 whatever the
    // umask), no link followed on the way, and as root refused below a folder another user can change.
    platform::MadeFolders made;
    const platform::ConfinedFolder held = platform::ConfinedFolder::Make(path, &made);
    // The hold ends when this function returns; here it only proves that the folder can be held.
    if (held.IsHeld()) return ERROR_NONE;
    // These two errors mean the place is refused, so the user has to choose another folder. Any
    // other error, such as ENOSPC on a full disk, counts as a failed creation and gives
    // ERROR_CREATE_FOLDER.
    if (held.Error() == EPERM || held.Error() == ELOOP) {
        VORN_LOG(Log(), vorn::log::Error)
            << "The install folder " << path << " is refused: " << held.Refusal();
        return ERROR_UNSUPPORTED_FOLDER;
    }
    VORN_LOG(Log(), vorn::log::Error) << "Failed to create download directory: " << path;
    return ERROR_CREATE_FOLDER;
}

// Turns an update's error into one of the product's codes and stores it without calling the owner.
// StartUpdate and UpdateErrorReported read it later and make the callback on their own thread. Of
// several errors, the last one stays.
void CavoProduct::OnUpdateError(cavo::clupdater::ErrorCode code, const char* message) {
    VORN_LOG(Log(), vorn::log::Error)
        << "HQVM Error: code=" << static_cast<int>(code) << " message=" << (message ? message : "");
    int32_t mapped;
    namespace clu = cavo::clupdater;
    // The switch works on the plain number so that a code without a name, such as 5, can have its
    // own case.
    switch (static_cast<int>(code)) {
        case clu::CLU_BUILD_CONFIG:
        case clu::CLU_CDN_CONFIG:
        case clu::CLU_ARCHIVE_GROUP:
        case 5:  // no update reports it; mapped as the codes around it
        case clu::CLU_INSTALL_MANIFEST:
        case clu::CLU_ENCODING_TABLE:
        case clu::CLU_INSTALL_NOT_AVAILABLE:
            mapped = ERROR_UPDATE_DATA;
            break;
        case clu::CLU_INSTALL_IO_ERROR:
            mapped = ERROR_UPDATE_IO;
            break;
        case clu::CLU_KEY_RING:
        case clu::CLU_INSTALL_MISSING_CRYPTKEY:
            mapped = ERROR_UPDATE_KEYS;
            break;
        case clu::CLU_INSTALL_CAPACITY:
        case clu::CLU_INSTALL_DISK_FULL:
            mapped = ERROR_UPDATE_SPACE;
            break;
        case clu::CLU_INSTALL_BUSY:
            mapped = ERROR_FOLDER_BUSY;
            break;
        default:
            VORN_LOG(Log(), vorn::log::Error) << "Unhandled HQVM error=" << static_cast<int>(code);
            mapped = ERROR_INTERNAL;
    }
    std::lock_guard<std::mutex> hold(m_progress->lock);
    m_progress->m_errorCode = mapped;
}

// Keeps the completed fraction for WaitForUpdate. A files report sets the base and the total; a
// download report adds the amount done since then to that base. After files 300 of 1000 the
// fraction is 0.3; a download report of 50 gives 350 / 1000 = 0.35, and a next one of 80 gives
// 0.38, not 0.43.
bool CavoProduct::OnUpdateProgress(int code, const char* text, uint64_t a, uint64_t b) {
    {
        UpdateProgress& p = *m_progress;
        std::lock_guard<std::mutex> hold(p.lock);
        if (code == cavo::clupdater::PROGRESS_FILES) {
            if (text) p.m_stageText = text;
            p.m_current = a;
            p.m_total = b;
            // The base has to move with each files report, or the following download reports would
            // be added to an old position.
            p.m_stageBase = a;
        } else if (code == cavo::clupdater::PROGRESS_FILE_DOWNLOAD) {
            p.m_current = p.m_stageBase + a;
        } else if (code < 0 || code > cavo::clupdater::PROGRESS_FINISH) {
            VORN_LOG(Log(), vorn::log::Error) << "Unhandled HQVM progress code=" << code;
        }
        // Until a total is known the fraction keeps its last value, which also avoids a division
        // by zero. The division is done in double because float cannot hold large byte counts
        // exactly.
        if (p.m_total != 0)
            p.m_fraction.store(
                static_cast<float>(static_cast<double>(p.m_current) / static_cast<double>(p.m_total)));
    }
    // False asks the update to stop, so a cancel takes effect at the next report as well as
    // through WaitForUpdate.
    return !m_cancelled;
}

// Runs the whole install after a successful SyncWithRemote and blocks until it ends. False
// normally follows an error callback, but a cancelled run can return false without one.
bool CavoProduct::Download(const ProgressCallback& progress) {
    if (m_remoteBuildId == 0) {
        VORN_LOG(Log(), vorn::log::Error) << "Attempt to download without syncing with remote service first";
        ReportError(ERROR_INTERNAL, "");
        return false;
    }
    progress(0.0f);
    if (m_info.useRemoteProductConfig && !m_configParser) {
        // The owner always pairs the flag with a parser.
        VORN_LOG(Log(), vorn::log::Fatal) << "No product config parser found!";
        ReportError(ERROR_INTERNAL, "");
        return false;
    }
    const cavo::VersionInfoEntry* version = FindVersionEntry();
    if (!version) {
        ReportError(ERROR_REMOTE_DATA, "");
        return false;
    }
    // The folder is checked before the CDN list is fetched, so an unusable one is reported without
    // any further network traffic.
    const int32_t folder = CheckDownloadDirectory(m_info.installLocation);
    if (folder != ERROR_NONE) {
        ReportError(folder, m_info.installLocation);
        return false;
    }
    // The entry returned below is looked up in this table, so the table is kept here until the
    // update has been described from it.
    cavo::CDNInfo cdns;
    const cavo::CDNInfoEntry* cdn = FetchCdnEntry(&cdns);
    if (!cdn) return false;
    // The last update goes before its progress record: nothing of it reports any more.
    m_update.reset();
    // A fresh record clears the error and the fraction of an earlier run. It has to be in place
    // before StartUpdate, because creating the update can already report into it.
    m_progress = std::make_unique<UpdateProgress>();
    std::string tags;
    if (!InstallTags(*version, *cdn, &tags)) return false;
    cavo::InstallationInfo installation;
    DescribeInstallation(*version, *cdn, tags, &installation);
    if (!StartUpdate(*version, &installation)) return false;
    const bool succeeded = WaitForUpdate(progress);
    // A recorded error decides the outcome even if the update says it succeeded, so it is tested
    // before the programs are marked and the final progress is sent.
    if (UpdateErrorReported()) return false;
    if (succeeded) MarkProgramsExecutable(m_info.installLocation);
    // A cancelled run does not jump to full progress.
    if (!m_cancelled) progress(1.0f);
    return succeeded;
}

// Null means either a failure that has already been reported or a cancel that has not, so Download
// just returns.
const cavo::CDNInfoEntry* CavoProduct::FetchCdnEntry(cavo::CDNInfo* cdns) {
    const int32_t fetched = FetchCdns(cdns);
    if (fetched != ERROR_NONE) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to download cdns file";
        ReportError(fetched, "");
        return nullptr;
    }
    if (m_cancelled) return nullptr;
    return FindCdnEntry(*cdns);
}

// Builds the space-separated tags that select what is installed. *tags has to come in empty, since
// the text is appended to it.
bool CavoProduct::InstallTags(const cavo::VersionInfoEntry& version, const cavo::CDNInfoEntry& cdn,
                              std::string* tags) {
    if (m_info.useRemoteProductConfig) {
        ProductConfig config;
        const int32_t code = FetchProductConfig(version.productConfig, cdn.configPath, &config);
        if (code != ERROR_NONE) {
            VORN_LOG(Log(), vorn::log::Error) << "Failed to obtain product config blob file";
            ReportError(code, "");
            return false;
        }
        // This is the only update method that StartUpdate can carry out, so another one is refused
        // before any update is created.
        if (config.updateMethod != "containerless_hqvm") {
            VORN_LOG(Log(), vorn::log::Error) << "Unsupported update method, " << config.updateMethod;
            ReportError(ERROR_REMOTE_DATA, "");
            return false;
        }
        if (m_cancelled) return false;
        // The space goes before each tag but the first: Windows and x86 give "Windows x86", and
        // the locale enUS added below makes it "Windows x86 enUS".
        for (const std::string& tag : config.tags) *tags += (tags->empty() ? "" : " ") + tag;
    } else {
        VORN_LOG(Log(), vorn::log::Debug) << "No remote product config needed for " << m_info.productCode;
        *tags = "Windows";
    }
    if (!m_info.locale.empty()) *tags += " " + m_info.locale;
    return true;
}

void CavoProduct::DescribeInstallation(const cavo::VersionInfoEntry& version, const cavo::CDNInfoEntry& cdn,
                                       const std::string& tags, cavo::InstallationInfo* installation) const {
    cavo::InstallInfoEntry entry;
    // The entry is filed under the product's own branch even if the keys came from the fallback
    // branch's row, so it matches the branch StartUpdate asks for.
    entry.branch = m_info.branch;
    entry.buildKey = version.buildConfig;
    entry.cdnKey = version.cdnConfig;
    entry.cdnPath = cdn.path;
    entry.cdnServers = cdn.GetCdnUrls();
    entry.tags = tags;
    installation->AddOrReplaceEntry(entry);
    // Marks the entry just added as the active one, under the same branch name.
    installation->MarkBranchActive(m_info.branch.c_str());
}

// Creates and starts the update, reporting any failure itself. The source and install paths are
// the same folder, so the update works in place.
bool CavoProduct::StartUpdate(const cavo::VersionInfoEntry& version, cavo::InstallationInfo* installation) {
    cavo::ContainerLessUpdateParams params;
    params.sourcePath = m_info.installLocation;
    params.installPath = m_info.installLocation;
    params.branch = m_info.branch;
    params.installationInfo = installation;
    params.rollbackOnFailure = true;
    params.trustAnchors = m_trustAnchors;
    params.reporter = m_eventHandler.get();
    // The reporter may be called while the update is still being created, which is why the
    // progress record is read for a reason when this gives null.
    m_update.reset(cavo::CreateContainerLessClientUpdate(params));
    if (!m_update) {
        // The update says why it could not be made (a build configuration the CDN did not deliver, say);
        // that failure, not an internal one, is what the user is shown.
        int32_t reported;
        {
            std::lock_guard<std::mutex> hold(m_progress->lock);
            reported = m_progress->m_errorCode;
        }
        ReportError(reported != ERROR_NONE ? reported : ERROR_INTERNAL, "");
        return false;
    }
    VORN_LOG(Log(), vorn::log::Debug)
        << "Beginning Download: "
        << " productCode=" << m_info.productCode << " locale=" << m_info.locale
        << " downloadRegion=" << m_info.region << " installLocation=" << m_info.installLocation
        << " buildConfig=" << KeyHex(version.buildConfig) << " cdnConfig=" << KeyHex(version.cdnConfig);
    if (!m_update->Start()) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to start update";
        ReportError(ERROR_INTERNAL, "");
        return false;
    }
    return true;
}

// Polls the update ten times a second and passes its fraction on to the owner. IsRunning fills
// succeeded, so the value is final once the loop has ended.
bool CavoProduct::WaitForUpdate(const ProgressCallback& progress) {
    bool succeeded = false;
    while (m_update->IsRunning(&succeeded)) {
        if (m_cancelled) {
            VORN_LOG(Log(), vorn::log::Info) << "Canceling update";
            // The loop goes on after the cancel until the update has really stopped, since it may
            // still be writing to the install folder. The cancel is repeated on each round until
            // then.
            m_update->Cancel();
            // Shutting the downloader down ends transfers that would otherwise hold up the
            // cancelled update. The cast gives null for another kind of downloader, and the shared
            // pointer keeps this one alive during the call.
            if (auto* downloader = dynamic_cast<vtl::StandardDownloader*>(m_update->GetDownloader())) {
                std::shared_ptr<vtl::Downloader> held = downloader->shared_from_this();
                cavo::ShutdownDownloader(held);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The fraction is atomic, so it is read without the record's lock and a slow callback
        // cannot hold up the update's reports.
        progress(m_progress->m_fraction.load());
    }
    return succeeded;
}

// Passes a recorded update error to the owner and tells Download whether there was one.
bool CavoProduct::UpdateErrorReported() {
    int32_t error;
    std::string stageText;
    {
        // The values are copied out so that the owner's callback runs without the lock; the
        // update's own reports need the same lock.
        std::lock_guard<std::mutex> hold(m_progress->lock);
        error = m_progress->m_errorCode;
        stageText = m_progress->m_stageText;
    }
    if (error == ERROR_NONE) return false;
    VORN_LOG(Log(), vorn::log::Error) << "Error occurred during update: " << error;
    // For a busy folder the message is its path, so the owner can name it; for other errors it is
    // the last stage text.
    ReportError(error, error == ERROR_FOLDER_BUSY ? m_info.installLocation : stageText);
    return true;
}

// --- The program's drivers --------------------------------------------------------------------------------

ProductFactory MakeCavoProductFactory(std::shared_ptr<BootstrapLocator> locator,
                                      const cavo::TrustAnchors& trustAnchors) {
    // The factory captures its own shared reference to the locator and a copy of the anchors, so
    // it can be kept and called after this function has returned.
    return [locator, trustAnchors](const ProductInfo& info, std::unique_ptr<ProductConfigParser> parser,
                                   ProductErrorCallback onError) -> std::unique_ptr<ProductDriver> {
        CavoProductOptions options;
        // The code is lower-cased here because the constructor does so only later, for its own
        // copy. If the locator gives an empty URL, the constructor builds one from the region.
        options.patchUrl = locator->GetPatchUrl(platform::LowerAscii(info.productCode));
        options.trustAnchors = trustAnchors;
        return std::make_unique<CavoProduct>(info, std::move(parser), onError, options);
    };
}

}  // namespace Bootstrapper
