// What the Agent manager's tests share: an Agent client that records what it is asked and hands the
// manager a resource for the desktop client whose data the test sets, a controller and a locator that
// record, and a fake clock whose waits time out at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentClientStates.h"
#include "AgentManager.h"
#include "GeoIp.h"
#include "InstallerCommandLine.h"
#include "basetest/LogCapture.h"
#include "agent/AgentData.h"
#include "agent/Operation.h"

namespace agent_manager_test {

using Agent::Scoped;

// One request the manager sent for the install dialogue, as it stood when sent.
struct SentRequest {
    // The order of these members matters: SetLocalRequestInfo fills the struct with one braced
    // list by position, from the directory down to the tome, so a field added or moved here has to
    // be added or moved there too.
    std::string gameDir, primaryLanguage, shortcut;
    std::vector<std::string> languages;
    bool eula = false, finalized = false;
    int32_t installType = 0;
    std::string tome;
};

// Overrides that matter to the tests write a line to m_calls and then run the reaction set under
// the call's name, which stands in for the Agent's answer. Overrides with an empty body leave no
// trace, so a test can't tell from Calls() whether the manager used them.
class FakeClient : public Agent::AgentManager {
public:
    FakeClient() {
        // The data counts as received from the start, so a test that wants the manager to wait for
        // it has to set received back to false. m_resource is initialised before this body runs,
        // which ChangeData depends on.
        ChangeData([](Agent::ServerData& data) { data.received = true; });
    }

    // This goes through Add and not Call, so a reaction stored under "Initialize" would not run.
    // SetOptInFeedback records in the same way.
    void Initialize() override { Add("Initialize"); }
    void Shutdown() override {}
    void RequestGameList() override {}
    void UpdateAgent() override { Call("UpdateAgent"); }
    void InstallGame(const std::string& uid, bool exclusive) override {
        Call("InstallGame " + uid + (exclusive ? " exclusive" : ""));
    }
    void CancelInstall(const std::string&) override {}
    void StopInstall(const std::string&) override {}
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
        {
            // The inner block gives the mutex back before Call, because Call locks it again in Add
            // and a std::mutex can't be locked twice by one thread. The arguments are stored
            // first, so a reaction to LaunchGame can already read them.
            std::lock_guard<std::mutex> lock(m_mutex);
            launchArguments = arguments;
        }
        Call("LaunchGame " + uid);
    }
    // Recorded as the same "LaunchGame" line as the other overload, and it replaces any stored
    // arguments with an empty list.
    void LaunchGame(const std::string& uid) override { LaunchGame(uid, {}); }
    void StartBackfill(const std::string&, bool) override {}
    void CancelBackfill(const std::string&) override {}
    void StopBackfill(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void SetBranch(const std::string& uid, const std::string& branch) override {
        // The quotes make an empty branch visible: it is recorded as '' at the end of the line and
        // not lost as a trailing space.
        Call("SetBranch " + uid + " '" + branch + "'");
    }
    void CreateShortcut(const std::string&, const std::string&) override {}
    void StopAllOperations(const std::string&) override {}
    void SetLocalRequestInfo(const std::string&, const Scoped<Agent::LocalRequestInfo>& info) override {
        // The fields are copied out at once, so a later change to info doesn't alter what the test
        // finds in Sent().
        SentRequest sent{info->m_gameDir, info->m_primaryLanguage, info->m_shortcut,    info->m_languages,
                         info->m_eula,    info->m_finalized,       info->m_installType, info->m_tome};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back(sent);
        }
        // Called after the lock is released, so the handler may itself call Sent() or cause
        // another request on the same thread. It gets the local copy and not a reference into
        // m_sent, which could move when the vector grows.
        if (onSend) onSend(sent);
    }
    void ModifyGame(const std::string&, const Agent::ParsedData&) override {}
    void SetOptInFeedback(bool optIn) override {
        Add(std::string("SetOptInFeedback ") + (optIn ? "1" : "0"));
    }
    void RegisterGameWithInstructions(const std::string& patchUrl, const std::string& product,
                                      const std::string& locale, const std::string& region,
                                      const std::string& installDir, const std::string& uid) override {
        // Locale, region and install directory stand in quotes since they may be empty, while the
        // other values are written bare with one space between them.
        Call("RegisterGameWithInstructions " + patchUrl + " " + product + " '" + locale + "' '" + region +
             "' '" + installDir + "' " + uid);
    }
    void RegisterGame(const std::string& uid, const std::string& instructions) override {
        Call("RegisterGame " + uid + " " + instructions);
    }
    bool RegisterInstallContext(Agent::InstallContext* c) override {
        // The pointer is kept before Call, so that a reaction to RegisterInstallContext can
        // already answer through it. It is not owned here, and it is kept even when takeContext is
        // false and the registration is refused.
        context = c;
        Call("RegisterInstallContext " + c->GetUid());
        return takeContext;
    }
    void UnregisterInstallContext(Agent::InstallContext*) override {}
    void StartInstall(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, Agent::InstallType) override {}
    Scoped<Agent::GameResource> FindGameResource(const std::string& uid) override {
        // The comparison is exact, so another spelling of the uid gives an empty Scoped, as does
        // hasResource being false. Otherwise callers share the one m_resource, which is also the
        // one that ChangeData edits.
        return hasResource && uid == Agent::kClientUid ? m_resource : Scoped<Agent::GameResource>();
    }
    Scoped<Agent::GameResource> GetGameResource(const std::string& uid) override {
        return FindGameResource(uid);
    }
    std::string GetAgentVersion() override { return "1.0"; }
    std::string GetAgentSession() override {
        // The reaction runs before the session is returned, which lets a test raise an error in
        // the middle of the manager's start.
        Call("GetAgentSession");
        return "session";
    }
    std::string GetAgentUserId() override { return userId; }
    void SetPassiveMode(bool) override {}

