/*
 * Drives an installer or launcher as a state machine on a worker thread. Init picks the mode and
 * the first state; ThreadMain then prepares the folders, the log and the session before
 * RunMainLoop runs one step for each change of m_nextState. Steps and other threads steer the loop
 * only through that value. A failing step throws, and HandleException either picks a recovery
 * state or throws again, which ends the loop and sends the error to the controller. Elevation and
 * self-update both end in Restart, which starts another process and hands it this one's findings
 * as options.
 */
#include "Bootstrap.h"

#include <fcntl.h>

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CavoProduct.h"
#include "CommandLine.h"
#include "EmbeddedData.h"
#include "FileVersion.h"
#include "GuiController.h"
#include "GuiControllerBridge.h"
#include "InstallerCommandLine.h"
#include "Settings.h"
#include "StringTable.h"
#include "SystemQueries.h"
#include "base/Error.h"
#include "base/File.h"
#include "base/FileAccess.h"
#include "base/Log.h"
#include "base/LogSink.h"
#include "base/Process.h"
#include "base/Thread.h"
#include "platform/ascii.h"
#include "vtl/diag.h"

namespace Bootstrapper {

namespace {

// Below this, HandleException reports a full disk in place of whatever error it was given.
constexpr uint64_t kMinimumFreeSpace = 100000000;
// The tenth exception that reaches the count in HandleException is thrown on instead of recovered
// from. The recovery states lead back to one another, so this bounds how long a run can circle.
constexpr int32_t kMaximumExceptions = 10;
// The main loop re-reads the quit flag at least this often, for a controller that sets it without waking.
constexpr uint32_t kQuitCheckMs = 100;

// Indexed directly by the state's value, so the order must follow the enum and a new state needs
// its name at the same position. StateName checks the range before it reads here.
const char* const kStateNames[] = {
    "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
    "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",     "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_INSTALL_CLIENT",    "STATE_SELECT_LANGUAGE",
    "STATE_TRIGGER_RESTART",   "STATE_EXITING",
};

vorn::log::Source& Log() { return GetMainLogSource(); }

// Cuts at the last separator of either kind: "C:\tmp/setup.exe" gives "setup.exe", and a path
// without a separator comes back whole. A path that ends in a separator gives an empty string,
// which the caller has to handle.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Text(const BootstrapperException& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

// Plain function for the diagnostics listener. The context is the Bootstrap that Init registered,
// so the listener has to be removed before that object is gone; the destructor does this.
void DiagnosticMessageCallback(void* context, int level, const char* channel, const char* text) {
    static_cast<Bootstrap*>(context)->OnDiagnosticMessage(level, channel, text);
}

// The parameter is the number of seconds itself, cast to a pointer, and is never dereferenced. The
// abort ends the whole process, not just this thread.
uint32_t DebugCrashThread(void* param) {
    const auto seconds = reinterpret_cast<intptr_t>(param);
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000));
    std::abort();  // the crash reporter writes its report
}

// The text of an errno value.
std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The text of the OS error that the calling thread's last failing file call recorded.
std::string LastOsErrorText() {
    // The recorded error outlives the call that set it, so a caller clears it with StoreOsError(0)
    // before the call it wants explained, as InitLogging does. Zero means that nothing was
    // recorded.
    const uint32_t error = Quillmar::Error::GetOsError();
    return error != 0 ? ErrorText(static_cast<int>(error)) : std::string("unknown error");
}

// Why folder is not held: which folder on its way another user can change, or which is a link; else the
// failing call's own words.
std::string RefusalOr(const platform::ConfinedFolder& folder) {
    const int error = folder.Error();
    const std::string refusal = error == EPERM || error == ELOOP ? folder.Refusal() : std::string();
    return refusal.empty() ? ErrorText(error) : refusal;
}

// The folder at path held for the rest of the run (made when missing, no link followed on the way): a file
// or a link in its place gives way to the folder, removed from the held folder above it; *removed then
// names what it was ("file", "link").
platform::ConfinedFolder HoldFolderInPlaceOfAFile(const std::string& path, std::string* removed) {
    platform::MadeFolders made;
    platform::ConfinedFolder held = platform::ConfinedFolder::Make(path, &made);
    // Only ENOTDIR and ELOOP say that something other than a folder is in the way. After any other
    // error nothing is removed and the caller gets the failed result with its error.
    if (held.IsHeld() || (held.Error() != ENOTDIR && held.Error() != ELOOP)) return held;
    // Splits "/var/app/Logs" into the parent "/var/app" and the name "Logs"; for "/Logs" the
    // parent is "/". A path with no slash, or with one at its end, has no last name to remove and
    // keeps its first error.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return held;
    // The removal goes through this descriptor and a bare name, so it acts in the folder that was
    // opened even if the path to it changes in between.
    const platform::UniqueFd parent(platform::OpenFolder(slash == 0 ? "/" : path.substr(0, slash), O_PATH));
    const std::string name = path.substr(slash + 1);
    bool link = false;
    // When the parent cannot be opened or the entry cannot be removed, the first attempt's result
    // is returned, so the caller still sees why the folder could not be made, and *removed stays
    // as it was.
    if (!parent || platform::RemoveNonFolder(parent.Get(), name.c_str(), &link) != 0) return held;
    *removed = link ? "link" : "file";
    return platform::ConfinedFolder::Make(path, &made);
}

}  // namespace

// --- Names ----------------------------------------------------------------------------------------------

std::ostream& StateName(std::ostream& out, int32_t state) {
    // Tested ahead of the range check because this value has no entry in kStateNames.
    if (state == Bootstrap::STATE_INVALID_PROGRESS_STATE) return out << "STATE_INVALID_PROGRESS_STATE";
    if (state >= 0 && state <= Bootstrap::STATE_EXITING) return out << kStateNames[state];
    return out << "Unknown";
}

std::string StateName(int32_t state) {
    std::ostringstream out;
    StateName(out, state);
    return out.str();
}

const char* RestartReasonName(int32_t reason) {
    switch (reason) {
        case Bootstrap::RESTART_RUN_SETUP:
            return "RESTART_RUN_SETUP";
        case Bootstrap::RESTART_RUN_ORIGINAL:
            return "RESTART_RUN_ORIGINAL";
        case Bootstrap::RESTART_ELEVATE:
            return "RESTART_ELEVATE";
        default:
            return "Unknown";
    }
}

