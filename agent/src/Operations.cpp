/*
 * Runs jobs for one uid, such as install, register, version check, backfill, launch and uninstall,
 * as JSON exchanges with the Agent. NextStep looks at m_state and chooses whether to send, notify
 * or stop; BuildRequest fills the body; the Parse methods move m_state on and set bits in
 * m_notifications, which Notify turns into AgentEvents calls. A start reply may carry a
 * response_uri, which replaces m_uri as the address used from then on. Several operations share a
 * GameData object: replies are merged into it, and its m_key names the policy to trigger when the
 * game's data should be fetched again.
 */
#include "agent/Operations.h"

#include <boost/algorithm/string/trim.hpp>

#include "agent/Messages.h"
#include "agent/Policy.h"
#include "json/writer.h"

namespace Agent {

const char kAgentUpdateUid[] = "quillmar_update_agent";

namespace {

// Poll intervals in milliseconds, handed to SetInterval once a job is under way: 500 asks about
// twice a second, 5000 once every five seconds.
constexpr uint32_t kInstallPollMs = 500;
constexpr uint32_t kVersionPollMs = 200;
constexpr uint32_t kSessionPollMs = 5000;
constexpr uint32_t kUninstallPollMs = 1000;
// The Agent does not send this one here: UninstallOperation::Notify raises it itself after a
// not-found answer.
constexpr int32_t kErrorGameGone = 2421;
constexpr int32_t kErrorVersionSilent = 2426;

// Leaves uri as it was when the reply has no response_uri, so callers can pass m_uri without first
// checking the reply.
void TakeResponseUri(const ParsedData& reply, std::string& uri) {
    std::string value;
    if (json::TryGet<std::string>(reply.m_object, "response_uri", value)) uri = value;
}

// INSTALL_STATE_FINISHED_BY_CLIENT is not accepted here. InstallOperation::Finish writes that
// state, so a completed install is not taken for a fresh completion on the next pass.
bool IsDone(int32_t state) { return state == INSTALL_STATE_COMPLETE || state == INSTALL_STATE_FINISHED; }

// What a progress reply carries of the game's data, merged into the report; true when it changed.
bool MergeReply(GameData& data, const ParsedData& reply) {
    return data.EditServerData([&](ServerData& kept) { return MergeServerData(reply.m_object, kept); });
}

}  // namespace

// JsonString has to supply the quotes around the value, since the pieces joined here have none:
// uid abc gives {"uid":"abc"}.
std::string UidBody(const std::string& uid) { return "{\"uid\":" + JsonString(uid) + "}"; }

// -- install and update ----------------------------------------------------------------------------------

InstallOperation::InstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start)
    : Operation(uid, start, false),
      m_gameData(gameData),
      m_form(MakeScoped<InstallForm>()),
      m_progress(MakeScoped<InstallProgressInfo>()),
      m_newInstall(!gameData->GetServerData()->installed) {}

// The path follows the installed state at the time of the call, and BuildRequest branches on the
// same test, so path and body have to agree.
const char* InstallOperation::GetPath() { return Installed() ? "/update" : "/install"; }

void InstallOperation::TriggerGameData() {
    if (m_policyHandler) m_policyHandler->Trigger(m_gameData->m_key);
}

// An update needs only the uid. A first install also sends the patch URL, the product and a
// dataset array ordered as medium, platform, uid and tag, for example torrent, win, the uid, then
// m_datasetTag.
void InstallOperation::BuildRequest(Request& request) {
    if (Installed()) {
        Fill(request, "POST", UidBody(m_uid));
        return;
    }
    json::Object body;
    body["uid"] = json::String(m_uid);
    body["instructions_patch_url"] = json::String(m_patchUrl);
    body["instructions_product"] = json::String(m_product);
    json::Array dataset;
    dataset.Insert(json::String(m_installType == INSTALL_TYPE_DISK ? "disk" : "torrent"));
    dataset.Insert(json::String("win"));
    dataset.Insert(json::String(m_uid));
    dataset.Insert(json::String(m_datasetTag));
    body["instructions_dataset"] = dataset;
    std::string text;
    json::Writer(text).Write_i(body);
    Fill(request, "POST", text);
}

// Answers the install form from the LocalRequestInfo kept in the shared game data. m_request must
// be set by then, as it is dereferenced unchecked.
void InstallOperation::BuildAltRequest(Request& request) {
    std::string answer;
    WriteInstallFormAnswer(answer, *m_gameData->m_request);
    Fill(request, "POST", answer);
}

