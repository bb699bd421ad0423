// The five asynchronous operations of the fetcher's connections and requests. The result fields of a
// connect, send or receive live in the connection (one of each is outstanding at a time) and the completion
// holds a counted reference to it; the send and receive completions take their storage from the fetcher's
// free lists, the connect and resolve completions from the heap.
#include "vtl/http_fetcher_impl.h"

namespace vtl::detail {

void Connect(HTTPFetcherConnection* connection) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(connection);
    connection->m_connectError = NET_OK;
    connection->m_conn->Connect(&connection->m_connectError,
                                Action([self] { self->OnConnectDone(self->m_connectError); }));
}

namespace {
struct ResolveState {
    NetError error = NET_OK;
    std::list<ResolvedAddress> results;
};
}  // namespace

void Resolve(NetworkResolver* resolver, const ResolveRequest& query,
             const std::shared_ptr<HTTPFetcherRequest>& request,
             const std::weak_ptr<HTTPFetcherImpl>& fetcher) {
    // The resolver writes its results before the completion runs, also when the request is gone by then, so
    // they live beside the completion rather than in the request.
    auto state = std::make_shared<ResolveState>();
    std::weak_ptr<HTTPFetcherRequest> weak = request;
    uint64_t id = request->m_id;
    resolver->Resolve(query, &state->results, &state->error, Action([state, weak, fetcher, id] {
                          if (auto alive = weak.lock()) {
                              alive->OnResolved(state->error, state->results);
                          } else if (auto owner = fetcher.lock()) {
                              owner->OnResolutionAbandoned(id);
                          }
                      }));
}

void Send(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
          HTTPFetcherConnection* connection) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(connection);
    connection->m_sendError = NET_OK;
    connection->m_sendSize = static_cast<uint32_t>(connection->m_sendBuffer.size());
    connection->m_conn->Send(connection->m_sendBuffer.data(), &connection->m_sendSize,
                             &connection->m_sendError, MakeAction(fetcher.m_sendActions, [request, self] {
                                 NetError error = self->m_sendError;
                                 request->OnSent(error, error == NET_OK ? self->m_sendSize : 0);
                             }));
}

void RecvHeader(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
                HTTPFetcherConnection* connection) {
    constexpr uint32_t kHeaderRead = 4096;
    qmr::intrusive_ptr<HTTPFetcherConnection> self(connection);
    uint8_t* room = connection->PrepareRecv(kHeaderRead);
    connection->m_recvError = NET_OK;
    connection->m_recvSize = kHeaderRead;
    connection->m_conn->Recv(room, &connection->m_recvSize, &connection->m_recvError,
                             MakeAction(fetcher.m_headerRecvActions, [request, self] {
                                 NetError error = self->m_recvError;
                                 request->OnHeaderData(error, error == NET_OK ? self->m_recvSize : 0,
                                                       kHeaderRead);
                             }));
}

void RecvData(HTTPFetcherImpl& fetcher, const std::shared_ptr<HTTPFetcherRequest>& request,
              HTTPFetcherConnection* connection, uint32_t readSize) {
    qmr::intrusive_ptr<HTTPFetcherConnection> self(connection);
    uint8_t* room = connection->PrepareRecv(readSize);
    connection->m_recvError = NET_OK;
    connection->m_recvSize = readSize;
    connection->m_conn->Recv(room, &connection->m_recvSize, &connection->m_recvError,
                             MakeAction(fetcher.m_dataRecvActions, [request, readSize, self] {
                                 NetError error = self->m_recvError;
                                 request->OnData(error, error == NET_OK ? self->m_recvSize : 0, readSize);
                             }));
}

}  // namespace vtl::detail
