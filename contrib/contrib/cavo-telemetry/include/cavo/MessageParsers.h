// The message parsers of the analytic lines: each turns the fields of one kind of line into one telemetry
// message of the content system. A parser is made fresh for a line, fed its fields one by one, asked
// whether its message is worth sending, fed the default fields, and destroyed with its message.
#pragma once

#include <memory>
#include <string>

#include "Compaction.pb.h"
#include "DownloadPerformance.pb.h"
#include "GarbageCollection.pb.h"
#include "RepairDetails.pb.h"
#include "RepairFailure.pb.h"
#include "TransparentProxy.pb.h"
#include "TruncatedError.pb.h"
#include "Unrecognized.pb.h"

namespace cavo {

class IMessageParser {
public:
    virtual ~IMessageParser() = default;
    // False: the line is not of this parser's kind and is dropped.
    virtual bool ParseField(const std::string& key, const std::string& value) = 0;
    virtual bool IsValid() = 0;
    // Valid while the parser lives.
    virtual const google::protobuf::MessageLite& GetMessage() = 0;
};

using MessageParserPtr = std::unique_ptr<IMessageParser>;

// The value conversions of the parsers, as the C runtime's plain conversions read text: leading white
// space, an optional sign, digits up to the first other character, 0 when there are none.
//   " 12x" => 12   "abc" => 0   "-1" => -1
int32_t ToInt32(const std::string& text);
int64_t ToInt64(const std::string& text);
// Read as double, stored as float (out of range gives infinity).
float ToFloat(const std::string& text);

// A parser of one message type: the answer for a key of the parser's gate ("summary" = "performance")
// is whether the value matches; a key of its table is stored; any other key is skipped.
template <typename Message>
class GatedMessageParser : public IMessageParser {
public:
    bool ParseField(const std::string& key, const std::string& value) override;
    bool IsValid() override { return true; }
    const google::protobuf::MessageLite& GetMessage() override { return m_message; }
    const Message& MessageValue() const { return m_message; }

protected:
    Message m_message;
};

// Gate "summary" = "performance"; sent only when bytes moved or an error was counted.
class DownloadPerformanceMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::DownloadPerformance> {
public:
    bool IsValid() override;
};

// Keeps a line only when "pattern=transparentProxy" comes before every other event field.
class TransparentProxyMessageParser : public IMessageParser {
public:
    bool ParseField(const std::string& key, const std::string& value) override;
    bool IsValid() override { return true; }
    const google::protobuf::MessageLite& GetMessage() override { return m_message; }

private:
    Quillmar::Telemetry::Distribution::Cavo::TransparentProxy m_message;
    bool m_patternSeen = false;
};

// Gate "error" = "truncated".
class TruncatedErrorMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::TruncatedError> {};
// Gate "summary" = "repair".
class RepairSummaryMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::RepairDetails> {};
// No gate.
class RepairFailureMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::RepairFailure> {};
// Gate "summary" = "defrag".
class CompactionMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::Compaction> {};
// Gate "action" = "garbage_collection".
class GarbageCollectionMessageParser
    : public GatedMessageParser<Quillmar::Telemetry::Distribution::Cavo::GarbageCollection> {};

// Every field but "product" goes into data as "|key=value|key=value|".
class UnrecognizedMessageParser : public IMessageParser {
public:
    bool ParseField(const std::string& key, const std::string& value) override;
    bool IsValid() override { return true; }
    const google::protobuf::MessageLite& GetMessage() override { return m_message; }

private:
    Quillmar::Telemetry::Distribution::Cavo::Unrecognized m_message;
};

// The factories, one per kind of line.
MessageParserPtr CreateDownloadPerformanceMessageParser();
MessageParserPtr CreateTransparentProxyMessageParser();
MessageParserPtr CreateTruncatedErrorMessageParser();
MessageParserPtr CreateRepairSummaryMessageParser();
MessageParserPtr CreateRepairFailureMessageParser();
MessageParserPtr CreateCompactionMessageParser();
MessageParserPtr CreateGarbageCollectionMessageParser();
MessageParserPtr CreateUnrecognizedMessageParser();

}  // namespace cavo
