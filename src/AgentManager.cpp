/*
 * Carries out the bootstrapper's work with the Agent: starting and updating it, then registering,
 * installing, updating and launching the client through it. Requests go out through m_agent, while
 * answers arrive as On... callbacks that store them in one of two RequestState objects, one for
 * the Agent's own update and one for the client, and then signal that state's event. The blocking
 * methods reset the state, send the request and wait in short slices until a flag, an error or a
 * quit request ends the loop. StartAgent has to run first, because it creates m_agent, which most
 * other methods use without a check. A new install adds a SimpleInstallContext, which answers the
 * Agent's forms from its own request data and passes to the user interface what it cannot settle.
 */
#include "AgentManager.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <iomanip>
#include <sstream>

#include "AppCommandLine.h"
#include "CommandLine.h"
#include "ErrorCodes.h"
#include "GeoIp.h"
#include "GuiController.h"
#include "InstallerCommandLine.h"
#include "Settings.h"
#include "SystemQueries.h"
#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/Operation.h"
#include "base/File.h"
#include "base/Log.h"
#include "base/Process.h"
#include "base/Time.h"
#include "json/writer.h"

namespace Bootstrapper {

// OnOperationStatus accepts reports under this uid as if they were about the client.
const char kUndeterminedUid[] = "oxa_undetermined_";
// An error with this target concerns the Agent as a whole, so OnError stores it in both request
// states.
const char kAgentErrorTarget[] = "agent";

namespace {

// Length of one wait slice. The loops look at the quit request between slices, so this also bounds
// how long a quit can go unnoticed while nothing is signalled.
constexpr uint32_t kWaitMs = 100;
// Five seconds in nanoseconds, the unit of m_services.now; WaitForUser repeats the install request
// when more than this has passed.
constexpr int64_t kResendNs = 5000000000;
constexpr uint32_t kProductStateUpdatingAgent = 1008;
// Lies inside the range 2100 to 3003 that LaunchClientThroughAgent treats as a general failure, so
// it has to be tested before that range.
constexpr uint32_t kLaunchConflict = 2410;

// A function-local static is built on first use, so logging does not depend on the order in which
// global objects are constructed.
vorn::log::Source& Log() {
    static vorn::log::Source source("BSAgentManager");
    return source;
}

// Ignores case, so uids and targets match however the Agent spells them.
bool SameText(const std::string& a, const std::string& b) { return boost::algorithm::iequals(a, b); }

// Default for m_services.createClient. The arguments are passed by position, so their order must
// follow the AgentServer constructor.
std::unique_ptr<Agent::AgentManager> CreateProgramClient(const AgentServerArgs& args) {
    Agent::Scoped<Agent::AgentServer> server = Agent::MakeScoped<Agent::AgentServer>(
        args.processPath, args.locale, args.channel, args.transport, args.session, args.installedAgent);
    return std::make_unique<Agent::AgentManagerImpl>(server);
}

// The Agent client keeps the request it is sent; each send hands it a copy of its own.
Agent::Scoped<Agent::LocalRequestInfo> CopyRequest(const Agent::LocalRequestInfo& from) {
    return Agent::MakeScoped<Agent::LocalRequestInfo>(from);
}

}  // namespace

// --- Request state --------------------------------------------------------------------------------------

void AgentManager::RequestState::Reset() {
    // Wipes result, details, product state and both completion flags together. Requests call this
    // before they are sent, otherwise a flag left by the previous request would end the new wait
    // at once. The event is not touched, so a waiter may wake once for an old signal and must look
    // at the fields again.
    std::lock_guard<std::mutex> lock(m_lock);
    m_fields = Fields();
}

// Returns a copy made under the lock, so code, details and flags belong to the same moment. Code
// that needs more than one field should take one copy rather than call twice.
AgentManager::RequestState::Fields AgentManager::RequestState::Get() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fields;
}

uint32_t AgentManager::RequestState::Result() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fields.m_result;
}

// Code and details change under one lock, so a reader cannot pair a new code with old details. A
// later error replaces an earlier one.
void AgentManager::RequestState::SetResult(uint32_t code, const std::map<std::string, std::string>& details) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fields.m_result = code;
    m_fields.m_details = details;
}

// Clears the result when it still holds the code being withdrawn. With 805 stored, a report that
// 801 is cleared returns false and 805 stays, so a newer error is not lost. The details are left
// as they are.
bool AgentManager::RequestState::ClearResult(uint32_t code) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fields.m_result != code) return false;
    m_fields.m_result = 0;
    return true;
}

void AgentManager::RequestState::SetProductState(uint32_t state) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fields.m_productState = state;
}

// Stays set until the next Reset, so a waiter that looks late still finds it.
void AgentManager::RequestState::MarkOperationDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fields.m_operationDone = true;
}

void AgentManager::RequestState::MarkInstallComplete() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fields.m_installComplete = true;
}

// --- Object ---------------------------------------------------------------------------------------------

AgentManager::AgentManager(std::shared_ptr<BootstrapLocator> locator, const InstallerCommandLine& commandLine,
                           AgentManagerServices services)
    : m_clientUid(Agent::kClientUid),
      m_locator(std::move(locator)),
      m_commandLine(commandLine),
      m_services(std::move(services)) {
    // Services the caller left empty get the real implementation here, so the rest of the class
    // can call all four without testing them.
    if (!m_services.createClient) m_services.createClient = &CreateProgramClient;
    if (!m_services.now) m_services.now = [] { return Quillmar::Time::Now(); };
    if (!m_services.wait)
        m_services.wait = [](Quillmar::Lock::Event& event, uint32_t ms) { return event.Wait(ms); };
    if (!m_services.geoIp) m_services.geoIp = [] { return GetGeoIpInfo(); };
}

