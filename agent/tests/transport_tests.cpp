/*
 * Runs Transport's HTTP and named-pipe sending against peer processes started from tests/peer.py
 * and checks both what the caller gets back and what reached the other side. HttpPeer and PipePeer
 * launch a peer, wait until it can be reached and read its log through Logged. A test that
 * exchanges messages starts its peers, fills a request with AgentRequest, sends it through
 * Dispatch or one transport's own function, then compares the result, the flags left on the
 * request and the peer's log. A peer object must live until its log has been read, as the log lies
 * in a folder it owns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/Transport.h"
#include "basetest/LogCapture.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "testkit/testkit.h"
#include "transport_limits.h"

namespace {

using agent_test::ScopedTransportLimits;

const std::string kPeer = std::string(VORN_TEST_DIR) + "/tests/peer.py";

// Takes two digits at a time, so "7b7d" becomes the two characters {}. A single digit left at the
// end is dropped by the i + 1 test, and a pair that does not begin as a number makes std::stoi
// throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The values of one field ("head", "body", "message") of each JSON line a peer logged, decoded.
std::vector<std::string> Logged(const std::string& log, const std::string& field) {
    std::vector<std::string> out;
    // A log file that does not exist yet counts as one without records, so callers can ask for an
    // empty log before the peer has written anything.
    std::string text = std::filesystem::exists(log) ? testkit::ReadFile(log) : "";
    // Matched as plain text, not parsed: the peer has to write exactly one space after the colon,
    // or nothing is found.
    const std::string key = "\"" + field + "\": \"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t start = at + key.size();
        // Hex digits need no JSON escapes, so the next quote is the end of the value.
        out.push_back(FromHex(text.substr(start, text.find('"', start) - start)));
    }
    return out;
}

// The request lines and header lines of an HTTP head, in order.
std::vector<std::string> Lines(const std::string& head) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2)
        out.push_back(head.substr(start, end - start));
    // What follows the last CRLF is added too, even when empty. The result therefore has at least
    // one element, and lines[0] exists even for an empty head.
    out.push_back(head.substr(start));
    return out;
}

// The comparison is case-sensitive and starts at the first character; a line shorter than prefix
// does not match. An empty prefix would match the first line, whatever it holds.
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// A peer.py process speaking HTTP on a free local port. m_dir is declared before m_process, so the
// process object is destroyed before the folder that holds its log and output.
class HttpPeer {
public:
    explicit HttpPeer(const std::vector<std::string>& options = {}) : m_port(testkit::FreePort()) {
        std::vector<std::string> argv{testkit::Python(), kPeer, "http", std::to_string(m_port),
                                      m_dir / "log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = std::make_unique<testkit::Process>(argv, m_dir / "out");
        // A peer that did not come up is reported together with its own output; the test then goes
        // on, so its later checks fail as well.
        EXPECT_TRUE(testkit::WaitForPort(m_port)) << testkit::ReadFile(m_dir / "out");
    }
    uint16_t Port() const { return m_port; }
    int Pid() const { return m_process->Pid(); }
    // Heads and Bodies read the log anew on each call, so they show what the peer had recorded at
    // that moment. Take them after the exchange has ended.
    std::vector<std::string> Heads() const { return Logged(m_dir / "log", "head"); }
    std::vector<std::string> Bodies() const { return Logged(m_dir / "log", "body"); }

private:
    testkit::TempDir m_dir;
    uint16_t m_port;
    std::unique_ptr<testkit::Process> m_process;
};

// A pipe that answers every message with reply (or as how says, see peer.py); the pipe's name is
// "\\.\pipe\" + name. options are peer.py's further ones.
class PipePeer {
public:
    PipePeer(const std::string& name, const std::string& reply, const std::string& how = "",
             const std::string& acceptor = "", const std::vector<std::string>& options = {})
        : m_name("\\\\.\\pipe\\" + name) {
        std::string socket;
        EXPECT_TRUE(platform::PipeSocketPath(m_name, &socket));
        // A socket file left from an earlier run would end the wait below before this peer
        // listens.
        std::filesystem::remove(socket);
        // The reply travels in a file because it may contain NUL bytes, which a command-line
        // argument cannot carry. The peer gets "@" and the file's path instead.
        testkit::WriteFile(m_dir / "reply", reply);
        std::vector<std::string> argv{testkit::Python(),      kPeer, "pipe", socket, m_dir / "log",
                                      "@" + (m_dir / "reply")};
        if (!how.empty()) argv.insert(argv.end(), {"--answer", how});
        if (!acceptor.empty()) argv.insert(argv.end(), {"--acceptor", acceptor});
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = std::make_unique<testkit::Process>(argv, m_dir / "out");
        // The socket file's appearance is taken as the sign that the peer is up. 500 rounds of 10
        // ms give it about five seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(std::filesystem::exists(socket)) << testkit::ReadFile(m_dir / "out");
    }
    const std::string& Name() const { return m_name; }
    int Pid() const { return m_process->Pid(); }
    std::vector<std::string> Messages() const { return Logged(m_dir / "log", "message"); }

private:
    // Declared before m_process for the same reason as in HttpPeer: the folder has to outlast the
    // process object.
    testkit::TempDir m_dir;
    std::string m_name;
    std::unique_ptr<testkit::Process> m_process;
};

// The process id keeps test programs running at the same time apart, and the counter, shared by
// all values of what, keeps names within one program apart. The counter has no lock, so call this
// from one thread only.
std::string Unique(const char* what) {
    static int counter = 0;
    return std::string("vorn-agent-test-") + what + "-" + std::to_string(platform::OwnProcessId()) + "-" +
           std::to_string(++counter);
}

// Fills in what the tests have in common; the transport, the pipe names, the body and the server's
// pid are left as Request sets them. The checks of sent bytes repeat both header values literally,
// so a change here has to be made there as well.
Agent::Request AgentRequest(const char* method, const char* path, uint16_t port) {
    Agent::Request request;
    request.m_method = method;
    request.m_path = path;
    request.m_host = Agent::kAgentHost;
    request.m_port = port;
    request.m_headers["pid"] = "4321";
    request.m_headers["Authorization"] = "0123456789abcdef0123456789abcdef";
    return request;
}

TEST(AgentTransportTest, HttpRequestAsSent) {
    // One peer takes all three requests one after the other, and its log is read after the loop,
    // so entry i of the log belongs to cases[i].
    HttpPeer peer({"--body", "{\"a\": 1}"});
    const std::string body = "{\"opt_in_feedback\" : true}";
    struct {
        const char* method;
        const char* path;
        bool withBody;
    } cases[] = {{"GET", "/agent", false}, {"POST", "/game/wow", true}, {"DELETE", "/agent", false}};
    for (const auto& c : cases) {
        Agent::Request request = AgentRequest(c.method, c.path, peer.Port());
        if (c.withBody) {
            request.m_body = body.data();
            request.m_bodyLength = static_cast<uint32_t>(body.size());
        }
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED) << c.method;
        EXPECT_EQ(response.m_status, 200u);
        EXPECT_EQ(response.BodyText(), "{\"a\": 1}");
    }
    std::vector<std::string> heads = peer.Heads(), bodies = peer.Bodies();
    ASSERT_EQ(heads.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> lines = Lines(heads[i]);
        EXPECT_EQ(lines[0], std::string(cases[i].method) + " " + cases[i].path + " HTTP/1.1");
        EXPECT_TRUE(HasLine(lines, "User-Agent: cindral-agent/1.0"));
        // The header map's byte order: "Authorization" before "pid", then the content type.
        std::vector<std::string> ours;
        for (const std::string& line : lines)
            if (line.rfind("Authorization:", 0) == 0 || line.rfind("pid:", 0) == 0 ||
                line.rfind("Content-Type:", 0) == 0)
                ours.push_back(line);
        // In ASCII 'A' is 65 and 'p' is 112, hence this order although the request was given pid
        // first. The content type is expected only where a body was set.
        std::vector<std::string> expected{"Authorization: 0123456789abcdef0123456789abcdef", "pid: 4321"};
        if (cases[i].withBody) expected.push_back("Content-Type: text/plain");
        EXPECT_EQ(ours, expected) << heads[i];
        EXPECT_EQ(bodies[i], cases[i].withBody ? body : "");
    }
}

TEST(AgentTransportTest, HttpAttemptsStatusesAndFailures) {
    {
        // Closed unanswered after the request went out: the Agent may have acted on it, so it is that
        // request's failure, not sent a second time.
        HttpPeer peer({"--drop", "2", "--body", "third"});
        Agent::Request request = AgentRequest("POST", "/install", peer.Port());
        Agent::Response response;
        // The peer drops two requests. This call uses up the first and the Dispatch below the
        // second; had either sent its request again, a third one would have been answered with
        // "third" and Dispatch would have reported a delivery.
        EXPECT_NE(Transport::SendCurl(request, response), 0);
        EXPECT_TRUE(request.m_sent);
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_UNANSWERED);
        EXPECT_EQ(peer.Heads().size(), 2u);
    }
    {
        // An error status is a delivered reply.
        HttpPeer peer({"--status", "404", "--body", "{}"});
        Agent::Request request = AgentRequest("GET", "/game/none", peer.Port());
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
        EXPECT_EQ(response.m_status, 404u);
    }
    {
        // A redirect is answered as it stands, never followed.
        HttpPeer peer({"--status", "302"});
        Agent::Request request = AgentRequest("GET", "/agent", peer.Port());
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
        EXPECT_EQ(response.m_status, 302u);
        EXPECT_EQ(peer.Heads().size(), 1u);
    }
    // Nobody listening: failed; a mode outside the four sends nothing.
    Agent::Request refused = AgentRequest("GET", "/agent", testkit::FreePort());
    Agent::Response response;
    EXPECT_EQ(Transport::Dispatch(refused, response), Transport::DISPATCH_FAILED);
    // This is what separates FAILED from UNANSWERED: the request never went out, so trying it
    // another way cannot make the Agent act twice.
    EXPECT_FALSE(refused.m_sent);
    for (int mode : {7, -1}) {
        refused.m_transport = mode;
        EXPECT_EQ(Transport::Dispatch(refused, response), Transport::DISPATCH_BAD_MODE);
    }
}

// GetUrl joins host, port and path, and returns an empty string for parts it refuses. A path
// starting with "@" would turn the host and port before it into user info and name another host; a
// line break would add a header. A path with two leading slashes is kept, since after the port it
// is still only a path. The row without a host shows that a full URL given as the path does not
// make up for it.
TEST(AgentTransportTest, UrlsComeFromTheirParts) {
    const struct {
        const char* host;
        const char* path;
        const char* url;
    } cases[] = {
        {"127.0.0.1", "/agent", "http://127.0.0.1:1120/agent"},
        {"127.0.0.1", "/game/a%2Fb?x=1", "http://127.0.0.1:1120/game/a%2Fb?x=1"},
        {"127.0.0.1", "//evil.example/x", "http://127.0.0.1:1120//evil.example/x"},
        {"127.0.0.1", "http://evil.example/", ""},
        {"127.0.0.1", "@evil.example/", ""},
        {"127.0.0.1", "/a b", ""},
        {"127.0.0.1", "/a\r\nHost: x", ""},
        {"127.0.0.1", "/a#frag", ""},
        {nullptr, "http://127.0.0.1:1120/agent", ""},
    };
    for (const auto& c : cases) {
        Agent::Request request;
        request.m_host = c.host;
        request.m_port = 1120;
        request.m_path = c.path;
        EXPECT_STREQ(request.GetUrl(), c.url) << c.path;
        Agent::Response response;
        // Only refused rows are sent, and the sending has to fail too. The accepted ones are
        // compared as text, because this test starts no peer on port 1120.
        if (!c.url[0]) {
            EXPECT_NE(Transport::SendCurl(request, response), 0) << c.path;
        }
    }
}

TEST(AgentTransportTest, TheKeyGoesOnlyToTheAgentsAddress) {
    HttpPeer peer;
    Agent::Request request = AgentRequest("GET", "/agent", peer.Port());
    request.m_host = "localhost";  // resolved locally, but not the Agent's own address
    Agent::Response response;
    ASSERT_EQ(Transport::SendCurl(request, response), 0);
    std::vector<std::string> heads = peer.Heads();
    ASSERT_EQ(heads.size(), 1u);
    // The peer is reached all the same, and the pid header below arrives: only the key is held
    // back, not the request or its other headers.
    EXPECT_FALSE(HasLine(Lines(heads[0]), "Authorization:"));
    EXPECT_TRUE(HasLine(Lines(heads[0]), "pid: 4321"));
}

TEST(AgentTransportTest, ProxySettingsAreIgnored) {
    testkit::TempDir dir;
    const uint16_t proxyPort = testkit::FreePort();
    testkit::WriteFile(dir / "conf", "Port " + std::to_string(proxyPort) +
                                         "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + (dir / "log") +
                                         "\"\nLogLevel Info\nMaxClients 4\n");
    // The test needs the tinyproxy and curl programs on the machine; without them it fails instead
    // of being skipped.
    testkit::Process proxy({"tinyproxy", "-d", "-c", dir / "conf"}, dir / "out");
    ASSERT_TRUE(testkit::WaitForPort(proxyPort))
        << "tinyproxy did not start: " << testkit::ReadFile(dir / "out");
    HttpPeer peer;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // These variables change the whole test process, and the curl command below inherits them. The
    // peer and the proxy were started earlier and do not see them.
    for (const char* name : names) setenv(name, proxyUrl.c_str(), 1);
    // The proxy works for a client that uses it, so its log would show ours.
    testkit::CommandResult control = testkit::Run(
        {"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/control"});
    Agent::Request request = AgentRequest("GET", "/agent", peer.Port());
    Agent::Response response;
    const int result = Transport::SendCurl(request, response);
    // Cleared before the results are looked at, so that neither a failed check nor a later test in
    // this process runs with the proxy still set.
    for (const char* name : names) unsetenv(name);
    EXPECT_EQ(control.status, 0) << control.output;
    EXPECT_EQ(result, 0);
    const std::string log = testkit::ReadFile(dir / "log");
    EXPECT_NE(log.find("/control"), std::string::npos) << log;
    EXPECT_EQ(log.find("/agent"), std::string::npos) << log;
    // One request is the control that came through the proxy, the other is ours that came
    // directly.
    EXPECT_EQ(peer.Heads().size(), 2u);
}

TEST(AgentTransportTest, PipeMessageByteForByte) {
    // The length is given because the body has a NUL in the middle; without it the string would
    // end after the colon. Five characters, the NUL and four more make 10.
    const std::string body("{\"a\":\0\"b\"}", 10);
    Agent::Request request = AgentRequest("POST", "/game/wow", 0);
    request.m_body = body.data();
    request.m_bodyLength = static_cast<uint32_t>(body.size());
    std::string message;
    Transport::SerializeRequest(request, message);
    const std::string nul(1, '\0');
    // The layout is method, path, header block and body, each closed by a NUL. Each header is
    // name:value and a line feed, without a space after the colon. The body's own NUL is passed on
    // unchanged.
    EXPECT_EQ(message, "POST" + nul + "/game/wow" + nul +
                           "Authorization:0123456789abcdef0123456789abcdef\npid:4321\n" + nul + body + nul);
    Agent::Request empty = AgentRequest("GET", "/agent", 0);
    empty.m_headers.clear();
    // message still holds the first request here, so the comparison also shows that
    // SerializeRequest replaces the old text instead of adding to it.
    Transport::SerializeRequest(empty, message);
    // Empty parts keep their NUL: 3 for GET, 1, 6 for the path, then 3 for the ends of path,
    // headers and body make 13 bytes.
    EXPECT_EQ(message, std::string("GET\0/agent\0\0\0", 13));
}

TEST(AgentTransportTest, PipeReplies) {
    std::string big;
    for (int i = 0; i < 40000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    // A reply starts with its status in four bytes, lowest first: c8 00 00 00 is 200, and 94 01 00
    // 00 is 0x194, or 404. The rest is the body, from which one closing NUL is dropped, so "ab"
    // with two NULs keeps one. That literal is split before "ab" because the hex escape would
    // otherwise take both letters as further digits.
    const struct {
        const char* what;
        std::string reply;
        bool ok;
        uint32_t status;
        std::string body;
    } cases[] = {
        {"status only", std::string("\xc8\x00\x00\x00", 4), true, 200, ""},
        {"large, read in pieces", std::string("\x94\x01\x00\x00", 4) + big, true, 404, big},
        {"two NULs keep one",
         std::string("\xc8\x00\x00\x00"
                     "ab\0\0",
                     8),
         true, 200, std::string("ab\0", 3)},
        {"no whole status", std::string("\xc8\x00", 2), false, 0, ""},
        {"empty", "", false, 0, ""},
    };
    for (const auto& c : cases) {
        PipePeer peer(Unique("reply"), c.reply);
        Agent::Request request = AgentRequest("GET", "/game", 0);
        request.m_transport = Transport::NAMEDPIPE;
        request.m_pipeNameWithPort = peer.Name();
        request.m_pipeNameWithoutPort = peer.Name();
        Agent::Response response;
        EXPECT_EQ(Transport::SendNamedPipe(request, response), c.ok ? 0 : -1) << c.what;
        EXPECT_EQ(response.m_status, c.status) << c.what;
        EXPECT_EQ(request.m_replyMalformed, !c.ok) << c.what;  // a reply came, but it is none
        if (c.ok) {
            EXPECT_EQ(response.BodyText(), c.body) << c.what;
            std::string sent;
            Transport::SerializeRequest(request, sent);
            ASSERT_FALSE(peer.Messages().empty()) << c.what;
            EXPECT_EQ(peer.Messages()[0], sent) << c.what;
        }
    }
}

// A connection waits in the Agent's queue until someone accepts it. A child of another user that shares
// the Agent's listener and accepts it late gets nothing, the key least of all, over either transport; a
// child of our own user serves for its parent. Before the Agent's process is known (its keyless first
// query) the same holds of what can be checked without it: no byte to a connection another user holds.
TEST(AgentTransportTest, OnlyTheAgentOrAChildOfOurUserIsSentTheRequest) {
    const uint32_t own = platform::OwnRealUid();
    for (bool otherUser : {true, false}) {
        if (otherUser && own != 0) continue;  // only root can start a child of another user
        // The part before the colon is the user the accepting child runs as: either 65534 or our
        // own user.
        const std::string acceptor = (otherUser ? std::string("65534") : std::to_string(own)) + ":0.1";
        HttpPeer http({"--acceptor", acceptor, "--body", "{}"});
        PipePeer pipe(Unique("acceptor"), std::string("\xc8\x00\x00\x00{}", 6), "", acceptor);
        for (int32_t mode : {Transport::CURL, Transport::NAMEDPIPE}) {
            Agent::Request request = AgentRequest("POST", "/install", http.Port());
            request.m_transport = mode;
            request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = pipe.Name();
            // The two transports are served by separate processes, so the expected pid has to
            // follow the mode; with the other peer's pid the connection would not belong to the
            // process named here.
            request.m_serverPid = mode == Transport::CURL ? http.Pid() : pipe.Pid();
            Agent::Response response;
            EXPECT_EQ(Transport::Dispatch(request, response),
                      otherUser ? Transport::DISPATCH_FAILED : Transport::DISPATCH_DELIVERED)
                << otherUser << mode;
            EXPECT_EQ(request.m_sent, !otherUser) << mode;
            EXPECT_EQ(request.m_refused, otherUser) << mode;
        }
        // No m_serverPid is set and the key is taken out, which is the state of the first query,
        // made before the Agent's process is known.
        Agent::Request first = AgentRequest("GET", "/agent", http.Port());
        first.m_headers.erase("Authorization");
        Agent::Response response;
        EXPECT_EQ(Transport::Dispatch(first, response),
                  otherUser ? Transport::DISPATCH_FAILED : Transport::DISPATCH_DELIVERED)
            << otherUser;
        EXPECT_EQ(first.m_refused, otherUser);
        // With our own user, HTTP logged the POST of the loop and this GET, while the pipe logged
        // only its POST. With another user both logs must stay empty, as even a partial request
        // would be too much.
        EXPECT_EQ(http.Heads().size(), otherUser ? 0u : 2u);
        EXPECT_EQ(pipe.Messages().size(), otherUser ? 0u : 1u);
    }
}

// An Agent busy with other work takes a connection only after the check's wait: that attempt timed out,
// nothing was refused, and the next attempt is served, over either transport.
TEST(AgentTransportTest, ABusyAgentIsServedOnTheNextAttempt) {
    // The log is shared by the whole program; clearing it keeps lines of earlier tests out of the
    // text searches at the end.
    basetest::LogCapture::Global().Clear();
    HttpPeer http({"--busy", "6", "--body", "{}"});
    PipePeer pipe(Unique("busy"), std::string("\xc8\x00\x00\x00{}", 6), "", "", {"--busy", "6"});
    const struct {
        int32_t mode;
        int pid;
    } cases[] = {{Transport::CURL, http.Pid()}, {Transport::NAMEDPIPE, pipe.Pid()}};
    std::vector<std::thread> exchanges;
    for (const auto& c : cases) {
        // Both exchanges run at once so that their waits overlap. The case is copied into the
        // lambda, while the peers are used by reference, which holds because the threads are
        // joined before the peers go out of scope.
        exchanges.emplace_back([&http, &pipe, c] {
            Agent::Request request = AgentRequest("POST", "/install", http.Port());
            request.m_transport = c.mode;
            request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = pipe.Name();
            request.m_serverPid = c.pid;
            Agent::Response response;
            EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED) << c.mode;
            EXPECT_FALSE(request.m_refused) << c.mode;
            EXPECT_EQ(response.BodyText(), "{}") << c.mode;
        });
    }
    for (std::thread& exchange : exchanges) exchange.join();
    // One request each although more than one attempt was made: the attempt that timed out had
    // sent nothing.
    EXPECT_EQ(http.Heads().size(), 1u);
    EXPECT_EQ(pipe.Messages().size(), 1u);
    const std::string log = basetest::LogCapture::Global().Text();
    // Shows that an attempt really did time out. Without this, the test would also pass with a
    // peer that accepted at once.
    EXPECT_NE(log.find("was not accepted in time; trying again"), std::string::npos);
    EXPECT_EQ(log.find("Agent connection dropped"), std::string::npos) << log;
}

TEST(AgentTransportTest, PipeFallsBackToTheSecondNameAndBetweenTransports) {
    PipePeer peer(Unique("second"), std::string("\xc9\x00\x00\x00{}", 6));
    // The path to the reply has three steps: HTTP finds no listener, the first pipe name has
    // nobody behind it, and the second one answers with c9, which is 201.
    Agent::Request request = AgentRequest("GET", "/game", testkit::FreePort());  // HTTP refused
    request.m_transport = Transport::CURL_THEN_NAMEDPIPE;
    request.m_pipeNameWithPort = "\\\\.\\pipe\\" + Unique("nobody");
    request.m_pipeNameWithoutPort = peer.Name();
    Agent::Response response;
    EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_DELIVERED);
    EXPECT_EQ(response.m_status, 201u);
    EXPECT_EQ(response.BodyText(), "{}");
    EXPECT_TRUE(request.m_useSecondPipeName);
    EXPECT_EQ(peer.Messages().size(), 1u);

    // Both names dead and HTTP refused: the fallback mode fails as a whole.
    request.m_pipeNameWithoutPort = request.m_pipeNameWithPort;
    // The order is reversed as well, so HTTP is now the last resort. As no attempt could send
    // anything, the outcome is FAILED and not UNANSWERED.
    request.m_transport = Transport::NAMEDPIPE_THEN_CURL;
    EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_FAILED);
    // A name that does not fit is a failed attempt, not an exception.
    request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = std::string(400, 'n');
    EXPECT_EQ(Transport::SendNamedPipe(request, response), -1);
}

}  // namespace

namespace {

constexpr long kShortTotalMs = 500;
constexpr uint32_t kSmallCap = 64 * 1024;

// Uses the steady clock, which a change of the system time does not move. since must lie in the
// past, as a negative span would turn into a huge unsigned number.
uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - since)
                                     .count());
}

// Replies that never come or never end: each exchange ends once, within the time-out (well before the
// default one), holding no more than the cap, and the request is not sent again over either transport.
TEST(AgentTransportTest, SilentAndEndlessRepliesEndWithinTheLimits) {
    ScopedTransportLimits limits(kShortTotalMs, kSmallCap);
    const std::string body = "{\"uid\":\"wow\"}";
    for (const char* how : {"silent", "endless", "trickle", "huge"}) {
        HttpPeer http({"--answer", how});
        // This pipe would answer with status 200, so a switch to the second transport would show
        // twice: as DELIVERED and as a message in its log.
        PipePeer fallback(Unique("fallback"), std::string("\xc8\x00\x00\x00", 4));
        Agent::Request request = AgentRequest("POST", "/install", http.Port());
        request.m_body = body.data();
        request.m_bodyLength = static_cast<uint32_t>(body.size());
        request.m_transport = Transport::CURL_THEN_NAMEDPIPE;
        request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = fallback.Name();
        Agent::Response response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_UNANSWERED) << how;
        // Ten times 500 ms allows 5 seconds, which leaves room for a slow machine.
        EXPECT_LT(ElapsedMs(start), 10u * kShortTotalMs) << how;
        EXPECT_LE(response.m_body.Count(), kSmallCap) << how;
        EXPECT_EQ(http.Heads().size(), 1u) << how;
        EXPECT_TRUE(fallback.Messages().empty()) << how;
        // Too large is told apart from too late.
        const std::string which = how;
        EXPECT_EQ(request.m_replyTooLarge, which == "endless" || which == "huge") << how;

        PipePeer pipe(Unique("endless"), std::string("\xc8\x00\x00\x00", 4), how);
        request.m_transport = Transport::NAMEDPIPE;
        // The first name is dead on purpose, so the request has to move on to the second before it
        // is sent. That move is allowed because nothing had gone out yet.
        request.m_pipeNameWithPort = "\\\\.\\pipe\\" + Unique("nobody");
        request.m_pipeNameWithoutPort = pipe.Name();
        // Empties the body left from the HTTP exchange, so that the count below measures the
        // pipe's reply alone.
        response.Clear();
        const auto pipeStart = std::chrono::steady_clock::now();
        EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_UNANSWERED) << how;
        EXPECT_LT(ElapsedMs(pipeStart), 10u * kShortTotalMs) << how;
        EXPECT_LE(response.m_body.Count(), kSmallCap) << how;
        EXPECT_EQ(pipe.Messages().size(), 1u) << how;
        EXPECT_EQ(request.m_replyTooLarge, which != "silent") << how;  // each announces more than the cap
    }
}

// One body limit on either transport: a body of the limit's size arrives whole, in one piece however it
// was read (over the pipe also with the NUL that may end it), and one byte more is refused as too large.
TEST(AgentTransportTest, ALargeReplyUpToTheLimitArrivesWhole) {
    // Taken from a freshly made TransportLimits, that is from the defaults, not from the limits in
    // force. The check below pins it to 16 << 20, or 16,777,216 bytes.
    const uint32_t limit = Transport::TransportLimits().m_maxReplyBytes;
    ASSERT_EQ(limit, 16u << 20);
    ScopedTransportLimits limits(30000, limit);
    std::string body(limit + 1, '\0');
    // The pattern repeats every 23 letters. As 23 shares no factor with a power of two, a block
    // put down at an offset wrong by such a size changes the text.
    for (uint32_t i = 0; i <= limit; ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string fits = body.substr(0, limit);
    // The last two pipe rows are equally long, limit + 1 bytes. The one ending in NUL is taken,
    // because that NUL is dropped and leaves exactly the limit; the one ending in a letter is
    // refused.
    const struct {
        int32_t mode;
        std::string sent;  // the body as the peer sends it
        bool taken;
    } cases[] = {
        {Transport::CURL, fits, true},       {Transport::CURL, body, false},
        {Transport::NAMEDPIPE, fits, true},  {Transport::NAMEDPIPE, fits + std::string(1, '\0'), true},
        {Transport::NAMEDPIPE, body, false},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        testkit::WriteFile(dir / "body", c.sent);
        HttpPeer http({"--body-file", dir / "body"});
        // The four status bytes come on top of the body and do not count towards the limit.
        PipePeer pipe(Unique("large"), std::string("\xc8\x00\x00\x00", 4) + c.sent);
        Agent::Request request = AgentRequest("GET", "/game", http.Port());
        request.m_transport = c.mode;
        request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = pipe.Name();
        Agent::Response response;
        const size_t size = c.sent.size();
        ASSERT_EQ(Transport::Dispatch(request, response),
                  c.taken ? Transport::DISPATCH_DELIVERED : Transport::DISPATCH_UNANSWERED)
            << c.mode << " " << size;
        EXPECT_EQ(request.m_replyTooLarge, !c.taken) << c.mode << " " << size;
        if (c.taken) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the byte count and not two
            // strings of 16 MiB.
            EXPECT_TRUE(response.BodyText() == fits) << c.mode << ": " << response.m_body.Count() << " bytes";
        }
    }
}

// An answer that comes after the time-out: the request went out once, and neither another attempt nor
// the other transport sends it again.
TEST(AgentTransportTest, ARequestAnsweredTooLateIsNotSentAgain) {
    // The time-out of 300 ms has to stay below the delay of the late peers, or they would answer
    // in time and the test would prove nothing.
    ScopedTransportLimits limits(300, kSmallCap);
    const std::string ok("\xc8\x00\x00\x00{}", 6);
    HttpPeer late({"--answer", "late:1", "--body", "{}"});
    PipePeer pipe(Unique("answers"), ok);
    Agent::Request request = AgentRequest("POST", "/install", late.Port());
    request.m_transport = Transport::CURL_THEN_NAMEDPIPE;
    request.m_pipeNameWithPort = request.m_pipeNameWithoutPort = pipe.Name();
    Agent::Response response;
    // The pipe peer is ready to answer, so a second sending would end in DELIVERED instead.
    EXPECT_EQ(Transport::Dispatch(request, response), Transport::DISPATCH_UNANSWERED);
    EXPECT_EQ(late.Heads().size(), 1u);
    EXPECT_TRUE(pipe.Messages().empty());

    PipePeer latePipe(Unique("late"), ok, "late:1");
    HttpPeer answers({"--body", "{}"});
    Agent::Request second = AgentRequest("POST", "/install", answers.Port());
    second.m_transport = Transport::NAMEDPIPE_THEN_CURL;
    // Both names lead to the same late peer, so a try of the second name would show as a second
    // message in its log as well as in the flag.
    second.m_pipeNameWithPort = second.m_pipeNameWithoutPort = latePipe.Name();
    EXPECT_EQ(Transport::Dispatch(second, response), Transport::DISPATCH_UNANSWERED);
    EXPECT_EQ(latePipe.Messages().size(), 1u);
    EXPECT_FALSE(second.m_useSecondPipeName) << "the second pipe name was tried";
    // The other direction of the same rule: HTTP was ready to serve the request but must not see
    // it once the pipe had taken it.
    EXPECT_TRUE(answers.Heads().empty());
}

}  // namespace
