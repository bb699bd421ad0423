// What the application sees of the Agent client: the manager it calls, the listener it implements, the
// per-install context it hands over, and the plain records that cross these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Lock.h"
#include "json/elements.h"
#include "vtl/ref_ptr.h"

namespace Agent {

// An intrusive reference to an object derived from Quillmar::Lock::RefCounted; null is allowed.
template <typename T>
using Scoped = vtl::RefPtr<T>;

// A new reference-counted T held by its first Scoped.
template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return vtl::MakeRef<T>(std::forward<Args>(args)...);
}

enum InstallType : int32_t { INSTALL_TYPE_TORRENT = 0, INSTALL_TYPE_DISK = 1 };

enum AgentOpType : int32_t {
    AGENT_OP_IGNORED = 0,
    AGENT_OP_INSTALL = 1,
    AGENT_OP_VERSION = 2,
    AGENT_OP_GAMESESSION = 3,
    AGENT_OP_REPAIR = 4,
    AGENT_OP_UNINSTALL = 5,
    AGENT_OP_DELINSTALLRES = 6,
    AGENT_OP_BACKFILL = 7,
    AGENT_OP_MOVE = 8,
    AGENT_OP_MODIFY = 9,
    AGENT_OP_REGISTER = 10,
    AGENT_OP_CREATESHORTCUT = 11,
};

// The kind the Agent's operation name stands for; AGENT_OP_IGNORED for any other name. The register
// operation has no name.
AgentOpType OpTypeFromName(const std::string& name);

enum OperationStatus : int32_t {
    OPERATION_STATUS_NOT_RUNNING = 0,
    OPERATION_STATUS_RUNNING = 1,
    OPERATION_STATUS_CANCELLED = 2,
};

enum InstructionsDataType : int32_t { INSTRUCTIONS_URL = 0, INSTRUCTIONS_JSON = 1 };

// The product uid of the desktop client, and the Agent's pseudo product.
extern const char kClientUid[];
extern const char kPseudoClientUid[];
// True for the two uids that most game events skip.
bool IsClientUid(const std::string& uid);

// What the application asks the Agent to use for one game, as plain values.
struct LocalRequestFields {
    std::string m_gameDir;
    int32_t m_expansionLevel = 0;
    std::string m_primaryLanguage;
    std::string m_selectedLocaleAudio;
    std::string m_selectedLocale;
    std::string m_shortcut;
    std::vector<std::string> m_languages;
    std::string m_authenticationKey;
    bool m_eula = false;
    bool m_finalized = false;
    int32_t m_installType = INSTALL_TYPE_TORRENT;
    std::string m_tome;
};

// The reference-counted record of LocalRequestFields that the application hands to the Agent client.
struct LocalRequestInfo : Quillmar::Lock::RefCounted, LocalRequestFields {
    LocalRequestInfo() = default;
    // A copy with a reference count of its own.
    LocalRequestInfo(const LocalRequestInfo& other)
        : Quillmar::Lock::RefCounted(), LocalRequestFields(other) {}
};

struct AgentErrorData {
    std::string m_target = "__system__";
    int32_t m_code = 0;
    std::map<std::string, std::string> m_details;
    std::string m_message;
};

// The error code of a request the Agent refused with status 400 or 405.
constexpr int32_t kErrorRequestRefused = 2300;

// One parsed JSON reply of the Agent, or a small body built with the setters: the top-level object and
// the names of its members in order.
struct Response;
struct ParsedData {
    json::Object m_object;
    std::vector<std::string> m_keys;

    // Empty body: true with nothing. Otherwise the whole body must be one JSON object.
    bool Parse(const Response& response);
    void SetString(const std::string& name, const std::string& value);
    void SetBool(const std::string& name, bool value);
};

// Specified with the data mapping and the operations.
struct ServerData;
struct InstallProgressInfo;
struct InstallForm;
class GameData;
class GameResource;

class AgentListener;
class InstallContext;

template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;
    // Calls f for every listener in registration order, on the calling thread, without a lock.
    virtual void ForEachListener(std::function<void(Listener*)> f) {
        for (Listener* listener : m_listeners) f(listener);
    }
    virtual void OnListenerAdded(Listener* /*listener*/) {}

    // Listeners are not owned and are never removed: they must outlive the registry.
    void AddListener(Listener* listener) {
        m_listeners.push_back(listener);
        OnListenerAdded(listener);
    }

protected:
    std::vector<Listener*> m_listeners;
};

