#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentServer.h"
#include "base/Process.h"
#include "base/Time.h"
#include "basetest/LogCapture.h"
#include "platform/identity.h"
#include "platform/socket_owner.h"
#include "stand_in_agent.h"
#include "stand_in_manager.h"
#include "testkit/testkit.h"

namespace {

using namespace agent_test;
using AgentServerTest = StandInAgentTest;

// A request as the server stamps it for its Agent.
Agent::Request Prepared(Agent::AgentServer& server, const char* method, const char* path) {
    Agent::Request request;
    request.m_method = method;
    request.m_path = path;
    // The stamp carries the server's key, port and pipe names as they are now, so a request is to
    // be prepared after EnsureRunning has settled them. One prepared before a restart would still
    // name the former Agent.
    server.PrepareRequest(request);
    return request;
}

TEST_F(AgentServerTest, LaunchesTheSignedAgentAndTalksToIt) {
    Install();
    // The port is chosen before the start and put in Agent.dat, which gives the GetPort check
    // below a known number to compare with.
    const uint16_t port = testkit::FreePort();
    testkit::WriteFile(AgentFile("Agent.dat"), std::to_string(port) + "\n");  // the stand-in reuses it
    Settings("{\"version\": \"7.1.0.99\", \"games\": {\"wow\": {\"playable\": true}}}");
    Agent::AgentServer server(SetupPath(), "frFR", "default", Transport::CURL, "session-1");
    // The first number is how long, in milliseconds, a start waits for a good answer. Twenty
    // seconds leaves a slow machine room, and a start that succeeds does not wait it out.
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    EXPECT_TRUE(server.IsConnected());
    EXPECT_EQ(server.GetPort(), port);
    EXPECT_EQ(server.GetVersion(), "7.1.0.99");
    EXPECT_GT(server.GetPid(), 0);
    EXPECT_TRUE(qp::IsRunning("Agent.exe"));
    EXPECT_EQ(server.GetKey().size(), 32u);
    EXPECT_NE(server.GetKey(), std::string(32, '0'));
    EXPECT_EQ(server.GetSession(), "session-1");  // handed over on the command line, given back
    EXPECT_EQ(server.GetUserId(), platform::CurrentUserSid());
    EXPECT_EQ(server.GetAgentPath(), AgentPath());

    // Every later request carries the key and our pid, over either transport.
    for (int32_t mode : {Transport::CURL, Transport::NAMEDPIPE}) {
        Agent::Request request = Prepared(server, "GET", "/game/wow");
        EXPECT_STREQ(request.m_host, "127.0.0.1");
        EXPECT_EQ(request.m_headers.at("Authorization"), server.GetKey());
        request.m_transport = mode;
        Agent::Response response;
        // Delivered means only that a reply came back. A refusal by the Agent, such as a 401, is
        // delivered too, so the status needs its own check.
        ASSERT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED) << mode;
        EXPECT_EQ(response.m_status, 200u) << mode;
        EXPECT_NE(response.BodyText().find("\"playable\" : true"), std::string::npos) << response.BodyText();
    }
    // A good reply alone would not tell which way the request went. The log entry proves that the
    // second round really used the pipe.
    EXPECT_NE(Log().find("\"transport\": \"pipe\""), std::string::npos) << Log();

    // Invalidated, the server asks again and finds the same Agent without a second launch.
    const int pid = server.GetPid();
    server.Invalidate();
    ASSERT_NO_THROW(server.EnsureRunning());
    EXPECT_EQ(server.GetPid(), pid);

    // A server of its own finds the running Agent through Agent.dat, without a launch.
    Agent::AgentServer second(SetupPath(), "frFR", "default", Transport::CURL, "");
    ASSERT_NO_THROW(second.EnsureRunning());
    EXPECT_EQ(second.GetPid(), pid);
    // LaunchedPid stays at -1 until this very object has launched something, so together with the
    // equal pid it shows that the Agent was found and not started.
    EXPECT_EQ(second.Process().LaunchedPid(), -1);

    // The port is known here, so Shutdown says goodbye with DELETE /agent. Without a known port it
    // sends nothing, which the shutdown tests further down rely on.
    server.Shutdown();
    EXPECT_NE(Log().find("\"method\": \"DELETE\", \"path\": \"/agent\""), std::string::npos) << Log();
}

// An install deep in the file system: paths of thousands of bytes are whole paths.
class DeepAgentServerTest : public AgentServerTest {
protected:
    std::string Base() const override {
        // The fixed tail is 31 bytes long, so the base is made 2969 bytes and the Agent's full
        // path comes to exactly 3000. A change to the install's folder names has to be made in
        // this string as well.
        return testkit::DeepPath(m_root.Path(), 3000 - std::strlen("/Apps/Lumenhall/Agent/Agent.exe"));
    }
};

