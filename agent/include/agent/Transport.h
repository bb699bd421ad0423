// The two ways a request reaches the local Agent: HTTP on 127.0.0.1 through libcurl, or one message
// over a named pipe named from the Agent's path. Every exchange is synchronous on the calling thread;
// nothing is kept between exchanges.
#pragma once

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
    // When above 0, a pipe server of another process is refused.
    int32_t m_serverPid = 0;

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

// Percent-encodes text for one path segment: every byte but letters, digits and "-._~".
std::string EscapePathSegment(const std::string& text);

}  // namespace Agent

namespace Transport {

enum Mode : int32_t { CURL = 0, NAMEDPIPE = 1, CURL_THEN_NAMEDPIPE = 2, NAMEDPIPE_THEN_CURL = 3 };

enum DispatchResult : int { DISPATCH_BAD_MODE = 0, DISPATCH_DELIVERED = 1, DISPATCH_FAILED = 2 };

// HTTP exchanges try this many times before a transfer error is final.
constexpr int kCurlAttempts = 3;
constexpr int kPipeAttempts = 2;

// Time-outs of one HTTP attempt, in milliseconds; settings with these defaults.
struct CurlTimeouts {
    long m_connectMs = 5000;
    long m_totalMs = 60000;
};
void SetCurlTimeouts(const CurlTimeouts& timeouts);
CurlTimeouts GetCurlTimeouts();

// 1 when a transport delivered a reply (any HTTP status), 2 when it (or both, in a fallback mode)
// failed, 0 for a mode outside the four (nothing is sent).
int Dispatch(Agent::Request& request, Agent::Response& response);
// libcurl's result code of the last attempt (0 success; CURLE_FAILED_INIT without a handle,
// CURLE_URL_MALFORMAT without a target).
int SendCurl(Agent::Request& request, Agent::Response& response);
// 0 on success, -1 when both pipe names failed.
int SendNamedPipe(Agent::Request& request, Agent::Response& response);
// method NUL path NUL ("name:value" LF)* NUL body NUL
void SerializeRequest(const Agent::Request& request, std::string& out);
size_t CurlWriteCallback(const void* data, size_t size, size_t count, void* body);

// Collects one pipe reply: a 4-byte little-endian status, then the body, without one trailing NUL.
class ClientDispatcher : public Quillmar::NamedPipe::Dispatcher {
public:
    ClientDispatcher(const std::string& request, Agent::Response* response, const char* pipeName,
                     int serverPid = 0);

    void OnRead(const char* data, uint32_t size, bool complete) override;
    void GetRequest(std::string& out) override;
    bool ShouldContinue() override;
    const char* GetPipeName() override { return m_pipeName; }
    int GetServerProcessId() override { return m_serverPid; }
    // The status word of a reply without body ends in a zero byte that is no terminator.
    bool KeepsWholeReplies() override { return true; }

    // A reply of fewer than four bytes has no status: the exchange ends and counts as failed.
    bool Succeeded() const { return m_succeeded; }

private:
    bool m_continue = true;
    bool m_succeeded = false;
    std::string m_reply;
    std::deque<std::string> m_requests;
    Agent::Response* m_response;
    const char* m_pipeName;
    int m_serverPid;
};

}  // namespace Transport
