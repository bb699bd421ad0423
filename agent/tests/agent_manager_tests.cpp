#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "base/Log.h"
#include "base/Time.h"
#include "manager_test_support.h"
#include "platform/identity.h"
#include "platform/socket_owner.h"
#include "stand_in_agent.h"
#include "stand_in_manager.h"
#include "testkit/testkit.h"
#include "transport_limits.h"

namespace {

using namespace agent_test;
using Agent::Scoped;

// Adds nothing to its base, but gives these tests a suite name of their own that a gtest filter
// can select.
class AgentEventsTest : public IdleManagerTest {};

// Both uids "lumenhall" and "client" go through the same eight calls, and none of them may reach
// the listener. The second batch then shows which kinds do pass, and in what wording.
TEST_F(AgentEventsTest, TheDesktopClientsEventsAreFilteredByKind) {
    for (const std::string uid : {"lumenhall", "client"}) {
        m_manager.NotifyVersion(uid, "1.2");
        m_manager.NotifyPlayable(uid);
        m_manager.NotifyInstallActive(uid, true);
        m_manager.NotifyInstallStateEntered(uid);
        m_manager.NotifyInstallStateLeft(uid);
        m_manager.NotifyBackfillStarted(uid);
        m_manager.NotifyBackfillFinished(uid);
        m_manager.NotifyInstallStopped(uid, false);
    }
    // Checked before the second batch, so that a line leaking from the loop is not mistaken for
    // one of the expected lines below.
    EXPECT_TRUE(m_listener.Lines().empty());

    // Nine calls yield eight lines: completing "lumenhall" is told as a client completion,
    // completing "client" is silent, and completing "wow" is told under its own name. The last
    // argument matters for the stop: with false the loop above heard nothing, with true the line
    // "stopped lumenhall new" comes. For progress, true selects the backfill wording and false the
    // plain one.
    m_manager.NotifyInstallComplete("lumenhall", "1.2", true);
    m_manager.NotifyInstallComplete("client", "1.2", true);
    m_manager.NotifyInstallComplete("wow", "1.2", true);
    m_manager.NotifyInstallStopped("lumenhall", true);
    m_manager.NotifyVersion("wow", "3.0");
    m_manager.NotifyProgress("wow", Agent::MakeScoped<Agent::InstallProgressInfo>(), true);
    m_manager.NotifyProgress("wow", Agent::MakeScoped<Agent::InstallProgressInfo>(), false);
    m_manager.NotifyOperationAccepted("wow");  // no install context: the listeners still hear it
    m_manager.NotifyGameRemoved("client");
    EXPECT_EQ(m_listener.Lines(),
              (std::vector<std::string>{"client complete lumenhall 1.2", "complete wow new",
                                        "stopped lumenhall new", "version wow 3.0", "backfill progress wow",
                                        "progress wow", "accepted wow", "removed client"}));
}

// The announcement needs data for the listed games other than "lumenhall", for which no data is
// ever reported here. With d3 noted early, wow's data completes the set right after the first
// list. The second list brings in sc2, yet neither that list nor sc2's data gives a second "all
// data".
TEST_F(AgentEventsTest, AllGameDataIsAnnouncedOnceAfterTheFirstList) {
    m_manager.NotifyGameDataReceived("d3");  // before any list: counts once the list comes
    m_manager.NotifyGameList({"wow", "d3", "lumenhall"});
    m_manager.NotifyGameDataReceived("wow");
    m_manager.NotifyGameList({"wow", "d3", "sc2"});  // a later list records nothing new
    m_manager.NotifyGameDataReceived("sc2");
    EXPECT_EQ(m_listener.Lines(),
              (std::vector<std::string>{"list wow d3 lumenhall", "all data", "list wow d3 sc2"}));

    // A list holding just these two uids leaves nothing to wait for, so "all data" follows the
    // list with no data call at all.
    Agent::AgentManagerImpl clientOnly(m_server);
    RecordingListener listener;
    clientOnly.AddListener(&listener);
    clientOnly.NotifyGameList({"lumenhall", "client"});
    EXPECT_EQ(listener.Lines(), (std::vector<std::string>{"list lumenhall client", "all data"}));
}

TEST_F(AgentEventsTest, InstallContextsHearTheirGamesFormAndAcceptance) {
    // Records its callbacks in order. The getters return references, so the strings behind them
    // are members and not temporaries. Both objects carry the uid "wow", which is what makes them
    // compete for one entry below.
    struct Context : Agent::InstallContext {
        std::string uid = "wow", empty;
        std::vector<std::string> calls;
        const std::string& GetUid() override { return uid; }
        const std::string& GetInstructionsPatchUrl() override { return empty; }
        const std::string& GetInstructionsProduct() override { return empty; }
        const std::string& GetDatasetTag() override { return empty; }
        const std::string& GetRegionHint() override { return empty; }
        Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
        void OnRegistered() override { calls.push_back("registered"); }
        void OnInstallForm(const Scoped<Agent::InstallForm>&) override { calls.push_back("form"); }
        void OnInstructionsNeeded() override { calls.push_back("instructions"); }
        void OnInstallAccepted() override { calls.push_back("accepted"); }
    } context, second;
    m_manager.NotifyInstallForm("wow", Agent::MakeScoped<Agent::InstallForm>());  // nobody to tell
    ASSERT_TRUE(m_manager.RegisterInstallContext(&context));
    // One uid holds one context: while the first is registered, another for the same game is
    // turned away and does not replace it.
    EXPECT_FALSE(m_manager.RegisterInstallContext(&second));
    m_manager.NotifyInstallForm("wow", Agent::MakeScoped<Agent::InstallForm>());
    m_manager.NotifyInstructionsNeeded("wow");
    m_manager.NotifyOperationAccepted("wow");
    // Removal goes by the context itself and not just by its uid. Both say "wow", so matching on
    // the uid alone would drop the first context here, and the next call's "instructions" would be
    // missing from the expected list.
    m_manager.UnregisterInstallContext(&second);  // not its entry
    m_manager.NotifyInstructionsNeeded("wow");
    m_manager.UnregisterInstallContext(&context);
    m_manager.NotifyInstructionsNeeded("wow");
    EXPECT_EQ(context.calls,
              (std::vector<std::string>{"registered", "form", "instructions", "accepted", "instructions"}));
    // Forms and needed instructions go to the context alone, while the acceptance reaches both the
    // context and the listeners.
    EXPECT_EQ(m_listener.Lines(), (std::vector<std::string>{"accepted wow"}));

    // A game the Agent reports as installed takes no context.
    MarkInstalled(*m_manager.GetGameResource("wow"));
    EXPECT_FALSE(m_manager.RegisterInstallContext(&context));
}

// Follows a whole session in order: first query, opt-in, game list, the data of each game,
// goodbye. The settings list three games, but "client" is left out of both the announced list and
// the data requests, and d3 is fetched through its own link.
TEST_F(AgentManagerTest, FetchesTheGamesAndEachGameThenSaysGoodbye) {
    Install();
    Settings(
        R"({"games": {"wow": {"playable": true}, "d3": {}, "client": {}}, "links": {"d3": "/link/d3"}})");
    Start();
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    EXPECT_EQ(m_listener.Count("list wow d3"), 1u);  // never "client"
    EXPECT_EQ(m_listener.Count("data wow"), 1u);
    EXPECT_EQ(m_listener.Count("data d3"), 1u);
    EXPECT_TRUE(m_manager->IsOptInSent());

    std::vector<Logged> requests = Requests();
    // Five is the least the session needs: GET /agent, POST /agent, GET /game, GET /game/wow and
    // GET /link/d3. Only the first two are checked by position; the others are counted, so their
    // order among themselves is left open.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0].Line(), "GET /agent");
    EXPECT_EQ(requests[1].Line(), "POST /agent");  // the opt-in is the first task
    EXPECT_EQ(CountRequests("GET /game"), 1u);
    EXPECT_EQ(CountRequests("GET /game/wow"), 1u);
    EXPECT_EQ(CountRequests("GET /link/d3"), 1u);  // the listed link, not "/game/d3"
    EXPECT_EQ(CountRequests("GET /game/d3") + CountRequests("GET /game/client"), 0u);

    // Asked again, the list comes again; all data was announced once.
    m_clock.AdvanceMs(1000);
    m_manager->RequestGameList();
    ASSERT_TRUE(m_listener.WaitFor("list wow d3", 2)) << Log();
    EXPECT_EQ(m_listener.Count("all data"), 1u);

    // The goodbye has gone out by the time Shutdown returns, so the log can be read straight away.
    // It has to be fetched again, as the earlier vector is a copy from before.
    m_manager->Shutdown();
    requests = Requests();
    EXPECT_EQ(requests.back().Line(), "DELETE /agent");
    EXPECT_NE(testkit::ReadFile(AgentFile("Agent.state.json")).find("\"farewells\": 1"), std::string::npos);
}

TEST_F(AgentManagerTest, ARefusedKeyBringsANewFirstQueryAndTheSameRequestAgain) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    Start();
    ASSERT_TRUE(m_listener.WaitFor("all data"));
    const std::string key(32, 'b');
    Settings(R"({"games": {"wow": {}}, "authorization": ")" + key + "\"}");
    // Marks where the log stood before the repeat. If start-up left five entries, the first five
    // are erased below, and requests[0] is the list request that carried the old key.
    const size_t before = Requests().size();
    m_clock.AdvanceMs(1000);
    m_manager->RequestGameList();
    ASSERT_TRUE(m_listener.WaitFor("list wow", 2));
    std::vector<Logged> requests = Requests();
    requests.erase(requests.begin(), requests.begin() + before);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].Line(), "GET /game");
    EXPECT_FALSE(requests[0].authorized);
    EXPECT_EQ(requests[1].Line(), "GET /agent");
    EXPECT_EQ(requests[2].Line(), "GET /game");
    EXPECT_TRUE(requests[2].authorized);
}

