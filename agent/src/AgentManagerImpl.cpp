/*
 * Carries out the client's dealings with the Agent on one worker thread. Calls that change a
 * game's operations wrap their work in a task through RunOrPost; the worker runs the tasks, then
 * the due policies, and drives each policy's message through Step until it is done. Step keeps the
 * current exchange in m_request, m_response and m_parsed, so messages must be processed on that
 * thread alone. Results leave through the Notify methods, to the listeners and for some events to
 * the install context of the uid. Initialize starts the worker, and Shutdown ends it before the
 * server is released.
 */
#include "agent/AgentManagerImpl.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "agent/Operations.h"
#include "base/Log.h"
#include "json/writer.h"

namespace Agent {

namespace {

vorn::log::Source& Log() { return GetMainLogSource(); }

// {\n\t"name" : value\n} in the client's dialect.
template <typename Element>
std::string OneMember(const std::string& name, const Element& value) {
    json::Object object;
    object[name] = value;
    std::string text;
    json::Writer(text).Write_i(object);
    return text;
}

void AppendMember(std::string& out, const char* name, const std::string& value) {
    out += JsonString(name) + " : " + JsonString(value);
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list: m_policyHandler has
// to be declared before m_clock, because the clock it copies is moved from afterwards. No thread
// runs yet, so what is queued here waits for Initialize.
AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server, MonotonicClock clock)
    : m_server(server), m_policyHandler(MakeScoped<PolicyHandler>(clock)), m_clock(std::move(clock)) {
    // Queued before anything else, so it is the worker's first task.
    SetOptInFeedback(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    // Comes first so that the worker has ended before the policies, games and operations it works
    // with are taken away.
    Shutdown();
    // Policies hold messages that hold resources and operations that hold the handler: drop the
    // policies so the whole web goes.
    m_policyHandler->Clear();
    Quillmar::Lock::SectionGuard guard(m_gamesLock);
    m_games.clear();
    m_agentUpdate.Reset();
}

// An id of 0 stands for no running worker, so before the start and after the end every caller
// counts as a foreign thread and its tasks are queued.
bool AgentManagerImpl::OnWorkerThread() const {
    return m_threadId != 0 && m_threadId == Quillmar::Thread::CurrentThreadId();
}

// On the worker the task runs at once, ahead of queued ones, and its exceptions go to the caller;
// from elsewhere it is queued and runs later under Guarded. Tasks must therefore capture their
// data by value. The event is set after the push, so that a worker woken by it finds the task.
void AgentManagerImpl::RunOrPost(std::function<void()> task) {
    if (OnWorkerThread()) {
        task();
        return;
    }
    m_tasks.Push(task);
    m_policyHandler->GetWakeEvent().Set();
}

// Keeps one failing task or message from ending the worker: the failure is logged and the loop
// goes on with the next one.
void AgentManagerImpl::Guarded(const char* what, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        VORN_LOG(Log(), vorn::log::Error) << "Agent client: " << what << " failed: " << e.what();
    } catch (...) {
        VORN_LOG(Log(), vorn::log::Error) << "Agent client: " << what << " failed";
    }
}

// -- the worker ------------------------------------------------------------------------------------------

uint32_t AgentManagerImpl::ThreadEntry(void* param) {
    static_cast<AgentManagerImpl*>(param)->PolicyThreadMain();
    return 0;
}

// Each round runs the queued tasks first, so the state they change is seen when the due policies
// are collected right after. Then it waits until the next policy is due or the wake event is set.
void AgentManagerImpl::PolicyThreadMain() {
    m_threadId = Quillmar::Thread::CurrentThreadId();
    while (!m_stop) {
        // The queue is swapped out before it is run, so tasks pushed meanwhile land in m_tasks for
        // the next round and not in the list being walked.
        m_tasks.Swap(m_running);
        for (std::function<void()>& task : m_running) Guarded("a task", task);
        // Destroys the finished tasks now, and with them the resources and callbacks they
        // captured, which would otherwise be held for as long as the worker waits.
        m_running.clear();
        std::vector<Scoped<Policy>> due;
        m_policyHandler->CollectDuePolicies(due);
        std::sort(due.begin(), due.end(), PolicyDueBefore);
        for (const Scoped<Policy>& policy : due) {
            // The policies were collected before the first message ran, and an exchange can take
            // long, so a shutdown is looked for between messages too.
            if (m_stop) break;
            Guarded("a message", [&] { ProcessMessage(policy->m_message); });
            // Stamped even when the message threw, since Guarded has swallowed the exception.
            // Reset then readies the message for its next run, as a policy uses the same message
            // object again and again.
            policy->Stamp();
            policy->m_message->Reset();
        }
        if (m_stop) break;
        m_policyHandler->GetWakeEvent().Wait(m_policyHandler->GetWaitTime());
    }
    // Thread ids are reused: a later thread with this id must not pass for the worker.
    m_threadId = 0;
}

// Gives listeners the launch failure as an ordinary error, with "agent" as target where other
// errors may name something else, and the path of the program under "filename".
void AgentManagerImpl::ReportLaunchFailure(const AgentLaunchException& e) {
    AgentErrorData error;
    error.m_target = "agent";
    error.m_code = e.Code();
    error.m_details["filename"] = e.Path();
    NotifyError(error);
}

void AgentManagerImpl::ProcessMessage(const Scoped<BaseMessage>& message) {
    // A reference of its own keeps the message alive to the end, even if a handler it calls drops
    // the policy that message belongs to.
    Scoped<BaseMessage> held = message;
    try {
        // Each Step does one stage and returns true only when the message is finished. A plain
        // success goes from start through send, exchange, parse, dispatch and notify to done. The
        // stop flag is read between stages, so a shutdown leaves the message where it is.
        while (!m_stop)
            if (Step(held)) break;
    } catch (const AgentLaunchException& e) {
        ReportLaunchFailure(e);
        if (held->OnLaunchFailed()) held->Notify(this);
    }
}

bool AgentManagerImpl::Step(const Scoped<BaseMessage>& message) {
    BaseMessage& m = *message;
    switch (m.m_step) {
        case STEP_START:
            // Begin picks the next step itself. This holds for the other hooks after which Step
            // leaves m_step alone, such as OnNotFound, OnAbort and OnReply: one that left the step
            // as it was would be run again and again.
            m.Begin();
            return false;
        case STEP_SEND:
            // The request object is shared by all messages, so it is emptied before the message
            // fills it. Every repeat comes back to this step and not to the exchange, so the
            // server prepares the request anew with what it knows after Invalidate and
            // EnsureRunning.
            m_request.Reset();
            m.BuildRequest(m_request);
            m_server->PrepareRequest(m_request);
            m.m_step = STEP_EXCHANGE;
            return false;
        case STEP_EXCHANGE: {
            // Cleared before each attempt, so a failed exchange cannot leave the status or body of
            // an earlier reply behind.
            m_response.Clear();
            const int result = Transport::Dispatch(m_request, m_response);
            if (result == Transport::DISPATCH_UNANSWERED) {
                // The Agent may have acted on it (a second POST "/install" would be a second install):
                // it is never sent again, the message decides what follows (an operation asks for its
                // state; a broken answer is final, as an unreadable body is), and the connection is set
                // up afresh for the next request.
                std::ostringstream what;
                if (m_request.m_replyTooLarge)
                    what << "was answered with a reply refused for its size (more than "
                         << Transport::GetTransportLimits().m_maxReplyBytes << " bytes)";
                else if (m_request.m_replyMalformed)
                    what << "was answered with a broken reply";
                else
                    what << "was sent but not answered";
                VORN_LOG(Log(), vorn::log::Error)
                    << "Agent request " << m_request.m_method << " " << m_request.m_path << " " << what.str();
                m_server->ToggleTransport();
                m_server->Invalidate();
                if (m_request.m_replyMalformed)
                    m.OnMalformed(this);
                else
                    m.OnUnanswered(m_request);
                return false;
            }
            // The request reached no Agent, so sending it again cannot make it act twice. The
            // other transport is chosen, the connection details are dropped and the Agent is
            // started if need be. If it cannot be started, the exception leaves the loop in
            // ProcessMessage, and that is what ends the repeats.
            if (result != Transport::DISPATCH_DELIVERED) {
                // Someone else holds the Agent's connections: tried again only after a pause, and not for
                // longer than an Agent gets to answer (then the message ends as when it cannot start).
                if (m_request.m_refused) m_server->OnRefused();
                m_server->ToggleTransport();
                m_server->Invalidate();
                m_server->EnsureRunning();
                m.m_step = STEP_SEND;
                return false;
            }
            // Any HTTP status counts as an answer, so this comes before the status is looked at.
            m_server->OnAnswered();
            const uint32_t status = m_response.m_status;
            // A 204 without a body also goes on to the parse step: an empty body parses as an
            // object without members, and the message then gets the status in OnReply.
            if (status >= 200 && status <= 299) {
                m.m_step = STEP_PARSE;
            } else if (status == 401) {
                m_server->Invalidate();
                m_server->EnsureRunning();
                m.m_step = STEP_SEND;
            } else if (status == 404) {
                // What a missing resource means depends on the message, so the message decides how
                // to go on.
                m.OnNotFound();
            } else if (status == 400 || status == 405) {
                // The message decides whether another try makes sense. If not, the failure is
                // reported here and the notify step is skipped.
                if (m.ShouldRetry()) {
                    m.m_step = STEP_SEND;
                } else {
                    NotifyRequestFailed(this);
                    m.m_step = STEP_DONE;
                }
            } else {
                m.OnAbort();
            }
            return false;
        }
        case STEP_PARSE:
            if (m_parsed.Parse(m_response)) {
                m.m_step = STEP_DISPATCH;
            } else {
                VORN_LOG(Log(), vorn::log::Error) << "Agent reply to " << m_request.m_method << " "
                                                  << m_request.m_path << " is no JSON object";
                // The text came whole but could not be parsed, and another request is not sent
                // from here: the message chooses its next step.
                m.OnMalformed(this);
            }
            return false;
        case STEP_DISPATCH: {
            int32_t code = 0;
            // A reply with a good status can still carry an error in its body. It counts only if
            // the code passes IsReplyErrorCode; the message then reports it and goes straight to
            // done, so no success is announced.
            if (ReplyError(m_parsed, code) && IsReplyErrorCode(code)) {
                m.ParseError(this, m_parsed);
                m.m_step = STEP_DONE;
            } else {
                m.OnReply(static_cast<int32_t>(m_response.m_status), m_parsed);
            }
            return false;
        }
        case STEP_NOTIFY:
            switch (m.GetNotifyKind()) {
                case NOTIFY_GAME_LIST:
                    // The cast relies on the kind: only a GameListMessage may report
                    // NOTIFY_GAME_LIST.
                    NotifyGameList(static_cast<GameListMessage&>(m).m_uids);
                    break;
                case NOTIFY_OWN:
                    m.Notify(this);
                    break;
                default:
                    break;
            }
            m.m_step = STEP_DONE;
            return false;
        case STEP_DONE:
            // The message can still object here. Its answer of false keeps the loop going, with
            // whatever step is set by then, and OnFinished is called only once it agrees.
            if (!m.IsDone()) return false;
            m.OnFinished();
            return true;
        case STEP_FAILED:
            // Failure passes through the done step as well, so OnFinished is reached there too,
            // but the notify step is left out.
            m.m_step = STEP_DONE;
            return false;
        default:
            return false;
    }
}

// -- synchronous operations --------------------------------------------------------------------------

void AgentManagerImpl::Initialize() {
    if (!m_passiveMode) {
        m_policyHandler->AddPolicy(HashedKey(kGamesListPolicy),
                                   new Policy(new GameListMessage(this), kGamesListIntervalMs, m_clock));
    }
    if (!m_thread && !Quillmar::Thread::Create(ThreadEntry, this, &m_thread, "Policy Handler Thread", 0)) {
        VORN_LOG(Log(), vorn::log::Error) << "Agent client: the Policy Handler Thread did not start";
        m_thread = nullptr;
    }
}

// The flags are set before the event, or the worker could wake, find no reason to stop and wait
// again. Step uses m_server without a test, so the server goes only after the thread has ended. A
// second call finds both null and does nothing. It must not be called on the worker, which would
// wait for itself.
void AgentManagerImpl::Shutdown() {
    if (m_thread) {
        m_stop = true;
        // A start waiting for the Agent's answer gives up at once rather than after its whole window.
        if (m_server) m_server->Process().m_cancelled = true;
        m_policyHandler->GetWakeEvent().Set();
        Quillmar::Thread::Wait(m_thread);
        Quillmar::Thread::Release(m_thread);
        m_thread = nullptr;
    }
    if (m_server) {
        m_server->Shutdown();
        m_server.Reset();
    }
}

Scoped<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
    // The lock covers lookup and creation together, so two threads asking for a new uid at the
    // same time get the same resource.
    Quillmar::Lock::SectionGuard guard(m_gamesLock);
    Scoped<GameResource>& entry = m_games[HashedKey(uid)];
    if (!entry) entry = MakeScoped<GameResource>(uid, m_policyHandler, m_passiveMode);
    return entry;
}

// Unlike GetGameResource it creates nothing: asking about an unknown uid leaves no entry behind
// and gives a null reference.
Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    Quillmar::Lock::SectionGuard guard(m_gamesLock);
    auto it = m_games.find(HashedKey(uid));
    return it == m_games.end() ? Scoped<GameResource>() : it->second;
}

