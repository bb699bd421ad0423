#include "BootstrapServices.h"

#include <cstring>
#include <filesystem>

#include "Bootstrap.h"
#include "BootstrapperAnalytics.h"
#include "CommandLine.h"
#include "CrashReporting.h"
#include "FileVersion.h"
#include "InstallerCommandLine.h"
#include "PermissionRepair.h"
#include "Settings.h"
#include "SystemQueries.h"
#include "base/File.h"
#include "base/Log.h"
#include "base/Process.h"

namespace Bootstrapper {

// --- The real system ------------------------------------------------------------------------------------

bool SystemServices::GetFreeSpace(const std::string& path, uint64_t* bytes) {
    return Quillmar::File::GetFreeSpace(path.c_str(), bytes);
}

bool SystemServices::CountOthersByName(const std::string& exeName, int* count) {
    return Quillmar::Process::CountOthersByName(exeName.c_str(), count);
}

bool SystemServices::IsRunningAsAdmin() { return ::IsRunningAsAdmin(); }

bool SystemServices::IsSecondaryLogonEnabled() { return ::IsSecondaryLogonEnabled(); }

// Elevation always goes through the elevator, which declines when it cannot ask.
bool SystemServices::IsUserAccountControlOn() { return true; }

bool SystemServices::RepairPermissions(const std::string& path, int32_t depth, bool elevated) {
    return ::RepairPermissions(path, depth, elevated, {});
}

bool SystemServices::RemoveAgentDebuggerValue() { return ::RemoveAgentDebuggerValue(); }

bool SystemServices::GetFileBuild(const std::string& path, int32_t* build) {
    FileVersion version;
    if (!GetFileVersion(path, &version)) return false;
    *build = version.parts[3];
    return true;
}

std::string SystemServices::GetExecutablePath() {
    char path[4096] = {};
    return Quillmar::Process::GetExecutablePath(path, sizeof(path)) ? path : "";
}

std::string SystemServices::ReadEmbeddedText() { return ::ReadEmbeddedText(); }

std::string SystemServices::MakeSessionHash() {
    char hash[32] = {};
    ::MakeSessionHash(hash, sizeof(hash));
    return hash;
}

void SystemServices::InstallCrashContext(const std::string& agentFolder, int32_t build) {
    SetUpCrashReporting(agentFolder, build);
}

namespace {

// --- Stand-ins for the neighbours that are not part of this program yet ------------------------------

std::string CommonFolder(const std::string& name) {
    char base[4096] = {};
    if (!Quillmar::Process::GetCommonAppDataPath(base, sizeof(base))) return std::string();
    return CombinePath(CombinePath(base, "Quillmar"), name);
}

// Where things are, from the command line, the settings and the common application-data folder.
class CommandLineLocator : public BootstrapLocator {
public:
    explicit CommandLineLocator(const InstallerCommandLine& commandLine) : m_options(commandLine.m_values) {
        char path[4096] = {};
        if (Quillmar::Process::GetExecutablePath(path, sizeof(path))) m_programPath = path;
        const size_t slash = m_programPath.find_last_of("/\\");
        m_programDirectory = slash == std::string::npos ? std::string() : m_programPath.substr(0, slash);
        m_programFileName = slash == std::string::npos ? m_programPath : m_programPath.substr(slash + 1);
        m_platformDirectory = !m_options.m_vorndir.empty() ? m_options.m_vorndir : CommonFolder("Lumenhall");
        m_agentDirectory = !m_options.m_agentdir.empty() ? m_options.m_agentdir : CommonFolder("Agent");
        m_selfUpdateDirectory = !m_options.m_setupdir.empty() ? m_options.m_setupdir : CommonFolder("Setup");
        m_region = !m_options.m_region.empty() ? m_options.m_region : GetSettings().DefaultRegion;
        m_launcherLocale = m_options.m_lang;
    }
    std::string ProgramPath() const override { return m_programPath; }
    std::string ProgramDirectory() const override { return m_programDirectory; }
    std::string ProgramFileName() const override { return m_programFileName; }
    std::string ProcessPath() const override { return m_options.m_processpath; }
    std::string PlatformDirectory() const override { return m_platformDirectory; }
    std::string AgentDirectory() const override { return m_agentDirectory; }
    std::string AgentExecutable() const override { return CombinePath(m_agentDirectory, "Agent.exe"); }
    bool IsIgr() const override { return !m_options.m_vorndir.empty(); }
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders() override {
        std::vector<PermissionCheckFolder> folders;
        std::error_code ignored;
        if (std::filesystem::is_directory(m_platformDirectory, ignored))
            folders.push_back({m_platformDirectory, -1});
        return folders;
    }
    std::string GetSelfUpdateDirectory() override { return m_selfUpdateDirectory; }
    std::string GetSelfUpdateExecutable() override {
        return CombinePath(m_selfUpdateDirectory, m_programFileName);
    }
    int32_t GetSelfUpdateBuild() override {
        FileVersion version;
        return GetFileVersion(GetSelfUpdateExecutable(), &version) ? version.parts[3] : 0;
    }
    int32_t GetInstalledAgentVersion(int32_t channels) override {
        std::unique_ptr<VersionSearch> search = CreateVersionSearch(channels);
        std::strncpy(search->baseName, "Agent", sizeof(search->baseName) - 1);
        FindVersionedExecutable(*search, AgentExecutable().c_str());
        return search->best ? search->best->version : -1;
    }
    std::string GetRegion() override { return m_region; }
    std::string InitialRegion() const override { return m_options.m_region; }
    std::string GetGameUid() override { return GetProductUid(); }
    std::string LauncherLocale() const override { return m_launcherLocale; }
    std::string SelectedLocale() const override { return m_selectedLocale; }
    void SetSelectedLocale(const std::string& locale) override { m_selectedLocale = locale; }
    void DetectInstallMedia() override {}
    int32_t InstallSource() const override { return m_options.m_tomepath.empty() ? 1 : 0; }
    std::string GetTomePath() override { return m_options.m_tomepath; }
    std::string MediaDirectory() const override { return m_options.m_mediadir; }
    void SetEmbeddedData(const std::string& text) override { m_embeddedData = text; }

private:
    const InstallerCommandLine::Values& m_options;
    std::string m_programPath, m_programDirectory, m_programFileName;
    std::string m_platformDirectory, m_agentDirectory, m_selfUpdateDirectory;
    std::string m_region, m_launcherLocale, m_selectedLocale, m_embeddedData;
};

class NoTelemetry : public TelemetryParser {
public:
    void ParseLogLine(const std::string&) override {}
};

// The program's analytics events. They are sent only while an analytics manager exists; without one
// the error reports are still logged.
class ProgramAnalytics : public AnalyticsService {
public:
    void SetClientId(const std::string& id) override { BootstrapperAnalytics::SetClientId(id); }
    void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                      const std::string& session, bool igr, bool setup, const std::string& gameUid) override {
        BootstrapperAnalytics::StartSession(sendSessionGenerate, locale, region, session, igr, setup,
                                            gameUid);
    }
    void ReportSelfPatch(int32_t newBuild) override { BootstrapperAnalytics::ReportSelfPatch(newBuild); }
    void ReportError(int32_t kind, const std::string& error, const std::string& info) override {
        BootstrapperAnalytics::ReportError(static_cast<BootstrapperAnalytics::ErrorKind>(kind), error, info);
    }
    void SetBootstrapperState(const std::string& name) override {
        BootstrapperAnalytics::SetCurrentStateName(name);
    }
    std::unique_ptr<TelemetryParser> CreateTelemetryParser(const std::string&) override {
        return std::make_unique<NoTelemetry>();
    }
};

// A product that finds no remote version and downloads nothing.
class OfflineProduct : public ProductDriver {
public:
    explicit OfflineProduct(const ProductInfo& info) : m_currentVersion(info.currentVersion) {}
    void SyncWithRemote(const ProgressCallback&) override {}
    bool Download(const ProgressCallback&) override { return false; }
    void CancelAll() override {}
    int32_t CurrentVersion() const override { return m_currentVersion; }
    int32_t RemoteBuildId() const override { return 0; }

private:
    int32_t m_currentVersion;
};

// Ends the run where the Agent would take over.
class NoAgentStates : public AgentStates {
public:
    void Run(Bootstrap& bootstrap, int32_t state) override {
        VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "No Agent client for " << StateName(state);
        bootstrap.m_nextState = Bootstrap::STATE_EXITING;
    }
    void ResetAgentUpdateRequest() override {}
};

}  // namespace

void CompleteServices(BootstrapServices& services) {
    if (!services.commandLine) services.commandLine = &g_installerCommandLine;
    if (!services.locator) services.locator = std::make_shared<CommandLineLocator>(*services.commandLine);
    if (!services.analytics) services.analytics = std::make_shared<ProgramAnalytics>();
    if (!services.agentStates) services.agentStates = std::make_shared<NoAgentStates>();
    if (!services.system) services.system = std::make_shared<SystemServices>();
    if (!services.productFactory)
        services.productFactory = [](const ProductInfo& info, std::unique_ptr<ProductConfigParser>,
                                     ProductErrorCallback) -> std::unique_ptr<ProductDriver> {
            return std::make_unique<OfflineProduct>(info);
        };
}

}  // namespace Bootstrapper