AgentManager::~AgentManager() {
    // The client's threads end with it; the context it points to goes only afterwards.
    m_agent.reset();
    std::lock_guard<std::mutex> lock(m_contextLock);
    m_installContext.reset();
}

// Without a controller nobody can ask to quit; such a wait then ends by an answer or an error
// alone.
bool AgentManager::Quit(BootstrapController* controller) const {
    return controller != nullptr && controller->IsQuitRequested();
}

// True means the event was signalled, false that the slice ran out. A signal says that something
// changed, not what, so callers read the state afterwards.
bool AgentManager::Wait(RequestState& state, uint32_t ms) { return m_services.wait(state.m_event, ms); }

// --- Callbacks ------------------------------------------------------------------------------------------

void AgentManager::OnProductState(const std::string& uid, int32_t state) {
    // The field is written before the signal, so a waiter woken by it sees the new value; the
    // other callbacks keep the same order. A uid that is neither the Agent's update nor the client
    // is ignored.
    if (SameText(uid, kAgentUpdateUid)) {
        m_agentUpdateState.SetProductState(static_cast<uint32_t>(state));
        m_agentUpdateState.Signal();
    } else if (SameText(uid, m_clientUid)) {
        m_clientState.SetProductState(static_cast<uint32_t>(state));
        m_clientState.Signal();
    }
}

// Stores the error for whichever wait it concerns; the waiting method decides whether it is fatal,
// and nothing is thrown from the callback. An error for any other target is just logged.
void AgentManager::OnError(const Agent::AgentErrorData& error) {
    VORN_LOG(Log(), vorn::log::Error) << "Error reported by agent: target=" << error.m_target
                                      << " code=" << error.m_code << " message=" << error.m_message;
    const uint32_t code = static_cast<uint32_t>(error.m_code);
    if (SameText(error.m_target, kAgentErrorTarget)) {
        // Either kind of wait may be running when the Agent itself fails, so both get the error
        // and both are woken.
        m_agentUpdateState.SetResult(code, error.m_details);
        m_clientState.SetResult(code, error.m_details);
        m_agentUpdateState.Signal();
        m_clientState.Signal();
    } else if (SameText(error.m_target, kAgentUpdateUid)) {
        m_agentUpdateState.SetResult(code, error.m_details);
        m_agentUpdateState.Signal();
    } else if (SameText(error.m_target, m_clientUid)) {
        m_clientState.SetResult(code, error.m_details);
        m_clientState.Signal();
    }
}

void AgentManager::OnErrorCleared(const std::string& uid, int32_t code) {
    // Signals when the stored code really was cleared. That wakes TrackProgress, whose next check
    // then finds result 0 and reports the impediment as resolved.
    if (SameText(uid, m_clientUid) && m_clientState.ClearResult(static_cast<uint32_t>(code)))
        m_clientState.Signal();
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     const Agent::Scoped<Agent::InstallProgressInfo>& info) {
    // A report without info counts as no progress, 0.0. The value is kept in an atomic beside the
    // request state, so TrackProgress can load it without the lock.
    const double progress = info ? info->progress : 0.0;
    if (SameText(uid, kAgentUpdateUid)) {
        m_agentProgress = progress;
        m_agentUpdateState.Signal();
    } else if (SameText(uid, m_clientUid)) {
        m_clientProgress = progress;
        m_clientState.Signal();
    }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                                     Agent::OperationStatus status) {
    if (!SameText(uid, m_clientUid) && !SameText(uid, kUndeterminedUid)) return;
    // The two operations finish in opposite ways: a launch is done once the game session is
    // running, a registration once it is no longer running. Both set the same flag, which is why
    // each request has to reset the state first.
    if ((type == Agent::AGENT_OP_GAMESESSION && status == Agent::OPERATION_STATUS_RUNNING) ||
        (type == Agent::AGENT_OP_REGISTER && status == Agent::OPERATION_STATUS_NOT_RUNNING)) {
        m_clientState.MarkOperationDone();
        m_clientState.Signal();
    }
}

void AgentManager::OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>&) {
    // Stores nothing and just wakes the waiter: IsClientInstalled reads the game data afresh on
    // each pass.
    if (SameText(uid, m_clientUid)) m_clientState.Signal();
}

void AgentManager::OnInstallComplete(const std::string& uid, bool) {
    // Ends the loop in TrackProgress for the matching state. The bool argument is not used.
    if (SameText(uid, kAgentUpdateUid)) {
        m_agentUpdateState.MarkInstallComplete();
        m_agentUpdateState.Signal();
    } else if (SameText(uid, m_clientUid)) {
        m_clientState.MarkInstallComplete();
        m_clientState.Signal();
    }
}

void AgentManager::OnClientInstallComplete(const std::string& uid, const std::string&) {
    // Takes the same path as OnInstallComplete; the second string is not used.
    OnInstallComplete(uid, false);
}

// --- Agent ----------------------------------------------------------------------------------------------