// Replaces each forward slash and leaves the rest alone: "/opt/app" becomes "\opt\app".
std::string ToBackslashPath(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Turns a product's error code into the exception the state machine understands, and does not
// return: every branch throws. Init wraps it as the error callback of both products, so the
// exception travels out through the product call that failed. The message is used as a file or
// folder name for some codes and as plain text for unknown ones; the download, service and disk
// space codes drop it.
void ThrowProductError(int32_t code, const std::string& message) {
    switch (code) {
        case CavoProduct::ERROR_REMOTE_DATA:
        case CavoProduct::ERROR_EMPTY_DOWNLOAD:
            throw BootstrapperException(BTS_PATCH_INFO, {});
        case CavoProduct::ERROR_NOT_REACHABLE:
            throw BootstrapperException(BTS_PATCH_SERVICE_OFFLINE, {});
        case CavoProduct::ERROR_UPDATE_DATA:
        case CavoProduct::ERROR_UPDATE_KEYS:
            throw BootstrapperException(BTS_UPDATE_DOWNLOAD, {});
        case CavoProduct::ERROR_UPDATE_IO:
            throw BootstrapperException(BTS_WRITE_FILE, {{"file", message}});
        case CavoProduct::ERROR_CREATE_FOLDER:
            throw BootstrapperException(BTS_CREATE_DIR, {{"directory", message}});
        case CavoProduct::ERROR_UNSUPPORTED_FOLDER:
            throw BootstrapperException(BTS_CREATE_DIR_DENIED, {{"directory", message}});
        case CavoProduct::ERROR_UPDATE_SPACE:
            throw BootstrapperException(BTS_DISK_FULL, {});
        case CavoProduct::ERROR_FOLDER_BUSY:
            // Another copy of the program updates that folder: the user is told so, the log names it.
            throw BootstrapperException(BTS_ALREADY_RUNNING, {{"directory", message}});
        default:
            throw BootstrapperException(BTS_UNEXPECTED, {{"message", message}});
    }
}

// --- Next state -----------------------------------------------------------------------------------------

void NextState::Store(int32_t value) {
    {
        // The write count grows even when the value stays the same, so a waiter also notices a
        // store of the state it already has. The lock is released before the notification, so a
        // woken thread need not block on it again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
        ++m_writes;
    }
    m_changed.notify_all();
}

// Ends a wait without choosing a new state. The count has to change here: a notification alone
// would leave the condition in WaitWhile false, and the waiter would go back to sleep.
void NextState::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_writes;
    }
    m_changed.notify_all();
}

// Returns once something is stored or woken, the value differs from current, stop returns true, or
// the time is up. The condition is tested before the first sleep, so a store made between the
// caller's read and this call is not lost. stop runs with m_mutex held and must not call Store or
// Wake, which take the same mutex.
void NextState::WaitWhile(int32_t current, const std::function<bool()>& stop, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t writes = m_writes;
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_writes != writes || m_value != current || stop(); });
}

// --- Object ---------------------------------------------------------------------------------------------

Bootstrap::Bootstrap(GuiController* controller)
    : m_ownedController(std::make_unique<GuiControllerBridge>(*controller)),
      m_controller(m_ownedController.get()) {
    // Passes a default-built set of services, which Init hands to CompleteServices before it takes
    // anything from it.
    Init(BootstrapServices());
}

// The controller is kept as a plain pointer and not owned here. It has to outlive this object's
// thread, whose last act is a call on it.
Bootstrap::Bootstrap(BootstrapController* controller, BootstrapServices services) : m_controller(controller) {
    Init(std::move(services));
}

// Sets up everything the thread will use, before that thread runs. Settings and services come
// first because the choice of mode below reads both; the mode in turn decides the self-patch and
// agent update flags.
void Bootstrap::Init(BootstrapServices services) {
    InitSettings();
    CompleteServices(services);
    m_commandLine = services.commandLine;
    m_locator = services.locator;
    m_analytics = services.analytics;
    m_agentStates = services.agentStates;
    m_system = services.system;
    const InstallerCommandLine::Values& options = m_commandLine->m_values;

    // The mode comes from the first source that has an answer. An explicit mode option wins, where
    // anything but "launcher" in any letter case means setup. Without a process path the settings
    // decide. Otherwise the name of the starting program does: "C:\tmp\Lumenhall-Setup.exe"
    // contains "setup", so setup mode is on. Restart always passes the mode, so a respawned copy
    // does not have to work it out.
    if (!options.m_mode.empty()) {
        m_setupMode = !platform::EqualNoCase(options.m_mode, "launcher");
    } else if (options.m_processpath.empty()) {
        m_setupMode = !GetSettings().IsLauncher;
    } else {
        std::string name = FileNameOf(options.m_processpath);
        // A process path that ends in a separator has no file name, so this program's own name is
        // examined instead.
        if (name.empty()) name = m_locator->ProgramFileName();
        m_setupMode = boost::algorithm::icontains(name, "setup");
    }

    // A program started directly may patch itself in setup mode or when an update is forced. One
    // started by another copy, recognised by its process path, normally may not, which keeps two
    // copies from patching and restarting each other in turn.
    m_selfPatchAllowed = options.m_processpath.empty() && (options.m_forceupdate || m_setupMode);
    // The exception is a setup started by a copy with an older command line version: with m_cmdver
    // 2 and m_cmdVersion 3 patching is allowed, with 3 and 3 it is not. Restart always sends its
    // own version, which makes the comparison possible.
    if (!m_selfPatchAllowed && !options.m_processpath.empty() && m_setupMode &&
        options.m_cmdver < m_commandLine->m_cmdVersion) {
        VORN_LOG(Log(), vorn::log::Info)
            << "We were launched by cmdver=" << options.m_cmdver
            << " and we are cmdver=" << m_commandLine->m_cmdVersion << ", allowing self-patching to occur";
        m_selfPatchAllowed = true;
    }
    m_agentUpdateWanted = m_updateClientWhenCurrent = m_setupMode;

    InitErrorTables();
    m_system->InstallCrashContext(m_locator->AgentDirectory(), kBootstrapperBuild);

    const std::string locale = m_locator->LauncherLocale();
    if (!locale.empty()) {
        SetStringTableLocale(locale.c_str());
        // The table's own spelling of it ("DEde" selects "deDE").
        SetLocale(GetStringTable().GetCurrentLocale());
    }

    // The pair of this and nullptr identifies the registration, and the destructor passes the same
    // pair to remove it. Messages may arrive from here on, before the thread has opened a log
    // file.
    vtl::diag::AddListener(this, nullptr, &DiagnosticMessageCallback);

    ProductErrorCallback onError = [](int32_t code, const std::string& message) {
        ThrowProductError(code, message);
    };
    m_bootstrapperProduct =
        services.productFactory(MakeBootstrapperProductConfig(*m_locator), nullptr, onError);
    m_agentProduct = services.productFactory(MakeAgentProductConfig(*m_locator),
                                             std::make_unique<JsonProductConfigParser>(), onError);

    // The language is asked for when no locale is known, or when the option demands it on a direct
    // first start. A process path or a nonzero cmdver marks a copy started by Restart, where the
    // user is not asked a second time as long as a locale came along.
    if (locale.empty() || (options.m_selectlang && options.m_processpath.empty() && options.m_cmdver == 0))
        m_nextState = STATE_SELECT_LANGUAGE;
    else
        m_nextState = STATE_CHECK_ENVIRONMENT;
}