// A status of 400 is retried a limited number of times, and the limit depends on the message: an
// operation's request goes out three times in all, a game data request twice. Only then does the
// listener hear error 2300.
TEST_F(AgentManagerTest, RefusedRequestsAreResentThenReportedAsRefused) {
    Install();
    Settings(R"({"games": {"wow": {}, "d3": {}}, "replies": {"POST /game/wow": {"status": 400},
                 "GET /game/d3": {"status": 400}}})");
    Start();
    Scoped<Agent::Operation> probe = AddProbe("/game/wow");
    // Two lines are awaited because two requests are set to be refused, the probe's POST and the
    // data of d3. Waiting for one would let the counts below be read while the other is still
    // being resent.
    ASSERT_TRUE(m_listener.WaitFor("error agent 2300", 2)) << testing::PrintToString(m_listener.Lines());
    EXPECT_EQ(CountRequests("POST /game/wow"), 3u);  // two resends
    EXPECT_EQ(probe->m_state, Agent::OP_STATE_FINISHED);
    EXPECT_EQ(CountRequests("GET /game/d3"), 2u);  // a game message resends once
    m_manager->Shutdown();
    EXPECT_EQ(CountRequests("POST /game/wow"), 3u);  // finished: its policy sends nothing more
}

TEST_F(AgentManagerTest, AStartTheAgentKeepsNotFindingIsRestartedOncePerPass) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    Start();
    Scoped<Agent::Operation> probe = AddProbe("/nowhere");
    ASSERT_TRUE(m_listener.WaitFor("all data"));
    std::promise<void> done;  // the thread goes on with later work
    // The count is read only after this later request has ended, when the first pass and its
    // restart lie behind it.
    m_manager->SendRequest("/agent", "", [&done](int) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(CountRequests("POST /nowhere"), 2u);
    probe->Trigger();  // the next pass restarts once more
    // Polls in 10 ms steps for at least 60 seconds before giving up, so a request that does not
    // come shows as a failed expectation below and not as a hang. The other polling loops work the
    // same way.
    for (int i = 0; i < 6000 && CountRequests("POST /nowhere") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_manager->Shutdown();
    EXPECT_EQ(CountRequests("POST /nowhere"), 4u);
}

// The list request is lost over HTTP. The manager must change to the pipe for what follows without
// repeating the lost request, since it cannot tell whether the Agent acted on it.
TEST_F(AgentManagerTest, ADeadHttpPortMovesTheWorkToThePipe) {
    Install();
    Settings(R"({"games": {"wow": {}}, "http_drop": ["GET /game"]})");
    Start(Transport::CURL);
    // The list went out and was not answered: that pass failed, and it is not sent again.
    for (int i = 0; i < 6000 && basetest::LogCapture::Global().Text().find("GET /game was sent but not answered") ==
                                    std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(basetest::LogCapture::Global().Text().find("Transport changed to NAMEDPIPE"), std::string::npos);
    // A dropped request does not count here, though the log says it was sent. A repeat over the
    // pipe would have been logged, as the one asked for below is, so zero shows there was none.
    EXPECT_EQ(CountRequests("GET /game"), 0u);
    m_clock.AdvanceMs(1000);
    m_manager->RequestGameList();
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    std::vector<Logged> requests = Requests();
    // From the first logged list on, requests must come over the pipe; GET /agent is exempt. The
    // flag is also expected to be true at the end, as otherwise an empty log would pass the loop
    // unchecked.
    bool sawList = false;
    for (const Logged& r : requests) {
        if (r.Line() == "GET /game") sawList = true;
        if (sawList && r.Line() != "GET /agent") {
            EXPECT_EQ(r.transport, "pipe") << r.Line();
        }
    }
    EXPECT_TRUE(sawList);
    EXPECT_EQ(m_server->GetTransport(), Transport::NAMEDPIPE);
}

// The Agent may act on a request it answers too late: the request has failed and is not sent again,
// over either transport.
TEST_F(AgentManagerTest, APostAnsweredAfterTheTimeOutIsNotSentAgain) {
    Install();
    Settings(R"({"games": {"wow": {}}, "http_delay": {"POST /game/wow": 2}})");
    Start(Transport::CURL_THEN_NAMEDPIPE);
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    // Set only after start-up, so the first query, the list and the game data are not held to the
    // short time-out of 500 ms. The size limit of 16u << 20 is 16,777,216 bytes, which keeps reply
    // size out of this test.
    agent_test::ScopedTransportLimits limits(500, 16u << 20);
    std::promise<int> posted;
    m_manager->SendRequest("/game/wow", "{\"branch\" : \"ptr\"}", [&posted](int result) { posted.set_value(result); });
    std::future<int> result = posted.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), Agent::kSimpleMessageFailed);
    // Work queued after it runs once any second sending would have happened.
    std::promise<void> after;
    m_manager->SendRequest("/agent", "", [&after](int) { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(CountRequests("POST /game/wow"), 1u);
    EXPECT_NE(basetest::LogCapture::Global().Text().find("POST /game/wow was sent but not answered"),
              std::string::npos);
}

// A reply larger than the limit is refused, and the log says so rather than that nothing came back; the
// request is not sent again either.
TEST_F(AgentManagerTest, AReplyRefusedForItsSizeIsLoggedAsSuch) {
    Install();
    Settings(R"({"games": {"wow": {}}, "replies": {"POST /game/wow": {"body": {"x": ")" +
             std::string(4096, 'x') + R"("}}}})");
    Start(Transport::CURL);
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    // The 4096 characters in the scripted body exceed 1024 by themselves, whatever the JSON around
    // them adds. The time-out stays at 30000 ms, so that size is the only ground for failure.
    agent_test::ScopedTransportLimits limits(30000, 1024);
    // The log is shared by the whole process and this test also checks that a line is absent. The
    // preceding test provokes that very line, "POST /game/wow was sent but not answered".
    basetest::LogCapture::Global().Clear();  // what earlier tests logged
    std::promise<int> posted;
    m_manager->SendRequest("/game/wow", "{}", [&posted](int result) { posted.set_value(result); });
    std::future<int> result = posted.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), Agent::kSimpleMessageFailed);
    const std::string log = basetest::LogCapture::Global().Text();
    EXPECT_NE(
        log.find("POST /game/wow was answered with a reply refused for its size (more than 1024 bytes)"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("POST /game/wow was sent but not answered"), std::string::npos);
    EXPECT_EQ(CountRequests("POST /game/wow"), 1u);
}