void AgentManager::StartAgent(int transport, const std::string& session) {
    // Held for the whole start, so two callers cannot both find m_agent empty and create a client
    // each.
    std::lock_guard<std::mutex> lock(m_mutex);
    VORN_LOG(Log(), vorn::log::Debug) << "Starting agent";
    // The client is created once. A later call keeps it, so the transport and session passed then
    // have no effect, but it still initializes again and asks for the session and user id.
    if (!m_agent) {
        AgentServerArgs args;
        args.processPath =
            m_locator->ProcessPath().empty() ? m_locator->ProgramPath() : m_locator->ProcessPath();
        args.locale = m_locator->SelectedLocale();
        args.channel = "default";
        args.transport = transport;
        args.session = session;
        args.installedAgent = m_locator->AgentExecutable();
        m_agent = m_services.createClient(args);
        // Registered before Initialize, so that errors reported while starting already reach
        // OnError.
        m_agent->AddListener(this);
    }
    m_agent->Initialize();
    // Reset after Initialize, so the check at the end judges what was reported from this point on.
    m_agentUpdateState.Reset();
    m_agent->GetAgentSession();
    m_agentUserId = m_agent->GetAgentUserId();
    // The client reports a failed start as an error of the Agent rather than throwing it; without an
    // answering Agent nothing that follows can work.
    if (m_agentUserId.empty()) ThrowIfFailed(m_agentUpdateState);
}

void AgentManager::UpdateAgent(BootstrapController* controller) {
    // Progress and state are cleared before the request goes out, because its callbacks may arrive
    // before the call returns and would otherwise be wiped.
    m_agentProgress = 0.0;
    m_agentUpdateState.Reset();
    m_agent->UpdateAgent();
    TrackProgress(controller, ZONE_UPDATEAGENT, m_agentUpdateState, m_agentProgress);
    // Reached after a completed update and also after a quit, since TrackProgress returns normally
    // in both cases; a fatal error throws past it.
    m_agent->SetOptInFeedback(true);
}

void AgentManager::TrackProgress(BootstrapController* controller, int32_t zone, RequestState& state,
                                 const std::atomic<double>& progress) {
    // Waits until the install is complete or the user quits, passing progress on to the given
    // zone. Codes that CheckImpediment does not tolerate leave the loop as an AgentException, so a
    // normal return means completion or quit.
    std::ostringstream name;
    ZoneName(name, zone);
    VORN_LOG(Log(), vorn::log::Debug) << "Tracking agent progress for zone: " << name.str();
    while (!Quit(controller) && !state.Get().m_installComplete) {
        // A slice that ran out brought no news, so only the loop condition is tested again, which
        // is where a quit is noticed.
        if (!Wait(state, kWaitMs)) continue;
        CheckImpediment(state);
        if (controller) controller->SetProgress(zone, static_cast<float>(progress.load()));
    }
    // The Agent may clear an impediment in the same report that completes the install.
    if (state.Result() == 0) ReportImpedimentResolved();
}

void AgentManager::CheckImpediment(const RequestState& state) {
    // One snapshot decides: the code may change between two reads.
    const RequestState::Fields fields = state.Get();
    const uint32_t code = fields.m_result;
    // Codes 800 to 810, both included, are obstacles that may go away, so the wait goes on; any
    // other code but 0 is fatal. Example: 803 arrives at 10 s and again at 11 s, and is cleared at
    // 12.5 s. That gives one warning for 803 and then one that it was resolved in 2.5 seconds.
    if (code >= 800 && code <= 810) {
        // Repeated reports of the same code are logged once. A change from 803 to 805 is logged
        // again and restarts the clock, so the time reported later counts from the last code.
        if (code != m_lastImpediment) {
            VORN_LOG(Log(), vorn::log::Warning)
                << "Impediment received, but not handled: " << FormatAgentErrorCode(code);
            m_lastImpediment = code;
            m_impedimentStart = m_services.now();
        }
        return;
    }
    // From here the code is either 0 or fatal; when this returns, an impediment noted earlier is
    // over.
    ThrowIfFailed(fields);
    ReportImpedimentResolved();
}

void AgentManager::ReportImpedimentResolved() {
    // Zero means none is pending, so calling this after each check costs nothing and logs nothing.
    if (m_lastImpediment == 0) return;
    m_lastImpediment = 0;
    const float seconds = static_cast<float>(m_services.now() - m_impedimentStart) / 1000000000.0f;
    m_impedimentStart = 0;
    std::ostringstream text;
    // Without std::fixed the precision counts significant digits, not decimals: 2.46 seconds is
    // written as 2.5.
    text << std::setprecision(2) << seconds;
    VORN_LOG(Log(), vorn::log::Warning)
        << "Agent update impedimente resolved in " << text.str() << " seconds";
}

// Takes one snapshot, so that the exception carries the details that came with its code.
void AgentManager::ThrowIfFailed(const RequestState& state) { ThrowIfFailed(state.Get()); }

void AgentManager::ThrowIfFailed(const RequestState::Fields& fields) {
    if (fields.m_result == 0) return;
    VORN_LOG(Log(), vorn::log::Error) << "Fatal error occurred while updating: " << fields.m_result;
    throw AgentException(fields.m_result, fields.m_details);
}

// --- Client ---------------------------------------------------------------------------------------------

Agent::Scoped<Agent::ServerData> AgentManager::ClientData() {
    // An empty pointer means the Agent was not started or has no data on the client yet; callers
    // test for it.
    if (!m_agent) return {};
    Agent::Scoped<Agent::GameResource> resource = m_agent->FindGameResource(m_clientUid);
    if (!resource || !resource->GetGameData()) return {};
    return resource->GetGameData()->GetServerData();
}

