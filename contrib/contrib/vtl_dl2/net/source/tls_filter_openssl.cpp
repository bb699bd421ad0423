// The TLS filter over OpenSSL: the library reads and writes two memory BIOs, and the filter moves bytes
// between them and its own two buffers, which the owning connection fills and drains. The log texts are the
// ones the telemetry parsers know. The process-wide start-up of the library lives here too; the portable
// part of the filter (buffers, error counters, their report) is tls_filter.cpp.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tls_filter_errors.h"
#include "vtl/assertion.h"
#include "vtl/diag.h"
#include "vtl/tls_filter.h"
#include "vtl/util.h"

namespace vtl {

namespace {

constexpr uint32_t kMaxPendingSend = 0x100000;  // encrypted bytes that may wait to be sent
// Free room offered to each receive beneath the filter: several records of a fast body at a time.
constexpr uint32_t kRecvRoom = 256 * 1024;

// g_initMutex guards g_initialized and g_clientContexts (one client context per trust setting, so the
// trusted roots are loaded once rather than per connection; the map holds one reference of each).
StaticMutex g_initMutex;
bool g_initialized = false;
std::map<std::pair<std::string, std::string>, SSL_CTX*>* g_clientContexts = nullptr;

void CleanupTLSLibrary(void*) {
    std::lock_guard lock(g_initMutex);
    if (g_clientContexts) {
        for (auto& entry : *g_clientContexts) SSL_CTX_free(entry.second);
        delete g_clientContexts;
        g_clientContexts = nullptr;
    }
    g_initialized = false;
}

// Runs the start-up before the program's entry point.
const struct TLSStartup {
    TLSStartup() { InitTLSLibrary(); }
} g_startup;

SSL_CTX* NewContext(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// A new reference to the client context of a trust setting, or null when the roots cannot be loaded.
SSL_CTX* ClientContext(const std::string& caFile, const std::string& caDir) {
    InitTLSLibrary();
    std::lock_guard lock(g_initMutex);
    if (!g_clientContexts) g_clientContexts = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
    auto key = std::make_pair(caFile, caDir);
    auto found = g_clientContexts->find(key);
    if (found != g_clientContexts->end()) {
        SSL_CTX_up_ref(found->second);
        return found->second;
    }
    SSL_CTX* ctx = NewContext(false);
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool loaded = caFile.empty() && caDir.empty()
                            ? SSL_CTX_set_default_verify_paths(ctx) == 1
                            : SSL_CTX_load_verify_locations(ctx, caFile.empty() ? nullptr : caFile.c_str(),
                                                            caDir.empty() ? nullptr : caDir.c_str()) == 1;
    if (!loaded) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    g_clientContexts->emplace(key, ctx);
    SSL_CTX_up_ref(ctx);
    return ctx;
}

bool IsIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

class TLSNetworkFilterImpl {
public:
    ~TLSNetworkFilterImpl() {
        if (m_connection) SSL_free(m_connection);  // frees both BIOs
        if (m_config) SSL_CTX_free(m_config);
    }

    NetError Init(TLSNetworkFilter::Params&& params) {
        m_mode = params.mode;
        m_protocols = std::move(params.protocols);
        InitTLSLibrary();
        if (!VTL_CHECK(m_mode == TLSNetworkFilter::TLS_FILTER_CLIENT ||
                       m_mode == TLSNetworkFilter::TLS_FILTER_SERVER)) {
            m_mode = TLSNetworkFilter::TLS_FILTER_SERVER;
        }
        const bool client = m_mode == TLSNetworkFilter::TLS_FILTER_CLIENT;
        // The certificate check needs a name to check against.
        if (client && params.hostName.empty()) return NET_ERR_INVALID_ARGUMENT;
        if (client) {
            m_config = ClientContext(params.caFile, params.caDir);
        } else if ((m_config = NewContext(true)) != nullptr) {
            if (SSL_CTX_use_certificate_chain_file(m_config, params.certFile.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_config, params.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
                ERR_clear_error();
                return NET_ERR_FAILURE;
            }
        }
        if (!m_config) return NET_ERR_FAILURE;
        m_connection = SSL_new(m_config);
        if (!m_connection) return NET_ERR_FAILURE;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!in || !out) {
            BIO_free(in);
            BIO_free(out);
            return NET_ERR_FAILURE;
        }
        // An empty input BIO means "no bytes yet", never the end of the stream.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(m_connection, in, out);
        m_in = in;
        m_out = out;
        // Room for several records per receive of the connection beneath.
        if (!m_recvBuffer.Reserve(kRecvRoom)) return NET_ERR_FAILURE;
        if (!m_protocols.empty() && !SetProtocols()) return NET_ERR_FAILURE;
        if (client) {
            SSL_set_connect_state(m_connection);
            const std::string& host = params.hostName;
            bool named;
            if (IsIPAddress(host)) {
                named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_connection), host.c_str()) == 1;
            } else {
                named = SSL_set_tlsext_host_name(m_connection, host.c_str()) == 1 &&
                        SSL_set1_host(m_connection, host.c_str()) == 1;
            }
            if (!named) {
                ERR_clear_error();
                return NET_ERR_INVALID_ARGUMENT;
            }
        } else {
            SSL_set_accept_state(m_connection);
        }
        Negotiate();
        return NET_OK;
    }