// The Agent dies and another process takes its port: the next request is said to no one but an Agent
// the manager starts afresh, as after a lost connection.
TEST_F(AgentManagerTest, APortTakenOverAfterTheCheckGetsNoKeyAndTheAgentStartsAgain) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    Start(Transport::CURL);
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    // Both values are read before the takeover: the port is needed for the expected log line, and
    // the pid to show later that a different process answers.
    const int32_t checked = m_server->GetPid();
    const uint16_t port = m_server->GetPort();
    m_started.push_back(checked);
    TakeOverPort(checked, port);
    // A fatal assertion inside a helper returns from the helper alone. Without this check the test
    // would go on with a port that was not taken over.
    if (HasFatalFailure()) return;

    std::promise<int> done;
    m_manager->SendRequest("/game/wow", "{\"branch\" : \"ptr\"}", [&done](int result) { done.set_value(result); });
    std::future<int> result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The caller sees plain success: the request is held back from the stranger and delivered once
    // the new Agent is up, so the change of process does not surface as an error.
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(PeerLogShows(TakerLog(), "Authorization:"));
    EXPECT_FALSE(PeerLogShows(TakerLog(), "POST /game/wow"));
    EXPECT_NE(basetest::LogCapture::Global().Text().find("Agent connection dropped: port " + std::to_string(port)),
              std::string::npos);
    m_manager->Shutdown();
    EXPECT_NE(m_server->GetPid(), checked);
    EXPECT_EQ(CountRequests("POST /game/wow"), 1u);  // by the Agent started afresh
}