// A 200 only records the move to RUNNING in m_pendingProgress; NextStep carries it out, so the
// Notify for this reply still sees the old state. A 201 means the Agent wants a form answered
// first.
void InstallOperation::ParseStartReply(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        m_pendingProgress = OP_STATE_RUNNING;
        SetInterval(kInstallPollMs);
    } else if (status == 201) {
        m_state = OP_STATE_FORM;
        ReadInstallForm(reply.m_object, "form", *m_form);
    }
    TakeResponseUri(reply, m_uri);
    m_notifications |= OP_NOTIFY_STATUS;
}

// A 200 here means the install is already under way, so the same body is read at once as a
// progress reply instead of waiting for the next poll.
void InstallOperation::ParseCreatedReply(int32_t status, const ParsedData& reply) {
    if (status == 201) {
        m_state = OP_STATE_FORM;
        ReadInstallForm(reply.m_object, "form", *m_form);
    } else if (status == 200) {
        m_state = OP_STATE_RUNNING;
        SetInterval(kInstallPollMs);
        ParseProgressReply(200, reply);
    }
    m_notifications |= OP_NOTIFY_STATUS;
}

// On anything but 200 the form is read again from the reply and polling stops. The state is left
// alone, so a later Start in OP_STATE_FORM triggers another attempt.
void InstallOperation::ParseAcceptedReply(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        m_notifications |= OP_NOTIFY_FORM_ACCEPTED;
        m_pendingProgress = OP_STATE_RUNNING;
        SetInterval(kInstallPollMs);
    } else {
        ReadInstallForm(reply.m_object, "form", *m_form);
        SetInterval(kNeverMs);
    }
    m_notifications |= OP_NOTIFY_STATUS;
}

void InstallOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    if (MergeInstallProgress(reply.m_object, *m_progress)) m_notifications |= OP_NOTIFY_PROGRESS;
    bool playable = false;
    // Compared with the kept data before MergeReply runs, because the merge may overwrite the old
    // value and hide the change.
    if (json::TryGet<bool>(reply.m_object, "playable", playable) &&
        playable != m_gameData->GetServerData()->playable)
        m_notifications |= OP_NOTIFY_PLAYABLE;
    if (MergeReply(*m_gameData, reply)) m_notifications |= OP_NOTIFY_GAME_DATA;
}

// Finish comes first, then plain assignment drops any bits still waiting, so only the game data
// change is left to report.
void InstallOperation::ParseStopReply(int32_t /*status*/, const ParsedData& /*reply*/) {
    Finish();
    m_notifications = OP_NOTIFY_GAME_DATA;
}

// Picks the next action from the state. An uninstalled game without a patch URL gets STEP_NOTIFY,
// so that Notify can ask for instructions, and nothing is sent. A finished install takes two
// passes: the first enters FINISHED and notifies, the second cleans up and returns STEP_DONE.
int32_t InstallOperation::NextStep() {
    // The state only moves forward here: a pending RUNNING is applied from an earlier state and
    // then cleared, so it takes effect once.
    if (m_pendingProgress == OP_STATE_RUNNING && m_state < OP_STATE_RUNNING) {
        m_pendingProgress = 0;
        m_state = OP_STATE_RUNNING;
    }
    switch (m_state) {
        case OP_STATE_START:
            return Installed() || !m_patchUrl.empty() ? STEP_SEND : STEP_NOTIFY;
        case OP_STATE_RUNNING:
            if (IsDone(m_progress->state)) {
                m_state = OP_STATE_FINISHED;
                TriggerGameData();
                return STEP_NOTIFY;
            }
            return STEP_SEND;
        case OP_STATE_FINISHED:
            Finish();
            return STEP_DONE;
        default:
            return STEP_SEND;
    }
}

