// The two ways a request reaches the local Agent: HTTP on 127.0.0.1 through libcurl, or one message
// over a named pipe named from the Agent's path. Every exchange is synchronous on the calling thread;
// nothing is kept between exchanges.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/InlineArray.h"
#include "base/NamedPipe.h"

namespace Agent {

// The only host the client talks to, and the only one that ever sees the Agent's key.
extern const char kAgentHost[];

struct Request {
    const char* m_method = "";
    const char* m_path = "";
    const char* m_host = nullptr;
    uint16_t m_port = 0;
    std::map<std::string, std::string> m_headers;
    const void* m_body = nullptr;  // owned by the sender until the exchange ends
    uint32_t m_bodyLength = 0;
    std::string m_pipeNameWithPort;
    std::string m_pipeNameWithoutPort;
    int32_t m_transport = 0;
    std::string m_url;  // built by GetUrl, kept until Reset
    bool m_useSecondPipeName = false;
    // When above 0, the Agent's process: a connection whose other end is another process's (a port or
    // pipe that changed hands) is dropped before anything is written to it.
    int32_t m_serverPid = 0;
    // Set by the transports once a byte of the request may have reached the Agent, which may then have
    // acted on it: such a request is never sent again.
    bool m_sent = false;
    // Set when the reply was refused for its size (a body larger than the reply limit).
    bool m_replyTooLarge = false;
    // Set when the other end of the connection failed its check: a process of another user, or one that
    // is not the Agent's, holds it. Nothing was written; the Agent is not asked again on that connection.
    bool m_refused = false;
    // Set when what came back is no reply that can be read (a broken HTTP answer, a pipe reply without
    // its whole status word).
    bool m_replyMalformed = false;

    void Reset();
    // "http://host:port/path", built from the parts. Empty when there is no host, or the path does not
    // begin with "/" or holds a byte that would change the request (control bytes, blanks, '#').
    const char* GetUrl();
};

struct Response {
    uint32_t m_status = 0;
    Quillmar::Util::InlineArray_T<char, 0> m_body;

    void Clear();
    std::string BodyText() const { return std::string(m_body.Data() ? m_body.Data() : "", m_body.Count()); }
};

}  // namespace Agent

namespace Transport {

enum Mode : int32_t { CURL = 0, NAMEDPIPE = 1, CURL_THEN_NAMEDPIPE = 2, NAMEDPIPE_THEN_CURL = 3 };

enum DispatchResult : int {
    DISPATCH_BAD_MODE = 0,
    DISPATCH_DELIVERED = 1,
    DISPATCH_FAILED = 2,      // the request reached no Agent
    DISPATCH_UNANSWERED = 3,  // it was sent, but no whole reply came back in time
};

// An exchange tries this many times while the request reaches no Agent.
constexpr int kCurlAttempts = 3;
constexpr int kPipeAttempts = 2;

// Limits of one exchange; settings with these defaults. A reply must be complete within the total
// time (milliseconds, from the start of the attempt), and its body no larger than the reply size over
// either transport. The connect time also bounds the wait for the Agent to accept a connection.
struct TransportLimits {
    long m_connectMs = 5000;
    long m_totalMs = 60000;
    uint32_t m_maxReplyBytes = 16u << 20;
};
void SetTransportLimits(const TransportLimits& limits);
TransportLimits GetTransportLimits();

// 1 when a transport delivered a reply (any HTTP status), 2 when the request reached no Agent over
// the transport (or either, in a fallback mode), 3 when it was sent but not answered (no fallback then:
// the Agent may have acted on it), 0 for a mode outside the four (nothing is sent).
int Dispatch(Agent::Request& request, Agent::Response& response);
// libcurl's result code of the last attempt (0 success; CURLE_FAILED_INIT without a handle,
// CURLE_URL_MALFORMAT without a target). Only an attempt that wrote nothing is followed by another.
int SendCurl(Agent::Request& request, Agent::Response& response);
// 0 on success, -1 when the pipe names failed; the second name is tried only while nothing was sent.
int SendNamedPipe(Agent::Request& request, Agent::Response& response);
// method NUL path NUL ("name:value" LF)* NUL body NUL
void SerializeRequest(const Agent::Request& request, std::string& out);
// Appends the piece to body, a std::string that grows geometrically, so a large reply is copied a few
// times rather than at every piece; size times count, or 0 (libcurl then stops) when it cannot grow.
size_t CurlWriteCallback(const void* data, size_t size, size_t count, void* body);
// Takes one piece of an HTTP reply body into body, which may hold at most maxBody bytes; announced is
// the length the reply announced (below 0: none), for which room is made at the first piece. The
// piece's size, or 0 when it is not taken: *tooLarge then says whether the limit was the reason.
size_t CollectHttpPiece(std::string& body, const char* data, size_t size, uint32_t maxBody, int64_t announced,
                        bool* tooLarge);

// Collects one pipe reply: a 4-byte little-endian status, then the body, without one trailing NUL. The
// body limit is the HTTP one: the status word and that NUL do not count.
class ClientDispatcher : public Quillmar::NamedPipe::Dispatcher {
public:
    ClientDispatcher(const std::string& request, Agent::Response* response, const char* pipeName,
                     int serverPid = 0, const TransportLimits& limits = TransportLimits());

    void OnRead(const char* data, uint32_t size, bool complete) override;
    void GetRequest(std::string& out) override;
    bool ShouldContinue() override;
    const char* GetPipeName() override { return m_pipeName; }
    int GetServerProcessId() override { return m_serverPid; }
    // The status word of a reply without body ends in a zero byte that is no terminator.
    bool KeepsWholeReplies() override { return true; }
    uint32_t GetTimeoutMs() override;
    uint32_t GetMaxReplySize() override;
    void OnReplyRefused() override { m_replyRefused = true; }
    void OnOpenFailed(int error) override { m_peerRefused = error == EACCES; }

    // A reply of fewer than four bytes has no status: the exchange ends and counts as failed.
    bool Succeeded() const { return m_succeeded; }
    // The request was handed to the pipe to write.
    bool Sent() const { return m_requests.empty(); }
    bool ReplyRefused() const { return m_replyRefused; }
    // The reply came whole but had no whole status word.
    bool Malformed() const { return m_malformed; }
    // The pipe's server failed its check (another user's, or not the Agent's process).
    bool PeerRefused() const { return m_peerRefused; }

private:
    bool m_continue = true;
    bool m_succeeded = false;
    bool m_replyRefused = false;
    bool m_malformed = false;
    bool m_peerRefused = false;
    std::string m_reply;
    std::deque<std::string> m_requests;
    Agent::Response* m_response;
    const char* m_pipeName;
    int m_serverPid;
    TransportLimits m_limits;
};

}  // namespace Transport