// The application's handle on the Agent client. Queueing operations return at once and run in call
// order on the "Policy Handler Thread"; the ones documented as synchronous run on the caller's thread.
class AgentManager : public ListenerRegistry<AgentListener> {
public:
    ~AgentManager() override = default;

    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual void RequestGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void InstallGame(const std::string& uid, bool exclusive) = 0;
    virtual void CancelInstall(const std::string& uid) = 0;
    virtual void StopInstall(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void StartBackfill(const std::string& uid, bool background) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void StopBackfill(const std::string& uid) = 0;
    virtual void CheckVersion(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void SetBranch(const std::string& uid, const std::string& branch) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void StopAllOperations(const std::string& uid) = 0;
    virtual void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) = 0;
    virtual void ModifyGame(const std::string& uid, const ParsedData& options) = 0;
    virtual void SetOptInFeedback(bool optIn) = 0;
    virtual void RegisterGameWithInstructions(const std::string& patchUrl, const std::string& product,
                                              const std::string& primaryLocaleHint,
                                              const std::string& patchRegionHint,
                                              const std::string& installDir, const std::string& uid) = 0;
    virtual void RegisterGame(const std::string& uid, const std::string& instructions) = 0;
    // Synchronous: true when the context was taken (StartInstall then follows with its values).
    virtual bool RegisterInstallContext(InstallContext* context) = 0;
    virtual void UnregisterInstallContext(InstallContext* context) = 0;
    virtual void StartInstall(const std::string& uid, const std::string& patchUrl, const std::string& product,
                              const std::string& datasetTag, const std::string& regionHint,
                              InstallType installType) = 0;
    // Synchronous; null when the client has no object for the uid.
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    // Synchronous; creates the object when missing.
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    // Synchronous: repeat the first exchange with the Agent (launching it when it does not answer).
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    // Synchronous; sends nothing.
    virtual std::string GetAgentUserId() = 0;
    virtual void SetPassiveMode(bool passive) = 0;
};

// Implemented by the application. Raised on the "Policy Handler Thread" for every listener in turn,
// with no lock of the client held (OnError of a failed launch in GetAgentVersion or GetAgentSession runs
// on their caller's thread). Every callback does nothing unless overridden.
class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnAllGameDataReceived() {}
    virtual void OnProductState(const std::string& /*uid*/, int32_t /*state*/) {}
    virtual void OnError(const AgentErrorData& /*error*/) {}
    virtual void OnErrorCleared(const std::string& /*uid*/, int32_t /*code*/) {}
    virtual void OnOperationAccepted(const std::string& /*uid*/) {}
    virtual void OnInstallProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*info*/) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/,
                                   OperationStatus /*status*/) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameData(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    virtual void OnGameRemoved(const std::string& /*uid*/) {}
    virtual void OnVersion(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnInstallActive(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallComplete(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallStopped(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallStateEntered(const std::string& /*uid*/) {}
    virtual void OnInstallStateLeft(const std::string& /*uid*/) {}
    virtual void OnBackfillStarted(const std::string& /*uid*/) {}
    virtual void OnBackfillFinished(const std::string& /*uid*/) {}
    virtual void OnPlayable(const std::string& /*uid*/) {}
    virtual void OnClientInstallComplete(const std::string& /*product*/, const std::string& /*version*/) {}
    virtual void OnBackfillProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*info*/) {
    }
};

// The client's internal event sink; the manager fans each event out to the listeners.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    virtual void NotifyError(const AgentErrorData& error) = 0;
    virtual void NotifyProductState(const std::string& uid, int32_t state) = 0;
    virtual void NotifyErrorCleared(const std::string& uid, int32_t code) = 0;
    virtual void NotifyProgress(const std::string& uid, const Scoped<InstallProgressInfo>& info,
                                bool backfill) = 0;
    virtual void NotifyGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    virtual void NotifyPlayable(const std::string& uid) = 0;
    virtual void NotifyVersion(const std::string& uid, const std::string& version) = 0;
    virtual void NotifyOperationAccepted(const std::string& uid) = 0;
    virtual void NotifyOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    virtual void NotifyInstallActive(const std::string& uid, bool newInstall) = 0;
    virtual void NotifyInstallComplete(const std::string& uid, const std::string& version,
                                       bool newInstall) = 0;
    virtual void NotifyInstallStopped(const std::string& uid, bool newInstall) = 0;
    virtual void NotifyInstallStateEntered(const std::string& uid) = 0;
    virtual void NotifyInstallStateLeft(const std::string& uid) = 0;
    virtual void NotifyBackfillStarted(const std::string& uid) = 0;
    virtual void NotifyBackfillFinished(const std::string& uid) = 0;
    virtual void NotifyInstallForm(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void NotifyInstructionsNeeded(const std::string& uid) = 0;
    virtual void NotifyGameRemoved(const std::string& uid) = 0;
    virtual void NotifyGameList(const std::vector<std::string>& uids) = 0;
    virtual void NotifyGameDataReceived(const std::string& uid) = 0;
};

// Implemented by the application for one install; the client keeps only the pointer, and the
// application unregisters it before destroying it.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetUid() = 0;
    virtual const std::string& GetInstructionsPatchUrl() = 0;
    virtual const std::string& GetInstructionsProduct() = 0;
    virtual const std::string& GetDatasetTag() = 0;
    virtual const std::string& GetRegionHint() = 0;
    virtual InstallType GetInstallType() = 0;
    virtual void OnRegistered() = 0;
    virtual void OnInstallForm(const Scoped<InstallForm>& form) = 0;
    virtual void OnInstructionsNeeded() = 0;
    virtual void OnInstallAccepted() = 0;
};

}  // namespace Agent
