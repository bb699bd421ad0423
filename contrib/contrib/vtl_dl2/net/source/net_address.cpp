/*
 * Translates addresses between the library's NetAddress and the socket API's structures, and gives
 * names to error codes and address families. Address bytes are copied unchanged in network order,
 * while a NetAddress holds its port in host order, so only the port is swapped here. A raw
 * sockaddr with a length goes through the checked conversion, which builds a full-sized copy for
 * the unchecked one to read.
 */
#include "vtl/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "vtl/dispatcher_log.h"
#include "vtl/net_error.h"

namespace vtl {

const char* NetErrorToString(int32_t error) {
    // The position in the table is the error's value, so the order must follow the numbering of
    // the codes: 0 gives "NET_OK", 17 gives "NET_ERR_NOT_FOUND", and 18 is already out of range.
    static const char* const kNames[] = {
        "NET_OK",
        "NET_CANCELED",
        "NET_ERR_FAILURE",
        "NET_ERR_NOT_CONNECTED",
        "NET_ERR_CONNECTED",
        "NET_ERR_NOT_IMPLEMENTED",
        "NET_ERR_INVALID_ARGUMENT",
        "NET_ERR_INSUFFICIENT_CAPACITY",
        "NET_ERR_ACCESS_DENIED",
        "NET_ERR_CONNECTION_REFUSED",
        "NET_ERR_CONNECTION_RESET",
        "NET_ERR_CONNECTION_ABORTED",
        "NET_ERR_CONNECTION_TIMED_OUT",
        "NET_ERR_UNREACHABLE",
        "NET_ERR_PROTOCOL",
        "NET_ERR_IN_PROGRESS",
        "NET_ERR_WOULD_BLOCK",
        "NET_ERR_NOT_FOUND",
    };
    if (error < 0 || error >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0]))
        return "NET_ERR_<unknown>";
    return kNames[error];
}

const char* NetAddressFamilyToString(uint32_t family) {
    switch (family) {
        case NET_ADDR_NONE:
            return "NET_ADDR_NONE";
        case NET_ADDR_INET4:
            return "NET_ADDR_INET4";
        case NET_ADDR_INET6:
            return "NET_ADDR_INET6";
        default:
            return "NET_ADD_<unknown>";
    }
}

// Returns the length that goes with the filled structure, or 0 for another family, which leaves
// the storage untouched. Only the bytes that this length covers are cleared and written.
size_t NetAddressToSockaddr(const NetAddress& address, sockaddr_storage* storage) {
    switch (address.family) {
        case NET_ADDR_INET4: {
            auto* in = reinterpret_cast<sockaddr_in*>(storage);
            std::memset(in, 0, sizeof *in);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(address.port));
            std::memcpy(&in->sin_addr, address.address, 4);
            return sizeof *in;
        }
        case NET_ADDR_INET6: {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
            std::memset(in6, 0, sizeof *in6);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(address.port));
            std::memcpy(&in6->sin6_addr, address.address, 16);
            // The scope is an interface index in host order, as the system wants it; swapping its bytes
            // would send scoped addresses to the wrong interface.
            in6->sin6_scope_id = address.scope;
            return sizeof *in6;
        }
        default:
            VTL_CHECK(!"unsupported IP protocol");
            return 0;
    }
}

// The family must have been checked by the caller; with another one, address is not written.
void SockaddrToNetAddress(const sockaddr_storage& sAddr, NetAddress* address) {
    if (!VTL_CHECK(sAddr.ss_family == AF_INET || sAddr.ss_family == AF_INET6)) return;
    if (sAddr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sAddr);
        address->family = NET_ADDR_INET4;
        std::memcpy(address->address, &in.sin_addr, 4);
        address->port = ntohs(in.sin_port);
        address->scope = 0;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sAddr);
        address->family = NET_ADDR_INET6;
        std::memcpy(address->address, &in6.sin6_addr, 16);
        address->port = ntohs(in6.sin6_port);
        address->scope = in6.sin6_scope_id;
    }
}

// Both the family and the length must fit, so an IPv6 family with only the length of an IPv4
// structure is refused. On false, address is unchanged.
bool SockaddrToNetAddressChecked(const sockaddr* storage, size_t length, NetAddress* address) {
    if (!storage || length < sizeof(sa_family_t)) return false;
    // The input may be shorter than a sockaddr_storage, so it is copied rather than cast to one.
    sockaddr_storage copy{};
    if (storage->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        std::memcpy(&copy, storage, sizeof(sockaddr_in));
    } else if (storage->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        std::memcpy(&copy, storage, sizeof(sockaddr_in6));
    } else {
        return false;
    }
    SockaddrToNetAddress(copy, address);
    return true;
}

// The whole byte array is compared, so for IPv4 the bytes after the first four must match too. The
// scope takes no part.
bool SameNetAddress(const NetAddress& a, const NetAddress& b) {
    return a.family == b.family && a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

NetAddress MakeInet4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    NetAddress address;
    address.family = NET_ADDR_INET4;
    address.address[0] = a;
    address.address[1] = b;
    address.address[2] = c;
    address.address[3] = d;
    address.port = port;
    return address;
}

}  // namespace vtl
