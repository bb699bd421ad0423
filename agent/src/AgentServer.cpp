/*
 * Locates a local Agent process, starts it when needed and fills in the requests sent to it.
 * AgentProcess first tries an Agent that is already running, and otherwise checks the executable's
 * signature, launches it and polls until an answer passes the identity test. AgentServer runs this
 * under its lock when a request is prepared, then copies the port, key, pid and session for use in
 * later requests. Refused connections share one back-off window, kept in AgentProcess and used
 * both while starting and from OnRefused. Setting m_cancelled ends the waiting loops early.
 */
#include "agent/AgentServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/AgentData.h"
#include "base/File.h"
#include "base/Log.h"
#include "base/Path.h"
#include "base/Process.h"
#include "base/Time.h"
#include "platform/ascii.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/socket_owner.h"

namespace Agent {

namespace {

constexpr char kAgentExecutable[] = "Agent.exe";

// Shared by every AgentServer in the process, so reads and writes go through this lock and readers
// take a copy.
std::mutex g_placeholderMutex;
std::string g_keyPlaceholder(32, '0');  // under g_placeholderMutex

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsFile(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// On failure out keeps its old content. An empty file counts as success with an empty out, so
// callers that need text must test for it.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    out = text.str();
    return true;
}

// Needs room for the terminator too: a path of 10 characters needs size 11. A path that is too
// long is rejected whole, not cut, and out is left untouched.
bool CopyOut(const std::string& path, char* out, int size) {
    if (size <= 0 || path.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

// The caller must keep at within text, because substr throws when the offset is past the end.
bool StartsWithFolder(const std::string& text, size_t at, const char* folder) {
    return platform::StartsWithNoCase(std::string_view(text).substr(at), folder);
}

// The value after key up to the first CR, LF or the end; the key is found anywhere, case-sensitively.
bool FindOverride(const std::string& text, const char* key, std::string& value) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + std::strlen(key);
    const size_t end = text.find_first_of("\r\n", start);
    // value is written only when the key was found; "agentdir=/opt/a\r\nx" gives "/opt/a".
    value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

std::string OwnPid() { return std::to_string(platform::OwnProcessId()); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The back-off after refused connections: from a quarter of a second, doubled up to two seconds.
constexpr uint32_t kFirstRefusalPauseMs = 250;
constexpr uint32_t kLongestRefusalPauseMs = 2000;
// Pauses are slept in slices of this length, so a cancel is noticed after about 50 ms and not
// after a full two-second pause.
constexpr uint32_t kCancelCheckMs = 50;

}  // namespace

// True means only that the body was a JSON object. Callers must test the has flags, since any
// field may be absent.
bool ReadFirstReply(const std::string& body, FirstReply& out) {
    out = FirstReply();
    json::Object reply;
    if (!ParseJsonObject(body, reply)) return false;
    // A value over its limit counts as missing and is not shortened: an authorization of 33
    // characters leaves hasKey false.
    auto text = [&](const char* name, size_t maxLength, std::string& value) {
        return json::TryGet<std::string>(reply, name, value) && value.size() <= maxLength;
    };
    out.hasVersion = text("version", 31, out.version);
    out.hasPid = TryGetInt32(reply, "pid", out.pid);
    out.hasUserId = text("user_id", std::string::npos, out.userId);
    out.hasKey = text("authorization", 32, out.key);
    out.hasSession = text("session", 31, out.session);
    // An overlong value has already been written to its field when the length test fails, so it is
    // cleared to agree with its flag.
    if (!out.hasVersion) out.version.clear();
    if (!out.hasUserId) out.userId.clear();
    if (!out.hasKey) out.key.clear();
    if (!out.hasSession) out.session.clear();
    return true;
}

// Case is ignored, and an unknown or empty name falls back to the retail channel.
AgentChannel ChannelFromName(const std::string& name) {
    const std::string lower = platform::LowerAscii(name);
    if (lower == "default") return AGENT_CHANNEL_DEFAULT;
    if (lower == "beta") return AGENT_CHANNEL_BETA;
    if (lower == "ptr") return AGENT_CHANNEL_PTR;
    return AGENT_CHANNEL_RETAIL;
}

AgentProcess::AgentProcess(const std::string& processPath, const std::string& locale,
                           const std::string& session, int32_t channel, const std::string& installedAgent)
    : m_processPath(processPath), m_installedAgent(installedAgent), m_locale(locale), m_channel(channel) {
    // A session longer than the buffer is cut to fit and still ends in a terminator.
    std::snprintf(m_session, sizeof m_session, "%s", session.c_str());
}

// Tries the candidates in a fixed order and returns the first usable one. With a positive size,
// out is an empty string on failure.
bool AgentProcess::FindAgentExecutable(char* out, int size) {
    if (size > 0) out[0] = '\0';
    char common[Quillmar::File::kMaxPath];
    // Gives an empty string when the common folder is unknown, which IsFile then rejects.
    auto shared = [&] {
        if (!Quillmar::Process::GetCommonAppDataPath(common, sizeof common)) return std::string();
        return Quillmar::Path::Join(Quillmar::Path::Join(common, "Lumenhall/Agent"), kAgentExecutable);
    };
    // With admin rights only the configured path, or the shared folder when none is configured, is
    // considered. The DEBUG file and the folders around the process path are not consulted.
    if (::IsRunningAsAdmin()) {
        const std::string installed = m_installedAgent.empty() ? shared() : m_installedAgent;
        return IsFile(installed) && CopyOut(installed, out, size);
    }
    const size_t dot = m_processPath.rfind('.');
    if (dot != std::string::npos) {
        std::string text;
        // The dot is kept, so "/x/Game.exe" leads to "/x/Game.DEBUG".
        if (ReadWhole(m_processPath.substr(0, dot + 1) + "DEBUG", text)) {
            std::string folder;
            // This key names the Agent folder itself, while the next one names its parent. An
            // override without an executable in it falls through to the next candidate.
            if (FindOverride(text, "agentdir=", folder) && IsFile(folder + "/" + kAgentExecutable))
                return CopyOut(folder + "/" + kAgentExecutable, out, size);
            if (FindOverride(text, "vorndir=", folder) && IsFile(folder + "/Agent/" + kAgentExecutable))
                return CopyOut(folder + "/Agent/" + kAgentExecutable, out, size);
        }
    }
    // A process path that is not an existing file is taken as the folder itself.
    std::string base =
        IsFile(m_processPath) ? std::filesystem::path(m_processPath).parent_path().string() : m_processPath;
    // The search below compares forward slashes, so backslashes must be converted first.
    for (char& c : base)
        if (c == '\\') c = '/';
    // Cuts at the first match to get the root above the install tree:
    // "/home/u/Apps/Lumenhall/Game" becomes "/home/u", and the candidate is then sought in
    // Apps/Lumenhall/Agent below it. Without a match the whole base is used.
    for (size_t at = 0; at < base.size(); ++at) {
        if (StartsWithFolder(base, at, "/Apps/Lumenhall/")) {
            base.resize(at);
            break;
        }
    }
    const std::string candidate =
        Quillmar::Path::Join(Quillmar::Path::Join(base, "Apps/Lumenhall/Agent"), kAgentExecutable);
    if (candidate.size() < static_cast<size_t>(Quillmar::File::kMaxPath) && IsFile(candidate))
        return CopyOut(candidate, out, size);
    const std::string found = shared();
    return IsFile(found) && CopyOut(found, out, size);
}

// The port is read from a .dat file beside the executable, so "Agent.exe" leads to "Agent.dat". No
// executable, or a missing or empty file, gives the default port.
uint32_t AgentProcess::ReadAgentPort() {
    char path[Quillmar::File::kMaxPath];
    if (!FindAgentExecutable(path, sizeof path)) return kDefaultAgentPort;
    std::string file = path;
    const size_t dot = file.rfind('.');
    const size_t slash = file.find_last_of("/\\");
    // Only a dot after the last slash starts an extension; a dot in a folder name such as
    // "/a.b/Agent" must stay.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
    std::string text;
    if (!ReadWhole(file + ".dat", text) || text.empty()) return kDefaultAgentPort;
    // As atoi reads it; a number that is no port gives 0, so no other port is asked by mistake.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // "1120abc" gives 1120, while "70000", "-5" and "abc" all give 0.
    return value > 0 && value <= 65535 ? static_cast<uint32_t>(value) : 0;
}

// The pid and user id are the answering side's own claims, so they are compared with what the
// system reports. Connect calls this before it stores anything from the reply.
bool AgentProcess::IsGenuine(uint16_t port, int32_t pid, const std::string& userId) {
    // Whose it is, the kernel says: the real user of the process that answered. A user id the Agent
    // reports must agree with it.
    uint32_t uid = 0;
    const bool known = platform::GetProcessRealUid(pid, &uid);
    // known is tested first because uid stays 0 when the lookup fails. An empty user id skips only
    // the last comparison.
    if (!known || uid != platform::OwnRealUid() ||
        (!userId.empty() && userId != platform::CurrentUserSid())) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Agent answered for another user, user_id='" << userId
            << "' uid=" << (known ? std::to_string(uid) : std::string("unknown"));
        return false;
    }
    char path[Quillmar::File::kMaxPath];
    // The process launched from the checked file is known by its pid (it may run a sealed copy of the
    // file); any other must run the file itself.
    const bool launched = m_launchedPid > 0 && pid == m_launchedPid;
    // The listener test ties the claimed pid to the port that answered. Once this object has
    // launched an Agent, the last condition accepts no other pid, even one running the same file.
    if (!FindAgentExecutable(path, sizeof path) || (!launched && !platform::ProcessRunsFile(pid, path)) ||
        !platform::LoopbackListenerHeldBy(port, pid) || (m_launchedPid > 0 && !launched)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Agent on port " << port << " is not the Agent process, pid=" << pid;
        return false;
    }
    return true;
}

// Makes one attempt, first on the last good port and then on the port from the file. On false,
// m_refused tells Start whether to back off or simply poll again.
bool AgentProcess::Connect() {
    m_refused = false;
    if (!Quillmar::Process::IsRunning(kAgentExecutable)) return false;
    uint32_t port = m_lastPort;
    // Cleared up front and set again only on full success, so after any failure the next attempt
    // reads the port file afresh.
    m_lastPort = 0;
    // Set in advance so that each failing return below leaves this error; success replaces it at
    // the end.
    m_error = AGENT_START_NO_ANSWER;
    Request request;
    request.m_method = "GET";
    request.m_path = "/agent";
    request.m_host = kAgentHost;
    request.m_headers["pid"] = OwnPid();
    Response response;
    uint32_t refusedPort = 0;
    if (port != 0) {
        request.m_port = static_cast<uint16_t>(port);
        request.m_url.clear();
        if (Transport::Dispatch(request, response) != Transport::DISPATCH_DELIVERED) {
            // Remembered so the same port is not asked twice: if 5000 refused and the file also
            // says 5000, the attempt ends as refused, but if the file says 6000, that port is
            // tried.
            if (request.m_refused) refusedPort = port;
            port = 0;
        }
    }
    if (port == 0) {
        port = ReadAgentPort();
        // The same listener again would be refused again.
        if (port == refusedPort) {
            m_refused = true;
            return false;
        }
        request.m_port = static_cast<uint16_t>(port);
        request.m_url.clear();
        response.Clear();
        if (Transport::Dispatch(request, response) != Transport::DISPATCH_DELIVERED) {
            // A refusal on the first port still counts when the second fails for another reason,
            // so the caller backs off.
            m_refused = request.m_refused || refusedPort != 0;
            return false;
        }
    }
    if (response.m_status != 200) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Agent init returned status code=" << response.m_status;
        return false;
    }
    FirstReply reply;
    // The result can be ignored: a body that does not parse leaves no version and is reported as
    // such below.
    ReadFirstReply(response.BodyText(), reply);
    if (!reply.hasVersion) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Agent did not provide a version";
        return false;
    }
    if (!reply.hasPid) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Agent did not provide a pid";
        return false;
    }
    if (!IsGenuine(static_cast<uint16_t>(port), reply.pid, reply.userId)) return false;
    std::snprintf(m_version, sizeof m_version, "%s", reply.version.c_str());
    m_pid = reply.pid;
    if (reply.hasUserId) m_userId = reply.userId;
    // Key, session and user id keep their earlier values when the reply omits them.
    if (reply.hasKey) std::snprintf(m_key, sizeof m_key, "%s", reply.key.c_str());
    if (reply.hasSession) std::snprintf(m_session, sizeof m_session, "%s", reply.session.c_str());
    m_error = AGENT_START_OK;
    m_lastPort = m_port = port;
    ClearRefusals();  // the Agent answered
    return true;
}

