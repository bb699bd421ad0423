/*
 * Converts field text to numbers and fills telemetry messages from key and value pairs. Each
 * table-driven message type has a Rules specialization with its gate and a table from key to
 * setter, and one ParseField template walks that table; two parsers with other needs have their
 * own ParseField. A parser gathers its message across calls: a repeated stored key replaces the
 * earlier value, except that the unrecognized parser appends everything but the product. A new
 * table-driven type takes a Rules specialization, an explicit instantiation and a factory.
 */
#include "cavo/MessageParsers.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace cavo {

namespace tpb = Quillmar::Telemetry::Distribution::Cavo;

// "3000000000" => -1294967296. Text beyond 64 bits is first held at the 64-bit limit, so
// "99999999999999999999" => -1.
int32_t ToInt32(const std::string& text) {
    // Out-of-range text keeps the low 32 bits, as the C runtime's int conversion gives them.
    return static_cast<int32_t>(static_cast<uint32_t>(ToInt64(text)));
}

// Base 10 is fixed, so "010" => 10 and "0x10" => 0. Out-of-range text gives the nearest 64-bit
// limit, and no error is reported.
int64_t ToInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

float ToFloat(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value)) return static_cast<float>(value);
    // Converting a double outside the float range is undefined in C++, so these two checks come
    // before the cast: "1e39" => infinity.
    if (value > FLT_MAX) return HUGE_VALF;
    if (value < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(value);
}

namespace {

// One table row. The store member is a plain function pointer, which lets the tables be constexpr;
// only lambdas without captures convert to it.
template <typename Message>
struct FieldRule {
    const char* key;
    void (*store)(Message&, const std::string&);
};

// What one message type's parser reads: its gate (none when key is null) and its table.
template <typename Message>
struct Rules;

// Each macro makes a setter lambda: INT32(status) calls m.set_status(ToInt32(v)). The auto
// parameter takes its type from the row's store pointer, so the same macros serve every table.
#define TEXT(field) [](auto& m, const std::string& v) { m.set_##field(v); }
#define INT32(field) [](auto& m, const std::string& v) { m.set_##field(ToInt32(v)); }
#define INT64(field) [](auto& m, const std::string& v) { m.set_##field(ToInt64(v)); }
#define FLOAT(field) [](auto& m, const std::string& v) { m.set_##field(ToFloat(v)); }

// Keys are the names in the log line and need not match the message: num3xx goes to error3xx. The
// gate key has no row, so its value is checked but not stored.
template <>
struct Rules<tpb::DownloadPerformance> {
    static constexpr const char* kGateKey = "summary";
    static constexpr const char* kGateValue = "performance";
    static constexpr FieldRule<tpb::DownloadPerformance> kTable[] = {
        {"product", TEXT(product)},         {"hostname", TEXT(hostname)},
        {"hostip", TEXT(hostip)},           {"avgthroughput", FLOAT(average_throughput)},
        {"totalbytes", INT64(total_bytes)}, {"num3xx", INT32(error3xx)},
        {"num4xx", INT32(error4xx)},        {"num404", INT32(error404)},
        {"num5xx", INT32(error5xx)},
    };
};

// Here "error" is the gate; in the RepairFailure table the same key is stored as text.
template <>
struct Rules<tpb::TruncatedError> {
    static constexpr const char* kGateKey = "error";
    static constexpr const char* kGateValue = "truncated";
    static constexpr FieldRule<tpb::TruncatedError> kTable[] = {
        {"product", TEXT(product)}, {"host", TEXT(host)},      {"addr", TEXT(addr)},
        {"path", TEXT(path)},       {"status", INT32(status)},
    };
};

// The value of removed_idx must be exactly "true" to store true; "1" or "TRUE" stores false.
template <>
struct Rules<tpb::RepairDetails> {
    static constexpr const char* kGateKey = "summary";
    static constexpr const char* kGateValue = "repair";
    static constexpr FieldRule<tpb::RepairDetails> kTable[] = {
        {"product", TEXT(product)},
        {"deleted_keys", INT32(deleted_keys)},
        {"overlapped_spans", INT32(overlapped_spans)},
        {"smaller_than_header", INT32(files_smaller_than_header)},
        {"over_max_size", INT32(files_exceeding_max_size)},
        {"overlapped_records", INT32(overlapped_records)},
        {"unrecognized_records", INT32(unrecognized_records)},
        {"short_records", INT32(short_records)},
        {"restored_records", INT32(restored_records)},
        {"restored_index", INT32(restored_indices)},
        {"removed_idx", [](auto& m, const std::string& v) { m.set_removed_index_files(v == "true"); }},
    };
};

// Both gate constants must exist even without a gate, because ParseField names them for every
// message type.
template <>
struct Rules<tpb::RepairFailure> {
    static constexpr const char* kGateKey = nullptr;
    static constexpr const char* kGateValue = nullptr;
    static constexpr FieldRule<tpb::RepairFailure> kTable[] = {
        {"product", TEXT(product)},
        {"path", TEXT(path)},
        {"error", TEXT(error)},
        {"errorcode", INT32(error_code)},
    };
};

// Byte counts are read as 64 bits, but processing_time goes through ToInt32 and wraps above
// 2147483647.
template <>
struct Rules<tpb::Compaction> {
    static constexpr const char* kGateKey = "summary";
    static constexpr const char* kGateValue = "defrag";
    static constexpr FieldRule<tpb::Compaction> kTable[] = {
        {"product", TEXT(product)},
        {"processing_time", INT32(processing_time)},
        {"estimate_bytes", INT64(estimated_compaction_bytes)},
        {"estimate_ratio", FLOAT(estimated_compaction_ratio)},
        {"removed_bytes", INT64(removed_bytes)},
        {"removed_ratio", FLOAT(removed_ratio)},
        {"defrag_available_bytes", INT64(available_defrag_bytes)},
        {"defrag_available_ratio", FLOAT(available_defrag_ratio)},
    };
};

// Differences keep their sign: bytes_diff=-4096 stores -4096.
template <>
struct Rules<tpb::GarbageCollection> {
    static constexpr const char* kGateKey = "action";
    static constexpr const char* kGateValue = "garbage_collection";
    static constexpr FieldRule<tpb::GarbageCollection> kTable[] = {
        {"product", TEXT(product)},
        {"spans_diff", INT64(spans_delta)},
        {"bytes_diff", INT64(bytes_delta)},
    };
};

#undef TEXT
#undef INT32
#undef INT64
#undef FLOAT

}  // namespace

