// The working objects of the HTTP fetcher: the fetcher itself (control, queues, scheduler), one host record
// per server address, the connections under a host, and one request record per fetch, owned by the request
// container. Used by the fetcher's sources and its tests; the downloader sees only vtl::HTTPFetcher.
//
// Threads: everything here runs on the network thread (the thread of the network's dispatcher) without locks,
// except HTTPFetcher's Cancel and Shutdown, which only post actions. Reference counts are atomic because
// completions may drop the last reference of a connection or request anywhere on that thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "qmr/atomic_ref_count_base.h"
#include "qmr/embedded_vector.h"
#include "vtl/action_free_list.h"
#include "vtl/fetch.h"
#include "vtl/http_chunked.h"
#include "vtl/http_fetcher.h"
#include "vtl/http_header.h"
#include "vtl/network.h"

namespace vtl {

class HTTPFetcherConnection;
class HTTPFetcherImpl;
class HTTPFetcherRequest;
class HTTPFetcherRequestContainer;

using HTTPRequestList = std::list<std::shared_ptr<HTTPFetcherRequest>>;

// The most redirects one fetch follows; the next one ends it with FETCH_ERR_PROTOCOL.
inline constexpr uint32_t kHTTPMaxRedirects = 10;
// The most interim (1xx) answers skipped before one response; the next one ends the fetch with
// FETCH_ERR_PROTOCOL, so a server that only ever sends them cannot keep a fetch for ever.
inline constexpr uint32_t kHTTPMaxInterimResponses = 16;

// True for a fetch of an https URL through a proxy: its connection runs TLS in a CONNECT tunnel to the
// server, and its request head names the target as a direct request's does (the origin form).
bool IsTunneledFetch(const FetchRequest& request);
// "host:port" of url for a CONNECT request: port 443 when the URL names none, an IPv6 address in brackets.
std::string TunnelAuthority(const URL& url);

// One server the fetcher talks to: an address, the host name it was asked for and whether it is a proxy
// (and then whether its connections are tunnels to the server, which the host's URL and port name).
// Owned by the fetcher's host list; connections point back to it without a reference.
struct HTTPFetcherHost : qmr::atomic_ref_count_base<HTTPFetcherHost> {
    HTTPFetcherHost(const NetAddress& address, const URL& url, bool proxy, bool tunnel = false);
    // Writes the "|summary=performance" event and detaches the connections still listed.
    ~HTTPFetcherHost() override;

    // The first connection that is neither closing nor connecting, carries at most maxRequests requests and
    // has at most maxBytes of responses still due; null when none.
    HTTPFetcherConnection* FindIdleConnection(uint32_t maxRequests, uint32_t maxBytes) const;
    bool IsConnecting() const;
    // Unbinds the requests of connection's send list from `from` on and moves them to the end of requests.
    void Requeue(HTTPFetcherConnection* connection, HTTPRequestList::iterator from);
    // Ends the waiting requests with result once no usable connection is left and the connect attempts are
    // used up (params null: the fetcher is gone).
    void FailPendingRequests(FetchResult result, const HTTPFetcher::Params* params);

    NetAddress address;
    URL url;  // the host part of the request URL only
    bool proxy;
    bool tunnel;                  // connections are CONNECT tunnels through the proxy to tunnelAuthority
    std::string tunnelAuthority;  // "host:port" of the server; empty unless tunnel
    std::list<qmr::intrusive_ptr<HTTPFetcherConnection>> connections;  // oldest first
    HTTPRequestList requests;                                          // waiting for a connection
    uint32_t connectAttempts = 0;
    uint32_t num3xx = 0;
    uint32_t num4xx = 0;  // 400..499 except 404
    uint32_t num404 = 0;
    uint32_t num5xx = 0;
};

// One network connection of a host, carrying requests one after another and pipelining small ones. The
// front of m_sendList is having its head sent; the front of m_recvList is reading its response.
class HTTPFetcherConnection : public qmr::atomic_ref_count_base<HTTPFetcherConnection> {
public:
    HTTPFetcherConnection(HTTPFetcherHost* host, std::weak_ptr<HTTPFetcherImpl> fetcher,
                          std::weak_ptr<Network> network);
    ~HTTPFetcherConnection() override;

