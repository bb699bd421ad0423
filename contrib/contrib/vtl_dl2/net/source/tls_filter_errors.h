// The process-wide TLS failure counters: filters on any network thread add to them, ReportTLSErrors empties
// them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vtl::detail {

struct TLSErrorCounters {
    std::atomic<uint32_t> negotiation{0};
    std::atomic<uint32_t> recv{0};
    std::atomic<uint32_t> send{0};
    std::atomic<int32_t> lastError{0};  // the TLS library's last error code, -1 for an unexpected end
};

TLSErrorCounters& TLSErrors();

}  // namespace vtl::detail
