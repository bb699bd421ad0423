// Two pipelined fetches whose responses are the input, served in pieces by a fake connection, run through
// the whole request flow: heads, statuses, redirects, identity and chunked bodies, connection reuse. Every
// fetch must end exactly once, deliver its bytes in order after at most one Begin, and the network thread
// must come to rest (no spinning on bytes that make no progress).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vtl/http_fetcher.h"
#include "vtl/network.h"

namespace {

using namespace vtl;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_http_response: %s\n", what);
    std::abort();
}

// One instance is shared by all connections. The offset only moves forward, so each byte is served
// once, whichever connection asks for it.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
    uint8_t pieceSeed;
};

// Connect, Recv and Send all end in Finish, which stores the result and leaves the completion to
// the dispatcher. The fetcher's callbacks are therefore driven by the Poll loops below, not called
// from inside its own I/O calls.
class FakeConnection : public NetworkConnection {
public:
    FakeConnection(const NetAddress& address, Dispatcher* dispatcher, Input* input)
        : NetworkConnection(address, "fuzz"), m_dispatcher(dispatcher), m_input(input) {}
    void Connect(NetError* result, Action&& completion) override {
        Finish(result, NET_OK, std::move(completion));
    }
    void Recv(void* buffer, uint32_t* size, NetError* result, Action&& completion) override {
        // A closed connection takes nothing from the shared input, so the bytes stay for the next
        // one.
        if (m_closed) {
            *size = 0;
            Finish(result, NET_CANCELED, std::move(completion));
            return;
        }
        // Piece sizes vary with the input, from one byte up, so heads and chunks split everywhere.
        size_t left = m_input->size - m_input->offset;
        // Gives 1 to 97 bytes, and the new seed is stored for the next read on any connection.
        // Seed 0 becomes 7, a piece of 8; then 7 * 29 + 7 = 210, and 210 % 97 = 16 makes a piece
        // of 17.
        size_t piece = 1 + (m_input->pieceSeed = static_cast<uint8_t>(m_input->pieceSeed * 29 + 7)) % 97;
        size_t n = std::min<size_t>({left, piece, *size});
        std::memcpy(buffer, m_input->data + m_input->offset, n);
        m_input->offset += n;
        *size = static_cast<uint32_t>(n);  // 0 at the end: the peer closed
        Finish(result, NET_OK, std::move(completion));
    }
    void Send(const void*, uint32_t*, NetError* result, Action&& completion) override {
        // The request bytes are ignored and the caller's size is left as it was; only a closed
        // connection makes sending fail.
        Finish(result, m_closed ? NET_ERR_NOT_CONNECTED : NET_OK, std::move(completion));
    }
    NetError ShutdownRead() override { return NET_OK; }
    NetError ShutdownWrite() override { return NET_OK; }
    NetError Shutdown() override {
        // Only a flag is set: completions already posted are not withdrawn and still reach the
        // fetcher.
        m_closed = true;
        return NET_OK;
    }
    NetError Close() override {
        m_closed = true;
        return NET_OK;
    }

private:
    void Finish(NetError* result, NetError error, Action&& completion) {
        *result = error;
        m_dispatcher->Post(std::move(completion));
    }
    Dispatcher* m_dispatcher;
    Input* m_input;
    bool m_closed = false;
};

// Timer actions are dropped without being run, so no fetch can count on a timeout to end it, and a
// run depends on the input alone, not on the clock.
class NoTimers : public TimerService {
public:
    void AddTimer(const int64_t&, Action&&) override {}
    void Stop() override {}
    void StopAndWait() override {}
};

// Every connection reads from the one input, so a connection opened after a failure sees the rest of it.
class FakeNetwork : public Network {
public:
    explicit FakeNetwork(Input* input) : m_input(input) {}
    NetError CreateConnection(std::shared_ptr<NetworkConnection>* connection, const NetAddress& address,
                              const char*) override {
        // The first four connections succeed and the fifth and later are refused. The count never
        // goes down, which bounds how often a fetcher can reconnect on bad responses.
        if (++m_connections > 4) return NET_ERR_CONNECTION_REFUSED;
        *connection = std::make_shared<FakeConnection>(address, m_dispatcher.get(), m_input);
        return NET_OK;
    }
    NetError CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetAddress&) override {
        return NET_ERR_NOT_IMPLEMENTED;
    }
    Dispatcher* GetDispatcher() override { return m_dispatcher.get(); }
    NetworkResolver* GetResolver() override { return nullptr; }  // redirected fetches end unresolved
    TimerService* GetTimerService() override { return m_timers.get(); }
    void Stop() override { m_dispatcher->Stop(); }
    void StopAndWait() override { m_dispatcher->Stop(); }