    // Changes the client's data as the Agent reported it, as the policy thread does: on a published copy.
    void ChangeData(const std::function<void(Agent::ServerData&)>& change) {
        m_resource->GetGameData()->EditServerData([&](Agent::ServerData& data) {
            change(data);
            return true;
        });
    }
    std::vector<std::string> Calls() {
        // Both this and the two getters below return a copy made under the lock, so a test may
        // walk the result while another thread goes on recording.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<SentRequest> Sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::vector<std::string> LaunchArguments() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return launchArguments;
    }
    // Target and code vary, while the detail and the message are fixed; tests look for "filename"
    // with the value "x" and for "failed" in the log.
    void RaiseError(const std::string& target, int32_t code) {
        Agent::AgentErrorData error;
        error.m_target = target;
        error.m_code = code;
        error.m_details["filename"] = "x";
        error.m_message = "failed";
        ForEachListener([&](Agent::AgentListener* l) { l->OnError(error); });
    }
    template <typename F>
    void Raise(F f) {
        ForEachListener(f);
    }

    // Run on the caller's thread after a call was recorded (the Agent's answer to it).
    std::map<std::string, std::function<void()>> reactions;
    // May stay empty, in which case requests are only recorded.
    std::function<void(const SentRequest&)> onSend;
    // Handed out as it stands by GetAgentUserId. The fixture fills it before the manager gets the
    // client, and an empty value is the case where the user isn't known.
    std::string userId;
    bool hasResource = true, takeContext = true;
    Agent::InstallContext* context = nullptr;

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(line);
    }
    void Call(const std::string& line) {
        Add(line);
        // The key is the text before the first space: "LaunchGame lumenhall" looks up
        // "LaunchGame". For "UpdateAgent" find returns npos and substr then takes the whole line,
        // so calls without arguments work too.
        const std::string name = line.substr(0, line.find(' '));
        auto reaction = reactions.find(name);
        // No lock is held here, so a reaction may raise errors, read Calls() or lead to further
        // recorded calls without a deadlock.
        if (reaction != reactions.end()) reaction->second();
    }

    // Guards m_calls, m_sent and launchArguments only. The reactions, onSend and the public flags
    // are read without it, so set them while no other thread is calling the client.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<SentRequest> m_sent;
    std::vector<std::string> launchArguments;
    Scoped<Agent::GameResource> m_resource =
        Agent::MakeScoped<Agent::GameResource>(Agent::kClientUid, Scoped<Agent::PolicyHandler>(), true);
};

// Values that are a single flag or number are atomics which keep the last one written; lists and
// strings are filled under the mutex. Calls with an empty body are accepted and forgotten.
class FakeController : public Bootstrapper::BootstrapController {
public:
    bool IsQuitRequested() const override { return quit; }
    void SetProgress(int32_t zone, float fraction) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Every report is appended, repeats included, so the vector keeps the full sequence;
        // Zones() boils it down.
        progress.emplace_back(zone, fraction);
    }
    void SetRestartingElevated(bool) override {}
    void SetError(const std::string& code, const std::string&, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        errorCode = code;
    }
    void SetStateMachineFinished() override {}
    void SetUpdateWait(bool waiting) override { updateWait = waiting; }
    void PostUiState(int32_t state) override { postedUiState = state; }
    void PostInstallLocationRequest(const Bootstrapper::InstallLocationInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex);
        screens.push_back(info);
    }
    std::vector<int32_t> Zones() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> zones;
        // Only neighbouring repeats are merged, so reports for zones 4, 4, 5, 4 give 4, 5, 4 and a
        // return to an earlier zone stays visible. The test for empty has to come first, as back()
        // on an empty vector is undefined.
        for (const auto& p : progress)
            if (zones.empty() || zones.back() != p.first) zones.push_back(p.first);
        return zones;
    }
    std::vector<Bootstrapper::InstallLocationInfo> Screens() {
        std::lock_guard<std::mutex> lock(mutex);
        return screens;
    }

    // The test sets quit to play the user who leaves; the manager only reads it, through
    // IsQuitRequested.
    std::atomic<bool> quit{false}, updateWait{false};
    std::atomic<int32_t> postedUiState{0};
    std::mutex mutex;
    std::vector<std::pair<int32_t, float>> progress;
    std::vector<Bootstrapper::InstallLocationInfo> screens;
    std::string errorCode;
};

