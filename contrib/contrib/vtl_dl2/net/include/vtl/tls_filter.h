// The TLS filter: turns application bytes into TLS records and records back into application bytes without
// any input or output of its own; its owner carries the encrypted bytes between the filter and a TCP
// connection. Also the process-wide TLS start-up and the TLS error counters with their analytic event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qmr/atomic_ref_count_base.h"
#include "vtl/net_error.h"

namespace vtl {

// A filter that a connection drives. No lock of its own: the owner serialises every call.
class NetworkFilter : public qmr::atomic_ref_count_base<NetworkFilter> {
public:
    enum State : uint32_t {
        FILTER_IDLE = 0,       // nothing to send and nothing wanted
        FILTER_WANT_RECV = 1,  // the TLS library waits for received bytes
        FILTER_WANT_SEND = 2,  // records wait in the send buffer
        FILTER_FAILED = 3,     // the filter holds an error
    };

    ~NetworkFilter() override = default;
    // The bytes waiting to be sent; the pointer stays valid until the next SendComplete.
    virtual const uint8_t* GetSendData() = 0;
    virtual uint32_t GetSendSize() = 0;
    virtual void SendComplete(uint32_t size) = 0;
    // Where the owner writes received bytes, and how many it should receive now (0: none wanted).
    virtual uint8_t* GetRecvData() = 0;
    virtual uint32_t GetRecvSize() = 0;
    virtual NetError RecvComplete(uint32_t size) = 0;
    virtual State GetState() = 0;
    virtual NetError GetError() = 0;
    // size: the room in, the decrypted bytes out (0: none now).
    virtual NetError Read(void* buffer, uint32_t* size) = 0;
    // size: the length in, the bytes accepted out (0: none now; offer them again later).
    virtual NetError Write(const void* buffer, uint32_t* size) = 0;
    // True once the peer has ended its side in order (a Read then gives 0 bytes for good).
    virtual bool AtEnd() = 0;
};

// A growable byte queue with an inline area large enough for ordinary TLS records. After a growth the
// previous storage stays readable until the next Consume, so a pointer lent to a send in flight survives.
class NetworkBuffer {
public:
    static constexpr uint32_t kInlineSize = 0x6000;
    static constexpr uint32_t kFirstHeapSize = 0xC000;

    NetworkBuffer() = default;
    NetworkBuffer(const NetworkBuffer&) = delete;
    NetworkBuffer& operator=(const NetworkBuffer&) = delete;

    uint8_t* Data() { return m_heap ? m_heap.get() : m_inline; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_heap ? m_capacity : kInlineSize; }
    uint32_t AppendSize() const { return Capacity() - m_size; }
    uint8_t* AppendData() { return Data() + m_size; }
    // Makes room for extra more bytes; false (nothing changed) when that would pass 4 GiB.
    bool Reserve(uint32_t extra);
    // Adds bytes written at AppendData; at most AppendSize.
    void Commit(uint32_t n);
    // Drops the first n bytes and frees storage retired by growths.
    void Consume(uint32_t n);

private:
    uint8_t m_inline[kInlineSize];
    std::unique_ptr<uint8_t[]> m_heap;
    uint32_t m_capacity = 0;
    // Every block replaced since the last Consume (one per growth), each possibly still lent out.
    std::vector<std::unique_ptr<uint8_t[]>> m_retired;
    uint32_t m_size = 0;
};

class TLSNetworkFilterImpl;

class TLSNetworkFilter final : public NetworkFilter {
public:
    enum Mode : uint32_t { TLS_FILTER_CLIENT = 0, TLS_FILTER_SERVER = 1 };

    struct Params {
        Mode mode = TLS_FILTER_CLIENT;
        // Application protocol names to offer, in order of preference; may be empty.
        std::vector<const char*> protocols;
        // Client: the name sent for server name indication and that the certificate must be valid for.
        std::string hostName;
        // Trusted roots: a file and/or a hashed folder of certificates; both empty: the system's store.
        std::string caFile;
        std::string caDir;
        // Server mode only: the certificate chain and key files (PEM).
        std::string certFile;
        std::string keyFile;
    };

    // NET_ERR_INVALID_ARGUMENT for a client without a host name, NET_ERR_FAILURE when the TLS library cannot
    // make its objects; *filter is left untouched then. On NET_OK a client's ClientHello is already waiting.
    static NetError Create(qmr::intrusive_ptr<NetworkFilter>* filter, Params&& params);

    ~TLSNetworkFilter() override;
    const uint8_t* GetSendData() override;
    uint32_t GetSendSize() override;
    void SendComplete(uint32_t size) override;
    uint8_t* GetRecvData() override;
    uint32_t GetRecvSize() override;
    NetError RecvComplete(uint32_t size) override;
    State GetState() override;
    NetError GetError() override;
    NetError Read(void* buffer, uint32_t* size) override;
    NetError Write(const void* buffer, uint32_t* size) override;
    bool AtEnd() override;

private:
    explicit TLSNetworkFilter(std::unique_ptr<TLSNetworkFilterImpl> impl);
    std::unique_ptr<TLSNetworkFilterImpl> m_impl;
};

// The one-time start-up of the TLS library; any thread, cheap once done.
void InitTLSLibrary();
// Writes the "|summary=tls_errors" analytic event with the process-wide counters and resets them.
void ReportTLSErrors();

}  // namespace vtl