// A child of another user takes every connection the Agent gets and answers as if it were ours. The
// refusals are the Agent's failure: tried again after growing pauses, and once they have lasted the
// window an Agent gets to answer, the work (the Agent's update too) ends with the launch error, which
// the application shows. The child is sent nothing.
TEST_F(AgentManagerTest, AnAgentWhoseConnectionsAnotherUserTakesEndsInItsFailure) {
    if (platform::OwnRealUid() != 0) GTEST_SKIP() << "needs root to start a child of another user";
    InstallTakenByAnotherUser();
    // Taken before Start, so the elapsed time covers the launch, the refusals and the 3000 ms
    // window given to the Agent.
    const uint64_t start = Quillmar::Time::MonotonicMilliseconds();
    Start(Transport::CURL_THEN_NAMEDPIPE, 3000);
    m_manager->UpdateAgent();
    // The opt-in request's and the update's.
    ASSERT_TRUE(m_listener.WaitFor("error agent " + std::to_string(Agent::AGENT_START_NO_ANSWER), 2,
                                   std::chrono::seconds(30)))
        << testing::PrintToString(m_listener.Lines());
    const uint64_t elapsed = Quillmar::Time::MonotonicMilliseconds() - start;
    // Shutdown comes before the logs are read, so that no further connection can change the
    // counts.
    m_manager->Shutdown();
    EXPECT_LT(elapsed, 10000u);
    EXPECT_EQ(Log(), "") << "the child of another user was sent a request";
    const size_t refused = LogLinesWith("Agent connection dropped");
    // Caps the rate of connections and not just their number. With 4000 ms elapsed the cap is 1 +
    // 3 * 4000 / 1000 = 13; retrying without pauses would go far past it.
    EXPECT_LE(refused, 1 + 3 * elapsed / 1000) << refused << " connections in " << elapsed << " ms";
}

