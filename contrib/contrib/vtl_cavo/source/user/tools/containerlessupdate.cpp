// The containerless update's life (creation, thread, cancellation) and its driver (the run, the preparation,
// the scan of the installed build, the file-system probe and the final cleanup or rollback).
#include "cavo/containerlessupdate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cavo/cdnconfig.h"
#include "cavo/framefanout.h"
#include "cavo/installationinfo.h"
#include "cavo/log.h"
#include "cavo/loosefilecheck.h"
#include "cavo/memorybufferhandler.h"
#include "cavo/pathops.h"
#include "vtl/file.h"
#include "vtl/unique_fd.h"

namespace cavo {

using cavo_ContainerlessUpdate::PostWorkArray;

namespace {
constexpr const char* kCategory = "ContainerlessUpdate";
constexpr const char* kDriverCategory = "Containerless Update";

std::atomic<bool> g_probeDone{false};
std::atomic<bool> g_caseSensitive{false};

struct KeyText {
    explicit KeyText(const Key& key) { key.ToHex(text); }
    char text[KEY_DIAG_TEXT_SIZE];
};

clupdater::ErrorCode InstallErrorCode(ResultCode result) {
    switch (result) {
        case E_IO_ERROR:
            return clupdater::CLU_INSTALL_IO_ERROR;
        case E_NOT_AVAILABLE:
            return clupdater::CLU_INSTALL_NOT_AVAILABLE;
        case E_INSUFFICIENT_CAPACITY:
            return clupdater::CLU_INSTALL_CAPACITY;
        case E_DISK_FULL:
            return clupdater::CLU_INSTALL_DISK_FULL;
        case E_MISSING_CRYPTKEY:
            return clupdater::CLU_INSTALL_MISSING_CRYPTKEY;
        case E_BUSY:
            return clupdater::CLU_INSTALL_BUSY;
        default:
            return clupdater::CLU_INSTALL_FAILED;
    }
}

// Whether the manifest accepts the query at all; a refused query selects nothing known.
bool QueryAccepted(InstallManifest& manifest, const std::string& query) {
    std::vector<uint8_t> bits((manifest.m_tagSet.GetNumEntries() + 7) / 8 + 1);
    return manifest.QueryEntries(bits.data(), query.c_str());
}

bool FileExists(const char* path) {
    struct stat status {};
    return vtl_stat(path, &status) == 0;
}

// One update at a time in an install folder: the run or preparation holds the folder by its descriptor
// (opened component by component, no link followed; the folders missing on its way made from their held
// parents) and locks it from its start to its end; a second one fails at once, before it writes or removes
// anything. Every path of the run below the folder is resolved beneath that descriptor, so the lock and the
// folder written are one. The lock goes with its descriptor, so a process that dies lets go of it. Folders
// that taking it had to make (a fresh install's) are removed again when still empty, unless the run
// succeeded, and only by the run that holds the lock.
class InstallFolderLock {
public:
    InstallFolderLock() = default;
    InstallFolderLock(const InstallFolderLock&) = delete;
    InstallFolderLock& operator=(const InstallFolderLock&) = delete;
    ~InstallFolderLock() { Release(false); }

    // Holds folder in *held (also when it cannot be locked: nothing below it is then reached by its name).
    // create: make the folder and those on its way when missing. E_BUSY while another update holds it, or
    // when its path no longer names the folder locked; E_NOT_FOUND for a missing folder not to be made.
    ResultCode Take(const std::string& folder, bool create, vtl::ConfinedFolder* held) {
        vtl::MadeFolders made;
        *held = create ? vtl::ConfinedFolder::Make(folder, &made) : vtl::ConfinedFolder(folder);
        if (!held->IsHeld()) {
            const int error = held->Error();
            if (error == ENOENT && !create) return E_NOT_FOUND;
            const std::string why = held->Refusal();
            CAVO_LOG(LOG_ERROR, kCategory, "failed to open the install folder '%s': %s%s%s", folder.c_str(),
                     std::strerror(error), why.empty() ? "" : ": ", why.c_str());
            return error == ENOTDIR || error == ELOOP ? E_NOT_DIRECTORY : LocalFailureCode(error);
        }
        m_lock.Reset(held->Lock());
        if (!m_lock) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                CAVO_LOG(LOG_ERROR, kCategory, "the install folder '%s' is in use by another update",
                         folder.c_str());
                return E_BUSY;
            }
            CAVO_LOG(LOG_ERROR, kCategory, "failed to lock the install folder '%s': %s", folder.c_str(),
                     std::strerror(error));
            return LocalFailureCode(error);
        }
        m_held = held;
        // Removed (or moved) by an update that held it before: not the folder of that name any more.
        if (!StillAtItsPath(folder)) return E_BUSY;
        m_made = std::move(made);
        return E_SUCCESS;
    }

