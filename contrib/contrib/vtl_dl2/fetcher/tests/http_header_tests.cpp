/*
 * Checks the HTTP/1.x header code on plain strings, without any network. On the response side,
 * text goes through the status line parser, the search for the end of a head, and the response
 * record that interprets lengths, ranges and transfer codings; a head that cannot be used leaves
 * the record with status HTTP_NONE. On the request side, a head is started with Init, extended
 * field by field and finished with Close, then compared byte for byte. Most tests are tables of
 * inputs and expected results, run in one loop.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vtl/http_header.h"

namespace {

using vtl::HTTPResponseHeader;

TEST(HTTPStatusLine, AcceptsOnlyWellFormedLines) {
    // The length covers the line end but nothing after it: "HTTP/1.0 404 Not Found" is 22
    // characters, plus CR LF makes 24, and the field that follows is not counted. A bare LF also
    // ends the line, and several blanks may precede the status. Statuses run from 100 to 599, so
    // 99 and 600 are refused.
    struct Case {
        const char* line;
        size_t length;  // 0: invalid
        uint32_t major = 0, minor = 0, status = 0;
    } cases[] = {
        {"HTTP/1.1 200\r\n", 14, 1, 1, 200},
        {"HTTP/1.0 404 Not Found\r\nX: y", 24, 1, 0, 404},
        {"HTTP/1.1   206 Partial Content\n", 31, 1, 1, 206},
        {"HTTP/1.1 599 x\r\n", 16, 1, 1, 599},
        {"HTTP/1.1 99 low\r\n", 0},
        {"HTTP/1.1 600 high\r\n", 0},
        {"HTTP/1.1 200 no line end", 0},
        {"HTTP/1.1 20x OK\r\n", 0},
        {"HTTP/11 200 OK\r\n", 0},
        {"HTTX/1.1 200 OK\r\n", 0},
        {"HTTP/1.1 200\r", 0},  // under 14 bytes
        {"HTTP/1.1 99999999999999999999999 OK\r\n", 0},
    };
    for (const Case& c : cases) {
        // Starts from values that no valid row expects, so an output the parser failed to set
        // would show up.
        uint32_t version[2] = {7, 7};
        uint32_t status = 7;
        size_t n = vtl::HTTPParseStatusLine(c.line, strlen(c.line), version, &status);
        EXPECT_EQ(n, c.length) << c.line;
        if (c.length != 0 && n == c.length) {
            EXPECT_EQ(version[0], c.major) << c.line;
            EXPECT_EQ(version[1], c.minor) << c.line;
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

TEST(HTTPResponseHeader, FindsTheEndOfAHead) {
    // Three kinds of result: a positive length includes the empty line, 0 means that more data is
    // needed, and -1 means that the status line is bad and waiting will not help. In the first row
    // 17 + 19 + 2 = 38, so the body "hello" is not counted.
    struct Case {
        std::string data;
        int length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38},
        {"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", 35},
        {"HTTP/1.1 200 OK\nA: b\n\r\nrest\r\n\r\n", 23},  // the first end (LF CR LF) wins
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", 0},
        {"", 0},
        {"junk line\r\n\r\n", -1},
        {"HTTP/1.1 700 Odd\r\n\r\n", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HTTPResponseHeader::GetHeaderLength(c.data.data(), c.data.size()), c.length) << c.data;
    }
}

TEST(HTTPResponseHeader, NormalisesFoldsAndTrailingBlanks) {
    // A continuation line is joined to its field with a single blank, however far it is indented,
    // and a blank continuation adds nothing. The last field has one right before the empty line,
    // the place where it is easiest to mistake for the end.
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "X-Folded: one\r\n  two\r\n"
        "X-Trailing: value   \r\n"
        "X-Blank-Continuation: kept\r\n \r\n"
        "content-length: 3\r\n"
        "X-Last: end\r\n \r\n"
        "\r\n";
    HTTPResponseHeader h(head.data(), head.size());
    ASSERT_EQ(h.m_statusCode, vtl::HTTP_200_OK);
    EXPECT_STREQ(h.FindField("X-Folded"), "one two");
    EXPECT_STREQ(h.FindField("X-Trailing"), "value");
    EXPECT_STREQ(h.FindField("X-Blank-Continuation"), "kept");
    EXPECT_STREQ(h.FindField("X-Last"), "end");
    EXPECT_EQ(h.FindField("X-Missing"), nullptr);
    // An empty name must give null and not match some field by accident.
    EXPECT_EQ(h.FindField(""), nullptr);
    // Names match without regard to case.
    EXPECT_STREQ(h.FindField("Content-Length"), "3");
    EXPECT_EQ(h.m_contentLength, 3u);
    // The stored text ends in two zero bytes, one to end the last string and one more behind it.
    ASSERT_GE(h.m_size, 2u);
    EXPECT_EQ(h.m_data[h.m_size - 1], 0);
    EXPECT_EQ(h.m_data[h.m_size - 2], 0);
}

// Stands for an unknown length. It is also the largest Content-Length that parses, so a head
// giving exactly that number looks the same as one without a length.
constexpr uint64_t kNone = UINT64_MAX;

TEST(HTTPResponseHeader, InterpretsStatusLengthRangeAndCodings) {
    // A 200 needs a Content-Length or a transfer coding, a 204 may have neither, and a 206 needs a
    // valid Content-Range. Other statuses may leave the length unknown, and their total stays 0.
    // Where chunked applies, it overrides Content-Length; it must be the last coding, so "chunked,
    // gzip" is refused for a 200.
    struct Case {
        const char* fields;  // after the status line, without the final empty line
        uint32_t status;     // of the status line
        bool valid;
        uint64_t contentLength = 0, rangeStart = 0, totalLength = 0;
        std::vector<uint32_t> codings = {};
    } cases[] = {
        {"Content-Length: 100\r\n", 200, true, 100, 0, 100, {}},
        {"Content-Length:\r\n", 200, true, 0, 0, 0, {}},
        {"", 200, false},
        {"Content-Length: 12x\r\n", 200, false},
        {"Content-Length: -1\r\n", 200, false},
        {"Content-Length: 18446744073709551616\r\n", 200, false},  // overflow
        {"Content-Length: 18446744073709551615\r\n", 200, true, kNone, 0, kNone, {}},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 200, true, 5, 0, 5, {}},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", 200, false},
        {"Content-Length: 5\r\ncontent-length: 05\r\n", 200, true, 5, 0, 5, {}},
        {"Transfer-Encoding: chunked\r\n", 200, true, kNone, 0, kNone, {vtl::HTTP_TRANSFER_CHUNKED}},
        {"Transfer-Encoding: chunked\r\nContent-Length: 9\r\n",
         200,
         true,
         kNone,
         0,
         kNone,
         {vtl::HTTP_TRANSFER_CHUNKED}},
        {"Transfer-Encoding: identity\r\nContent-Length: 9\r\n", 200, true, 9, 0, 9, {}},
        {"Transfer-Encoding: gzip, chunked\r\n",
         200,
         true,
         kNone,
         0,
         kNone,
         {vtl::HTTP_TRANSFER_GZIP, vtl::HTTP_TRANSFER_CHUNKED}},
        {"Transfer-Encoding: chunked, gzip\r\n", 200, false},
        {"Transfer-Encoding: gzip\r\nContent-Length: 9\r\n",
         200,
         true,
         kNone,
         0,
         kNone,
         {vtl::HTTP_TRANSFER_NONE}},
        {"Transfer-Encoding: CHUNKED\r\n", 200, true, kNone, 0, kNone, {vtl::HTTP_TRANSFER_CHUNKED}},
        {"", 204, true, 0, 0, 0, {}},
        {"Content-Length: 0\r\n", 204, false},
        {"Transfer-Encoding: chunked\r\n", 204, false},
        {"Content-Range: bytes 0-99/100\r\n", 206, true, 100, 0, 100, {}},
        {"Content-Range: bytes 10-19/*\r\n", 206, true, 10, 10, kNone, {}},
        {"Content-Range: bytes 10 - 19 / 30 \r\nTransfer-Encoding: chunked\r\n", 206, true, 10, 10, 30, {}},
        {"Content-Range: Bytes 0-0/1\r\n", 206, true, 1, 0, 1, {}},  // the unit in any case
        {"Content-Range: bytes */100\r\n", 206, false},
        {"Content-Range: bytes 5-4/100\r\n", 206, false},
        {"Content-Range: bytes 0-99/99\r\n", 206, false},
        {"Content-Range: bytes 0-18446744073709551615/*\r\n", 206, false},
        {"Content-Range: bytes 0-99999999999999999999/*\r\n", 206, false},
        {"Content-Range: bytes=0-1/2\r\n", 206, false},
        {"Content-Range: bytes 0-1/2 x\r\n", 206, false},
        {"Content-Length: 10\r\n", 206, false},
        {"", 404, true, kNone, 0, 0, {}},
        {"Content-Length: 7\r\n", 503, true, 7, 0, 0, {}},
        {"Transfer-Encoding: chunked\r\n", 301, true, kNone, 0, 0, {vtl::HTTP_TRANSFER_CHUNKED}},
    };
    for (const Case& c : cases) {
        // Each field in the table brings its own line end, so the last CR LF here is the empty
        // line that closes the head.
        std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" + c.fields + "\r\n";
        HTTPResponseHeader h(head.data(), head.size());
        SCOPED_TRACE(head);
        if (!c.valid) {
            EXPECT_EQ(h.m_statusCode, vtl::HTTP_NONE);
            continue;
        }
        ASSERT_EQ(h.m_statusCode, c.status);
        EXPECT_EQ(h.m_contentLength, c.contentLength);
        EXPECT_EQ(h.m_rangeStart, c.rangeStart);
        EXPECT_EQ(h.m_totalLength, c.totalLength);
        // Fatal on a mismatch, because the loop below indexes the record's codings by the expected
        // count.
        ASSERT_EQ(h.m_transferCodingCount, c.codings.size());
        for (size_t i = 0; i < c.codings.size(); ++i) EXPECT_EQ(h.m_transferCodings[i], c.codings[i]);
    }
}

