// Every exchange with the Agent is a message: it builds one request, takes the reply and decides its
// next step. The manager's driver runs the steps on the "Policy Handler Thread".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentInterfaces.h"
#include "agent/Operation.h"
#include "agent/Transport.h"
#include "base/Lock.h"

namespace Agent {

enum MessageStep : int32_t {
    STEP_START = 0,
    STEP_SEND = 1,
    STEP_EXCHANGE = 2,
    STEP_PARSE = 3,
    STEP_DISPATCH = 4,
    STEP_NOTIFY = 5,
    STEP_DONE = 6,
    STEP_FAILED = 7,
};

enum NotifyKind : int32_t { NOTIFY_NOTHING = 0, NOTIFY_GAME_LIST = 1, NOTIFY_OWN = 2 };

// The result of a simple message whose request was refused or not understood.
constexpr int32_t kSimpleMessageFailed = 2400;

// The reply's number "error" as an integer (saturating); false when there is none.
bool ReplyError(const ParsedData& reply, int32_t& code);
// True for an "error" of a 2xx reply that the driver hands to ParseError.
bool IsReplyErrorCode(int32_t code);
// Reports that the Agent refused a request or left it without an answer that could be used: error 2300
// with the target "agent".
void NotifyRequestFailed(AgentEvents* events);

class BaseMessage : public Quillmar::Lock::RefCounted {
public:
    ~BaseMessage() override = default;

    virtual std::string GetPath() { return "/"; }
    // GET of GetPath without body.
    virtual void BuildRequest(Request& request);
    virtual void OnReply(int32_t status, const ParsedData& reply);
    // Reports the reply's "error" with its "error_details".
    virtual void ParseError(AgentEvents* events, const ParsedData& reply);
    virtual int32_t GetNotifyKind() { return NOTIFY_NOTHING; }
    virtual void Reset() { m_step = STEP_START; }
    virtual void Begin() { m_step = STEP_SEND; }
    virtual void Notify(AgentEvents* events) = 0;
    virtual void OnNotFound() { m_step = STEP_FAILED; }
    // A reply that ends the pass (a status the driver has no road for).
    virtual void OnAbort() { m_step = STEP_FAILED; }
    // The request went out but no usable reply came back: the Agent may have acted on it, so it is never
    // sent again; the pass fails.
    virtual void OnUnanswered(const Request& /*request*/) { m_step = STEP_FAILED; }
    // The reply cannot be read (a body that is no JSON object, a broken answer): final, the failed
    // request is reported (2300 for the target "agent") and the message ends.
    virtual void OnMalformed(AgentEvents* events) {
        NotifyRequestFailed(events);
        m_step = STEP_DONE;
    }
    virtual bool ShouldRetry() { return false; }
    virtual const std::string& GetErrorText() { return m_errorText; }
    virtual bool OnLaunchFailed() {
        m_step = STEP_FAILED;
        return false;
    }
    virtual bool IsDone() { return m_step == STEP_DONE; }
    virtual void OnFinished() {}

    int32_t m_step = STEP_START;
    std::string m_errorText;

protected:
    std::string m_requestPath;  // the request record points into it until the next build
};

// One request with a given path and body; onDone receives 0, the reply's error code, or 2400.
class SimpleMessage : public BaseMessage {
public:
    SimpleMessage(const std::string& path, const std::string& method, const std::string& body,
                  const std::function<void(int)>& onDone);

    std::string GetPath() override { return m_path; }
    void BuildRequest(Request& request) override;
    void OnReply(int32_t status, const ParsedData& reply) override;
    void ParseError(AgentEvents* events, const ParsedData& reply) override;
    int32_t GetNotifyKind() override { return NOTIFY_OWN; }
    void Reset() override { m_step = STEP_DONE; }
    void Notify(AgentEvents* /*events*/) override {}
    void OnNotFound() override { m_step = STEP_DONE; }
    // Its result (2400) tells the caller.
    void OnMalformed(AgentEvents* /*events*/) override { m_step = STEP_DONE; }
    bool OnLaunchFailed() override {
        m_step = STEP_DONE;
        return false;
    }
    void OnFinished() override;