TEST_F(DeepAgentServerTest, AnAgentPathOf3000BytesIsFoundCheckedLaunchedAndNamesItsPipes) {
    // Asserted before anything else: if the fixture's layout changed, the test would otherwise go
    // on with a shorter path and no longer show what its name says.
    ASSERT_EQ(AgentPath().size(), 3000u);
    Install();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    EXPECT_EQ(server.GetAgentPath(), AgentPath());
    EXPECT_GT(server.Process().LaunchedPid(), 0);
    EXPECT_EQ(server.GetPid(), server.Process().LaunchedPid());

    Agent::Request request = Prepared(server, "GET", "/game");
    // The expected name is built here apart from the server: the pipe prefix, then the whole path
    // with its slashes turned round. The path starts with a slash, so the prefix ends without a
    // separator. The port, where wanted, goes between the path and the ending.
    std::string pipe = "\\\\.\\pipe" + AgentPath();
    std::replace(pipe.begin(), pipe.end(), '/', '\\');
    EXPECT_EQ(request.m_pipeNameWithPort, pipe + "." + std::to_string(server.GetPort()) + ".pipe");
    EXPECT_EQ(request.m_pipeNameWithoutPort, pipe + ".pipe");
    Agent::Response response;
    ASSERT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
    EXPECT_EQ(response.m_status, 200u);
}

TEST_F(AgentServerTest, AgentsThatAreNotOursAreRefused) {
    Install();
    Agent::AgentServer first(SetupPath(), "enUS", "default", Transport::CURL, "");
    first.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(first.EnsureRunning());
    Started(first);

    // Another install whose port file names the running Agent: that Agent runs another file, so it is
    // not taken, and this install's own (unsigned) Agent is refused.
    testkit::TempDir other;
    fs::create_directories(other / "Apps/Lumenhall/Agent");
    testkit::WriteFile(other / "Setup.exe", "setup");
    fs::copy_file(VORN_AGENT_STAND_IN, other / "Apps/Lumenhall/Agent/Agent.exe");
    testkit::WriteFile(other / "Apps/Lumenhall/Agent/Agent.dat", std::to_string(first.GetPort()));
    Agent::AgentServer foreign(other / "Setup.exe", "enUS", "default", Transport::CURL, "");
    // Were the Agent on that port accepted in spite of its path, the start would succeed. The
    // signature code shows that the search went on to this install's own file and stopped there.
    EXPECT_EQ(LaunchFailure(foreign, other / "Apps/Lumenhall/Agent/Agent.exe"), Agent::AGENT_START_SIGNATURE);

    // An impostor on the port answering with the Agent's pid: the socket is not that process's.
    const uint16_t fakePort = testkit::FreePort();
    // The pid and the user id in this reply are both true, so comparing them finds nothing amiss;
    // what gives the impostor away is who owns the socket. The odd key makes it easy to see below
    // whether any of the reply was kept.
    const std::string body = "{\"version\": \"9\", \"pid\": " + std::to_string(first.GetPid()) +
                             ", \"user_id\": \"" + platform::CurrentUserSid() +
                             "\", \"authorization\": \"stolen\"}";
    testkit::Process impostor({testkit::Python(), std::string(VORN_TEST_DIR) + "/tests/peer.py", "http",
                               std::to_string(fakePort), other / "impostor.log", "--body", body},
                              other / "impostor.out");
    // Without this wait the server could meet a closed port and launch its own Agent for that
    // reason, and the test would pass without the impostor having been asked.
    ASSERT_TRUE(testkit::WaitForPort(fakePort));
    testkit::WriteFile(AgentFile("Agent.dat"), std::to_string(fakePort));
    Agent::AgentServer fooled(SetupPath(), "enUS", "default", Transport::CURL, "");
    fooled.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(fooled.EnsureRunning());  // by launching an Agent of its own
    Started(fooled);
    // The first query, which carries no key, does reach the impostor: the pid it claims can be
    // compared with the socket's owner only once its reply has named one.
    EXPECT_TRUE(fs::exists(other / "impostor.log")) << "the impostor was not asked";
    EXPECT_NE(fooled.GetKey(), "stolen");
    EXPECT_NE(fooled.GetPort(), fakePort);
    // The first Agent still runs from the same path, but Agent.dat no longer names its port, so
    // the server has no way to it and launches another.
    EXPECT_NE(fooled.GetPid(), first.GetPid());
    EXPECT_EQ(fooled.GetPid(), fooled.Process().LaunchedPid());
}

TEST_F(AgentServerTest, LocaleAndSessionStayOneArgumentEach) {
    Install();
    // Locale and session each hold a blank or a line break followed by something that looks like
    // an option. Split there, they would hand the Agent an extra --x or --switcherptr. The channel
    // name is given in capitals and must still come out as --switcherbeta.
    Agent::AgentServer server(SetupPath(), "enUS --x", "BETA", Transport::CURL, "s\n--switcherptr");
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    testkit::CommandResult run = testkit::Run(
        {testkit::Python(), "-c",
         "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))['command_line']), end='')",
         AgentFile("Agent.state.json")});
    EXPECT_EQ(run.output, "[\"--locale=enUS --x\", \"--session=s\\n--switcherptr\", \"--switcherbeta\"]");
}