// Only one context per uid is accepted, and none for a game already installed. The manager keeps
// the bare pointer, so the caller must unregister the context before destroying it.
bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        Quillmar::Lock::SectionGuard guard(m_contextLock);
        if (m_contexts.count(uid)) return false;
        // Takes m_gamesLock while m_contextLock is held. Code that needs both must keep to this
        // order, or two threads could block each other.
        Scoped<GameResource> resource = FindGameResource(uid);
        if (resource && resource->GetGameData()->GetServerData()->installed) return false;
        m_contexts[uid] = context;
    }
    // Called after the lock is released, so the context may use the manager, even to unregister
    // itself, from within the callback.
    context->OnRegistered();
    StartInstall(uid, context->GetInstructionsPatchUrl(), context->GetInstructionsProduct(),
                 context->GetDatasetTag(), context->GetRegionHint(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
    Quillmar::Lock::SectionGuard guard(m_contextLock);
    auto it = m_contexts.find(context->GetUid());
    // The pointer is compared as well as the uid: a context that was refused because another holds
    // its uid must not remove that other one.
    if (it != m_contexts.end() && it->second == context) m_contexts.erase(it);
}

InstallContext* AgentManagerImpl::FindInstallContext(const std::string& uid) {
    Quillmar::Lock::SectionGuard guard(m_contextLock);
    auto it = m_contexts.find(uid);
    return it == m_contexts.end() ? nullptr : it->second;
}

// Runs on the caller's thread and may block while the Agent starts. Invalidate makes EnsureRunning
// look again and not rely on what was known before. A failed start is reported to the listeners,
// and the result is then whatever the server object holds.
std::string AgentManagerImpl::GetAgentVersion() {
    if (!m_server) return "";
    m_server->Invalidate();
    try {
        m_server->EnsureRunning();
    } catch (const AgentLaunchException& e) {
        ReportLaunchFailure(e);
    }
    return m_server->GetVersion();
}

std::string AgentManagerImpl::GetAgentSession() {
    if (!m_server) return "";
    m_server->Invalidate();
    try {
        m_server->EnsureRunning();
    } catch (const AgentLaunchException& e) {
        ReportLaunchFailure(e);
    }
    return m_server->GetSession();
}

// Unlike the version and the session, this neither refreshes the connection nor starts the Agent.
std::string AgentManagerImpl::GetAgentUserId() { return m_server ? m_server->GetUserId() : ""; }

void AgentManagerImpl::SetPassiveMode(bool passive) { m_passiveMode = passive; }

void AgentManagerImpl::SetOptInFeedback(bool optIn) {
    // The flag is set only by a successful answer, so after a failure a later call sends again.
    // Once one has succeeded, further calls do nothing, whatever value they pass.
    if (m_optInSent) return;
    SendRequest("/agent", OneMember("opt_in_feedback", json::Boolean(optIn)), [this](int result) {
        if (result == 0) {
            VORN_LOG(Log(), vorn::log::Info) << "Agent opted into beta successfully";
            m_optInSent = true;
        } else {
            VORN_LOG(Log(), vorn::log::Error) << "Agent beta optin failed: " << result;
        }
    });
}

void AgentManagerImpl::SetBranch(const std::string& uid, const std::string& branch) {
    SendRequest("/game/" + uid, OneMember("branch", json::String(branch)), [uid, branch](int result) {
        if (result != 0) {
            VORN_LOG(Log(), vorn::log::Error)
                << "Agent branch change for uid:" << uid << " branch: " << branch << " failed: " << result;
        }
    });
}

// An empty body makes the request a GET, any other a POST. Called on the worker, it completes the
// whole exchange before returning, and m_request, m_response and m_parsed then belong to that
// exchange.
void AgentManagerImpl::SendRequest(const std::string& path, const std::string& body,
                                   const std::function<void(int)>& onDone) {
    RunOrPost([this, path, body, onDone] {
        ProcessMessage(
            Scoped<BaseMessage>(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, onDone)));
    });
}

