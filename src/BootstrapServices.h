// What the state machine needs of its neighbours, each behind an interface of its own: the window's
// controller, the locator, the update-client products, analytics, the Agent and client states, and the
// system. The bootstrap object gets one set of them at construction; tests hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProductConfig.h"
#include "StateMachine.h"
#include "base/Process.h"

namespace Bootstrapper {

class Bootstrap;
class InstallerCommandLine;

// The controller as the state machine sees it. Every call may come from the Bootstrapper thread.
class BootstrapController {
public:
    virtual ~BootstrapController() = default;
    // The user closed the window: the state machine ends without an exception.
    virtual bool IsQuitRequested() const = 0;
    // Moves the progress bar to fraction (0.0 to 1.0) of zone (a ProgressZone of the controller).
    virtual void SetProgress(int32_t zone, float fraction) = 0;
    // Set before an elevated respawn: the window stays invisible.
    virtual void SetRestartingElevated(bool restarting) = 0;
    // The error to show; written before SetStateMachineFinished.
    virtual void SetError(const std::string& codeText, const std::string& message, bool native) = 0;
    // The Bootstrapper thread has ended.
    virtual void SetStateMachineFinished() = 0;
    // While set the status line says that the Agent is updating itself.
    virtual void SetUpdateWait(bool /*waiting*/) {}
    // Any thread: queued for the window thread, which applies them in the order posted; a UiState takes
    // effect at the tick that runs it.
    virtual void PostUiState(int32_t uiState) = 0;
    virtual void PostInstallLocationRequest(const InstallLocationInfo& /*info*/) {}
};

// The locator's answers that the state machine uses.
class BootstrapLocator {
public:
    struct PermissionCheckFolder {
        std::string path;
        int32_t depth = 0;  // -1: unlimited
    };