    void Connect();
    void OnConnectDone(NetError error);
    void OnConnected(NetError error);
    void OnConnectFailed(NetError error);

    bool IsSending(const HTTPFetcherRequest* request) const;
    bool IsReceiving(const HTTPFetcherRequest* request) const;
    void OnRequestSent(HTTPFetcherRequest* request);
    void OnResponseComplete(HTTPFetcherRequest* request);
    void AbortSending(HTTPFetcherRequest* request);
    // With requeue the receiving request goes back to the front of its host's queue instead, unended.
    void AbortReceiving(HTTPFetcherRequest* request, bool requeue = false);
    void CloseAfter(HTTPFetcherRequest* request);
    bool Cancel(uint64_t fetchId);
    void Shutdown();
    NetError Close();

    uint64_t PendingBytes(uint64_t limit) const;
    void CountStatus(uint32_t status);

    uint8_t* PrepareRecv(uint32_t count);
    void CommitRecv(uint32_t count);
    void ConsumeRecv(uint32_t count);
    void DropRecv(uint32_t count);

    void Dump(std::ostream& out, int64_t now) const;

    // The fetcher's clock, or the steady clock once the fetcher is gone.
    int64_t Now() const;
    bool IsIdle() const { return m_sendList.empty() && m_recvList.empty() && !m_connecting; }

    HTTPFetcherHost* m_host;  // not counted; null once detached
    NetAddress m_address;
    std::weak_ptr<Network> m_network;
    std::weak_ptr<HTTPFetcherImpl> m_fetcher;
    std::shared_ptr<NetworkConnection> m_conn;
    HTTPRequestList m_sendList;
    HTTPRequestList m_recvList;
    qmr::embedded_vector<uint8_t, 2048> m_sendBuffer;
    qmr::embedded_vector<uint8_t, 2048> m_recvBuffer;
    uint32_t m_recvBufferOffset = 0;
    int64_t m_lastUsed = 0;
    uint32_t m_completed = 0;  // responses read to their end on this connection
    bool m_connecting = false;
    int64_t m_connectStart = 0;
    // Set when Update closes a connect that ran past its time-out, so the failure reads as a time-out.
    bool m_connectTimedOut = false;
    bool m_closing = false;
    uint64_t m_id;

    // Result fields of the one outstanding connect, send and receive; the completions hold a reference to
    // the connection, so they stay valid until the network has run or dropped them.
    NetError m_connectError = NET_OK;
    NetError m_sendError = NET_OK;
    uint32_t m_sendSize = 0;
    NetError m_recvError = NET_OK;
    uint32_t m_recvSize = 0;
};

// One fetch from its description to its end. Constructed in place in the request container and handed
// around as std::shared_ptr whose deleter unlinks it from the container.
class HTTPFetcherRequest : public std::enable_shared_from_this<HTTPFetcherRequest> {
public:
    HTTPFetcherRequest(qmr::intrusive_ptr<HTTPFetcherRequestContainer> container, uint64_t id,
                       std::weak_ptr<HTTPFetcherImpl> fetcher, std::weak_ptr<Network> network,
                       const FetchRequest& request, FetchSink* sink, FetchResult& result,
                       Action&& completion);
    HTTPFetcherRequest(const HTTPFetcherRequest&) = delete;
    HTTPFetcherRequest& operator=(const HTTPFetcherRequest&) = delete;

    // Binding and sending.
    void Resolve();
    void OnResolved(NetError error, std::list<ResolvedAddress>& results);
    void SetConnection(HTTPFetcherConnection* connection);
    void ClearConnection(bool close);
    HTTPFetcherConnection* GetConnection() const { return m_conn.get(); }
    void SendRequest();
    void SendOnConnection();
    void OnSent(NetError error, uint32_t count);
    void OnHeadSent(NetError error);

