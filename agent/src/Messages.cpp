/*
 * Builds the requests sent to the Agent and folds its replies back into games and operations. A
 * message fills a Request, and the reply handler sets m_step to say what follows: starting again,
 * a Notify call or done. OnReply raises no notifications itself; they go out through Notify and
 * ParseError. A Request holds bare pointers, so paths and bodies are kept in members of the
 * message or its operation. OperationMessage leaves building and parsing to its Operation, chosen
 * by that operation's state.
 */
#include "agent/Messages.h"

#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <cstring>

namespace Agent {

bool ReplyError(const ParsedData& reply, int32_t& code) { return TryGetInt32(reply.m_object, "error", code); }

namespace {

// The request points into body and owns no copy, so body must outlive it unchanged. An empty body
// becomes a null pointer with length 0.
void SetBody(Request& request, const std::string& body) {
    request.m_body = body.empty() ? nullptr : body.data();
    request.m_bodyLength = static_cast<uint32_t>(body.size());
}

}  // namespace

// Both ranges include their ends: 3 and 2100 are error codes, 4 and 2099 are not.
bool IsReplyErrorCode(int32_t code) { return (code >= 1 && code <= 3) || (code >= 2100 && code <= 3003); }

void NotifyRequestFailed(AgentEvents* events) {
    AgentErrorData error;
    error.m_target = "agent";
    error.m_code = kErrorRequestRefused;
    events->NotifyError(error);
}

void BaseMessage::BuildRequest(Request& request) {
    m_requestPath = GetPath();
    request.m_method = "GET";
    request.m_path = m_requestPath.c_str();
    request.m_body = nullptr;
    request.m_bodyLength = 0;
}

void BaseMessage::OnReply(int32_t /*status*/, const ParsedData& /*reply*/) { m_step = STEP_DONE; }

void BaseMessage::ParseError(AgentEvents* events, const ParsedData& reply) {
    AgentErrorData error;
    if (!ReplyError(reply, error.m_code)) return;
    TryGetStringMap(reply.m_object, "error_details", error.m_details);
    events->NotifyError(error);
}

SimpleMessage::SimpleMessage(const std::string& path, const std::string& method, const std::string& body,
                             const std::function<void(int)>& onDone)
    : m_path(path), m_method(method), m_body(body), m_onDone(onDone) {}

void SimpleMessage::BuildRequest(Request& request) {
    request.m_method = m_method.c_str();
    request.m_path = m_path.c_str();
    SetBody(request, m_body);
}

void SimpleMessage::OnReply(int32_t /*status*/, const ParsedData& /*reply*/) {
    m_result = 0;
    m_step = STEP_DONE;
}

void SimpleMessage::ParseError(AgentEvents* events, const ParsedData& reply) {
    ReplyError(reply, m_result);
    BaseMessage::ParseError(events, reply);
}

void SimpleMessage::OnFinished() {
    if (m_onDone) m_onDone(m_result);
}

void GameListMessage::OnReply(int32_t /*status*/, const ParsedData& reply) {
    // Rebuilt from the reply, so a game missing there drops out of m_uids; its resource is not
    // touched here.
    m_uids.clear();
    for (const std::string& uid : reply.m_keys) {
        if (uid == kPseudoClientUid) continue;
        std::string link;
        if (!TryGetLink(reply.m_object, uid, link)) continue;
        m_uids.push_back(uid);
        Scoped<GameResource> resource = m_manager->GetGameResource(uid);
        // SetPath takes the resource's lock and rewrites the path in its operations, so an
        // unchanged link skips it.
        if (resource->GetPath() != link) resource->SetPath(link);
    }
    m_step = STEP_NOTIFY;
}

void OperationMessage::BuildRequest(Request& request) {
    // While a lost request is being checked, the status path is asked for whatever the operation's
    // state, which stays as it was until the answer comes.
    if (m_querying) {
        m_requestPath = m_operation->StatusPath();
        request.m_method = "GET";
        request.m_path = m_requestPath.c_str();
        return;
    }
    switch (m_operation->m_state) {
        case OP_STATE_START:
            m_operation->BuildRequest(request);
            break;
        case OP_STATE_ATTACHED:
            m_operation->BuildPollRequest(request);
            break;
        case OP_STATE_FORM:
            m_operation->BuildAltRequest(request);
            break;
        case OP_STATE_RUNNING:
            m_operation->BuildGetRequest(request);
            break;
        case OP_STATE_STOPPING:
            m_operation->BuildDeleteRequest(request);
            break;
        default:
            break;
    }
}

// Handles a request that got no reply. A lost POST or DELETE is not simply sent again: m_querying
// makes the next request ask for the game's status, and OnReply looks for the operation there. A
// query that is lost too, or an empty status path, ends in FailRequest.
void OperationMessage::OnUnanswered(const Request& request) {
    if (m_querying) return FailRequest();
    // A poll asks again at the next pass; anything else may have been done already.
    if (std::strcmp(request.m_method, "GET") == 0) {
        m_step = STEP_FAILED;
        return;
    }
    if (m_operation->StatusPath().empty()) return FailRequest();
    m_querying = true;
    m_step = STEP_SEND;
}

void OperationMessage::Notify(AgentEvents* events) {
    if (!m_failed) {
        m_operation->Notify(events);
        return;
    }
    // Cleared first, so one failure is reported once.
    m_failed = false;
    m_operation->SetInterval(m_operation->GetTimeoutMs());
    m_operation->Finish();
    NotifyRequestFailed(events);
}

void OperationMessage::OnReply(int32_t status, const ParsedData& reply) {
    if (m_querying) {
        m_querying = false;
        // Attached, the operation's next step polls where the Agent runs it.
        if (m_operation->TakeStatus(reply)) {
            m_step = STEP_START;
            return;
        }
        return FailRequest();
    }
    Operation& op = *m_operation;
    // The parse calls below set this when there is something to report, and it picks the step at
    // the end, so a value from an earlier reply must not survive.
    op.m_notifications = 0;
    switch (op.m_state) {
        case OP_STATE_START:
            op.ParseStartReply(status, reply);
            break;
        case OP_STATE_ATTACHED:
            op.ParseCreatedReply(status, reply);
            break;
        case OP_STATE_FORM:
            op.ParseAcceptedReply(status, reply);
            break;
        case OP_STATE_RUNNING:
            op.ParseProgressReply(status, reply);
            break;
        case OP_STATE_STOPPING:
            op.ParseStopReply(status, reply);
            break;
        default:
            break;
    }
    m_step = op.m_notifications != 0 ? STEP_NOTIFY : STEP_DONE;
}

// The operation has the first say: if OnErrorCode returns true, no notification is sent from here.
// Either way, and even without an error code, the operation ends up finished.
void OperationMessage::ParseError(AgentEvents* events, const ParsedData& reply) {
    int32_t code = 0;
    if (ReplyError(reply, code) && !m_operation->OnErrorCode(events, reply, code)) {
        AgentErrorData error;
        error.m_target = m_operation->m_uid;
        error.m_code = code;
        TryGetStringMap(reply.m_object, "error_details", error.m_details);
        if (code == 2600) {
            std::string message;
            json::TryGet(reply.m_object, "error_message", message);
            boost::algorithm::trim(message);
            error.m_details["error_message"] = message;
        }
        events->NotifyError(error);
    }
    m_operation->Finish();
}

// Compares the reported state with the kept one and collects notify flags. The edit of the kept
// record must run before UpdateOperations, which can replace that record and with it the old
// installed and playable values.
void GameMessage::OnReply(int32_t /*status*/, const ParsedData& reply) {
    m_notifyFlags = 0;
    GameData scratch("_TEMPORARY_");
    scratch.EditServerData([&](ServerData& reported) {
        reported.installed = true;
        return ParseServerData(reply.m_object, reported);
    });
    const bool playable = scratch.GetServerData()->playable;
    std::vector<std::pair<std::string, std::string>> pairs;
    TryGetPairList(reply.m_object, "operations", pairs);

    bool first = false;
    bool becamePlayable = false;
    m_resource->GetGameData()->EditServerData([&](ServerData& kept) {
        first = !kept.installed;
        kept.installed = true;
        // A playable change counts only once an earlier answer was received, so the first report
        // raises no playable notification.
        const bool playableChanged = kept.received && kept.playable != playable;
        if (playableChanged) {
            kept.playable = playable;
            becamePlayable = playable;
        }
        return first || playableChanged;
    });
    if (becamePlayable) m_notifyFlags |= GAME_NOTIFY_PLAYABLE;
    const bool changed = m_resource->UpdateOperations(scratch, pairs);
    // The edit above may already have taken over the difference. If playable going from false to
    // true is the sole change, UpdateOperations finds nothing new and becamePlayable alone brings
    // the data notification.
    if (changed || first || becamePlayable) m_notifyFlags |= GAME_NOTIFY_DATA;
    if (first && m_resource->GetGameData()->GetServerData()->update_method != UPDATE_METHOD_NONE) {
        Scoped<Operation> version = m_resource->GetOrCreateOperation(AGENT_OP_VERSION, true);
        version->Trigger();
    }
    // OnNotFound clears this flag as well, so whichever answer comes first sends the received
    // notification.
    if (m_resource->m_firstReportPending) {
        m_notifyFlags |= GAME_NOTIFY_RECEIVED;
        m_resource->m_firstReportPending = false;
    }
    m_step = m_notifyFlags != 0 ? STEP_NOTIFY : STEP_DONE;
}

void GameMessage::Notify(AgentEvents* events) {
    const std::string uid = m_resource->GetUid();
    if (m_notifyFlags & GAME_NOTIFY_DATA) events->NotifyGameData(uid, m_resource->GetGameData());
    if (m_notifyFlags & GAME_NOTIFY_PLAYABLE) events->NotifyPlayable(uid);
    if (m_notifyFlags & GAME_NOTIFY_REMOVED) events->NotifyGameRemoved(uid);
    if (m_notifyFlags & GAME_NOTIFY_RECEIVED) events->NotifyGameDataReceived(uid);
}

// A missing game is still an answer: the record returns to its defaults but is marked received.
// wasInstalled must be read before the reset, and it keeps a game that was not installed from
// being reported as removed.
void GameMessage::OnNotFound() {
    m_notifyFlags = 0;
    GameData& data = *m_resource->GetGameData();
    const bool wasInstalled = data.GetServerData()->installed;
    data.ResetServerData(true);
    if (m_resource->m_firstReportPending) {
        m_notifyFlags |= GAME_NOTIFY_RECEIVED;
        m_resource->m_firstReportPending = false;
    }
    if (wasInstalled) m_notifyFlags |= GAME_NOTIFY_REMOVED;
    m_step = m_notifyFlags != 0 ? STEP_NOTIFY : STEP_DONE;
}

}  // namespace Agent
