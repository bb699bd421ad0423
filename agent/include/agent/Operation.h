// Long-running work the client asks of the Agent, one operation of each kind per game, and the game
// resource that owns a game's operations, its reported data and its periodic polling. An operation runs
// only as the message of its policy: each pass builds one request from the operation's state and hands
// it the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentInterfaces.h"
#include "agent/Policy.h"
#include "agent/Transport.h"
#include "base/Lock.h"

namespace Agent {

enum OperationState : int32_t {
    OP_STATE_START = 0,
    OP_STATE_ATTACHED = 1,
    OP_STATE_FORM = 2,
    OP_STATE_RUNNING = 3,
    OP_STATE_FINISHED = 5,
    OP_STATE_GONE = 6,
    OP_STATE_STOPPING = 7,
};

// Bits of Operation::m_notifications.
enum OperationNotify : uint32_t {
    OP_NOTIFY_GAME_DATA = 1,
    OP_NOTIFY_PROGRESS = 2,
    OP_NOTIFY_PLAYABLE = 4,
    OP_NOTIFY_FORM_ACCEPTED = 8,
    OP_NOTIFY_STATUS = 16,
};

// Request texts built from a pattern are cut at this many characters.
constexpr size_t kMaxPatternText = 1023;
// pattern with its one "%s" replaced by text, cut at kMaxPatternText.
std::string Format(const char* pattern, const std::string& text);

class Operation : public Quillmar::Lock::RefCounted {
public:
    Operation(const std::string& uid, bool start, bool keepOnStopAll);
    ~Operation() override;

    virtual AgentOpType GetType() { return AGENT_OP_IGNORED; }
    virtual const char* GetName() = 0;
    virtual const char* GetPath() = 0;
    // The Agent answered 404: start over within the same pass.
    virtual int32_t OnNotFound();
    virtual bool OnErrorCode(AgentEvents* events, const ParsedData& reply, int32_t code);
    virtual void ParseStartReply(int32_t status, const ParsedData& reply);
    virtual void ParseCreatedReply(int32_t status, const ParsedData& reply);
    virtual void ParseAcceptedReply(int32_t status, const ParsedData& reply);
    virtual void ParseProgressReply(int32_t status, const ParsedData& reply);
    virtual void ParseStopReply(int32_t status, const ParsedData& reply);
    virtual bool OnLaunchFailed();
    virtual void BuildRequest(Request& request);
    virtual void BuildPollRequest(Request& request);
    virtual void BuildAltRequest(Request& request);
    virtual void BuildGetRequest(Request& request);
    virtual void BuildDeleteRequest(Request& request);
    // The message step a pass begins with: 6 in state 5 (nothing sent), else 1.
    virtual int32_t NextStep();
    virtual void Notify(AgentEvents* events) = 0;
    virtual bool RequestCancel();
    virtual bool Stop();
    virtual bool ShouldRetry();
    virtual void Finish();
    virtual uint32_t GetTimeoutMs() { return kNeverMs; }
    // Where the Agent tells what it runs for the game (its resource, which lists the game's operations);
    // empty when there is no such place to ask.
    virtual std::string StatusPath() { return m_statusPath; }
    // Takes the Agent's answer there: true when it runs this operation, which is then attached to the
    // address it gives and polled from there.
    virtual bool TakeStatus(const ParsedData& reply);

    // GetPath in the initial state, the Agent's path for the running operation otherwise.
    std::string CurrentPath();
    // The key of the operation's policy: uid, a blank, GetName.
    const HashedKey& GetKey();
    void SetInterval(uint32_t ms);
    void Trigger();

