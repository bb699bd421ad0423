/*
 * Works out the program's folders, locale and region from the command line, the settings, the disk
 * and the registry. Construction follows a fixed order because each step feeds later ones: the
 * process path decides the base folder, which guides the search for the platform folder, from
 * which the Agent and setup folders follow by default; locale and region come last. The
 * self-update, patch URL, region and game UID getters compute on first use and keep the result in
 * a member, where an empty string, or -1 for the build, means not yet known. SelectLocale resets
 * what a new locale makes stale.
 */
#include "Locator.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "CommandLine.h"
#include "CrashReporting.h"
#include "FileText.h"
#include "FileVersion.h"
#include "GeoIp.h"
#include "InstallerCommandLine.h"
#include "PatchUrl.h"
#include "ProductConfig.h"
#include "Settings.h"
#include "StringTable.h"
#include "SystemQueries.h"
#include "base/File.h"
#include "base/Process.h"
#include "base/String.h"
#include "platform/folder_owner.h"

namespace Bootstrapper {

namespace File = Quillmar::File;

const char kLauncherDbName[] = "Launcher.db";
const char kSetupDbName[] = "Setup.db";
const char kSetupArchiveName[] = "SetupWin.grv";
const char kPlatformName[] = "Lumenhall";
const char kTomeName[] = "Installer Tome 1.GRV";
const char kTomeEName[] = "Installer Tome 1.GRVE";
const char kDiscIdName[] = "disc.id";

namespace {

// Failure gives "", which callers take as "no shared folder" and must test before joining a name
// to it.
std::string CommonAppDataFolder() {
    char folder[File::kMaxPath];
    return Quillmar::Process::GetCommonAppDataPath(folder, sizeof folder) ? folder : "";
}

void SplitFolderAndName(const std::string& path, std::string& folder, std::string& name) {
    char dir[File::kMaxPath];
    char file[File::kMaxPath];
    Quillmar::String::SplitPath(path.c_str(), dir, sizeof dir, file, sizeof file);
    folder = dir;
    name = file;
}

}  // namespace

// If the executable's path cannot be read, programPath stays empty. The lambda puts the geo-IP
// lookup off until GetRegion needs it.
LocatorSources::LocatorSources()
    : commandLine(&g_installerCommandLine),
      settings(&GetSettings()),
      strings(&GetStringTable()),
      geoIpRegion([] { return GetGeoIpInfo().region; }) {
    char path[File::kMaxPath];
    if (Quillmar::Process::GetExecutablePath(path, sizeof path)) programPath = path;
}

Locator::Locator() : Locator(LocatorSources()) {}

// The three pointers must not be null, and what they point at must outlive the locator, which
// keeps references. geoIpRegion is copied and may be empty.
Locator::Locator(const LocatorSources& sources)
    : m_commandLine(*sources.commandLine),
      m_settings(*sources.settings),
      m_strings(*sources.strings),
      m_geoIpRegion(sources.geoIpRegion) {
    if (!m_settings.Initialized) m_settings.Init();
    const InstallerCommandLine::Values& options = m_commandLine.m_values;

    m_programPath = sources.programPath;
    SplitFolderAndName(m_programPath, m_programFolder, m_programFileName);
    // A folder "/opt/app \" loses the backslash, then the space, and becomes "/opt/app"; a forward
    // slash at the end would stay.
    while (!m_programFolder.empty() && (m_programFolder.back() == ' ' || m_programFolder.back() == '\t' ||
                                        m_programFolder.back() == '\\'))
        m_programFolder.pop_back();

    m_requestedTomePath = options.m_tomepath;
    m_mediaFolder = options.m_mediadir;
    m_patchBaseUrl = options.m_patchurl;
    m_processPath = options.m_processpath;
    // Has to precede the platform search and the locale lookup, which both go through BaseFolder.
    if (!m_processPath.empty()) {
        SplitFolderAndName(m_processPath, m_processFolder, m_processFileName);
        m_processPathGiven = true;
    }

    m_platformFolder = options.m_vorndir;
    // A folder given with "vorndir" skips the search, and m_igrMode then keeps its initial true.
    if (m_platformFolder.empty()) {
        m_igrMode = FindPlatformDirBesideProgram(m_platformFolder);
        // Run as root, the program takes a platform folder beside itself (and the Agent it would start
        // from there) only when no other user could have put it there.
        if (m_igrMode && ::IsRunningAsAdmin() && !platform::OnlyOwnersCanChange(m_platformFolder, 0)) {
            // Drops the find so that the block below picks the default folder, as if the search
            // had failed.
            m_igrMode = false;
            m_platformFolder.clear();
        }
        if (!m_igrMode) {
            // Without a known shared data folder the platform folder lies beside the program.
            const std::string shared = CommonAppDataFolder();
            m_platformFolder = CombinePath(shared.empty() ? BaseFolder() : shared, kPlatformName);
        }
    }
    m_agentFolder = options.m_agentdir.empty() ? CombinePath(m_platformFolder, "Agent") : options.m_agentdir;
    m_setupFolder = options.m_setupdir.empty() ? CombinePath(m_platformFolder, "Setup") : options.m_setupdir;
    if (sources.setUpCrashReporting) SetUpCrashReporting(m_agentFolder, kBootstrapperBuild);
    m_agentExecutable = CombinePath(m_agentFolder, "Agent.exe");
    System_Grevo::SetRepairDisabled(true);

    const std::string launcherLocale = DetermineLauncherLocale();
    // Only a locale that the string table knows is kept, under the record's own name; otherwise
    // m_launcherLocale stays empty.
    if (!launcherLocale.empty()) {
        if (const LocaleRecord* record = m_strings.FindLocaleRecord(launcherLocale.c_str()))
            m_launcherLocale = record->name;
    }
    // This does not ask the geo-IP service, so the result may be empty. GetRegion can fill
    // m_region later but leaves m_initialRegion alone.
    m_initialRegion = DetermineRegion();
    m_region = m_initialRegion;
}

Locator::~Locator() {
    if (m_setupArchive != 0) ZFileCloseArchive(m_setupArchive);
    if (m_tomeSetupArchive != 0) ZFileCloseArchive(m_tomeSetupArchive);
}

const std::string& Locator::BaseFolder() const {
    return m_processPathGiven ? m_processFolder : m_programFolder;
}

// Writes out only when it returns true.
bool Locator::FindPlatformDirBesideProgram(std::string& out) {
    char base[File::kMaxPath];
    Quillmar::String::CopyWithSlashes(BaseFolder().c_str(), base, sizeof base);
    const std::string appsDir = std::string("/Apps/") + kPlatformName;
    if (const char* match = Quillmar::String::FindLastPlatformAppsDir(base)) {
        // With base "/games/Apps/Lumenhall/Agent" and the match at offset 6, root is "/games"; if
        // "/games/.agent.db" exists, out becomes "/games/Apps/Lumenhall".
        const std::string root(base, static_cast<size_t>(match - base));
        if (IsFile(CombinePath(root, ".agent.db"))) {
            out = root + appsDir;
            return true;
        }
    }
    // Without the Agent's database above it, a platform folder counts only right beside the program.
    const std::string beside = CombinePath(base, appsDir);
    if (IsDirectory(beside)) {
        out = beside;
        return true;
    }
    return false;
}

const std::string& Locator::GetSelfUpdateDirectory() {
    if (m_selfUpdateFolder.empty()) {
        const std::string product = m_settings.IsSuperstrapper ? "super.strapper" : m_settings.ProductCode;
        // Product code "ABC" with command-line version 2 gives "abc_2"; a superstrapper gives
        // "super.strapper_2" whatever its product code.
        const std::string name =
            boost::algorithm::to_lower_copy(product + "_" + std::to_string(m_commandLine.m_cmdVersion));
        m_selfUpdateFolder = CombinePath(m_setupFolder, name);
    }
    return m_selfUpdateFolder;
}

const std::string& Locator::GetSelfUpdateExecutable() {
    if (m_selfUpdateExecutable.empty())
        m_selfUpdateExecutable = CombinePath(GetSelfUpdateDirectory(), m_settings.BaseSetupName + ".exe");
    return m_selfUpdateExecutable;
}

int32_t Locator::GetSelfUpdateBuild() {
    // An unreadable version is kept as 0, not -1, so a copy that appears after the first call is
    // not noticed.
    if (m_selfUpdateBuild == -1) {
        int32_t parts[4];
        m_selfUpdateBuild = ReadFileVersionInfo(GetSelfUpdateExecutable().c_str(), parts) ? parts[3] : 0;
    }
    return m_selfUpdateBuild;
}

std::string Locator::GetPatchUrl(const std::string& product) {
    // With no region known the base falls back to the default region, and it then stays until
    // SelectLocale, even if GetRegion finds a region meanwhile.
    if (m_patchBaseUrl.empty()) m_patchBaseUrl = BuildPatchBaseUrl(GetRegion());
    return BuildPatchUrl(m_patchBaseUrl, product);
}

const std::string& Locator::GetRegion() {
    if (m_region.empty() && m_geoIpRegion) {
        const std::string region = m_geoIpRegion();
        // The reply becomes part of a host name, so an invalid one is dropped; m_region stays
        // empty and the next call asks again.
        if (IsValidRegion(region)) m_region = region;
    }
    return m_region;
}

const std::string& Locator::GetGameUid() {
    if (m_gameUid.empty()) {
        std::string uid = m_settings.ProductUid;
        // UID "Foo" with locale "enUS" ends as "foo_enus", so the locale must be selected before
        // the first call.
        if (m_settings.HasLocaleSpecificUid) uid += "_" + m_selectedLocale;
        m_gameUid = boost::algorithm::to_lower_copy(uid);
    }
    return m_gameUid;
}

void Locator::SelectLocale(const std::string& locale) {
    m_selectedLocale = locale;
    // A base given with "patchurl" stands: the first locale choice of every run would otherwise drop it.
    m_patchBaseUrl = m_commandLine.m_values.m_patchurl;
    // GetGameUid rebuilds only an empty value; without this the UID would keep the previous
    // locale.
    m_gameUid.clear();
}

std::string Locator::GetLauncherDbPath() { return CombinePath(BaseFolder(), kLauncherDbName); }

std::string Locator::ReadLocaleFile(const std::string& path) {
    // A file holding "enUS" and a line break yields five bytes and is therefore rejected.
    std::string text;
    // One byte more than a locale tells a longer file from one of exactly four bytes.
    if (!IsFile(path) || !ReadFileText(path, 5, text) || text.size() != 4) return std::string();
    return text;
}

// The first source with an answer wins: option, launcher database on disk, setup archive, settings
// default, game folder, registry. The constructor calls this, so the media and process path
// members must be set by then.
std::string Locator::DetermineLauncherLocale() {
    const InstallerCommandLine::Values& options = m_commandLine.m_values;
    if (!options.m_lang.empty()) return options.m_lang;
    std::string locale;
    if (m_settings.IsSuperstrapper) {
        locale = ReadLocaleFile(CombinePath(options.m_gamepath, kLauncherDbName));
        if (!locale.empty()) return locale;
    }
    locale = ReadLocaleFile(GetLauncherDbPath());
    if (!locale.empty()) return locale;
    if (ZFileArchiveHandle archive = GetSetupArchive()) {
        if (ReadLauncherDbFromArchive(archive, locale) && !locale.empty()) return locale;
    }
    if (!m_settings.DefaultLocale.empty()) return m_settings.DefaultLocale;
    // The archive attempt may have left text behind; the game lookup starts from an empty string.
    locale.clear();
    const std::string gameFolder = options.m_gamepath.empty() ? BaseFolder() : options.m_gamepath;
    if (m_settings.DetermineGameLocale(gameFolder, locale) && !locale.empty()) return locale;
    std::string stored;
    if (ReadUserRegistryString("Launcher", "Locale", stored) && stored.size() == 4) return stored;
    return std::string();
}

// An invalid value counts as absent: "europe" has six letters, so the settings' default is tried
// next.
std::string Locator::DetermineRegion() {
    const InstallerCommandLine::Values& options = m_commandLine.m_values;
    if (IsValidRegion(options.m_region)) return options.m_region;
    if (IsValidRegion(m_settings.DefaultRegion)) return m_settings.DefaultRegion;
    // The language implies a region only when a process path came without a "cmdver" of 1 or more;
    // an absent "cmdver" reads as 0.
    if (!options.m_lang.empty() && m_processPathGiven && options.m_cmdver < 1) {
        const LocaleRecord* record = m_strings.FindLocaleRecord(options.m_lang.c_str());
        if (record && IsValidRegion(record->region)) return record->region;
    }
    return std::string();
}

std::vector<Locator::PermissionCheckFolder> Locator::GetPermissionCheckFolders() {
    std::vector<PermissionCheckFolder> folders;
    const std::string shared = CommonAppDataFolder();
    // RepairPermissions takes -1 as the whole tree. From 2, children are visited at 1 and
    // grandchildren at 0, where a folder is checked but entered only if it was repaired.
    const PermissionCheckFolder candidates[] = {
        {m_platformFolder, -1},
        {shared.empty() ? std::string() : CombinePath(shared, "Quillmar"), 2},
    };
    for (const PermissionCheckFolder& folder : candidates)
        if (!folder.path.empty() && File::GetFileType(folder.path.c_str()) != File::FILE_TYPE_NONE)
            folders.push_back(folder);
    return folders;
}

int32_t Locator::GetInstalledAgentVersion(int32_t channels) {
    if (File::GetFileType(m_agentExecutable.c_str()) == File::FILE_TYPE_NONE) return -1;
    std::unique_ptr<VersionSearch> search = CreateVersionSearch(channels);
    if (!search) return 0;
    FindVersionedExecutable(*search, m_agentExecutable.c_str());
    // A version of zero or less becomes 0, which keeps -1 for a missing executable.
    return search->best && search->best->version > 0 ? search->best->version : 0;
}

}  // namespace Bootstrapper