    virtual ~BootstrapLocator() = default;
    virtual std::string ProgramPath() const = 0;
    virtual std::string ProgramDirectory() const = 0;
    virtual std::string ProgramFileName() const = 0;
    virtual std::string ProcessPath() const = 0;  // the "processpath" option
    virtual std::string PlatformDirectory() const = 0;
    virtual std::string AgentDirectory() const = 0;
    virtual std::string AgentExecutable() const = 0;
    virtual bool IsIgr() const = 0;
    virtual std::vector<PermissionCheckFolder> GetPermissionCheckFolders() = 0;
    virtual std::string GetSelfUpdateDirectory() = 0;
    virtual std::string GetSelfUpdateExecutable() = 0;
    virtual int32_t GetSelfUpdateBuild() = 0;  // 0 when unreadable
    virtual int32_t GetInstalledAgentVersion(int32_t channels) = 0;
    virtual std::string GetRegion() = 0;
    virtual std::string InitialRegion() const = 0;
    virtual std::string GetGameUid() = 0;
    virtual std::string LauncherLocale() const = 0;
    virtual std::string SelectedLocale() const = 0;
    // Stores locale and drops the cached patch base URL and game UID, which depend on it.
    virtual void SetSelectedLocale(const std::string& locale) = 0;
    virtual void DetectInstallMedia() = 0;
    virtual int32_t InstallSource() const = 0;  // 1 until install media are found
    virtual std::string GetTomePath() = 0;
    virtual std::string MediaDirectory() const = 0;
    virtual void SetEmbeddedData(const std::string& text) = 0;
    // The patch service URL of a product ("bts", "agent"); the "patchurl" option's base when given.
    virtual std::string GetPatchUrl(const std::string& product) = 0;
    // What the Agent and client states ask besides; a locator without media or archive keeps these.
    virtual std::string EmbeddedData() const { return ""; }
    virtual std::string ProcessDirectory() const { return ""; }
    virtual bool IsDiscInstall() const { return false; }
    virtual int32_t TomeKind() const { return 0; }
    virtual std::string GetMajorInstallVersion() { return ""; }
    virtual std::string SetupArchivePath() { return ""; }
    virtual bool SetupArchiveHasPlatformFolder() { return false; }
};

// One product of the update client ("bts", "agent"). Failures arrive through the error callback it was
// made with, which throws.
class ProductDriver {
public:
    typedef std::function<void(float fraction)> ProgressCallback;
    virtual ~ProductDriver() = default;
    // True when the remote build id is known afterwards.
    virtual bool SyncWithRemote(const ProgressCallback& progress) = 0;
    virtual bool Download(const ProgressCallback& progress) = 0;
    // From the window thread.
    virtual void CancelAll() = 0;
    // On the thread that drove the product, once it is done with it: ends the product's network work
    // there, which only that thread may run. CancelAll stays harmless afterwards; a later sync or
    // download starts afresh.
    virtual void Shutdown() = 0;
    virtual int32_t CurrentVersion() const = 0;
    virtual int32_t RemoteBuildId() const = 0;  // 0 until SyncWithRemote found the product
};

typedef std::function<void(int32_t code, const std::string& message)> ProductErrorCallback;
typedef std::function<std::unique_ptr<ProductDriver>(
    const ProductInfo& info, std::unique_ptr<ProductConfigParser> parser, ProductErrorCallback onError)>
    ProductFactory;

// A parser of "analytic" diagnostic lines; any thread may pass it lines.
class TelemetryParser {
public:
    virtual ~TelemetryParser() = default;
    virtual void ParseLogLine(const std::string& line) = 0;
};

class AnalyticsService {
public:
    virtual ~AnalyticsService() = default;
    virtual void SetClientId(const std::string& id) = 0;
    virtual void StartSession(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                              const std::string& session, bool igr, bool setup,
                              const std::string& gameUid) = 0;
    virtual void ReportSelfPatch(int32_t newBuild) = 0;
    virtual void ReportError(int32_t kind, const std::string& error, const std::string& info) = 0;
    // The state name the error events carry; written under the analytics lock.
    virtual void SetBootstrapperState(const std::string& name) = 0;
    // defaultFields: "product=bts" or "product=Agent".
    virtual std::unique_ptr<TelemetryParser> CreateTelemetryParser(const std::string& defaultFields) = 0;
};

// The Agent and client states (STATE_START_AGENT to STATE_INSTALL_CLIENT) and the Agent manager's reset.
class AgentStates {
public:
    virtual ~AgentStates() = default;
    // Handles state on the Bootstrapper thread: sets the next state or throws.
    virtual void Run(Bootstrap& bootstrap, int32_t state) = 0;
    // Forgets the recorded outcome of the Agent's own update request.
    virtual void ResetAgentUpdateRequest() = 0;
    // The install screen's choices (window thread); without an install under way they do nothing.
    virtual bool HasInstallContext() const { return false; }
    virtual void SetInstallLocation(const std::string& /*path*/) {}
    virtual void SetShortcuts(bool /*create*/) {}
    virtual void FinishInstallConfiguration() {}
};

// The questions asked of the system; the defaults ask the real one.
class SystemServices {
public:
    virtual ~SystemServices() = default;
    // False when the volume cannot be asked.
    virtual bool GetFreeSpace(const std::string& path, uint64_t* bytes);
    // The user's other processes of that executable name (Quillmar::Process::CountOthersByName).
    virtual bool CountOthersByName(const std::string& exeName, int* count,
                                   std::vector<Quillmar::Process::ProcessInfo>* found);
    virtual bool IsRunningAsAdmin();
    virtual bool IsSecondaryLogonEnabled();
    // Whether elevation can be asked for at all (an elevator is there to ask).
    virtual bool IsUserAccountControlOn();
    virtual bool RepairPermissions(const std::string& path, int32_t depth, bool elevated);
    virtual bool RemoveAgentDebuggerValue();
    // The fourth number of the file version; false when it cannot be read.
    virtual bool GetFileBuild(const std::string& path, int32_t* build);
    virtual std::string GetExecutablePath();
    virtual std::string ReadEmbeddedText();
    virtual std::string MakeSessionHash();
    virtual void InstallCrashContext(const std::string& agentFolder, int32_t build);
};

// Everything a bootstrap object is made with; members left empty get the defaults.
struct BootstrapServices {
    const InstallerCommandLine* commandLine = nullptr;  // borrowed; the global one by default
    std::shared_ptr<BootstrapLocator> locator;
    std::shared_ptr<AnalyticsService> analytics;
    std::shared_ptr<AgentStates> agentStates;
    std::shared_ptr<SystemServices> system;
    ProductFactory productFactory;
};

// Fills the members left empty.
void CompleteServices(BootstrapServices& services);

}  // namespace Bootstrapper