// Waits for the thread before releasing anything, because its steps use the products, the agent
// states and the services. The wait does not itself ask the loop to stop: the controller must
// already report a quit, or the states must reach their end, or this blocks. The listener goes
// before the telemetry parser it feeds, and the last log line comes before the log is shut down.
Bootstrap::~Bootstrap() {
    if (m_thread) {
        Quillmar::Thread::Wait(m_thread);
        Quillmar::Thread::Release(m_thread);
        m_thread = nullptr;
    }
    m_bootstrapperProduct.reset();
    m_agentProduct.reset();
    m_agentStates.reset();
    VORN_LOG(Log(), vorn::log::Info) << "Bootstrapper work completed. Shutting down.";
    FreeErrorTables();
    vtl::diag::RemoveListener(this, nullptr);
    // Closes the log file the thread opened.
    vorn::log::Shutdown();
    std::lock_guard<std::mutex> lock(m_telemetryMutex);
    m_telemetryParser.reset();
}

// The locator is written only when the locale really changes, while the error texts are switched
// every time, so they follow even a locale that the locator already had.
void Bootstrap::SetLocale(const std::string& locale) {
    if (locale != m_locator->SelectedLocale()) m_locator->SetSelectedLocale(locale);
    SelectErrorLocale(locale);
}

// Meant to be called from outside the worker thread. Running transfers are cancelled only while
// the thread is active, since ThreadMain shuts the products down at its end. The wake makes an
// idle loop look at the quit flag at once instead of after up to kQuitCheckMs; without a quit
// request the loop simply goes on waiting.
void Bootstrap::CancelUpdates() {
    if (m_threadRunning) {
        if (m_bootstrapperProduct) m_bootstrapperProduct->CancelAll();
        if (m_agentProduct) m_agentProduct->CancelAll();
    }
    m_nextState.Wake();
}

void Bootstrap::SetProgress(int32_t zone, float fraction) { m_controller->SetProgress(zone, fraction); }

// --- Telemetry and diagnostics --------------------------------------------------------------------------

void Bootstrap::ReplaceTelemetryParser(const std::string& defaultFields) {
    // The new parser is built before the lock is taken and the old one is destroyed after it is
    // released, as old lives until the function ends. The mutex thus covers just the exchange, and
    // a diagnostic message raised while a parser is being built or destroyed cannot block on it.
    std::unique_ptr<TelemetryParser> parser = m_analytics->CreateTelemetryParser(defaultFields);
    std::unique_ptr<TelemetryParser> old;
    {
        std::lock_guard<std::mutex> lock(m_telemetryMutex);
        old = std::move(m_telemetryParser);
        m_telemetryParser = std::move(parser);
    }
}

void Bootstrap::CreateBootstrapperTelemetryParser() { ReplaceTelemetryParser("product=bts"); }
void Bootstrap::CreateAgentTelemetryParser() { ReplaceTelemetryParser("product=Agent"); }

// Splits the diagnostic stream in two: "analytic" lines go to the current telemetry parser and
// never to the log, or are dropped when there is no parser; all others are logged. The mutex keeps
// ReplaceTelemetryParser from taking the parser away during a parse. Null pointers count as empty
// text.
void Bootstrap::OnDiagnosticMessage(int level, const char* channel, const char* text) {
    const std::string channelText = channel ? channel : "";
    const std::string line = text ? text : "";
    if (platform::EqualNoCase(channelText, "analytic")) {
        std::lock_guard<std::mutex> lock(m_telemetryMutex);
        if (m_telemetryParser) m_telemetryParser->ParseLogLine(line);
        return;
    }
    // Drops a leading prefix up to the first "] ", so "[net] connected" is logged as "connected".
    // A line without that mark is kept whole.
    const size_t mark = line.find("] ");
    const std::string message = mark == std::string::npos ? line : line.substr(mark + 2);
    // Levels 2 to 5 map to Info, Warning, Error and Fatal; every other number stays at Debug.
    vorn::log::Level logLevel = vorn::log::Debug;
    switch (level) {
        case 2:
            logLevel = vorn::log::Info;
            break;
        case 3:
            logLevel = vorn::log::Warning;
            break;
        case 4:
            logLevel = vorn::log::Error;
            break;
        case 5:
            logLevel = vorn::log::Fatal;
            break;
        default:
            break;
    }
    VORN_LOG(Log(), logLevel) << channelText << " - " << message;
}

// --- Main loop ------------------------------------------------------------------------------------------

void Bootstrap::RunMainLoop() {
    // A step runs when m_nextState differs from m_currentState, not each time round. A step that
    // leaves the next state alone therefore runs once, and the loop idles until another thread
    // stores a state. Language selection works this way: it only posts to the controller and then
    // waits for a choice.
    VORN_LOG(Log(), vorn::log::Debug) << "Entering main loop.";
    const std::function<bool()> quit = [this] { return m_controller->IsQuitRequested(); };
    for (;;) {
        if (quit()) return;
        const int32_t next = m_nextState;
        if (next == m_currentState) {
            m_nextState.WaitWhile(next, quit, kQuitCheckMs);
            continue;
        }
        // Recorded before the step runs, because HandleException chooses the recovery by
        // m_currentState.
        m_currentState = next;
        const std::string name = StateName(next);
        m_analytics->SetBootstrapperState(name);
        VORN_LOG(Log(), vorn::log::Info) << "Bootstrapper State: " << name;
        if (next == STATE_EXITING) return;
        // Thrown outside the try block below, so HandleException never sees it. ThreadMain catches
        // it and reports it as BTS_UNEXPECTED.
        if (next < STATE_CHECK_ENVIRONMENT || next > STATE_TRIGGER_RESTART)
            throw std::runtime_error("Invalid transition to state: " + name);
        try {
            switch (next) {
                case STATE_CHECK_ENVIRONMENT:
                    CheckEnvironment();
                    break;
                case STATE_UPDATE_BOOTSTRAPPER:
                    UpdateBootstrapper();
                    break;
                case STATE_EXTRACT_AGENT:
                    ExtractAgent();
                    break;
                case STATE_SELECT_LANGUAGE:
                    m_controller->PostUiState(1);
                    break;
                case STATE_TRIGGER_RESTART:
                    Restart();
                    break;
                default:
                    // The remaining states in the range belong to the agent and client steps,
                    // which get this object so that they can set the next state on it.
                    m_agentStates->Run(*this, next);
                    break;
            }
        } catch (const BootstrapperException& e) {
            // Either sets a new next state and lets the loop continue, or throws from inside this
            // handler, which leaves the loop for ThreadMain.
            HandleException(e);
        }
    }
}

