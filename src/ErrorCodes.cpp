/*
 * Turns failure codes into code texts, localized messages and help page addresses. One
 * process-wide map holds a message table per category: InitErrorTables fills it, SelectErrorLocale
 * switches it, and the two message functions look a code up there and then fill in the
 * placeholders. Before loading and after FreeErrorTables the messages are empty.
 */
#include "ErrorCodes.h"

#include <boost/format.hpp>
#include <memory>

#include "StringTable.h"
#include "base/String.h"
#include "platform/resource.h"

namespace Bootstrapper {

namespace {

// The built-in tables, in the order they are loaded.
const char* const kErrorTables[] = {"AGT", "BTS", nullptr};

std::map<std::string, std::unique_ptr<ErrorMessageTable>>& ErrorMap() {
    static std::map<std::string, std::unique_ptr<ErrorMessageTable>> map;
    return map;
}

// The pointer is borrowed from the map: FreeErrorTables or a repeated InitErrorTables destroys the
// table behind it.
const ErrorMessageTable* FindTable(const char* category) {
    auto table = ErrorMap().find(category);
    return table == ErrorMap().end() ? nullptr : table->second.get();
}

std::string Fill(const char* text, const ErrorDetails& details) {
    // A null text, as when a table lacks even the fallback, gives an empty message.
    std::string message = text ? text : "";
    SubstituteDetails(message, details);
    return message;
}

}  // namespace

AgentException::AgentException(uint32_t agentCode, const ErrorDetails& details)
    : BootstrapperException(BTS_AGENT, details) {
    m_agentCode = agentCode;
}

NativeException::NativeException() : BootstrapperException(BTS_RUN_FROM_GAME_DIR, ErrorDetails()) {
    m_native = true;
}

std::string FormatErrorCode(const std::string& category, uint32_t code) {
    // Nine letters, eight digits and the terminating null make 18, so a category must not exceed
    // three letters; %3s pads a shorter one but does not cut a longer one.
    char text[18];
    Quillmar::String::Printf(text, sizeof text, "QMR%3s%3s%08X", "VRN", category.c_str(), code);
    return text;
}

std::string FormatBtsErrorCode(uint32_t code) { return FormatErrorCode("BTS", code); }

std::string FormatAgentErrorCode(uint32_t code) { return FormatErrorCode("AGT", code); }

std::string GetBtsErrorMessage(uint32_t code, const ErrorDetails& details) {
    const ErrorMessageTable* table = FindTable("BTS");
    if (!table) return std::string();
    if (const char* text = table->GetText(code)) return Fill(text, details);
    // The caller's details are not used here; the fallback gets only the number in decimal, such
    // as "1000" for BTS_AGENT.
    return Fill(table->GetText(BTS_FALLBACK), {{"error_code", std::to_string(code)}});
}

std::string GetAgentErrorMessage(uint32_t code, const ErrorDetails& details) {
    const ErrorMessageTable* table = FindTable("AGT");
    if (!table) return std::string();
    if (const char* text = table->GetText(code)) return Fill(text, details);
    // The fallback text is looked up in the BTS table, so an Agent code without a text, such as
    // 2600, needs that table loaded too.
    return GetBtsErrorMessage(BTS_FALLBACK, {{"error_code", std::to_string(code)}});
}

bool SubstituteDetails(std::string& text, const ErrorDetails& details) {
    for (const auto& detail : details) ReplacePlaceholder(text, detail.first, detail.second);
    return true;
}

bool ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value) {
    // The closing brace is left out so that one search finds all three forms. It also finds longer
    // keys: for key n, "{name}" matches, gets suffix 0 and stays as it is.
    const std::string pattern = "{" + key;
    size_t position = text.find(pattern);
    while (position != std::string::npos) {
        const size_t end = position + pattern.size();
        if (end >= text.size()) break;
        size_t suffix = 0;
        if (text[end] == '}')
            suffix = 1;
        else if (text.compare(end, 7, ":bytes}") == 0)
            suffix = 7;
        else if (text.compare(end, 5, ":bps}") == 0)
            suffix = 5;
        size_t skip = pattern.size();
        if (suffix) {
            text.replace(position, pattern.size() + suffix, value);
            skip = value.size();
        }
        // Search on behind what now stands here, so a value is never scanned for placeholders.
        position = text.find(pattern, position + skip);
    }
    return true;
}

std::string g_redirectServiceHost = "redirect.quillmar.example";

std::string FormatErrorPageUrl(const std::string& locale, const std::string& codeText) {
    return "http://" + g_redirectServiceHost +
           (boost::format("/App/%s/setup/error/%s") % locale % codeText).str();
}

void InitErrorTables() {
    // The string table must have its locale by now; a later change reaches these tables only
    // through SelectErrorLocale.
    const std::string locale = GetStringTable().GetCurrentLocale();
    for (const char* const* category = kErrorTables; *category; ++category) {
        uint32_t size = 0;
        const void* blob = platform::LoadResourceData(platform::ProgramModule(), *category, "ERRORS", &size);
        auto table = std::make_unique<ErrorMessageTable>(static_cast<const uint8_t*>(blob), size);
        table->SelectLocale(locale.c_str());
        ErrorMap()[*category] = std::move(table);
    }
}

void SelectErrorLocale(const std::string& locale) {
    for (auto& table : ErrorMap()) table.second->SelectLocale(locale.c_str());
}

void FreeErrorTables() { ErrorMap().clear(); }

std::ostream& operator<<(std::ostream& out, const ErrorDetails& details) {
    out << "{";
    const char* separator = "";
    for (const auto& detail : details) {
        out << separator << detail.first << "=" << detail.second;
        separator = ",";
    }
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const BootstrapperException& exception) {
    // The fields decide, not the C++ type, so a copy held as the base class prints the same.
    // BTS_AGENT with agent code 0 prints as QMRVRNBTS000003E8.
    if (exception.m_code == BTS_AGENT && exception.m_agentCode != 0)
        out << "AgentException(code=" << FormatAgentErrorCode(exception.m_agentCode);
    else
        out << "BootstrapperException(code=" << FormatBtsErrorCode(exception.m_code);
    return out << ", details=" << exception.m_details;
}

}  // namespace Bootstrapper
