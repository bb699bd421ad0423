// The block-frame decoder against containers made by the publisher's frame writer (python3's zlib, the
// lz4 module, and pycryptodome's ciphers) and against small containers built here.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "../source/game/encoding/decoderz.h"
#include "cavo/framefanout.h"
#include "cavo_test_support.h"
#include "decoder_test_support.h"
#include "vtltest/diag_capture.h"

using namespace cavo;
using namespace cavo_test;

namespace {

// Decodes containers with many feed and output sizes and compares the bytes, offsets, result codes
// and log lines with what the frame writer recorded or with what is built by hand here. The
// fixture runs the writer once and gives each test a key ring, from which a test makes new
// decoders; Feed, or FeedFanOut for the pooled path, then drives them. An E-key is set before the
// first input, and a seek comes before input is fed from the offset it returned. The later tests
// go below the decoder, to the zlib and LZ4 frame formats and to the window slots that zlib
// streams share across threads.
constexpr size_t kWhole = ~size_t{0};
const char* const kKeyName = "0102030405060708";
const char* const kKeyValue = "00112233445566778899aabbccddeeff";

// Builds the JSON spec of one enciphered frame; inner is pasted in as raw JSON, so it must be a
// complete frame spec. The name is 8 bytes and the IV is 8 bytes, and the tests that compute a
// header length of 20 bytes depend on both.
std::string CryptFrame(const char* cipher, const std::string& inner, uint32_t size) {
    return std::string("{\"type\":\"E\",\"size\":") + std::to_string(size) + ",\"key_name\":\"" + kKeyName +
           "\",\"key\":\"" + kKeyValue + "\",\"iv\":\"0a0b0c0d0e0f1011\",\"cipher\":\"" + cipher +
           "\",\"inner\":" + inner + "}";
}

// Gives the same text on each call, because the generator starts from a fixed seed and wraps
// modulo 2^32. A shorter result is therefore a prefix of a longer one. The words repeat often
// enough to compress well, and some carry a run of up to 295 'q'.
std::string Repetitive(size_t size) {
    std::string data;
    uint32_t x = 12345;
    while (data.size() < size) {
        x = x * 1103515245 + 12345;
        data += "block " + std::to_string(x % 97) + (x % 5 == 0 ? std::string(x % 300, 'q') : "") + ";";
    }
    // The loop appends whole words and may overshoot, so the last one is cut to reach the exact
    // size.
    data.resize(size);
    return data;
}

// The containers are shared by the suite because writing them starts a Python process. The key
// ring is a plain member, and as gtest constructs a new fixture for each test, a change to it does
// not reach the next one.
class PublishedContainers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string specs =
            std::string("[") +
            R"({"name":"plain","data":{"size":20000,"seed":1},"frames":[{"type":"N","size":1000},{"type":"N","size":0},{"type":"N"}]},)"
            R"({"name":"zlib","data":{"size":60000,"seed":2},"frames":[{"type":"Z","size":20000},{"type":"Z","size":30000,"level":9},{"type":"Z"}]},)"
            R"({"name":"lz4","data":{"size":100000,"seed":3},"frames":[{"type":"4","block_shift":16}]},)"
            R"({"name":"salsa","data":{"size":30000,"seed":4},"frames":[)" +
            CryptFrame("S", R"({"type":"Z"})", 10000) + "," + CryptFrame("S", R"({"type":"N"})", 20000) +
            "]}," + R"({"name":"arc4","data":{"size":30000,"seed":5},"frames":[)" +
            CryptFrame("A", R"({"type":"4","block_shift":10})", 10000) + "," +
            CryptFrame("A", R"({"type":"Z"})", 20000) + "]}," +
            R"({"name":"nested","data":{"size":30000,"seed":6},"frames":[{"type":"N","size":3000},)"
            R"({"type":"F","size":17000,"frames":[{"type":"N","size":7},{"type":"Z"}]},)"
            R"({"type":"F","table":false,"frames":[{"type":"Z"}]}]},)"
            R"({"name":"headerless","table":false,"data":{"size":20000,"seed":7},"frames":[{"type":"Z"}]},)"
            R"({"name":"mixed","data":{"size":35000,"seed":8},"frames":[{"type":"N","size":5000},)"
            R"({"type":"Z","size":5000},{"type":"4","size":5000,"block_shift":10},)" +
            CryptFrame("S", R"({"type":"Z"})", 5000) + "," + R"({"type":"N","size":5000},)" +
            CryptFrame("A", R"({"type":"Z"})", 5000) + "," + CryptFrame("S", R"({"type":"N"})", 5000) + "]}]";
        // The constructor runs the script at once and does not report failure by itself. SetUp
        // asks for the status, so that a broken script shows up in each test together with the
        // script's own output.
        s_writer = new FrameWriter(specs);
    }
    static void TearDownTestSuite() {
        delete s_writer;
        // Nulling the pointer keeps a repeated run of the suite from meeting a stale one before
        // SetUpTestSuite sets it again.
        s_writer = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so the tests may use the writer without
    // asking Ok() again. The key added is the one CryptFrame names; tests of a missing key bring
    // an empty ring of their own.
    void SetUp() override {
        ASSERT_TRUE(s_writer->Ok()) << s_writer->Output();
        ASSERT_TRUE(m_ring.Add(KeyOf(FromHex(kKeyName)), KeyOf(FromHex(kKeyValue))));
    }

    static FrameWriter* s_writer;
    KeyRing m_ring;
};
FrameWriter* PublishedContainers::s_writer = nullptr;