// --- Thread body ----------------------------------------------------------------------------------------

uint32_t BootstrapThreadProc(void* param) {
    // The parameter is the Bootstrap, which must stay alive until the thread ends; its destructor
    // waits for that. The return value is always 0, because failures reach the user through the
    // controller instead.
    static_cast<Bootstrap*>(param)->ThreadMain();
    return 0;
}

// The whole life of the worker thread: start-up, main loop, and a closing part that also runs
// after a reported failure. Errors thrown during start-up skip HandleException, so they are shown
// at once with no retry or conversion.
void Bootstrap::ThreadMain() {
    m_threadRunning.exchange(true);
    VORN_LOG(Log(), vorn::log::Debug) << "Bootstrapper thread started";
    const InstallerCommandLine::Values& options = m_commandLine->m_values;
    try {
        if (options.m_crashdelay > 0) {
            VORN_LOG(Log(), vorn::log::Warning) << "A crash delay ws set via command line argument.";
            // Released without a wait: nothing needs its result, and it ends the process by itself
            // when the delay is over.
            Quillmar::Thread::ThreadRecord* crashThread = nullptr;
            if (Quillmar::Thread::Create(&DebugCrashThread,
                                         reinterpret_cast<void*>(static_cast<intptr_t>(options.m_crashdelay)),
                                         &crashThread, "Debug Crash Thread", 0))
                Quillmar::Thread::Release(crashThread);
        }
        // The path limit of every path buffer and check of the program: a longer path could not be held.
        if (m_system->GetExecutablePath().size() >= static_cast<size_t>(Quillmar::File::kMaxPath))
            throw BootstrapperException(BTS_PATH_TOO_LONG, {});
        // A platform folder that cannot be made ends the start-up, once the log (on standard error when there
        // is no folder) has what started and why it ends.
        std::exception_ptr folderFailure;
        try {
            PrepareClientFolder();
        } catch (const BootstrapperException&) {
            folderFailure = std::current_exception();
        }
        // Runs even when the client folder failed, so that the failure below is thrown only once
        // there is somewhere to log it.
        InitLogging();
        VORN_LOG(Log(), vorn::log::Debug) << "Lumenhall " << (m_setupMode ? "Setup" : "Launcher") << " "
                                          << "1.16.1." << kBootstrapperBuild << " started. ";
        VORN_LOG(Log(), vorn::log::Debug) << "Running from: " << m_locator->ProgramPath();
        VORN_LOG(Log(), vorn::log::Debug)
            << "Configuration: locale=" << m_locator->SelectedLocale() << " uid=" << m_locator->GetGameUid();
        // These were collected before any log was open, so they are written out here.
        for (const std::string& refused : m_commandLine->m_refusedPaths)
            VORN_LOG(Log(), vorn::log::Warning) << refused;
        if (folderFailure) std::rethrow_exception(folderFailure);
        InitSettings();
        if (GetSettings().IsSuperstrapper && (options.m_game.empty() || options.m_gamepath.empty())) {
            VORN_LOG(Log(), vorn::log::Error) << "Superstrapper launched without the proper arguments!";
            throw NativeException();
        }
        if (m_system->IsRunningAsAdmin()) {
            VORN_LOG(Log(), vorn::log::Debug) << "Running as admin";
        }

        EmbeddedData embedded(m_system->ReadEmbeddedText());
        // Metadata from the command line wins over the program's own. Restart passes
        // m_embeddedData in that option, so data found by the first program survives a change to
        // another executable.
        if (!options.m_metadata.empty()) {
            m_embeddedData = options.m_metadata;
            VORN_LOG(Log(), vorn::log::Debug) << "Embedded data found on command line: " << m_embeddedData;
        } else {
            m_embeddedData = embedded.GetEncoded();
            VORN_LOG(Log(), vorn::log::Debug) << "Embedded data found in binary: " << m_embeddedData;
        }
        m_locator->SetEmbeddedData(m_embeddedData);

        // Tells StartSession whether the hash was created in this process. A hash that came by
        // option belongs to a session that goes on across a restart, so the flag stays false for
        // it.
        bool generated = false;
        if (!options.m_session.empty()) {
            m_sessionHash = options.m_session;
            VORN_LOG(Log(), vorn::log::Debug) << "Session hash found: " << m_sessionHash;
        } else {
            InitSessionHash(embedded.GetString("session"), generated);
        }
        m_analytics->SetClientId(embedded.GetString("client_id"));
        m_analytics->StartSession(generated, m_locator->SelectedLocale(), m_locator->GetRegion(),
                                  m_sessionHash, m_locator->IsIgr(), m_setupMode, GetProductUid());

        // A code given by option is thrown before the main loop starts, so it reaches the handlers
        // below as it is, without the recovery and conversion of HandleException.
        if (options.m_error > 0) {
            VORN_LOG(Log(), vorn::log::Warning)
                << "An error code is set via command line argument. Raising that error now";
            throw BootstrapperException(static_cast<uint32_t>(options.m_error), {});
        }
        if (options.m_agenterror > 0) {
            VORN_LOG(Log(), vorn::log::Warning)
                << "An agent error code is set via command line argument. Raising that error now";
            throw AgentException(static_cast<uint32_t>(options.m_agenterror), {});
        }
        RunMainLoop();
    } catch (const BootstrapperException& e) {
        PostException(e);
    } catch (const std::exception& e) {
        const char* what = e.what();
        PostException(BootstrapperException(BTS_UNEXPECTED, {{"message", what ? what : ""}}));
    }
    // The products' networks ran on this thread and are bound to it; the objects go later, elsewhere.
    if (m_bootstrapperProduct) m_bootstrapperProduct->Shutdown();
    if (m_agentProduct) m_agentProduct->Shutdown();
    // Lowered only after both products are shut down. CancelUpdates reads this flag to decide
    // whether there may still be transfers to cancel.
    m_threadRunning.exchange(false);
    VORN_LOG(Log(), vorn::log::Debug) << "Bootstrapper thread completed";
    // Comes last, so the controller hears of the end after any error has been posted and the
    // products are shut down.
    m_controller->SetStateMachineFinished();
}

// The embedded session counts only in setup mode; a launcher without a hash makes a new one, and
// so does a setup whose embedded value is empty. generated becomes true only when the hash is made
// here.
void Bootstrap::InitSessionHash(const std::string& embeddedSession, bool& generated) {
    generated = false;
    if (m_setupMode) m_sessionHash = embeddedSession;
    if (m_sessionHash.empty()) {
        m_sessionHash = m_system->MakeSessionHash();
        generated = true;
        VORN_LOG(Log(), vorn::log::Info) << "Session hash generated. hash=" << m_sessionHash;
    } else {
        VORN_LOG(Log(), vorn::log::Info) << "Session hash extracted from process. hash=" << m_sessionHash;
    }
}