// -- queued operations ---------------------------------------------------------------------------------

void AgentManagerImpl::RequestGameList() {
    RunOrPost([this] {
        Scoped<Policy> policy = m_policyHandler->FindPolicy(HashedKey(kGamesListPolicy));
        // In passive mode Initialize adds no such policy, and the request is dropped.
        if (!policy) return;
        if (!policy->RanWithin(100)) m_policyHandler->GetWakeEvent().Set();
    });
}

void AgentManagerImpl::UpdateAgent() {
    RunOrPost([this] {
        // Created at the first call and kept for later ones, which only trigger it. The policy
        // handler is set before the policy is added, so the operation is complete by the time its
        // message can run.
        if (!m_agentUpdate) {
            m_agentUpdate = Scoped<Operation>(new AgentUpdateOperation);
            m_agentUpdate->m_policyHandler = m_policyHandler;
            m_policyHandler->AddPolicy(
                m_agentUpdate->GetKey(),
                new Policy(new OperationMessage(m_agentUpdate.Get()), kAgentUpdateIntervalMs, m_clock));
        }
        m_agentUpdate->Trigger();
    });
}

// Spares the client's own uid and the game named by uid: with games A, B and the client, a call
// for A affects B alone. The flag chooses between stopping by type and stopping everything.
void AgentManagerImpl::StopConflicting(AgentOpType type, bool backfillsOnly, const std::string& uid) {
    // The resources are gathered under the lock and stopped after it is released, so that their
    // operations can call back into the manager and the lock is not held for long.
    std::vector<Scoped<GameResource>> others;
    {
        Quillmar::Lock::SectionGuard guard(m_gamesLock);
        for (const auto& [key, resource] : m_games)
            if (resource->GetUid() != kClientUid && !(key == HashedKey(uid))) others.push_back(resource);
    }
    for (const Scoped<GameResource>& resource : others) {
        if (backfillsOnly) {
            resource->StopOperationsOfType(type);
        } else {
            resource->StopAllOperations();
        }
        // Triggering makes the operations due now, so a stop takes effect without waiting for
        // their normal interval.
        for (const Scoped<Operation>& op : resource->Operations()) op->Trigger();
    }
}

