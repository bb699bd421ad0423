// Request heads, response heads and chunked decoding against real servers over a plain blocking socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "script_peer.h"
#include "testkit/peers.h"
#include "vtl/http_chunked.h"
#include "vtl/http_header.h"

namespace {

using testkit::PatternBytes;

class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ~Client() { close(m_fd); }

    bool Connected() const { return m_connected; }

    void Send(const std::string& bytes) {
        ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until a whole response head is buffered and parses it; the body bytes stay in the buffer.
    vtl::HTTPResponseHeader ReadHead() {
        int length = 0;
        while ((length = vtl::HTTPResponseHeader::GetHeaderLength(m_buffer.data(), m_buffer.size())) == 0) {
            if (!Fill()) return {};
        }
        if (length < 0) return {};
        vtl::HTTPResponseHeader head(m_buffer.data(), static_cast<size_t>(length));
        m_buffer.erase(0, static_cast<size_t>(length));
        return head;
    }

    std::string ReadBody(uint64_t length) {
        while (m_buffer.size() < length && Fill()) {
        }
        std::string body = m_buffer.substr(0, length);
        m_buffer.erase(0, body.size());
        return body;
    }

    // Decodes a chunked body the way the request flow does: what is buffered, 1024 bytes of output a call.
    bool ReadChunked(std::string* body) {
        vtl::HTTPChunkedDecoder decoder;
        uint8_t out[1024];
        while (!decoder.IsFinished()) {
            size_t inSize = m_buffer.size();
            size_t outSize = sizeof(out);
            if (!decoder.Decode(reinterpret_cast<const uint8_t*>(m_buffer.data()), &inSize, out, &outSize,
                                false)) {
                return false;
            }
            body->append(reinterpret_cast<const char*>(out), outSize);
            m_buffer.erase(0, inSize);
            if (inSize == 0 && outSize == 0 && !decoder.IsFinished() && !Fill()) return false;
        }
        return true;
    }

private:
    bool Fill() {
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

// The request head's bytes.
std::string Request(const char* method, const std::string& url,
                    void (*fields)(vtl::HTTPRequestHeader&) = nullptr) {
    vtl::HTTPRequestHeader head;
    head.Init(method, vtl::URL(url), false);
    if (fields) fields(head);
    head.Close();
    return std::string(head.Data(), head.Size());
}

TEST(HTTPWireNginx, GetRangeHeadAndPipelinedRequests) {
    testkit::NginxPeer nginx;
    const uint64_t size = 100000;
    const std::string path = nginx.AddPatternFile("file.bin", size);
    Client client(nginx.Port());
    ASSERT_TRUE(client.Connected());

    client.Send(Request("GET", nginx.Url(path)));
    vtl::HTTPResponseHeader full = client.ReadHead();
    ASSERT_EQ(full.m_statusCode, vtl::HTTP_200_OK);
    EXPECT_EQ(full.m_contentLength, size);
    EXPECT_EQ(full.m_totalLength, size);
    EXPECT_TRUE(client.ReadBody(size) == PatternBytes(size));

    client.Send(Request("GET", nginx.Url(path), [](vtl::HTTPRequestHeader& h) { h.AddRange(1000, 500); }));
    vtl::HTTPResponseHeader range = client.ReadHead();
    ASSERT_EQ(range.m_statusCode, vtl::HTTP_206_Partial_Content);
    EXPECT_EQ(range.m_rangeStart, 1000u);
    EXPECT_EQ(range.m_contentLength, 500u);
    EXPECT_EQ(range.m_totalLength, size);
    EXPECT_TRUE(client.ReadBody(500) == PatternBytes(500, 1000));

    client.Send(Request("HEAD", nginx.Url(path)));
    vtl::HTTPResponseHeader head = client.ReadHead();
    ASSERT_EQ(head.m_statusCode, vtl::HTTP_200_OK);
    EXPECT_EQ(head.m_contentLength, size);

    // Two heads in one send: answered in order on the same connection.
    client.Send(Request("GET", nginx.Url(path), [](vtl::HTTPRequestHeader& h) { h.AddRangeFrom(99990); }) +
                Request("GET", nginx.Url("/missing")));
    vtl::HTTPResponseHeader first = client.ReadHead();
    ASSERT_EQ(first.m_statusCode, vtl::HTTP_206_Partial_Content);
    EXPECT_TRUE(client.ReadBody(first.m_contentLength) == PatternBytes(10, 99990));
    vtl::HTTPResponseHeader second = client.ReadHead();
    EXPECT_EQ(second.m_statusCode, vtl::HTTP_404_Not_Found);
    client.ReadBody(second.m_contentLength);

    std::vector<testkit::NginxPeer::LogEntry> log = nginx.AccessLog(5);
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].connection, log[0].connection);
        EXPECT_EQ(log[i].connectionRequests, i + 1);
    }
    EXPECT_EQ(log[4].status, 404);
}

TEST(HTTPWireScript, ChunkedBodiesAtEverySplit) {
    fetchpeers::ScriptPeer peer;
    const uint64_t size = 100;
    const char* splits[] = {"piece=1", "piece=2",     "piece=3",  "piece=7",        "piece=64",
                            "at=46",   "at=47,48,49", "at=50,51", "at=52,60,61,70", "piece=0"};
    Client client(peer.Port());
    ASSERT_TRUE(client.Connected());
    for (const char* split : splits) {
        for (const char* chunk : {"chunk=1&", "chunk=100&ext=a%3Db&"}) {
            std::string query =
                std::string("/chunked?") + chunk + "size=" + std::to_string(size) + "&" + split;
            client.Send(Request("GET", peer.Url(query)));
            vtl::HTTPResponseHeader head = client.ReadHead();
            ASSERT_EQ(head.m_statusCode, vtl::HTTP_200_OK) << query;
            ASSERT_EQ(head.m_transferCodingCount, 1u) << query;
            ASSERT_EQ(head.m_transferCodings[0], vtl::HTTP_TRANSFER_CHUNKED) << query;
            std::string body;
            ASSERT_TRUE(client.ReadChunked(&body)) << query;
            EXPECT_TRUE(body == PatternBytes(size)) << query;
        }
    }
}

TEST(HTTPWireScript, LowerCaseLengthAndRefusedCoding) {
    fetchpeers::ScriptPeer peer;
    Client client(peer.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(Request("GET", peer.Url("/lower?size=20")));
    vtl::HTTPResponseHeader lower = client.ReadHead();
    ASSERT_EQ(lower.m_statusCode, vtl::HTTP_200_OK);
    EXPECT_EQ(lower.m_contentLength, 20u);
    EXPECT_TRUE(client.ReadBody(20) == PatternBytes(20));

    client.Send(Request("GET", peer.Url("/gzip?size=20")));
    vtl::HTTPResponseHeader gzip = client.ReadHead();
    ASSERT_EQ(gzip.m_statusCode, vtl::HTTP_200_OK);
    ASSERT_EQ(gzip.m_transferCodingCount, 1u);
    EXPECT_EQ(gzip.m_transferCodings[0], vtl::HTTP_TRANSFER_NONE);

    std::vector<fetchpeers::ScriptPeer::LogEntry> log = peer.RequestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/lower?size=20");
    EXPECT_EQ(log[1].connection, log[0].connection);
}

}  // namespace