// Reports by state first and by notification bits second. It also changes state: a done progress
// state moves the operation to FINISHED, and the last line then calls Finish, which wipes the
// progress, so everything that reads progress must come before it.
void InstallOperation::Notify(AgentEvents* events) {
    if (m_state == OP_STATE_START && m_patchUrl.empty()) events->NotifyInstructionsNeeded(m_uid);
    if (m_state == OP_STATE_FORM) events->NotifyInstallForm(m_uid, m_form);
    InstallProgressInfo& progress = *m_progress;
    if (m_state == OP_STATE_RUNNING) {
        if (m_notifications & OP_NOTIFY_PROGRESS) events->NotifyProgress(m_uid, m_progress, false);
        if (m_notifications & OP_NOTIFY_GAME_DATA) events->NotifyGameData(m_uid, m_gameData);
        if (m_notifications & OP_NOTIFY_PLAYABLE) events->NotifyPlayable(m_uid);
        // Entering and leaving the updating state are reported on the change only, with
        // m_stateEntered holding the last value reported. First installs do not count as updating.
        const bool entered = progress.state == INSTALL_STATE_UPDATING && !m_newInstall;
        if (entered != m_stateEntered) {
            m_stateEntered = entered;
            if (entered) {
                events->NotifyInstallStateEntered(m_uid);
            } else {
                events->NotifyInstallStateLeft(m_uid);
            }
        }
        if (progress.state == INSTALL_STATE_1003 && !Installed()) TriggerGameData();
        // Works on the difference between the old and new error. Going from 10 to 20 sends a
        // cleared event for 10 and then an error for 20; going from 10 to 0 sends only the cleared
        // event.
        if (progress.error != progress.previous_error) {
            if (progress.previous_error != 0) events->NotifyErrorCleared(m_uid, progress.previous_error);
            if (progress.error != 0) {
                AgentErrorData error;
                error.m_target = m_uid;
                error.m_code = progress.error;
                error.m_details = progress.error_details;
                error.m_message = progress.error_message;
                boost::algorithm::trim(error.m_message);
                events->NotifyError(error);
            }
        }
    }
    if (m_notifications & OP_NOTIFY_FORM_ACCEPTED) events->NotifyOperationAccepted(m_uid);
    if (m_state >= OP_STATE_RUNNING) {
        OperationStatus status = OPERATION_STATUS_RUNNING;
        if (IsDone(progress.state)) {
            m_state = OP_STATE_FINISHED;
            // m_newInstall still tells whether this run was a first install. Finish recomputes it
            // from the installed flag, so this call has to precede it.
            events->NotifyInstallComplete(m_uid, m_gameData->GetServerData()->current_version, m_newInstall);
            TriggerGameData();
        }
        if (m_state == OP_STATE_FINISHED || m_state == OP_STATE_STOPPING)
            status = m_cancelRequested ? OPERATION_STATUS_CANCELLED : OPERATION_STATUS_NOT_RUNNING;
        // m_lastStatus keeps repeated polls quiet: a status goes out only when it differs from the
        // one sent before.
        if (status != m_lastStatus) {
            m_lastStatus = status;
            events->NotifyOperationStatus(m_uid, AGENT_OP_INSTALL, status);
        }
        const int32_t s = progress.state;
        // m_activeReported latches after the first report, so later polls in these working states
        // do not announce the install again.
        if (!m_activeReported && status == OPERATION_STATUS_RUNNING &&
            (s == INSTALL_STATE_1001 || s == INSTALL_STATE_UPDATING || s == INSTALL_STATE_1003 ||
             s == INSTALL_STATE_1005)) {
            m_activeReported = true;
            events->NotifyInstallActive(m_uid, m_newInstall);
        }
    }
    if (m_state == OP_STATE_FINISHED || m_state == OP_STATE_STOPPING) Finish();
}

// Returns the operation to an idle, finished condition and zeroes the progress figures, leaving
// the error fields untouched.
void InstallOperation::Finish() {
    // A leftover RUNNING here would make NextStep lift a restarted operation straight from START
    // to RUNNING, skipping the start request.
    m_pendingProgress = 0;
    m_state = OP_STATE_FINISHED;
    InstallProgressInfo& progress = *m_progress;
    progress.state = INSTALL_STATE_FINISHED_BY_CLIENT;
    progress.download_rate = 0;
    progress.download_remaining = 0;
    progress.progress = 0;
    progress.playable_progress = 0;
    progress.time_playable = 0;
    progress.time_complete = 0;
    progress.update_applied = false;
    progress.critical_update = false;
    m_stateEntered = false;
    // After a successful install the game counts as installed, so the next run is treated as an
    // update.
    m_newInstall = !Installed();
    SetInterval(GetTimeoutMs());
}