TEST(HTTPResponseHeader, EmptyAndMovedRecords) {
    HTTPResponseHeader empty(nullptr, 0);
    EXPECT_EQ(empty.m_statusCode, vtl::HTTP_NONE);
    EXPECT_EQ(empty.m_contentLength, kNone);
    EXPECT_EQ(empty.m_totalLength, kNone);
    EXPECT_EQ(empty.FindField("Content-Length"), nullptr);

    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    HTTPResponseHeader moved;
    // The source is a temporary that is gone after this statement, so the lookup below works only
    // if the fields now refer to storage owned by the target.
    moved = HTTPResponseHeader(head.data(), head.size());
    EXPECT_EQ(moved.m_statusCode, vtl::HTTP_200_OK);
    EXPECT_STREQ(moved.FindField("content-length"), "4");
}

TEST(HTTPTransferEncoding, SplitsTokens) {
    // There is room for four codings, and a fifth makes the call fail. An unknown token such as br
    // turns the whole list into a single HTTP_TRANSFER_NONE, even with chunked behind it.
    struct Case {
        const char* value;
        bool ok;
        std::vector<uint32_t> codings;
    } cases[] = {
        {"chunked", true, {vtl::HTTP_TRANSFER_CHUNKED}},
        {" gzip ,  Chunked", true, {vtl::HTTP_TRANSFER_GZIP, vtl::HTTP_TRANSFER_CHUNKED}},
        {"br, chunked", true, {vtl::HTTP_TRANSFER_NONE}},
        {"averyveryverylongtoken", true, {vtl::HTTP_TRANSFER_NONE}},
        {"gzip,gzip,gzip,chunked",
         true,
         {vtl::HTTP_TRANSFER_GZIP, vtl::HTTP_TRANSFER_GZIP, vtl::HTTP_TRANSFER_GZIP,
          vtl::HTTP_TRANSFER_CHUNKED}},
        {"gzip,gzip,gzip,gzip,chunked", false, {}},
        {"", true, {vtl::HTTP_TRANSFER_NONE}},
    };
    for (const Case& c : cases) {
        uint32_t codings[4] = {9, 9, 9, 9};
        uint32_t count = 9;
        EXPECT_EQ(vtl::HTTPParseTransferEncoding(c.value, codings, &count), c.ok) << c.value;
        // After a failure the count and codings are not looked at; no content is promised for
        // them.
        if (!c.ok) continue;
        ASSERT_EQ(count, c.codings.size()) << c.value;
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(codings[i], c.codings[i]) << c.value;
    }
    // The enumerator names are known exactly as written.
    EXPECT_EQ(vtl::HTTPTransferCodingFromString("HTTP_TRANSFER_DEFLATE"), vtl::HTTP_TRANSFER_DEFLATE);
    // In lower case the enumerator name is unknown, while the plain coding names match in any
    // case.
    EXPECT_EQ(vtl::HTTPTransferCodingFromString("http_transfer_deflate"), vtl::HTTP_TRANSFER_NONE);
    EXPECT_EQ(vtl::HTTPTransferCodingFromString("Identity"), vtl::HTTP_TRANSFER_IDENTITY);

    uint32_t codings[4];
    uint32_t count = 9;
    // A null value means no field at all and gives no codings, unlike the empty string above,
    // which gives one HTTP_TRANSFER_NONE.
    EXPECT_TRUE(vtl::HTTPParseTransferEncoding(nullptr, codings, &count));
    EXPECT_EQ(count, 0u);
}