TEST_F(AgentServerTest, AnUnsignedOrWronglySignedAgentIsNotLaunched) {
    const struct {
        const char* what;
        const char* signer;  // null: unsigned
        // Flips one bit after signing, so that the signature is a genuine one but no longer fits
        // the file.
        bool flip;
    } cases[] = {
        {"unsigned", nullptr, false},
        {"another publisher", "other", false},
        {"an untrusted CA", "rogue/publisher", false},
        {"changed after signing", "publisher", true},
    };
    for (const auto& c : cases) {
        // Each case starts without the file of the one before. For a path that does not exist,
        // remove just returns false, so the first round is fine as well.
        fs::remove(AgentPath());
        if (c.signer)
            Install(c.signer);
        else
            fs::copy_file(VORN_AGENT_STAND_IN, AgentPath());
        if (c.flip) {
            std::string bytes = testkit::ReadFile(AgentPath());
            // An exclusive or with 1 changes the byte whatever its value, and the file keeps its
            // length, so nothing but the content differs from what was signed.
            bytes[bytes.size() / 2] ^= 1;
            testkit::WriteFile(AgentPath(), bytes);
        }
        Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL_THEN_NAMEDPIPE, "");
        EXPECT_EQ(LaunchFailure(server), Agent::AGENT_START_SIGNATURE) << c.what;
        // A running Agent writes Agent.dat, so the missing file shows that the refusal came before
        // the launch and not after it.
        EXPECT_FALSE(fs::exists(AgentFile("Agent.dat"))) << c.what << ": it ran";
    }
    // No file at all has an error code of its own, distinct from a file that is there but fails
    // the check.
    fs::remove(AgentPath());
    Agent::AgentServer missing(SetupPath(), "enUS", "default", Transport::CURL, "");
    EXPECT_EQ(LaunchFailure(missing), Agent::AGENT_START_NOT_FOUND);
}

TEST_F(AgentServerTest, AnAgentOfAnotherUserIsRefused) {
    Install();
    // The process itself runs as our user; only the id in its reply is foreign. The refusal
    // therefore has to come from reading the reply.
    Settings("{\"user_id\": \"S-1-22-1-424242\"}");
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    // This start is meant to use up its whole window, so the window is kept short: four seconds
    // instead of the usual twenty.
    server.Process().SetAnswerWindow(4000, 20);
    EXPECT_EQ(LaunchFailure(server), Agent::AGENT_START_NO_ANSWER);
    ASSERT_GT(server.Process().LaunchedPid(), 0) << "the Agent was not launched";
    // The start failed, so Started is not called, yet the launched Agent is there. Its pid has to
    // be noted by hand.
    m_started.push_back(server.Process().LaunchedPid());
    EXPECT_NE(Log().find("\"path\": \"/agent\""), std::string::npos) << "the Agent was not asked";
}

TEST_F(AgentServerTest, WithoutAKeyThePlaceholderIsSent) {
    Install();
    // The null makes the Agent's reply come without a key. That is no reason to refuse the Agent:
    // the start succeeds and the server falls back on the placeholder.
    Settings("{\"authorization\": null, \"games\": {\"wow\": {}}}");
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    EXPECT_EQ(server.GetKey(), Agent::AgentServer::GetKeyPlaceholder());
    EXPECT_EQ(server.GetKey(), std::string(32, '0'));
    Agent::Request request = Prepared(server, "GET", "/game");
    Agent::Response response;
    ASSERT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
    EXPECT_EQ(response.m_status, 200u);
    // A wrong key is refused by the Agent.
    request.m_headers["Authorization"] = "wrong";
    // Empties the reply of the first request, so that the status checked below can only come from
    // the second one.
    response.Clear();
    ASSERT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
    EXPECT_EQ(response.m_status, 401u);
}

// The genuine, signed Agent run by another user, that would say it is ours: the kernel says otherwise
// before it is asked anything.
TEST_F(AgentServerTest, AnAgentOfAnotherUidReportingOurIdIsRefused) {
    Install();
    Settings("{\"user_id\": \"" + platform::CurrentUserSid() + "\"}");
    basetest::LogCapture::Global();
    const std::string nobody = "65534";
    OpenToOtherUsers();
    // The folder changes hands because the Agent, run as the other user, has to write its
    // Agent.dat there.
    testkit::CommandResult opened = testkit::Run({"chown", "-R", nobody + ":" + nobody, AgentFolder()});
    ASSERT_EQ(opened.status, 0) << opened.output;
    // setpriv replaces itself with the program it is given, so the pid of this process is the
    // Agent's own and can be compared with the server's below.
    testkit::Process other({"setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", AgentPath(),
                            "--locale=enUS"},
                           m_root / "other.out");
    // Waits up to 1000 times 10 ms, about ten seconds, and stops as soon as the file appears. The
    // assertion after the loop tells the two endings apart.
    for (int i = 0; i < 1000 && !fs::exists(AgentFile("Agent.dat")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(AgentFile("Agent.dat"))) << testkit::ReadFile(m_root / "other.out");
    const uint16_t otherPort = static_cast<uint16_t>(std::stoi(testkit::ReadFile(AgentFile("Agent.dat"))));
    ASSERT_TRUE(testkit::WaitForPort(otherPort));

    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());  // with an Agent of its own
    Started(server);
    // At least one line, not exactly one: a start may try the port more than once before it goes
    // on to launch its own Agent.
    EXPECT_GE(LogLinesWith("Agent connection dropped: port " + std::to_string(otherPort) +
                           " is held by a process of another user"),
              1u);
    EXPECT_NE(server.GetPid(), other.Pid());
    EXPECT_NE(server.GetPort(), otherPort);
    EXPECT_EQ(server.GetPid(), server.Process().LaunchedPid());
}