// A reply that cannot be read is final: the failed request is reported at once, rather than the game's
// data being asked again a minute later.
TEST_F(AgentManagerTest, AnUnreadableGameReplyIsReportedAtOnce) {
    Install();
    const std::string games = R"("games": {"wow": {}})";
    Settings("{" + games + "}");
    Start(Transport::CURL);
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    const struct {
        const char* what;
        const char* settings;
        int32_t transport;
    } cases[] = {
        {"a body that is no JSON", R"("replies": {"GET /game/wow": {"raw": "{\"playable\": tru"}})",
         Transport::CURL},
        {"a JSON array", R"("replies": {"GET /game/wow": {"raw": "[true]"}})", Transport::CURL},
        {"over the pipe", R"("replies": {"GET /game/wow": {"raw": "{"}})", Transport::NAMEDPIPE},
        {"no HTTP answer", R"("http_broken": ["GET /game/wow"])", Transport::CURL},
    };
    size_t reported = 0;
    for (const auto& c : cases) {
        Settings("{" + games + ", " + c.settings + "}");
        // The cases differ in transport and the server keeps its setting between them: the first
        // two stay on CURL, the third toggles to the pipe and the fourth toggles back.
        if (m_server->GetTransport() != c.transport) m_server->ToggleTransport();
        const auto asked = std::chrono::steady_clock::now();
        // Runs the game's data policy now, found by its hashed key. Left to its own schedule it
        // would not fall due within the second allowed below.
        m_manager->GetPolicyHandler()->Trigger(Agent::HashedKey("game data wow"));
        // The listener's lines add up over the cases, so the second case waits for the second
        // error line and so on. The wait allows ten seconds while the check after it demands one,
        // which makes a late report fail on its time and not as a missing line.
        ASSERT_TRUE(m_listener.WaitFor("error agent 2300", ++reported, std::chrono::seconds(10)))
            << c.what << ": " << testing::PrintToString(m_listener.Lines());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << c.what;
    }
}