std::string Text(const vtl::HTTPRequestHeader& h) { return std::string(h.Data(), h.Size()); }

TEST(HTTPRequestHeader, WritesRequestLineHostAndFields) {
    vtl::HTTPRequestHeader h;
    h.Init("GET", vtl::URL("web://user:pw@h:8080/a/b?c=1#frag"), false);
    // Offset and size become an inclusive end: 100 + 50 - 1 = 149.
    h.AddRange(100, 50);
    h.AddField("Cache-Control", "no-cache");
    h.Close();
    // The second call must change nothing; otherwise the head would end in two empty lines.
    h.Close();
    EXPECT_EQ(Text(h),
              "GET /a/b?c=1 HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=100-149\r\n"
              "Cache-Control: no-cache\r\n\r\n");

    // A proxy gets the whole URL, but never the user information.
    h.Init("HEAD", vtl::URL("web://user:pw@h:8080/a/b?c=1#frag"), true);
    h.AddRangeFrom(100);
    h.Close();
    EXPECT_EQ(Text(h), "HEAD web://h:8080/a/b?c=1 HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=100-\r\n\r\n");

    h.Init("GET", vtl::URL("web://h"), false);
    // The end would lie beyond 64 bits, so it is held at the largest value instead of wrapping
    // round to a small number.
    h.AddRange(UINT64_MAX - 1, 5);
    h.Close();
    EXPECT_EQ(Text(h),
              "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=18446744073709551614-18446744073709551615\r\n\r\n");
}