    // Whether the locked folder is still the one its path names; logged when it is not.
    bool StillAtItsPath(const std::string& folder) const {
        if (m_held == nullptr || !m_lock) return false;
        if (m_held->IsAtItsPath()) return true;
        CAVO_LOG(LOG_ERROR, kCategory, "the install folder '%s' is no longer the folder this update holds",
                 folder.c_str());
        return false;
    }

    // keepMade: the folders made for the run stay.
    void Release(bool keepMade) {
        if (!keepMade && m_lock) m_made.RemoveEmpty();
        m_made.Clear();
        m_lock.Close();
        m_held = nullptr;
    }

private:
    vtl::UniqueFd m_lock;
    const vtl::ConfinedFolder* m_held = nullptr;
    vtl::MadeFolders m_made;
};

// Whether the folder takes a new file: one made and removed again under a temporary name (which the sweep
// removes should the run die in between). E_SUCCESS, or the code of the local failure.
ResultCode TestWrite(const std::string& folder) {
    char path[PathOps::kMaxPath];
    std::string probe;
    if (PathOps::Combine(path, folder.c_str(), "write.test") == nullptr ||
        !cavo_ContainerlessUpdate::MakeTempName(&probe, path))
        return E_INVALID_PATH;
    vtl::UniqueFd file(vtl_open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (!file) {
        const int error = errno;
        CAVO_LOG(LOG_ERROR, kCategory, "the install folder takes no new file - %s: %s", folder.c_str(),
                 std::strerror(error));
        return LocalFailureCode(error);
    }
    file.Close();
    vtl_unlink(probe.c_str());
    return E_SUCCESS;
}

void ReportLockFailure(ContainerLessClientUpdateImpl& update, ResultCode result) {
    update.ReportError(InstallErrorCode(result), "Failed to install - error: %s (install folder '%s')",
                       GetResultCodeName(result), update.m_installPath.c_str());
}
}  // namespace

// ---- life ----

ContainerLessClientUpdateImpl::ContainerLessClientUpdateImpl(const ContainerLessUpdateParams& params) {
    m_sourcePath = params.sourcePath;
    m_installPath = params.installPath;
    m_scutelleKeyPath = params.scutelleKeyPath;
    m_keyRingText = params.keyRing;
    m_oldBuildConfigKey = params.oldBuildConfig;
    m_useTempForNew = params.useTempForNew;
    m_rollbackOnFailure = params.rollbackOnFailure;
    m_earlyCleanup = params.earlyCleanup;
    m_quickCheck = params.quickCheck;
    m_trustUnchanged = params.trustUnchanged;
    m_maxExtraBytes = params.maxExtraBytes;
    m_filesInFlight = params.filesInFlight == 0 ? 1 : params.filesInFlight;
    m_reporter = params.reporter;
}

ContainerLessClientUpdateImpl::~ContainerLessClientUpdateImpl() {
    if (m_thread.joinable()) m_thread.join();
    ContainerlessWork::ResetProcessState();
    m_work.reset();
    m_downloadSetup.reset();
    m_localVolatileFiles.clear();
    m_cdnArchiveGroup.reset();
    m_patchArchiveGroup.reset();
    m_scutelleCoder.reset();
    m_downloader.reset();
}

bool ContainerLessClientUpdateImpl::Initialize(const ContainerLessUpdateParams& params) {
    m_inPlace = params.sourcePath == params.installPath;
    // The record is only read here; its lookups are not const.
    auto* info = const_cast<InstallationInfo*>(params.installationInfo);
    const InstallInfoEntry* entry = info == nullptr ? nullptr : info->FindBranch(params.branch.c_str());
    if (entry == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "missing installation info");
        return false;
    }
    DownloadSetup::Params setup;
    setup.listener = params.downloadListener;
    for (const std::string& url : entry->GetCdnUrls()) setup.servers.push_back(url);
    setup.downloaderOption = params.downloaderOption;
    setup.trustAnchors = params.trustAnchors;
    m_downloadSetup = std::make_unique<DownloadSetup>(setup);
    if (!m_downloadSetup->m_downloader) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to create downloader");
        m_downloadSetup.reset();
        return false;
    }
    m_downloader = m_downloadSetup->m_downloader;

    m_scutelleKeyName = entry->scutelle;
    m_cdnPath = entry->cdnPath;
    m_buildConfigKey = entry->buildKey;
    m_cdnConfigKey = entry->cdnKey;
    m_tags = entry->tags;
    CAVO_LOG(LOG_INFO, kCategory, "build %s, cdn %s", m_buildConfigKey, m_cdnConfigKey);
    if (m_oldBuildConfigKey.size != 0) CAVO_LOG(LOG_INFO, kCategory, "old-build %s", m_oldBuildConfigKey);
    CAVO_LOG(LOG_INFO, kCategory, "path %s", m_installPath.c_str());

    if (InitScutelleKey() != E_SUCCESS) {
        ReportError(clupdater::CLU_INIT_FAILED, "Failed to initialize with the scutelle key - %s",
                    m_scutelleKeyName.c_str());
        return false;
    }
    if (!m_keyRingText.empty() && m_keyRing.Parse(m_keyRingText.data(), m_keyRingText.size()) != E_SUCCESS) {
        ReportError(clupdater::CLU_KEY_RING, "Failed to initialize with the keyring buffer");
        return false;
    }
    if (!ReportStage(clupdater::PROGRESS_INIT)) return false;
    if (m_buildConfigKey.size == 0) {
        ReportError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
        return false;
    }
    const ResultCode fetched = FetchBuildConfig(&m_buildConfig, m_buildConfigKey);
    if (fetched != E_SUCCESS) {
        ReportError(fetched == E_DATA_ERROR ? clupdater::CLU_INIT_FAILED : clupdater::CLU_BUILD_CONFIG,
                    "Failed to fetch Build config - %s", KeyText(m_buildConfigKey).text);
        return false;
    }
    return true;
}

IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessUpdateParams& params) {
    auto update = std::make_unique<ContainerLessClientUpdateImpl>(params);
    if (!update->Initialize(params)) {
        CAVO_LOG(LOG_ERROR, kCategory, "failed to create the Containerless object");
        return nullptr;
    }
    return update.release();
}

bool ContainerLessClientUpdateImpl::Start() {
    if (!m_finished) return true;
    // A finished run's thread has ended; join it before the next.
    if (m_thread.joinable()) m_thread.join();
    m_finished = false;
    m_succeeded = false;
    m_cancelling = false;
    m_cancelOnce = false;
    m_thread = std::thread(&ContainerLessClientUpdateImpl::ThreadMain, this);
    return true;
}

void ContainerLessClientUpdateImpl::Cancel() {
    if (m_cancelOnce.exchange(true)) return;
    m_cancelling = true;
    ContainerlessWork::CancelFlag() = true;
    CAVO_LOG(LOG_INFO, kCategory, "Cancel updating...");
    {
        std::lock_guard<std::mutex> lock(m_framesLock);
        if (m_frames != nullptr) m_frames->Cancel();
    }
    if (m_downloader) {
        std::shared_ptr<vtl::Downloader> downloader = m_downloader;
        ShutdownDownloader(downloader);
    }
}

void ContainerLessClientUpdateImpl::SetFramePool(FramePool* frames) {
    std::lock_guard<std::mutex> lock(m_framesLock);
    m_frames = frames;
    // A cancel that came before the pool did reaches it here (m_cancelling is set before Cancel locks).
    if (m_frames != nullptr && m_cancelling) m_frames->Cancel();
}

void ContainerLessClientUpdateImpl::Stop() { Cancel(); }

bool ContainerLessClientUpdateImpl::IsRunning(bool* succeeded) {
    if (succeeded != nullptr) *succeeded = m_succeeded;
    return !m_finished;
}

bool ContainerLessClientUpdateImpl::Prepare() {
    const ResultCode result = RunPrepare();
    return result == E_SUCCESS || result == E_CANCEL;
}

vtl::Downloader* ContainerLessClientUpdateImpl::GetDownloader() { return m_downloader.get(); }

void ContainerLessClientUpdateImpl::ThreadMain(ContainerLessClientUpdateImpl* update) {
    const ResultCode result = update->Run();
    if (result == E_SUCCESS) {
        update->m_succeeded = true;
    } else if (result == E_CANCEL) {
        CAVO_LOG(LOG_INFO, kCategory, "Update cancelled.");
    } else {
        CAVO_LOG(LOG_ERROR, kCategory, "Update failed. - %s", GetResultCodeName(result));
    }
    update->m_finished = true;
}

