/*
 * Supplies the default implementation behind each service interface that the state machine works
 * through. The system queries forward to free functions of the program and its base library, the
 * locator calls go to one Locator object held by an adapter, and the analytics calls go to the
 * BootstrapperAnalytics functions. CompleteServices ties them together: it fills the empty members
 * of a service set in dependency order, since the locator is built from the command line, and the
 * Agent states and the product factory from the locator. Members that the caller has already set
 * are left as they are, so a test can replace one service and keep the defaults for the rest.
 */
#include "BootstrapServices.h"

#include <cstring>
#include <filesystem>

#include "AgentClientStates.h"
#include "Bootstrap.h"
#include "BootstrapperAnalytics.h"
#include "CavoProduct.h"
#include "CommandLine.h"
#include "CrashReporting.h"
#include "FileVersion.h"
#include "InstallerCommandLine.h"
#include "Locator.h"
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

bool SystemServices::CountOthersByName(const std::string& exeName, int* count,
                                       std::vector<Quillmar::Process::ProcessInfo>* found) {
    return Quillmar::Process::CountOthersByName(exeName.c_str(), count, found);
}

// The leading :: matters here and in the forwarders below that share their name with a free
// function. Without it the name would resolve to this member, which would call itself without end.
bool SystemServices::IsRunningAsAdmin() { return ::IsRunningAsAdmin(); }

bool SystemServices::IsSecondaryLogonEnabled() { return ::IsSecondaryLogonEnabled(); }

// Elevation goes through the elevator: without one that can ask (no pkexec) there is none to be had,
// as with user account control off.
bool SystemServices::IsUserAccountControlOn() { return Quillmar::Process::IsElevationAvailable(); }

bool SystemServices::RepairPermissions(const std::string& path, int32_t depth, bool elevated) {
    return ::RepairPermissions(path, depth, elevated, {});
}

bool SystemServices::RemoveAgentDebuggerValue() { return ::RemoveAgentDebuggerValue(); }

// On failure *build is left untouched, so callers must test the result before using it. For a file
// version of 2.4.1.3070 the build is 3070, the element at index 3.
bool SystemServices::GetFileBuild(const std::string& path, int32_t* build) {
    FileVersion version;
    if (!GetFileVersion(path, &version)) return false;
    *build = version.parts[3];
    return true;
}

// Returns an empty string when the path cannot be determined. The local buffer is copied into the
// returned string before it goes out of scope.
std::string SystemServices::GetExecutablePath() {
    char path[Quillmar::File::kMaxPath] = {};
    return Quillmar::Process::GetExecutablePath(path, sizeof(path)) ? path : "";
}

std::string SystemServices::ReadEmbeddedText() { return ::ReadEmbeddedText(); }

std::string SystemServices::MakeSessionHash() {
    // Zero-filled, so the buffer reads as an empty string if nothing is written to it. The
    // terminator must fit too, which limits the hash to 31 characters.
    char hash[32] = {};
    ::MakeSessionHash(hash, sizeof(hash));
    return hash;
}

void SystemServices::InstallCrashContext(const std::string& agentFolder, int32_t build) {
    SetUpCrashReporting(agentFolder, build);
}