// Three feeds, four output sizes and two key settings make 24 runs, of which the byte-sized output
// keeps one in six, leaving 19 for each container. The result must not depend on where the caller
// happens to split input or output.
TEST_F(PublishedContainers, DecodeAlikeWhateverTheFeedAndOutputSizes) {
    const char* const names[] = {"plain", "zlib", "lz4", "salsa", "arc4", "nested", "headerless", "mixed"};
    const size_t feeds[] = {kWhole, 1, 4096};
    const size_t outputs[] = {1, 13, 65536, kWhole};
    for (const char* name : names) {
        const Container c = s_writer->Get(name);
        ASSERT_FALSE(c.encoded.empty()) << name;
        for (size_t feed : feeds) {
            for (size_t out : outputs) {
                for (bool keyed : {true, false}) {
                    // Byte-sized output with every feed is slow and adds nothing over one keyed run.
                    if (out == 1 && (feed != 1 || !keyed)) continue;
                    SCOPED_TRACE(std::string(name) + " feed " + std::to_string(feed) + " out " +
                                 std::to_string(out) + (keyed ? " keyed" : ""));
                    // A decoder carries its position, key and error from call to call, so each
                    // combination starts with a new one.
                    Decoder decoder(&m_ring, nullptr);
                    // Without an E-key the decoder is told neither a hash nor the two sizes and
                    // has to find the end from the stream itself. Both ways must give the same
                    // bytes.
                    if (keyed) {
                        ASSERT_EQ(E_SUCCESS,
                                  decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
                    }
                    // Feed allocates a buffer of the given capacity, so kWhole cannot be passed
                    // through as it can for the feed. One byte more than the plain size leaves
                    // room to spare, so that an extra decoded byte would show in the size check.
                    const DecodeRun run =
                        Feed(decoder, c.encoded, feed, out == kWhole ? c.plain.size() + 1 : out);
                    ASSERT_EQ(E_SUCCESS, run.result);
                    EXPECT_EQ(c.encoded.size(), run.consumed);
                    ASSERT_EQ(c.plain.size(), run.output.size());
                    EXPECT_TRUE(c.plain == run.output);
                }
            }
        }
    }
}

// Each of the seven frames is 5000 bytes decoded, so the offsets tried within one are 0, 1, 2500
// and 4999. The returned input offset is used for the next feed, and the output must then begin
// exactly at the target, whatever the decoder had to decode and drop before it.
TEST_F(PublishedContainers, SeekIntoEachFrameGivesTheTail) {
    const Container c = s_writer->Get("mixed");
    ASSERT_EQ(7u, c.frames.size());
    for (size_t frame = 0; frame < c.frames.size(); ++frame) {
        for (uint64_t within : {uint64_t{0}, uint64_t{1}, uint64_t{2500}, c.frames[frame].decodedSize - 1}) {
            const uint64_t target = c.frames[frame].outputBase + within;
            SCOPED_TRACE("frame " + std::to_string(frame) + " offset " + std::to_string(target));
            // With false, just the container header is read. With true, frames 0 to 4 are decoded
            // too, which puts the decoder at output 25000: targets in those frames lie behind it,
            // while those in frames 5 and 6 are reached going forward.
            for (bool decodeFirst : {false, true}) {
                Decoder decoder(&m_ring, nullptr);
                ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
                // A seek answers from the frame table once the header is read (before, it answers 0 and
                // decodes from the start).
                const std::string head =
                    c.encoded.substr(0, decodeFirst ? c.frames[5].inputBase + c.headerSize : c.headerSize);
                // With decodeFirst the decoder stands past the target, so that the seek goes backwards.
                ASSERT_EQ(E_SUCCESS, Feed(decoder, head, 4096, decodeFirst ? 1 << 20 : 0).result);
                // The input offset comes back through from. The frame records count inputBase from
                // the end of the container header, hence the headerSize added to it below.
                uint64_t from = 0;
                ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, target, 0));
                const uint64_t frameStart = c.headerSize + c.frames[frame].inputBase;
                // The offset may lie anywhere in the frame, because where a decoder can enter
                // depends on the frame's kind. The exact position is pinned down further below for
                // single cases; here the tail that follows decides.
                EXPECT_GE(from, frameStart);
                EXPECT_LE(from, frameStart + c.frames[frame].encodedSize);
                const DecodeRun run = Feed(decoder, c.encoded, 4096, 777, from);
                ASSERT_EQ(E_SUCCESS, run.result);
                EXPECT_TRUE(c.plain.substr(target) == run.output);
            }
        }
    }
    // Before the header is read a seek answers 0; the end is a valid target, beyond it is not.
    Decoder decoder(&m_ring, nullptr);
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t from = 1;
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, 0, 0));
    EXPECT_EQ(0u, from);
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, 700, 0));
    EXPECT_EQ(0u, from);
    // A capacity of 0 lets the decoder take the header but give no output; Feed then ends after
    // three calls in a row that move nothing.
    ASSERT_EQ(E_SUCCESS, Feed(decoder, c.encoded.substr(0, c.headerSize), 4096, 0).result);
    // A Salsa20 frame whose headers are read seeks inside: fed from cipher offset 100 of its plain inner
    // frame.
    const uint64_t last = c.headerSize + c.frames[6].inputBase;
    // Type byte, name length, 8 name bytes, IV length, 8 IV bytes and cipher letter: 20 bytes,
    // after which the inner frame starts.
    const size_t eHeader = 1 + 1 + 8 + 1 + 8 + 1;
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, c.frames[6].outputBase, 0));
    ASSERT_EQ(last, from);
    // Two bytes past the 'E' header bring in the inner frame's type byte and one byte of its data.
    // Both headers must be read for the next seek to answer an offset inside the frame.
    ASSERT_EQ(E_SUCCESS, Feed(decoder, c.encoded.substr(0, last + eHeader + 2), 4096, 0, last).result);
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, c.frames[6].outputBase + 100, 0));
    // The 1 is the inner frame's type byte, which takes input but gives no output: output byte 100
    // lies 20 + 1 + 100 = 121 bytes into the frame.
    EXPECT_EQ(last + eHeader + 1 + 100, from);
    // Byte 100 is past the first 64-byte Salsa20 block and not on a block boundary, so the
    // keystream has to be entered in the middle of a block. The odd sizes 7 and 5 then cut across
    // blocks in both directions.
    const DecodeRun tail = Feed(decoder, c.encoded, 7, 5, from);
    ASSERT_EQ(E_SUCCESS, tail.result);
    EXPECT_TRUE(c.plain.substr(c.frames[6].outputBase + 100) == tail.output);
    // A frame whose own header is not read yet is fed from its first byte.
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, c.frames[4].outputBase + 10, 0));
    EXPECT_EQ(c.headerSize + c.frames[4].inputBase, from);
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, c.plain.size(), 0));
    EXPECT_EQ(E_INVALID_ARGUMENT, decoder.Seek(&from, c.plain.size() + 1, 0));
}

// Frame 4 is a plain one, which could be entered in the middle, but its hash in the frame table
// covers the whole encoded frame. With DECODE_VERIFY the seek must therefore answer the frame's
// first byte.
TEST_F(PublishedContainers, SeekWithVerifyDecodesTheFrameFromItsStart) {
    const Container c = s_writer->Get("mixed");
    Decoder decoder(&m_ring, nullptr);
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
    // Frame 4 starts at output 20000, so the target is 20100. The 100 bytes before it are decoded
    // for the hash and must not appear in the output.
    const uint64_t target = c.frames[4].outputBase + 100;
    ASSERT_EQ(E_SUCCESS, Feed(decoder, c.encoded.substr(0, c.headerSize), 4096, 0).result);
    uint64_t from = 0;
    ASSERT_EQ(E_SUCCESS, decoder.Seek(&from, target, DECODE_VERIFY));
    EXPECT_EQ(c.headerSize + c.frames[4].inputBase, from);
    // The flag is given to the feed as well as to the seek, since Decode takes its own flags with
    // each call.
    const DecodeRun run = Feed(decoder, c.encoded, 4096, 4096, from, DECODE_VERIFY);
    ASSERT_EQ(E_SUCCESS, run.result);
    EXPECT_TRUE(c.plain.substr(target) == run.output);
}

TEST_F(PublishedContainers, FlippedByteInAnyFrameIsADataError) {
    // An empty expectedLine asks for the error alone: a flipped byte in compressed data may be
    // noticed by the decompressor or by the hash, so no one message can be required. A plain frame
    // has no structure to break, which leaves the hash.
    struct Case {
        const char* frame;
        const char* expectedLine;
    } cases[] = {
        {R"({"type":"N","corrupt":10})", "hash verification failed (expected "},
        {R"({"type":"Z","corrupt":400})", ""},
        {R"({"type":"4","corrupt":300})", ""},
        {R"({"type":"E","key_name":"0102030405060708","key":"00112233445566778899aabbccddeeff","cipher":"S","inner":{"type":"N"},"corrupt":40})",
         "hash verification failed (expected "},
        {R"({"type":"F","frames":[{"type":"N"}],"corrupt":100})", "hash verification failed (expected "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frame);
        // The damaged frame follows a whole one of 100 bytes, so that the output can show how far
        // decoding got before the error.
        FrameWriter writer(
            std::string(R"([{"name":"c","data":{"size":8000,"seed":9},"frames":[{"type":"N","size":100},)") +
            k.frame + "]}]");
        ASSERT_TRUE(writer.Ok()) << writer.Output();
        const Container c = writer.Get("c");
        for (size_t feed : {kWhole, size_t{1}}) {
            // Made anew for each feed, so that a line logged by the run before cannot satisfy this
            // one.
            vtltest::DiagCapture diag;
            Decoder decoder(&m_ring, nullptr);
            ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
            const DecodeRun run = Feed(decoder, c.encoded, feed, 100000);
            EXPECT_EQ(E_DATA_ERROR, run.result);
            if (*k.expectedLine != '\0') {
                EXPECT_TRUE(diag.Contains(k.expectedLine)) << diag.All();
            }
            // The first frame was whole and verified before the fault.
            EXPECT_GE(run.output.size(), 100u);
            // The error stays.
            uint64_t from = 0;
            EXPECT_EQ(E_DATA_ERROR, decoder.Seek(&from, 0, 0));
        }
    }
}