// Returns true when the folder is held and false when a restart with elevation has been arranged;
// other outcomes throw. The false result needs no handling by the caller: m_nextState already
// names the restart, and the main loop picks it up as its first step.
bool Bootstrap::PrepareClientFolder() {
    const std::string folder = m_locator->PlatformDirectory();
    // Held for the rest of the run: every path below it is resolved beneath this descriptor.
    platform::MadeFolders made;
    m_platformFolderHeld = platform::ConfinedFolder::Make(folder, &made);
    if (m_platformFolderHeld.IsHeld()) return true;
    const int error = m_platformFolderHeld.Error();
    // A file or a link where the folder belongs is 14; one further up means the folder cannot be made (15).
    Quillmar::File::FileInfo entry;
    if ((error == ENOTDIR || error == ELOOP) &&
        (Quillmar::File::IsSymbolicLink(folder.c_str()) ||
         (Quillmar::File::GetFileInfo(folder.c_str(), &entry) &&
          !(entry.m_attributes & Quillmar::File::ATTRIBUTE_DIRECTORY))))
        throw BootstrapperException(BTS_FILE_AT_PLATFORM_DIR, {{"filename", folder}});
    // An exhausted quota is reported like a full disk, since either way there is no room for the
    // folder.
    if (error == ENOSPC || error == EDQUOT) throw BootstrapperException(BTS_DISK_FULL, {});
    // The failing call's own words go with the code, into the log; a folder refused for another user or
    // a link on its way says which and why.
    const ErrorDetails details = {{"directory", folder}, {"error", RefusalOr(m_platformFolderHeld)}};
    // Elevation is tried only where it could change the outcome. A normal user with secondary
    // logon and account control on gets one elevated restart; if the elevated copy fails here as
    // well, m_elevated is set and the error is thrown, so the restarts cannot repeat.
    if (m_system->IsRunningAsAdmin() || !m_system->IsSecondaryLogonEnabled())
        throw BootstrapperException(BTS_CREATE_DIR_DENIED, details);
    if (m_system->IsUserAccountControlOn() && !m_commandLine->m_values.m_elevated) {
        m_analytics->ReportError(2, "Failed to create Lumenhall directory", "");
        TriggerRestart(RESTART_ELEVATE);
    } else {
        throw BootstrapperException(BTS_CREATE_DIR_DENIED, details);
    }
    return false;
}

void Bootstrap::InitLogging() {
    if (m_logsFolder.empty()) m_logsFolder = CombinePath(m_locator->GetSelfUpdateDirectory(), "Logs");
    // Only marks the restart. Logging is still set up for the rest of this run, so the restart
    // itself leaves a trace.
    if (CheckPathPermissions(m_logsFolder, 0)) TriggerRestart(RESTART_ELEVATE);
    std::string removed;
    m_logsFolderHeld = HoldFolderInPlaceOfAFile(m_logsFolder, &removed);
    std::string cause = m_logsFolderHeld.IsHeld() ? std::string() : RefusalOr(m_logsFolderHeld);
    // Cleared so that LastOsErrorText below can only report an error from opening the log file,
    // not one left over from holding the folder.
    Quillmar::Error::StoreOsError(0);
    // An empty name means that no file was opened. The reason given prefers the folder's refusal,
    // which came first, over the error of the open call.
    if (vorn::log::OpenLogFile(m_logsFolder, m_setupMode ? "lumenhall-setup.log" : "lumenhall-launcher.log")
            .empty()) {
        // A run without a log file still tells what it does, and why it has no file.
        if (cause.empty()) cause = LastOsErrorText();
        vorn::log::OpenStandardErrorLog();
        VORN_LOG(Log(), vorn::log::Error) << "Failed to create a log file in " << m_logsFolder << ": "
                                          << cause << "; the log goes to standard error";
    }
    // The removal happened before there was a log, so it can be reported only now.
    if (!removed.empty()) {
        VORN_LOG(Log(), vorn::log::Warning)
            << "A " << removed << " stood where the log folder goes and was removed: " << m_logsFolder;
    }
    // Both name prefixes are passed, so a run in either mode also covers the files the other mode
    // left.
    vorn::log::RemoveOldLogFiles(m_logsFolder, {"lumenhall-setup", "lumenhall-launcher"});
}

// --- Environment and self-update ------------------------------------------------------------------------

