/*
 * Drives a line through a message parser in one pass over its fields. Level and subsystem may come
 * in either order, but event fields ahead of the later of the two reach no parser. No callback
 * happens when there are too few fields, a field is refused or the message is not valid. Parsers
 * are local to a call; the factory map, default fields and callback are shared between lines.
 */
#include "cavo/TelemetryLogParser.h"

namespace cavo {

TelemetryLogParser::TelemetryLogParser(const MessageCallback& onMessage, const std::string& defaultFields)
    : m_defaultFields(SplitFields(defaultFields)), m_onMessage(onMessage) {
    // Matching is exact, so level "error" is not "ERROR" and falls to the unrecognized parser.
    RegisterParser("info", "VoskDefrag", &CreateCompactionMessageParser);
    RegisterParser("info", "vtl_downloader", &CreateDownloadPerformanceMessageParser);
    RegisterParser("WARNING", "vtl_downloader", &CreateTransparentProxyMessageParser);
    RegisterParser("ERROR", "vtl_downloader", &CreateTruncatedErrorMessageParser);
    RegisterParser("info", "GarbageCollection", &CreateGarbageCollectionMessageParser);
    RegisterParser("info", "VOSKRepair", &CreateRepairSummaryMessageParser);
    RegisterParser("ERROR", "ContainerRepair", &CreateRepairFailureMessageParser);
    // RegisterParser joins this pair to "any_unrecognized", the key CreateParser falls back to.
    RegisterParser("any", "unrecognized", &CreateUnrecognizedMessageParser);
}

void TelemetryLogParser::RegisterParser(const std::string& level, const std::string& subsystem,
                                        const Factory& factory) {
    m_factories.emplace(level + "_" + subsystem, factory);
}

MessageParserPtr TelemetryLogParser::CreateParser(const std::string& level,
                                                  const std::string& subsystem) const {
    auto it = m_factories.find(level + "_" + subsystem);
    if (it == m_factories.end()) it = m_factories.find("any_unrecognized");
    // Calling an empty factory would throw, so it gives no parser instead.
    if (it == m_factories.end() || !it->second) return nullptr;
    return it->second();
}

void TelemetryLogParser::ParseLogLine(const std::string& line) {
    const FieldList fields = SplitFields(line);
    if (fields.size() < 3) return;
    std::string level;
    std::string subsystem;
    MessageParserPtr parser;
    for (const auto& [key, value] : fields) {
        if (key == "level") {
            level = value;
            // A repeated level or subsystem makes a new parser and discards what the old one had
            // stored.
            if (!subsystem.empty()) parser = CreateParser(level, subsystem);
        } else if (key == "subsystem") {
            subsystem = value;
            if (!level.empty()) parser = CreateParser(level, subsystem);
        } else if (key == "source" || key == "line") {
            continue;
        } else if (parser && !parser->ParseField(key, value)) {
            return;
        }
    }
    // Checked before the defaults are added, so they cannot make a message valid.
    if (!parser || !parser->IsValid()) return;
    // The answers are ignored because the message is already accepted.
    for (const auto& [key, value] : m_defaultFields) parser->ParseField(key, value);
    if (m_onMessage) m_onMessage(parser->GetMessage());
}

FieldList TelemetryLogParser::SplitFields(const std::string& text) {
    FieldList fields;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('|', start);
        Field field =
            SplitField(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!field.first.empty()) fields.push_back(std::move(field));
        if (end == std::string::npos) break;
        // A bar at the very end leaves start equal to the text's length, where find and substr are
        // still valid.
        start = end + 1;
    }
    return fields;
}

Field TelemetryLogParser::SplitField(const std::string& piece) {
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) return {};
    return {piece.substr(0, equals), piece.substr(equals + 1)};
}

}  // namespace cavo