// A container of several MiB given whole, with room for all of it, has its frames decoded side by side:
// the bytes are those of a decoding in pieces whatever the frames' kinds (LZ4, enciphered), and a damaged
// frame is reported as in order, once, with the frames before it decoded.
TEST_F(PublishedContainers, LargeContainersDecodeAlikeAndReportADamagedFrameOnce) {
    const std::string frames = R"({"type":"N","size":262144},{"type":"Z","size":262144},)"
                               R"({"type":"Z","size":262144,"level":9},{"type":"Z","size":262144},)";
    // In the damaged case the fault is in the fifth frame, after four of 262144 bytes, so 1048576
    // good bytes come before it. The other cases vary the frame kind found among those decoded
    // side by side.
    struct Case {
        const char* name;
        std::string last;
        bool damaged;
    } cases[] = {
        {"zlib", R"({"type":"Z"})", false},
        {"lz4", R"({"type":"4","size":262144,"block_shift":16},{"type":"Z"})", false},
        {"enciphered", CryptFrame("S", R"({"type":"Z"})", 262144) + R"(,{"type":"Z"})", false},
        {"damaged", R"({"type":"N","size":262144,"corrupt":5000},{"type":"Z"})", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FrameWriter writer(std::string(R"([{"name":"c","data":{"size":3000000,"seed":10},"frames":[)") +
                           frames + k.last + "]}]");
        ASSERT_TRUE(writer.Ok()) << writer.Output();
        const Container c = writer.Get("c");
        std::vector<std::string> logs;
        // The first feed gives all the input at once and so allows the frames to be decoded side
        // by side. The second gives 64 KiB at a time and serves as the reference.
        for (size_t feed : {kWhole, size_t{65536}}) {
            vtltest::DiagCapture diag;
            Decoder decoder(&m_ring, nullptr);
            ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
            // The buffer must hold the whole decoded container, or the first feed would no longer
            // take the path this test is about.
            const DecodeRun run = Feed(decoder, c.encoded, feed, c.plain.size() + 1);
            if (!k.damaged) {
                ASSERT_EQ(E_SUCCESS, run.result);
                EXPECT_TRUE(c.plain == run.output);
                continue;
            }
            EXPECT_EQ(E_DATA_ERROR, run.result);
            logs.push_back(diag.All());
            // At least, not exactly: some bytes of the damaged frame may be out before its fault
            // is found. The comparison below is cut to the first four frames for the same reason.
            EXPECT_GE(run.output.size(), 4u * 262144);
            EXPECT_TRUE(c.plain.compare(0, 4 * 262144, run.output, 0, 4 * 262144) == 0);
        }
        if (k.damaged) {
            ASSERT_EQ(2u, logs.size());
            // Two empty logs would compare equal and prove nothing, so the first must hold a
            // message.
            EXPECT_FALSE(logs[0].empty());
            EXPECT_EQ(logs[0], logs[1]);
        }
    }
}

// What a fanned-out container gives: the bytes placed at their offsets and those passed on in order.
class CollectingOutput : public FrameOutput {
public:
    // The full size is allocated up front, so Place can copy to any offset in any order without
    // the buffer moving. An area that was never placed stays zero and fails the comparison with
    // the plain bytes.
    explicit CollectingOutput(size_t size) : m_placed(size, '\0') {}
    // Frames finish on different threads and in any order, hence the lock and the explicit offset.
    // A range that ends beyond the container is refused before anything is copied.
    ResultCode Place(uint64_t offset, const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (offset + size > m_placed.size()) return E_DATA_ERROR;
        std::memcpy(m_placed.data() + offset, data, size);
        // The bytes are copied even when the output is set to refuse, so Placed() does not show
        // which frames were refused; the returned code does.
        return m_refuse;
    }
    // Appends without the lock. It relies on being called by one thread at a time and in stream
    // order, and a break of that order would show as wrong bytes.
    void InOrder(const uint8_t* data, size_t size) override {
        m_inOrder.append(reinterpret_cast<const char*>(data), size);
    }
    // Writes without the lock, so it must be called before the first feed, while no pool thread
    // can be in Place.
    void Refuse(ResultCode code) { m_refuse = code; }
    // Returns a reference without locking, so read it after the fan-out has finished.
    const std::string& Placed() const { return m_placed; }
    const std::string& InOrderBytes() const { return m_inOrder; }

private:
    std::mutex m_mutex;
    std::string m_placed;
    std::string m_inOrder;
    ResultCode m_refuse = E_SUCCESS;
};

// The output string is filled just when ordered is true; otherwise the bytes are in the
// FrameOutput that was passed in.
struct FanOutRun {
    ResultCode result = E_SUCCESS;
    bool ordered = false;  // the header left the container to the decoding in order
    std::string output;    // what the decoding in order gave then
};

// Feeds a container to a fan-out in pieces of at most feed bytes, as the install's data sink does, and
// finishes it; what the header leaves to the decoding in order is decoded here, with DECODE_VERIFY.
FanOutRun FeedFanOut(Decoder& decoder, FramePool& pool, FrameOutput& output, const std::string& input,
                     size_t feed) {
    // Runs one container through in three steps: feed until the end, an error or the hand-over,
    // then either decode the rest in order or call Finish for the final result. An empty input
    // skips the loop and goes straight to Finish.
    FanOutRun run;
    FrameFanOut fanOut(decoder, pool, output, DECODE_VERIFY, FrameFanOut::Bounds{});
    size_t pos = 0;
    while (pos < input.size() && !fanOut.Ordered()) {
        const size_t in = std::min(feed, input.size() - pos);
        size_t taken = 0;
        // The third argument says that this piece ends the stream, and taken returns how much was
        // used, which can be less than what was offered.
        run.result = fanOut.Feed(reinterpret_cast<const uint8_t*>(input.data()) + pos, in,
                                 pos + in == input.size(), &taken);
        // Advanced before the checks, because after a hand-over the decoding in order must resume
        // exactly behind the bytes already taken.
        pos += taken;
        if (run.result != E_SUCCESS) return run;
        if (taken < in && !fanOut.Ordered()) break;  // bytes beyond the container
    }
    if (fanOut.Ordered()) {
        run.ordered = true;
        // The same decoder continues from pos, as it has read the header already. Feeding from 0
        // would give it the header a second time, as if it were frame data.
        const DecodeRun rest = Feed(decoder, input, feed, 65536, pos, DECODE_VERIFY);
        run.result = rest.result;
        run.output = rest.output;
        return run;
    }
    // Frames may still be with the pool when the last input has been taken, so success of the last
    // Feed is not yet the result.
    run.result = fanOut.Finish();
    // Checked even if Finish failed: the count must match what was really passed on. The cast
    // holds because the callers here pass a CollectingOutput; another kind of output would make it
    // undefined.
    EXPECT_EQ(fanOut.Produced(), static_cast<CollectingOutput&>(output).InOrderBytes().size());
    return run;
}

// The diagnostic lines without their heads (time and thread).
std::string Messages(const vtltest::DiagCapture& diag) {
    // Time and thread differ between a run in order and a fanned-out one, so the lines are
    // compared without them. Their number and order are kept, which is how a message logged twice
    // is noticed.
    std::string out;
    std::istringstream lines(diag.All());
    for (std::string line; std::getline(lines, line);) {
        // The head ends at the first "} " and both characters go with it; a line without that mark
        // is kept whole.
        const size_t head = line.find("} ");
        out += (head == std::string::npos ? line : line.substr(head + 2)) + "\n";
    }
    return out;
}

// A container's frames fanned out over a pool decode to its bytes, placed and passed on in order, for
// every frame kind and feed; one without a frame table is left to the decoding in order at its header.
TEST_F(PublishedContainers, FannedOutFramesDecodeAlike) {
    // One pool serves the runs of the whole test, one after another, so a frame or state left over
    // from one container would disturb the next.
    FramePool pool(3, 1 << 20);
    for (const char* name : {"plain", "zlib", "lz4", "salsa", "arc4", "nested", "mixed", "headerless"}) {
        const Container c = s_writer->Get(name);
        for (size_t feed : {kWhole, size_t{1}, size_t{4096}}) {
            for (bool keyed : {true, false}) {
                SCOPED_TRACE(std::string(name) + " feed " + std::to_string(feed) + (keyed ? " keyed" : ""));
                Decoder decoder(&m_ring, nullptr);
                if (keyed) {
                    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
                }
                CollectingOutput output(c.plain.size());
                const FanOutRun run = FeedFanOut(decoder, pool, output, c.encoded, feed);
                ASSERT_EQ(E_SUCCESS, run.result);
                // "headerless" is the one container here without a frame table, so it alone has no
                // frame sizes to split the work by.
                EXPECT_EQ(std::string(name) == "headerless", run.ordered);
                if (run.ordered) {
                    EXPECT_TRUE(c.plain == run.output);
                } else {
                    // Placing and passing on are separate paths out of the fan-out, so both are
                    // compared in full.
                    EXPECT_TRUE(c.plain == output.Placed());
                    EXPECT_TRUE(c.plain == output.InOrderBytes());
                }
            }
        }
    }
}

// A frame that fails, fanned out, fails as in order, with the same messages, once: a damaged frame of each
// kind in the middle (the frames before it passed on, none after it), the first of two damaged frames, a
// frame whose key is missing, a stream cut inside a frame. An output that refuses a frame fails with its
// code.
TEST_F(PublishedContainers, FannedOutFailuresAreThoseInOrderOnce) {
    // Three frames of 20000 bytes and of three kinds come before the fault, so a correct failure
    // has passed on exactly 60000 bytes.
    const std::string before =
        R"({"type":"N","size":20000},{"type":"Z","size":20000},{"type":"4","size":20000,"block_shift":12},)";
    const std::string after = R"(,{"type":"Z","size":20000},{"type":"N"})";
    // The middle frame holds the fault, except where cut or emptyRing brings it about. With two
    // damaged frames, the second may fail first on another thread, but the error and message must
    // still be those of the first.
    struct Case {
        const char* name;
        std::string middle;
        size_t cut;  // bytes cut off the end of the container
        bool emptyRing;
    } cases[] = {
        {"plain", R"({"type":"N","size":20000,"corrupt":700})", 0, false},
        {"zlib", R"({"type":"Z","size":20000,"corrupt":700})", 0, false},
        {"lz4", R"({"type":"4","size":20000,"block_shift":12,"corrupt":700})", 0, false},
        {"lz4 block", R"({"type":"4","size":20000,"block_shift":12,"corrupt":11})", 0, false},
        {"two damaged",
         R"({"type":"Z","size":20000,"corrupt":50},{"type":"4","size":20000,"block_shift":12,"corrupt":70})",
         0, false},
        {"missing key", CryptFrame("S", R"({"type":"Z"})", 20000), 0, true},
        {"cut", R"({"type":"Z","size":20000})", 9000, false},
    };
    FramePool pool(3, 1 << 20);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FrameWriter writer(std::string(R"([{"name":"c","data":{"size":140000,"seed":12},"frames":[)") +
                           before + k.middle + after + "]}]");
        ASSERT_TRUE(writer.Ok()) << writer.Output();
        const Container c = writer.Get("c");
        const std::string encoded = c.encoded.substr(0, c.encoded.size() - k.cut);
        KeyRing empty;
        // The cast gives both branches a common type; without it the conditional would make a
        // KeyRing pointer from both sides, which converts as well.
        IKeyService* keys = k.emptyRing ? static_cast<IKeyService*>(&empty) : &m_ring;
        vtltest::DiagCapture inOrderDiag;
        Decoder inOrder(keys, nullptr);
        // This is the reference run. It uses DECODE_VERIFY because FeedFanOut does, and without
        // the same flag the two could differ in result and messages.
        const DecodeRun expected = Feed(inOrder, encoded, 4096, 65536, 0, DECODE_VERIFY);
        // Taken as text now, since the capture stays alive while the fanned-out runs log their own
        // lines.
        const std::string expectedMessages = Messages(inOrderDiag);
        // Cut inside a frame, the decoding in order gives what it can and leaves the failure to the content
        // check; every other case fails in the frame after the first three.
        EXPECT_EQ(k.cut != 0, expected.result == E_SUCCESS);
        for (size_t feed : {kWhole, size_t{4096}}) {
            vtltest::DiagCapture diag;
            Decoder decoder(keys, nullptr);
            CollectingOutput output(c.plain.size());
            const FanOutRun run = FeedFanOut(decoder, pool, output, encoded, feed);
            ASSERT_FALSE(run.ordered);
            EXPECT_EQ(expected.result, run.result);
            EXPECT_EQ(expectedMessages, Messages(diag));
            if (k.cut != 0) {
                // A cut stream still gives part of its output, and the fan-out must give the same
                // part, not just whole frames that happened to be complete.
                EXPECT_TRUE(expected.output == output.InOrderBytes());
            } else {
                // Exactly the three frames before the fault: a fanned-out frame is passed on after
                // it has been checked, so nothing of the failing one may appear.
                EXPECT_TRUE(c.plain.substr(0, 60000) == output.InOrderBytes());
            }
        }
    }
    const Container c = s_writer->Get("mixed");
    Decoder decoder(&m_ring, nullptr);
    CollectingOutput output(c.plain.size());
    // Set before feeding, so the very first frame placed is already refused. As no placement
    // succeeds, nothing may be passed on in order either.
    output.Refuse(E_DISK_FULL);
    EXPECT_EQ(E_DISK_FULL, FeedFanOut(decoder, pool, output, c.encoded, 4096).result);
    EXPECT_TRUE(output.InOrderBytes().empty());
}