TEST_F(AgentManagerTest, ThrowingListenersAndBodiesNeitherEndTheThreadNorLoseTheAnnouncement) {
    // Throws while the request body is being built, before anything is sent, so the fault arises
    // inside the policy thread's own work.
    struct ThrowingProbe : ProbeOperation {
        ThrowingProbe() : ProbeOperation("/game/wow") {}
        void BuildRequest(Agent::Request&) override { throw std::runtime_error("body fault"); }
    };
    Install();
    Settings(R"({"games": {"wow": {}}})");
    // Installed before Start because the listener is called from the policy thread. It throws on
    // lines beginning with "list" alone, so the later "all data" shows that the list was still
    // processed after its listener failed.
    m_listener.m_onLine = [](const std::string& line) {
        if (line.rfind("list", 0) == 0) throw std::runtime_error("listener fault");
    };
    Start();
    Scoped<Agent::Operation> probe(new ThrowingProbe);
    m_manager->GetPolicyHandler()->AddPolicy(
        probe->GetKey(), new Agent::Policy(new Agent::OperationMessage(probe.Get()), Agent::kNeverMs,
                                           m_manager->GetPolicyHandler()->Clock()));
    ASSERT_TRUE(m_listener.WaitFor("all data")) << testing::PrintToString(m_listener.Lines());
    std::promise<int> done;  // and later work still runs
    m_manager->SendRequest("/agent", "", [&done](int result) { done.set_value(result); });
    std::future<int> result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_NE(basetest::LogCapture::Global().Text().find("listener fault"), std::string::npos);
    // No listener line marks the body's fault, so the log is polled for it. Finding the text shows
    // that the exception was caught and logged.
    for (int i = 0; i < 6000 && basetest::LogCapture::Global().Text().find("body fault") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(basetest::LogCapture::Global().Text().find("body fault"), std::string::npos);
}

TEST_F(AgentManagerTest, SimpleRequestsReportTheirResult) {
    Install();
    Settings(R"({"games": {"wow": {}}, "replies": {"POST /game/wow": {"status": 200, "body": {"error": 2200}},
                 "POST /game/d3": {"status": 400}}})");
    Start();
    // The result passed to the callback has three sources: 0 for success, the error number in the
    // reply's body even when the status is 200, and kSimpleMessageFailed when the status itself is
    // a failure.
    const struct {
        const char* path;
        const char* body;
        int result;
    } cases[] = {
        {"/agent", "{\"opt_in_feedback\": true}", 0},
        {"/game/wow", "{\"branch\": \"ptr\"}", 2200},         // the reply's error
        {"/game/nogame", "{}", Agent::kSimpleMessageFailed},  // 404
        {"/game/d3", "{}", Agent::kSimpleMessageFailed},      // refused
        {"/game", "", 0},                                     // no body: GET
    };
    // Each request is waited for before the next is queued. This keeps the results apart and makes
    // the last case the last logged request, as checked at the end.
    for (const auto& c : cases) {
        std::promise<int> done;
        m_manager->SendRequest(c.path, c.body, [&done](int result) { done.set_value(result); });
        std::future<int> result = done.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.path;
        EXPECT_EQ(result.get(), c.result) << c.path;
    }
    EXPECT_EQ(m_listener.Count("error __system__ 2200"), 1u);
    // Two cases end in kSimpleMessageFailed, yet one 2300 line is expected: the refusal with
    // status 400 is announced to the listeners, while the 404 is told to the callback alone.
    EXPECT_EQ(m_listener.Count("error agent 2300"), 1u);
    EXPECT_EQ(Requests().back().Line(), "GET /game");
}