// Called after a refusal; true means the pause is over and another try is allowed. False means
// cancelled, or that the answer window, counted from the first refusal, has run out.
bool AgentProcess::PauseAfterRefusal() {
    const uint64_t now = Quillmar::Time::MonotonicMilliseconds();
    // Read once: the policy thread may clear it meanwhile.
    uint64_t since = m_refusedSinceMs.load();
    if (since == 0) {
        since = now;
        m_refusedSinceMs = now;
        m_refusalPauseMs = kFirstRefusalPauseMs;
    }
    if (m_cancelled || now - since >= m_answerWindowMs) return false;
    // The pause is cut at the end of the window. With a window of 5000 ms and immediate refusals,
    // pauses start at 0, 250, 750, 1750 and 3750, and the last ends at 5000 instead of 5750.
    const uint64_t until = std::min<uint64_t>(now + m_refusalPauseMs, since + m_answerWindowMs);
    m_refusalPauseMs = std::min(m_refusalPauseMs * 2, kLongestRefusalPauseMs);
    for (uint64_t at = now; at < until && !m_cancelled; at = Quillmar::Time::MonotonicMilliseconds())
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(until - at, kCancelCheckMs)));
    return !m_cancelled;
}

// Does not wait for an answer: true means the process was started, and Start must still connect to
// it.
bool AgentProcess::Launch() {
    char path[Quillmar::File::kMaxPath];
    if (!FindAgentExecutable(path, sizeof path)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "No Agent found";
        m_error = AGENT_START_NOT_FOUND;
        return false;
    }
    Quillmar::Process::ExecutableFile file;
    Quillmar::Process::SignatureCheckResult check = Quillmar::Process::VerifyCodeSignature(path, &file);
    if (check.m_status != Quillmar::Process::SIGNATURE_OK) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Code sign verification failed for Agent, err=" << check.m_status
            << " OS err details1=" << check.m_osError1 << " OS err details2=" << check.m_osError2;
        m_error = AGENT_START_SIGNATURE;
        return false;
    }
    // One argument each: a locale or session holding a line feed stays inside its own argument.
    Quillmar::Process::LaunchOptions options;
    options.m_arguments.push_back(std::string("--locale=") + m_locale);
    if (m_session[0]) options.m_arguments.push_back(std::string("--session=") + m_session);
    // Indexed by the channel value, so the order must follow the enum. A null entry or a channel
    // out of range adds no argument.
    static const char* const kSwitchers[] = {nullptr, nullptr, "--switcherretail", "--switcherbeta",
                                             "--switcherptr"};
    if (m_channel >= 0 && m_channel <= AGENT_CHANNEL_PTR && kSwitchers[m_channel])
        options.m_arguments.push_back(kSwitchers[m_channel]);
    // Hands over the file that the signature check filled in, tying the launch to what was
    // checked. It must stay alive until Launch returns.
    options.m_executable = &file;
    Quillmar::Process::LaunchResult result;
    if (Quillmar::Process::Launch(path, options, &result)) {
        // From here on IsGenuine accepts an answer from this pid only.
        m_launchedPid = static_cast<int32_t>(result.m_pid);
        SleepMs(m_pollMs);
        return true;
    }
    m_error = AGENT_START_NOT_FOUND;
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Failed to launch Agent, launch status=" << result.m_state.load()
        << " launch result=" << result.m_error.load() << " OS error=" << result.m_osError;
    return false;
}

