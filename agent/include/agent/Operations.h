// The operation kinds the client drives: install and update (also of the Agent itself), version check,
// background download, game session, uninstall, deletion of the install resource, shortcut and register.
// Each runs only as its policy's message on the "Policy Handler Thread"; the manager's calls that fill
// or start one are queued to that thread, so no field here needs a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "agent/AgentData.h"
#include "agent/Operation.h"

namespace Agent {

// The uid under which the Agent's own update is reported.
extern const char kAgentUpdateUid[];

// Request bodies built from the operation's texts; every text is written as a JSON string.
std::string UidBody(const std::string& uid);

class InstallOperation : public Operation {
public:
    InstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);

    AgentOpType GetType() override { return AGENT_OP_INSTALL; }
    const char* GetName() override { return "Update"; }
    const char* GetPath() override;
    bool OnErrorCode(AgentEvents* events, const ParsedData& reply, int32_t code) override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseCreatedReply(int32_t status, const ParsedData& reply) override;
    void ParseAcceptedReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    void ParseStopReply(int32_t status, const ParsedData& reply) override;
    void BuildRequest(Request& request) override;
    void BuildAltRequest(Request& request) override;
    int32_t NextStep() override;
    void Notify(AgentEvents* events) override;
    void Finish() override;
    // Attached to the install or update the Agent lists; when it lists none but reports the game
    // installed at the wanted version (it finished while its answer was lost), done as after a
    // completed install.
    bool TakeStatus(const ParsedData& reply) override;

    // (Re)starts the install or update from the state the operation is in.
    void Start();

    Scoped<GameData> m_gameData;
    Scoped<InstallForm> m_form;
    Scoped<InstallProgressInfo> m_progress;
    std::string m_patchUrl;
    std::string m_product;
    bool m_stateEntered = false;
    OperationStatus m_lastStatus = OPERATION_STATUS_NOT_RUNNING;
    int32_t m_pendingProgress = 0;
    bool m_newInstall;
    int32_t m_installType = INSTALL_TYPE_TORRENT;
    bool m_activeReported = false;
    std::string m_datasetTag;

private:
    bool Installed() const { return m_gameData->GetServerData()->installed; }
    void TriggerGameData();
    // The game's state says its local version is the wanted one: its current version, and the newest
    // the client learnt of, when it learnt one.
    bool AtWantedVersion(const ParsedData& reply) const;
};

// The install operation applied to the Agent itself, watched through "/agent".
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    const char* GetPath() override { return "/agent"; }
    uint32_t GetTimeoutMs() override { return 300000; }
    // The Agent's own resource tells how its update stands: attached again, the operation polls it.
    std::string StatusPath() override { return "/agent"; }
    bool TakeStatus(const ParsedData& reply) override;
};

class RegisterOperation : public Operation {
public:
    RegisterOperation(const std::string& uid, const Scoped<GameData>& gameData);

    AgentOpType GetType() override { return AGENT_OP_REGISTER; }
    const char* GetName() override { return "Register"; }
    const char* GetPath() override { return "/register"; }
    bool OnErrorCode(AgentEvents* events, const ParsedData& reply, int32_t code) override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    void BuildRequest(Request& request) override;
    void Notify(AgentEvents* events) override;

    // Starts a registration with this data unless one is under way.
    void SetRequest(InstructionsDataType kind, const std::string& value);

    std::string m_instructionsUrl;
    std::string m_instructionsText;
    std::string m_resultUri;
    bool m_includeUid = false;
    Scoped<GameData> m_gameData;
    int32_t m_lastStatus = 0;

private:
    void Complete(const ParsedData& reply);
};

class VersionOperation : public Operation {
public:
    VersionOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);

    AgentOpType GetType() override { return AGENT_OP_VERSION; }
    const char* GetName() override { return "Version"; }
    const char* GetPath() override { return "/version"; }
    bool OnErrorCode(AgentEvents* events, const ParsedData& reply, int32_t code) override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    int32_t NextStep() override;
    void Notify(AgentEvents* events) override;
    uint32_t GetTimeoutMs() override { return 3600000; }

    void Start();

    Scoped<GameData> m_gameData;
};

class BackfillOperation : public Operation {
public:
    BackfillOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);

    AgentOpType GetType() override { return AGENT_OP_BACKFILL; }
    const char* GetName() override { return "backfill"; }
    const char* GetPath() override { return "/backfill"; }
    bool OnErrorCode(AgentEvents* events, const ParsedData& reply, int32_t code) override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    void BuildRequest(Request& request) override;
    int32_t NextStep() override;
    void Notify(AgentEvents* events) override;
    void Finish() override;

    Scoped<GameData> m_gameData;
    Scoped<InstallProgressInfo> m_progress;
    bool m_backgroundDownload = true;
    OperationStatus m_lastStatus = OPERATION_STATUS_NOT_RUNNING;
};

class ExecuteOperation : public Operation {
public:
    ExecuteOperation(const std::string& uid, bool start);

    AgentOpType GetType() override { return AGENT_OP_GAMESESSION; }
    const char* GetName() override { return "Execute"; }
    const char* GetPath() override { return "/gamesession"; }
    int32_t OnNotFound() override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseCreatedReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    void BuildRequest(Request& request) override;
    // A start request needs a waiting launch: without one the pass sends nothing.
    int32_t NextStep() override;
    void Notify(AgentEvents* events) override;

    void QueueLaunch(const std::vector<std::string>& arguments);
    void LaunchNext();

    std::vector<Scoped<GameSession>> m_sessions;
    std::deque<Scoped<GameSession>> m_launches;

private:
    // The reply's running game processes (pid above 0) become the sessions; their number.
    size_t ReadSessions(const ParsedData& reply);
};

class UninstallOperation : public Operation {
public:
    UninstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);

    AgentOpType GetType() override { return AGENT_OP_UNINSTALL; }
    const char* GetName() override { return "Uninstall"; }
    const char* GetPath() override { return "/game"; }
    int32_t OnNotFound() override;
    void ParseStartReply(int32_t status, const ParsedData& reply) override;
    void ParseProgressReply(int32_t status, const ParsedData& reply) override;
    void BuildRequest(Request& request) override;
    // Gone (the Agent answered 404) is an end like finished: nothing is sent until started again.
    int32_t NextStep() override;
    void Notify(AgentEvents* events) override;

    std::string m_resourcePath;
    Scoped<GameData> m_gameData;
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool start);

    AgentOpType GetType() override { return AGENT_OP_DELINSTALLRES; }
    const char* GetName() override { return "delinstallres"; }
    const char* GetPath() override { return "/install"; }
    int32_t OnNotFound() override;
    void BuildRequest(Request& request) override;
    void Notify(AgentEvents* /*events*/) override {}

    std::string m_resourcePath;
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(const std::string& uid, bool start);

    AgentOpType GetType() override { return AGENT_OP_CREATESHORTCUT; }
    const char* GetName() override { return "CreateShortcut"; }
    const char* GetPath() override { return "/createshortcut"; }
    void BuildRequest(Request& request) override;
    int32_t NextStep() override;
    void Notify(AgentEvents* /*events*/) override {}

    std::string m_title;
};

}  // namespace Agent