    const uint8_t* GetSendData() { return m_sendBuffer.Data(); }
    uint32_t GetSendSize() { return m_sendBuffer.Size(); }

    void SendComplete(uint32_t size) {
        if (!VTL_CHECK(size <= m_sendBuffer.Size())) {
            size = m_sendBuffer.Size();
        }
        m_sendBuffer.Consume(size);
        if (m_negotiating && m_error == NET_OK) Negotiate();
    }

    uint8_t* GetRecvData() { return m_recvBuffer.AppendData(); }
    // The library's record-size requests are not visible through a memory BIO, so the whole free space is
    // offered whenever it waits for bytes.
    uint32_t GetRecvSize() { return m_wanted > 0 && m_error == NET_OK ? m_recvBuffer.AppendSize() : 0; }

    NetError RecvComplete(uint32_t size) {
        if (!VTL_CHECK(size <= m_recvBuffer.AppendSize())) {
            size = m_recvBuffer.AppendSize();
        }
        if (size == 0 || m_error != NET_OK) return m_error;
        m_recvBuffer.Commit(size);
        const int written = BIO_write(m_in, m_recvBuffer.Data(), static_cast<int>(m_recvBuffer.Size()));
        m_recvBuffer.Consume(m_recvBuffer.Size());
        if (written != static_cast<int>(size))
            return Fail("S2N TLS recv failure: %s", detail::TLSErrors().recv);
        m_wanted = 0;
        if (m_negotiating) Negotiate();
        return m_error;
    }

    NetworkFilter::State GetState() {
        if (m_error != NET_OK) return NetworkFilter::FILTER_FAILED;
        if (m_sendBuffer.Size() > 0) return NetworkFilter::FILTER_WANT_SEND;
        if (m_wanted > 0) return NetworkFilter::FILTER_WANT_RECV;
        return NetworkFilter::FILTER_IDLE;
    }

    NetError GetError() { return m_error; }