// Blocks until an Agent has answered, the time is up or m_cancelled is set. A running Agent is
// preferred, and a launch follows only when the first Connect fails.
bool AgentProcess::Start() {
    if (Connect()) return true;
    if (m_cancelled) return false;
    // The running Agent's connections are taken by someone else: it gives no usable answer, and after
    // a pause an Agent of its own is tried.
    const auto refusedForGood = [this] {
        if (!m_cancelled) {
            VORN_LOG(GetMainLogSource(), vorn::log::Error)
                << "Agent connections refused for " << m_answerWindowMs << " ms";
        }
        return false;
    };
    if (m_refused && !PauseAfterRefusal()) return refusedForGood();
    if (!Launch()) {
        if (!m_cancelled) {
            VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to start Agent";
        }
        return false;
    }
    // Time is counted from after the launch, apart from the refusal window, which may have begun
    // earlier.
    const uint64_t started = Quillmar::Time::MonotonicMilliseconds();
    int attempts = 0;
    for (;;) {
        if (Connect()) return true;
        ++attempts;
        if (m_refused) {
            if (!PauseAfterRefusal()) return refusedForGood();
        } else {
            SleepMs(m_pollMs);
        }
        if (m_cancelled) return false;
        if (Quillmar::Time::MonotonicMilliseconds() - started > m_answerWindowMs) break;
    }
    if (m_cancelled) return false;
    // One last try, since the Agent may have come up during the final sleep.
    if (Connect()) return true;
    ++attempts;
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Failed to communicate with Agent after launch, attempts=" << attempts;
    return false;
}