bool AgentManager::IsOperationRunning(Agent::AgentOpType type) {
    if (!m_agent) return false;
    Agent::Scoped<Agent::GameResource> resource = m_agent->GetGameResource(m_clientUid);
    if (!resource) return false;
    // A missing operation counts as not running, and one that is found counts as running in any
    // state except finished.
    Agent::Scoped<Agent::Operation> op = resource->FindOperation(type, true);
    return op && op->m_state != Agent::OP_STATE_FINISHED;
}

bool AgentManager::IsClientInstalled(BootstrapController* controller) {
    Agent::Scoped<Agent::GameResource> resource = m_agent->GetGameResource(m_clientUid);
    if (!resource) return false;
    // The installed flag means something once the data has been received and no registration is
    // still changing it, so the loop waits for both. The state is not reset here, so an error
    // already stored counts too and is thrown at the next signal. After a quit the answer comes
    // from whatever data is there, false if none.
    for (;;) {
        if (Quit(controller)) break;
        Agent::Scoped<Agent::ServerData> data = ClientData();
        if (data && data->received && !IsOperationRunning(Agent::AGENT_OP_REGISTER)) break;
        if (Wait(m_clientState, kWaitMs)) ThrowIfFailed(m_clientState);
    }
    Agent::Scoped<Agent::ServerData> data = ClientData();
    return data && data->installed;
}

bool AgentManager::IsClientLaunchRunning() { return IsOperationRunning(Agent::AGENT_OP_GAMESESSION); }

bool AgentManager::IsClientUpdateRunning() { return IsOperationRunning(Agent::AGENT_OP_INSTALL); }

std::string AgentManager::GetClientBranch() {
    Agent::Scoped<Agent::ServerData> data = ClientData();
    // An empty string stands for a client without data as well as for one without a branch.
    return data ? data->branch : std::string();
}

void AgentManager::UpdateClient(BootstrapController* controller) {
    m_clientState.Reset();
    m_clientProgress = 0.0;
    VORN_LOG(Log(), vorn::log::Debug) << "Performing client update";
    m_agent->InstallGame(m_clientUid, true);
    // InstallClient leaves 1 here for an install from a tome path and 2 for one without. An update
    // that follows an install in the same run thus reports to a zone of its own, and any other
    // update to the plain one.
    const int32_t zone = m_installMode == 1   ? ZONE_UPDATECLIENT_DISC
                         : m_installMode == 2 ? ZONE_UPDATECLIENT_WEB
                                              : ZONE_UPDATECLIENT;
    TrackProgress(controller, zone, m_clientState, m_clientProgress);
}

void AgentManager::RegisterClient(BootstrapController* controller, const std::string& installDir) {
    // Sends the folder as a JSON object with the single member install_dir and waits for the
    // register operation to end. Unlike the update, an error ends the wait without an exception;
    // the code stays in m_clientState for whoever looks next.
    m_clientState.Reset();
    json::Object object;
    object["install_dir"] = json::String(installDir);
    std::string text;
    json::Writer(text).Write_i(object);
    m_agent->RegisterGame(m_clientUid, text);
    while (!Quit(controller) && !m_clientState.Get().m_operationDone) {
        if (Wait(m_clientState, kWaitMs) && m_clientState.Result() != 0) break;
    }
}

void AgentManager::RequestClientInstructions(BootstrapController* controller, const std::string& product) {
    m_clientState.Reset();
    m_agent->RegisterGameWithInstructions(m_locator->GetPatchUrl("patch"), product, "", "", "", m_clientUid);
    // Done or quit leaves by the break and takes the wait text down; an error returns from inside
    // the loop and leaves it up. Nothing is thrown for the error, its code stays in m_clientState.
    for (;;) {
        if (Quit(controller) || m_clientState.Get().m_operationDone) break;
        if (!Wait(m_clientState, kWaitMs)) continue;
        const RequestState::Fields fields = m_clientState.Get();
        // Comes before the error test, so a product state and an error found in the same snapshot
        // still put the text up before returning.
        if (fields.m_productState == kProductStateUpdatingAgent && controller)
            controller->SetUpdateWait(true);
        if (fields.m_result != 0) return;  // the wait text stays
    }
    if (controller) controller->SetUpdateWait(false);
}

// --- Install --------------------------------------------------------------------------------------------

bool IsUsableInstallFolder(const std::string& path) {
    // A folder must also fit one argument of a respawned command line, which carries it on.
    if (path.empty() || path.size() >= static_cast<size_t>(Quillmar::File::kMaxPath) ||
        path.size() > Quillmar::Process::kMaxArgumentBytes)
        return false;
    // The bytes are read as unsigned: with a signed char the bytes of UTF-8 letters, 0x80 and
    // above, would be negative and be refused as control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return false;
    // The folder must be absolute: "/opt/games" and "C:\Games" pass, while "games", "C:" and
    // "C:games" do not.
    const bool rooted = path[0] == '/' || path[0] == '\\';
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (!rooted && !drive) return false;
    size_t start = 0;
    // Looks at the path component by component, with either kind of slash as separator.
    // "/opt/../x" splits into "", "opt", ".." and is refused at the third; "/opt/..x" passes, as
    // whole components are compared. The last component sets start to size + 1, which ends the
    // loop.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool AgentManager::HasInstallContext() const {
    // Stays true after InstallClient has finished, since the context is kept until the manager is
    // destroyed. The launch methods use it to tell that this run began a new install.
    std::lock_guard<std::mutex> lock(m_contextLock);
    return m_installContext != nullptr;
}