    NetError Read(void* buffer, uint32_t* size) {
        // A failed filter answers at once; the failure was counted when it happened.
        if (m_error != NET_OK) return m_error;
        if (m_negotiating && Negotiate()) {
            *size = 0;
            return NET_OK;
        }
        if (m_error != NET_OK) return m_error;
        // Nothing arrived since the library last asked for more, or the peer has ended its side.
        if (m_wanted > 0 || m_atEnd || *size == 0) {
            *size = 0;
            return NET_OK;
        }
        // One SSL_read gives one record at most: the records already received fill the caller's room, so
        // that a body read takes what arrived in one piece rather than 16 KiB at a time.
        const uint32_t capacity = *size;
        uint32_t got = 0;
        int r = 0;
        int reason = SSL_ERROR_NONE;
        while (got < capacity) {
            ERR_clear_error();
            const int room = static_cast<int>(std::min<uint32_t>(capacity - got, INT_MAX));
            r = SSL_read(m_connection, static_cast<uint8_t*>(buffer) + got, room);
            reason = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_connection, r);
            Drain();  // a key update or an alert may have produced records
            if (r <= 0) break;
            got += static_cast<uint32_t>(r);
        }
        if (got > 0) {
            // What stopped the loop waits for the next call: more bytes wanted, the end, or a failure that
            // the next SSL_read reports again.
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) m_wanted = 1;
            if (reason == SSL_ERROR_ZERO_RETURN) m_atEnd = true;
            *size = got;
            return NET_OK;
        }
        *size = 0;
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            m_wanted = 1;
            return NET_OK;
        }
        if (reason == SSL_ERROR_ZERO_RETURN) {
            m_atEnd = true;
            return NET_OK;
        }
        return Fail("S2N TLS recv failure: %s", detail::TLSErrors().recv);
    }

    NetError Write(const void* buffer, uint32_t* size) {
        if (m_error != NET_OK) return m_error;
        if (m_negotiating && Negotiate()) {
            *size = 0;
            return NET_OK;
        }
        if (m_error != NET_OK) return m_error;
        const uint32_t pending = m_sendBuffer.Size();
        if (*size == 0 || pending >= kMaxPendingSend) {
            *size = 0;
            return NET_OK;
        }
        ERR_clear_error();
        const int length = static_cast<int>(std::min(*size, kMaxPendingSend - pending));
        const int r = SSL_write(m_connection, buffer, length);
        const int reason = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_connection, r);
        Drain();
        if (r > 0) {
            *size = static_cast<uint32_t>(r);
            return NET_OK;
        }
        *size = 0;
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return NET_OK;
        return Fail("S2N TLS send failure: %s", detail::TLSErrors().send);
    }

    bool AtEnd() { return m_atEnd; }

private:
    bool SetProtocols() {
        std::string wire;
        for (const char* name : m_protocols) {
            const size_t length = name ? std::strlen(name) : 0;
            if (length == 0 || length > 255) return false;
            wire.push_back(static_cast<char>(length));
            wire.append(name, length);
        }
        return SSL_set_alpn_protos(m_connection, reinterpret_cast<const unsigned char*>(wire.data()),
                                   static_cast<unsigned>(wire.size())) == 0;
    }

    // One handshake step; returns m_negotiating (false also after a failure, with m_error set).
    bool Negotiate() {
        if (!VTL_CHECK(m_negotiating)) {
            return false;
        }
        ERR_clear_error();
        const int r = SSL_do_handshake(m_connection);
        const int reason = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_connection, r);
        Drain();
        if (r == 1) {
            m_negotiating = false;
            m_wanted = 0;
            return false;
        }
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            m_wanted = 1;
            return true;
        }
        Fail("S2N TLS negotiation failed: %s", detail::TLSErrors().negotiation);
        return false;
    }

    // Moves what the library wrote into the send buffer.
    void Drain() {
        for (;;) {
            const size_t pending = BIO_ctrl_pending(m_out);
            if (pending == 0) return;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(pending, INT_MAX));
            if (!m_sendBuffer.Reserve(n)) return;
            const int got = BIO_read(m_out, m_sendBuffer.AppendData(), static_cast<int>(n));
            if (got <= 0) return;
            m_sendBuffer.Commit(static_cast<uint32_t>(got));
        }
    }

    NetError Fail(const char* format, std::atomic<uint32_t>& counter) {
        const unsigned long code = ERR_peek_last_error();
        char text[512];
        if (code != 0)
            ERR_error_string_n(code, text, sizeof text);
        else
            std::snprintf(text, sizeof text, "unexpected end of the TLS stream");
        std::string message = text;
        const long verify =
            m_mode == TLSNetworkFilter::TLS_FILTER_CLIENT ? SSL_get_verify_result(m_connection) : X509_V_OK;
        if (verify != X509_V_OK) {
            message += " (";
            message += X509_verify_cert_error_string(verify);
            message += ")";
        }
        VTL_LOG(diag::kError, "Network", format, message.c_str());
        counter.fetch_add(1, std::memory_order_relaxed);
        detail::TLSErrors().lastError.store(code != 0 ? static_cast<int32_t>(code) : -1,
                                            std::memory_order_relaxed);
        ERR_clear_error();
        m_error = NET_ERR_PROTOCOL;
        return m_error;
    }

    TLSNetworkFilter::Mode m_mode = TLSNetworkFilter::TLS_FILTER_CLIENT;
    std::vector<const char*> m_protocols;
    SSL_CTX* m_config = nullptr;  // one reference, dropped in the destructor
    SSL* m_connection = nullptr;  // owns m_in and m_out
    BIO* m_in = nullptr;          // received records the library has not read yet
    BIO* m_out = nullptr;         // records the library wrote, moved to m_sendBuffer at once
    NetworkBuffer m_sendBuffer;
    NetworkBuffer m_recvBuffer;  // where the owner receives; handed to m_in on RecvComplete
    uint32_t m_wanted = 0;       // non-zero: the library waits for bytes that have not arrived
    NetError m_error = NET_OK;   // sticky
    bool m_negotiating = true;
    bool m_atEnd = false;  // the peer's close_notify has been read
};