// Restarts, resumes or nudges the operation depending on its state. From STOPPING it goes back to
// RUNNING, from FORM it only triggers another pass, and in the remaining states it does no more
// than clear the cancel flag.
void InstallOperation::Start() {
    m_cancelRequested = false;
    switch (m_state) {
        case OP_STATE_FINISHED:
            // A game that is not installed starts over with an empty request, form and progress.
            // Clearing m_patchUrl makes NextStep ask for instructions again. New objects are made
            // because the old form and progress were already handed to AgentEvents.
            if (!Installed()) {
                m_gameData->m_request = MakeScoped<LocalRequestInfo>();
                m_form = MakeScoped<InstallForm>();
                m_patchUrl.clear();
                m_progress = MakeScoped<InstallProgressInfo>();
                m_newInstall = true;
                m_stateEntered = false;
            }
            m_state = OP_STATE_START;
            Trigger();
            break;
        case OP_STATE_STOPPING:
            m_state = OP_STATE_RUNNING;
            Trigger();
            break;
        case OP_STATE_FORM:
            Trigger();
            break;
        default:
            break;
    }
}

// Tells whether the reply shows the newest version on disk. A local_version is required, and a
// current_version, if sent, must equal it: local 1.2 with current 1.3 is false. The version
// already known must also match, unless it is empty or still the default of a new ServerData.
bool InstallOperation::AtWantedVersion(const ParsedData& reply) const {
    std::string local, current;
    if (!json::TryGet<std::string>(reply.m_object, "local_version", local) || local.empty()) return false;
    if (json::TryGet<std::string>(reply.m_object, "current_version", current) && current != local)
        return false;
    const std::string known = m_gameData->GetServerData()->current_version;
    return known.empty() || known == ServerData().current_version || known == local;
}

// Handles a status reply that the base class did not claim. If the game is already at the wanted
// version, the install is recorded as complete without any progress replies.
bool InstallOperation::TakeStatus(const ParsedData& reply) {
    if (Operation::TakeStatus(reply)) return true;
    if (!AtWantedVersion(reply)) return false;
    // The Agent took the form's answer, or it would not have installed.
    m_notifications = m_state == OP_STATE_FORM ? uint32_t{OP_NOTIFY_FORM_ACCEPTED} : 0u;
    m_gameData->EditServerData([&](ServerData& kept) {
        // Set before the merge, so a value for installed in the reply can still win.
        kept.installed = true;
        MergeServerData(reply.m_object, kept);
        return true;
    });
    m_pendingProgress = 0;
    // Complete progress together with RUNNING is what NextStep looks for: its next pass moves to
    // FINISHED and the usual completion events follow. m_newInstall is not touched, so they still
    // describe the run correctly.
    m_progress->state = INSTALL_STATE_COMPLETE;
    m_state = OP_STATE_RUNNING;
    return true;
}

// Accepts the status reply without reading it, points m_uri at GetPath() and enters the attached
// state, skipping the version test of the base class.
bool AgentUpdateOperation::TakeStatus(const ParsedData& /*reply*/) {
    m_uri = GetPath();
    m_state = OP_STATE_ATTACHED;
    return true;
}

bool InstallOperation::OnErrorCode(AgentEvents* events, const ParsedData& /*reply*/, int32_t /*code*/) {
    // Sent before Finish, which recomputes m_newInstall. The progress event further down comes
    // after Finish on purpose, so that it carries the zeroed figures.
    events->NotifyInstallStopped(m_uid, m_newInstall);
    Finish();
    // Recorded by hand because the status is sent directly below; otherwise a later Notify would
    // see a change and send it twice.
    m_lastStatus = OPERATION_STATUS_NOT_RUNNING;
    events->NotifyOperationStatus(m_uid, AGENT_OP_INSTALL, OPERATION_STATUS_NOT_RUNNING);
    events->NotifyProgress(m_uid, m_progress, false);
    return false;
}

// Uses one uid both for the operation and for a GameData of its own, which is not shared with any
// game, and does not start by itself.
AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, MakeScoped<GameData>(kAgentUpdateUid), false) {
    m_uri = "/agent";
}

// -- register ----------------------------------------------------------------------------------------------

RegisterOperation::RegisterOperation(const std::string& uid, const Scoped<GameData>& gameData)
    : Operation(uid, true, false), m_gameData(gameData) {}

// Takes new instructions only in START. A finished operation is first emptied and put back there;
// in any other state the value is dropped. Calling twice with different kinds keeps both, and
// BuildRequest passes both on.
void RegisterOperation::SetRequest(InstructionsDataType kind, const std::string& value) {
    if (m_state == OP_STATE_FINISHED) {
        m_instructionsUrl.clear();
        m_instructionsText.clear();
        m_resultUri.clear();
        m_state = OP_STATE_START;
    }
    if (m_state != OP_STATE_START) return;
    if (kind == INSTRUCTIONS_JSON) {
        m_instructionsText = value;
    } else if (kind == INSTRUCTIONS_URL) {
        m_instructionsUrl = value;
    }
    Trigger();
}

