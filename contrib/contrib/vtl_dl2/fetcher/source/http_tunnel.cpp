// The CONNECT tunnel of an https fetch through an HTTP proxy (RFC 9110 §9.3.6): over the connected stream to
// the proxy, "CONNECT host:port HTTP/1.1" and its Host field go out, the proxy's response head is read with
// the fetcher's own response-head parser (its head length and status line), and a 2xx status opens the
// tunnel, through which the TLS network then runs its handshake with the server's name. Anything else fails
// the connect: the fetch never goes on in plaintext. Runs on the network thread.
#include <cstring>
#include <string>
#include <vector>

#include "http_log.h"
#include "vtl/http_fetcher_impl.h"
#include "vtl/util.h"

namespace vtl {

bool IsTunneledFetch(const FetchRequest& request) {
    const char* scheme = request.resource.url.GetScheme();
    return (request.flags & FETCH_FLAG_PROXY) != 0 && scheme && StrCaseCmp(scheme, "https") == 0;
}

std::string TunnelAuthority(const URL& url) {
    const char* host = url.GetHost() ? url.GetHost() : "";
    const uint32_t port = url.GetPort() ? url.GetPort() : 443;
    // Appended piece by piece: g++ 12 takes "[" + std::string for an overlapping copy (-Wrestrict, its bug
    // 105651).
    const bool literal6 = std::strchr(host, ':') != nullptr;
    std::string text;
    if (literal6) text += '[';
    text += host;
    if (literal6) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

namespace {

// The bytes asked of one receive of the proxy's answer; the whole answer is bounded by
// kHTTPMaxResponseHeaderSize.
constexpr size_t kReadStep = 1024;

// One exchange; its completions hold it, the stream is held weakly (the connection that owns the stream
// may go away first, which closes the stream and so ends the exchange).
struct ConnectExchange : std::enable_shared_from_this<ConnectExchange> {
    std::weak_ptr<NetworkConnection> stream;
    NetAddress proxy;
    std::string authority;
    std::string request;
    size_t sent = 0;
    std::vector<char> buffer;  // the answer's bytes received so far (buffer.size() is the room)
    size_t received = 0;
    uint32_t interim = 0;  // 1xx heads skipped
    NetError* result = nullptr;
    Action done;
    NetError opError = NET_OK;
    uint32_t opSize = 0;

    // The first call comes from the opener, whose caller holds the stream: it cannot finish there.
    void Send() {
        auto s = stream.lock();
        if (!s) return Finish(NET_CANCELED);
        opError = NET_OK;
        opSize = static_cast<uint32_t>(request.size() - sent);
        s->Send(request.data() + sent, &opSize, &opError,
                Action([self = shared_from_this()] { self->OnSent(); }));
    }

    void OnSent() {
        if (opError != NET_OK) return Fail(opError, "sending the CONNECT request");
        sent += opSize;
        if (sent < request.size()) return Send();
        Receive();
    }

    void Receive() {
        auto s = stream.lock();
        if (!s) return Finish(NET_CANCELED);
        if (received >= kHTTPMaxResponseHeaderSize)
            return Refuse(NET_ERR_PROTOCOL, "an answer head over 64 KiB");
        buffer.resize(received + kReadStep);
        opError = NET_OK;
        opSize = static_cast<uint32_t>(kReadStep);
        s->Recv(buffer.data() + received, &opSize, &opError,
                Action([self = shared_from_this()] { self->OnReceived(); }));
    }

    void OnReceived() {
        if (opError != NET_OK) return Fail(opError, "reading the answer to CONNECT");
        if (opSize == 0)
            return Refuse(NET_ERR_CONNECTION_ABORTED, "the connection closed before a whole answer");
        received += opSize;
        for (;;) {
            const int length = HTTPResponseHeader::GetHeaderLength(buffer.data(), received);
            if (length == 0) return Receive();
            if (length < 0) return Refuse(NET_ERR_PROTOCOL, "an answer that is not HTTP");
            const size_t size = static_cast<size_t>(length);
            const std::string headText(buffer.data(), size);
            const std::string statusLine = headText.substr(0, headText.find_first_of("\r\n"));
            // Only the status counts: a 2xx answer to CONNECT has no body, whatever its fields say.
            uint32_t version[2] = {0, 0};
            uint32_t status = HTTP_NONE;
            if (HTTPParseStatusLine(buffer.data(), size, version, &status) == 0) status = HTTP_NONE;
            if (status >= 100 && status <= 199 && ++interim <= kHTTPMaxInterimResponses) {
                std::memmove(buffer.data(), buffer.data() + size, received - size);
                received -= size;
                continue;
            }
            if (status < 200 || status > 299) {
                const NetError error = status == 403 || status == 407 ? NET_ERR_ACCESS_DENIED
                                       : status == 502 || status == 503 || status == 504 ? NET_ERR_UNREACHABLE
                                                                                         : NET_ERR_PROTOCOL;
                return Refuse(error, ("\"" + statusLine + "\"").c_str());
            }
            // The server speaks only after the client's hello: a byte already here is not the server's.
            if (received > size) return Refuse(NET_ERR_PROTOCOL, "bytes after its 2xx answer");
            HTTP_DEBUG("HTTP: proxy %s opened the tunnel to %s: %s", proxy, authority.c_str(),
                       statusLine.c_str());
            return Finish(NET_OK);
        }
    }

    void Fail(NetError error, const char* step) {
        if (error != NET_CANCELED)
            HTTP_ERROR("HTTP: tunnel to %s through proxy %s failed %s: %s", authority.c_str(), proxy, step,
                       NetErrorToString(error));
        Finish(error);
    }

    void Refuse(NetError error, const char* why) {
        HTTP_ERROR("HTTP: proxy %s refused the tunnel to %s: %s", proxy, authority.c_str(), why);
        Finish(error);
    }

    void Finish(NetError error) {
        if (!done) return;
        *result = error;
        Action action = std::move(done);
        action.Invoke();
    }
};

}  // namespace

namespace detail {

TunnelOpener MakeConnectTunnel(const NetAddress& proxy, const std::string& authority) {
    return [proxy, authority](const std::shared_ptr<NetworkConnection>& stream, NetError* result,
                              Action&& done) {
        auto exchange = std::make_shared<ConnectExchange>();
        exchange->stream = stream;
        exchange->proxy = proxy;
        exchange->authority = authority;
        exchange->request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        exchange->result = result;
        exchange->done = std::move(done);
        HTTP_NOISE("HTTP: opening a tunnel to %s through proxy %s", authority.c_str(), proxy);
        exchange->Send();
    };
}

}  // namespace detail

}  // namespace vtl