void AgentManager::SetInstallLocation(const std::string& path) {
    // Does nothing until InstallClient has created the context. The context's own lock is taken
    // inside this one, so code holding the context's lock must not call back into these methods.
    std::lock_guard<std::mutex> lock(m_contextLock);
    if (m_installContext) m_installContext->SetInstallLocation(path);
}

void AgentManager::SetShortcuts(bool create) {
    std::lock_guard<std::mutex> lock(m_contextLock);
    if (m_installContext) m_installContext->SetShortcuts(create);
}

void AgentManager::FinishInstallConfiguration() {
    // Finishes without confirming, so a request the Agent has not accepted loses its finalized
    // mark at the next timed resend in WaitForUser.
    std::lock_guard<std::mutex> lock(m_contextLock);
    if (m_installContext) m_installContext->Finish();
}

void AgentManager::InstallClient(BootstrapController* controller, const std::string& patchUrl,
                                 const std::string& product, const std::string& locale,
                                 const std::string& region, bool createShortcuts,
                                 const std::string& installPath, const std::string& tomePath) {
    m_clientState.Reset();
    m_clientProgress = 0.0;
    // Used below without m_contextLock. That works because the context lives until the destructor,
    // and it is needed because the wait for the user would otherwise block SetInstallLocation,
    // SetShortcuts and FinishInstallConfiguration, the calls it is waiting for.
    SimpleInstallContext* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_contextLock);
        // One context per manager: a second install attempt fails here, even if the first one
        // ended without installing.
        if (m_installContext) throw AgentException(2600, {});
        m_installContext =
            std::make_unique<SimpleInstallContext>(m_agent.get(), controller, m_clientUid, patchUrl, product,
                                                   locale, region, tomePath, m_services.now, m_services.wait);
        context = m_installContext.get();
    }
    // Configured before the client can call it, so that its first form meets the command line's folder.
    context->AddLanguage(locale);
    // A usable folder answers the form in advance. Confirm marks the choice as settled, so that
    // the timed resend keeps the finalized mark that Finish sets. With an empty or refused folder
    // the request stays open and the user is asked.
    if (!installPath.empty()) {
        if (IsUsableInstallFolder(installPath)) {
            context->SetInstallLocation(installPath);
            context->SetShortcuts(createShortcuts);
            context->Confirm();
            context->Finish();
        } else {
            VORN_LOG(Log(), vorn::log::Warning)
                << "Install folder from the command line refused: '" << installPath << "'"
                << (installPath.size() > Quillmar::Process::kMaxArgumentBytes
                        ? " (" + std::to_string(installPath.size()) + " bytes, longer than the path limit of " +
                              std::to_string(Quillmar::Process::kMaxArgumentBytes) + ")"
                        : std::string());
        }
    }
    if (!m_agent->RegisterInstallContext(context)) {
        // The client keeps one context per product and none for an installed one: the update that
        // follows takes over.
        VORN_LOG(Log(), vorn::log::Warning) << "The Agent client did not take the install context";
        return;
    }
    // Returns on acceptance, quit or error without saying which. TrackProgress sorts that out: it
    // stops at once on a quit and throws on a fatal code when the client state's event wakes it.
    context->WaitForUser(m_clientState);
    int32_t zone = ZONE_INSTALLCLIENT_WEB;
    if (!tomePath.empty()) {
        // Remembered beyond this call, because UpdateClient picks its progress zone by it.
        m_installMode = 1;
        zone = ZONE_INSTALLCLIENT_DISC;
    } else {
        m_installMode = 2;
    }
    TrackProgress(controller, zone, m_clientState, m_clientProgress);
}

// --- Install context ------------------------------------------------------------------------------------

AgentManager::SimpleInstallContext::SimpleInstallContext(
    Agent::AgentManager* owner, BootstrapController* controller, const std::string& uid,
    const std::string& patchUrl, const std::string& product, const std::string& locale,
    const std::string& region, const std::string& tomePath, std::function<int64_t()> now,
    std::function<bool(Quillmar::Lock::Event&, uint32_t)> wait)
    : m_controller(controller),
      m_uid(uid),
      m_patchUrl(patchUrl),
      m_product(product),
      m_locale(locale),
      m_region(region),
      m_owner(owner),
      m_now(std::move(now)),
      m_wait(std::move(wait)),
      m_request(Agent::MakeScoped<Agent::LocalRequestInfo>()) {
    // The starting value matches SetShortcuts(true), which therefore causes no resend unless
    // shortcuts were switched off before.
    m_request->m_shortcut = "all";
    // A tome path selects an install from disk, otherwise a torrent install; ApplyInstallForm may
    // still change this when a form names a torrent.
    if (!tomePath.empty()) {
        m_request->m_installType = Agent::INSTALL_TYPE_DISK;
        m_request->m_tome = tomePath;
    } else {
        m_request->m_installType = Agent::INSTALL_TYPE_TORRENT;
    }
}

AgentManager::SimpleInstallContext::~SimpleInstallContext() = default;

Agent::InstallType AgentManager::SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<Agent::InstallType>(m_request->m_installType);
}

Agent::Scoped<Agent::LocalRequestInfo> AgentManager::SimpleInstallContext::Request() const {
    // The copy is made under the lock, so a send cannot mix fields from before and after a change
    // by the user.
    std::lock_guard<std::mutex> lock(m_lock);
    return CopyRequest(*m_request);
}

bool AgentManager::SimpleInstallContext::IsConfirmed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_confirmed;
}

bool AgentManager::SimpleInstallContext::IsAccepted() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_accepted;
}