void RegisterOperation::BuildRequest(Request& request) {
    std::string body;
    WriteRegisterBody(body, m_instructionsUrl, m_instructionsText, m_includeUid, m_uid);
    Fill(request, "POST", body);
}

// Ends the registration. Without a result_uri the state is still FINISHED, but no data is marked
// stale and no policy is triggered.
void RegisterOperation::Complete(const ParsedData& reply) {
    m_state = OP_STATE_FINISHED;
    std::string uri;
    if (!json::TryGet<std::string>(reply.m_object, "result_uri", uri)) return;
    m_resultUri = uri;
    // Clearing received marks the kept data as no longer up to date; the two triggers below then
    // make the games list and this game's policy due.
    m_gameData->EditServerData([](ServerData& data) {
        data.received = false;
        return true;
    });
    if (!m_policyHandler) return;
    m_policyHandler->Trigger(HashedKey(kGamesListPolicy));
    m_policyHandler->Trigger(m_gameData->m_key);
}

// The Agent may answer in two ways: a response_uri means the work goes on and has to be polled,
// and its absence means this reply is already the result.
void RegisterOperation::ParseStartReply(int32_t /*status*/, const ParsedData& reply) {
    std::string uri;
    if (json::TryGet<std::string>(reply.m_object, "response_uri", uri)) {
        m_uri = uri;
        m_state = OP_STATE_RUNNING;
        SetInterval(kInstallPollMs);
    } else {
        Complete(reply);
    }
    m_notifications = OP_NOTIFY_PROGRESS;
}

// A reply without a status is ignored and polling goes on. Only two states matter here: 1008 is
// passed on as a product state, and INSTALL_STATE_REFRESH completes the registration.
void RegisterOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    int status = 0;
    if (!json::TryGet<int>(reply.m_object, "status", status)) return;
    if (status == INSTALL_STATE_1008) {
        // In this class m_lastStatus holds an install state, not an OperationStatus as in the
        // install and backfill operations.
        m_lastStatus = INSTALL_STATE_1008;
        m_notifications = OP_NOTIFY_STATUS;
    } else if (status == INSTALL_STATE_REFRESH) {
        Complete(reply);
        SetInterval(GetTimeoutMs());
        m_notifications = OP_NOTIFY_PROGRESS;
    }
}

void RegisterOperation::Notify(AgentEvents* events) {
    if (m_state == OP_STATE_FINISHED) {
        events->NotifyOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_NOT_RUNNING);
        return;
    }
    if (m_lastStatus == INSTALL_STATE_1008) events->NotifyProductState(m_uid, INSTALL_STATE_1008);
    events->NotifyOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_RUNNING);
}

bool RegisterOperation::OnErrorCode(AgentEvents* events, const ParsedData& /*reply*/, int32_t /*code*/) {
    Finish();
    events->NotifyOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_NOT_RUNNING);
    return true;
}

// -- version -----------------------------------------------------------------------------------------------

VersionOperation::VersionOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start)
    : Operation(uid, start, true), m_gameData(gameData) {}

// Does nothing while a check is waiting in START. A finished check is rewound, and a running one
// is only triggered.
void VersionOperation::Start() {
    if (m_state == OP_STATE_START) return;
    if (m_state == OP_STATE_FINISHED) m_state = OP_STATE_START;
    Trigger();
}

// Sends nothing for a game that is not installed or has no update method. Rewinding FINISHED to
// START lets the same object check again at each interval.
int32_t VersionOperation::NextStep() {
    const Scoped<ServerData> data = m_gameData->GetServerData();
    if (!data->installed || data->update_method == UPDATE_METHOD_NONE) return STEP_DONE;
    if (m_state == OP_STATE_FINISHED) m_state = OP_STATE_START;
    return STEP_SEND;
}

void VersionOperation::ParseStartReply(int32_t status, const ParsedData& reply) {
    if (status != 200) return;
    m_state = OP_STATE_RUNNING;
    SetInterval(kVersionPollMs);
    TakeResponseUri(reply, m_uri);
}

