/*
 * Checks how durations, integers, request types, network addresses and URLs are turned into text.
 * Several of them go both through the direct function and through the diagnostic formatter, which
 * takes its arguments one by one and has to be finished before the line is read. Fixed tables
 * cover limits and truncation, while random IPv6 addresses are compared with the output of Python,
 * so one test needs an interpreter at run time. Small builders fill a stand-alone address record
 * in network byte order for these tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "vtl/diag.h"
#include "vtl/net_address_text.h"
#include "vtl/url.h"
#include "vtl/util.h"

// The fields the address text and equality read, in the namespace of the network layer's record so that
// lookup finds the same functions.
namespace vtl {
struct TestNetAddress {
    uint32_t family = kNetAddrNone;
    // IPv4 uses the first four bytes, IPv6 all sixteen, the high byte of a group first.
    uint8_t address[16] = {};
    // 0 leaves the port out of the text.
    uint32_t port = 0;
    // 0 leaves out the "@" suffix.
    uint32_t scope = 0;
};
}  // namespace vtl

namespace {

using Address = vtl::TestNetAddress;

// Groups not given stay zero, so Inet6({1}) is "1::". More than eight groups would write past the
// address. Group 0x2001 is stored as the bytes 0x20 and 0x01.
Address Inet6(std::initializer_list<uint16_t> groups, uint32_t port = 0, uint32_t scope = 0) {
    Address a;
    a.family = vtl::kNetAddrInet6;
    int i = 0;
    for (uint16_t g : groups) {
        a.address[2 * i] = static_cast<uint8_t>(g >> 8);
        a.address[2 * i + 1] = static_cast<uint8_t>(g);
        ++i;
    }
    a.port = port;
    a.scope = scope;
    return a;
}

Address Inet4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port = 0) {
    Address r;
    r.family = vtl::kNetAddrInet4;
    r.address[0] = a;
    r.address[1] = b;
    r.address[2] = c;
    r.address[3] = d;
    r.port = port;
    return r;
}

std::string Text(const Address& a, size_t size = 64) {
    // The buffer holds no NUL beforehand, so the text ends where the call puts one. The size
    // includes that NUL: with 5, "NET_ADDR_NONE" becomes "NET_".
    std::vector<char> buffer(size, 'X');
    vtl::NetAddressToString(a, buffer.data(), size);
    return buffer.data();
}

// Fractions are cut, not rounded: 59999999999 ns gives "59.999s". Larger units drop the smaller
// ones: from an hour on there are no milliseconds, and from a day on no seconds, so 26 h 5 min 7 s
// gives "1d2h5m".
TEST(VtlValueTextTests, Durations) {
    constexpr int64_t kS = 1000000000;
    struct Case {
        int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1.000us"},
        {1500000, "1.500ms"},
        {1500000000, "1.500s"},
        {59999999999, "59.999s"},
        {60 * kS, "1m0.000s"},
        {90 * kS, "1m30.000s"},
        {3600 * kS, "1h0m0s"},
        {3723 * kS, "1h2m3s"},
        {24 * 3600 * kS, "1d0h0m"},
        {(26 * 3600 + 5 * 60 + 7) * kS, "1d2h5m"},
        // Read as unsigned: -1 is 2^64 - 1 ns.
        {-1, "213503d23h34m"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        vtl::FormatDuration(&c.ns, buffer);
        EXPECT_STREQ(buffer, c.text) << c.ns;
        char line[64];
        // The same value as a formatter argument must give the same text as the direct call.
        vtl::diag::Formatter f(line, sizeof line, "took %s");
        f.PutDuration(c.ns);
        f.Finish();
        EXPECT_EQ(std::string(line), std::string("took ") + c.text);
    }
}

TEST(VtlValueTextTests, DecimalWriterAndRequestTypes) {
    struct Case {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {4294967295ULL, "4294967295"},
        {4294967296ULL, "4294967296"},
        {1000000000000000000ULL, "1000000000000000000"},
        {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        char buffer[24];
        // This variant takes the end of the buffer and returns the first digit, with the digits
        // lying right before the end and no terminator assumed. The 20 digits of UINT64_MAX fit
        // into 24 bytes.
        char* first = vtl::detail::UInt64ToDecimal(c.value, buffer + sizeof buffer);
        EXPECT_EQ(std::string(first, buffer + sizeof buffer), c.text);
    }
    EXPECT_STREQ(vtl::FetchRequestTypeToString(0), "FETCH_REQ_NONE");
    EXPECT_STREQ(vtl::FetchRequestTypeToString(1), "FETCH_REQ_GET");
    EXPECT_STREQ(vtl::FetchRequestTypeToString(2), "FETCH_REQ_SIZE");
    // The first number past the named types gives a null pointer, so a caller has to check before
    // printing.
    EXPECT_EQ(vtl::FetchRequestTypeToString(3), nullptr);
}

// "::" replaces the longest run of zero groups, and the first one if two are equally long:
// 1:0:2:0:0:3:0:0 becomes "1:0:2::3:0:0". A single zero group is written out. The port follows the
// closing bracket and the scope stands inside it.
TEST(VtlValueTextTests, AddressTexts) {
    struct Case {
        Address address;
        // Includes the terminator, so a size of 8 leaves seven characters, "127.0.0". The longest
        // row takes 58 characters and fits into 64.
        size_t size;
        const char* text;
    } cases[] = {
        {Address{}, 64, "NET_ADDR_NONE"},
        {Address{}, 5, "NET_"},
        {Inet4(127, 0, 0, 1), 64, "127.0.0.1"},
        {Inet4(127, 0, 0, 1, 8080), 64, "127.0.0.1:8080"},
        {Inet4(255, 255, 255, 255, 65535), 64, "255.255.255.255:65535"},
        {Inet4(127, 0, 0, 1, 8080), 8, "127.0.0"},
        {Inet6({}), 64, "[::]"},
        {Inet6({1}), 64, "[1::]"},
        {Inet6({0, 0, 0, 0, 0, 0, 0, 1}), 64, "[::1]"},
        {Inet6({1, 0, 2, 0, 0, 3, 0, 0}), 64, "[1:0:2::3:0:0]"},
        {Inet6({1, 0, 2, 3, 4, 5, 6, 7}), 64, "[1:0:2:3:4:5:6:7]"},
        {Inet6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443), 64, "[2001:db8::1]:443"},
        {Inet6({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}, 80, 3), 64, "[fe80::abcd@3]:80"},
        {Inet6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 65535, 4294967295u), 64,
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff@4294967295]:65535"},
        {Inet6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443), 6, "[2001"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.address, c.size), c.text);

    // As a formatter argument.
    char line[64];
    vtl::diag::Formatter f(line, sizeof line, "peer %s");
    f.Put(Inet4(10, 0, 0, 1, 80));
    f.Finish();
    EXPECT_STREQ(line, "peer 10.0.0.1:80");
}

// Random IPv6 addresses with many zero groups, against python3's ipaddress.
TEST(VtlValueTextTests, Inet6TextsAgreeWithPythonIpaddress) {
    // The fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<Address> addresses;
    std::string hexList;
    for (int i = 0; i < 400; ++i) {
        Address a;
        a.family = vtl::kNetAddrInet6;
        for (int b = 0; b < 16; b += 2) {
            // About half of the groups are zero, and about a third of the others are 1, which
            // makes zero runs of many lengths and short groups common.
            uint16_t group = random() % 2 ? 0 : static_cast<uint16_t>(random() % 3 ? random() % 0x10000 : 1);
            a.address[b] = static_cast<uint8_t>(group >> 8);
            a.address[b + 1] = static_cast<uint8_t>(group);
        }
        // Keep clear of the IPv4-mapped form, which the peer may print dotted.
        a.address[10] = a.address[11] = 0x00;
        addresses.push_back(a);
        // 32 digits and a NUL that comes from the zeroed array.
        char hex[33] = {};
        vtl::BytesToHex(a.address, 16, hex);
        hexList += hex;
        hexList += ' ';
    }
    testkit::TempDir dir;
    // All 400 addresses go through one file, so a single Python process handles them.
    testkit::WriteFile(dir / "in", hexList);
    auto result = testkit::Run({VORN_PYTHON, "-c",
                                "import ipaddress,sys\n"
                                "for h in open(sys.argv[1]).read().split():\n"
                                "    print(ipaddress.IPv6Address(bytes.fromhex(h)))\n",
                                dir / "in"});
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    for (const Address& a : addresses) {
        std::string line;
        // Stops the test if Python printed fewer lines than there are addresses.
        ASSERT_TRUE(std::getline(lines, line));
        // Python prints the bare address, while the text here has brackets even without a port.
        EXPECT_EQ(Text(a), "[" + line + "]");
    }
}

TEST(VtlValueTextTests, AddressEquality) {
    EXPECT_TRUE(Inet6({1, 2}, 80, 1) == Inet6({1, 2}, 80, 2));  // scope not compared
    EXPECT_FALSE(Inet6({1, 2}, 80) == Inet6({1, 3}, 80));
    EXPECT_FALSE(Inet6({1, 2}, 80) == Inet6({1, 2}, 81));
    // Both start with the bytes 1, 0, 0, 0 and are zero after that, so only the family differs.
    EXPECT_FALSE(Inet4(1, 0, 0, 0) == Inet6({0x0100}));
    Address a = Inet4(10, 0, 0, 1, 80), b = a;
    b.address[5] = 9;  // beyond the IPv4 bytes
    EXPECT_TRUE(a == b);
    Address none1, none2;
    // Without a family the address bytes do not count; the ports are set equal so that only those
    // bytes differ.
    none1.address[0] = 1;
    none1.port = none2.port = 5;
    EXPECT_TRUE(none1 == none2);
}

TEST(VtlValueTextTests, URLArgumentsUseTheLocalOrTheHeapBufferAndHideUserInformation) {
    // "web://h/" is 8 characters; paths make the whole text 127 and 128 characters long.
    for (size_t total : {size_t{127}, size_t{128}, size_t{600}}) {
        std::string text = "web://h/" + std::string(total - 8, 'p');
        vtl::URL url(text.c_str());
        ASSERT_TRUE(url.IsValid());
        // Makes sure that formatting changed nothing in the length, or the sizes above would miss
        // their mark.
        ASSERT_EQ(url.ToString().size(), total);
        // Large enough for the 600-character text and the words around it, so the line itself does
        // not cut anything.
        char line[1024];
        vtl::diag::Formatter f(line, sizeof line, "get %s done");
        f.PutURL(url);
        f.Finish();
        EXPECT_EQ(std::string(line), "get " + text + " done");
    }
    vtl::URL secret("web://user:pass@h/x");
    ASSERT_TRUE(secret.IsValid());
    char line[128];
    vtl::diag::Formatter f(line, sizeof line, "%s");
    // The formatter has to drop "user:pass@" by itself, since the URL it is given still contains
    // it.
    f.PutURL(secret);
    f.Finish();
    EXPECT_STREQ(line, "web://h/x");
}

}  // namespace
