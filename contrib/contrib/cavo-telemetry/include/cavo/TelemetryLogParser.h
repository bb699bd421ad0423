// Turns one analytic line ("level=..|subsystem=..|key=value..") into a telemetry message: the line's level
// and subsystem pick a message parser (the unrecognized one when no pair matches), the parser reads the
// event's fields, the default fields ("product=bts") are added last, and the message goes to the callback.
// The registry and defaults are only read after construction, so lines may come from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cavo/MessageParsers.h"

namespace cavo {

using Field = std::pair<std::string, std::string>;
using FieldList = std::vector<Field>;

class TelemetryLogParser {
public:
    using Factory = std::function<MessageParserPtr()>;
    // Called on the line's thread; the message lives only during the call.
    using MessageCallback = std::function<void(const google::protobuf::MessageLite&)>;

    TelemetryLogParser(const MessageCallback& onMessage, const std::string& defaultFields);

    // A key already present keeps its first factory.
    void RegisterParser(const std::string& level, const std::string& subsystem, const Factory& factory);
    // The pair's parser, else the "any_unrecognized" one, else empty.
    MessageParserPtr CreateParser(const std::string& level, const std::string& subsystem) const;
    void ParseLogLine(const std::string& line);

    // "a=1|b=x=y||=z|c" => (a,1) (b,x=y): pieces without "=" or with an empty key are no fields.
    static FieldList SplitFields(const std::string& text);
    // "b=x=y" => (b, x=y); "c" => empty pair.
    static Field SplitField(const std::string& piece);

private:
    std::map<std::string, Factory> m_factories;
    FieldList m_defaultFields;
    MessageCallback m_onMessage;
};

}  // namespace cavo
