#include "agent/Transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "base/Log.h"
#include "platform/internet.h"
#include "platform/socket_owner.h"

namespace Agent {

const char kAgentHost[] = "127.0.0.1";

void Request::Reset() {
    m_method = "";
    m_path = "";
    m_host = nullptr;
    m_port = 0;
    m_headers.clear();
    m_body = nullptr;
    m_bodyLength = 0;
    m_pipeNameWithPort.clear();
    m_pipeNameWithoutPort.clear();
    m_transport = 0;
    m_url.clear();
    m_useSecondPipeName = false;
    m_serverPid = 0;
    m_sent = false;
    m_replyTooLarge = false;
    m_refused = false;
    m_replyMalformed = false;
}

namespace {

// A path from the Agent (a link, a response_uri) may only name a resource on the Agent itself.
bool IsSafePath(const char* path) {
    if (!path || path[0] != '/') return false;
    for (const char* p = path; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '#' || c == '\\') return false;
    }
    return true;
}

}  // namespace

const char* Request::GetUrl() {
    if (!m_host || !IsSafePath(m_path)) {
        m_url.clear();
        return m_url.c_str();
    }
    if (m_url.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "http://%s:%u", m_host, static_cast<unsigned>(m_port));
        m_url = std::string(buffer) + m_path;
    }
    return m_url.c_str();
}

void Response::Clear() {
    m_status = 0;
    m_body.Resize(0);
}

}  // namespace Agent