// Many small frames fanned out over a pool of several threads, two streams at once, pieces of a few bytes:
// every frame's bytes are placed and passed on once, in order; a frame damaged among them fails the stream
// with nothing after it passed on. Run under the thread checker too.
TEST(FrameFanOutConcurrency, ManyFramesOnManyThreads) {
    std::vector<std::pair<std::string, uint32_t>> frames;
    std::string plain;
    for (uint32_t i = 0; i < 300; ++i) {
        // The length grows by 7 with i and the start shifts by i % 50, so neighbouring frames
        // differ in size and in their first bytes. Frame 0 has 200 bytes, frame 299 has 2293 - 49
        // = 2244; a swapped pair could not go unnoticed.
        const std::string bytes = Repetitive(200 + i * 7).substr(i % 50);
        frames.emplace_back("N" + bytes, static_cast<uint32_t>(bytes.size()));
        plain += bytes;
    }
    std::string damaged = BuildContainer(frames);
    const std::string good = damaged;
    // The last byte of frame 150's body.
    size_t at = 12 + 24 * frames.size();
    // Adds the encoded bodies, type byte included, of frames 0 to 150 to the 12 + 24 * 300 = 7212
    // header bytes, so that at ends one past frame 150.
    for (size_t i = 0; i <= 150; ++i) at += frames[i].first.size();
    // The table was built before this change and keeps the old hash. A raw frame has no structure
    // of its own, so the hash check is what must catch it.
    damaged[at - 1] ^= 1;
    FramePool pool(6, 64 * 1024);
    // Runs one stream with its own decoder and output while sharing the pool. passedOn is the
    // exact number of bytes expected in order. After a failure the placed bytes are not compared,
    // since how many later frames got placed depends on the timing of the threads.
    const auto run = [&](const std::string& stream, size_t feed, ResultCode expected, size_t passedOn) {
        Decoder decoder(nullptr, nullptr);
        CollectingOutput output(plain.size());
        const FanOutRun fanned = FeedFanOut(decoder, pool, output, stream, feed);
        EXPECT_EQ(expected, fanned.result);
        EXPECT_TRUE(plain.substr(0, passedOn) == output.InOrderBytes());
        if (expected == E_SUCCESS) {
            EXPECT_TRUE(plain == output.Placed());
        }
    };
    // Sums decoded sizes, without type bytes, of frames 0 to 149: 104550 bytes in order before the
    // damaged one.
    size_t before = 0;
    for (size_t i = 0; i < 150; ++i) before += frames[i].second;
    std::thread other([&] { run(good, 7, E_SUCCESS, plain.size()); });
    run(damaged, 5, E_DATA_ERROR, before);
    // The thread uses the pool, the plain bytes and the lambda by reference, so it must end before
    // these locals go.
    other.join();
}