    // Ending.
    void Complete(FetchResult result);
    void Cancel();
    void FailOnConnection(FetchResult result);

    // Response head, status and redirects.
    void StartReceive();
    void ReceiveResponseHeader(bool needMore);
    void OnHeaderData(NetError error, uint32_t count, uint32_t readSize);
    void OnResponseHeader(NetError error, uint32_t headerSize);
    FetchResource GetRedirect() const;
    void FollowRedirect();

    // Body.
    void StartData();
    void ReceiveData();
    void OnData(NetError error, uint32_t count, uint32_t readSize);
    bool DeliverContent();
    void DataComplete(NetError error);
    // Held: the body's next receive waits until the hold is released (Fetcher::Hold).
    void Hold(bool hold);

    void Dump(std::ostream& out, const char* indent) const;

    // The head's bytes as SendRequest writes them (for tests of the head's form).
    void BuildHead(HTTPRequestHeader& head, bool keepAlive) const;

    qmr::intrusive_ptr<HTTPFetcherRequestContainer> m_container;
    uint64_t m_id;
    std::weak_ptr<Network> m_network;
    std::weak_ptr<HTTPFetcherImpl> m_fetcher;
    FetchRequest m_request;
    FetchSinkRef m_sink;
    bool m_sinkBeginCalled = false;
    bool m_sinkEndCalled = false;
    FetchResult& m_error;
    Action m_completion;
    qmr::intrusive_ptr<HTTPFetcherConnection> m_conn;
    bool m_closeConnection = false;
    std::unique_ptr<Coder> m_decoder;
    bool m_canceled = false;
    FetchResource m_redirect;
    bool m_skipBody = false;
    HTTPResponseHeader m_response;
    uint32_t m_redirectCount = 0;
    uint32_t m_interimCount = 0;  // interim answers skipped for the current response
    uint64_t m_contentOffset = 0;
    uint64_t m_contentEnd = 0;
    bool m_hasContentRange = false;
    // The last delivery pass left buffered bytes that the decoder could not take: receive before trying
    // again, so that a decoder that makes no progress never spins the network thread.
    bool m_decoderStalled = false;
    bool m_freshRetry = false;   // the request was asked again on a new connection after a refused head
    bool m_held = false;         // its sink takes no more for now: no body receive is posted
    bool m_receiveHeld = false;  // a body receive was due when the hold came; the release posts it

private:
    void ReportTruncated() const;
    // A head refused on a connection that served responses before may be what a server left after one of
    // them: the request is asked once more on a new connection. False when that does not apply.
    bool RetryOnFreshConnection(const char* why);
    // The common start of both receive completions: false when the request was canceled or moved; a
    // receive of no bytes becomes NET_ERR_NOT_CONNECTED (the peer closed).
    bool AcceptReceived(NetError& error, uint32_t& count, uint32_t readSize, const char* canceledText,
                        const char* movedText);
};

// Owner of every request record of one fetcher: the records live in the nodes of one list.
class HTTPFetcherRequestContainer : public qmr::atomic_ref_count_base<HTTPFetcherRequestContainer> {
public:
    HTTPFetcherRequestContainer() = default;
    ~HTTPFetcherRequestContainer() override = default;