    std::string m_uri;
    // Written on the policy thread; the application reads it to learn whether the operation runs.
    std::atomic<int32_t> m_state;
    std::string m_uid;
    std::string m_body;
    uint32_t m_notifications = 0;
    bool m_keepOnStopAll;
    bool m_cancelRequested = false;
    int32_t m_retries = 0;
    int32_t m_maxRetries = 1;
    Scoped<PolicyHandler> m_policyHandler;
    std::string m_statusPath;  // set by the game resource: its path

protected:
    // Fills method and path (and the body, when not empty) of request; the path stays in m_requestPath.
    void Fill(Request& request, const char* method, const std::string& body);
    // The same with a path of the kind's own in place of the state's.
    void FillPath(Request& request, const char* method, const std::string& path, const std::string& body);

private:
    HashedKey m_key;
    std::string m_requestPath;
};

// An operation the client does not drive: finished from its construction.
class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(const std::string& uid);
    const char* GetName() override { return "Ignored"; }
    const char* GetPath() override { return ""; }
    void Notify(AgentEvents* /*events*/) override {}
};

// What is known of one game: the Agent's report and the application's choices.
//
// The report is read on any thread while the policy thread renews it, so it is published whole: a
// record once held is never changed again, every change puts a changed copy in its place under the
// lock, and a reader keeps the record it got as a consistent view. The request record is the policy
// thread's alone (the application hands over copies).
class GameData : public Quillmar::Lock::RefCounted {
public:
    explicit GameData(const std::string& uid);

    // The report as it stands; never null.
    Scoped<ServerData> GetServerData() const;
    // Takes reported when it differs from the held record; the held record is then marked received.
    bool SetServerData(const Scoped<ServerData>& reported);
    // Runs edit (bool(ServerData&), true when it changed something) on a copy of the report and
    // publishes the copy when it returns true; edit's result. edit must not call back into this object.
    template <typename Edit>
    bool EditServerData(Edit&& edit) {
        Quillmar::Lock::SectionGuard guard(m_lock);
        Scoped<ServerData> copy = MakeScoped<ServerData>(*m_serverData);
        if (!edit(*copy)) return false;
        m_serverData = std::move(copy);
        return true;
    }
    // A new default report in place of the held one.
    void ResetServerData(bool received);

    HashedKey m_key;
    Scoped<LocalRequestInfo> m_request;

private:
    mutable Quillmar::Lock::CriticalSection m_lock;
    Scoped<ServerData> m_serverData;  // under m_lock
};

// Equal in every field but received.
bool SameServerData(const ServerData& a, const ServerData& b);
// The launch entry of the desktop client: "game", else the default entry; null until received.
const BinaryInfo* FindGameBinary(const ServerData& data);

class GameResource : public Quillmar::Lock::RefCounted {
public:
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool passive);
    ~GameResource() override;

    Scoped<Operation> CreateOperation(AgentOpType type, bool start);
    Scoped<Operation> FindOperation(AgentOpType type, bool lock);
    Scoped<Operation> GetOrCreateOperation(AgentOpType type, bool start);
    bool UpdateOperations(const GameData& reported,
                          const std::vector<std::pair<std::string, std::string>>& listed);
    void StopAllOperations();
    void StopOperationsOfType(AgentOpType type);
    void ApplyInstallOptions(const ParsedData& options);
    const HashedKey& GetGameDataKey();

    const std::string& GetUid() const { return m_uid; }
    const std::string& GetPath() const { return m_path; }
    // The games list's link for the game; its operations ask for their state there too.
    void SetPath(const std::string& path);
    const Scoped<GameData>& GetGameData() const { return m_gameData; }
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_policyHandler; }
    bool IsPassive() const { return m_passive; }
    // A snapshot of the operation list, taken under the lock.
    std::vector<Scoped<Operation>> Operations();

    bool m_firstReportPending = true;

private:
    std::string m_uid;
    Quillmar::Lock::CriticalSection m_lock;
    std::string m_path;
    std::vector<Scoped<Operation>> m_operations;
    Scoped<PolicyHandler> m_policyHandler;
    Scoped<GameData> m_gameData;
    bool m_passive;
};

}  // namespace Agent