void Bootstrap::CheckEnvironment() {
    const InstallerCommandLine::Values& options = m_commandLine->m_values;
    // Applies just to a setup that the user started directly. A copy started by Restart is
    // elevated or has a process path, and the program that launched it may still be closing and
    // would be counted as another instance.
    if (options.m_processpath.empty() && m_setupMode && !options.m_elevated &&
        !GetSettings().IsSuperstrapper) {
        int count = 0;
        std::vector<Quillmar::Process::ProcessInfo> others;
        if (!m_system->CountOthersByName(m_locator->ProgramFileName(), &count, &others)) {
            VORN_LOG(Log(), vorn::log::Error)
                << "Failed to check if another instance of bootstrapper is running. Shutting down...";
            // When the instances cannot be counted the run ends without an error to the
            // controller; only the log tells why.
            m_nextState = STATE_EXITING;
            return;
        }
        if (count > 0) {
            VORN_LOG(Log(), vorn::log::Warning)
                << "Another instance of bootstrapper is running. Shutting down...";
            for (const Quillmar::Process::ProcessInfo& other : others)
                VORN_LOG(Log(), vorn::log::Info)
                    << "The other instance: pid=" << other.m_pid
                    << " path=" << (other.m_path.empty() ? "unknown" : other.m_path);
            // Other users are told about the running instance, and HandleException does not
            // recover from errors in this state, so the run ends there. With IsIgr set the program
            // ends with no message.
            if (!m_locator->IsIgr()) throw BootstrapperException(BTS_ALREADY_RUNNING, {});
            m_nextState = STATE_EXITING;
            return;
        }
    }
    bool needsElevation = false;
    // Stops at the first folder that needs elevation, because a single elevated restart serves
    // them all.
    for (const BootstrapLocator::PermissionCheckFolder& folder : m_locator->GetPermissionCheckFolders()) {
        VORN_LOG(Log(), vorn::log::Debug)
            << "Checking permissions on path: " << folder.path << " depth=" << folder.depth;
        if (CheckPathPermissions(folder.path, folder.depth)) {
            needsElevation = true;
            break;
        }
    }
    // A directly started setup needs administrator rights even when every folder passed. The
    // restart adds the elevated option but no process path, so the new copy comes through here
    // again. If it is still not an administrator, Restart refuses a second elevation and throws,
    // which prevents a loop.
    if (options.m_processpath.empty() && m_setupMode) {
        if (!m_system->IsRunningAsAdmin()) {
            TriggerRestart(RESTART_ELEVATE);
            return;
        }
        VORN_LOG(Log(), vorn::log::Debug)
            << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (needsElevation)
        TriggerRestart(RESTART_ELEVATE);
    else
        m_nextState = STATE_UPDATE_BOOTSTRAPPER;
}

// True means only that an elevated restart could help. False covers two cases: the permissions are
// in order or were repaired, or they are wrong and elevation is not available, which is logged and
// the run goes on. For example, an administrator whose repair fails gets false.
bool Bootstrap::CheckPathPermissions(const std::string& path, int32_t depth) {
    const bool elevated = m_commandLine->m_values.m_elevated;
    if (m_system->RepairPermissions(path, depth, elevated)) return false;
    if (!m_system->IsRunningAsAdmin() && m_system->IsSecondaryLogonEnabled() &&
        m_system->IsUserAccountControlOn() && !elevated) {
        VORN_LOG(Log(), vorn::log::Warning)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    VORN_LOG(Log(), vorn::log::Warning) << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

void Bootstrap::UpdateBootstrapper() {
    if (m_selfPatchAllowed) {
        CreateBootstrapperTelemetryParser();
        // Set before the first network call, so a failure during the check or the download already
        // counts as the one attempt, and RetrySelfUpdate throws the error on instead of coming
        // back here.
        m_selfUpdateTried = true;
        VORN_LOG(Log(), vorn::log::Debug) << "Checking for bootstrapper updates.";
        // The check has no progress worth showing, so its fraction is ignored and the bar is held
        // at zero until the download starts.
        m_bootstrapperProduct->SyncWithRemote([this](float) { SetProgress(ZONE_REPLACESETUP, 0.0f); });
        if (m_bootstrapperProduct->CurrentVersion() < m_bootstrapperProduct->RemoteBuildId()) {
            // The update would replace the folder this program runs from. Returning here also
            // skips the restart test below, which would otherwise start the program in that same
            // folder again.
            if (platform::EqualNoCase(m_locator->ProgramDirectory(), m_locator->GetSelfUpdateDirectory())) {
                VORN_LOG(Log(), vorn::log::Warning) << "We need to patch but are running from the patching "
                                                       "location. Continuing without patching.";
                m_nextState = STATE_EXTRACT_AGENT;
                return;
            }
            m_bootstrapperProduct->Download(
                [this](float fraction) { SetProgress(ZONE_REPLACESETUP, fraction); });
            int32_t build = -1;
            // Set back to -1 on failure in case the call wrote something first, so the report
            // carries either the real build or -1.
            if (!m_system->GetFileBuild(m_locator->GetSelfUpdateExecutable(), &build)) build = -1;
            m_analytics->ReportSelfPatch(build);
        } else {
            VORN_LOG(Log(), vorn::log::Info) << "We are currently up to date.";
        }
    }
    // Restarts into the stored setup when it, or the build offered remotely, is newer than this
    // one. With a stored build of 130, no remote build known (0) and this program at 128, the
    // larger value 130 wins and the restart follows. It also works when patching was not allowed
    // in this run. Launcher mode does not restart here.
    if (m_setupMode && std::max(m_locator->GetSelfUpdateBuild(), m_bootstrapperProduct->RemoteBuildId()) >
                           kBootstrapperBuild) {
        TriggerRestart(RESTART_RUN_SETUP);
        return;
    }
    m_nextState = STATE_EXTRACT_AGENT;
}

void Bootstrap::ExtractAgent() {
    int32_t fileBuild = 0;
    // The agent needs both a readable executable and an installed retail version. If either is
    // absent, it is downloaded afresh.
    const bool missing = !m_system->GetFileBuild(m_locator->AgentExecutable(), &fileBuild) ||
                         m_locator->GetInstalledAgentVersion(VERSION_CHANNEL_RETAIL) == 0;
    CreateAgentTelemetryParser();
    bool download = false;
    if (missing) {
        VORN_LOG(Log(), vorn::log::Info) << "Agent is missing. Will download Agent.";
        download = true;
    } else if (!m_setupMode) {
        // A launcher takes an agent that is present as it is, without a remote check, which keeps
        // its start free of that wait. Only setup mode compares versions.
        m_agentReady = true;
    } else {
        m_agentProduct->SyncWithRemote([](float) {});
        if (m_agentProduct->CurrentVersion() < m_agentProduct->RemoteBuildId()) {
            VORN_LOG(Log(), vorn::log::Info)
                << "The installed agent is older than the one remotely available. Will download Agent.";
            download = true;
        } else {
            VORN_LOG(Log(), vorn::log::Info) << "Agent is currently up to date.";
            m_agentReady = true;
        }
    }
    if (download) {
        // A zero build id means that the remote side has not been asked yet. This is so on the
        // missing-agent path; the version check above has normally asked already.
        if (m_agentProduct->RemoteBuildId() == 0)
            m_agentProduct->SyncWithRemote([this](float) { SetProgress(ZONE_INSTALLAGENT, 0.0f); });
        m_agentReady =
            m_agentProduct->Download([this](float fraction) { SetProgress(ZONE_INSTALLAGENT, fraction); });
        // Init made the same call before this download, so it is repeated now that the agent's
        // folder has new contents.
        if (m_agentReady) m_system->InstallCrashContext(m_locator->AgentDirectory(), kBootstrapperBuild);
        m_agentUpdateWanted = true;
    }
    // A debugger value under Image File Execution Options makes Windows start that debugger in
    // place of the named program, so it is removed before the agent is started. If that fails, a
    // run without elevation restarts with it; an administrator or an already elevated copy
    // continues.
    if (!m_system->RemoveAgentDebuggerValue() && !m_system->IsRunningAsAdmin() &&
        !m_commandLine->m_values.m_elevated) {
        VORN_LOG(Log(), vorn::log::Info)
            << "Elevation required: Restarting to fix Image File Execution options.";
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    m_nextState = STATE_START_AGENT;
}

// --- Restart --------------------------------------------------------------------------------------------

void Bootstrap::TriggerRestart(int32_t reason) {
    // Nothing is started here: the main loop calls Restart on its next pass. The reason is stored
    // before the state because Restart reads it once the state is seen. A caller must not set
    // m_nextState afterwards, or the restart is lost, hence the returns that follow such calls.
    VORN_LOG(Log(), vorn::log::Debug) << "Restart triggered with reason: " << RestartReasonName(reason);
    m_restartReason = reason;
    m_nextState = STATE_TRIGGER_RESTART;
}

// Works on a copy of the command line, so a failed attempt leaves this run's options unchanged.
// Values found during the run are written over the copied ones, and empty values are skipped so
// that they do not replace an option the user gave.
void Bootstrap::Restart() {
    InstallerCommandLine commandLine(*m_commandLine);
    commandLine.SetOption(commandLine.m_cmdverOption, commandLine.m_cmdVersion);
    // Has to come before InstallSource is read. The value 1 is treated as no media, and then
    // neither media option is set.
    m_locator->DetectInstallMedia();
    const bool mediaFound = m_locator->InstallSource() != 1;
    const std::string tomePath = mediaFound ? m_locator->GetTomePath() : std::string();
    if (!tomePath.empty()) commandLine.SetOption(commandLine.m_tomepathOption, tomePath);
    const std::string mediaDir = mediaFound ? m_locator->MediaDirectory() : std::string();
    if (!mediaDir.empty()) commandLine.SetOption(commandLine.m_mediadirOption, mediaDir);
    if (!m_sessionHash.empty()) commandLine.SetOption(commandLine.m_sessionOption, m_sessionHash);
    if (!m_embeddedData.empty()) commandLine.SetOption(commandLine.m_metadataOption, m_embeddedData);
    commandLine.SetOption(commandLine.m_modeOption, std::string(m_setupMode ? "setup" : "launcher"));
    const std::string installPath = m_commandLine->m_values.m_installpath;
    if (!installPath.empty()) commandLine.SetOption(commandLine.m_installpathOption, installPath);
    const std::string locale = m_locator->SelectedLocale();
    if (!locale.empty()) commandLine.SetOption(commandLine.m_localeOption, locale);
    const std::string region = m_locator->InitialRegion();
    if (!region.empty()) commandLine.SetOption(commandLine.m_regionOption, region);

    std::string program;
    bool elevate = false;
    // When this process was itself started on behalf of another program, that program's path is
    // passed along, so a chain of restarts still knows where it began.
    const std::string processPath =
        m_locator->ProcessPath().empty() ? m_locator->ProgramPath() : m_locator->ProcessPath();
    switch (m_restartReason) {
        case RESTART_RUN_SETUP:
            program = m_locator->GetSelfUpdateExecutable();
            // The new setup sees from this option that it was started by another copy: it skips
            // the instance check and the demand for administrator rights, and by default does not
            // patch itself.
            commandLine.SetOption(commandLine.m_processpathOption, processPath);
            break;
        case RESTART_RUN_ORIGINAL:
            program = processPath;
            break;
        // Elevation needs account control on, a process not yet elevated, and either administrator
        // rights or secondary logon. Without secondary logon, a case that fails this test gets its
        // own error; the rest are told that an administrator is needed. A copy already elevated
        // always lands in one of those errors, so it cannot ask again.
        case RESTART_ELEVATE: {
            const bool secondaryLogon = m_system->IsSecondaryLogonEnabled();
            if (!m_commandLine->m_values.m_elevated && m_system->IsUserAccountControlOn() &&
                (m_system->IsRunningAsAdmin() || secondaryLogon)) {
                commandLine.SetOption(commandLine.m_elevatedOption, true);
                m_controller->SetRestartingElevated(true);
                program = m_locator->ProgramPath();
                elevate = true;
            } else if (!secondaryLogon) {
                throw BootstrapperException(BTS_SECONDARY_LOGON, {});
            } else {
                throw BootstrapperException(
                    GetSettings().IsCindralTool ? BTS_ADMIN_SETUP_REQUIRED : BTS_ADMIN_REQUIRED, {});
            }
            break;
        }
        default:
            break;
    }
    int32_t error = 0;
    if (Respawn(program, commandLine, elevate, error)) {
        // The new process carries on from here, so this one goes straight to its end.
        m_nextState = STATE_EXITING;
        return;
    }
    // Respawn fills in error only for a bad signature. A failed launch leaves it at 0 and gets one
    // of the general codes below. All of them end the run, because HandleException has no recovery
    // for this state.
    if (error != 0) throw BootstrapperException(static_cast<uint32_t>(error), {});
    if (elevate && !m_system->IsSecondaryLogonEnabled()) throw BootstrapperException(BTS_SECONDARY_LOGON, {});
    throw BootstrapperException(BTS_RESTART_FAILED, {});
}

// Starts path with the given options and does not wait for it. Returns false with error set when
// the signature check fails, and false with error untouched when the launch fails; Restart relies
// on that difference.
bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate,
                        int32_t& error) {
    // The file checked stays open and is the one that runs.
    Quillmar::Process::ExecutableFile executable;
    if (!VerifyLaunchSignature(Log(), path, executable)) {
        error = BTS_SIGNATURE;
        return false;
    }
    Quillmar::Process::LaunchOptions launch;
    launch.m_elevation = elevate ? Quillmar::Process::ELEVATION_ELEVATED : Quillmar::Process::ELEVATION_AS_IS;
    commandLine.GetArguments(launch.m_arguments);
    // Points to the local object, which therefore has to live until Launch returns.
    launch.m_executable = &executable;
    VORN_LOG(Log(), vorn::log::Info) << "Respawning bootstrapper: path=" << path
                                     << " elevate=" << (elevate ? 1 : 0)
                                     << " arguments=" << ArgumentListText(launch.m_arguments);
    return Quillmar::Process::Launch(path.c_str(), launch, nullptr);
}

// --- Exceptions -----------------------------------------------------------------------------------------

void Bootstrap::HandleException(const BootstrapperException& e) {
    // Decides what follows a failed step: it returns after setting a recovery state, or throws,
    // which ends the run with that error. The checks go from general to specific: free space,
    // number of failures, conversion, then the state that failed.
    VORN_LOG(Log(), vorn::log::Error)
        << "Handling exception in state " << StateName(m_currentState) << ": " << Text(e);
    // A volume that cannot be asked is not taken for a full one.
    uint64_t freeSpace = 0;
    if (!m_system->GetFreeSpace(m_locator->PlatformDirectory(), &freeSpace)) {
        VORN_LOG(Log(), vorn::log::Warning)
            << "Failed to query the free space of " << m_locator->PlatformDirectory();
    } else if (freeSpace < kMinimumFreeSpace) {
        throw BootstrapperException(BTS_DISK_FULL, {});
    }
    if (++m_exceptionCount >= kMaximumExceptions) {
        m_analytics->ReportError(2, "Exceeded maximum exception count", FormatBtsErrorCode(e.m_code));
        throw e;
    }
    bool converted = false;
    // May throw instead of returning, for agent errors that no recovery state can help with.
    const BootstrapperException c = ConvertException(e, converted);
    if (converted && c.m_code != e.m_code) {
        VORN_LOG(Log(), vorn::log::Warning) << "Exception converted to: " << Text(c);
    }
    const BootstrapperException& x = converted ? c : e;

    // Tested before the state because any step that talks to the agent can raise it. If the agent
    // was never made ready it is extracted; if it was, a newer bootstrapper is the remaining
    // remedy.
    if (x.m_code == BTS_AGENT_LAUNCH) {
        if (!m_agentReady)
            m_nextState = STATE_EXTRACT_AGENT;
        else
            RetrySelfUpdate(x);
        return;
    }
    switch (m_currentState) {
        case STATE_UPDATE_BOOTSTRAPPER:
        case STATE_EXTRACT_AGENT:
            RetrySelfUpdate(x);
            return;
        case STATE_UPDATE_AGENT:
            OnAgentUpdateFailed(x);
            return;
        case STATE_CHECK_CLIENT:
            if (!m_agentReady)
                m_nextState = STATE_EXTRACT_AGENT;
            else
                RetrySelfUpdate(x);
            return;
        case STATE_UPDATE_CLIENT:
            OnClientUpdateFailed(x);
            return;
        case STATE_LAUNCH_CLIENT:
            OnClientLaunchFailed(x);
            return;
        case STATE_CHECK_UNREGISTERED_CLIENT:
            // Counts of 0 to 3 go back to the client check, and a count of 4 gives up.
            if (m_unregisteredRetries > 3) throw x;
            m_nextState = STATE_CHECK_CLIENT;
            ++m_unregisteredRetries;
            return;
        default:
            throw x;  // STATE_CHECK_ENVIRONMENT and lower, and the states without recovery
    }
}

// Rewrites an agent error into the bootstrapper error that decides the recovery. An impediment is
// thrown unchanged, and a running file becomes BTS_FILE_IN_USE; both end the run. converted is
// true only when the returned exception is a new one; otherwise a copy of e comes back.
BootstrapperException Bootstrap::ConvertException(const BootstrapperException& e, bool& converted) {
    converted = false;
    if (e.m_code == BTS_AGENT) {
        const uint32_t agent = e.m_agentCode;
        if (IsAgentImpediment(agent)) throw e;
        if (agent == AGT_FILE_RUNNING) throw BootstrapperException(BTS_FILE_IN_USE, e.m_details);
        uint32_t code = 0;
        if (IsAgentWriteFailure(agent))
            code = BTS_UPDATE_DOWNLOAD;
        else if (agent == AGT_SIGNATURE)
            code = BTS_SIGNATURE;
        else if (agent == AGT_LAUNCH || agent == AGT_CRASHED)
            code = BTS_AGENT_LAUNCH;
        // Zero means that no rule matched, and the agent error is kept. The converted exception
        // carries no details.
        if (code != 0) {
            converted = true;
            return BootstrapperException(code, {});
        }
    } else if (e.m_code == BTS_INSTALL && !m_setupMode) {
        // A launcher did not run the installation itself, so it asks for a reinstall; the details
        // are kept for the message.
        converted = true;
        return BootstrapperException(BTS_INSTALL_REINSTALL, e.m_details);
    }
    return e;
}

// Sends the run through the self-update once. It also lifts the patching ban for launchers and
// respawned copies, since without that UpdateBootstrapper would skip the download. When the update
// was already tried, or secondary logon is the problem, the error is thrown on.
void Bootstrap::RetrySelfUpdate(const BootstrapperException& x) {
    if (m_selfUpdateTried || x.m_code == BTS_SECONDARY_LOGON) throw x;
    m_selfPatchAllowed = true;
    m_nextState = STATE_UPDATE_BOOTSTRAPPER;
}

// The first failure is tolerated, and the run goes on to the client with the agent it has. On a
// second one the agent is extracted again if it was never ready; otherwise the self-update is
// tried.
void Bootstrap::OnAgentUpdateFailed(const BootstrapperException& x) {
    if (m_agentUpdateFailed) {
        if (!m_agentReady)
            m_nextState = STATE_EXTRACT_AGENT;
        else
            RetrySelfUpdate(x);
        return;
    }
    VORN_LOG(Log(), vorn::log::Warning) << "Failed to update agent. Continuing on.";
    m_agentUpdateFailed = true;
    m_nextState = STATE_CHECK_CLIENT;
}

// Climbs one step at a time. In a launcher that has not downloaded an agent, the first call asks
// for an agent update. If that update fails, a later call goes through OnAgentUpdateFailed, and if
// it succeeded, to the self-update. Setup mode starts with m_agentUpdateWanted set and so skips
// the first step.
void Bootstrap::RecoverWithAgentUpdate(const BootstrapperException& x) {
    if (!m_agentUpdateWanted) {
        m_agentUpdateWanted = true;
        m_nextState = STATE_UPDATE_AGENT;
        m_agentStates->ResetAgentUpdateRequest();
    } else if (m_agentUpdateFailed) {
        OnAgentUpdateFailed(x);
    } else {
        RetrySelfUpdate(x);
    }
}

// A client that could not be updated may still run, so the first failure leads to a launch
// attempt. Once that has been used up, the agent is the next suspect.
void Bootstrap::OnClientUpdateFailed(const BootstrapperException& x) {
    if (m_clientUpdateFailed) {
        RecoverWithAgentUpdate(x);
        return;
    }
    m_clientUpdateFailed = true;
    m_nextState = STATE_LAUNCH_CLIENT;
    if (x.m_code == BTS_AGENT && x.m_agentCode == AGT_FILE_RUNNING) {
        auto file = x.m_details.find("filename");
        if (file != x.m_details.end() && file->second == ToBackslashPath(m_locator->ProgramPath())) throw x;
    }
}

// Without secondary logon that error replaces the one given. Otherwise an update of the client is
// tried first if none has been done; after that the recovery moves on to the agent. With
// m_clientUpdateFailed set, OnClientUpdateFailed takes its second-failure path and ends up there
// too.
void Bootstrap::OnClientLaunchFailed(const BootstrapperException& x) {
    if (!m_system->IsSecondaryLogonEnabled()) throw BootstrapperException(BTS_SECONDARY_LOGON, {});
    if (!m_clientUpdateDone)
        m_nextState = STATE_UPDATE_CLIENT;
    else if (m_clientUpdateFailed)
        OnClientUpdateFailed(x);
    else
        RecoverWithAgentUpdate(x);
}

// Called when the run is over, so the error shown is final. An agent error is shown with its own
// code and text only when it carries a nonzero agent code; otherwise the bootstrapper code is
// used, so the user always gets a code to quote.
void Bootstrap::PostException(const BootstrapperException& e) {
    VORN_LOG(Log(), vorn::log::Error) << "Posting exception to controller: " << Text(e);
    if (e.m_code == BTS_AGENT && e.m_agentCode != 0)
        m_controller->SetError(FormatAgentErrorCode(e.m_agentCode),
                               GetAgentErrorMessage(e.m_agentCode, e.m_details), e.m_native);
    else
        m_controller->SetError(FormatBtsErrorCode(e.m_code), GetBtsErrorMessage(e.m_code, e.m_details),
                               e.m_native);
}

}  // namespace Bootstrapper