TEST_F(PublishedContainers, MissingFrameKeyStopsWithoutConsuming) {
    // The first frame of this container is enciphered, which is why no output at all is expected.
    const Container c = s_writer->Get("salsa");
    KeyRing empty;
    Decoder decoder(&empty, nullptr);
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(c.eKey), c.encoded.size(), c.plain.size()));
    const DecodeRun run = Feed(decoder, c.encoded, kWhole, 100000);
    EXPECT_EQ(E_MISSING_CRYPTKEY, run.result);
    EXPECT_TRUE(run.output.empty());
    // The container header and the 'E' frame header were read; none of the enciphered bytes.
    const size_t eHeader = 1 + 1 + 8 + 1 + 8 + 1;
    EXPECT_EQ(c.headerSize + eHeader, run.consumed);
    // A second call from the same position must give the same error and take nothing, so the
    // enciphered bytes stay with the caller. Its flags are 0, which shows that the error does not
    // hang on the end of the stream.
    size_t in = c.encoded.size() - run.consumed;
    uint8_t out[64];
    size_t outSize = sizeof out;
    EXPECT_EQ(E_MISSING_CRYPTKEY,
              decoder.Decode(reinterpret_cast<const uint8_t*>(c.encoded.data()) + run.consumed, &in, out,
                             &outSize, 0));
    EXPECT_EQ(0u, in);
}

TEST_F(PublishedContainers, BlockIndexEntersTheKeystream) {
    // Equal plaintext in two frames with the same key and IV enciphers differently.
    testkit::TempDir dir;
    // The file holds the same 1000 bytes twice, split into two frames below, which leaves the
    // frame's index as the one difference between them.
    const std::string half = Repetitive(1000);
    testkit::WriteFile(dir / "data", half + half);
    for (const char* cipher : {"S", "A"}) {
        SCOPED_TRACE(cipher);
        FrameWriter writer(R"([{"name":"c","data":{"file":")" + (dir / "data") + R"("},"frames":[)" +
                           CryptFrame(cipher, R"({"type":"N"})", 1000) + "," +
                           CryptFrame(cipher, R"({"type":"N"})", 1000) + "]}]");
        ASSERT_TRUE(writer.Ok()) << writer.Output();
        const Container c = writer.Get("c");
        // Cuts the two encoded frames out of the container; the recorded inputBase starts after
        // the header.
        const std::string a = c.encoded.substr(c.headerSize + c.frames[0].inputBase, c.frames[0].encodedSize);
        const std::string b = c.encoded.substr(c.headerSize + c.frames[1].inputBase, c.frames[1].encodedSize);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_NE(a, b);
        // Frame 1's bytes deciphered as frame 0 of a container of their own give other bytes.
        const std::string alone = BuildContainer({{b, 1000}});
        Decoder decoder(&m_ring, nullptr);
        const DecodeRun run = Feed(decoder, alone, kWhole, 5000);
        // Read at the wrong index, the frame may fail on its inner header or decode to other
        // bytes, and either is right. BuildContainer hashes the frame anew, so a failure here does
        // not come from the table's hash.
        EXPECT_FALSE(run.result == E_SUCCESS && run.output == half);
        Decoder right(&m_ring, nullptr);
        // The counterpart: frame 0 keeps index 0 in a container of its own and must decode.
        // Without it, a fault in the rebuilt container could pass for the effect of the index.
        const DecodeRun good = Feed(right, BuildContainer({{a, 1000}}), kWhole, 5000);
        ASSERT_EQ(E_SUCCESS, good.result);
        EXPECT_EQ(half, good.output);
    }
}

TEST_F(PublishedContainers, EncipheredFrameHeaderLimits) {
    // An IV of 0 bytes means an all-zero nonce or IV part; one of 17 bytes is refused.
    for (const char* cipher : {"S", "A"}) {
        FrameWriter writer(
            std::string(R"([{"name":"c","data":{"size":3000,"seed":2},"frames":[{"type":"E","key_name":")") +
            kKeyName + R"(","key":")" + kKeyValue + R"(","iv":"","cipher":")" + cipher +
            R"(","inner":{"type":"Z"}}]}])");
        ASSERT_TRUE(writer.Ok()) << writer.Output();
        const Container c = writer.Get("c");
        Decoder decoder(&m_ring, nullptr);
        // Single-byte input makes the decoder gather the shortened frame header across calls,
        // where a zero-length IV has no byte of its own to wait for.
        const DecodeRun run = Feed(decoder, c.encoded, 1, 100);
        ASSERT_EQ(E_SUCCESS, run.result) << cipher;
        EXPECT_TRUE(c.plain == run.output);
    }
    const std::string name = FromHex(kKeyName);
    // Each frame breaks one rule of the 'E' header: an IV length of 0x11, a key name of no bytes,
    // or an unknown cipher letter. The explicit string lengths keep the zero bytes, which would
    // otherwise end the literal.
    struct Case {
        const char* what;
        std::string frame;
    } cases[] = {
        {"iv of 17", "E\x08" + name + "\x11" + std::string(17, 'i') + "SNdata"},
        {"no name", std::string("E\x00\x00SNdata", 8)},
        {"cipher", "E\x08" + name + std::string("\x00", 1) + "XNdata"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Decoder decoder(&m_ring, nullptr);
        // The table carries the correct hash of the faulty frame, so the error has to come from
        // reading its header.
        EXPECT_EQ(E_DATA_ERROR, Feed(decoder, BuildContainer({{k.frame, 4}}), 1, 100).result);
    }
}

// Nested containers without frame tables, depth deep, around frame.
std::string Nest(int depth, const std::string& frame) {
    // A layer is the type byte 'F' and an 8-byte container header with size 0, so 9 bytes; depth 2
    // around "Nabc" gives 18 + 4 = 22 bytes. The length 8 is needed to keep the zeros.
    std::string out;
    for (int i = 0; i < depth; ++i) out += "F" + std::string("VFRM\0\0\0\0", 8);
    return out + frame;
}

