// The client's picture of the local Agent process: finding the program, checking its signature,
// launching it, learning its port, the first query (GET "/agent") and stamping every later request with
// the address, key and transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "agent/AgentInterfaces.h"
#include "agent/Transport.h"
#include "base/Lock.h"

namespace Agent {

enum AgentStartError : int32_t {
    AGENT_START_OK = 0,
    AGENT_START_NOT_FOUND = 1,  // no executable, or the launch failed
    AGENT_START_NO_ANSWER = 2,
    AGENT_START_SIGNATURE = 3,
};

enum AgentChannel : int32_t {
    AGENT_CHANNEL_DEFAULT = 1,
    AGENT_CHANNEL_RETAIL = 2,
    AGENT_CHANNEL_BETA = 3,
    AGENT_CHANNEL_PTR = 4,
};

// "default" 1, "beta" 3, "ptr" 4 (without regard to ASCII case), anything else 2.
AgentChannel ChannelFromName(const std::string& name);

constexpr uint32_t kDefaultAgentPort = 1120;

// What the first query's reply tells of the Agent. The reply is read as JSON, so that every layout of
// the same members reads the same: "version" (a string of at most 31 characters) and "pid" (a number,
// as an integer) are required; "user_id", "authorization" (at most 32 characters) and "session" (at most
// 31) are taken when they are strings that fit, and left empty (has... false) otherwise.
//   {"version":"1.2","pid":7}  =>  version 1.2, pid 7
struct FirstReply {
    bool hasVersion = false;
    std::string version;
    bool hasPid = false;
    int32_t pid = -1;
    bool hasUserId = false;
    std::string userId;
    bool hasKey = false;
    std::string key;
    bool hasSession = false;
    std::string session;
};
// False when the body is not one JSON object.
bool ReadFirstReply(const std::string& body, FirstReply& out);

class AgentLaunchException : public std::exception {
public:
    AgentLaunchException(const std::string& path, int32_t code) : m_path(path), m_code(code) {}
    const char* what() const noexcept override { return m_path.c_str(); }
    const std::string& Path() const { return m_path; }
    int32_t Code() const { return m_code; }

private:
    std::string m_path;
    int32_t m_code;
};

// Finds, checks, launches and queries the Agent. Used under the server's lock, except m_cancelled.
class AgentProcess {
public:
    // installedAgent: the Agent executable the program installed (where it downloads the Agent); empty
    // when it has none to name.
    AgentProcess(const std::string& processPath, const std::string& locale, const std::string& session,
                 int32_t channel, const std::string& installedAgent = "");

    bool Start();
    bool Launch();
    bool Connect();
    uint32_t ReadAgentPort();
    // The override file beside the program, the platform install the program lies in, the shared
    // application-data folder. Run as root, only the installed Agent (else the shared folder's): what
    // lies beside the program is whoever can write there's to choose.
    bool FindAgentExecutable(char* out, int size);
    int32_t GetError() const { return m_error; }
    // The process the last launch started (-1 before one).
    int32_t LaunchedPid() const { return m_launchedPid; }

    // How long a launched Agent gets to answer, and the pause between queries (settings for tests).
    // Refused connections get the same window.
    void SetAnswerWindow(uint64_t windowMs, uint32_t pollMs) {
        m_answerWindowMs = windowMs;
        m_pollMs = pollMs;
    }
    // A connection to the Agent failed its check (a process of another user, or one that is not the
    // Agent's, holds its other end): the Agent's failure, as a silence is. Waits before the next try,
    // each time longer up to a few seconds (a cancel ends the wait); false once the answer window has
    // passed since the first refusal with no request answered since, or on cancel.
    bool PauseAfterRefusal();
    // A request was answered: the refusals are over.
    void ClearRefusals() { m_refusedSinceMs = 0; }