void AgentManagerImpl::TriggerOperation(const std::string& uid, AgentOpType type) {
    GetGameResource(uid)->GetOrCreateOperation(type, true)->Trigger();
}

// Gives null when the resource hands back an operation of another type, so callers test the result
// before using it.
template <typename Kind>
Scoped<Kind> AgentManagerImpl::OperationOf(const std::string& uid, AgentOpType type) {
    Scoped<Operation> op = GetGameResource(uid)->GetOrCreateOperation(type, true);
    // The factory makes this kind for the type, and no other kind reports it.
    return Scoped<Kind>(op->GetType() == type ? static_cast<Kind*>(op.Get()) : nullptr);
}

void AgentManagerImpl::InstallGame(const std::string& uid, bool exclusive) {
    RunOrPost([this, uid, exclusive] {
        StopConflicting(AGENT_OP_INSTALL, !exclusive, uid);
        if (Scoped<InstallOperation> op = OperationOf<InstallOperation>(uid, AGENT_OP_INSTALL)) op->Start();
    });
}

void AgentManagerImpl::StartInstall(const std::string& uid, const std::string& patchUrl,
                                    const std::string& product, const std::string& datasetTag,
                                    const std::string& regionHint, InstallType installType) {
    // All settings are stored before Start, so the operation has them when it begins. An empty
    // patch URL leaves the operation's earlier URL and product as they are, and a product without
    // a URL is ignored.
    RunOrPost([this, uid, patchUrl, product, datasetTag, regionHint, installType] {
        Scoped<InstallOperation> op = OperationOf<InstallOperation>(uid, AGENT_OP_INSTALL);
        if (!op) return;
        if (!patchUrl.empty()) {
            op->m_patchUrl = patchUrl;
            op->m_product = product;
            op->Trigger();
        }
        if (!datasetTag.empty()) {
            op->m_datasetTag = datasetTag;
            op->Trigger();
        }
        // The install request has no member for the region hint: it only makes the operation due.
        if (!regionHint.empty()) op->Trigger();
        op->m_installType = installType;
        StopConflicting(AGENT_OP_INSTALL, true, uid);
        op->Start();
    });
}

