/*
 * Turns the process's arguments into option values and back into arguments. BuildArgv makes a
 * cleaned list of the raw arguments, ParseCommandLine matches such a list against the options
 * registered before the call, and GetArguments writes the accepted options and the leftover
 * arguments out again. The Parse and Format specialisations convert between an argument's text and
 * *m_target.
 */
#include "CommandLine.h"

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "base/File.h"
#include "base/Log.h"
#include "base/Process.h"
#include "base/String.h"
#include "Regex.h"

namespace Bootstrapper {

namespace {

// Names are lower-case letters, '_' and '-' only, so "--Lang" does not match. The name stops at
// the first '=': "--lang=a=b" gives "lang" and "a=b".
const char kArgumentPattern[] = "^--([a-z_-]+)(?:=(.*))?$";
const char kTrimmed[] = " \f\n\r\t\v\"";

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// Trims the name and value parts of name=value, or the whole argument when it has no "=".
std::string Clean(const std::string& argument) {
    // Only the first '=' splits, so later ones stay in the value: --name = "a=b" becomes
    // --name=a=b.
    size_t equals = argument.find('=');
    if (equals == std::string::npos) return Trim(argument);
    return Trim(argument.substr(0, equals)) + "=" + Trim(argument.substr(equals + 1));
}

// The compiled argument pattern, freed when the parse ends.
class ArgumentPattern {
public:
    ArgumentPattern() : m_regex(kArgumentPattern) {}

    bool Usable() const { return m_regex.Usable(); }

    // True when argument matches; name and value receive the groups (value empty when absent).
    bool Match(const std::string& argument, std::string& name, std::string& value) {
        std::vector<std::string> groups;
        // The size test guards groups[2]; name and value keep their old contents when the match
        // fails.
        if (!m_regex.Match(argument.data(), argument.size(), groups) || groups.size() < 3) return false;
        name = groups[1];
        value = groups[2];
        return true;
    }

private:
    Regex m_regex;
};

}  // namespace

void ArgumentFormatterBase::Unquote(const std::string& in, std::string& out) const {
    size_t first = in.find_first_not_of(m_quotes);
    out = first == std::string::npos ? std::string()
                                     : in.substr(first, in.find_last_not_of(m_quotes) - first + 1);
}

// An empty value, or one made only of quote characters, is refused and leaves the target as it
// was.
template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value) {
    std::string unquoted;
    Unquote(value, unquoted);
    if (unquoted.empty()) return false;
    *m_target = unquoted;
    return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& out) {
    out = "--" + m_name + "=" + *m_target;
}

// A flag takes no value: "--name" and "--name=" set it, "--name=1" is refused. Parsing can only
// turn it on.
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value) {
    std::string unquoted;
    Unquote(value, unquoted);
    if (!unquoted.empty()) return false;
    *m_target = true;
    return true;
}

// A false flag has no text form; GetArguments leaves out the empty string.
template <>
void ArgumentFormatter<bool>::Format(std::string& out) {
    out = *m_target ? "--" + m_name : std::string();
}

// The whole text must be a number that fits an int: "12" passes, while "12a", "" and "99999999999"
// throw and leave the target unchanged.
template <>
bool ArgumentFormatter<int>::Parse(const std::string& value) {
    std::string unquoted;
    Unquote(value, unquoted);
    try {
        *m_target = boost::lexical_cast<int>(unquoted);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

template <>
void ArgumentFormatter<int>::Format(std::string& out) {
    out = "--" + m_name + "=" + std::to_string(*m_target);
}

// A second option of the same name replaces the first.
void CommandLine::RegisterOption(const std::shared_ptr<ArgumentFormatterBase>& option) {
    m_options[option->GetName()] = option;
}

void CommandLine::ParseCommandLine(const std::vector<std::string>& args) {
    ArgumentPattern pattern;
    if (!pattern.Usable()) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to compile command line argument regex!";
        return;
    }
    std::string name, value;
    for (const std::string& argument : args) {
        OptionMap::iterator option;
        // The lookup runs only after a match, when name is fresh. Unmatched and unknown arguments
        // are kept in their order, so GetArguments can pass them on.
        if (!pattern.Match(argument, name, value) || (option = m_options.find(name)) == m_options.end()) {
            m_extra.push_back(argument);
            continue;
        }
        VORN_LOG(GetMainLogSource(), vorn::log::Debug) << "Found known command line argument: " << name;
        // A known option with a bad value is only logged: it enters neither m_present nor m_extra.
        // For a repeated option the last value that parses wins.
        if (option->second->Parse(value)) {
            m_present[name] = option->second;
        } else {
            VORN_LOG(GetMainLogSource(), vorn::log::Warning)
                << "Failed to parse command line argument \"" << name << "\" with value \"" << value << "\"";
        }
    }
}

// Known options come first and the extras after them, so the original mix of the two is not kept.
// The values are read from the targets now, not from the parsed text.
void CommandLine::GetArguments(std::vector<std::string>& out) const {
    for (const auto& present : m_present) {
        std::string text;
        present.second->Format(text);
        if (!text.empty()) out.push_back(text);
    }
    out.insert(out.end(), m_extra.begin(), m_extra.end());
}

void BuildArgv(const std::vector<std::string>& processArgs, std::vector<std::string>& args) {
    static const std::string kCombined = "--elevated --";
    // All arguments may arrive joined in one string behind "--elevated"; it is then cut before
    // each "--". "--elevated --lang=en" is cut at 11 and gives "--elevated" and "--lang=en".
    if (processArgs.size() == 2 && processArgs[1].compare(0, kCombined.size(), kCombined) == 0) {
        const std::string& all = processArgs[1];
        size_t position = 0;
        for (;;) {
            // The search starts one past position, or it would find the "--" that opens the
            // current piece again.
            size_t next = all.find("--", position + 1);
            std::string piece =
                Clean(all.substr(position, next == std::string::npos ? next : next - position));
            // Drops a bare "--" and anything shorter.
            if (piece.size() > 2) args.push_back(piece);
            if (next == std::string::npos) break;
            position = next;
        }
        return;
    }
    // Element 0 is the program itself. Results are appended; args is not cleared first.
    for (size_t i = 1; i < processArgs.size(); ++i) args.push_back(Clean(processArgs[i]));
}

void BuildArgv(std::vector<std::string>& args) {
    Quillmar::Process::ArgumentList list;
    Quillmar::Process::GetArguments(list);
    BuildArgv(std::vector<std::string>(list.m_argv.begin(), list.m_argv.end()), args);
}

void EscapeQuotes(std::string& value) {
    // Trailing blanks and backslashes go first, since a backslash at the end would escape a quote
    // placed after the value. A value of nothing else becomes empty.
    size_t end = value.find_last_not_of(" \t\\");
    value.erase(end == std::string::npos ? 0 : end + 1);
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\'') escaped.push_back('\\');
        escaped.push_back(c);
    }
    value = escaped;
}

std::string CombinePath(const std::string& first, const std::string& second) {
    char buffer[Quillmar::File::kMaxPath];
    Quillmar::String::JoinPath(buffer, sizeof buffer, first.c_str(), second.c_str());
    return buffer;
}

// Two arguments print as {[0]=--a, [1]=b}, an empty list as {}.
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& args) {
    out << "{";
    for (size_t i = 0; i < args.size(); ++i) out << (i ? ", " : "") << "[" << i << "]=" << args[i];
    return out << "}";
}

std::string ArgumentListText(const std::vector<std::string>& args) {
    std::ostringstream out;
    out << args;
    return out.str();
}

}  // namespace Bootstrapper