void ContainerLessClientUpdateImpl::ReportError(clupdater::ErrorCode code, const char* format, ...) {
    if (m_reporter == nullptr) return;
    char message[clupdater::kMaxErrorMessage + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    m_reporter->OnError(code, message);
}

bool ContainerLessClientUpdateImpl::ReportStage(int code) {
    return m_reporter == nullptr || m_reporter->OnProgress(code, nullptr, 0, 0, 0, 0, 0);
}

ResultCode ContainerLessClientUpdateImpl::InitScutelleKey() {
    if (m_scutelleKeyName.empty()) return E_SUCCESS;
    ScutelleKey key;
    const ResultCode result = key.Load(m_scutelleKeyName, m_scutelleKeyPath);
    if (result == E_SUCCESS && !key.Empty()) m_scutelleCoder = std::make_unique<ScutelleCoder>(key);
    return result;
}

// The CDN configuration and the CDN archive group, each after its stage report; failures are reported,
// cancellation is not.
ResultCode ContainerLessClientUpdateImpl::FetchCdnStage(CdnConfig* cdnConfig,
                                                        qmr::intrusive_ptr<StaticArchiveIndexGroup>* group) {
    if (!ReportStage(clupdater::PROGRESS_CDN_CONFIG) || m_cancelling) return E_CANCEL;
    if (FetchCdnConfig(cdnConfig, m_cdnConfigKey) != E_SUCCESS) {
        if (m_cancelling) return E_CANCEL;
        ReportError(clupdater::CLU_CDN_CONFIG, "Failed to fetch CDN config - %s",
                    KeyText(m_cdnConfigKey).text);
        return E_FAILURE;
    }
    if (!ReportStage(clupdater::PROGRESS_CDN_ARCHIVES) || m_cancelling) return E_CANCEL;
    if (const ResultCode made = MakeCdnArchiveGroup(group, *cdnConfig); made != E_SUCCESS) {
        if (made == E_CANCEL || m_cancelling) return E_CANCEL;
        ReportError(clupdater::CLU_ARCHIVE_GROUP, "Failed to make the CDN Archives group - %s",
                    GetResultCodeName(made));
        return made;
    }
    m_cdnArchiveGroup = *group;
    return E_SUCCESS;
}

// A build's encoding table and install manifest, each after its stage report.
ResultCode ContainerLessClientUpdateImpl::FetchBuildStage(const BuildConfig& config,
                                                          EncodingTableHolder* table,
                                                          InstallManifestHolder* manifest) {
    if (!ReportStage(clupdater::PROGRESS_ENCODING_TABLE) || m_cancelling) return E_CANCEL;
    if (const ResultCode got = FetchEncodingTable(table, config); got != E_SUCCESS) {
        if (got == E_CANCEL || m_cancelling) return E_CANCEL;
        ReportError(clupdater::CLU_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
                    KeyText(config.encodingKeys[1]).text);
        return got;
    }
    if (!ReportStage(clupdater::PROGRESS_INSTALL_MANIFEST) || m_cancelling) return E_CANCEL;
    if (const ResultCode got = FetchInstallManifest(manifest, config, table->table.get()); got != E_SUCCESS) {
        if (got == E_CANCEL || m_cancelling) return E_CANCEL;
        ReportError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
                    KeyText(config.installKeys[0]).text);
        return got;
    }
    return E_SUCCESS;
}

// ---- the run ----

// What the run looks up, the previous build's beside the new one's; released together before the commit.
struct ContainerLessClientUpdateImpl::RunLookups {
    BuildConfig oldConfig;
    bool oldKnown = false;
    CdnConfig cdnConfig;
    qmr::intrusive_ptr<StaticArchiveIndexGroup> cdnGroup;
    qmr::intrusive_ptr<StaticArchiveIndexGroup> patchGroup;
    EncodingTableHolder oldTable;
    InstallManifestHolder oldManifest;
    EncodingTableHolder table;
    InstallManifestHolder manifest;
    PatchManifestHolder patchManifest;
};

ResultCode ContainerLessClientUpdateImpl::Run() {
    if (!RunStage(clupdater::PROGRESS_INIT)) return E_CANCEL;
    InstallFolderLock lock;
    const ResultCode locked = lock.Take(m_installPath, true, &m_confinedInstall);
    // In place, the same folder: it shares the install folder's descriptor.
    m_confinedSource = vtl::ConfinedFolder(m_sourcePath);
    if (locked != E_SUCCESS) {
        ReportLockFailure(*this, locked);
        return locked;
    }
    RunLookups found;
    if (const ResultCode got = LookUpBuilds(found); got != E_SUCCESS) return got;
    PostWorkArray postWork(m_sourcePath, m_installPath, m_useTempForNew, m_earlyCleanup, m_reporter);
    if (!RunStage(clupdater::PROGRESS_WORK_LIST)) return E_CANCEL;
    PrepareWorkList(found);
    const ResultCode installed = InstallBuild(postWork, found);
    ReleaseLookups(found);
    // A folder moved away during the run is not the install folder any more: what the run did in it is
    // undone there, beneath the descriptor held, and a commit that it went through is no success.
    if (!lock.StillAtItsPath(m_installPath)) {
        FinishPostWork(postWork, false);
        ReportLockFailure(*this, E_BUSY);
        return E_BUSY;
    }
    const ResultCode finished = CommitOrRollBack(postWork, installed);
    if (!lock.StillAtItsPath(m_installPath)) {
        ReportLockFailure(*this, E_BUSY);
        return E_BUSY;
    }
    lock.Release(installed == E_SUCCESS && finished == E_SUCCESS);
    if (m_cancelling || installed == E_CANCEL) return E_CANCEL;
    // A failed file phase stays the run's result even when what was done could be committed.
    if (installed != E_SUCCESS) return finished == E_SUCCESS ? installed : finished;
    return finished;
}

bool ContainerLessClientUpdateImpl::RunStage(int code) {
    // A false answer from the reporter is a cancellation too.
    return ReportStage(code) && !m_cancelling;
}