AgentServer::AgentServer(const std::string& processPath, const std::string& locale,
                         const std::string& channelName, int32_t transportMode, const std::string& session,
                         const std::string& installedAgent)
    : m_process(std::make_unique<AgentProcess>(processPath, locale, session, ChannelFromName(channelName),
                                               installedAgent)),
      m_transport(transportMode) {}

AgentServer::~AgentServer() { m_process->m_cancelled = true; }

void AgentServer::SetKeyPlaceholder(const std::string& placeholder) {
    std::lock_guard<std::mutex> guard(g_placeholderMutex);
    g_keyPlaceholder = placeholder;
}

std::string AgentServer::GetKeyPlaceholder() {
    std::lock_guard<std::mutex> guard(g_placeholderMutex);
    return g_keyPlaceholder;
}

// The lock is held through the whole start, so other callers wait for its outcome instead of
// launching a second Agent. Failure leaves through Fail as an exception; success is remembered and
// later calls return at once.
void AgentServer::EnsureRunning() {
    Quillmar::Lock::SectionGuard guard(m_lock);
    if (m_connected) return;
    char path[Quillmar::File::kMaxPath];
    if (m_process->Start()) {
        m_port = static_cast<uint16_t>(m_process->m_port);
        m_key = m_process->m_key;
        m_pid = m_process->m_pid;
        m_userId = m_process->m_userId;
        m_session = m_process->m_session;
        m_agentPath = m_process->FindAgentExecutable(path, sizeof path) ? path : "";
        if (m_key.empty()) m_key = GetKeyPlaceholder();
        m_connected = true;
        return;
    }
    Fail(m_process->FindAgentExecutable(path, sizeof path) ? path : "");
}