template <typename Message>
bool GatedMessageParser<Message>::ParseField(const std::string& key, const std::string& value) {
    using R = Rules<Message>;
    // The null test comes first because comparing a std::string with a null pointer is undefined.
    // With the gate "summary" = "performance", summary=repair returns false and nothing is stored.
    if (R::kGateKey && key == R::kGateKey) return value == R::kGateValue;
    for (const FieldRule<Message>& rule : R::kTable)
        if (key == rule.key) {
            rule.store(m_message, value);
            break;
        }
    return true;
}

// The header only declares ParseField, and its body needs the Rules of this file, so each message
// type is instantiated here; a type left out would fail to link where its parser is used.
template class GatedMessageParser<tpb::DownloadPerformance>;
template class GatedMessageParser<tpb::TruncatedError>;
template class GatedMessageParser<tpb::RepairDetails>;
template class GatedMessageParser<tpb::RepairFailure>;
template class GatedMessageParser<tpb::Compaction>;
template class GatedMessageParser<tpb::GarbageCollection>;

// Throughput alone does not count: totalbytes=0 with avgthroughput=5 gives false, totalbytes=0
// with num404=1 gives true.
bool DownloadPerformanceMessageParser::IsValid() {
    return m_message.total_bytes() != 0 || m_message.error3xx() != 0 || m_message.error4xx() != 0 ||
           m_message.error404() != 0 || m_message.error5xx() != 0;
}

// A status=200 ahead of the pattern returns false, which makes the caller drop the line. Once the
// pattern was seen the answer stays true, even if the key comes again with another value.
bool TransparentProxyMessageParser::ParseField(const std::string& key, const std::string& value) {
    // The field is stored either way: a default field still lands when no event field came.
    if (key == "pattern" && value == "transparentProxy") m_patternSeen = true;
    if (key == "product")
        m_message.set_product(value);
    else if (key == "status")
        m_message.set_status(value);
    else if (key == "path")
        m_message.set_server_path(value);
    else if (key == "host_one")
        m_message.set_host_one(value);
    else if (key == "host_two")
        m_message.set_host_two(value);
    return m_patternSeen;
}

bool UnrecognizedMessageParser::ParseField(const std::string& key, const std::string& value) {
    // The product has its own field, so a default product added last does not end up in data.
    if (key == "product") {
        m_message.set_product(value);
        return true;
    }
    std::string* data = m_message.mutable_data();
    // The opening bar is written once and each pair brings its closing one: a=1 gives |a=1| and
    // then b=2 gives |a=1|b=2|.
    if (data->empty()) data->push_back('|');
    *data += key + "=" + value + "|";
    return true;
}

// Each factory hands the caller a new parser, since message contents and flags must not carry over
// from one line to the next. Being plain functions, they can be registered by address.
MessageParserPtr CreateDownloadPerformanceMessageParser() {
    return std::make_unique<DownloadPerformanceMessageParser>();
}
MessageParserPtr CreateTransparentProxyMessageParser() {
    return std::make_unique<TransparentProxyMessageParser>();
}
MessageParserPtr CreateTruncatedErrorMessageParser() {
    return std::make_unique<TruncatedErrorMessageParser>();
}
MessageParserPtr CreateRepairSummaryMessageParser() { return std::make_unique<RepairSummaryMessageParser>(); }
MessageParserPtr CreateRepairFailureMessageParser() { return std::make_unique<RepairFailureMessageParser>(); }
MessageParserPtr CreateCompactionMessageParser() { return std::make_unique<CompactionMessageParser>(); }
MessageParserPtr CreateGarbageCollectionMessageParser() {
    return std::make_unique<GarbageCollectionMessageParser>();
}
MessageParserPtr CreateUnrecognizedMessageParser() { return std::make_unique<UnrecognizedMessageParser>(); }

}  // namespace cavo
