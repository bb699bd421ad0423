// The portable part of the TLS filter: the network buffers, the process-wide error counters and their
// analytic event, whose name and fields are the ones the telemetry parsers know. The TLS library's part is
// tls_filter_openssl.cpp.
#include "vtl/tls_filter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "tls_filter_errors.h"
#include "vtl/assertion.h"
#include "vtl/diag.h"

namespace vtl {

namespace detail {

// Built on first use, and the language makes that thread-safe, so it can be called even while
// other static objects are still being constructed.
TLSErrorCounters& TLSErrors() {
    static TLSErrorCounters counters;
    return counters;
}

}  // namespace detail

// Grows by half plus 1024 bytes once on the heap: at capacity 100000, a need of 100001 gives
// 151024. Sizes beyond 32 bits are refused with the buffer unchanged.
bool NetworkBuffer::Reserve(uint32_t extra) {
    const uint64_t need = uint64_t(m_size) + extra;
    if (need > UINT32_MAX) return false;
    if (need <= Capacity()) return true;
    uint64_t capacity = need;
    if (!m_heap)
        capacity = std::max<uint64_t>(need, kFirstHeapSize);
    else
        capacity = std::max<uint64_t>(need, uint64_t(m_capacity) * 3 / 2 + 1024);
    capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    std::memcpy(block.get(), Data(), m_size);
    // The old block is kept until Consume, so pointers taken before the growth still point to live
    // memory, though not to later appends.
    if (m_heap) m_retired.push_back(std::move(m_heap));
    m_heap = std::move(block);
    m_capacity = static_cast<uint32_t>(capacity);
    return true;
}

void NetworkBuffer::Commit(uint32_t n) {
    if (!VTL_CHECK(n <= AppendSize())) {
        n = AppendSize();
    }
    m_size += n;
}

// Drops n bytes from the front and moves the rest down, which invalidates pointers obtained
// earlier.
void NetworkBuffer::Consume(uint32_t n) {
    if (!VTL_CHECK(n <= m_size)) {
        n = m_size;
    }
    // The ranges can overlap: consuming 4 of 10 bytes moves 6 down by 4.
    std::memmove(Data(), Data() + n, m_size - n);
    m_size -= n;
    m_retired.clear();
}

namespace {
std::string SignedText(int32_t value) {
    if (value == INT32_MIN) return "INT_MIN";
    if (value == INT32_MAX) return "INT_MAX";
    return std::to_string(value);
}
}  // namespace

// Each exchange reads and zeroes in one step, so a failure counted meanwhile lands in this report
// or the next. The four values are not one joint snapshot.
void ReportTLSErrors() {
    detail::TLSErrorCounters& errors = detail::TLSErrors();
    const uint32_t negotiation = errors.negotiation.exchange(0);
    const uint32_t recv = errors.recv.exchange(0);
    const uint32_t send = errors.send.exchange(0);
    const std::string last = SignedText(errors.lastError.exchange(0));
    VTL_ANALYTIC(diag::kInfo, "vtl_downloader", "|summary=tls_errors|libtls=s2n%s%s%s%s")
        .PutUInt32Field({"neg_err", negotiation})
        .PutUInt32Field({"rcv_err", recv})
        .PutUInt32Field({"snd_err", send})
        .PutStringField({"last_s2nerr", last.c_str()});
}

}  // namespace vtl