// The checked Agent dies and another process takes its port: a request with the key finds out before
// it writes anything, and the start-up runs again.
TEST_F(AgentServerTest, APortTakenOverAfterTheCheckGetsNoKey) {
    Install();
    basetest::LogCapture::Global();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    const uint16_t port = server.GetPort();
    const int32_t checked = server.GetPid();
    TakeOverPort(checked, port);
    // A failed ASSERT inside the helper returns from the helper only. Without this line the test
    // would go on with a port that was not taken over.
    if (HasFatalFailure()) return;
    for (int32_t mode : {Transport::CURL, Transport::CURL_THEN_NAMEDPIPE}) {
        // Still connected: nothing is asked before the request.
        Agent::Request request = Prepared(server, "POST", "/install");
        // The second mode may fall back on the pipe when the connection fails. That must not
        // rescue the request either, since the Agent that was checked is gone.
        request.m_transport = mode;
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_FAILED) << mode;
        // The flag tells the caller that nothing of this POST went out. The connection's owner is
        // compared with the checked pid before the first byte is written.
        EXPECT_FALSE(request.m_sent) << mode;
    }
    EXPECT_FALSE(fs::exists(TakerLog())) << "the port's new holder was sent something";
    EXPECT_NE(basetest::LogCapture::Global().Text().find("Agent connection dropped: port " + std::to_string(port) +
                                                    " is not served by the Agent's process, pid=" +
                                                    std::to_string(checked)),
              std::string::npos);

    // As after a lost connection: the start-up again, which takes an Agent of its own.
    server.Invalidate();
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    EXPECT_NE(server.GetPid(), checked);
    EXPECT_NE(server.GetPort(), port);
    Agent::Request request = Prepared(server, "GET", "/game");
    Agent::Response response;
    EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
    EXPECT_EQ(response.m_status, 200u);
    // By now the new holder may have had the keyless first query, as Agent.dat could still lead
    // the start-up to its port. The check is therefore narrower than the one before Invalidate: no
    // request with a key has reached it.
    EXPECT_FALSE(PeerLogShows(TakerLog(), "Authorization:"));
}

// The Agent may write its JSON in any layout: its first reply and a game's read the same in each.
TEST_F(AgentServerTest, EveryLayoutOfTheAgentsRepliesReadsTheSame) {
    Install();
    const std::string content =
        R"("version": "7.1.0.99", "session": "s-9", "games": {"wow": {"playable": true, "install_dir": "/g/wow",
           "current_version": "2.0", "launch_arguments": ["-a", "-b"]}})";
    Settings("{" + content + "}");
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(3000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    const int32_t pid = server.GetPid();
    const std::string key = server.GetKey();
    for (const std::string layout : {"compact", "spaced", "reversed", ""}) {
        Settings("{" + content + (layout.empty() ? "" : R"(, "layout": ")" + layout + "\"") + "}");
        // Without this the server would count as connected and EnsureRunning would not read the
        // first reply again, leaving the values below from an earlier layout.
        server.Invalidate();
        ASSERT_NO_THROW(server.EnsureRunning()) << layout;
        EXPECT_EQ(server.GetPid(), pid) << layout;
        // LaunchedPid still holds the pid from the start before the loop. Another launch would
        // have replaced it.
        EXPECT_EQ(server.Process().LaunchedPid(), pid) << layout << ": launched again";
        EXPECT_EQ(server.GetVersion(), "7.1.0.99") << layout;
        EXPECT_EQ(server.GetSession(), "s-9") << layout;
        EXPECT_EQ(server.GetUserId(), platform::CurrentUserSid()) << layout;
        EXPECT_EQ(server.GetKey(), key) << layout;
        Agent::Request request = Prepared(server, "GET", "/game/wow");
        Agent::Response response;
        ASSERT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED) << layout;
        Agent::ParsedData parsed;
        ASSERT_TRUE(parsed.Parse(response)) << layout << ": " << response.BodyText();
        Agent::ServerData data;
        Agent::ParseServerData(parsed.m_object, data);
        EXPECT_TRUE(data.playable) << layout;
        EXPECT_EQ(data.install_dir, "/g/wow") << layout;
        EXPECT_EQ(data.current_version, "2.0") << layout;
        // An assertion that ends the test, because at() in the next line throws when the entry is
        // missing.
        ASSERT_EQ(data.binaries.count(""), 1u) << layout;
        EXPECT_EQ(data.binaries.at("").launch_arguments, (std::vector<std::string>{"-a", "-b"})) << layout;
    }
}

