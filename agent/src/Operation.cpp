/*
 * Drives operations on a game through their states and keeps the game record they share. An
 * operation starts or attaches, runs or is stopped, and ends finished; its state decides where
 * requests go. GameResource holds a game's operations, finds them by type and registers them with
 * the policy handler under their keys, which is how SetInterval and Trigger reach them.
 * SetServerData swaps in a new record under a lock, so a reader's handle keeps the old one.
 * Changed install options are stored in the request info and can trigger the install operation.
 */
#include "agent/Operation.h"

#include <algorithm>
#include <cstdio>

#include "agent/Messages.h"
#include "agent/Operations.h"

namespace Agent {

// The pattern must hold one %s and no other conversion, as one string is passed. Output beyond
// kMaxPatternText bytes is cut off but still terminated.
std::string Format(const char* pattern, const std::string& text) {
    char buffer[kMaxPatternText + 1];
    std::snprintf(buffer, sizeof buffer, pattern, text.c_str());
    return buffer;
}

// With start true the operation has yet to be requested; with false it is taken as known to the
// Agent and is polled.
Operation::Operation(const std::string& uid, bool start, bool keepOnStopAll)
    : m_state(start ? OP_STATE_START : OP_STATE_ATTACHED), m_uid(uid), m_keepOnStopAll(keepOnStopAll) {}

Operation::~Operation() = default;

int32_t Operation::OnNotFound() {
    m_state = OP_STATE_START;
    return STEP_START;
}

bool Operation::OnErrorCode(AgentEvents* /*events*/, const ParsedData& /*reply*/, int32_t /*code*/) {
    return false;
}

void Operation::ParseStartReply(int32_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::ParseCreatedReply(int32_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::ParseAcceptedReply(int32_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::ParseProgressReply(int32_t /*status*/, const ParsedData& /*reply*/) {}

void Operation::ParseStopReply(int32_t /*status*/, const ParsedData& /*reply*/) {
    SetInterval(GetTimeoutMs());
    Finish();
    // Makes OperationMessage::OnReply choose the notify step; it clears the field before calling
    // the parser, so it has to be set here.
    m_notifications = OP_NOTIFY_STATUS;
}

bool Operation::OnLaunchFailed() {
    SetInterval(GetTimeoutMs());
    Finish();
    return true;
}

void Operation::Fill(Request& request, const char* method, const std::string& body) {
    FillPath(request, method, CurrentPath(), body);
}

// Path and body are copied into members because the request stores bare pointers. These hold until
// the next call, so an operation can have one request in use at a time.
void Operation::FillPath(Request& request, const char* method, const std::string& path,
                         const std::string& body) {
    m_requestPath = path;
    m_body = body;
    request.m_method = method;
    request.m_path = m_requestPath.c_str();
    request.m_body = m_body.empty() ? nullptr : m_body.data();
    request.m_bodyLength = static_cast<uint32_t>(m_body.size());
}

void Operation::BuildRequest(Request& request) { Fill(request, "POST", UidBody(m_uid)); }
void Operation::BuildPollRequest(Request& request) { BuildGetRequest(request); }
void Operation::BuildAltRequest(Request& /*request*/) {}
void Operation::BuildGetRequest(Request& request) { Fill(request, "GET", ""); }
void Operation::BuildDeleteRequest(Request& request) { Fill(request, "DELETE", ""); }

int32_t Operation::NextStep() { return m_state == OP_STATE_FINISHED ? STEP_DONE : STEP_SEND; }

bool Operation::RequestCancel() {
    m_cancelRequested = true;
    return Stop();
}

// Changes just the state; the DELETE goes out when the message next builds a request. False means
// the operation had already finished.
bool Operation::Stop() {
    if (m_state == OP_STATE_FINISHED) return false;
    m_state = OP_STATE_STOPPING;
    return true;
}

// Tests before counting: from a count of 0 with m_maxRetries at 2, the calls at 0, 1 and 2 return
// true and the fourth finishes the operation.
bool Operation::ShouldRetry() {
    if (m_retries <= m_maxRetries) {
        ++m_retries;
        return true;
    }
    SetInterval(GetTimeoutMs());
    Finish();
    return false;
}

void Operation::Finish() { m_state = OP_STATE_FINISHED; }

// Searches a status reply for an operation of this type. The first match supplies the path to
// poll; without one nothing changes and OperationMessage::OnReply fails the request.
bool Operation::TakeStatus(const ParsedData& reply) {
    std::vector<std::pair<std::string, std::string>> listed;
    TryGetPairList(reply.m_object, "operations", listed);
    for (const auto& [name, path] : listed) {
        if (OpTypeFromName(name) != GetType()) continue;
        m_uri = path;
        m_state = OP_STATE_ATTACHED;
        return true;
    }
    return false;
}

std::string Operation::CurrentPath() { return m_state == OP_STATE_START ? std::string(GetPath()) : m_uri; }

// Built on first use and then kept. Registration, SetInterval and Trigger all go through here, so
// they agree on the key.
const HashedKey& Operation::GetKey() {
    if (m_key.Empty()) m_key = HashedKey(Format("%s", m_uid + " " + GetName()));
    return m_key;
}

void Operation::SetInterval(uint32_t ms) {
    if (m_policyHandler) m_policyHandler->SetInterval(GetKey(), ms);
}

void Operation::Trigger() {
    if (m_policyHandler) m_policyHandler->Trigger(GetKey());
}

// Starts out finished, so NextStep answers done and Stop has nothing to do.
IgnoredOperation::IgnoredOperation(const std::string& uid) : Operation(uid, false, true) {
    m_state = OP_STATE_FINISHED;
}

// The received flag is not compared; SetServerData looks at it separately. A field added to
// ServerData must be added here too, or a change in it alone goes unnoticed.
bool SameServerData(const ServerData& a, const ServerData& b) {
    return a.installed == b.installed && a.playable == b.playable &&
           a.download_complete == b.download_complete &&
           a.patch_application_complete == b.patch_application_complete &&
           a.background_download_complete == b.background_download_complete &&
           a.background_download_available == b.background_download_available &&
           a.needs_rebase == b.needs_rebase && a.update_method == b.update_method &&
           a.update_progress == b.update_progress && a.install_dir == b.install_dir &&
           a.reserved == b.reserved && a.local_version == b.local_version &&
           a.current_version == b.current_version && a.supports_multibox == b.supports_multibox &&
           a.selected_locale == b.selected_locale && a.display_locales == b.display_locales &&
           a.installed_locales == b.installed_locales && a.binaries == b.binaries && a.branch == b.branch &&
           a.last_played == b.last_played;
}

// The result points into data.binaries, so the caller must keep that record alive while using it.
// The "game" entry wins when both names exist.
const BinaryInfo* FindGameBinary(const ServerData& data) {
    if (!data.received) return nullptr;
    for (const char* name : {"game", ""}) {
        auto it = data.binaries.find(name);
        if (it != data.binaries.end()) return &it->second;
    }
    return nullptr;
}

GameData::GameData(const std::string& uid)
    : m_key(Format("game data %s", uid)),
      m_request(MakeScoped<LocalRequestInfo>()),
      m_serverData(MakeScoped<ServerData>()) {}

Scoped<ServerData> GameData::GetServerData() const {
    Quillmar::Lock::SectionGuard guard(m_lock);
    return m_serverData;
}

// Returns whether the values differ, not whether the record was replaced. A null or equal report
// on a record not yet received still swaps in a copy marked received, yet returns false.
bool GameData::SetServerData(const Scoped<ServerData>& reported) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    const bool changed = reported && !SameServerData(*reported, *m_serverData);
    if (!changed && m_serverData->received) return false;
    // A copy even of reported: the caller may go on changing its own record.
    Scoped<ServerData> next = MakeScoped<ServerData>(changed ? *reported : *m_serverData);
    next->received = true;
    m_serverData = std::move(next);
    return changed;
}

void GameData::ResetServerData(bool received) {
    Scoped<ServerData> next = MakeScoped<ServerData>();
    next->received = received;
    Quillmar::Lock::SectionGuard guard(m_lock);
    m_serverData = std::move(next);
}

// The path begins as a default, "/game/abc" for uid "abc", until SetPath brings the listed link. A
// passive resource gets no version operation and no regular request for game data.
GameResource::GameResource(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool passive)
    : m_uid(uid),
      m_path(Format("/game/%s", uid)),
      m_policyHandler(policyHandler),
      m_gameData(MakeScoped<GameData>(uid)),
      m_passive(passive) {
    if (m_passive) return;
    Scoped<Operation> version = GetOrCreateOperation(AGENT_OP_VERSION, true);
    version->SetInterval(version->GetTimeoutMs());
    version->Trigger();
    m_policyHandler->AddPolicy(GetGameDataKey(),
                               new Policy(new GameMessage(this), 60000, m_policyHandler->Clock()));
}

GameResource::~GameResource() = default;

Scoped<Operation> GameResource::CreateOperation(AgentOpType type, bool start) {
    switch (type) {
        case AGENT_OP_INSTALL:
            return Scoped<Operation>(new InstallOperation(m_uid, m_gameData, start));
        case AGENT_OP_VERSION:
            return Scoped<Operation>(new VersionOperation(m_uid, m_gameData, start));
        case AGENT_OP_GAMESESSION:
            return Scoped<Operation>(new ExecuteOperation(m_uid, start));
        case AGENT_OP_UNINSTALL:
            return Scoped<Operation>(new UninstallOperation(m_uid, m_gameData, start));
        case AGENT_OP_DELINSTALLRES:
            return Scoped<Operation>(new DeleteInstallResourceOperation(m_uid, start));
        case AGENT_OP_BACKFILL:
            return Scoped<Operation>(new BackfillOperation(m_uid, m_gameData, start));
        case AGENT_OP_REGISTER:
            return Scoped<Operation>(new RegisterOperation(m_uid, m_gameData));
        case AGENT_OP_CREATESHORTCUT:
            return Scoped<Operation>(new CreateShortcutOperation(m_uid, start));
        default:
            return Scoped<Operation>(new IgnoredOperation(m_uid));
    }
}

// Pass lock as false when m_lock is already held, as GetOrCreateOperation does. The result is null
// if no operation has the type.
Scoped<Operation> GameResource::FindOperation(AgentOpType type, bool lock) {
    if (lock) m_lock.Enter();
    Scoped<Operation> found;
    for (const Scoped<Operation>& op : m_operations) {
        if (op->GetType() == type) {
            found = op;
            break;
        }
    }
    if (lock) m_lock.Leave();
    return found;
}

// Search and insert share one lock, so no other caller can add an operation in between. start
// counts just for a new operation; an existing one comes back in its current state, even finished.
Scoped<Operation> GameResource::GetOrCreateOperation(AgentOpType type, bool start) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    if (Scoped<Operation> found = FindOperation(type, false)) return found;
    Scoped<Operation> op = CreateOperation(type, start);
    op->m_policyHandler = m_policyHandler;
    op->m_statusPath = m_path;
    m_operations.push_back(op);
    m_policyHandler->AddPolicy(
        op->GetKey(), new Policy(new OperationMessage(op.Get()), kNeverMs, m_policyHandler->Clock()));
    return op;
}

// Returns whether the server record or an operation's path changed. An operation first seen here
// is created attached, since the Agent already lists it; the same path listed again is no change.
bool GameResource::UpdateOperations(const GameData& reported,
                                    const std::vector<std::pair<std::string, std::string>>& listed) {
    if (m_passive) return false;
    bool changed = m_gameData->SetServerData(reported.GetServerData());
    for (const auto& [name, path] : listed) {
        Scoped<Operation> op = GetOrCreateOperation(OpTypeFromName(name), false);
        if (op->m_uri != path) {
            op->m_uri = path;
            changed = true;
        }
    }
    return changed;
}

// Operations hold their own copy of the path, so existing ones are updated here; later ones take
// m_path when created.
void GameResource::SetPath(const std::string& path) {
    Quillmar::Lock::SectionGuard guard(m_lock);
    m_path = path;
    for (const Scoped<Operation>& op : m_operations) op->m_statusPath = path;
}

// Returns a copy, so callers can loop and stop operations without holding m_lock.
std::vector<Scoped<Operation>> GameResource::Operations() {
    Quillmar::Lock::SectionGuard guard(m_lock);
    return m_operations;
}

void GameResource::StopAllOperations() {
    for (const Scoped<Operation>& op : Operations())
        if (!op->m_keepOnStopAll) op->Stop();
}

// The type given is not the one stopped: an install or game session stops the backfill, and other
// types stop nothing.
void GameResource::StopOperationsOfType(AgentOpType type) {
    if (type != AGENT_OP_INSTALL && type != AGENT_OP_GAMESESSION) return;
    for (const Scoped<Operation>& op : Operations())
        if (op->GetType() == AGENT_OP_BACKFILL) op->Stop();
}

// Stores changed options and gathers their effect in mask. Options that are missing or equal to
// the stored value leave it alone. Bit 1 triggers the install operation at the end: a new
// expansion level alone gives 2 and does not, while eula and level together give 3 and do.
void GameResource::ApplyInstallOptions(const ParsedData& options) {
    LocalRequestInfo& info = *m_gameData->m_request;
    const json::Object& o = options.m_object;
    int mask = 0;
    auto text = [&](const char* name, std::string& field, int bits, bool replace) {
        std::string value;
        if (json::TryGet<std::string>(o, name, value) && value != field) {
            field = value;
            mask = replace ? bits : (mask | bits);
        }
    };
    text("game_dir", info.m_gameDir, 3, true);
    bool eula = false;
    if (json::TryGet<bool>(o, "eula", eula) && eula != info.m_eula) {
        info.m_eula = eula;
        mask |= 1;
    }
    int level = 0;
    if (json::TryGet<int>(o, "expansionLevel", level) && level != info.m_expansionLevel) {
        info.m_expansionLevel = level;
        mask |= 2;
    }
    text("authentication_key", info.m_authenticationKey, 1, false);
    text("primary_language", info.m_primaryLanguage, 3, true);
    std::string language;
    // A language already listed is not added twice. One named in both options is added here and
    // erased below, leaving mask at 3.
    if (json::TryGet<std::string>(o, "add_language", language) &&
        std::find(info.m_languages.begin(), info.m_languages.end(), language) == info.m_languages.end()) {
        info.m_languages.push_back(language);
        mask = 3;
    }
    if (json::TryGet<std::string>(o, "remove_language", language) &&
        std::find(info.m_languages.begin(), info.m_languages.end(), language) != info.m_languages.end()) {
        std::erase(info.m_languages, language);
        mask = 3;
    }
    text("selected_locale", info.m_selectedLocale, 3, true);
    text("selected_locale_audio", info.m_selectedLocaleAudio, 3, true);
    text("shortcut", info.m_shortcut, 3, true);
    std::string tome;
    // Stays -1 when neither source is given, which keeps the stored one. tome_path wins if both
    // are present.
    int32_t installType = -1;
    if (json::TryGet<std::string>(o, "tome_path", tome)) {
        installType = INSTALL_TYPE_DISK;
    } else if (json::TryGet<std::string>(o, "tome_torrent", tome)) {
        installType = INSTALL_TYPE_TORRENT;
    }
    if (installType >= 0) {
        // Both comparisons must come before the assignments below, which overwrite the old values.
        if (tome != info.m_tome) mask = 3;
        if (info.m_installType != installType) mask = 3;
        info.m_tome = tome;
        info.m_installType = installType;
    }
    bool finalized = false;
    if (json::TryGet<bool>(o, "finalized", finalized) && finalized != info.m_finalized) {
        info.m_finalized = finalized;
        mask = 3;
    }
    bool force = false;
    if (mask == 0 && json::TryGet<bool>(o, "force_interrupt", force)) mask |= 1;
    if (mask & 1) GetOrCreateOperation(AGENT_OP_INSTALL, true)->Trigger();
}

// The reference points into m_gameData and is good only while that object lives.
const HashedKey& GameResource::GetGameDataKey() {
    if (!m_gameData) m_gameData = MakeScoped<GameData>(m_uid);
    return m_gameData->m_key;
}

}  // namespace Agent