namespace Transport {

namespace {

std::atomic<long> g_connectTimeoutMs{TransportLimits().m_connectMs};
std::atomic<long> g_totalTimeoutMs{TransportLimits().m_totalMs};
std::atomic<uint32_t> g_maxReplyBytes{TransportLimits().m_maxReplyBytes};

typedef Quillmar::Util::InlineArray_T<char, 0> Bytes;

bool AppendBytes(Bytes& buffer, const void* data, size_t size) {
    const uint32_t old = buffer.Count();
    if (size > UINT32_MAX - old) return false;
    if (!buffer.Resize(old + static_cast<uint32_t>(size))) return false;
    if (size) std::memcpy(buffer.Data() + old, data, size);
    return true;
}

// The key goes only to the Agent's own address.
bool MaySendHeader(const Agent::Request& request, const std::string& name) {
    if (name != "Authorization") return true;
    return request.m_host && std::strcmp(request.m_host, Agent::kAgentHost) == 0 && request.m_port != 0;
}

}  // namespace

void SetTransportLimits(const TransportLimits& limits) {
    g_connectTimeoutMs = limits.m_connectMs;
    g_totalTimeoutMs = limits.m_totalMs;
    g_maxReplyBytes = limits.m_maxReplyBytes;
}

TransportLimits GetTransportLimits() {
    return TransportLimits{g_connectTimeoutMs.load(), g_totalTimeoutMs.load(), g_maxReplyBytes.load()};
}

size_t CurlWriteCallback(const void* data, size_t size, size_t count, void* body) {
    if (count && size > SIZE_MAX / count) return 0;
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(body)->append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return bytes;
}

size_t CollectHttpPiece(std::string& body, const char* data, size_t size, uint32_t maxBody, int64_t announced,
                        bool* tooLarge) {
    // A body larger than the limit is refused, before it is stored.
    const size_t room = maxBody - std::min<size_t>(body.size(), maxBody);
    if (size > room) {
        *tooLarge = true;
        return 0;
    }
    if (body.empty() && announced > 0 && static_cast<uint64_t>(announced) <= maxBody) {
        try {
            body.reserve(static_cast<size_t>(announced));  // one block for the whole reply
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    return CurlWriteCallback(data, size, 1, &body);
}

namespace {

// One HTTP exchange as libcurl's callbacks see it.
struct CurlExchange {
    ::CURL* curl = nullptr;
    const Agent::Request* request = nullptr;
    uint32_t maxReply = 0;
    std::string body;        // the reply so far, moved into the response once it is whole
    bool connected = false;  // the peer passed its check: the request goes out next
    bool refused = false;    // the peer failed it: nothing was written
    bool tooLarge = false;   // the reply was larger than the limit
};

size_t WriteThunk(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<CurlExchange*>(context);
    if (count && size > SIZE_MAX / count) return 0;
    curl_off_t announced = -1;
    if (exchange->body.empty() &&
        curl_easy_getinfo(exchange->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
        announced = -1;
    return CollectHttpPiece(exchange->body, data, size * count, exchange->maxReply, announced,
                            &exchange->tooLarge);
}

// Runs once a connection is up and before a byte of the request is written. Once it has accepted the
// connection, the other end must be the checked Agent's process (or a child of it of our user); before
// the Agent's process is known (its first query), a socket of ours or root's that no process of another
// user holds. Else the connection is dropped with nothing said. A connection the Agent has not accepted
// within the connect time is no refusal: the attempt timed out, and the next one tries again.
int CheckPeer(void* context, char* primaryIp, char* /*localIp*/, int primaryPort, int localPort) {
    auto* exchange = static_cast<CurlExchange*>(context);
    const int32_t pid = exchange->request->m_serverPid;
    const uint32_t own = platform::OwnRealUid();
    platform::PeerState state = platform::PEER_REFUSED;
    uint32_t uid = own;
    if (primaryIp && std::strcmp(primaryIp, Agent::kAgentHost) == 0 &&
        (pid <= 0 || (platform::GetProcessRealUid(pid, &uid) && uid == own)))
        state = platform::CheckLoopbackPeer(static_cast<uint16_t>(localPort),
                                            static_cast<uint16_t>(primaryPort), pid > 0 ? pid : 0, own,
                                            static_cast<uint32_t>(g_connectTimeoutMs.load()));
    if (state == platform::PEER_SERVED) {
        exchange->connected = true;
        return CURL_PREREQFUNC_OK;
    }
    if (state == platform::PEER_NOT_ACCEPTED) {
        VORN_LOG(GetMainLogSource(), vorn::log::Warning)
            << "Agent connection to port " << primaryPort << " was not accepted in time; trying again";
    } else if (pid > 0) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Agent connection dropped: port " << primaryPort
            << " is not served by the Agent's process, pid=" << pid;
        exchange->refused = true;
    } else {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Agent connection dropped: port " << primaryPort << " is held by a process of another user";
        exchange->refused = true;
    }
    return CURL_PREREQFUNC_ABORT;
}

// A reply the transfer could not read as one: not a lost or late answer, but a broken one.
bool IsMalformedReply(CURLcode result) {
    return result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL ||
           result == CURLE_BAD_CONTENT_ENCODING;
}

}  // namespace

int SendCurl(Agent::Request& request, Agent::Response& response) {
    platform::inet::StartCurl();
    const char* url = request.GetUrl();
    if (!url[0]) return CURLE_URL_MALFORMAT;
    ::CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "cindral-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.m_method);
    // A redirect would take the key and the request somewhere else.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_totalTimeoutMs.load());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CurlExchange exchange;
    exchange.curl = curl;
    exchange.request = &request;
    exchange.maxReply = g_maxReplyBytes.load();
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(exchange.maxReply));
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, CheckPeer);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.m_headers) {
        if (!MaySendHeader(request, name)) continue;
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    if (request.m_bodyLength > 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.m_body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.m_bodyLength));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteThunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

    CURLcode result = CURLE_OK;
    for (int attempt = 0; attempt < kCurlAttempts; ++attempt) {
        response.m_body.Resize(0);
        exchange.body.clear();
        exchange.connected = false;
        result = curl_easy_perform(curl);
        if (result == CURLE_OK) {
            request.m_sent = true;
            if (!AppendBytes(response.m_body, exchange.body.data(), exchange.body.size()))
                result = CURLE_OUT_OF_MEMORY;
            break;
        }
        // An announced length above the limit is refused before any of it is read.
        if (result == CURLE_FILESIZE_EXCEEDED) exchange.tooLarge = true;
        request.m_replyTooLarge = exchange.tooLarge;
        // A port that changed hands is not asked again; a request that went out is that request's
        // failure, since the Agent may have acted on it.
        if (exchange.refused) {
            request.m_refused = true;
            break;
        }
        long written = 0;
        if (exchange.connected &&
            (curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written != 0)) {
            request.m_sent = true;
            request.m_replyMalformed = IsMalformedReply(result);
            break;
        }
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.m_status = static_cast<uint32_t>(status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

void SerializeRequest(const Agent::Request& request, std::string& out) {
    out.clear();
    out.append(request.m_method ? request.m_method : "");
    out.push_back('\0');
    out.append(request.m_path ? request.m_path : "");
    out.push_back('\0');
    for (const auto& [name, value] : request.m_headers) {
        out.append(name);
        out.push_back(':');
        out.append(value);
        out.push_back('\n');
    }
    out.push_back('\0');
    if (request.m_body && request.m_bodyLength)
        out.append(static_cast<const char*>(request.m_body), request.m_bodyLength);
    out.push_back('\0');
}

ClientDispatcher::ClientDispatcher(const std::string& request, Agent::Response* response,
                                   const char* pipeName, int serverPid, const TransportLimits& limits)
    : m_response(response), m_pipeName(pipeName), m_serverPid(serverPid), m_limits(limits) {
    m_requests.push_back(request);
}

uint32_t ClientDispatcher::GetTimeoutMs() {
    return static_cast<uint32_t>(std::clamp<long>(m_limits.m_totalMs, 0, UINT32_MAX));
}

uint32_t ClientDispatcher::GetMaxReplySize() {
    // The status word and a trailing NUL around the largest body.
    return m_limits.m_maxReplyBytes > UINT32_MAX - 5 ? UINT32_MAX : m_limits.m_maxReplyBytes + 5;
}

void ClientDispatcher::GetRequest(std::string& out) {
    if (m_requests.empty()) {
        out.clear();
        return;
    }
    out = std::move(m_requests.front());
    m_requests.pop_front();
}

bool ClientDispatcher::ShouldContinue() { return m_continue; }

void ClientDispatcher::OnRead(const char* data, uint32_t size, bool complete) {
    m_reply.append(data, size);
    if (!complete) return;
    // One request, one reply: whatever came, the exchange is over.
    m_continue = false;
    if (m_reply.size() < 4) {
        m_malformed = true;
        return;
    }
    size_t body = m_reply.size() - 4;
    if (body > 0 && m_reply.back() == '\0') --body;
    if (body > m_limits.m_maxReplyBytes) {
        m_replyRefused = true;
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_reply.data());
    m_response->m_status =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    m_response->m_body.Resize(0);
    m_succeeded = AppendBytes(m_response->m_body, m_reply.data() + 4, body);
}

int SendNamedPipe(Agent::Request& request, Agent::Response& response) {
    std::string message;
    SerializeRequest(request, message);
    const TransportLimits limits = GetTransportLimits();
    int result = -1;
    // The other name only while nothing was sent: a request written is never written twice.
    for (int attempt = 0; attempt < kPipeAttempts && result != 0 && !request.m_sent; ++attempt) {
        if (attempt > 0) request.m_useSecondPipeName = !request.m_useSecondPipeName;
        const std::string& name =
            request.m_useSecondPipeName ? request.m_pipeNameWithoutPort : request.m_pipeNameWithPort;
        ClientDispatcher dispatcher(message, &response, name.c_str(), request.m_serverPid, limits);
        try {
            result = Quillmar::NamedPipe::RunClient(&dispatcher) == 0 && dispatcher.Succeeded() ? 0 : -1;
        } catch (const std::runtime_error&) {
            result = -1;  // a name that does not fit is a failed attempt like any other
        }
        if (dispatcher.Sent()) request.m_sent = true;
        if (dispatcher.ReplyRefused()) request.m_replyTooLarge = true;
        if (dispatcher.Malformed()) request.m_replyMalformed = true;
        if (dispatcher.PeerRefused()) request.m_refused = true;
    }
    return result;
}

namespace {

int Outcome(bool delivered, const Agent::Request& request) {
    if (delivered) return DISPATCH_DELIVERED;
    return request.m_sent ? DISPATCH_UNANSWERED : DISPATCH_FAILED;
}

}  // namespace

int Dispatch(Agent::Request& request, Agent::Response& response) {
    request.m_sent = false;
    request.m_replyTooLarge = false;
    request.m_refused = false;
    request.m_replyMalformed = false;
    // The fallback transport only for a request that reached no Agent over the first.
    switch (request.m_transport) {
        case CURL:
            return Outcome(SendCurl(request, response) == 0, request);
        case NAMEDPIPE:
            return Outcome(SendNamedPipe(request, response) == 0, request);
        case CURL_THEN_NAMEDPIPE:
            if (SendCurl(request, response) == 0) return DISPATCH_DELIVERED;
            if (request.m_sent) return DISPATCH_UNANSWERED;
            return Outcome(SendNamedPipe(request, response) == 0, request);
        case NAMEDPIPE_THEN_CURL:
            if (SendNamedPipe(request, response) == 0) return DISPATCH_DELIVERED;
            if (request.m_sent) return DISPATCH_UNANSWERED;
            return Outcome(SendCurl(request, response) == 0, request);
        default:
            return DISPATCH_BAD_MODE;
    }
}

}  // namespace Transport