// Answers come from the public fields, and no path given here is looked up on disk. The manager
// shares this object with the fixture, so a field changed by a test shows in the next answer, and
// the two setters write into the same fields.
class FakeLocator : public Bootstrapper::BootstrapLocator {
public:
    std::string ProgramPath() const override { return programDirectory + "/Lumenhall-Setup.exe"; }
    std::string ProgramDirectory() const override { return programDirectory; }
    std::string ProgramFileName() const override { return "Lumenhall-Setup.exe"; }
    std::string ProcessPath() const override { return processPath; }
    std::string PlatformDirectory() const override { return platformDirectory; }
    // Both Agent paths follow platformDirectory, so a test that moves the platform folder moves
    // them together.
    std::string AgentDirectory() const override { return platformDirectory + "/Agent"; }
    std::string AgentExecutable() const override { return platformDirectory + "/Agent/Agent.exe"; }
    bool IsIgr() const override { return igr; }
    std::vector<PermissionCheckFolder> GetPermissionCheckFolders() override { return {}; }
    std::string GetSelfUpdateDirectory() override { return programDirectory + "/setup"; }
    std::string GetSelfUpdateExecutable() override { return programDirectory + "/setup/Lumenhall-Setup.exe"; }
    int32_t GetSelfUpdateBuild() override { return 0; }
    int32_t GetInstalledAgentVersion(int32_t) override { return 1200; }
    std::string GetRegion() override { return region; }
    std::string InitialRegion() const override { return initialRegion; }
    std::string GetGameUid() override { return "qel_enus"; }
    std::string LauncherLocale() const override { return "enUS"; }
    std::string SelectedLocale() const override { return locale; }
    void SetSelectedLocale(const std::string& l) override { locale = l; }
    // Nothing is detected; the counter lets a test see how often detection was asked for.
    void DetectInstallMedia() override { ++mediaDetections; }
    int32_t InstallSource() const override { return installSource; }
    std::string GetTomePath() override { return tomePath; }
    std::string MediaDirectory() const override { return mediaDirectory; }
    void SetEmbeddedData(const std::string& text) override { embedded = text; }
    std::string EmbeddedData() const override { return embedded; }
    std::string ProcessDirectory() const override { return processDirectory; }
    std::string GetPatchUrl(const std::string& product) override {
        // A patchUrl set by the test is returned whole and the product is ignored. Without one,
        // the product is appended to a fixed "eu" host, whatever region holds.
        return patchUrl.empty() ? "http://eu.patch.test:1119/" + product : patchUrl;
    }
    bool IsDiscInstall() const override { return discInstall; }
    int32_t TomeKind() const override { return tomeKind; }
    std::string GetMajorInstallVersion() override { return majorVersion; }
    std::string SetupArchivePath() override { return archivePath; }
    bool SetupArchiveHasPlatformFolder() override { return archiveHasPlatform; }

    std::string programDirectory = "/games/qel", processPath, processDirectory,
                platformDirectory = "/data/Lumenhall";
    std::string region = "EU", initialRegion, locale = "enUS", embedded, tomePath, mediaDirectory,
                majorVersion;
    std::string archivePath, patchUrl;
    int32_t installSource = 1, tomeKind = 0, mediaDetections = 0;
    bool igr = false, discInstall = false, archiveHasPlatform = false;
};

// The bootstrap object's other neighbours, which these tests leave alone.
class QuietAnalytics : public Bootstrapper::AnalyticsService {
public:
    class NoParser : public Bootstrapper::TelemetryParser {
    public:
        void ParseLogLine(const std::string&) override {}
    };
    void SetClientId(const std::string&) override {}
    void StartSession(bool, const std::string&, const std::string&, const std::string&, bool, bool,
                      const std::string&) override {}
    void ReportSelfPatch(int32_t) override {}
    void ReportError(int32_t, const std::string&, const std::string&) override {}
    void SetBootstrapperState(const std::string&) override {}
    std::unique_ptr<Bootstrapper::TelemetryParser> CreateTelemetryParser(const std::string&) override {
        // A real parser that ignores its lines, and not null, so that a caller can use the result
        // without a check.
        return std::make_unique<NoParser>();
    }
};

