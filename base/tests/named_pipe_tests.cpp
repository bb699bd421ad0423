/*
 * Runs the pipe client against a real server process, a Python script started from a temporary
 * directory that also serves as the runtime directory. A test starts the server, waits for its
 * ready file and then calls RunClient with a RecordingDispatcher. The client takes requests from
 * the dispatcher while it wants to continue, and hands back each reply in one or more pieces. The
 * recorded pieces, replies and log lines are then compared, together with a result of 0 or -1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/NamedPipe.h"
#include "testkit/testkit.h"

namespace {

// The setpriv arguments in the last test spell out the same number, so both have to change
// together.
constexpr uint32_t kNobody = 65534;

// The period of 251 does not divide the 16384-byte read buffer: the second piece starts at value
// 69, not 0, so repeated or swapped pieces change the text.
std::string Pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// Plays the caller's side of an exchange: it serves requests from a queue and records what the
// client reports, for the test to compare afterwards.
class RecordingDispatcher : public Quillmar::NamedPipe::Dispatcher {
public:
    RecordingDispatcher(std::string name, std::deque<std::string> requests)
        : m_name(std::move(name)), m_requests(std::move(requests)) {}

    void OnRead(const char* data, uint32_t size, bool complete) override {
        m_pieces.emplace_back(size, complete);
        m_current.append(data, size);
        // Pieces are joined until the one marked complete, which closes the reply. An empty reply
        // is a single piece of size 0 with the mark set, and is stored as an empty text.
        if (complete) {
            m_replies.push_back(m_current);
            m_current.clear();
        }
    }
    void GetRequest(std::string& out) override {
        ++m_requestsTaken;
        // front() needs a non-empty queue, so the client must have asked ShouldContinue before it
        // takes a request.
        out = m_requests.front();
        m_requests.pop_front();
    }
    bool ShouldContinue() override { return !m_requests.empty(); }
    const char* GetPipeName() override { return m_name.c_str(); }
    void Log(const char* format, ...) override {
        char line[1024];
        va_list args;
        va_start(args, format);
        // A line longer than 1023 characters is cut here.
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        m_log.push_back(line);
    }
    int GetServerProcessId() override { return m_serverPid; }

    std::string m_name;
    std::deque<std::string> m_requests;
    int m_requestsTaken = 0;
    // With 0 an exchange succeeds whatever process serves the pipe; another value has to be the
    // server's process id.
    int m_serverPid = 0;
    std::vector<std::pair<uint32_t, bool>> m_pieces;
    std::vector<std::string> m_replies;
    std::string m_current;
    std::vector<std::string> m_log;
};

class NamedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // A null pointer records that the variable was not set, which differs from an empty value
        // and makes TearDown remove it again.
        m_oldRuntime = old ? std::make_unique<std::string>(old) : nullptr;
        // Lets the client look for its pipes in the temporary directory, where the server opens
        // "Agent". It must be set before RunClient is called.
        setenv("XDG_RUNTIME_DIR", m_dir.Path().c_str(), 1);
        // The server runs from a copy, beside the module it imports, that a server of another user can read too.
        std::filesystem::copy_file(std::string(VORN_TEST_DIR) + "/tests/pipe_server.py",
                                   m_dir / "pipe_server.py");
        std::filesystem::copy_file(std::string(VORN_SOURCE_DIR) + "/tools/testkit/pipe_messages.py",
                                   m_dir / "pipe_messages.py");
    }
    void TearDown() override {
        // The server goes first, while the directory it works in still exists.
        m_server.reset();
        if (m_oldRuntime) {
            setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    // Starts the server of pipe "Agent" in mode, as uid when given, and waits until it listens.
    void StartServer(const std::string& mode, const std::vector<std::string>& asUser = {}) {
        // The words in asUser come before the interpreter, so a command such as setpriv starts it
        // under another user.
        std::vector<std::string> argv = asUser;
        for (const std::string& arg : {std::string(testkit::Python()), m_dir / "pipe_server.py",
                                       m_dir / "Agent", mode, m_dir / "ready"}) {
            argv.push_back(arg);
        }
        m_server = std::make_unique<testkit::Process>(argv, m_dir / "server.log");
        // Waits up to 1000 times 10 ms, about ten seconds. A server that ends early stops the wait
        // at once, and its log becomes the failure message.
        for (int i = 0; i < 1000 && !std::filesystem::exists(m_dir / "ready"); ++i) {
            ASSERT_TRUE(m_server->Running()) << testkit::ReadFile(m_dir / "server.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(m_dir / "ready")) << testkit::ReadFile(m_dir / "server.log");
    }

    testkit::TempDir m_dir;
    std::unique_ptr<std::string> m_oldRuntime;
    std::unique_ptr<testkit::Process> m_server;
};

TEST_F(NamedPipe, RepliesArriveInPiecesOfTheReadBuffer) {
    StartServer("serve");
    // The name is given here in its full Windows form and in the other tests as plain "Agent";
    // both reach the same server.
    RecordingDispatcher d("\\\\.\\pipe\\Agent", {"16384", "16385", "0", "nul:5", "40000"});
    ASSERT_EQ(Quillmar::NamedPipe::RunClient(&d), 0) << (d.m_log.empty() ? "" : d.m_log[0]);
    // A reply of exactly 16384 bytes is one complete piece with no empty one after it. 16385
    // splits into 16384 and 1, and 40000 into 16384, 16384 and 7232.
    std::vector<std::pair<uint32_t, bool>> pieces = {{16384, true},  {16384, false}, {1, true},
                                                     {0, true},      {5, true},      {16384, false},
                                                     {16384, false}, {7232, true}};
    EXPECT_EQ(d.m_pieces, pieces);
    std::vector<std::string> replies = {Pattern(16384), Pattern(16385), "", Pattern(5), Pattern(40000)};
    EXPECT_EQ(d.m_replies, replies);
    EXPECT_TRUE(d.m_log.empty());
}

TEST_F(NamedPipe, FailuresEndTheExchangeWithOneLine) {
    // On Linux error 32 is EPIPE and 104 is ECONNRESET. Each failing case has a second request
    // queued, and the count of 1 shows that the client does not go on to it.
    struct Case {
        std::deque<std::string> requests;
        std::string line;
        int requestsTaken;
    } cases[] = {
        {{"close", "1"}, "Read from pipe (Agent) failed. Last error: 32\n", 1},
        {{"cut", "1"}, "Read from pipe (Agent) failed. Last error: 104\n", 1},
        {{}, "", 0},  // nothing to do: no request is written
    };
    StartServer("serve");
    for (const Case& c : cases) {
        RecordingDispatcher d("Agent", c.requests);
        EXPECT_EQ(Quillmar::NamedPipe::RunClient(&d), -1);
        EXPECT_EQ(d.m_log, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(d.m_requestsTaken, c.requestsTaken);
    }
    // Nothing listens under this name, so opening it fails with 2, which is ENOENT.
    RecordingDispatcher missing("Nobody", {"1"});
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&missing), -1);
    EXPECT_EQ(missing.m_log, std::vector<std::string>{"Could not open pipe (Nobody). Last error: 2\n"});

    // A name of kMaxPipeName characters is already too long. This case is logged and then thrown,
    // where the others return -1.
    RecordingDispatcher tooLong(std::string(Quillmar::NamedPipe::kMaxPipeName, 'p'), {"1"});
    EXPECT_THROW(Quillmar::NamedPipe::RunClient(&tooLong), std::runtime_error);
    ASSERT_EQ(tooLong.m_log.size(), 1u);
    // Only the start of the line is compared: rfind with position 0 is a prefix test.
    EXPECT_EQ(tooLong.m_log[0].rfind("Unable to convert pipename (ppp", 0), 0u);
}

TEST_F(NamedPipe, BusyPipeIsWaitedFor) {
    StartServer("busy:300");
    RecordingDispatcher d("Agent", {"3"});
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&d), 0);
    EXPECT_EQ(d.m_replies, std::vector<std::string>{Pattern(3)});
}

TEST_F(NamedPipe, PipeThatStaysBusyTimesOut) {
    StartServer("busy:-1");
    RecordingDispatcher d("Agent", {"3"});
    // The second argument limits the wait for the pipe. No request may be taken before the pipe is
    // open, or it would be lost with the timeout.
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&d, 200), -1);
    EXPECT_EQ(d.m_log, std::vector<std::string>{"Could not open pipe (Agent): 20 second wait timed out.\n"});
    EXPECT_EQ(d.m_requestsTaken, 0);
}

TEST_F(NamedPipe, ServerMustBeTheExpectedProcess) {
    StartServer("serve");
    RecordingDispatcher other("Agent", {"1"});
    // One more than the server's id cannot be the server, so the client must refuse with 13,
    // EACCES, although the pipe itself works.
    other.m_serverPid = m_server->Pid() + 1;
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&other), -1);
    EXPECT_EQ(other.m_log, std::vector<std::string>{"Could not open pipe (Agent). Last error: 13\n"});
    RecordingDispatcher launched("Agent", {"1"});
    launched.m_serverPid = m_server->Pid();
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&launched), 0);
}

TEST_F(NamedPipe, ServerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
    // The other user needs to own the directory to create the pipe and the ready file in it; the
    // test, as root, can still read everything.
    ASSERT_EQ(chown(m_dir.Path().c_str(), kNobody, kNobody), 0);
    StartServer("serve", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    RecordingDispatcher d("Agent", {"1"});
    EXPECT_EQ(Quillmar::NamedPipe::RunClient(&d), -1);
    EXPECT_EQ(d.m_log, std::vector<std::string>{"Could not open pipe (Agent). Last error: 13\n"});
    // The refusal has to come before a request is taken, so that nothing is sent to a server of
    // another user.
    EXPECT_EQ(d.m_requestsTaken, 0);
}

}  // namespace