TEST(HTTPRequestHeader, GrowingKeepsEarlierText) {
    vtl::HTTPRequestHeader h;
    h.Init("GET", vtl::URL("web://h/p"), false);
    std::string expected = "GET /p HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 3; ++i) {
        // Values of 200, 500 and 800 characters, each of its own letter, so text lost or mixed up
        // while the buffer grows is visible in the comparison.
        std::string value(200 + 300 * i, static_cast<char>('a' + i));
        h.AddField("X-Pad", value.c_str());
        expected += "X-Pad: " + value + "\r\n";
        // The head stays in the inline buffer for exactly as long as it fits, and moves out once
        // it exceeds kFixedSize.
        EXPECT_EQ(h.m_header == h.m_fixedBuffer, h.Size() <= vtl::HTTPRequestHeader::kFixedSize);
    }
    h.Close();
    EXPECT_EQ(Text(h), expected + "\r\n");
    EXPECT_GE(h.m_dynamicBufferSize, h.Size());

    // Init starts over in the inline buffer.
    h.Init("GET", vtl::URL("web://h/q"), false);
    EXPECT_EQ(h.m_header, h.m_fixedBuffer);
    EXPECT_EQ(Text(h), "GET /q HTTP/1.1\r\nHost: h\r\n");
}

TEST(HTTPStatusNames, NamesEveryCode) {
    // The table is indexed by the status itself, and codes without a known name, such as 1 and
    // 418, still have an entry with their number. 600 lies past the last code, so it is asked for
    // through the function, which has an answer for it.
    EXPECT_STREQ(vtl::HTTPStatusNames[0], "HTTP_NONE");
    EXPECT_STREQ(vtl::HTTPStatusNames[1], "HTTP_1");
    EXPECT_STREQ(vtl::HTTPStatusNames[206], "HTTP_206_Partial_Content");
    EXPECT_STREQ(vtl::HTTPStatusNames[416], "HTTP_416_Request_Range_Not_Satisfiable");
    EXPECT_STREQ(vtl::HTTPStatusNames[418], "HTTP_418");
    EXPECT_STREQ(vtl::HTTPStatusNames[599], "HTTP_599");
    EXPECT_STREQ(vtl::HTTPStatusToString(600), "HTTP_<unknown>");
}

}  // namespace