TEST(DecoderHeader, MalformedHeadersAreRefusedWithTheirMessage) {
    // Nesting up to the limit decodes.
    Decoder nested(nullptr, nullptr);
    // The outer container counts as a level too, so MAX_NESTING - 1 inner ones reach the limit
    // exactly.
    const DecodeRun ok = Feed(nested, HeaderlessContainer(Nest(Decoder::MAX_NESTING - 1, "Nabc")), 1, 10);
    ASSERT_EQ(E_SUCCESS, ok.result);
    EXPECT_EQ("abc", ok.output);

    // The flags go with the last piece. "truncated" needs DECODE_FINAL, because six bytes of a
    // header are otherwise just a reason to wait for more; the other inputs must be refused
    // without being told that the stream ends.
    struct Case {
        const char* name;
        std::string input;
        uint32_t flags;
        const char* line;
    };
    // The size field says 36, room for one frame record, but the count says 2, which needs 12 + 48
    // = 60.
    std::string h36 = "VFRM";
    PutBE32(h36, 36);
    h36 += std::string("\x0f\x00\x00\x02", 4) + std::string(48, '\0');
    std::string badFormat = "VFRM";
    PutBE32(badFormat, 36);
    badFormat += std::string("\x10\x00\x00\x01", 4);
    // Size and count agree here, 12 + 24 * 16777215 = 402653172, so the mismatch check passes and
    // the limit on the table is what must refuse it. No table bytes follow: the refusal comes
    // before they are gathered.
    std::string huge = "VFRM";
    PutBE32(huge, 12 + 24 * 0xffffff);
    huge += std::string("\x0f\xff\xff\xff", 4);
    const Case cases[] = {
        {"magic", "VFRX" + std::string(20, '\0'), 0, "frame header mismatch (bad VFRM file)"},
        {"frame count", h36, 0, "header size mismatch"},
        {"table format", badFormat, 0, "bad table format 0x10"},
        {"truncated", std::string("VFRM\0\0", 6), DECODE_FINAL, "truncated header for E-key "},
        {"frame type", HeaderlessContainer("Xabc"), 0, "unrecognized encoding type for E-key "},
        {"too many frames", huge, 0, "frame table too large for the stream"},
        {"nesting", HeaderlessContainer(Nest(40, "Nabc")), 0, "frames nested too deeply for E-key "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (size_t feed : {kWhole, size_t{1}}) {
            vtltest::DiagCapture diag;
            Decoder decoder(nullptr, nullptr);
            DecodeRun run;
            std::vector<uint8_t> out(64);
            // Feed is not used because it sends DECODE_FINAL with the last piece, which would hide
            // whether the fault is found earlier.
            for (size_t pos = 0; pos < k.input.size();) {
                size_t in = std::min(feed, k.input.size() - pos);
                size_t outSize = out.size();
                run.result = decoder.Decode(reinterpret_cast<const uint8_t*>(k.input.data()) + pos, &in,
                                            out.data(), &outSize, pos + in == k.input.size() ? k.flags : 0);
                pos += in;
                // A call that takes no input would be repeated for ever with the same piece, so it
                // ends the loop as well.
                if (run.result != E_SUCCESS || in == 0) break;
            }
            EXPECT_EQ(E_DATA_ERROR, run.result);
            EXPECT_TRUE(diag.Contains(k.line)) << diag.All();
        }
    }
}

TEST(DecoderHeader, FrameCountBeyondTheEncodedSizeIsRefusedAtTwelveBytes) {
    // 1000 frames cannot fit a stream of 500 bytes: refused before the header is gathered.
    std::string header = "VFRM";
    // The count 0x0003e8 is 1000 and the size field of 24012 matches it, so the header is
    // consistent in itself. What refuses it is the encoded size of 500 given to SetEKey.
    PutBE32(header, 12 + 24 * 1000);
    header += std::string("\x0f\x00\x03\xe8", 4);
    Decoder decoder(nullptr, nullptr);
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(Md5("x")), 500, ~uint64_t{0}));
    // Exactly the twelve bytes before the frame records. The output is null with a capacity of 0,
    // as a header gives no output.
    size_t in = header.size();
    size_t out = 0;
    EXPECT_EQ(E_DATA_ERROR,
              decoder.Decode(reinterpret_cast<const uint8_t*>(header.data()), &in, nullptr, &out, 0));
}

TEST(DecoderHeader, HeaderBufferGrowsForLargeTablesAndHandsBackExtraBytes) {
    std::vector<std::pair<std::string, uint32_t>> frames;
    std::string plain;
    for (int i = 0; i < 50; ++i) {
        const std::string bytes(static_cast<size_t>(i + 1), static_cast<char>('a' + i % 26));
        frames.push_back({"N" + bytes, static_cast<uint32_t>(bytes.size())});
        plain += bytes;
    }
    const std::string container = BuildContainer(frames);
    // Guards the setup: the header is 1212 bytes, and with fewer frames it could fall to 1024 or
    // below and no longer need a larger buffer.
    ASSERT_GT(12u + 24 * 50, 1024u);
    // With 700, the header is complete 512 bytes into the second piece, whose other 188 bytes
    // belong to the frames. With 1300, the first piece already carries 88 frame bytes. Those extra
    // bytes must be decoded, neither lost nor read twice.
    for (size_t feed : {size_t{1}, size_t{700}, size_t{1300}}) {
        Decoder decoder(nullptr, nullptr);
        // With a frame table, the E-key is the MD5 of the header alone, 12 + 24 * 50 bytes; the
        // frames are covered by the hashes inside it.
        ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(Md5(container.substr(0, 12 + 24 * 50))), container.size(),
                                             plain.size()));
        const DecodeRun run = Feed(decoder, container, feed, 100);
        ASSERT_EQ(E_SUCCESS, run.result) << feed;
        EXPECT_EQ(plain, run.output);
    }
}

TEST(DecoderHeader, HeaderlessPlainFrameHashesTheWholeStream) {
    const std::string stream = HeaderlessContainer("Nhello world");
    Decoder decoder(nullptr, nullptr);
    // Without a table there are no frame hashes, so here the E-key is the MD5 of the whole stream:
    // 8 header bytes, the type byte and 11 of text.
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(Md5(stream)), stream.size(), 11));
    const DecodeRun run = Feed(decoder, stream, 3, 4);
    ASSERT_EQ(E_SUCCESS, run.result);
    EXPECT_EQ("hello world", run.output);

    // Bytes past the expected encoded size are neither decoded nor hashed.
    Decoder longer(nullptr, nullptr);
    ASSERT_EQ(E_SUCCESS, longer.SetEKey(KeyOf(Md5(stream)), stream.size(), 11));
    const DecodeRun extra = Feed(longer, stream + "trailing", kWhole, 100);
    ASSERT_EQ(E_SUCCESS, extra.result);
    // The input offered is 28 bytes, of which 20 are taken; the caller learns from the count where
    // the rest begins.
    EXPECT_EQ(stream.size(), extra.consumed);
    EXPECT_EQ("hello world", extra.output);

    Decoder wrong(nullptr, nullptr);
    // The one thing wrong is the key, so the failure shows that the stream's hash is really
    // compared.
    ASSERT_EQ(E_SUCCESS, wrong.SetEKey(KeyOf(Md5("other")), stream.size(), 11));
    EXPECT_EQ(E_DATA_ERROR, Feed(wrong, stream, kWhole, 100).result);
}

