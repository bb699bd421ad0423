// The diagnostics text and the equality of network addresses. The address record itself belongs to the
// network layer; these work on any record with its fields (family, 16 address bytes, port, scope), so the
// base library does not depend on the network layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtl/diag.h"

namespace vtl {

// Address families of the record: 0 none, 1 IPv4, 2 IPv6.
inline constexpr uint32_t kNetAddrNone = 0;
inline constexpr uint32_t kNetAddrInet4 = 1;
inline constexpr uint32_t kNetAddrInet6 = 2;

namespace detail {
// Writes at most size - 1 characters and a NUL into buffer (size > 0) and returns buffer:
//   none => "NET_ADDR_NONE"   127.0.0.1 port 8080 => "127.0.0.1:8080"
//   2001:db8::1 port 443 => "[2001:db8::1]:443"   ::1 scope 3 => "[::1@3]"
// IPv6 compresses the first longest run of at least two zero groups.
char* FormatNetAddress(uint32_t family, const uint8_t* address, uint32_t port, uint32_t scope, char* buffer,
                       size_t size);
// Same family, same address bytes over the family's length (4, 16 or none), same port; scope ignored.
bool NetAddressesEqual(uint32_t familyA, const uint8_t* addressA, uint32_t portA, uint32_t familyB,
                       const uint8_t* addressB, uint32_t portB);

template <class A>
concept NetAddressRecord = requires(const A& a) {
    a.family;
    a.address[0];
    a.port;
    a.scope;
};
}  // namespace detail

template <detail::NetAddressRecord A>
char* NetAddressToString(const A& address, char* buffer, size_t size) {
    return detail::FormatNetAddress(static_cast<uint32_t>(address.family), address.address, address.port,
                                    address.scope, buffer, size);
}

template <detail::NetAddressRecord A>
bool operator==(const A& a, const A& b) {
    return detail::NetAddressesEqual(static_cast<uint32_t>(a.family), a.address, a.port,
                                     static_cast<uint32_t>(b.family), b.address, b.port);
}

// A network address as a formatter argument: its text as a string.
template <detail::NetAddressRecord A>
void FormatValue(diag::Formatter& formatter, const A& address) {
    char text[64];
    formatter.PutString(NetAddressToString(address, text, sizeof text));
}

}  // namespace vtl
