// The command-line framework: options of the form --name or --name=value, each bound to one field of the
// command-line object that owns it and typed as a string, a whole number or a flag. Parsing fills the
// fields of the options found; formatting turns the found options back into arguments.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Bootstrapper {

// One named option (without its dashes).
class ArgumentFormatterBase {
public:
    explicit ArgumentFormatterBase(const std::string& name) : m_name(name) {}
    virtual ~ArgumentFormatterBase() = default;

    // Stores a value given on the command line into the bound field; false leaves the field alone.
    virtual bool Parse(const std::string& value) = 0;
    // The option as one argument; empty for a flag that is off.
    virtual void Format(std::string& out) = 0;

    const std::string& GetName() const { return m_name; }

protected:
    // Strips every character of the quote set from both ends of in.
    void Unquote(const std::string& in, std::string& out) const;

    std::string m_name;
    std::string m_quotes = "\"";
};

// T is int, bool or std::string. The field belongs to the command-line object that owns the option.
template <typename T>
class ArgumentFormatter : public ArgumentFormatterBase {
public:
    ArgumentFormatter(const std::string& name, T* target) : ArgumentFormatterBase(name), m_target(target) {}

    bool Parse(const std::string& value) override;
    void Format(std::string& out) override;

    T* m_target;  // not owned
};

// The base of every command line: its options, the ones found or set, and the other arguments in order.
// Used by one thread at a time; the program's global command line is only read after start-up.
class CommandLine {
public:
    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    virtual ~CommandLine() = default;

    // Makes an option for name bound to field, replacing one of that name.
    template <typename T>
    void AddOption(const char* name, T* field) {
        RegisterOption(MakeOption(name, field));
    }
    void RegisterOption(const std::shared_ptr<ArgumentFormatterBase>& option);
    template <typename T>
    static std::shared_ptr<ArgumentFormatter<T>> MakeOption(const char* name, T* field) {
        return std::make_shared<ArgumentFormatter<T>>(name, field);
    }
    static std::shared_ptr<ArgumentFormatter<std::string>> MakeStringOption(const char* name,
                                                                            std::string* field) {
        return MakeOption(name, field);
    }

    // Adds to the results of earlier calls: known options fill their fields and become present, other
    // arguments go to the extras unchanged, values that do not parse are logged and dropped.
    void ParseCommandLine(const std::vector<std::string>& args);
    // Appends the present options in ascending byte order of their names, then the extras.
    void GetArguments(std::vector<std::string>& out) const;

    // Writes value into the option's field and marks the option present.
    template <typename T>
    void SetOption(const std::shared_ptr<ArgumentFormatter<T>>& option, const T& value) {
        *option->m_target = value;
        m_present[option->GetName()] = option;
    }

    bool IsPresent(const std::string& name) const { return m_present.count(name) != 0; }
    const std::vector<std::string>& GetExtra() const { return m_extra; }

protected:
    typedef std::map<std::string, std::shared_ptr<ArgumentFormatterBase>> OptionMap;

    OptionMap m_options;
    OptionMap m_present;  // the same formatter objects as in m_options
    std::vector<std::string> m_extra;
};

// Appends the cleaned process arguments (processArgs[0], the program path, is skipped). One argument
// that begins with "--elevated --" carries the whole option list and is split at each "--".
void BuildArgv(const std::vector<std::string>& processArgs, std::vector<std::string>& args);
// The same over this process's own arguments (Quillmar::Process::GetArguments).
void BuildArgv(std::vector<std::string>& args);

// Prepares a value for the desktop client's command line: trailing blanks, tabs and backslashes are
// removed and every quote is escaped with a backslash.
//   C:\A "B"\  =>  C:\A \"B\"
void EscapeQuotes(std::string& value);

// first and second joined by the base library's path rules.
std::string CombinePath(const std::string& first, const std::string& second);

// An argument list as the logs show it: each argument after its index.
//   a, b  =>  {[0]=a, [1]=b}        (none)  =>  {}
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& args);
std::string ArgumentListText(const std::vector<std::string>& args);

}  // namespace Bootstrapper
