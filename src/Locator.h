// Where everything is: the program itself, the platform's, Agent and setup folders, the self-update
// copy, the patch service of a product, the locale and region to start with, the game UID, the folders
// whose permissions are repaired, the installed Agent's version, and the install media (a disc, a tome,
// the setup archive). Most answers are found on first use and kept.
//
// No lock: built on the main thread, then used by the Bootstrapper thread only. The window thread may
// call GetInstalledAgentVersion at any time; it reads only what construction set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/api/ZFile.h"

namespace Bootstrapper {

class InstallerCommandLine;
class Settings;
class StringTable;

enum InstallSource : int32_t { INSTALL_SOURCE_MEDIA = 0, INSTALL_SOURCE_NONE = 1 };
enum TomeKind : int32_t { TOME_KIND_NONE = 0, TOME_KIND_PLAIN = 1, TOME_KIND_E = 2 };

extern const char kLauncherDbName[];    // "Launcher.db"
extern const char kSetupDbName[];       // "Setup.db"
extern const char kSetupArchiveName[];  // "SetupWin.grv"
extern const char kPlatformName[];      // "Lumenhall"
extern const char kTomeName[];          // "Installer Tome 1.GRV"
extern const char kTomeEName[];         // "Installer Tome 1.GRVE"
extern const char kDiscIdName[];        // "disc.id"

// What the locator reads when it is built; the defaults are the program's own.
struct LocatorSources {
    LocatorSources();  // this program: its path, its command line, settings and string table

    std::string programPath;
    const InstallerCommandLine* commandLine = nullptr;
    Settings* settings = nullptr;
    const StringTable* strings = nullptr;
    // The region of the geo-IP service, asked when no other source named one.
    std::function<std::string()> geoIpRegion;
    bool setUpCrashReporting = true;
};

class Locator {
public:
    struct PermissionCheckFolder {
        std::string path;
        int32_t depth;
    };

    Locator();
    explicit Locator(const LocatorSources& sources);
    ~Locator();
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    const std::string& GetSelfUpdateDirectory();
    const std::string& GetSelfUpdateExecutable();
    // The self-update copy's build number (the fourth part of its version), 0 when it cannot be read.
    int32_t GetSelfUpdateBuild();
    // The patch service URL of product: the "patchurl" base as it stands, else one built from the region.
    std::string GetPatchUrl(const std::string& product);
    // The region in use; asks the geo-IP service while it is empty.
    const std::string& GetRegion();
    // The settings' product UID, with "_" and the selected locale for locale-specific UIDs; lower case.
    const std::string& GetGameUid();
    std::string GetLauncherDbPath();
    // The four-byte locale that the file holds, or "" (also for a longer or shorter file).
    std::string ReadLocaleFile(const std::string& path);
    std::string DetermineLauncherLocale();
    std::string DetermineRegion();
    bool FindPlatformDirBesideProgram(std::string& out);
    // The platform folder (depth -1) and the maker's shared data folder (depth 2), those that exist.
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders();
    // -1 without an Agent executable; else the highest build of its versioned copies in channels
    // (VersionChannel bits), 0 when there is none.
    int32_t GetInstalledAgentVersion(int32_t channels);
    // Stores a newly selected locale; the patch base and the game UID are built again on their next use.
    void SelectLocale(const std::string& locale);

    // Install media and the setup archive.
    bool IsDiscInstall(const std::string& folder);
    bool FindTome(const std::string& folder, std::string& path, int32_t& kind);
    // Fills install source, tome kind, disc install and media folder; only the first call does anything.
    void DetectInstallMedia();
    std::string LocateTome();
    std::string GetTomePath();
    bool TryOpenSetupArchive(const std::string& path, ZFileArchiveHandle& handle, std::string& openedPath);
    bool TryOpenSetupArchiveWithin(const std::string& tomePath, ZFileArchiveHandle& handle,
                                   std::string& openedPath);
    // The setup archive, opened on first need and kept; 0 when there is none.
    ZFileArchiveHandle GetSetupArchive();
    bool ReadLauncherDbFromArchive(ZFileArchiveHandle archive, std::string& text);
    bool SetupArchiveHasPlatformFolder();
    // The "majorinstallver" (or "expansion") value of the media folder's "Setup.db"; "" when none.
    std::string GetMajorInstallVersion();

    std::string m_programPath;
    std::string m_programFolder;
    std::string m_programFileName;
    ZFileArchiveHandle m_setupArchive = 0;
    std::string m_setupArchivePath;
    std::string m_platformFolder;
    std::string m_agentFolder;
    std::string m_setupFolder;
    std::string m_selfUpdateFolder;
    std::string m_selfUpdateExecutable;
    int32_t m_selfUpdateBuild = -1;
    std::string m_selectedLocale;
    std::string m_launcherLocale;
    std::string m_region;
    std::string m_initialRegion;
    std::string m_gameUid;
    std::string m_majorInstallVersion;
    std::string m_tomePath;
    int32_t m_installSource = INSTALL_SOURCE_NONE;
    std::string m_requestedTomePath;
    int32_t m_tomeKind = TOME_KIND_NONE;
    bool m_mediaDetected = false;
    std::string m_mediaFolder;
    bool m_discInstall = false;
    std::string m_processPath;
    std::string m_processFileName;
    std::string m_processFolder;
    std::string m_patchBaseUrl;
    std::string m_agentExecutable;
    bool m_processPathGiven = false;
    bool m_igrMode = true;
    std::string m_embeddedData;

private:
    const std::string& BaseFolder() const;

    const InstallerCommandLine& m_commandLine;
    Settings& m_settings;
    const StringTable& m_strings;
    std::function<std::string()> m_geoIpRegion;
    // A setup archive opened from within a tome: kept, so it is opened once and closed with the locator.
    ZFileArchiveHandle m_tomeSetupArchive = 0;
};

}  // namespace Bootstrapper