namespace {

// --- Stand-ins for the neighbours that are not part of this program yet ------------------------------

// The program's locator as the state machine asks it.
class LocatorBridge : public BootstrapLocator {
public:
    // Only the command line is set; the other sources keep the defaults of LocatorSources.
    explicit LocatorBridge(const InstallerCommandLine& commandLine) {
        LocatorSources sources;
        sources.commandLine = &commandLine;
        m_locator = std::make_shared<Locator>(sources);
    }
    std::string ProgramPath() const override { return m_locator->m_programPath; }
    std::string ProgramDirectory() const override { return m_locator->m_programFolder; }
    std::string ProgramFileName() const override { return m_locator->m_programFileName; }
    std::string ProcessPath() const override { return m_locator->m_processPath; }
    std::string PlatformDirectory() const override { return m_locator->m_platformFolder; }
    std::string AgentDirectory() const override { return m_locator->m_agentFolder; }
    std::string AgentExecutable() const override { return m_locator->m_agentExecutable; }
    bool IsIgr() const override { return m_locator->m_igrMode; }
    // Copies each entry into the interface's own struct, so users of the interface need not know
    // Locator's type. The depth passes through unchanged, including -1 for unlimited.
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders() override {
        std::vector<PermissionCheckFolder> folders;
        for (const Locator::PermissionCheckFolder& folder : m_locator->GetPermissionCheckFolders())
            folders.push_back({folder.path, folder.depth});
        return folders;
    }
    std::string GetSelfUpdateDirectory() override { return m_locator->GetSelfUpdateDirectory(); }
    std::string GetSelfUpdateExecutable() override { return m_locator->GetSelfUpdateExecutable(); }
    int32_t GetSelfUpdateBuild() override { return m_locator->GetSelfUpdateBuild(); }
    int32_t GetInstalledAgentVersion(int32_t channels) override {
        return m_locator->GetInstalledAgentVersion(channels);
    }
    std::string GetRegion() override { return m_locator->GetRegion(); }
    std::string InitialRegion() const override { return m_locator->m_initialRegion; }
    std::string GetGameUid() override { return m_locator->GetGameUid(); }
    std::string LauncherLocale() const override { return m_locator->m_launcherLocale; }
    std::string SelectedLocale() const override { return m_locator->m_selectedLocale; }
    // Goes through SelectLocale instead of writing m_selectedLocale, because the interface
    // promises that values depending on the locale are dropped along with the change.
    void SetSelectedLocale(const std::string& locale) override { m_locator->SelectLocale(locale); }
    void DetectInstallMedia() override { m_locator->DetectInstallMedia(); }
    int32_t InstallSource() const override { return m_locator->m_installSource; }
    std::string GetTomePath() override { return m_locator->GetTomePath(); }
    std::string MediaDirectory() const override { return m_locator->m_mediaFolder; }
    void SetEmbeddedData(const std::string& text) override { m_locator->m_embeddedData = text; }
    std::string EmbeddedData() const override { return m_locator->m_embeddedData; }
    std::string ProcessDirectory() const override { return m_locator->m_processFolder; }
    std::string GetPatchUrl(const std::string& product) override { return m_locator->GetPatchUrl(product); }
    bool IsDiscInstall() const override { return m_locator->m_discInstall; }
    int32_t TomeKind() const override { return m_locator->m_tomeKind; }
    std::string GetMajorInstallVersion() override { return m_locator->GetMajorInstallVersion(); }
    // The call comes first for its effect on the locator, and its result is not used; the path is
    // read from the field afterwards. Reading the field alone could return a path that has not
    // been looked up yet.
    std::string SetupArchivePath() override {
        m_locator->GetSetupArchive();
        return m_locator->m_setupArchivePath;
    }
    bool SetupArchiveHasPlatformFolder() override { return m_locator->SetupArchiveHasPlatformFolder(); }

private:
    std::shared_ptr<Locator> m_locator;
};

// Discards each line. It gives callers a real object to call, so they need no null check when
// telemetry is not parsed.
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
    // The interface carries the kind as a plain integer, so its header does not depend on the
    // analytics enum. The cast does no range check: kind must be a value of ErrorKind.
    void ReportError(int32_t kind, const std::string& error, const std::string& info) override {
        BootstrapperAnalytics::ReportError(static_cast<BootstrapperAnalytics::ErrorKind>(kind), error, info);
    }
    void SetBootstrapperState(const std::string& name) override {
        BootstrapperAnalytics::SetCurrentStateName(name);
    }
    // The default fields are ignored, so the Bootstrapper and the Agent get the same kind of
    // parser.
    std::unique_ptr<TelemetryParser> CreateTelemetryParser(const std::string&) override {
        return std::make_unique<NoTelemetry>();
    }
};

}  // namespace

// The order of the steps matters: the command line is dereferenced for the locator, and both are
// handed to the Agent states. Calling it again on a completed set changes nothing.
void CompleteServices(BootstrapServices& services) {
    if (!services.commandLine) services.commandLine = &g_installerCommandLine;
    // A locator supplied by the caller is kept even if it was built from another command line; the
    // two are not compared.
    if (!services.locator) services.locator = std::make_shared<LocatorBridge>(*services.commandLine);
    if (!services.analytics) services.analytics = std::make_shared<ProgramAnalytics>();
    // Shares ownership of the locator, so the states and the rest of the program see the same
    // selected locale and embedded data.
    if (!services.agentStates)
        services.agentStates = std::make_shared<AgentClientStates>(services.locator, *services.commandLine);
    if (!services.system) services.system = std::make_shared<SystemServices>();
    // Settings are touched only when the default factory is needed, so a caller with its own
    // factory does not cause them to be loaded here.
    if (!services.productFactory) {
        Settings& settings = GetSettings();
        // Must precede the factory, which is given the certificate authority file and folder from
        // the settings as they stand at this moment.
        if (!settings.Initialized) settings.Init();
        services.productFactory =
            MakeCavoProductFactory(services.locator, {settings.TrustCaFile, settings.TrustCaDir});
    }
}

}  // namespace Bootstrapper
