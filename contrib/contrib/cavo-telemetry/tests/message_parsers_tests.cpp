// The message parsers: each one's table of keys and conversions, its gate, its validity rule, and the
// default product that comes last.
#include <gtest/gtest.h>

#include <cmath>

#include "cavo/MessageParsers.h"
#include "telemetry_test_util.h"

namespace tpb = Quillmar::Telemetry::Distribution::Cavo;
using telemetrytest::Collecting;

namespace {

// The same text goes through all three conversions. A number is read from the front of the text,
// after blanks and a sign, up to the first character that does not fit, and text without a leading
// number gives 0 instead of an error.
TEST(MessageParsersTest, Conversions) {
    // The last column pair shows the overflow rules. "4294967295" fits 64 bits, and its low 32
    // bits are all ones, so the 32-bit result is -1. "99999999999999999999" is beyond 64 bits and
    // stops at INT64_MAX, whose low 32 bits are again all ones, hence -1 there too.
    const struct {
        const char* text;
        int32_t int32;
        int64_t int64;
        float real;
    } cases[] = {
        {"12", 12, 12, 12.0f},    {"  -7x", -7, -7, -7.0f},
        {"abc", 0, 0, 0.0f},      {"", 0, 0, 0.0f},
        {"+3.75", 3, 3, 3.75f},   {"4294967295", -1, 4294967295LL, 4294967295.0f},
        {"UINT_MAX", 0, 0, 0.0f}, {"99999999999999999999", -1, INT64_MAX, 1e20f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cavo::ToInt32(c.text), c.int32) << c.text;
        EXPECT_EQ(cavo::ToInt64(c.text), c.int64) << c.text;
        // Exact comparison is fine here: both sides are floats rounded from the same decimal
        // value, so 4294967295 becomes the same nearest float on each side.
        EXPECT_EQ(cavo::ToFloat(c.text), c.real) << c.text;
    }
    // A float ends near 3.4e38, so 1e300 overflows to infinity rather than to a largest value. The
    // check accepts either sign of infinity.
    EXPECT_TRUE(std::isinf(cavo::ToFloat("1e300")));
    EXPECT_TRUE(std::isinf(cavo::ToFloat("-1e300")));
}

// Six lines pass through one parser object, so the order of c.sent is the order of the lines and
// nothing may leak from one line into the next. Neighbouring counters get different numbers, which
// makes two swapped table entries show up.
TEST(MessageParsersTest, EachKindFillsItsMessage) {
    Collecting c;
    // The total is 2 to the power 33, which would turn into 0 if the value were cut to 32 bits on
    // its way into the message.
    c.parser.ParseLogLine(
        "level=info|subsystem=vtl_downloader|summary=performance|hostname=cdn.test|hostip=10.0.0.1:80"
        "|avgthroughput=1.5|totalbytes=8589934592|num3xx=1|num4xx=2|num404=3|num5xx=4|product=ignored");
    // Same subsystem as the line before, but level ERROR picks another parser, so the pair decides
    // and not the subsystem alone.
    c.parser.ParseLogLine(
        "level=ERROR|subsystem=vtl_downloader|source=a.cpp|line=9|error=truncated|status=206"
        "|addr=10.0.0.2:443|host=cdn.test|path=/tpr/data/ab");
    // Several keys differ from the field they fill: restored_index goes to restored_indices and
    // removed_idx to removed_index_files. The values 1 to 9 follow the order of the checks below.
    c.parser.ParseLogLine(
        "level=info|subsystem=VOSKRepair|summary=repair|deleted_keys=1|overlapped_spans=2"
        "|smaller_than_header=3|over_max_size=4|overlapped_records=5|unrecognized_records=6"
        "|short_records=7|restored_records=8|restored_index=9|removed_idx=true");
    c.parser.ParseLogLine(
        "level=ERROR|subsystem=ContainerRepair|path=data/data.003|error=bad header"
        "|errorcode=-5");
    // The ratios are powers of two, exact in binary, so they can be compared for equality after
    // the trip through text and wire bytes.
    c.parser.ParseLogLine(
        "level=info|subsystem=VoskDefrag|summary=defrag|processing_time=120"
        "|estimate_bytes=1000|estimate_ratio=0.25|removed_bytes=500|removed_ratio=0.5"
        "|defrag_available_bytes=250|defrag_available_ratio=0.125");
    c.parser.ParseLogLine(
        "level=info|subsystem=GarbageCollection|action=garbage_collection|spans_diff=-3"
        "|bytes_diff=-4096");
    // This has to stop the test on failure, because the code below indexes c.sent up to 5.
    ASSERT_EQ(c.sent.size(), 6u);

    // As compares the recorded type name before it parses the bytes, so each of these blocks also
    // checks which kind of message the line produced.
    auto performance = c.sent[0].As<tpb::DownloadPerformance>();
    EXPECT_EQ(performance.product(), "bts");  // the default wins over the line
    EXPECT_EQ(performance.hostname(), "cdn.test");
    EXPECT_EQ(performance.hostip(), "10.0.0.1:80");
    EXPECT_EQ(performance.average_throughput(), 1.5f);
    EXPECT_EQ(performance.total_bytes(), 8589934592LL);
    EXPECT_EQ(performance.error3xx(), 1);
    EXPECT_EQ(performance.error4xx(), 2);
    EXPECT_EQ(performance.error404(), 3);
    EXPECT_EQ(performance.error5xx(), 4);

    auto truncated = c.sent[1].As<tpb::TruncatedError>();
    EXPECT_EQ(truncated.status(), 206);
    EXPECT_EQ(truncated.addr(), "10.0.0.2:443");
    EXPECT_EQ(truncated.host(), "cdn.test");
    EXPECT_EQ(truncated.path(), "/tpr/data/ab");
    EXPECT_EQ(truncated.product(), "bts");

    auto repair = c.sent[2].As<tpb::RepairDetails>();
    EXPECT_EQ(repair.deleted_keys(), 1);
    EXPECT_EQ(repair.overlapped_spans(), 2);
    EXPECT_EQ(repair.files_smaller_than_header(), 3);
    EXPECT_EQ(repair.files_exceeding_max_size(), 4);
    EXPECT_EQ(repair.overlapped_records(), 5);
    EXPECT_EQ(repair.unrecognized_records(), 6);
    EXPECT_EQ(repair.short_records(), 7);
    EXPECT_EQ(repair.restored_records(), 8);
    EXPECT_EQ(repair.restored_indices(), 9);
    EXPECT_TRUE(repair.removed_index_files());

    auto failure = c.sent[3].As<tpb::RepairFailure>();
    EXPECT_EQ(failure.path(), "data/data.003");
    EXPECT_EQ(failure.error(), "bad header");
    EXPECT_EQ(failure.error_code(), -5);

    auto compaction = c.sent[4].As<tpb::Compaction>();
    EXPECT_EQ(compaction.processing_time(), 120);
    EXPECT_EQ(compaction.estimated_compaction_bytes(), 1000);
    EXPECT_EQ(compaction.estimated_compaction_ratio(), 0.25f);
    EXPECT_EQ(compaction.removed_bytes(), 500);
    EXPECT_EQ(compaction.removed_ratio(), 0.5f);
    EXPECT_EQ(compaction.available_defrag_bytes(), 250);
    EXPECT_EQ(compaction.available_defrag_ratio(), 0.125f);

    auto collection = c.sent[5].As<tpb::GarbageCollection>();
    EXPECT_EQ(collection.spans_delta(), -3);
    EXPECT_EQ(collection.bytes_delta(), -4096);
    EXPECT_EQ(collection.product(), "bts");
}

// A gate field with the wrong value drops the line, while a missing gate field lets it through.
// The performance rows add a validity rule: a host address with zero counters is not sent, yet
// num404=1 alone is enough.
TEST(MessageParsersTest, GatesDropOtherKinds) {
    const struct {
        const char* line;
        bool sent;
    } cases[] = {
        {"level=info|subsystem=vtl_downloader|summary=tls_errors|libtls=s2n|neg_err=1", false},
        {"level=info|subsystem=vtl_downloader|totalbytes=5", true},  // no gate field: parsed
        {"level=info|subsystem=vtl_downloader|summary=performance|hostip=1.2.3.4|totalbytes=0|num4xx=0",
         false},
        {"level=info|subsystem=vtl_downloader|summary=performance|num404=1", true},
        {"level=ERROR|subsystem=vtl_downloader|error=broken|status=1", false},
        {"level=info|subsystem=VOSKRepair|summary=defrag|deleted_keys=1", false},
        {"level=info|subsystem=VoskDefrag|summary=repair|removed_bytes=1", false},
        {"level=info|subsystem=GarbageCollection|action=other|spans_diff=1", false},
        // A gate field after the table's fields still decides.
        {"level=info|subsystem=GarbageCollection|spans_diff=1|action=garbage_collection", true},
        {"level=info|subsystem=GarbageCollection|spans_diff=1|action=Garbage_collection", false},
    };
    // A new collector for each row keeps the count at 0 or 1 for that row, whatever the rows
    // before it sent.
    for (const auto& c : cases) {
        Collecting collecting;
        collecting.parser.ParseLogLine(c.line);
        EXPECT_EQ(collecting.sent.size(), c.sent ? 1u : 0u) << c.line;
    }
}

// Presence and value are separate: a key found in the line marks its field even when the text
// converts to 0 or false.
TEST(MessageParsersTest, ValuesThatAreNoNumbersStillMarkTheirField) {
    Collecting c;
    // UINT_MAX is the word the diagnostics formatter writes for 4294967295. It has no leading
    // digits, so it arrives here as 0.
    c.parser.ParseLogLine(
        "level=info|subsystem=vtl_downloader|avgthroughput=fast|num3xx=UINT_MAX|totalbytes=1"
        "|totalbytes=7");
    ASSERT_EQ(c.sent.size(), 1u);
    auto performance = c.sent[0].As<tpb::DownloadPerformance>();
    // The value 0.0 is also what an unset field returns, so has_average_throughput is needed to
    // tell the two apart.
    EXPECT_TRUE(performance.has_average_throughput());
    EXPECT_EQ(performance.average_throughput(), 0.0f);
    EXPECT_TRUE(performance.has_error3xx());
    EXPECT_EQ(performance.total_bytes(), 7);  // the later value wins
    EXPECT_FALSE(performance.has_hostname());

    // None of these spellings counts as true, unlike the lower-case "true" of the repair line in
    // EachKindFillsItsMessage.
    for (const char* value : {"True", "1", "yes", ""}) {
        Collecting repair;
        // For the empty value the line ends in "removed_idx=", which still splits into a field
        // with an empty value, so the flag is marked and false.
        repair.parser.ParseLogLine(std::string("level=info|subsystem=VOSKRepair|x=1|removed_idx=") + value);
        ASSERT_EQ(repair.sent.size(), 1u) << value;
        auto details = repair.sent[0].As<tpb::RepairDetails>();
        EXPECT_TRUE(details.has_removed_index_files());
        EXPECT_FALSE(details.removed_index_files()) << value;
    }
}

TEST(MessageParsersTest, TransparentProxyNeedsItsPatternFirst) {
    Collecting c;
    // The keys source and line stand before pattern and do not spoil the match. Lines of level
    // WARNING carry them in their head, so the parser has to pass over them.
    c.parser.ParseLogLine(
        "level=WARNING|subsystem=vtl_downloader|source=f.cpp|line=1|pattern=transparentProxy"
        "|host_one=10.0.0.2:80|host_two=10.0.0.1:80|status=FLAGGED|size=ULONGLONG_MAX"
        "|offset=0|path=tpr/data/ab/cd|fallback=false");
    ASSERT_EQ(c.sent.size(), 1u);
    auto proxy = c.sent[0].As<tpb::TransparentProxy>();
    EXPECT_EQ(proxy.host_one(), "10.0.0.2:80");
    EXPECT_EQ(proxy.host_two(), "10.0.0.1:80");
    EXPECT_EQ(proxy.status(), "FLAGGED");
    EXPECT_EQ(proxy.server_path(), "tpr/data/ab/cd");
    EXPECT_EQ(proxy.product(), "bts");

    // Each line fails at its first event field: path comes before pattern, pattern has another
    // value, or the unknown key x comes first. A correct pattern later in the line does not repair
    // that.
    for (const char* line : {
             "level=WARNING|subsystem=vtl_downloader|path=p|pattern=transparentProxy",
             "level=WARNING|subsystem=vtl_downloader|pattern=other|path=p",
             "level=WARNING|subsystem=vtl_downloader|x=1|pattern=transparentProxy|status=FAILED",
         })
        c.parser.ParseLogLine(line);
    EXPECT_EQ(c.sent.size(), 1u);

    // A line without event fields still carries the default product.
    c.parser.ParseLogLine("level=WARNING|subsystem=vtl_downloader|source=f.cpp|line=1");
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[1].As<tpb::TransparentProxy>().product(), "bts");
    // Taking the message off again brings the count back to 1, so the next line is expected at
    // index 1.
    c.sent.pop_back();

    // Once seen, a later pattern of another value changes nothing.
    c.parser.ParseLogLine(
        "level=WARNING|subsystem=vtl_downloader|pattern=transparentProxy|pattern=x|status=S");
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[1].As<tpb::TransparentProxy>().status(), "S");
}

TEST(MessageParsersTest, UnrecognizedKeepsTheFieldsInLineOrder) {
    Collecting c("product=Agent");
    // The product in the line is dropped from the collected text and also loses to the default, so
    // x appears nowhere in the message.
    c.parser.ParseLogLine(
        "level=info|subsystem=Downloader|summary=fallback|success=2|product=x|tier1Failed=0");
    ASSERT_EQ(c.sent.size(), 1u);
    auto unrecognized = c.sent[0].As<tpb::Unrecognized>();
    // The text starts and ends with a separator, and the values stay as written: success=2 is not
    // converted.
    EXPECT_EQ(unrecognized.data(), "|summary=fallback|success=2|tier1Failed=0|");
    EXPECT_EQ(unrecognized.product(), "Agent");
}

}  // namespace