    std::string m_path;
    std::string m_method;
    std::string m_body;
    int32_t m_result = kSimpleMessageFailed;
    std::function<void(int)> m_onDone;
};

// Where the games list finds (and makes) the resource of each game it names.
class GameResources {
public:
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;

protected:
    ~GameResources() = default;
};

// GET "/game": the games the Agent knows, each with the link of its resource.
class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(GameResources* manager) : m_manager(manager) {}

    std::string GetPath() override { return "/game"; }
    void OnReply(int32_t status, const ParsedData& reply) override;
    int32_t GetNotifyKind() override { return NOTIFY_GAME_LIST; }
    void Notify(AgentEvents* /*events*/) override {}

    std::vector<std::string> m_uids;

private:
    GameResources* m_manager;
};

// Runs one operation's pass as a message.
//
// A request of the operation that went out unanswered (a start, a form answer, a stop) may have been
// acted on, so it is never sent again: the same pass asks the Agent for the game's state instead and,
// when the Agent runs the operation, attaches it to the address it names and polls it (an install it
// finished meanwhile is done, see InstallOperation::TakeStatus); when the Agent does not run it, or
// cannot be asked, the operation ends with the failed-request report (2300 for the target "agent"),
// which the application shows. An unanswered poll is only that pass's failure: the next pass polls
// again. A reply that cannot be read ends the operation with that report at once.
class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Operation* operation) : m_operation(operation) {}

    std::string GetPath() override {
        return m_querying ? m_operation->StatusPath() : m_operation->CurrentPath();
    }
    void BuildRequest(Request& request) override;
    void OnReply(int32_t status, const ParsedData& reply) override;
    void ParseError(AgentEvents* events, const ParsedData& reply) override;
    int32_t GetNotifyKind() override { return NOTIFY_OWN; }
    void Begin() override { m_step = m_operation->NextStep(); }
    void Notify(AgentEvents* events) override;
    // An Agent that keeps answering 404 to the start request gets one restart per pass, so the pass
    // ends instead of holding the policy thread.
    void OnNotFound() override {
        if (m_querying) return FailRequest();
        const int32_t next = m_operation->OnNotFound();
        m_step = next == STEP_START && m_restartedInPass ? STEP_DONE : next;
        m_restartedInPass = m_restartedInPass || next == STEP_START;
    }
    void OnAbort() override {
        if (m_querying) return FailRequest();
        BaseMessage::OnAbort();
    }
    void OnUnanswered(const Request& request) override;
    void OnMalformed(AgentEvents* /*events*/) override { FailRequest(); }
    void Reset() override {
        m_restartedInPass = false;
        m_querying = false;
        m_failed = false;
        BaseMessage::Reset();
    }
    bool ShouldRetry() override { return m_operation->ShouldRetry(); }
    bool OnLaunchFailed() override {
        m_step = STEP_DONE;
        return m_operation->OnLaunchFailed();
    }

    const Scoped<Operation>& GetOperation() const { return m_operation; }

private:
    // The operation ends with the failed-request report at the notify step.
    void FailRequest() {
        m_querying = false;
        m_failed = true;
        m_step = STEP_NOTIFY;
    }

    Scoped<Operation> m_operation;
    bool m_restartedInPass = false;
    bool m_querying = false;  // this pass asks for the game's state after an unanswered request
    bool m_failed = false;
};

// Bits of GameMessage's notify flags.
enum GameNotify : uint32_t {
    GAME_NOTIFY_DATA = 1,
    GAME_NOTIFY_PLAYABLE = 2,
    GAME_NOTIFY_REMOVED = 8,
    GAME_NOTIFY_RECEIVED = 16,
};

// Reads one game's resource on the Agent.
class GameMessage : public BaseMessage {
public:
    explicit GameMessage(GameResource* resource) : m_resource(resource) {}

    std::string GetPath() override { return m_resource->GetPath(); }
    void OnReply(int32_t status, const ParsedData& reply) override;
    int32_t GetNotifyKind() override { return NOTIFY_OWN; }
    void Notify(AgentEvents* events) override;
    void OnNotFound() override;
    // One resend over the message's life.
    bool ShouldRetry() override { return ++m_retries <= 1; }

    uint32_t m_notifyFlags = 0;

private:
    Scoped<GameResource> m_resource;
    int32_t m_retries = 0;
};

}  // namespace Agent