// Does not return normally. State is reset before the throw, so the next EnsureRunning starts over
// and Shutdown finds no port to contact.
void AgentServer::Fail(const std::string& searched) {
    m_connected = false;
    m_port = 0;
    m_key = GetKeyPlaceholder();
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Agent launch exception, path='" << searched << "' error=" << m_process->GetError();
    throw AgentLaunchException(searched, m_process->GetError());
}

// A normal return means the caller may try again. Otherwise the connection is dropped and
// AgentLaunchException is thrown.
void AgentServer::OnRefused() {
    Quillmar::Lock::SectionGuard guard(m_lock);
    if (m_process->PauseAfterRefusal()) return;
    VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Agent connections refused for too long";
    // The error may still read as OK from the earlier successful Connect, so it is set before Fail
    // reports it.
    m_process->m_error = AGENT_START_NO_ANSWER;
    Fail(m_agentPath);
}

// Overwrites the target and credentials in the request and may start the Agent, so it can block or
// throw. The pid header is this process, while m_serverPid is the Agent.
void AgentServer::PrepareRequest(Request& request) {
    EnsureRunning();
    request.m_host = kAgentHost;
    request.m_port = m_port;
    request.m_url.clear();
    request.m_headers["Authorization"] = m_key;
    request.m_headers["pid"] = OwnPid();
    BuildPipeName(request.m_pipeNameWithPort, m_agentPath.c_str(), m_port, true);
    BuildPipeName(request.m_pipeNameWithoutPort, m_agentPath.c_str(), m_port, false);
    request.m_transport = m_transport;
    request.m_serverPid = m_pid;
}

// Affects requests prepared afterwards; one already prepared keeps its transport.
void AgentServer::ToggleTransport() {
    if (m_transport == Transport::NAMEDPIPE) {
        m_transport = Transport::CURL;
        VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "Transport changed to CURL";
    } else {
        m_transport = Transport::NAMEDPIPE;
        VORN_LOG(GetMainLogSource(), vorn::log::Warning) << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::Shutdown() {
    // Must come before taking the lock: EnsureRunning or OnRefused may hold it while waiting, and
    // the flag makes them give up early.
    m_process->m_cancelled = true;
    Quillmar::Lock::SectionGuard guard(m_lock);
    if (m_port == 0) return;
    try {
        Request request;
        PrepareRequest(request);
        request.m_method = "DELETE";
        request.m_path = "/agent";
        request.m_url.clear();
        Response response;
        Transport::Dispatch(request, response);
    } catch (...) {
        // Saying goodbye is best effort; the client is going anyway.
    }
}

// "/opt/Agent.exe" with port 1120 gives "\\.\pipe\opt\Agent.exe.1120.pipe". "C:\Agent\Agent.exe"
// without the port gives "\\.\pipe\Agent\Agent.exe.pipe", as the prefix replaces the drive letter
// and colon.
void AgentServer::BuildPipeName(std::string& out, const char* agentPath, uint16_t port, bool withPort) {
    static const char kPrefix[] = "\\\\.\\pipe";
    std::string text = agentPath ? agentPath : "";
    if (withPort) {
        text += '.';
        text += std::to_string(port);
    }
    if (!text.empty() && text[0] == '/') {
        text.replace(0, 1, std::string(kPrefix) + "\\");
        for (char& c : text)
            if (c == '/') c = '\\';
    } else {
        text.replace(0, text.size() < 2 ? text.size() : 2, kPrefix);
    }
    out = text + ".pipe";
}

}  // namespace Agent
