// The types through which the containerless update's caller and its parts meet: the caller's parameter
// record, the update's public interface, the reporter that receives errors and progress, and their codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cavo/key.h"
#include "cavo/trust_anchors.h"

namespace vtl {
class Downloader;
class DownloadListener;
}  // namespace vtl

namespace cavo {

class InstallationInfo;

namespace clupdater {

// Codes of ContainerlessReporter::OnError; 5 is never reported.
enum ErrorCode : int {
    CLU_INIT_FAILED = 1,
    CLU_BUILD_CONFIG = 2,
    CLU_CDN_CONFIG = 3,
    CLU_ARCHIVE_GROUP = 4,
    CLU_INSTALL_MANIFEST = 6,
    CLU_ENCODING_TABLE = 7,
    CLU_INSTALL_IO_ERROR = 8,
    CLU_INSTALL_NOT_AVAILABLE = 9,
    CLU_INSTALL_FAILED = 10,
    CLU_CLEANUP_ROLLBACK = 11,
    CLU_CLEANUP_REPAIR = 12,
    CLU_KEY_RING = 13,
    CLU_INSTALL_MISSING_CRYPTKEY = 14,
    CLU_INSTALL_CAPACITY = 15,
    CLU_INSTALL_DISK_FULL = 16,
    // The install folder is locked by another update (E_BUSY): another copy of the caller is at work there,
    // which the caller tells its user as such rather than as a failure of its own.
    CLU_INSTALL_BUSY = 17,
};

// Codes of ContainerlessReporter::OnProgress, one per stage; 3 is never sent.
enum ProgressCode : int {
    PROGRESS_INIT = 1,  // start of a run or preparation; build-configuration downloads
    PROGRESS_CDN_CONFIG = 2,
    PROGRESS_ENCODING_TABLE = 4,    // of the installed and of the new build
    PROGRESS_INSTALL_MANIFEST = 5,  // of the installed and of the new build
    PROGRESS_PATCH_MANIFEST = 6,
    PROGRESS_CDN_ARCHIVES = 7,  // once per archive index: done = its number from 1, total = archives
    PROGRESS_PATCH_ARCHIVES = 8,
    PROGRESS_WORK_LIST = 9,
    PROGRESS_FILES = 10,
    PROGRESS_FILE_DOWNLOAD = 11,  // one file's download: done = bytes received, total = its size
    PROGRESS_FINISH = 12,         // done 0 before the cleanup or rollback, 1 after it
};

// The longest error message handed to OnError, without its terminator.
inline constexpr size_t kMaxErrorMessage = 199;

}  // namespace clupdater

// Implemented by the caller. Called from the update thread and from the downloader's network thread, possibly
// at the same time.
class ContainerlessReporter {
public:
    virtual ~ContainerlessReporter() = default;
    virtual void OnError(clupdater::ErrorCode code, const char* message) {
        (void)code;
        (void)message;
    }
    // False asks the update to stop. text may be null.
    virtual bool OnProgress(int code, const char* text, uint64_t done, uint64_t total, uint64_t downloadBytes,
                            uint64_t contentBytes, int count) {
        (void)code, (void)text, (void)done, (void)total, (void)downloadBytes, (void)contentBytes, (void)count;
        return true;
    }
    // An old file that the cleanup could not delete.
    virtual void OnCleanupWarning(const char* path) { (void)path; }
};

// The processors the process may run on, held to 1 to ContainerLessUpdateParams::kMaxFilesInFlight.
uint32_t DefaultFilesInFlight();

// The caller's record; the factory copies what it keeps.
struct ContainerLessUpdateParams {
    ContainerLessUpdateParams() = default;
    ~ContainerLessUpdateParams() = default;

    std::string
        sourcePath;  // the installed build's folder; the update is in place when it equals installPath
    std::string installPath;  // the folder that receives the build
    std::string branch;       // installation-info entry; empty selects the active one
    const InstallationInfo* installationInfo = nullptr;  // not owned; read during creation only
    std::string scutelleKeyPath;
    std::string keyRing;             // key-ring text; empty for none
    Key oldBuildConfig;              // empty for a first installation
    bool useTempForNew = true;       // true: new files under temporary names; false: old files set aside
    bool rollbackOnFailure = false;  // a failed file phase rolls back instead of committing what was done
    bool earlyCleanup = false;       // finish each file at once; free-space accounting of the work list
    bool quickCheck = false;
    bool trustUnchanged = false;
    bool downloaderOption = false;  // the created downloader's event analysis
    TrustAnchors trustAnchors;      // of the created downloader
    uint64_t maxExtraBytes = ~uint64_t{0};
    // Files of the file phase fetched and decoded at once, committed in the work list's order; 1 takes
    // them one after the other, and more than kMaxFilesInFlight take that many. Decoding is the slowest
    // stage and CPU work, so the default is one per processor the process may run on.
    static constexpr uint32_t kMaxFilesInFlight = 32;
    uint32_t filesInFlight = DefaultFilesInFlight();
    std::shared_ptr<vtl::DownloadListener> downloadListener;
    ContainerlessReporter* reporter = nullptr;  // not owned; null reports nothing
};

class IContainerLessClientUpdate {
public:
    virtual ~IContainerLessClientUpdate() = default;
    virtual bool Start() = 0;
    virtual void Cancel() = 0;
    // True while a run is in progress; *succeeded receives whether the last run succeeded.
    virtual bool IsRunning(bool* succeeded) = 0;
    virtual bool Prepare() = 0;
    virtual void Stop() = 0;
    virtual vtl::Downloader* GetDownloader() = 0;
};

}  // namespace cavo