void AgentManagerImpl::EndOperation(const std::string& uid, AgentOpType type, bool stop) {
    RunOrPost([this, uid, type, stop] {
        Scoped<Operation> op = GetGameResource(uid)->GetOrCreateOperation(type, true);
        // Either ending is only noted on the operation, and the trigger brings it to its turn.
        // When the call reports false there is nothing to send and the operation is left alone.
        if (stop ? op->Stop() : op->RequestCancel()) op->Trigger();
    });
}

void AgentManagerImpl::CancelInstall(const std::string& uid) { EndOperation(uid, AGENT_OP_INSTALL, false); }

void AgentManagerImpl::StopInstall(const std::string& uid) { EndOperation(uid, AGENT_OP_INSTALL, true); }

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
    RunOrPost([this, uid, arguments] {
        StopConflicting(AGENT_OP_GAMESESSION, true, uid);
        if (Scoped<ExecuteOperation> op = OperationOf<ExecuteOperation>(uid, AGENT_OP_GAMESESSION)) {
            // The launch is queued before LaunchNext is called, which works from that queue, so
            // several launches of one game keep their own arguments.
            op->QueueLaunch(arguments);
            op->LaunchNext();
        }
        if (Scoped<VersionOperation> version = OperationOf<VersionOperation>(uid, AGENT_OP_VERSION))
            version->Start();
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }

void AgentManagerImpl::StartBackfill(const std::string& uid, bool background) {
    RunOrPost([this, uid, background] {
        Scoped<BackfillOperation> op = OperationOf<BackfillOperation>(uid, AGENT_OP_BACKFILL);
        if (!op) return;
        // A new start withdraws a cancel that has not been carried out yet. A finished operation
        // is set back to start; in any other state it is only made due, with the new background
        // setting.
        op->m_cancelRequested = false;
        op->m_backgroundDownload = background;
        if (op->m_state == OP_STATE_START) return;  // its own policy sends it
        if (op->m_state == OP_STATE_FINISHED) op->m_state = OP_STATE_START;
        op->Trigger();
    });
}

void AgentManagerImpl::CancelBackfill(const std::string& uid) { EndOperation(uid, AGENT_OP_BACKFILL, false); }

void AgentManagerImpl::StopBackfill(const std::string& uid) { EndOperation(uid, AGENT_OP_BACKFILL, true); }

void AgentManagerImpl::CheckVersion(const std::string& uid) {
    RunOrPost([this, uid] {
        if (Scoped<VersionOperation> op = OperationOf<VersionOperation>(uid, AGENT_OP_VERSION)) op->Start();
    });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    RunOrPost([this, uid] {
        Scoped<Operation> op = GetGameResource(uid)->GetOrCreateOperation(AGENT_OP_UNINSTALL, true);
        // Only an uninstall that has ended is started again. One that is still in progress keeps
        // its state, so a second call does not restart it.
        if (op->m_state == OP_STATE_FINISHED || op->m_state == OP_STATE_GONE) {
            op->m_state = OP_STATE_START;
            op->Trigger();
        }
        if (!m_passiveMode) TriggerOperation(uid, AGENT_OP_DELINSTALLRES);
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    RunOrPost([this, uid, title] {
        if (Scoped<CreateShortcutOperation> op =
                OperationOf<CreateShortcutOperation>(uid, AGENT_OP_CREATESHORTCUT)) {
            op->m_title = title;
            op->Trigger();
        }
    });
}

void AgentManagerImpl::StopAllOperations(const std::string& uid) {
    RunOrPost([this, uid] {
        Scoped<GameResource> resource = GetGameResource(uid);
        resource->StopAllOperations();
        for (const Scoped<Operation>& op : resource->Operations()) op->Trigger();
    });
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) {
    RunOrPost([this, uid, info] {
        Scoped<GameResource> resource = GetGameResource(uid);
        // A null info keeps the answers given before; the install operation is made due in either
        // case.
        if (info) resource->GetGameData()->m_request = info;
        resource->GetOrCreateOperation(AGENT_OP_INSTALL, true)->Trigger();
    });
}

void AgentManagerImpl::ModifyGame(const std::string& uid, const ParsedData& options) {
    RunOrPost([this, uid, options] { GetGameResource(uid)->ApplyInstallOptions(options); });
}

std::string AgentManagerImpl::BuildInstructionsText(const std::string& patchUrl, const std::string& product,
                                                    const std::string& primaryLocaleHint,
                                                    const std::string& patchRegionHint,
                                                    const std::string& installDir) {
    std::string text = "{ ";
    AppendMember(text, "instructions_patch_url", patchUrl);
    // The folder whole, in slashes and without one trailing separator: a long folder is never cut.
    std::string dir = installDir;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    const std::pair<const char*, std::string> optional[] = {{"instructions_product", product},
                                                            {"primary_locale_hint", primaryLocaleHint},
                                                            {"patch_region_hint", patchRegionHint},
                                                            {"install_dir", dir}};
    for (const auto& [name, value] : optional) {
        if (value.empty()) continue;
        text += ", ";
        AppendMember(text, name, value);
    }
    text += " }";
    return text;
}

void AgentManagerImpl::RegisterGameWithInstructions(const std::string& patchUrl, const std::string& product,
                                                    const std::string& primaryLocaleHint,
                                                    const std::string& patchRegionHint,
                                                    const std::string& installDir, const std::string& uid) {
    // Without a patch URL there is nothing to register from. The text is built on the caller's
    // thread, and the uid only selects the resource here: it is not sent, as the false passed to
    // TriggerRegister says.
    if (patchUrl.empty()) return;
    const std::string text =
        BuildInstructionsText(patchUrl, product, primaryLocaleHint, patchRegionHint, installDir);
    RunOrPost([this, uid, text] { TriggerRegister(uid, text, false); });
}

void AgentManagerImpl::RegisterGame(const std::string& uid, const std::string& instructions) {
    RunOrPost([this, uid, instructions] { TriggerRegister(uid, instructions, true); });
}

void AgentManagerImpl::TriggerRegister(const std::string& uid, const std::string& instructions,
                                       bool withUid) {
    if (Scoped<RegisterOperation> op = OperationOf<RegisterOperation>(uid, AGENT_OP_REGISTER)) {
        // Set before SetRequest, so the choice is in place when the operation takes the
        // instructions.
        op->m_includeUid = withUid;
        op->SetRequest(INSTRUCTIONS_JSON, instructions);
    }
}

// -- game-data bookkeeping -------------------------------------------------------------------------------

void AgentManagerImpl::ExpectGameData(const std::vector<std::string>& uids) {
    if (m_gameListReceived) return;
    m_gameListReceived = true;
    for (const std::string& uid : uids)
        if (!IsClientUid(uid)) m_gameData.emplace(uid, false);
}

void AgentManagerImpl::CheckAllGameDataReceived() {
    if (!m_gameListReceived || m_allGameDataNotified) return;
    for (const auto& [uid, received] : m_gameData)
        if (!received) return;
    // Set before the listeners are called, so a call that comes back here from one of them does
    // not announce it again. A list without games has nothing open and is announced at once.
    m_allGameDataNotified = true;
    ForEachListener([](AgentListener* l) { l->OnAllGameDataReceived(); });
}

void AgentManagerImpl::MarkGameDataReceived(const std::string& uid) {
    if (IsClientUid(uid) || m_allGameDataNotified) return;
    // Recorded even before the list has come; the check then waits for NotifyGameList.
    m_gameData[uid] = true;
    if (m_gameListReceived) CheckAllGameDataReceived();
}

// -- events ------------------------------------------------------------------------------------------------

void AgentManagerImpl::NotifyError(const AgentErrorData& error) {
    ForEachListener([error](AgentListener* l) { l->OnError(error); });
}

void AgentManagerImpl::NotifyProductState(const std::string& uid, int32_t state) {
    ForEachListener([uid, state](AgentListener* l) { l->OnProductState(uid, state); });
}

void AgentManagerImpl::NotifyErrorCleared(const std::string& uid, int32_t code) {
    ForEachListener([uid, code](AgentListener* l) { l->OnErrorCleared(uid, code); });
}

void AgentManagerImpl::NotifyProgress(const std::string& uid, const Scoped<InstallProgressInfo>& info,
                                      bool backfill) {
    if (backfill) {
        ForEachListener([uid, info](AgentListener* l) { l->OnBackfillProgress(uid, info); });
    } else {
        ForEachListener([uid, info](AgentListener* l) { l->OnInstallProgress(uid, info); });
    }
}

void AgentManagerImpl::NotifyGameData(const std::string& uid, const Scoped<GameData>& data) {
    ForEachListener([uid, data](AgentListener* l) { l->OnGameData(uid, data); });
}

void AgentManagerImpl::NotifyPlayable(const std::string& uid) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid](AgentListener* l) { l->OnPlayable(uid); });
}