TEST_F(AgentManagerTest, AnInstallFolderOf3000BytesReachesTheAgentWhole) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    Start();
    const std::string folder = testkit::DeepPath("/games", 3000);
    // The folder is handed over with a trailing backslash, and the comparison at the end expects
    // it without one: the separator is dropped while all 3000 bytes before it must arrive.
    m_manager->RegisterGameWithInstructions("http://127.0.0.1:1/patch", "", "", "", folder + "\\", "wow");
    std::string body;
    // The registration is sent by the policy thread some time after the call returns, so the log
    // is searched until a body turns up. An empty body means not yet.
    for (int i = 0; i < 6000 && body.empty(); ++i) {
        for (const Logged& r : Requests())
            if (r.Line() == "POST /register") body = r.body;
        if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    json::Object sent;
    ASSERT_TRUE(Agent::ParseJsonObject(body, sent)) << Log();
    std::string dir;
    ASSERT_TRUE(json::TryGet(sent, "install_dir", dir)) << body;
    EXPECT_EQ(dir, folder);
}

// The listener runs on the policy thread, so its request cannot wait in the queue for that same
// thread to become free. It runs inside the call: 0 is stored by the callback first, then -1.
// Queued work would give -1, 0. Both values are stored on the policy thread and read after
// Shutdown, so the vector needs no lock.
TEST_F(AgentManagerTest, QueuedWorkAskedForOnThePolicyThreadRunsAtOnce) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    std::vector<int> results;
    m_listener.m_onLine = [&](const std::string& line) {
        if (line.rfind("list", 0) != 0) return;
        m_manager->SendRequest("/agent", "", [&results](int result) { results.push_back(result); });
        results.push_back(-1);  // after the request's end
    };
    Start();
    ASSERT_TRUE(m_listener.WaitFor("all data"));
    m_manager->Shutdown();
    EXPECT_EQ(results, (std::vector<int>{0, -1}));
}

