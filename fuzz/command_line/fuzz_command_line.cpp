// An argument vector (NUL-separated bytes) through splitting, parsing, copying and formatting of the
// program's command line and of the client's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AppCommandLine.h"
#include "InstallerCommandLine.h"

// Cuts the input at zero bytes into arguments behind a fixed program name and parses them as the
// program's command line. A copy of the parsed result must format to the same arguments. What the
// first parse left as extra is then parsed as the client's command line, formatted and quoted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> process{"prog"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        // Two zero bytes in a row give an empty argument, which is kept.
        if (data[i] == 0) {
            process.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The last piece has no zero byte after it, so even an empty input adds one empty argument.
    process.push_back(current);

    std::vector<std::string> args;
    Bootstrapper::BuildArgv(process, args);
    Bootstrapper::InstallerCommandLine commandLine;
    commandLine.ParseCommandLine(args);
    Bootstrapper::InstallerCommandLine copy(commandLine);
    std::vector<std::string> formatted, copied;
    commandLine.GetArguments(formatted);
    copy.GetArguments(copied);
    if (formatted != copied) __builtin_trap();

    Bootstrapper::AppCommandLine client;
    client.SetOption(client.m_gamepathOption, commandLine.m_values.m_gamepath);
    client.ParseCommandLine(commandLine.GetExtra());
    std::vector<std::string> clientArgs;
    client.GetArguments(clientArgs);
    for (std::string& value : clientArgs) Bootstrapper::EscapeQuotes(value);
    return 0;
}