// Waits for INSTALL_STATE_COMPLETE and ignores earlier replies. Fields missing from the reply keep
// false or empty and are compared as such.
void VersionOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    int state = 0;
    if (!json::TryGet<int>(reply.m_object, "state", state) || state != INSTALL_STATE_COMPLETE) return;
    const json::Object& o = reply.m_object;
    bool playable = false;
    if (json::TryGet<bool>(o, "playable", playable) && !playable) m_notifications |= OP_NOTIFY_PLAYABLE;
    bool needsRebase = false;
    json::TryGet<bool>(o, "needs_rebase", needsRebase);
    std::string localVersion;
    json::TryGet<std::string>(o, "local_version", localVersion);
    const Scoped<ServerData> kept = m_gameData->GetServerData();
    // Has to run before MergeReply, while kept still describes the data from before this reply. A
    // difference makes the game's policy due, so the full data is fetched.
    if (playable != kept->playable || localVersion != kept->local_version ||
        needsRebase != kept->needs_rebase) {
        if (m_policyHandler) m_policyHandler->Trigger(m_gameData->m_key);
    }
    if (MergeReply(*m_gameData, reply)) m_notifications |= OP_NOTIFY_GAME_DATA;
    Finish();
    SetInterval(GetTimeoutMs());
}

void VersionOperation::Notify(AgentEvents* events) {
    if (m_notifications & OP_NOTIFY_GAME_DATA) events->NotifyGameData(m_uid, m_gameData);
    // This bit is set only when the reply says outright that the game is not playable, so the
    // version event goes out in that case alone.
    if (m_notifications & OP_NOTIFY_PLAYABLE)
        events->NotifyVersion(m_uid, m_gameData->GetServerData()->current_version);
}

bool VersionOperation::OnErrorCode(AgentEvents* /*events*/, const ParsedData& /*reply*/, int32_t code) {
    Finish();
    // This code ends the check without setting a new interval; other codes finish it and schedule
    // the next one.
    if (code == kErrorVersionSilent) return true;
    SetInterval(GetTimeoutMs());
    return false;
}

// -- backfill ----------------------------------------------------------------------------------------------

BackfillOperation::BackfillOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start)
    : Operation(uid, start, true), m_gameData(gameData), m_progress(MakeScoped<InstallProgressInfo>()) {}

// Backfill needs an installed game. A finished one is put back to START, so the next pass begins a
// new request.
int32_t BackfillOperation::NextStep() {
    if (!m_gameData->GetServerData()->installed) return STEP_DONE;
    if (m_state == OP_STATE_FINISHED) m_state = OP_STATE_START;
    return STEP_SEND;
}

void BackfillOperation::BuildRequest(Request& request) {
    if (m_progress->error != 0) {
        // The Agent paused this backfill with an error: resume it rather than start another.
        FillPath(request, "POST", m_uri, "{\"paused\": false}");
        return;
    }
    FillPath(request, "POST", GetPath(),
             "{\"uid\":" + JsonString(m_uid) +
                 ",\"background_download\": " + (m_backgroundDownload ? "true" : "false") + "}");
}

void BackfillOperation::ParseStartReply(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        m_state = OP_STATE_RUNNING;
        SetInterval(kInstallPollMs);
    }
    TakeResponseUri(reply, m_uri);
    m_notifications |= OP_NOTIFY_STATUS;
}

void BackfillOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    // Looks at the state left by the previous reply, before this one is merged. A reply with
    // INSTALL_STATE_FINISHED therefore ends the operation when the following reply arrives.
    if (m_progress->state == INSTALL_STATE_FINISHED) Finish();
    if (MergeInstallProgress(reply.m_object, *m_progress)) m_notifications |= OP_NOTIFY_PROGRESS;
    if (MergeReply(*m_gameData, reply)) m_notifications |= OP_NOTIFY_GAME_DATA;
    if (m_progress->state == INSTALL_STATE_REFRESH) {
        if (m_policyHandler) m_policyHandler->Trigger(m_gameData->m_key);
        Finish();
    } else if (m_progress->state == INSTALL_STATE_BACKFILL_COMPLETE) {
        m_state = OP_STATE_FINISHED;
    }
}

void BackfillOperation::Finish() {
    // Notify sends a cleared event when error is 0 and previous_error is not, so zeroing it here
    // keeps a finished backfill from announcing an old error as cleared.
    m_progress->previous_error = 0;
    m_state = OP_STATE_FINISHED;
    SetInterval(GetTimeoutMs());
}