// A child of another user takes every connection the Agent gets, and answers the first query as if it
// were ours: it is sent nothing at all, not even that keyless query, and the start gives up as with an
// Agent that does not answer, within its window and asking no more than a few times a second.
TEST_F(AgentServerTest, AnAgentWhoseConnectionsAnotherUserTakesIsSentNothing) {
    if (platform::OwnRealUid() != 0) GTEST_SKIP() << "needs root to start a child of another user";
    InstallTakenByAnotherUser();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(3000, 20);
    const uint64_t start = Quillmar::Time::MonotonicMilliseconds();
    EXPECT_EQ(LaunchFailure(server), Agent::AGENT_START_NO_ANSWER);
    const uint64_t elapsed = Quillmar::Time::MonotonicMilliseconds() - start;
    if (server.Process().LaunchedPid() > 0) m_started.push_back(server.Process().LaunchedPid());
    // The window is three seconds. The wide margin allows for a slow machine and still catches a
    // start that does not give up.
    EXPECT_LT(elapsed, 10000u);
    EXPECT_EQ(Log(), "") << "the child of another user was sent a request";
    const size_t refused = LogLinesWith("is held by a process of another user");
    EXPECT_GE(refused, 1u);
    // Allows one connection at once and three for each second after it. A start that takes 3100 ms
    // may make 1 + 9300 / 1000 = 10 of them; retrying without a pause would go far beyond that.
    EXPECT_LE(refused, 1 + 3 * elapsed / 1000) << refused << " connections in " << elapsed << " ms";
}

// The refusal window runs from the first refusal since the Agent last answered: once past, the start
// fails; a connection the Agent serves starts it afresh.
TEST_F(AgentServerTest, AServedConnectionEndsTheRefusals) {
    Install();
    const uint16_t port = testkit::FreePort();
    testkit::WriteFile(AgentFile("Agent.dat"), std::to_string(port) + "\n");
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    Agent::AgentProcess& process = server.Process();
    process.SetAnswerWindow(300, 20);
    // The first refusal opens the window, here 300 ms long, and true tells the caller to try
    // again.
    EXPECT_TRUE(process.PauseAfterRefusal());
    // Sleeps longer than the window, so that the next refusal falls outside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(process.PauseAfterRefusal()) << "the window has passed";
    // Widened for the real start, which could hardly get an Agent up and answering in 300 ms.
    process.SetAnswerWindow(20000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    process.SetAnswerWindow(300, 20);
    // Counted from the very first refusal, 300 ms are long over. True is possible only because the
    // answered start cleared that time, which makes this a first refusal again.
    EXPECT_TRUE(process.PauseAfterRefusal()) << "the Agent answered since";
}

// Where /proc shows only its process folders (no socket tables), the kernel's socket diagnostics say
// whose the Agent's sockets are: the running Agent is recognised and its requests are served.
TEST_F(AgentServerTest, WithoutSocketTablesInProcTheAgentIsRecognised) {
    Install();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(3000, 20);
    ASSERT_NO_THROW(server.EnsureRunning());
    Started(server);
    const int32_t pid = server.GetPid();
    testkit::ProcessFoldersOnly folders;  // the Agent's processes run already
    // From here until the reset at the end the checks are EXPECTs and not ASSERTs. An ASSERT would
    // leave the test early, and later tests in the same process would keep reading the replaced
    // folder.
    platform::SetProcRootForTesting(folders.Path());
    server.Invalidate();
    EXPECT_NO_THROW(server.EnsureRunning());
    EXPECT_EQ(server.GetPid(), pid);
    for (int32_t mode : {Transport::CURL, Transport::NAMEDPIPE}) {
        Agent::Request request = Prepared(server, "GET", "/game");
        request.m_transport = mode;
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED) << mode;
        EXPECT_EQ(response.m_status, 200u) << mode;
    }
    // Takes the override back while the folder it names still exists; that goes away at the end of
    // the test.
    platform::SetProcRootForTesting("");
}

// Adds nothing to the fixture, but gives the threaded tests a suite name that --gtest_filter can
// pick out.
class AgentServerConcurrencyTest : public AgentServerTest {};