// Takes m_lock itself, and a std::mutex cannot be locked twice by one thread. The setters
// therefore close their locked block first, and ApplyInstallForm returns a bool instead of calling
// this.
void AgentManager::SimpleInstallContext::MarkChanged() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_changed = true;
    }
    m_event.Set();
}

void AgentManager::SimpleInstallContext::SetInstallLocation(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // An unchanged folder causes no send, so repeating the same choice does not bother the
        // Agent.
        if (SameText(path, m_request->m_gameDir)) return;
        m_request->m_gameDir = path;
    }
    MarkChanged();
}

void AgentManager::SimpleInstallContext::SetShortcuts(bool create) {
    const char* text = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (SameText(text, m_request->m_shortcut)) return;
        m_request->m_shortcut = text;
    }
    MarkChanged();
}

// Has no test for an unchanged value, so calling it again sends the request again.
void AgentManager::SimpleInstallContext::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_request->m_finalized = true;
    }
    MarkChanged();
}

// Sends nothing by itself. It changes how later steps treat the request: WaitForUser keeps the
// finalized mark, and ApplyInstallForm resends when the form disagrees about it.
void AgentManager::SimpleInstallContext::Confirm() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_confirmed = true;
}

void AgentManager::SimpleInstallContext::AddLanguage(const std::string& locale) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string>& languages = m_request->m_languages;
    // A language already present in any spelling of upper and lower case is not added twice; the
    // first one added becomes the primary language.
    if (std::any_of(languages.begin(), languages.end(),
                    [&](const std::string& language) { return SameText(language, locale); }))
        return;
    languages.push_back(locale);
    if (m_request->m_primaryLanguage.empty()) m_request->m_primaryLanguage = locale;
}

bool AgentManager::SimpleInstallContext::ApplyInstallForm(const Agent::InstallForm& form) {
    // Fills in what the Agent's form still lacks and returns true when the request has to be sent.
    // A gap in the form counts even if the request already has the value: with a folder from the
    // command line and an empty one in the form, the folder is kept and sent again.
    std::lock_guard<std::mutex> lock(m_lock);
    Agent::LocalRequestInfo& request = *m_request;
    bool changed = false;
    if (form.language.language.empty() && !form.language.default_languages.empty()) {
        // Languages chosen earlier win; the form's defaults fill an empty list, and the first of
        // them becomes the primary one.
        if (request.m_languages.empty()) {
            request.m_languages = form.language.default_languages;
            request.m_primaryLanguage = request.m_languages.front();
        }
        changed = true;
    }
    if (form.game_dir.game_dir.empty()) {
        // The proposed folder with the product's folder name as its last component.
        if (request.m_gameDir.empty())
            request.m_gameDir = CombinePath(form.game_dir.default_dir, form.game_dir.dirname);
        changed = true;
    }
    if (!form.eula.eula) {
        request.m_eula = true;
        changed = true;
    }
    // Replaces a disk install by the torrent named in the form. This does not count as a change,
    // so it travels with the next send, whatever causes it.
    if (!form.tome.tome_torrent.empty()) {
        request.m_installType = Agent::INSTALL_TYPE_TORRENT;
        request.m_tome = form.tome.tome_torrent;
    }
    if (m_confirmed) {
        // The confirmed folder was refused, so confirmation and finalized mark are withdrawn. If
        // nothing else changed, the method returns false and OnInstallForm passes the form with
        // its error to the user interface, where another folder can be chosen.
        if (!form.game_dir.game_dir.empty() && form.game_dir.error != 0) {
            request.m_finalized = false;
            m_confirmed = false;
        } else if (form.finalized != request.m_finalized) {
            // The Agent's form does not yet agree with the request on being finalized, so the
            // request is sent once more.
            changed = true;
        }
    }
    return changed;
}

void AgentManager::SimpleInstallContext::OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    // A form is either answered by the request itself or shown to the user, not both: as long as
    // gaps are being filled, the user interface hears nothing.
    if (ApplyInstallForm(*form)) {
        MarkChanged();
        return;
    }
    InstallLocationInfo info;
    info.gameDir = form->game_dir.game_dir;
    info.defaultGameDir = form->game_dir.game_dir;
    info.dirName = form->game_dir.dirname;
    info.requiredSpace = form->game_dir.required_space;
    info.error = static_cast<uint32_t>(form->game_dir.error);
    if (m_controller) m_controller->PostInstallLocationRequest(info);
}

void AgentManager::SimpleInstallContext::OnInstallAccepted() {
    // Posted before the flag is set, so the progress page is asked for before InstallClient wakes
    // and begins to report progress.
    if (m_controller) m_controller->PostUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_accepted = true;
    }
    m_event.Set();
}

// Request returns its copy with m_lock already released, so the lock is not held during the call
// into the Agent client.
void AgentManager::SimpleInstallContext::Send() { m_owner->SetLocalRequestInfo(m_uid, Request()); }