void BackfillOperation::Notify(AgentEvents* events) {
    OperationStatus status = OPERATION_STATUS_RUNNING;
    if (m_state == OP_STATE_FINISHED || m_state == OP_STATE_STOPPING)
        status = m_cancelRequested ? OPERATION_STATUS_CANCELLED : OPERATION_STATUS_NOT_RUNNING;
    // Started and finished events hang on a change of status, so polling does not repeat them.
    // Stopping changes the status as well, but the finished event needs OP_STATE_FINISHED.
    if (status != m_lastStatus) {
        m_lastStatus = status;
        events->NotifyOperationStatus(m_uid, AGENT_OP_BACKFILL, status);
        if (status == OPERATION_STATUS_RUNNING) events->NotifyBackfillStarted(m_uid);
        if (m_state == OP_STATE_FINISHED) events->NotifyBackfillFinished(m_uid);
    }
    if (m_state >= OP_STATE_RUNNING) {
        if (m_notifications & OP_NOTIFY_PROGRESS) events->NotifyProgress(m_uid, m_progress, true);
        if (m_notifications & OP_NOTIFY_GAME_DATA) events->NotifyGameData(m_uid, m_gameData);
    }
    const InstallProgressInfo& progress = *m_progress;
    // An error is reported only while the Agent has paused the backfill; one it carries on through
    // stays quiet.
    if (progress.error > 0) {
        if (progress.paused) {
            AgentErrorData error;
            error.m_target = m_uid;
            error.m_code = progress.error;
            events->NotifyError(error);
        }
    } else if (progress.error == 0 && progress.previous_error > 0) {
        events->NotifyErrorCleared(m_uid, progress.previous_error);
    }
}

bool BackfillOperation::OnErrorCode(AgentEvents* events, const ParsedData& /*reply*/, int32_t /*code*/) {
    Finish();
    m_lastStatus = OPERATION_STATUS_NOT_RUNNING;
    events->NotifyOperationStatus(m_uid, AGENT_OP_BACKFILL, OPERATION_STATUS_NOT_RUNNING);
    events->NotifyProgress(m_uid, m_progress, true);
    return false;
}

// -- game session ------------------------------------------------------------------------------------------

ExecuteOperation::ExecuteOperation(const std::string& uid, bool start) : Operation(uid, start, true) {}

// Only queues the launch. LaunchNext, or another trigger, is needed to send it.
void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments) {
    Scoped<GameSession> launch = MakeScoped<GameSession>();
    launch->launch_arguments = arguments;
    m_launches.push_back(launch);
}

void ExecuteOperation::LaunchNext() {
    if (m_launches.empty()) return;
    m_state = OP_STATE_START;
    Trigger();
}

int32_t ExecuteOperation::NextStep() {
    if (m_state == OP_STATE_START && m_launches.empty()) return STEP_DONE;
    return Operation::NextStep();
}

// Sends the launch at the front but leaves it queued; ParseStartReply removes it on a 200, so a
// refused launch is still first in line. Empty arguments and an unset run64bit are left out of the
// body.
void ExecuteOperation::BuildRequest(Request& request) {
    if (m_launches.empty()) return;
    const GameSession& launch = *m_launches.front();
    json::Object body;
    body["uid"] = json::String(m_uid);
    if (!launch.launch_arguments.empty()) {
        json::Array arguments;
        for (const std::string& argument : launch.launch_arguments) arguments.Insert(json::String(argument));
        body["launch_arguments"] = arguments;
    }
    if (launch.run64bit) body["run64bit"] = json::Boolean(true);
    std::string text;
    json::Writer(text).Write_i(body);
    Fill(request, "POST", text);
}

void ExecuteOperation::ParseStartReply(int32_t status, const ParsedData& reply) {
    if (status == 200) {
        if (!m_launches.empty()) m_launches.pop_front();
        m_state = OP_STATE_RUNNING;
        SetInterval(kSessionPollMs);
        // Must follow the move to RUNNING, which it overrides with START if launches remain. With
        // two queued, the first 200 leaves one and sends it next; the second leaves the state at
        // RUNNING.
        LaunchNext();
    }
    TakeResponseUri(reply, m_uri);
    m_notifications |= OP_NOTIFY_STATUS;
}

// Replaces the whole session list with the entries of this reply that can be read and have a pid
// above 0, and returns how many there are. Zero is how the callers learn that no game process is
// left.
size_t ExecuteOperation::ReadSessions(const ParsedData& reply) {
    std::vector<Scoped<GameSession>> kept;
    for (const std::string& name : reply.m_keys) {
        Scoped<GameSession> session = MakeScoped<GameSession>();
        if (ReadGameSession(reply.m_object, name, session) && session->pid > 0) kept.push_back(session);
    }
    m_sessions = std::move(kept);
    return m_sessions.size();
}