TEST_F(AgentServerConcurrencyTest, TwoCallersShareOneStart) {
    Install();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Process().SetAnswerWindow(20000, 20);
    bool ok[2] = {false, false};
    std::thread callers[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own element of ok, and the elements are read only after both joins, so no lock is
        // needed.
        callers[i] = std::thread([&server, &ok, i] {
            try {
                server.EnsureRunning();
                // The expected exception is caught inside the thread: one that leaves a thread's
                // function ends the whole program. The caller's element then stays false and fails
                // the check below.
                ok[i] = true;
            } catch (const Agent::AgentLaunchException&) {
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    Started(server);
    EXPECT_TRUE(ok[0] && ok[1]);
    EXPECT_EQ(server.GetPid(), server.Process().LaunchedPid());
}

TEST_F(AgentServerConcurrencyTest, ShutdownEndsAWaitingStart) {
    Install();
    Settings("{\"replies\": {\"GET /agent\": {\"status\": 500}}}");  // launched, but never a good answer
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    // A minute is twice the limit checked below, so a start that ends within that limit was ended
    // by Shutdown and not by its own window.
    server.Process().SetAnswerWindow(60000, 20);
    int32_t code = -1;
    std::thread starter([&] {
        try {
            server.EnsureRunning();
        } catch (const Agent::AgentLaunchException& e) {
            code = e.Code();
        }
    });
    // Holds Shutdown back until the Agent has been asked at least once, so that it meets a start
    // that is really waiting. It gives up after about ten seconds.
    for (int i = 0; i < 1000 && Log().find("/agent") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t before = Quillmar::Time::MonotonicMilliseconds();
    server.Shutdown();
    starter.join();
    EXPECT_LT(Quillmar::Time::MonotonicMilliseconds() - before, 30000u);
    // Safe to read without a lock, as the thread that writes it has been joined. It would still be
    // -1 had the start returned without an exception.
    EXPECT_EQ(code, Agent::AGENT_START_NO_ANSWER);
    if (server.Process().LaunchedPid() > 0) m_started.push_back(server.Process().LaunchedPid());
    EXPECT_EQ(Log().find("DELETE"), std::string::npos) << "no port was known, nothing to say goodbye to";
}

TEST_F(AgentServerTest, AfterShutdownNothingIsLaunched) {
    Install();
    Agent::AgentServer server(SetupPath(), "enUS", "default", Transport::CURL, "");
    server.Shutdown();  // port 0: nothing to say goodbye to
    // Whether EnsureRunning throws or returns after a shutdown is left open here. What counts is
    // the missing Agent.dat, which a launched Agent would have written.
    try {
        server.EnsureRunning();
        Started(server);
    } catch (const Agent::AgentLaunchException&) {
    }
    EXPECT_FALSE(fs::exists(AgentFile("Agent.dat")));
}

TEST_F(AgentServerTest, FindsTheAgentAndItsPort) {
    Agent::AgentProcess process(SetupPath(), "enUS", "", Agent::AGENT_CHANNEL_DEFAULT);
    char path[520];
    EXPECT_FALSE(process.FindAgentExecutable(path, sizeof path));
    // With no Agent.dat to read, the port is the default 1120.
    EXPECT_EQ(process.ReadAgentPort(), 1120u);
    // The search looks only for the file and does not check a signature, so one byte of content
    // will do.
    testkit::WriteFile(AgentPath(), "x");
    ASSERT_TRUE(process.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), AgentPath());

    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 77x" gives 77. An empty file counts as a missing one and gives the default. Text without a
    // number, a negative number and one above 65535 give 0.
    const struct {
        const char* text;
        uint32_t port;
    } ports[] = {{"1234\n", 1234}, {"  77x", 77}, {"", 1120}, {"abc", 0}, {"-5", 0}, {"70000", 0}};
    for (const auto& c : ports) {
        testkit::WriteFile(AgentFile("Agent.dat"), c.text);
        EXPECT_EQ(process.ReadAgentPort(), c.port) << c.text;
    }
    fs::remove(AgentFile("Agent.dat"));
    EXPECT_EQ(process.ReadAgentPort(), 1120u);

    // From a program inside the install's own folders, and from the path itself when it is no file.
    Agent::AgentProcess inside(m_root / "Apps/LUMENHALL/Thornvale/Setup.exe", "enUS", "", 1);
    ASSERT_TRUE(inside.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), AgentPath());
    Agent::AgentProcess folder(m_root.Path(), "enUS", "", 1);
    ASSERT_TRUE(folder.FindAgentExecutable(path, sizeof path));

    // The override file beside the program: agentdir first, then vorndir.
    fs::create_directories(m_root / "dev/Agent");
    testkit::WriteFile(m_root / "dev/Agent/Agent.exe", "x");
    // The override wins although the install's own Agent is still there. vorndir names the folder
    // above Agent, and both the unknown first line and the carriage return at the end have to be
    // ignored.
    testkit::WriteFile(m_root / "Setup.DEBUG", "x=1\nvorndir=" + (m_root / "dev") + "\r\n");
    ASSERT_TRUE(process.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "dev/Agent/Agent.exe");
    // An agentdir without an Agent in it does not end the search; vorndir is tried next.
    testkit::WriteFile(m_root / "Setup.DEBUG",
                       "agentdir=" + (m_root / "nowhere") + "\nvorndir=" + (m_root / "dev"));
    ASSERT_TRUE(process.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "dev/Agent/Agent.exe");
    // Unlike vorndir, agentdir names the folder that holds Agent.exe itself.
    testkit::WriteFile(m_root / "Setup.DEBUG", "agentdir=" + (m_root / "dev/Agent"));
    ASSERT_TRUE(process.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "dev/Agent/Agent.exe");
    // The path does not fit into ten bytes. The search then reports failure instead of handing
    // back a shortened path.
    EXPECT_FALSE(process.FindAgentExecutable(path, 10));

    // Neither: the shared application-data folder.
    fs::remove(m_root / "Setup.DEBUG");
    // With the override and the install's own Agent both gone, the shared folder is the last place
    // looked at, and the search fails until something is there.
    fs::remove(AgentPath());
    EXPECT_FALSE(process.FindAgentExecutable(path, sizeof path));
    fs::create_directories(m_root / "common/Lumenhall/Agent");
    testkit::WriteFile(m_root / "common/Lumenhall/Agent/Agent.exe", "x");
    ASSERT_TRUE(process.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "common/Lumenhall/Agent/Agent.exe");
}

// Run as root, the Agent is the one the program installed: an override file and an install beside the
// program, which whoever may write there could have put (an older signed Agent), are not looked at.
TEST_F(AgentServerTest, ARootRunTakesOnlyTheInstalledAgent) {
    testkit::WriteFile(AgentPath(), "x");
    fs::create_directories(m_root / "dev/Agent");
    testkit::WriteFile(m_root / "dev/Agent/Agent.exe", "x");
    testkit::WriteFile(m_root / "Setup.DEBUG",
                       "agentdir=" + (m_root / "dev/Agent") + "\nvorndir=" + (m_root / "dev"));
    fs::create_directories(m_root / "common/Lumenhall/Agent");
    testkit::WriteFile(m_root / "common/Lumenhall/Agent/Agent.exe", "x");
    const std::string installed = m_root / "installed/Agent/Agent.exe";
    // Replaces the test for administrator rights, so both kinds of run can be tried whoever runs
    // the tests.
    qp::SetAdministratorTestForTesting([] { return true; });
    char path[520];
    // Built without an installed path, so a root run goes straight to the shared folder, past the
    // override and the Agent beside the program.
    Agent::AgentProcess unnamed(SetupPath(), "enUS", "", 1);
    ASSERT_TRUE(unnamed.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "common/Lumenhall/Agent/Agent.exe");
    // The last argument names the installed Agent. For a root run it is the one place looked at,
    // even while the shared folder holds an Agent.
    Agent::AgentProcess named(SetupPath(), "enUS", "", 1, installed);
    EXPECT_FALSE(named.FindAgentExecutable(path, sizeof path));  // not there: no other is taken
    EXPECT_EQ(named.ReadAgentPort(), 1120u);
    fs::create_directories(m_root / "installed/Agent");
    testkit::WriteFile(installed, "x");
    ASSERT_TRUE(named.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), installed);
    // The same files for a user's run: the override file decides.
    qp::SetAdministratorTestForTesting([] { return false; });
    ASSERT_TRUE(named.FindAgentExecutable(path, sizeof path));
    EXPECT_EQ(std::string(path), m_root / "dev/Agent/Agent.exe");
}

TEST(AgentServerTextTest, PipeNamesChannelsAndTheFirstReply) {
    // A drive letter and its colon are dropped. Slashes are turned into backslashes in a path that
    // has no drive, while after a drive they stay as they were, as the third row shows.
    const struct {
        const char* path;
        bool withPort;
        const char* name;
    } pipes[] = {
        {"C:\\ProgramData\\Lumenhall\\Agent\\Agent.exe", true,
         "\\\\.\\pipe\\ProgramData\\Lumenhall\\Agent\\Agent.exe.1120.pipe"},
        {"C:\\ProgramData\\Lumenhall\\Agent\\Agent.exe", false,
         "\\\\.\\pipe\\ProgramData\\Lumenhall\\Agent\\Agent.exe.pipe"},
        {"C:/x/Agent.exe", false, "\\\\.\\pipe/x/Agent.exe.pipe"},
        {"/home/u/Agent/Agent.exe", true, "\\\\.\\pipe\\home\\u\\Agent\\Agent.exe.1120.pipe"},
    };
    for (const auto& c : pipes) {
        std::string name;
        Agent::AgentServer::BuildPipeName(name, c.path, 1120, c.withPort);
        EXPECT_EQ(name, c.name) << c.path;
    }

    // Letter case does not matter, but the whole name must match: "defaults" is not "default". Any
    // name that is not known gives the retail channel.
    const struct {
        const char* name;
        Agent::AgentChannel channel;
    } channels[] = {{"default", Agent::AGENT_CHANNEL_DEFAULT}, {"BETA", Agent::AGENT_CHANNEL_BETA},
                    {"Ptr", Agent::AGENT_CHANNEL_PTR},         {"", Agent::AGENT_CHANNEL_RETAIL},
                    {"retail", Agent::AGENT_CHANNEL_RETAIL},   {"defaults", Agent::AGENT_CHANNEL_RETAIL}};
    for (const auto& c : channels) EXPECT_EQ(Agent::ChannelFromName(c.name), c.channel) << c.name;

    // Every layout of the same members reads the same.
    const std::string key(32, 'k');
    // The same five members with tabs, without blanks, with single blanks, and in reverse order
    // with stray blanks and line ends. The first writes the pid as 1234.000000, which must still
    // read as the whole number 1234.
    const char* const layouts[] = {
        "{\n\t\"version\" : \"1.2.3\",\n\t\"pid\" : 1234.000000,\n\t\"user_id\" : \"S-1-5-21\",\n\t"
        "\"authorization\" : \"KEY\",\n\t\"session\" : \"s-1\"\n}",
        "{\"version\":\"1.2.3\",\"pid\":1234,\"user_id\":\"S-1-5-21\",\"authorization\":\"KEY\",\"session\":"
        "\"s-1\"}",
        "{\"version\": \"1.2.3\", \"pid\": 1234, \"user_id\": \"S-1-5-21\", \"authorization\": \"KEY\", "
        "\"session\": \"s-1\"}",
        "\r\n{ \"session\"\t:\"s-1\" ,\"authorization\":\r\n\"KEY\",\"user_id\" :\"S-1-5-21\",\"pid\":1234 ,"
        "\"version\"   :   \"1.2.3\" }\n",
    };
    // Taken as a copy, since the key is put in the place of KEY before the text is parsed.
    for (std::string text : layouts) {
        text.replace(text.find("KEY"), 3, key);
        Agent::FirstReply reply;
        ASSERT_TRUE(Agent::ReadFirstReply(text, reply)) << text;
        EXPECT_TRUE(reply.hasVersion && reply.hasPid && reply.hasUserId && reply.hasKey && reply.hasSession)
            << text;
        EXPECT_EQ(reply.version, "1.2.3") << text;
        EXPECT_EQ(reply.pid, 1234) << text;
        EXPECT_EQ(reply.userId, "S-1-5-21") << text;
        EXPECT_EQ(reply.key, key) << text;
        EXPECT_EQ(reply.session, "s-1") << text;
    }

    // A member that cannot be used is left out, and the reply as a whole still reads. A version of
    // 31 characters is kept and one of 32 dropped; a version that is a number counts as absent,
    // and so does "Version", as names are matched by exact case.
    const struct {
        const char* text;
        const char* version;  // null: absent
        bool hasPid;
        // A fraction is cut off, so 12.9 gives 12, and 99999999999 is held at the largest 32-bit
        // value, 2147483647. A pid written as a string is not taken.
        int32_t pid;
        // The key of 33 characters is dropped as too long, while an empty key still counts as
        // present.
        bool hasKey;
    } cases[] = {
        {"{\"version\": \"0123456789012345678901234567890\", \"pid\": -5}", "0123456789012345678901234567890",
         true, -5, false},
        {"{\"version\": \"01234567890123456789012345678901\", \"pid\": 12.9}", nullptr, true, 12, false},
        {"{\"version\": \"a\\\"b\", \"pid\": 99999999999}", "a\"b", true, 2147483647, false},
        {"{\"Version\": \"1\", \"pid\": \"7\"}", nullptr, false, -1, false},
        {"{\"version\": 1, \"pid\": 7, \"authorization\": \"012345678901234567890123456789012\"}", nullptr,
         true, 7, false},
        {"{\"version\": \"1\", \"authorization\": \"\"}", "1", false, -1, true},
    };
    for (const auto& c : cases) {
        Agent::FirstReply reply;
        ASSERT_TRUE(Agent::ReadFirstReply(c.text, reply)) << c.text;
        EXPECT_EQ(reply.hasVersion, c.version != nullptr) << c.text;
        EXPECT_EQ(reply.version, c.version ? c.version : "") << c.text;
        EXPECT_EQ(reply.hasPid, c.hasPid) << c.text;
        if (c.hasPid) {
            EXPECT_EQ(reply.pid, c.pid) << c.text;
        }
        EXPECT_EQ(reply.hasKey, c.hasKey) << c.text;
        EXPECT_FALSE(reply.hasUserId || reply.hasSession) << c.text;
    }
    // Here the text itself is at fault: it is empty, not an object, or breaks off in the middle.
    // The whole read fails, and no version may be left behind from the part already seen.
    for (const char* text : {"", "[1]", "{\"version\": \"open", "{\"version\""}) {
        Agent::FirstReply reply;
        EXPECT_FALSE(Agent::ReadFirstReply(text, reply)) << text;
        EXPECT_FALSE(reply.hasVersion) << text;
    }
}

}  // namespace