void AgentManagerImpl::NotifyVersion(const std::string& uid, const std::string& version) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid, version](AgentListener* l) { l->OnVersion(uid, version); });
}

void AgentManagerImpl::NotifyOperationAccepted(const std::string& uid) {
    // The install context hears of it before the general listeners do.
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallAccepted();
    ForEachListener([uid](AgentListener* l) { l->OnOperationAccepted(uid); });
}

void AgentManagerImpl::NotifyOperationStatus(const std::string& uid, AgentOpType type,
                                             OperationStatus status) {
    ForEachListener([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}

void AgentManagerImpl::NotifyInstallActive(const std::string& uid, bool newInstall) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid, newInstall](AgentListener* l) { l->OnInstallActive(uid, newInstall); });
}

// The client's own install has an event of its own that carries the version, the pseudo client's
// is not announced, and games report whether the install was new.
void AgentManagerImpl::NotifyInstallComplete(const std::string& uid, const std::string& version,
                                             bool newInstall) {
    if (uid == kClientUid) {
        ForEachListener([version](AgentListener* l) { l->OnClientInstallComplete(kClientUid, version); });
    } else if (uid != kPseudoClientUid) {
        ForEachListener([uid, newInstall](AgentListener* l) { l->OnInstallComplete(uid, newInstall); });
    }
}