void AgentManager::SimpleInstallContext::WaitForUser(const RequestState& clientState) {
    // Starts the resend clock at the beginning of the wait, so the first timed resend is due a
    // full interval later.
    if (m_lastSend == 0) m_lastSend = m_now();
    VORN_LOG(Log(), vorn::log::Debug) << "Waiting for user to finish installation configuration.";
    for (;;) {
        if (m_controller && m_controller->IsQuitRequested()) return;
        // Changes are sent from this thread; the setters and form callbacks just set m_changed and
        // the event.
        if (m_wait(m_event, kWaitMs)) {
            bool send = false;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Acceptance comes first: changes still pending at that point are not sent.
                if (m_accepted) return;
                // Read and cleared under the lock, so several changes made before this pass go out
                // as one send, and a change made after it sets the flag again for the next pass.
                send = std::exchange(m_changed, false);
            }
            if (send) Send();
            continue;
        }
        const int64_t now = m_now();
        // Only quiet slices get here. The clock runs from the last timed send and is not moved by
        // sends for a change. The test is strict: exactly 5 s after the last one nothing is sent,
        // at 5.1 s the request is repeated.
        if (now - m_lastSend > kResendNs) {
            m_lastSend = now;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // A repeat must not finalize an install nobody has confirmed, so the mark is taken
                // back before sending.
                if (!m_confirmed) m_request->m_finalized = false;
            }
            Send();
        } else if (clientState.Result() != 0) {
            return;
        }
    }
}

// --- Launch ---------------------------------------------------------------------------------------------

std::string AgentManager::GetClientExecutablePath() {
    Agent::Scoped<Agent::ServerData> data = ClientData();
    // An empty result means there is nothing to start; LaunchClientDirectly then reports false and
    // the Agent gets the task.
    if (!data || !data->received || !data->installed) return "";
    const Agent::BinaryInfo* binary = Agent::FindGameBinary(*data);
    if (!binary) return "";
    // Without a relative path, install_dir is itself the path to start.
    if (binary->relative_path.empty()) return data->install_dir;
    return CombinePath(data->install_dir, binary->relative_path);
}

std::vector<std::string> AgentManager::GetClientLaunchArguments() {
    Agent::Scoped<Agent::ServerData> data = ClientData();
    if (!data || !data->received || !data->installed) return {};
    const Agent::BinaryInfo* binary = Agent::FindGameBinary(*data);
    return binary ? binary->launch_arguments : std::vector<std::string>();
}

void AgentManager::LaunchClient() {
    AppCommandLine commandLine;
    const InstallerCommandLine::Values& options = m_commandLine.m_values;
    const std::string gameUid = m_locator->GetGameUid();
    if (!GetSettings().IsCindralTool) {
        std::string path = options.m_gamepath;
        // The folder from the command line wins; otherwise the directory of the process is used,
        // or that of the program when no process path is known.
        if (path.empty())
            path = m_locator->ProcessPath().empty() ? m_locator->ProgramDirectory()
                                                    : m_locator->ProcessDirectory();
        EscapeQuotes(path);
        commandLine.SetOption(commandLine.m_gamepathOption, path);
        commandLine.SetOption(commandLine.m_gameOption, gameUid);
    }
    // After a new install the client is also told the language, and the region if there is one.
    if (HasInstallContext()) {
        commandLine.SetOption(commandLine.m_setlanguageOption, m_locator->SelectedLocale());
        const std::string region = m_locator->InitialRegion();
        if (!region.empty()) commandLine.SetOption(commandLine.m_setregionOption, region);
    }
    commandLine.ParseCommandLine(m_commandLine.GetExtra());
    std::vector<std::string> args;
    commandLine.GetArguments(args);
    VORN_LOG(Log(), vorn::log::Info) << "Launching client to launch " << gameUid;
    // False means the client could not be started from here, and the Agent is asked instead. A
    // file that fails the signature check throws, so it does not reach the fallback.
    if (!LaunchClientDirectly(args)) {
        VORN_LOG(Log(), vorn::log::Info) << "Agent launching client to launch " << gameUid;
        LaunchClientThroughAgent(args);
    }
}

void AgentManager::LaunchClientToInstall() {
    AppCommandLine commandLine;
    const std::string gameUid = m_locator->GetGameUid();
    if (!GetSettings().IsCindralTool) {
        commandLine.SetOption(commandLine.m_installOption, true);
        commandLine.SetOption(commandLine.m_gameOption, gameUid);
        commandLine.SetOption(commandLine.m_installlocaleOption, m_locator->SelectedLocale());
        const std::string region = m_locator->InitialRegion();
        if (!region.empty()) commandLine.SetOption(commandLine.m_installregionOption, region);
        m_locator->DetectInstallMedia();
        // Source 0 passes the media directory for a disc install or else the tome path, source 1
        // asks for a torrent install, and any other value adds no source option.
        switch (m_locator->InstallSource()) {
            case 0: {
                commandLine.SetOption(commandLine.m_diskinstallOption, true);
                std::string path =
                    m_locator->IsDiscInstall() ? m_locator->MediaDirectory() : m_locator->GetTomePath();
                EscapeQuotes(path);
                commandLine.SetOption(commandLine.m_tomepathOption, path);
                const std::string major = m_locator->GetMajorInstallVersion();
                if (!major.empty()) commandLine.SetOption(commandLine.m_majorinstallverOption, major);
                break;
            }
            case 1:
                commandLine.SetOption(commandLine.m_torrentinstallOption, true);
                break;
            default:
                break;
        }
        m_locator->DetectInstallMedia();
        if (m_locator->TomeKind() == 2) commandLine.SetOption(commandLine.m_encryptedOption, true);
    }
    if (HasInstallContext()) {
        commandLine.SetOption(commandLine.m_setlanguageOption, m_locator->SelectedLocale());
        const std::string region = m_locator->InitialRegion();
        if (!region.empty()) commandLine.SetOption(commandLine.m_setregionOption, region);
    }
    // Looked up separately from the chosen region and passed under options of its own; a part that
    // could not be determined is left out.
    const GeoIpInfo geo = m_services.geoIp();
    if (!geo.region.empty()) commandLine.SetOption(commandLine.m_detectedRegionOption, geo.region);
    if (!geo.country.empty()) commandLine.SetOption(commandLine.m_detectedCountryOption, geo.country);
    commandLine.ParseCommandLine(m_commandLine.GetExtra());
    std::vector<std::string> args;
    commandLine.GetArguments(args);
    std::string embedded = m_locator->EmbeddedData();
    if (!embedded.empty()) {
        EscapeQuotes(embedded);
        // Appended after GetArguments as a finished key=value argument, so it does not pass
        // through the option parser.
        args.push_back("Client.ExternalMetadata=" + embedded);
    }
    VORN_LOG(Log(), vorn::log::Info) << "Launching client to install " << gameUid;
    if (!LaunchClientDirectly(args)) {
        VORN_LOG(Log(), vorn::log::Info) << "Asking Agent to launch client to install " << gameUid;
        LaunchClientThroughAgent(args);
    }
}

