// The program's state machine, run on the "Bootstrapper" thread: it prepares the platform folder and the
// log, then handles one state after another, recovers from what the states throw where it can, and
// restarts the program when a state asks for it. The window thread only writes the next state (the
// language screen, the shutdown step) and asks for cancellation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "BootstrapServices.h"
#include "ErrorCodes.h"
#include "platform/confined_folder.h"

namespace Quillmar::Thread {
struct ThreadRecord;
}

namespace Bootstrapper {

class GuiController;
class InstallerCommandLine;

// The next state: an atomic value whose every write wakes the main loop.
class NextState {
public:
    explicit NextState(int32_t value) : m_value(value) {}
    NextState& operator=(int32_t value) {
        Store(value);
        return *this;
    }
    operator int32_t() const { return m_value.load(); }
    void Store(int32_t value);
    // Wakes the waiter without a new value (the quit flag changed).
    void Wake();
    // Returns once the value differs from current, stop() holds, or at most timeoutMs later.
    void WaitWhile(int32_t current, const std::function<bool()>& stop, uint32_t timeoutMs);

private:
    std::atomic<int32_t> m_value;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_writes = 0;  // guarded by m_mutex
};

class Bootstrap {
public:
    enum State : int32_t {
        STATE_INVALID_PROGRESS_STATE = -1,
        STATE_CHECK_ENVIRONMENT = 0,
        STATE_UPDATE_BOOTSTRAPPER = 1,
        STATE_EXTRACT_AGENT = 2,
        STATE_START_AGENT = 3,
        STATE_CHECK_AGENT = 4,
        STATE_UPDATE_AGENT = 5,
        STATE_CHECK_CLIENT = 6,
        STATE_UPDATE_CLIENT = 7,
        STATE_LAUNCH_CLIENT = 8,
        STATE_CHECK_UNREGISTERED_CLIENT = 9,
        STATE_INSTALL_CLIENT = 10,
        STATE_SELECT_LANGUAGE = 11,
        STATE_TRIGGER_RESTART = 12,
        STATE_EXITING = 13,
    };

    enum RestartReason : int32_t {
        RESTART_RUN_SETUP = 0,
        RESTART_RUN_ORIGINAL = 1,
        RESTART_ELEVATE = 2,
    };

    // On the window thread, inside the controller's constructor; the controller is borrowed.
    explicit Bootstrap(GuiController* controller);
    Bootstrap(BootstrapController* controller, BootstrapServices services);
    // Waits for the "Bootstrapper" thread.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Selects locale for the locator and the error-message tables.
    void SetLocale(const std::string& locale);
    // From the window thread when the user closes the window: cancels the products' work.
    void CancelUpdates();
    // Dispatches states until STATE_EXITING or the controller's quit flag.
    void RunMainLoop();
    // The thread body: start-up, main loop, posting what ended it.
    void ThreadMain();

    // The states of this object.
    void CheckEnvironment();
    void UpdateBootstrapper();
    void ExtractAgent();
    void Restart();
    // True when path needs an elevated restart to be repaired.
    bool CheckPathPermissions(const std::string& path, int32_t depth);

    void TriggerRestart(int32_t reason);
    // Launches path with the arguments of commandLine after its signature check; error is 17 when the
    // check failed.
    static bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate,
                        int32_t& error);

    // Chooses the recovery for an exception of a state handler, or throws it on.
    void HandleException(const BootstrapperException& e);
    BootstrapperException ConvertException(const BootstrapperException& e, bool& converted);
    void RetrySelfUpdate(const BootstrapperException& x);
    void RecoverWithAgentUpdate(const BootstrapperException& x);
    void OnAgentUpdateFailed(const BootstrapperException& x);
    void OnClientUpdateFailed(const BootstrapperException& x);
    void OnClientLaunchFailed(const BootstrapperException& x);
    // Hands e to the controller's error display.
    void PostException(const BootstrapperException& e);

    // Start-up steps of the thread body.
    void InitSessionHash(const std::string& embeddedSession, bool& generated);
    bool PrepareClientFolder();
    void InitLogging();

    void CreateBootstrapperTelemetryParser();
    void CreateAgentTelemetryParser();
    void OnDiagnosticMessage(int level, const char* channel, const char* text);

    const InstallerCommandLine& CommandLineOptions() const { return *m_commandLine; }
    BootstrapController* Controller() const { return m_controller; }
    BootstrapLocator& Locator() const { return *m_locator; }

    std::shared_ptr<BootstrapLocator> m_locator;
    std::shared_ptr<AgentStates> m_agentStates;
    std::unique_ptr<ProductDriver> m_bootstrapperProduct;
    std::unique_ptr<ProductDriver> m_agentProduct;
    std::shared_ptr<AnalyticsService> m_analytics;
    std::shared_ptr<SystemServices> m_system;
    std::unique_ptr<BootstrapController> m_ownedController;  // the bridge to a window's controller
    BootstrapController* m_controller;
    const InstallerCommandLine* m_commandLine = nullptr;

    // Bootstrapper thread only, but for the next state and the flags marked atomic.
    int32_t m_currentState = STATE_INVALID_PROGRESS_STATE;
    NextState m_nextState{STATE_INVALID_PROGRESS_STATE};
    int32_t m_restartReason = RESTART_RUN_SETUP;
    bool m_agentReady = false;
    bool m_agentUpdateFailed = false;
    bool m_clientUpdateFailed = false;
    bool m_registrationTried = false;
    int32_t m_unregisteredRetries = 0;
    bool m_selfUpdateTried = false;
    bool m_selfPatchAllowed = false;
    bool m_agentUpdateStarted = false;
    bool m_agentUpdateWanted = false;
    bool m_clientUpdateDone = false;
    bool m_updateClientWhenCurrent = false;
    int32_t m_exceptionCount = 0;
    std::string m_logsFolder;
    // Held by descriptor from the thread's start: the platform folder and the log files' folder.
    platform::ConfinedFolder m_platformFolderHeld, m_logsFolderHeld;
    std::string m_sessionHash;
    std::string m_embeddedData;
    Quillmar::Thread::ThreadRecord* m_thread = nullptr;  // stored by the window's Run
    std::atomic<bool> m_threadRunning{false};
    bool m_setupMode = false;

private:
    void Init(BootstrapServices services);
    void ReplaceTelemetryParser(const std::string& defaultFields);
    void SetProgress(int32_t zone, float fraction);

    // Guards the telemetry parser against lines of other threads while it is replaced.
    std::mutex m_telemetryMutex;
    std::unique_ptr<TelemetryParser> m_telemetryParser;
};

// The state's name, "Unknown" for a value outside the table.
std::ostream& StateName(std::ostream& out, int32_t state);
std::string StateName(int32_t state);
const char* RestartReasonName(int32_t reason);

// Turns an update-client product's error into the exception the state machine handles.
[[noreturn]] void ThrowProductError(int32_t code, const std::string& message);
std::string ToBackslashPath(const std::string& path);

// The "Bootstrapper" thread's start routine; param is the Bootstrap object.
uint32_t BootstrapThreadProc(void* param);

}  // namespace Bootstrapper