    int32_t m_pid = -1;
    std::string m_userId;
    uint32_t m_port = kDefaultAgentPort;
    char m_version[32] = {};
    char m_key[33] = {};
    char m_session[32] = {};
    std::string m_processPath;
    std::string m_installedAgent;
    std::string m_locale;
    int32_t m_error = AGENT_START_OK;
    int32_t m_channel;
    uint32_t m_lastPort = 0;
    std::atomic<bool> m_cancelled{false};

private:
    // The reply came from the Agent we mean: its user is ours, and the socket that answered on port
    // belongs to the process it names, which runs the Agent executable (the one launched, if any).
    bool IsGenuine(uint16_t port, int32_t pid, const std::string& userId);

    uint64_t m_answerWindowMs = 30000;
    uint32_t m_pollMs = 100;
    int32_t m_launchedPid = -1;
    bool m_refused = false;  // the last Connect failed because its connection was refused
    // Monotonic milliseconds of the first refusal since a request was last answered (0: none), cleared
    // from the policy thread; the pause under the server's lock.
    std::atomic<uint64_t> m_refusedSinceMs{0};
    uint32_t m_refusalPauseMs = 0;
};

class AgentServer : public Quillmar::Lock::RefCounted {
public:
    AgentServer(const std::string& processPath, const std::string& locale, const std::string& channelName,
                int32_t transportMode, const std::string& session, const std::string& installedAgent = "");
    ~AgentServer() override;

    // Throws AgentLaunchException when no running, answering Agent can be had.
    void EnsureRunning();
    // EnsureRunning (may throw), then host, port, key, pid header, pipe names and transport mode.
    void PrepareRequest(Request& request);
    void ToggleTransport();
    void Invalidate() { m_connected = false; }
    // A request's connection was refused by the check: waits before the next try (PauseAfterRefusal);
    // throws AgentLaunchException (the Agent gives no usable answer) once refusals have lasted the
    // answer window.
    void OnRefused();
    // A request was answered: refusals before it no longer count.
    void OnAnswered() { m_process->ClearRefusals(); }
    // Gives up any start in progress and says goodbye (DELETE "/agent"); never throws.
    void Shutdown();

    // "\\.\pipe" in place of the path's first two characters (a drive), then ".port" when wanted and
    // ".pipe". A rooted path without a drive keeps its first separator as the prefix's last, and its
    // other forward slashes become backslashes, since a pipe name is one flat name.
    //   C:\ProgramData\Lumenhall\Agent\Agent.exe, 1120  =>  \\.\pipe\ProgramData\...\Agent.exe.1120.pipe
    //   /home/u/Agent/Agent.exe                          =>  \\.\pipe\home\u\Agent\Agent.exe.pipe
    static void BuildPipeName(std::string& out, const char* agentPath, uint16_t port, bool withPort);

    // The key sent before the Agent gave one: a setting, thirty-two zeros by default.
    static void SetKeyPlaceholder(const std::string& placeholder);
    static std::string GetKeyPlaceholder();

    const std::string& GetKey() const { return m_key; }
    const std::string& GetAgentPath() const { return m_agentPath; }
    const std::string& GetSession() const { return m_session; }
    uint16_t GetPort() const { return m_port; }
    int32_t GetPid() const { return m_pid; }
    const std::string& GetUserId() const { return m_userId; }
    std::string GetVersion() const { return m_process->m_version; }
    int32_t GetTransport() const { return m_transport; }
    bool IsConnected() const { return m_connected; }
    AgentProcess& Process() { return *m_process; }

private:
    // Forgets the connection and throws the process object's error with the path searched (under the
    // lock).
    [[noreturn]] void Fail(const std::string& searched);

    std::unique_ptr<AgentProcess> m_process;
    std::string m_key;
    std::string m_agentPath;
    std::string m_session;
    uint16_t m_port = 0;
    int32_t m_pid = -1;
    std::string m_userId;
    std::atomic<bool> m_connected{false};
    std::atomic<int32_t> m_transport;
    Quillmar::Lock::CriticalSection m_lock;
};

}  // namespace Agent