TEST(DecoderApi, SetEKeyChecksAndNullOutputDiscards) {
    vtltest::DiagCapture diag;
    Decoder decoder(nullptr, nullptr);
    EXPECT_EQ(E_INVALID_ARGUMENT, decoder.SetEKey(KeyOf(std::string(8, 'k')), 10, 10));
    EXPECT_TRUE(diag.Contains("SetEKey error - size: 8!=16"));
    EXPECT_EQ(E_INVALID_ARGUMENT, decoder.SetEKey(KeyOf(std::string(16, 'k')), 0, 10));
    EXPECT_TRUE(diag.Contains("SetEKey error - eSize is zero"));
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(std::string(16, 'k')), 10, 10));
    // Setting the same key and encoded size again is accepted, even with 0 as the decoded size.
    // The next call changes the encoded size to 11 and is refused.
    EXPECT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(std::string(16, 'k')), 10, 0));
    EXPECT_EQ(E_INVALID_ARGUMENT, decoder.SetEKey(KeyOf(std::string(16, 'k')), 11, 10));
    EXPECT_TRUE(diag.Contains("SetEKey error - The decoder key has been assigned already"));

    // A null output buffer with a capacity of 100 takes input and throws up to 100 bytes away.
    const std::string payload(300, 'p');
    const std::string stream = BuildContainer({{"N" + payload, 300}});
    Decoder discard(nullptr, nullptr);
    size_t in = stream.size();
    size_t out = 100;
    ASSERT_EQ(E_SUCCESS,
              discard.Decode(reinterpret_cast<const uint8_t*>(stream.data()), &in, nullptr, &out, 0));
    // Discarded bytes count as output: they are reported here and move the output offset, just as
    // if they had been stored.
    EXPECT_EQ(100u, out);
    uint64_t inputOffset = 0, outputOffset = 0;
    ASSERT_EQ(E_SUCCESS, discard.GetOffsets(&inputOffset, &outputOffset));
    EXPECT_EQ(100u, outputOffset);
    EXPECT_EQ(in, inputOffset);
    EXPECT_EQ(E_INVALID_ARGUMENT, discard.Seek(&inputOffset, 5, DECODE_RESTART));
}

TEST(DecoderApi, AlignedCallsMustEndOnAFrameBoundary) {
    const std::string stream = BuildContainer({{"N0123456789", 10}, {"Nabcdefghij", 10}});
    const uint32_t header = 12 + 24 * 2;
    Decoder decoder(nullptr, nullptr);
    ASSERT_EQ(E_SUCCESS, decoder.SetEKey(KeyOf(Md5(stream.substr(0, header))), stream.size(), 20));
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    uint8_t out[32];
    // The 60-byte header, the type byte and 5 of the frame's 10 bytes: the call ends in the middle
    // of a frame.
    size_t in = header + 6, outSize = sizeof out;
    EXPECT_EQ(E_NOT_ALIGNED, decoder.Decode(bytes, &in, out, &outSize, DECODE_ALIGNED));
    // The error does not undo the call. The input was taken and 5 bytes were given, so the caller
    // goes on from here and must not feed them again.
    EXPECT_EQ(header + 6u, in);
    EXPECT_EQ(5u, outSize);
    in = 5;
    outSize = sizeof out;
    // Five more bytes complete the first frame, so this call ends on the boundary and succeeds.
    EXPECT_EQ(E_SUCCESS, decoder.Decode(bytes + header + 6, &in, out, &outSize, DECODE_ALIGNED));
    EXPECT_EQ(std::string("56789"), std::string(reinterpret_cast<char*>(out), outSize));
}

std::string Deflate(const std::string& data) {
    // compressBound gives the largest size the result can have, so one call is enough. compress2
    // then replaces size with the real length, to which the buffer is cut.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), 6);
    out.resize(size);
    return out;
}

TEST(DecoderZlib, StreamMustEndExactlyAtTheFinalPiece) {
    const std::string data = Repetitive(5000);
    const std::string z = Deflate(data);
    // Both faulty frames are hashed as they stand by BuildContainer, so the table's hash matches
    // and the zlib end check must find them: one has 4 bytes left when the stream ends, the other
    // runs out of input before it ends.
    struct Case {
        const char* name;
        std::string frame;
        uint32_t declared;
        ResultCode expected;
    } cases[] = {
        {"exact", "Z" + z, 5000, E_SUCCESS},
        {"ends early", "Z" + z + "tail", 5000, E_DATA_ERROR},
        {"cut short", "Z" + z.substr(0, z.size() / 2), 5000, E_DATA_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (size_t feed : {kWhole, size_t{1}}) {
            const std::string table = BuildContainer({{k.frame, k.declared}});
            Decoder decoder(nullptr, nullptr);
            EXPECT_EQ(k.expected, Feed(decoder, table, feed, 1000).result);
            // Without a table the frame runs to the end of the stream and the last piece says so.
            Decoder headerless(nullptr, nullptr);
            EXPECT_EQ(k.expected, Feed(headerless, HeaderlessContainer(k.frame), feed, 1000).result);
        }
    }
}

// A '4' frame made by liblz4's streaming compressor, each block able to refer into the one before.
std::string Lz4Frame(const std::string& data, uint32_t shift) {
    // The frame header is 11 bytes: type, version 1, the decoded size as 8 bytes with the highest
    // first, and the block size as a power of two. Empty data gives the header alone.
    const size_t blockSize = size_t{1} << shift;
    std::string out = "4";
    out += '\x01';
    for (int i = 7; i >= 0; --i) out += static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xff);
    out += static_cast<char>(shift);
    std::unique_ptr<LZ4_stream_t, decltype(&LZ4_freeStream)> stream(LZ4_createStream(), &LZ4_freeStream);
    // Sized for the worst case of a full block, so the compressor has room even for noise.
    std::vector<char> dst(LZ4_compressBound(static_cast<int>(blockSize)));
    for (size_t start = 0; start < data.size(); start += blockSize) {
        const size_t n = std::min(blockSize, data.size() - start);
        // Makes the plain bytes of the block before available to matches in this one. The blocks
        // before the last are full, so start - blockSize is where the previous one begins; the
        // first block has none.
        if (start != 0)
            LZ4_loadDict(stream.get(), data.data() + start - blockSize, static_cast<int>(blockSize));
        const int written = LZ4_compress_fast_continue(stream.get(), data.data() + start, dst.data(),
                                                       static_cast<int>(n), static_cast<int>(dst.size()), 1);
        // Blocks follow each other with no length in front, so a reader has to find the end of
        // each from its decoded size.
        out.append(dst.data(), static_cast<size_t>(written));
    }
    return out;
}

// Bytes of the shapes that take the block decoder's different paths: long runs of literals (noise), matches
// one byte back (runs), matches 2 to 15 bytes back that overlap what they copy (periods), and text whose
// matches reach into the block before, stretches of each one after another (mixed).
std::string Shaped(const std::string& shape, size_t size) {
    if (shape == "text") return Repetitive(size);
    std::string data;
    uint32_t x = 777;
    // The byte values below use next() >> 16 because the low bits of such a generator repeat after
    // a short period.
    const auto next = [&x] { return x = x * 1103515245 + 12345; };
    while (data.size() < size) {
        const std::string kind =
            shape == "mixed" ? std::string("nrpt").substr(next() % 4, 1) : shape.substr(0, 1);
        const size_t n = 1 + next() % 3000;
        if (kind == "n") {
            for (size_t i = 0; i < n; ++i) data += static_cast<char>(next() >> 16);
        } else if (kind == "r") {
            data += std::string(n, static_cast<char>(next() >> 16));
        } else if (kind == "p") {
            // The unit is 2 to 15 bytes long, and repeating it gives matches whose distance is
            // shorter than their length.
            const std::string unit = Repetitive(2 + next() % 14);
            for (size_t i = 0; i <= n / unit.size(); ++i) data += unit;
        } else {
            // Repetitive restarts from its seed, so a later stretch begins like an earlier one and
            // gives long matches far back.
            data += Repetitive(n);
        }
    }
    data.resize(size);
    return data;
}

