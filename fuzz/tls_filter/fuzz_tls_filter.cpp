// A client TLS filter fed any bytes as the server's side, in pieces whose sizes the input chooses: it
// never crashes or loops, never asks for more room than it has, and a failure stays failed.
//
// Input: one byte of piece size, then the bytes from the "server".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vtl/tls_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = size_t(data[0]) * 37 + 1;
    ++data;
    --size;
    vtl::TLSNetworkFilter::Params params;
    params.hostName = "localhost";
    qmr::intrusive_ptr<vtl::NetworkFilter> filter;
    if (vtl::TLSNetworkFilter::Create(&filter, std::move(params)) != vtl::NET_OK) return 0;
    char plain[4096];
    bool failed = false;
    while (size > 0) {
        if (filter->GetSendSize() > 0) filter->SendComplete(filter->GetSendSize());
        const uint32_t room = filter->GetRecvSize();
        if (room == 0) break;
        const size_t n = piece < size ? (piece < room ? piece : room) : (size < room ? size : room);
        std::memcpy(filter->GetRecvData(), data, n);
        data += n;
        size -= n;
        const vtl::NetError error = filter->RecvComplete(static_cast<uint32_t>(n));
        uint32_t got = sizeof plain;
        const vtl::NetError readError = filter->Read(plain, &got);
        if (readError == vtl::NET_OK && got > sizeof plain) abort();
        if (error != vtl::NET_OK || readError != vtl::NET_OK) failed = true;
        if (failed && filter->GetState() != vtl::NetworkFilter::FILTER_FAILED) abort();
        if (failed) break;
    }
    vtl::ReportTLSErrors();
    return 0;
}