NetError TLSNetworkFilter::Create(qmr::intrusive_ptr<NetworkFilter>* filter, Params&& params) {
    auto impl = std::make_unique<TLSNetworkFilterImpl>();
    const NetError error = impl->Init(std::move(params));
    if (error != NET_OK) return error;
    filter->reset(new TLSNetworkFilter(std::move(impl)));
    return NET_OK;
}

TLSNetworkFilter::TLSNetworkFilter(std::unique_ptr<TLSNetworkFilterImpl> impl) : m_impl(std::move(impl)) {}
TLSNetworkFilter::~TLSNetworkFilter() = default;
const uint8_t* TLSNetworkFilter::GetSendData() { return m_impl->GetSendData(); }
uint32_t TLSNetworkFilter::GetSendSize() { return m_impl->GetSendSize(); }
void TLSNetworkFilter::SendComplete(uint32_t size) { m_impl->SendComplete(size); }
uint8_t* TLSNetworkFilter::GetRecvData() { return m_impl->GetRecvData(); }
uint32_t TLSNetworkFilter::GetRecvSize() { return m_impl->GetRecvSize(); }
NetError TLSNetworkFilter::RecvComplete(uint32_t size) { return m_impl->RecvComplete(size); }
NetworkFilter::State TLSNetworkFilter::GetState() { return m_impl->GetState(); }
NetError TLSNetworkFilter::GetError() { return m_impl->GetError(); }
NetError TLSNetworkFilter::Read(void* buffer, uint32_t* size) { return m_impl->Read(buffer, size); }
NetError TLSNetworkFilter::Write(const void* buffer, uint32_t* size) { return m_impl->Write(buffer, size); }
bool TLSNetworkFilter::AtEnd() { return m_impl->AtEnd(); }

void InitTLSLibrary() {
    g_initMutex.Init();
    std::lock_guard lock(g_initMutex);
    if (g_initialized) return;
    OPENSSL_init_ssl(0, nullptr);
    // Read for the setting's sake; memory locking is not configurable with this library.
    (void)std::getenv("S2N_DONT_MLOCK");
    AtExit(&CleanupTLSLibrary, nullptr);
    g_initialized = true;
}

}  // namespace vtl
