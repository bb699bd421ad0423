// The network layer's address record, copied by value, and its conversion to and from socket addresses.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;
struct sockaddr_storage;

namespace vtl {

enum NetAddressFamily : uint32_t {
    NET_ADDR_NONE = 0,
    NET_ADDR_INET4 = 1,
    NET_ADDR_INET6 = 2,
};

// "NET_ADDR_NONE", "NET_ADDR_INET4", "NET_ADDR_INET6", "NET_ADD_<unknown>" for any other value.
const char* NetAddressFamilyToString(uint32_t family);

struct NetAddress {
    NetAddressFamily family = NET_ADDR_NONE;
    uint8_t address[16] = {};  // network order; IPv4 in the first four bytes
    uint32_t port = 0;         // host order, 0 for none
    uint32_t scope = 0;        // IPv6 scope (interface index), 0 for IPv4
};

// Fills `storage` with the socket form of an IPv4 or IPv6 address and returns its length (16 or 28);
// any other family is a caller's error and gives 0.
size_t NetAddressToSockaddr(const NetAddress& address, sockaddr_storage* storage);

// Converts an AF_INET or AF_INET6 socket address (asserted).
void SockaddrToNetAddress(const sockaddr_storage& storage, NetAddress* address);

// False, without converting, unless the family is AF_INET with at least 16 bytes or AF_INET6 with at
// least 28; this is the form for addresses that come from the system.
bool SockaddrToNetAddressChecked(const sockaddr* storage, size_t length, NetAddress* address);

// The same host: family, address bytes and port alike (the scope is not compared).
bool SameNetAddress(const NetAddress& a, const NetAddress& b);

// Convenience for callers and tests: an IPv4 address from four bytes and a port.
NetAddress MakeInet4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

}  // namespace vtl