private:
    Input* m_input;
    int m_connections = 0;
    // Connections hold this dispatcher as a raw pointer, so the network has to outlive them; the
    // entry point releases the fetcher before the network goes.
    std::shared_ptr<StandardDispatcher> m_dispatcher = std::make_shared<StandardDispatcher>();
    std::shared_ptr<NoTimers> m_timers = std::make_shared<NoTimers>();
};

// Holds one fetch to its order of calls: Begin at most once, Content only between Begin and End,
// End once. An End without a Begin is accepted, as for a fetch that fails early.
class CheckingSink : public FetchSink {
public:
    void Init(uint64_t, const FetchRequest&) override {}
    void Issue(uint64_t, const FetchResource&) override {
        if (m_ended) Fail("Issue after End");
    }
    bool Begin(uint64_t, const FetchResource& resource) override {
        if (m_begun || m_ended) Fail("a second Begin, or Begin after End");
        m_begun = true;
        m_next = resource.offset;
        return true;
    }
    bool Content(uint64_t, const void*, uint64_t offset, uint32_t size) override {
        // Each piece must start where the last one stopped. After a Begin at 100 and 40 bytes, the
        // next offset has to be 140; a gap and a repeat both fail.
        if (!m_begun || m_ended || offset != m_next) Fail("Content out of order");
        m_next += size;
        return true;
    }
    void End(uint64_t, FetchResult) override {
        if (m_ended) Fail("a second End");
        m_ended = true;
    }
    void Destroy() override { m_destroyed = true; }

    bool m_begun = false;
    bool m_ended = false;
    bool m_destroyed = false;
    uint64_t m_next = 0;
    FetchResult result = FETCH_OK;
    int completions = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte is not served as response data: it seeds the piece sizes, and its top bit
    // also picks the second request's type below.
    Input input{data + 1, size - 1, 0, data[0]};
    auto network = std::make_shared<FakeNetwork>(&input);
    HTTPFetcher::Params params;
    params.network = network.get();
    params.statFile = nullptr;
    std::shared_ptr<Fetcher> fetcher;
    HTTPFetcher::Create(&fetcher, params);

    CheckingSink sinks[2];
    for (int i = 0; i < 2; ++i) {
        FetchRequest request;
        request.type = (data[0] & 0x80) && i == 1 ? FETCH_REQ_SIZE : FETCH_REQ_GET;
        // A numeric address is given, since the fake network has no resolver to look up a name.
        request.resource.address = MakeInet4Address(127, 0, 0, 1, 80);
        request.resource.url = URL("http://127.0.0.1/f");
        // The two requests cover neighbouring ranges of the same URL, bytes 0 to 99 and 100 to
        // 199.
        request.resource.offset = static_cast<uint64_t>(i) * 100;
        request.resource.size = 100;
        CheckingSink& sink = sinks[i];
        // The action keeps a reference to its sink, so the sinks must outlive both Poll loops.
        // Completions are counted apart from End, because the two are reported separately.
        fetcher->Fetch(request, &sink, sink.result, Action([&sink] { ++sink.completions; }));
    }
    Dispatcher* dispatcher = network->GetDispatcher();
    int steps = 0;
    while (dispatcher->Poll()) {
        // A flow that keeps posting work without finishing would hang here, so a million steps
        // count as a failure.
        if (++steps > 1'000'000)
            Fail("the network thread does not come to rest");  // the flow must come to rest
    }
    for (CheckingSink& sink : sinks) {
        // The sink already catches a second End; this catches a missing one, and a completion that
        // ran twice or not at all.
        if (!sink.m_ended || sink.completions != 1) Fail("a fetch did not end exactly once");
    }
    // Whatever the fetcher posts while being torn down is run by the second loop, while the
    // network and the sinks still exist and before the dispatcher is stopped.
    fetcher.reset();
    while (dispatcher->Poll()) {
    }
    network->Stop();
    return 0;
}
