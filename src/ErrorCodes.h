// The failures the user gets to see: the exception family that carries them to the state machine, their code
// texts ("QMRVRNBTS0000000A"), their localized messages from the built-in error-message tables with the
// failure's details filled in, and their help pages.
//
// The error map has no lock: it is built and switched on the main thread while the Bootstrapper thread
// does not read it (its construction, the language screen), and read by the Bootstrapper thread otherwise.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>

#include "FailureCodes.h"

namespace Bootstrapper {

typedef std::map<std::string, std::string> ErrorDetails;

// A failure with a BTS code; BTS_AGENT means an Agent failure whose AGT code is m_agentCode.
class BootstrapperException : public std::exception {
public:
    BootstrapperException(uint32_t code, const ErrorDetails& details)
        : m_code(code), m_agentCode(0), m_details(details), m_native(false) {}
    ~BootstrapperException() override = default;
    // The exception keeps no text of its own; its text form is the stream output below.
    const char* what() const noexcept override { return "Unknown exception"; }

    uint32_t m_code;
    uint32_t m_agentCode;
    ErrorDetails m_details;  // placeholder values of the message, and context for the log
    bool m_native;           // shown in a system message box, after which the program ends
};

class AgentException : public BootstrapperException {
public:
    AgentException(uint32_t agentCode, const ErrorDetails& details);
};

// BTS_RUN_FROM_GAME_DIR: the program was started in superstrapper mode without the game.
class NativeException : public BootstrapperException {
public:
    NativeException();
};

// "QMR" + "VRN" + the category + the code in eight upper-case hexadecimal digits.
//   ("BTS", 10) => "QMRVRNBTS0000000A"    ("AGT", 4294967295) => "QMRVRNAGTFFFFFFFF"
std::string FormatErrorCode(const std::string& category, uint32_t code);
std::string FormatBtsErrorCode(uint32_t code);
std::string FormatAgentErrorCode(uint32_t code);

// The message in the tables' current locale with the details filled in; a code without a text gets the
// text of BTS_FALLBACK with its number as "error_code"; empty while the tables are not loaded.
std::string GetBtsErrorMessage(uint32_t code, const ErrorDetails& details);
std::string GetAgentErrorMessage(uint32_t code, const ErrorDetails& details);

// Fills "{key}", "{key:bytes}" and "{key:bps}" with each detail's value, in ascending order of the keys. A
// value is never searched for placeholders itself; placeholders without a detail stay as they are. Both
// always return true.
//   ("size {n:bytes}, {n:kb}", n=10) => "size 10, {n:kb}"
bool SubstituteDetails(std::string& text, const ErrorDetails& details);
bool ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value);

// The host of the platform's redirect service, which serves the help pages (a setting).
extern std::string g_redirectServiceHost;
// "http://" + the redirect host + "/App/<locale>/setup/error/<code text>".
std::string FormatErrorPageUrl(const std::string& locale, const std::string& codeText);

// Loads one table per category ("AGT", "BTS") from the program's resources, in the string table's current
// locale where a table has it; FreeErrorTables empties the map.
void InitErrorTables();
// Switches every table that has locale to it; the others keep theirs.
void SelectErrorLocale(const std::string& locale);
void FreeErrorTables();

// "{a=1,b=2}"
std::ostream& operator<<(std::ostream& out, const ErrorDetails& details);
// "BootstrapperException(code=QMRVRNBTS0000000F, details={directory=C:\x}" (no closing parenthesis), or
// "AgentException(code=" + the AGT code text when the code is BTS_AGENT with an Agent code.
std::ostream& operator<<(std::ostream& out, const BootstrapperException& exception);

}  // namespace Bootstrapper