TEST(DecoderLz4, LiblzStreamingBlocksDecodeInAnyPieces) {
    // 100000 bytes at 64 KiB blocks: blocks of 65536 and 34464, the second referring into the first.
    const struct {
        size_t size;
        uint32_t shift;
        const char* shape;
    } cases[] = {{100000, 16, "text"},    {20000, 10, "text"},   {0, 12, "text"},
                 {65536, 16, "text"},     {150000, 16, "noise"}, {150000, 16, "runs"},
                 {150000, 16, "periods"}, {300000, 16, "mixed"}, {60000, 12, "mixed"}};
    for (const auto& k : cases) {
        const std::string data = Shaped(k.shape, k.size);
        const std::string frame = Lz4Frame(data, k.shift);
        for (size_t feed : {kWhole, size_t{1}, size_t{4096}}) {
            for (size_t out : {size_t{1}, size_t{999}, size_t{1} << 20}) {
                if (out == 1 && feed != 1) continue;
                SCOPED_TRACE(std::string(k.shape) + " " + std::to_string(k.size) + " feed " +
                             std::to_string(feed) + " out " + std::to_string(out));
                const std::string stream = BuildContainer({{frame, static_cast<uint32_t>(k.size)}});
                Decoder decoder(nullptr, nullptr);
                ASSERT_EQ(E_SUCCESS,
                          decoder.SetEKey(KeyOf(Md5(stream.substr(0, 36))), stream.size(), k.size));
                vtltest::DiagCapture diag;
                const DecodeRun run = Feed(decoder, stream, feed, out);
                ASSERT_EQ(E_SUCCESS, run.result) << diag.All();
                EXPECT_TRUE(data == run.output);
            }
        }
    }
}

TEST(DecoderLz4, HeaderAndBlockFaultsHaveTheirMessages) {
    // Two blocks, of 4096 and 904 bytes. In the frame, byte 1 is the version, byte 10 the shift,
    // and the first block starts at byte 11.
    const std::string good = Lz4Frame(Repetitive(5000), 12);
    auto withByte = [&](size_t at, char value) {
        std::string frame = good;
        frame[at] = value;
        return frame;
    };
    // A shift of 9 gives blocks of 512 bytes. "bad offset" overwrites the first block's start: the
    // token 0x1f announces one literal, 'a', and a match 65535 bytes back, where just one byte
    // exists. The literal is split in two because "\x1fa" would read the 'a' as a hex digit.
    struct Case {
        const char* name;
        std::string frame;
        const char* line;
    } cases[] = {
        {"small blocks", withByte(10, 9), "invalid LZ4 block size 512"},
        {"huge shift", withByte(10, 40), "invalid LZ4 block size shift value 40"},
        {"version", withByte(1, 2), "unsupported LZ4 stream version 2"},
        {"short header", good.substr(0, 6), "truncated LZ4 stream"},
        {"cut block", good.substr(0, good.size() - 40), "LZ4 "},
        {"bad offset",
         good.substr(0, 11) +
             std::string("\x1f"
                         "a\xff\xff",
                         4) +
             good.substr(15),
         "LZ4 decompression error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vtltest::DiagCapture diag;
        Decoder decoder(nullptr, nullptr);
        // A container without a table and a decoder without an E-key have no hash to compare, so
        // the message must come from the LZ4 code.
        EXPECT_EQ(E_DATA_ERROR, Feed(decoder, HeaderlessContainer(k.frame), kWhole, 1 << 16).result);
        EXPECT_TRUE(diag.Contains(k.line)) << diag.All();
    }
}

TEST(DecoderZlibPool, FifthStreamTakesTheHeapAndFreedSlotsReturn) {
    // The slot counters are shared by the whole process. The counts below hold just if earlier
    // tests gave their windows back and no other thread uses the pool meanwhile.
    const uint32_t before = ZPoolSlotsInUse(32768);
    ASSERT_EQ(0u, before);
    const std::string data = Repetitive(200000);
    const std::string z = Deflate(data);
    std::vector<std::unique_ptr<DecoderZ>> streams;
    std::vector<size_t> taken;
    std::vector<std::string> outputs(5);
    std::vector<uint8_t> buffer(data.size() + 1);
    for (uint32_t i = 0; i < 5; ++i) {
        streams.push_back(std::make_unique<DecoderZ>(DecoderZ::DECOMPRESS_ZLIB));
        // Half the input and room for 1000 bytes leave each stream unfinished, so it keeps its 32
        // KiB window while the next one starts.
        size_t in = z.size() / 2;
        size_t out = 1000;
        ASSERT_EQ(E_SUCCESS, streams.back()->Process(reinterpret_cast<const uint8_t*>(z.data()), &in,
                                                     buffer.data(), &out, 0));
        taken.push_back(in);
        outputs[i].assign(reinterpret_cast<char*>(buffer.data()), out);
        // The count rises to 4 and stays there with the fifth stream, which still has to succeed.
        EXPECT_EQ(std::min<uint32_t>(i + 1, 4), ZPoolSlotsInUse(32768));
    }
    // Every stream, pooled window or not, decodes to its end and gives its window back.
    for (uint32_t i = 0; i < 5; ++i) {
        // The first call may have taken less than the half it was offered, so the rest is counted
        // from what it reported.
        size_t in = z.size() - taken[i];
        size_t out = buffer.size();
        ASSERT_EQ(E_SUCCESS, streams[i]->Process(reinterpret_cast<const uint8_t*>(z.data()) + taken[i], &in,
                                                 buffer.data(), &out, DECODE_FINAL));
        outputs[i].append(reinterpret_cast<char*>(buffer.data()), out);
        EXPECT_TRUE(data == outputs[i]);
    }
    // Checked before the streams are destroyed: a window goes back when its stream ends, not when
    // the object does.
    EXPECT_EQ(0u, ZPoolSlotsInUse(32768));
    streams.clear();

    void* slots[5];
    for (void*& slot : slots) slot = ZAlloc(nullptr, 32768, 1);
    EXPECT_EQ(4u, ZPoolSlotsInUse(32768));
    ZFree(nullptr, slots[2]);
    EXPECT_EQ(3u, ZPoolSlotsInUse(32768));
    // The two counts are swapped against the calls above. Their product decides which slots are
    // used, and the one just freed must be handed out again.
    void* again = ZAlloc(nullptr, 1, 32768);
    EXPECT_EQ(slots[2], again);
    slots[2] = again;
    void* big[3];
    // Windows of 65536 bytes have slots of their own, two of them, so the third request is met
    // from elsewhere.
    for (void*& slot : big) slot = ZAlloc(nullptr, 65536, 1);
    EXPECT_EQ(2u, ZPoolSlotsInUse(65536));
    // Pointers from slots and from the heap are mixed here; ZFree has to tell them apart by the
    // pointer alone.
    for (void* slot : big) ZFree(nullptr, slot);
    for (void* slot : slots) ZFree(nullptr, slot);
    EXPECT_EQ(0u, ZPoolSlotsInUse(32768));
    EXPECT_EQ(0u, ZPoolSlotsInUse(65536));
}

TEST(DecoderZlibPoolConcurrency, ThreadsShareTheSlots) {
    std::vector<std::thread> threads;
    // Six threads compete for four slots, so taking, returning and falling back to the heap can
    // all overlap.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                void* window = ZAlloc(nullptr, 32768, 1);
                // Writes to the window, so that a thread checker can notice two threads holding
                // the same slot at once.
                static_cast<uint8_t*>(window)[0] = 1;
                ZFree(nullptr, window);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0u, ZPoolSlotsInUse(32768));
}

}  // namespace
