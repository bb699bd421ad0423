/*
 * Runs an HTTP chunked-body decoder over hand-written bodies and checks the decoded bytes, the
 * error result and the finished state. A table of bodies with expected outcomes goes through one
 * helper loop, first whole, then cut in two and byte by byte with small output areas. The
 * remaining tests mostly call the decoder directly, because they depend on the byte counts of a
 * single call or on the end-of-input flag. The two sizes given to a Decode call go in as available
 * bytes and room, and come back as bytes consumed and produced.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vtl/http_chunked.h"

namespace {

// After a decoding error ok is false and done keeps its initial false, while output still holds
// what was decoded before the error.
struct Outcome {
    bool ok = true;
    bool done = false;
    std::string output;
};

// Feeds the pieces in order the way the request flow does: Decode on what is buffered with a small output
// area, the consumed bytes dropped, until a call makes no progress; unconsumed bytes stay for the next piece.
Outcome DecodePieces(const std::vector<std::string>& pieces, size_t outputArea = 1024) {
    vtl::HTTPChunkedDecoder decoder;
    Outcome result;
    std::string buffered;
    std::vector<uint8_t> out(outputArea);
    for (const std::string& piece : pieces) {
        buffered += piece;
        for (;;) {
            // Both sizes are overwritten by Decode, so they are set anew for each call.
            size_t inSize = buffered.size();
            size_t outSize = out.size();
            bool ok = decoder.Decode(reinterpret_cast<const uint8_t*>(buffered.data()), &inSize, out.data(),
                                     &outSize, false);
            EXPECT_LE(inSize, buffered.size());
            EXPECT_LE(outSize, out.size());
            // Output is kept before ok is looked at: for "2\r\nabc" the bytes "ab" count although
            // the call that meets the "c" fails.
            result.output.append(reinterpret_cast<const char*>(out.data()), outSize);
            buffered.erase(0, inSize);
            if (!ok) {
                result.ok = false;
                return result;
            }
            // Without the progress test an incomplete body such as "5\r\nhel" would loop here
            // forever.
            if (decoder.IsFinished() || (inSize == 0 && outSize == 0)) break;
        }
        if (decoder.IsFinished()) break;
    }
    result.done = decoder.IsDone();
    return result;
}

struct Case {
    const char* name;
    std::string body;
    bool ok;
    bool done;
    std::string output;
};

const std::vector<Case>& Cases() {
    // Size digits are limited by value, not by length: a 1 with sixteen zeros is 2^64 and is
    // refused, while 32 zeros before a 1 still give a chunk of one byte. An incomplete body is no
    // error by itself, so its row has ok true and done false.
    static const std::vector<Case> cases = {
        {"simple", "5\r\nhello\r\n0\r\n\r\n", true, true, "hello"},
        {"bare line feeds", "5\nhello\n0\n\n", true, true, "hello"},
        {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", true, true, "abcdefg"},
        {"extension", "5;name=value\r\nhello\r\n0;x\r\n\r\n", true, true, "hello"},
        {"leading zeros and blanks", "  0000a \r\n0123456789\r\n0\r\n\r\n", true, true, "0123456789"},
        {"upper-case hex", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true, true,
         "abcdefghijklmnopqrstuvwxyz"},
        {"zeros beyond sixteen digits", "000000000000000000000000000000001\r\nx\r\n0\r\n\r\n", true, true,
         "x"},
        {"trailer", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", true, true, "hi"},
        {"only the last chunk", "0\r\n\r\n", true, true, ""},
        {"seventeen digits", "10000000000000000\r\n", false, false, ""},
        {"junk after size", "5 x\r\nhello\r\n0\r\n\r\n", false, false, ""},
        {"CR CR after data", "5\r\nhello\r\r\n0\r\n\r\n", false, false, "hello"},
        {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", false, false, "ab"},
        {"junk after the CR of the data", "2\r\nab\rc\n0\r\n\r\n", false, false, "ab"},
        {"stray CR before a size line", "1\r\nx\r\n\r1\r\ny\r\n0\r\n\r\n", false, false, "x"},
        {"incomplete", "5\r\nhel", true, false, "hel"},
        {"no final empty line yet", "5\r\nhello\r\n0\r\n", true, false, "hello"},
    };
    return cases;
}

TEST(HTTPChunkedDecoder, DecodesWholeBodies) {
    for (const Case& c : Cases()) {
        Outcome got = DecodePieces({c.body});
        EXPECT_EQ(got.ok, c.ok) << c.name;
        EXPECT_EQ(got.done, c.done) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
    }
}

// The same bytes come out wherever the input is split, and with any output area.
TEST(HTTPChunkedDecoder, SplitsGiveTheSameBytes) {
    for (const Case& c : Cases()) {
        // Refused bodies are left out, but the incomplete ones stay: they must end with ok true
        // and done false at every split.
        if (!c.ok) continue;
        for (size_t at = 1; at < c.body.size(); ++at) {
            Outcome got = DecodePieces({c.body.substr(0, at), c.body.substr(at)});
            EXPECT_TRUE(got.ok) << c.name << " split at " << at;
            EXPECT_EQ(got.done, c.done) << c.name << " split at " << at;
            EXPECT_EQ(got.output, c.output) << c.name << " split at " << at;
        }
        std::vector<std::string> bytes;
        for (char ch : c.body) bytes.emplace_back(1, ch);
        // An area of 1 makes each call return at most one byte, so the result must not depend on a
        // whole chunk fitting the output.
        for (size_t area : {1, 3, 1024}) {
            Outcome got = DecodePieces(bytes, area);
            EXPECT_TRUE(got.ok) << c.name << " byte by byte, area " << area;
            EXPECT_EQ(got.done, c.done) << c.name << " byte by byte, area " << area;
            EXPECT_EQ(got.output, c.output) << c.name << " byte by byte, area " << area;
        }
    }
}

TEST(HTTPChunkedDecoder, NoOutputRoomConsumesOnlyFraming) {
    vtl::HTTPChunkedDecoder decoder;
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    size_t inSize = body.size();
    // With no room the decoder may read "5\r\n" but must leave "hello" in the input, or those
    // bytes would be lost.
    size_t outSize = 0;
    uint8_t out[1];
    ASSERT_TRUE(decoder.Decode(reinterpret_cast<const uint8_t*>(body.data()), &inSize, out, &outSize, false));
    EXPECT_EQ(inSize, 3u);  // the size line
    EXPECT_EQ(outSize, 0u);
    EXPECT_FALSE(decoder.IsDone());
}

TEST(HTTPChunkedDecoder, EndsOfInputAndOverlongLines) {
    // final with all input consumed: the body must be complete.
    for (const char* body : {"5\r\nhel", "5\r\nhello\r\n0\r\n"}) {
        vtl::HTTPChunkedDecoder decoder;
        size_t inSize = strlen(body);
        uint8_t out[16];
        size_t outSize = sizeof(out);
        // The first body lacks two data bytes and the second the closing empty line. The same
        // bodies pass with a final flag of false, as the table shows, so the failure comes from
        // the flag.
        EXPECT_FALSE(decoder.Decode(reinterpret_cast<const uint8_t*>(body), &inSize, out, &outSize, true))
            << body;
    }
    {
        vtl::HTTPChunkedDecoder decoder;
        const char* body = "1\r\nx\r\n0\r\n\r\n";
        size_t inSize = strlen(body);
        uint8_t out[16];
        size_t outSize = sizeof(out);
        EXPECT_TRUE(decoder.Decode(reinterpret_cast<const uint8_t*>(body), &inSize, out, &outSize, true));
        EXPECT_TRUE(decoder.IsFinished());
    }
    // A size line that cannot fit the decoder's line buffer fails instead of stalling, also when it arrives
    // in pieces; one that just fits is read.
    for (size_t pad : {size_t{300}, size_t{253}}) {
        std::string body = "1;" + std::string(pad, 'e') + "\r\nx\r\n0\r\n\r\n";
        // The line feed sits at index 2 + pad + 1, which is 303 for a pad of 300 and 256 for 253.
        // The expectation is computed from kBufferSize, so it follows a change of that constant.
        const bool fits = body.find('\n') < vtl::HTTPChunkedDecoder::kBufferSize;
        EXPECT_EQ(DecodePieces({body}).ok, fits) << pad;
        // Byte 100 lies inside the padded extension in both bodies, so the first piece ends
        // without a line feed.
        EXPECT_EQ(DecodePieces({body.substr(0, 100), body.substr(100)}).ok, fits) << pad;
    }
    // Once finished, later bytes are not consumed.
    vtl::HTTPChunkedDecoder decoder;
    const std::string body = "0\r\n\r\nHTTP/1.1 200 OK\r\n";
    size_t inSize = body.size();
    uint8_t out[16];
    size_t outSize = sizeof(out);
    ASSERT_TRUE(decoder.Decode(reinterpret_cast<const uint8_t*>(body.data()), &inSize, out, &outSize, false));
    // "0\r\n\r\n" is five bytes; the status line behind it belongs to the next response and has to
    // stay in the input.
    EXPECT_EQ(inSize, 5u);
    EXPECT_TRUE(decoder.IsDone());
}

}  // namespace
