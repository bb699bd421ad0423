// The record of one containerless update's state: what the factory copies from the parameters and the
// installation info, and what the run keeps between its steps. The update object derives from it.
// m_finished, m_succeeded and m_cancelling are written by one thread and read by others; everything else
// belongs to the update's owning thread during creation and to the update thread while a run is in progress.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cavo/buildconfig.h"
#include "cavo/containerlessupdate_params.h"
#include "cavo/containerlessupdate_worklist.h"
#include "cavo/downloadutil.h"
#include "cavo/key.h"
#include "cavo/keyring.h"
#include "cavo/scutellekey.h"
#include "cavo/staticarchiveindexgroup.h"
#include "qmr/atomic_ref_count_base.h"

namespace cavo_ContainerlessUpdate {
class FileProgress;
}

namespace cavo {

// A local file of the installed build's volatile entries.
struct LocalVolatileFile {
    Key contentKey;
    std::string path;
};

struct ContainerLessClientUpdateState {
    std::thread m_thread;
    std::atomic<bool> m_finished{true};
    std::atomic<bool> m_succeeded{false};
    std::atomic<bool> m_cancelling{false};
    std::string m_sourcePath;
    std::string m_installPath;
    std::string m_cdnPath;
    std::string m_scutelleKeyPath;
    std::string m_scutelleKeyName;
    std::string m_keyRingText;
    KeyRing m_keyRing;
    Key m_oldBuildConfigKey;
    Key m_buildConfigKey;
    Key m_cdnConfigKey;
    std::string m_tags;
    bool m_useTempForNew = true;
    bool m_rollbackOnFailure = false;
    bool m_earlyCleanup = false;
    bool m_quickCheck = false;
    bool m_trustUnchanged = false;
    uint64_t m_maxExtraBytes = ~uint64_t{0};
    uint32_t m_filesInFlight = 4;
    ContainerlessReporter* m_reporter = nullptr;
    // During the file phase: its progress, which is then m_reporter too and takes its downloads' bytes.
    cavo_ContainerlessUpdate::FileProgress* m_fileProgress = nullptr;
    bool m_inPlace = false;
    std::shared_ptr<vtl::Downloader> m_downloader;
    std::unique_ptr<ScutelleCoder> m_scutelleCoder;
    qmr::intrusive_ptr<StaticArchiveIndexGroup> m_cdnArchiveGroup;
    qmr::intrusive_ptr<StaticArchiveIndexGroup> m_patchArchiveGroup;
    std::map<Key, LocalVolatileFile> m_localVolatileFiles;  // by encoded key
    std::unique_ptr<DownloadSetup> m_downloadSetup;
    BuildConfig m_buildConfig;
    std::unique_ptr<ContainerlessWork> m_work;
};

}  // namespace cavo