TEST_F(AgentManagerTest, APassiveManagerAsksForNoGames) {
    Install();
    Settings(R"({"games": {"wow": {}}})");
    // Built by hand here, as passive mode has to be set between constructing the manager and
    // Initialize, which starts its work.
    m_server = Agent::MakeScoped<Agent::AgentServer>(SetupPath(), "enUS", "default", Transport::CURL, "");
    m_server->Process().SetAnswerWindow(20000, 20);
    m_manager = std::make_unique<Agent::AgentManagerImpl>(m_server, m_clock.Reader(1000));
    m_manager->SetPassiveMode(true);
    m_manager->Initialize();
    m_manager->RequestGameList();
    std::promise<void> done;
    // A passive manager still serves direct requests. This one was queued after the list request,
    // so once it has ended the list would already have been asked for if it were going to be.
    m_manager->SendRequest("/agent", "", [&done](int) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    m_manager->Shutdown();
    EXPECT_EQ(CountRequests("GET /game"), 0u);
    EXPECT_EQ(CountRequests("GET /game/wow"), 0u);
}

TEST_F(AgentManagerTest, ShutdownDoesNotWaitForAnAgentThatDoesNotAnswer) {
    Install();
    Settings(R"({"user_id": "S-1-22-1-424242"})");  // refused as not ours: the start keeps waiting
    // The answer window is 600000 ms, ten minutes, against the 60 seconds allowed for the
    // shutdown. A shutdown that sat out the window would miss that limit by far.
    Start(Transport::CURL, 600000);
    for (int i = 0; i < 6000 && Log().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Log().empty()) << "the Agent was not asked";
    // Runs on a second thread so that its duration can be bounded. A future from std::async also
    // blocks in its destructor, so the test cannot end while Shutdown is still using the manager.
    std::future<void> shutdown = std::async(std::launch::async, [this] { m_manager->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    shutdown.wait();
    if (m_server->Process().LaunchedPid() > 0) m_started.push_back(m_server->Process().LaunchedPid());
}

// The pauses between refused connections end on a shutdown: the policy thread stops at once, not after the
// window an Agent gets to answer, nor after the pause under way.
TEST_F(AgentManagerTest, ShutdownEndsThePauseAfterARefusal) {
    if (platform::OwnRealUid() != 0) GTEST_SKIP() << "needs root to start a child of another user";
    InstallTakenByAnotherUser();
    Start(Transport::CURL, 600000);
    // By the fourth refusal the pause has grown to two seconds.
    for (int i = 0; i < 6000 && LogLinesWith("Agent connection dropped") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(LogLinesWith("Agent connection dropped"), 4u) << "the Agent was not refused";
    // The loop notices the fourth refusal within about one 10 ms step, so nearly all of the
    // two-second pause still lies ahead. Finishing in under a second therefore means the pause was
    // cut short.
    const auto asked = std::chrono::steady_clock::now();
    std::future<void> shutdown = std::async(std::launch::async, [this] { m_manager->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    shutdown.wait();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (m_server->Process().LaunchedPid() > 0) m_started.push_back(m_server->Process().LaunchedPid());
}

TEST_F(AgentManagerTest, VersionAndSessionRepeatTheFirstQuery) {
    Install();
    Settings(R"({"version": "7.1.0.99", "session": "s-9"})");
    Start();
    EXPECT_EQ(m_manager->GetAgentVersion(), "7.1.0.99");
    EXPECT_EQ(m_manager->GetAgentSession(), "s-9");
    EXPECT_FALSE(m_manager->GetAgentUserId().empty());
    // Start-up accounts for one query, so a second one shows that the getters ask the Agent again.
    EXPECT_GE(CountRequests("GET /agent"), 2u);

    // Without an Agent to launch, the caller hears the launch error and gets what the server holds.
    fs::remove(AgentPath());
    Scoped<Agent::AgentServer> missing = Agent::MakeScoped<Agent::AgentServer>(
        AgentFolder() + "/nowhere/Setup.exe", "enUS", "default", Transport::CURL, "");
    // Initialize is not called on this manager: the getter alone tries the launch and reports its
    // failure. The version is empty because this server has had no answer to take one from.
    Agent::AgentManagerImpl manager(missing);
    RecordingListener listener;
    manager.AddListener(&listener);
    EXPECT_EQ(manager.GetAgentVersion(), "");
    EXPECT_EQ(listener.Lines(), (std::vector<std::string>{"error agent 1"}));
    EXPECT_EQ(listener.m_lastError.m_details.count("filename"), 1u);
}

class AgentManagerConcurrencyTest : public AgentManagerTest {};

// Four threads each make twenty rounds of calls while the policy thread fetches the list and the
// data. The aim is that the calls neither deadlock nor disturb the announcements.
TEST_F(AgentManagerConcurrencyTest, CallersOnManyThreadsWhileThePolicyThreadWorks) {
    Install();
    Settings(R"({"games": {"wow": {}, "d3": {}}})");
    Start();
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                // Neighbouring threads start on different games and swap every round: thread 0
                // begins with d3, thread 1 with wow. Both games are thus in use from several
                // threads at once.
                const std::string uid = (i + t) % 2 ? "wow" : "d3";
                m_manager->RequestGameList();
                m_manager->GetGameResource(uid)->GetGameData();
                m_manager->CheckVersion(uid);
                m_manager->StopAllOperations(uid);
                m_manager->GetPolicyHandler()->Trigger(Agent::HashedKey("game data " + uid));
                // The clock is shared, so the threads together move it 4 * 20 * 50 = 4000 ms,
                // making policies fall due while calls are coming in.
                m_clock.AdvanceMs(50);
            }
            m_manager->SetBranch("wow", "b" + std::to_string(t));
        });
    }
    // Joined before the assertion below, since leaving the test with a joinable std::thread would
    // end the process, and before Shutdown, so that no caller uses the manager while it stops.
    for (std::thread& caller : callers) caller.join();
    ASSERT_TRUE(m_listener.WaitFor("all data"));
    m_manager->Shutdown();
    // Up to 80 list requests were made, and the announcement must still come once.
    EXPECT_EQ(m_listener.Count("all data"), 1u);
    EXPECT_EQ(Requests().back().Line(), "DELETE /agent");
}

}  // namespace