    // Builds a record in place and returns it owned by a std::shared_ptr whose deleter unlinks it.
    template <class... A>
    std::shared_ptr<HTTPFetcherRequest> Create(A&&... args) {
        m_list.emplace_back(qmr::intrusive_ptr<HTTPFetcherRequestContainer>(this), std::forward<A>(args)...);
        auto node = std::prev(m_list.end());
        return std::shared_ptr<HTTPFetcherRequest>(&*node, Deleter{qmr::intrusive_ptr(this), node});
    }
    size_t Size() const { return m_list.size(); }
    // The record of a fetch, null when none.
    HTTPFetcherRequest* Find(uint64_t id) {
        for (HTTPFetcherRequest& request : m_list)
            if (request.m_id == id) return &request;
        return nullptr;
    }

private:
    struct Deleter {
        qmr::intrusive_ptr<HTTPFetcherRequestContainer> container;
        std::list<HTTPFetcherRequest>::iterator node;
        void operator()(HTTPFetcherRequest*) const { container->m_list.erase(node); }
    };
    std::list<HTTPFetcherRequest> m_list;
};

class HTTPFetcherImpl : public std::enable_shared_from_this<HTTPFetcherImpl> {
public:
    HTTPFetcherImpl(const HTTPFetcher::Params& params, std::weak_ptr<HTTPFetcher> owner);
    ~HTTPFetcherImpl();
    HTTPFetcherImpl(const HTTPFetcherImpl&) = delete;
    HTTPFetcherImpl& operator=(const HTTPFetcherImpl&) = delete;

    void Init();
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult& result, Action&& completion);
    FetchResult Cancel(uint64_t fetchId);
    bool Shutdown(const Action& completion);
    void Shutdown();

    void StartFetch(const std::shared_ptr<HTTPFetcherRequest>& request);
    void OnNameResolved(HTTPFetcherRequest* request, FetchResult result);
    // A resolution whose request was released before it ended.
    void OnResolutionAbandoned(uint64_t fetchId);
    // A proxy host of an https URL is a tunnel host, one per server and port.
    HTTPFetcherHost* FindOrCreateHost(const NetAddress& address, const URL& url, bool proxy);
    void CancelFetch(uint64_t fetchId);
    void HoldFetch(uint64_t fetchId, bool hold);
    void NotifyScheduler();
    void RunScheduler();
    void ScheduleConnections();
    void AssignRequests();
    void Update();
    void UpdateStatFile();
    void DoShutdown();

    static FetchResult MapNetError(NetError error);
    void CheckDispatcherThread() const;
    int64_t Now() const { return m_params.clock ? m_params.clock() : SteadyClockNow(); }

    HTTPFetcher::Params m_params;
    qmr::intrusive_ptr<ActionFreeList<4>> m_fetchActions;
    qmr::intrusive_ptr<ActionFreeList<2>> m_notifyActions;
    qmr::intrusive_ptr<ActionFreeList<4>> m_headerRecvActions;
    qmr::intrusive_ptr<ActionFreeList<4>> m_dataRecvActions;
    qmr::intrusive_ptr<ActionFreeList<4>> m_sendActions;
    qmr::intrusive_ptr<HTTPFetcherRequestContainer> m_requests;
    std::shared_ptr<Network> m_network;
    std::weak_ptr<HTTPFetcher> m_owner;
    HTTPRequestList m_nameResolution;
    std::list<qmr::intrusive_ptr<HTTPFetcherHost>> m_hosts;
    bool m_run = false;
    uint64_t m_iteration = 0;
    std::thread::id m_dispatcherThreadId;
    // The fetch whose name resolution runs; 0 when none. It may have left the queue (canceled).
    uint64_t m_resolvingId = 0;
};

namespace detail {
// The asynchronous operations of connections and requests; each completion runs on the network thread.
void Connect(HTTPFetcherConnection* connection);
// Opens a CONNECT tunnel to authority over a stream to the proxy (http_tunnel.cpp); a 2xx answer succeeds,
// 403 and 407 are NET_ERR_ACCESS_DENIED, 502 to 504 NET_ERR_UNREACHABLE, anything else NET_ERR_PROTOCOL.
TunnelOpener MakeConnectTunnel(const NetAddress& proxy, const std::string& authority);
void Resolve(NetworkResolver* resolver, const ResolveRequest& query,
             const std::shared_ptr<HTTPFetcherRequest>& request,
             const std::weak_ptr<HTTPFetcherImpl>& fetcher);
void Send(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
          HTTPFetcherConnection* connection);
void RecvHeader(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
                HTTPFetcherConnection* connection);
void RecvData(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
              HTTPFetcherConnection* connection, uint32_t readSize);
}  // namespace detail

}  // namespace vtl