void ExecuteOperation::ParseCreatedReply(int32_t status, const ParsedData& reply) {
    if (status != 200 || ReadSessions(reply) == 0) return;
    m_state = OP_STATE_RUNNING;
    SetInterval(kSessionPollMs);
    m_notifications |= OP_NOTIFY_GAME_DATA;
}

void ExecuteOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    if (ReadSessions(reply) != 0) return;
    m_notifications |= OP_NOTIFY_STATUS;
    m_state = OP_STATE_FINISHED;
}

// The Agent no longer knows the session, so it is treated as ended: polling stops and Notify
// reports it as not running.
int32_t ExecuteOperation::OnNotFound() {
    m_sessions.clear();
    m_state = OP_STATE_FINISHED;
    SetInterval(kNeverMs);
    return STEP_NOTIFY;
}

void ExecuteOperation::Notify(AgentEvents* events) {
    events->NotifyOperationStatus(
        m_uid, AGENT_OP_GAMESESSION,
        m_state == OP_STATE_FINISHED ? OPERATION_STATUS_NOT_RUNNING : OPERATION_STATUS_RUNNING);
}

// -- uninstall, install resource, shortcut -----------------------------------------------------------------

UninstallOperation::UninstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start)
    : Operation(uid, start, true), m_resourcePath(Format("/game/%s", uid)), m_gameData(gameData) {}

// GONE is final: without this check the base class could go on with a game the Agent does not
// have.
int32_t UninstallOperation::NextStep() {
    return m_state == OP_STATE_GONE ? STEP_DONE : Operation::NextStep();
}

void UninstallOperation::BuildRequest(Request& request) { FillPath(request, "DELETE", m_resourcePath, ""); }

// A response_uri means the removal takes time and is polled; a plain 200 without one ends the
// operation at once.
void UninstallOperation::ParseStartReply(int32_t status, const ParsedData& reply) {
    std::string uri;
    if (json::TryGet<std::string>(reply.m_object, "response_uri", uri)) {
        m_uri = uri;
        m_state = OP_STATE_RUNNING;
        SetInterval(kUninstallPollMs);
    } else if (status == 200) {
        m_state = OP_STATE_FINISHED;
    }
    m_notifications |= OP_NOTIFY_GAME_DATA;
}

void UninstallOperation::ParseProgressReply(int32_t /*status*/, const ParsedData& reply) {
    bool complete = false;
    if (!json::TryGet<bool>(reply.m_object, "uninstall_complete", complete)) return;
    if (complete) {
        m_state = OP_STATE_FINISHED;
        // The local request is replaced along with the server data, so a later install does not
        // begin with the choices made for the removed copy.
        m_gameData->m_request = MakeScoped<LocalRequestInfo>();
        m_gameData->ResetServerData(false);
        SetInterval(kNeverMs);
    }
    m_notifications = OP_NOTIFY_PROGRESS;
}

// The game is already missing at the Agent, so the local data is reset as after a normal
// uninstall, but Notify reports an error instead of a removal.
int32_t UninstallOperation::OnNotFound() {
    m_state = OP_STATE_GONE;
    m_gameData->ResetServerData(false);
    m_gameData->m_request = MakeScoped<LocalRequestInfo>();
    return STEP_NOTIFY;
}

void UninstallOperation::Notify(AgentEvents* events) {
    if (m_state == OP_STATE_FINISHED && !m_gameData->GetServerData()->installed) {
        events->NotifyGameRemoved(m_uid);
    } else if (m_state == OP_STATE_GONE) {
        AgentErrorData error;
        error.m_target = m_uid;
        error.m_code = kErrorGameGone;
        events->NotifyError(error);
    }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, bool start)
    : Operation(uid, start, true), m_resourcePath(Format("/install/%s", uid)) {}

// A missing resource is the wanted result, so this ends quietly, with no notification.
int32_t DeleteInstallResourceOperation::OnNotFound() { return STEP_DONE; }

void DeleteInstallResourceOperation::BuildRequest(Request& request) {
    FillPath(request, "DELETE", m_resourcePath, "");
}

CreateShortcutOperation::CreateShortcutOperation(const std::string& uid, bool start)
    : Operation(uid, start, true) {}

void CreateShortcutOperation::BuildRequest(Request& request) {
    Fill(request, "POST", "{\"uid\" : " + JsonString(m_uid) + ",\"title\" : " + JsonString(m_title) + "}");
}

int32_t CreateShortcutOperation::NextStep() {
    // Lets one object create a shortcut again after it has finished.
    if (m_state == OP_STATE_FINISHED) m_state = OP_STATE_START;
    return STEP_SEND;
}

}  // namespace Agent