void AgentManagerImpl::NotifyInstallStopped(const std::string& uid, bool newInstall) {
    // For the client's uids only the stop of a new install is announced; a stopped update of the
    // client stays silent.
    if (IsClientUid(uid) && !newInstall) return;
    ForEachListener([uid, newInstall](AgentListener* l) { l->OnInstallStopped(uid, newInstall); });
}

void AgentManagerImpl::NotifyInstallStateEntered(const std::string& uid) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid](AgentListener* l) { l->OnInstallStateEntered(uid); });
}

void AgentManagerImpl::NotifyInstallStateLeft(const std::string& uid) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid](AgentListener* l) { l->OnInstallStateLeft(uid); });
}

void AgentManagerImpl::NotifyBackfillStarted(const std::string& uid) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid](AgentListener* l) { l->OnBackfillStarted(uid); });
}

void AgentManagerImpl::NotifyBackfillFinished(const std::string& uid) {
    if (IsClientUid(uid)) return;
    ForEachListener([uid](AgentListener* l) { l->OnBackfillFinished(uid); });
}

// Forms concern only whoever is running the install, so listeners are not told, and without a
// registered context the form is dropped.
void AgentManagerImpl::NotifyInstallForm(const std::string& uid, const Scoped<InstallForm>& form) {
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallForm(form);
}

void AgentManagerImpl::NotifyInstructionsNeeded(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstructionsNeeded();
}

void AgentManagerImpl::NotifyGameRemoved(const std::string& uid) {
    ForEachListener([uid](AgentListener* l) { l->OnGameRemoved(uid); });
}

void AgentManagerImpl::NotifyGameList(const std::vector<std::string>& uids) {
    // The expected games are noted before the listeners see the list, and the check comes last, so
    // OnGameList precedes OnAllGameDataReceived even if all the data was there already.
    ExpectGameData(uids);
    ForEachListener([uids](AgentListener* l) { l->OnGameList(uids); });
    CheckAllGameDataReceived();
}

void AgentManagerImpl::NotifyGameDataReceived(const std::string& uid) { MarkGameDataReceived(uid); }

}  // namespace Agent