ResultCode ContainerLessClientUpdateImpl::LookUpBuilds(RunLookups& found) {
    if (m_oldBuildConfigKey.size != 0)
        found.oldKnown = FetchBuildConfig(&found.oldConfig, m_oldBuildConfigKey) == E_SUCCESS;
    if (!RunStage(clupdater::PROGRESS_INIT)) return E_CANCEL;
    if (m_buildConfigKey.size == 0) {
        ReportError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (m_cdnConfigKey.size == 0) {
        ReportError(clupdater::CLU_CDN_CONFIG, "no CDN configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (const ResultCode got = FetchCdnStage(&found.cdnConfig, &found.cdnGroup); got != E_SUCCESS) return got;
    CAVO_LOG(LOG_INFO, kDriverCategory, "Succeeded to make the CDN Archives group");
    if (const ResultCode made = MakePatchGroup(found); made != E_SUCCESS) return made;
    if (const ResultCode got = FetchOldBuild(found); got != E_SUCCESS) return got;
    if (const ResultCode got = FetchBuildStage(m_buildConfig, &found.table, &found.manifest);
        got != E_SUCCESS)
        return got;
    if (m_buildConfig.patchKeys[0].size != 0) {
        if (!RunStage(clupdater::PROGRESS_PATCH_MANIFEST)) return E_CANCEL;
        if (FetchPatchManifest(&found.patchManifest, m_buildConfig.patchKeys[0]) != E_SUCCESS) {
            CAVO_LOG(LOG_WARNING, kCategory, "Failed to fetch Patch manifest - %s",
                     m_buildConfig.patchKeys[0]);
        }
    }
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::MakePatchGroup(RunLookups& found) {
    // Patches need the previous build; without the group the run goes on, fetching whole files.
    if (found.oldKnown && !found.cdnConfig.patchArchives.empty()) {
        if (!RunStage(clupdater::PROGRESS_PATCH_ARCHIVES)) return E_CANCEL;
        const ResultCode made = MakePatchArchiveGroup(&found.patchGroup, found.cdnConfig);
        if (made == E_SUCCESS) {
            CAVO_LOG(LOG_INFO, kDriverCategory, "Succeeded to make the Patch Archives group");
        } else if (made != E_CANCEL) {
            CAVO_LOG(LOG_WARNING, kDriverCategory, "Failed to make the Patch Archives group - %s",
                     GetResultCodeName(made));
        }
    }
    m_patchArchiveGroup = found.patchGroup;
    return E_SUCCESS;
}

ResultCode ContainerLessClientUpdateImpl::FetchOldBuild(RunLookups& found) {
    // The previous build's tables only help (patch sources, files already in place): a failure is a warning.
    if (!found.oldKnown) return E_SUCCESS;
    if (!RunStage(clupdater::PROGRESS_ENCODING_TABLE)) return E_CANCEL;
    if (FetchEncodingTable(&found.oldTable, found.oldConfig) != E_SUCCESS) {
        CAVO_LOG(LOG_WARNING, kCategory, "Failed to fetch Encoding table of the previous build - %s",
                 found.oldConfig.encodingKeys[1]);
        return E_SUCCESS;
    }
    if (!RunStage(clupdater::PROGRESS_INSTALL_MANIFEST)) return E_CANCEL;
    if (FetchInstallManifest(&found.oldManifest, found.oldConfig, found.oldTable.table.get()) != E_SUCCESS) {
        CAVO_LOG(LOG_WARNING, kCategory, "Failed to fetch Install manifest of the previous build - %s",
                 found.oldConfig.installKeys[0]);
    }
    return E_SUCCESS;
}

void ContainerLessClientUpdateImpl::PrepareWorkList(RunLookups& found) {
    CAVO_LOG(LOG_INFO, kCategory, "Update Start: old build config(%s), old IM(%s)",
             found.oldKnown ? KeyText(m_oldBuildConfigKey).text : "None",
             found.oldManifest.manifest ? "loaded" : "None");
    m_work = std::make_unique<ContainerlessWork>(m_earlyCleanup, true, m_quickCheck, m_trustUnchanged);
    // Patches are tried only with patch archives to fetch them from; without them the estimate counts none.
    m_work->m_patchManifest = found.patchGroup ? found.patchManifest.manifest.get() : nullptr;
    m_work->m_oldEncodingTable = found.oldTable.table.get();
    if (found.oldManifest.manifest) {
        m_work->RecordInstalledKeys(found.oldManifest.manifest->m_entries.get(),
                                    found.oldManifest.manifest->m_numEntries);
    }
}

ResultCode ContainerLessClientUpdateImpl::InstallBuild(PostWorkArray& postWork, RunLookups& found) {
    if (const ResultCode listed = BuildWorkList(*found.manifest.manifest); listed != E_SUCCESS) return listed;
    // Leftovers of earlier runs go before this run sets anything aside under a temporary name: the scan
    // below moves obsolete files aside when old files go aside, and a sweep after it would delete them.
    SweepLeftovers(found.oldManifest.manifest.get());
    // A folder that takes no file (read-only, no permission) ends the run before anything is downloaded.
    if (m_work->m_presentBytes < m_work->m_totalBytes) {
        if (const ResultCode writable = TestWrite(m_installPath); writable != E_SUCCESS) {
            ReportError(InstallErrorCode(writable), "Failed to install - error: %s", GetResultCodeName(writable));
            return writable;
        }
    }
    if (found.oldManifest.manifest && m_inPlace)
        ScanInstalledBuild(postWork, *found.oldManifest.manifest, found.oldTable.table.get());
    m_work->FinishEstimates();
    const ResultCode installed =
        InstallFiles(postWork, found.cdnGroup.get(), found.patchGroup.get(), found.table.table.get(),
                     found.oldTable.table.get(), found.patchManifest.manifest.get());
    if (installed != E_SUCCESS && installed != E_CANCEL && !m_cancelling)
        ReportError(InstallErrorCode(installed), "Failed to install - error: %s",
                    GetResultCodeName(installed));
    return installed;
}

void ContainerLessClientUpdateImpl::ReleaseLookups(RunLookups& found) {
    // Nothing after the file phase looks anything up, while the commit's records grow with the build: the
    // tables, manifests, archive indexes and the work list go first, so that their memory serves the commit.
    m_work.reset();
    m_localVolatileFiles.clear();
    m_cdnArchiveGroup.reset();
    m_patchArchiveGroup.reset();
    found.cdnGroup.reset();
    found.patchGroup.reset();
    found.patchManifest.Reset();
    found.manifest.Reset();
    found.table.Reset();
    found.oldManifest.Reset();
    found.oldTable.Reset();
}

ResultCode ContainerLessClientUpdateImpl::CommitOrRollBack(PostWorkArray& postWork, ResultCode installed) {
    if (m_reporter != nullptr) m_reporter->OnProgress(clupdater::PROGRESS_FINISH, nullptr, 0, 0, 0, 0, 0);
    const bool cleanup = installed == E_SUCCESS || !m_rollbackOnFailure;
    ResultCode finished = FinishPostWork(postWork, cleanup);
    // Files the early clean-up finished are past undoing: rolled back around them, the folder is mixed.
    if (finished == E_ROLLBACK && postWork.FinishedEarly()) finished = E_FAILURE;
    if (installed == E_SUCCESS && finished == E_ROLLBACK) {
        ReportError(clupdater::CLU_CLEANUP_ROLLBACK, "Failed to cleanup, rollback");
    } else if (finished != E_SUCCESS && finished != E_ROLLBACK && finished != E_BUSY) {
        // Neither committed nor undone: the folder holds parts of both builds, whatever ended the file
        // phase (a failure, a cancellation), and only a repair mends it.
        ReportError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
    }
    if (m_reporter != nullptr) m_reporter->OnProgress(clupdater::PROGRESS_FINISH, nullptr, 1, 0, 0, 0, 0);
    return finished;
}

ResultCode ContainerLessClientUpdateImpl::RunPrepare() {
    if (const ResultCode loaded = InitScutelleKey(); loaded != E_SUCCESS) {
        ReportError(clupdater::CLU_INIT_FAILED, "Failed to initialize with the scutelle key - %s",
                    m_scutelleKeyName.c_str());
        return loaded;
    }
    const auto stage = [this](int code) { return ReportStage(code) && !m_cancelling; };
    if (!stage(clupdater::PROGRESS_INIT)) return E_CANCEL;
    // A missing folder has nothing to check or delete, so the check goes on without the lock (and finds
    // nothing below it).
    InstallFolderLock lock;
    if (const ResultCode locked = lock.Take(m_installPath, false, &m_confinedInstall);
        locked != E_SUCCESS && locked != E_NOT_FOUND) {
        ReportLockFailure(*this, locked);
        return locked;
    }
    m_confinedSource = vtl::ConfinedFolder(m_sourcePath);
    BuildConfig config;
    // Only the installed build's own manifest may condemn a file: checked against another build, the files
    // that differ are reported and kept.
    bool installedBuild = true;
    if (m_oldBuildConfigKey.size == 0 || FetchBuildConfig(&config, m_oldBuildConfigKey) != E_SUCCESS) {
        installedBuild = false;
        CAVO_LOG(LOG_INFO, kCategory, "Couldn't read the old build config - %s",
                 m_oldBuildConfigKey.size == 0 ? "" : KeyText(m_oldBuildConfigKey).text);
        config = BuildConfig();
        if (FetchBuildConfig(&config, m_buildConfigKey) != E_SUCCESS) {
            ReportError(clupdater::CLU_BUILD_CONFIG, "Failed to fetch Build config - %s",
                        KeyText(m_buildConfigKey).text);
            return E_FAILURE;
        }
    }
    CdnConfig cdnConfig;
    qmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    if (const ResultCode got = FetchCdnStage(&cdnConfig, &group); got != E_SUCCESS) return got;
    EncodingTableHolder table;
    InstallManifestHolder manifest;
    if (const ResultCode got = FetchBuildStage(config, &table, &manifest); got != E_SUCCESS) return got;
    m_work = std::make_unique<ContainerlessWork>(m_earlyCleanup, false, false, false);
    if (const ResultCode listed = BuildWorkList(*manifest.manifest); listed != E_SUCCESS) return listed;
    return CheckInstalledFiles(installedBuild);
}

ResultCode ContainerLessClientUpdateImpl::BuildWorkList(InstallManifest& manifest) {
    if (!QueryAccepted(manifest, m_tags)) {
        // Installing nothing would pass for success; a query that names no known tag is an error.
        ReportError(clupdater::CLU_INSTALL_FAILED, "Failed to install - error: unknown tag query '%s'",
                    m_tags.c_str());
        return E_INVALID_ARGUMENT;
    }
    if (!m_work->Build(m_installPath.c_str(), manifest, m_tags.c_str(), false)) {
        ReportError(clupdater::CLU_INSTALL_FAILED, "Failed to install - error: %s: refused entry name '%s'",
                    GetResultCodeName(E_INVALID_PATH), m_work->m_refusedName.c_str());
        return E_INVALID_PATH;
    }
    return E_SUCCESS;
}

void ContainerLessClientUpdateImpl::SweepLeftovers(const InstallManifest* installed) {
    char root[PathOps::kMaxPath];
    if (PathOps::Combine(root, m_installPath.c_str(), "") == nullptr) return;
    // Where an entry's path goes below the folder: after the root's own '/' ("/" ends with one).
    const size_t rootLength = std::strlen(root);
    const size_t inside = rootLength != 0 && root[rootLength - 1] == '/' ? rootLength : rootLength + 1;
    // Only the few names that the sweep would take are kept.
    EntryNameSet spared;
    const auto spare = [&](const InstallEntry& entry) {
        char path[PathOps::kMaxPath];
        if (MakeEntryPath(m_installPath.c_str(), entry, path) != nullptr && std::strlen(path) > inside &&
            cavo_ContainerlessUpdate::SweepWouldTake(path + inside))
            spared.Add(path);
    };
    for (const InstallEntry* entry : m_work->m_entries) spare(*entry);
    // A file of the installed build stays until the commit, which may yet be rolled back.
    if (installed != nullptr && m_inPlace) {
        for (uint32_t i = 0; i < installed->m_numEntries; ++i) spare(installed->m_entries[i]);
    }
    cavo_ContainerlessUpdate::SweepTemporaryFiles(m_installPath.c_str(), &spared);
}

ResultCode ContainerLessClientUpdateImpl::CheckInstalledFiles(bool deleteCorrupt) {
    SweepLeftovers(nullptr);
    if (m_reporter != nullptr &&
        !m_reporter->OnProgress(clupdater::PROGRESS_FILES, nullptr, 0, m_work->m_totalBytes, 0, 0, 0))
        return E_CANCEL;
    ResultCode result = E_SUCCESS;
    uint64_t checked = 0;
    int count = 0;
    for (const InstallEntry* entry : m_work->m_entries) {
        if (m_cancelling) return E_CANCEL;
        char path[PathOps::kMaxPath];
        if (MakeEntryPath(m_installPath.c_str(), *entry, path) == nullptr) {
            result = E_FAILURE;
            continue;
        }
        const ReportStatus status = CheckLooseFile(path, *entry);
        if (status != REPORT_OK) {
            LogLooseFileStatus(status, path, *entry);
            result = E_FAILURE;
        }
        if (deleteCorrupt && !RepairReport(path, *entry, status)) return result;
        checked += entry->esize;
        if (m_reporter != nullptr && !m_reporter->OnProgress(clupdater::PROGRESS_FILES, entry->name.c_str(),
                                                             checked, m_work->m_totalBytes, 0, 0, ++count))
            return E_CANCEL;
    }
    return result;
}

ResultCode ContainerLessClientUpdateImpl::ScanInstalledBuild(PostWorkArray& postWork,
                                                             InstallManifest& installed,
                                                             EncodingTable* installedTable) {
    const EntryOrdering less = MakeEntryLess();
    const bool caseSensitive = IsCaseSensitiveFileSystem();
    const auto equal = [caseSensitive](const InstallEntry* a, const InstallEntry* b) {
        return caseSensitive ? EntryNameEqual(a, b) : EntryNameEqualNoCase(a, b);
    };
    const auto sortedList = [&](ContainerlessWork& list, bool stripVolatile) {
        list.Build(m_sourcePath.c_str(), installed, m_tags.c_str(), stripVolatile);
        std::vector<const InstallEntry*> entries = list.m_entries;
        std::stable_sort(entries.begin(), entries.end(), less);
        entries.erase(std::unique(entries.begin(), entries.end(), equal), entries.end());
        return entries;
    };
    ContainerlessWork stripped(m_earlyCleanup, false, false, false);
    const std::vector<const InstallEntry*> oldEntries = sortedList(stripped, true);
    std::vector<const InstallEntry*> newEntries = m_work->m_entries;
    std::stable_sort(newEntries.begin(), newEntries.end(), less);

    ResultCode result = E_SUCCESS;
    std::vector<const InstallEntry*> obsolete;
    std::set_difference(oldEntries.begin(), oldEntries.end(), newEntries.begin(), newEntries.end(),
                        std::back_inserter(obsolete), less);
    for (const InstallEntry* entry : obsolete) {
        char path[PathOps::kMaxPath];
        if (MakeEntryPath(m_sourcePath.c_str(), *entry, path) == nullptr) continue;
        struct stat status {};
        if (vtl_stat(path, &status) != 0) continue;
        if ((result = postWork.AddRemoval(path)) != E_SUCCESS) return result;
        m_work->m_removedBytes += static_cast<uint64_t>(status.st_size);
    }

    std::vector<uint8_t> bits((installed.m_tagSet.GetNumEntries() + 7) / 8 + 1);
    if (!installed.QueryEntries(bits.data(), "Volatile")) return E_SUCCESS;
    ContainerlessWork whole(m_earlyCleanup, false, false, false);
    const std::vector<const InstallEntry*> allEntries = sortedList(whole, false);
    std::vector<const InstallEntry*> volatileEntries;
    std::set_difference(allEntries.begin(), allEntries.end(), oldEntries.begin(), oldEntries.end(),
                        std::back_inserter(volatileEntries), less);
    for (const InstallEntry* entry : volatileEntries) {
        char path[PathOps::kMaxPath];
        if (MakeEntryPath(m_sourcePath.c_str(), *entry, path) == nullptr || !FileExists(path)) continue;
        uint8_t digest[16];
        if ((result = ContainerlessWork::StatAndHash(path, digest)) != E_SUCCESS) continue;
        Key eKey;
        if (installedTable == nullptr ||
            (result = ContainerlessWork::GetEKey(installedTable, Key(digest, 16), &eKey)) != E_SUCCESS)
            continue;
        m_localVolatileFiles[eKey] = LocalVolatileFile{Key(digest, 16), path};
    }
    return result;
}

bool ContainerLessClientUpdateImpl::IsCaseSensitiveFileSystem() {
    if (g_probeDone) return g_caseSensitive;
    char upper[PathOps::kMaxPath];
    char lower[PathOps::kMaxPath];
    if (PathOps::Combine(upper, m_installPath.c_str(), "FSCHECK.temp") == nullptr ||
        PathOps::Combine(lower, m_installPath.c_str(), "fscheck.temp") == nullptr)
        return g_caseSensitive;
    vtl::UniqueFd created(vtl_open(upper, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!created) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't create the file system check file - %s", upper);
        return g_caseSensitive;
    }
    created.Close();
    const bool sensitive = !vtl::UniqueFd(vtl_open(lower, O_RDONLY | O_CLOEXEC, 0));
    if (vtl_unlink(upper) != 0) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't delete the file system check file - %s", upper);
    }
    g_caseSensitive = sensitive;
    g_probeDone = true;
    return sensitive;
}

EntryOrdering ContainerLessClientUpdateImpl::MakeEntryLess() {
    return IsCaseSensitiveFileSystem() ? EntryOrdering(&EntryNameLess) : EntryOrdering(&EntryNameLessNoCase);
}

void ContainerLessClientUpdateImpl::WriteCleanupMarker(char* path, bool rollback) {
    if (PathOps::Combine(path, m_installPath.c_str(), "cleanup.marker") == nullptr) {
        path[0] = '\0';
        return;
    }
    const char* text = rollback ? "Rollback" : "Cleanup";
    if (!cavo_ContainerlessUpdate::WriteWholeFile(path, text, std::strlen(text))) {
        CAVO_LOG(LOG_ERROR, kCategory, "Couldn't create the marker file - %s", path);
    }
}

ResultCode ContainerLessClientUpdateImpl::FinishPostWork(PostWorkArray& postWork, bool cleanup) {
    CAVO_LOG(LOG_INFO, kCategory, cleanup ? "Cleanup" : "Rollback");
    char marker[PathOps::kMaxPath];
    WriteCleanupMarker(marker, !cleanup);
    const ResultCode result = cleanup ? postWork.Cleanup() : postWork.Rollback();
    if (marker[0] != '\0') vtl_unlink(marker);
    return result;
}

}  // namespace cavo