bool AgentManager::LaunchClientDirectly(const std::vector<std::string>& args) {
    const std::string exe = GetClientExecutablePath();
    // The file checked stays open and is the one that runs.
    Quillmar::Process::ExecutableFile executable;
    if (!VerifyLaunchSignature(Log(), exe, executable)) {
        // Asking the Agent would have the same file started anyway, unchecked and maybe as root.
        if (!exe.empty()) throw BootstrapperException(17, {{"filename", exe}});
        return false;
    }
    Quillmar::Process::LaunchOptions launch;
    launch.m_arguments = args;
    std::vector<std::string> extra = GetClientLaunchArguments();
    // Drops from the client's own arguments those already given. With args "-a -b" and extra "-b
    // -c" the client gets "-a -b -c". One occurrence is removed per argument, so a value listed
    // twice in extra keeps one copy.
    for (const std::string& arg : args) {
        auto same = std::find(extra.begin(), extra.end(), arg);
        if (same != extra.end()) extra.erase(same);
    }
    launch.m_arguments.insert(launch.m_arguments.end(), extra.begin(), extra.end());
    // The bootstrapper may be running with raised rights; the client is started without them.
    launch.m_elevation = Quillmar::Process::ELEVATION_UNELEVATED;
    launch.m_executable = &executable;
    Quillmar::Process::LaunchResult result;
    result.m_monitor = true;
    if (Quillmar::Process::Launch(exe.c_str(), launch, &result)) {
        std::ostringstream line;
        line << "Launched " << exe << " with args:";
        for (const std::string& arg : launch.m_arguments) line << " " << arg;
        line << ", pid: " << result.m_pid;
        VORN_LOG(Log(), vorn::log::Info) << line.str();
        return true;
    }
    // A failed start is logged and returned as false, so the caller goes on to try through the
    // Agent.
    const int32_t error = result.m_error;
    std::ostringstream line;
    line << "Could not launch " << exe;
    switch (error) {
        case Quillmar::Process::PATH_DOES_NOT_EXIST:
            line << " (PATH_DOES_NOT_EXIST)";
            break;
        case Quillmar::Process::BAD_ARGUMENT:
            line << " (BAD_ARGUMENT)";
            break;
        case Quillmar::Process::FAILED:
            line << " (FAILED)";
            break;
        default:
            line << " (" << error << ")";
            break;
    }
    VORN_LOG(Log(), vorn::log::Error) << line.str();
    return false;
}

void AgentManager::LaunchClientThroughAgent(const std::vector<std::string>& args) {
    VORN_LOG(Log(), vorn::log::Info) << "Launching Cindral: arguments=" << ArgumentListText(args);
    // Must come before LaunchGame: the session may be reported as running before that call
    // returns, and a later reset would lose the report.
    m_clientState.Reset();
    m_agent->LaunchGame(m_clientUid, args);
    // The wait also ends when the user quits: nothing else ends it when the Agent never answers.
    bool quit = false;
    for (;;) {
        // The state is read before waiting, so an answer that is already there ends the loop
        // without a slice of delay.
        const RequestState::Fields fields = m_clientState.Get();
        if (fields.m_operationDone || fields.m_result != 0) break;
        if (m_services.wait(m_clientState.m_event, kWaitMs)) continue;
        if (Quit(m_controller)) {
            quit = true;
            break;
        }
    }
    // Read again after the loop, so an answer that came in just as the user quit still counts.
    const RequestState::Fields fields = m_clientState.Get();
    const uint32_t code = fields.m_result;
    // Tested before the wider range below, which contains 2410 and would turn this into error 93.
    if (code == kLaunchConflict) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to launch Lumenhall due to conflict: " << code;
        throw BootstrapperException(94, {});
    }
    // These codes fail the launch even when the operation was also reported as done. Any other
    // code is ignored if it was done, and otherwise ends in the last throw.
    if ((code >= 1 && code <= 3) || (code >= 2100 && code <= 3003)) {
        VORN_LOG(Log(), vorn::log::Error) << "Failed to launch Lumenhall via agent: " << code;
        throw BootstrapperException(93, {});
    }
    if (fields.m_operationDone) {
        VORN_LOG(Log(), vorn::log::Info) << "Lumenhall launched successfully.";
        return;
    }
    // A quit without an answer is no failure, so it returns quietly. What remains is a code
    // outside the ranges above with no running session.
    if (quit) return;
    VORN_LOG(Log(), vorn::log::Info) << "Failed to launch Lumenhall due to ongoing operations (or unknown).";
    throw BootstrapperException(93, {});
}

}  // namespace Bootstrapper