class QuietSystem : public Bootstrapper::SystemServices {
public:
    // Reports 2^40 bytes, one tebibyte, for whatever path is asked, so a free-space check for
    // anything smaller passes.
    bool GetFreeSpace(const std::string&, uint64_t* bytes) override {
        *bytes = 1ull << 40;
        return true;
    }
    bool IsSecondaryLogonEnabled() override { return true; }
    void InstallCrashContext(const std::string&, int32_t) override {}
};

// The states the main loop entered, in the order of log's lines.
inline std::vector<std::string> StatesOf(const basetest::LogCapture& log) {
    std::vector<std::string> states;
    const std::string prefix = "Bootstrapper State: ";
    // rfind with position 0 can match only at the start of the line, so a line that merely quotes
    // the prefix further on is skipped. What follows the prefix is kept, and a state entered twice
    // is listed twice.
    for (const std::string& line : log.Lines())
        if (line.rfind(prefix, 0) == 0) states.push_back(line.substr(prefix.size()));
    return states;
}

// A manager over a FakeClient on a fake clock: every wait that times out advances the clock by its
// length after at most a millisecond of real time.
class AgentManagerTest : public ::testing::Test {
protected:
    // Must happen before the members go: the threads still use the client, and destroying a
    // std::thread that wasn't joined ends the program.
    void TearDown() override { JoinThreads(); }

    // The lambdas hold this, so the manager built from these services must not outlive the
    // fixture.
    Bootstrapper::AgentManagerServices Services() {
        Bootstrapper::AgentManagerServices services;
        services.createClient = [this](const Bootstrapper::AgentServerArgs& args) {
            m_serverArgs = args;
            ++m_clientsMade;
            auto client = std::make_unique<FakeClient>();
            // m_client only observes; the manager owns the client from the return on. The user id
            // and m_prepare are applied before that, so reactions are in place for the calls the
            // manager makes while it starts.
            m_client = client.get();
            m_client->userId = m_userId;
            if (m_prepare) m_prepare(*m_client);
            return std::unique_ptr<Agent::AgentManager>(std::move(client));
        };
        services.now = [this] { return m_now.load(); };
        // The clock counts nanoseconds, so a wait of 1500 ms that times out adds 1,500,000,000.
        // The cast comes before the multiplication because that product soon exceeds 32 bits. When
        // the event is already set or gets set within the real millisecond, the clock stays where
        // it was.
        services.wait = [this](Quillmar::Lock::Event& event, uint32_t ms) {
            if (event.Wait(1)) return true;
            m_now += int64_t(ms) * 1000000;
            return false;
        };
        services.geoIp = [this] { return m_geoIp; };
        return services;
    }

    // Ends the Agent's answers still under way, before what they call goes.
    void JoinThreads() {
        for (std::thread& t : m_threads) t.join();
        // Joined threads have to be dropped, since joining one again throws and both Make and
        // TearDown come through here.
        m_threads.clear();
    }

    // A started manager made with these arguments of the program's command line.
    Bootstrapper::AgentManager& Make(std::vector<std::string> args = {}) {
        // Threads left from an earlier manager may still call its client, which goes away when
        // m_manager is replaced below.
        JoinThreads();
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        m_manager = std::make_unique<Bootstrapper::AgentManager>(m_locator, *m_commandLine, Services());
        m_manager->SetController(&m_controller);
        // The client is created during this call, so m_prepare, m_userId and the locator's fields
        // must be set before Make. If the start throws, the exception passes on to the test.
        m_manager->StartAgent(2, "session");
        return *m_manager;
    }

    // Runs f on a thread of its own, as the Agent client's threads call back.
    void Later(std::function<void()> f) { m_threads.emplace_back(std::move(f)); }

    basetest::LogCapture m_log;
    // Nanoseconds, starting at one second. Atomic because a test thread and a waiting thread may
    // both touch it.
    std::atomic<int64_t> m_now{1000000000};
    std::shared_ptr<FakeLocator> m_locator = std::make_shared<FakeLocator>();
    FakeController m_controller;
    std::unique_ptr<Bootstrapper::InstallerCommandLine> m_commandLine;
    // Declared after the log, clock, locator, controller and command line, and so destroyed before
    // them, while what it refers to still exists.
    std::unique_ptr<Bootstrapper::AgentManager> m_manager;
    FakeClient* m_client = nullptr;
    // Runs for each client made, so it applies again if a test calls Make a second time.
    std::function<void(FakeClient&)> m_prepare;
    Bootstrapper::AgentServerArgs m_serverArgs;
    Bootstrapper::GeoIpInfo m_geoIp;
    std::string m_userId = "S-1-22-1-1000";
    int m_clientsMade = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace agent_manager_test
