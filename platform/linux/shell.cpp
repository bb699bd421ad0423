// The "open" verb on a Linux desktop: the opener or program started from an argument vector and
// reaped in the background.
#include "platform/shell.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/ascii.h"
#include "platform/process.h"

namespace platform {

namespace {

// Splits BROWSER at colons and drops empty pieces, so "a::b" gives a and b; unset or empty gives
// an empty list.
std::vector<std::string> BrowserList() {
    std::vector<std::string> programs;
    const char* value = getenv("BROWSER");
    if (!value) return programs;
    std::string text(value);
    size_t start = 0;
    // When no colon is left, end becomes the text's size, so start moves one past it and the loop
    // stops.
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) programs.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return programs;
}

// Not waited for: the opener lives on its own.
bool Start(const std::string& program, const char* argument) {
    SpawnRequest request;
    request.path = FindProgram(program);
    if (request.path.empty()) return false;
    request.arguments.push_back(argument);
    ProcessId pid = 0;
    if (Spawn(request, &pid) != 0) return false;
    // An exited child stays a zombie until someone waits for it, and this function returns without
    // waiting.
    ReapInBackground(pid);
    return true;
}

}  // namespace

// With parameters, file is the program and parameters reaches it as one argument, blanks included;
// without, file is itself the argument to the opener.
bool ShellExecuteOpen(const char* file, const char* parameters) {
    if (!file || !*file) return false;
    if (parameters) return Start(file, parameters);
    const std::vector<std::string> browsers = BrowserList();
    return Start(browsers.empty() ? std::string("xdg-open") : browsers.front(), file);
}

// Gives 42 and sets program on success, 2 when file cannot be examined, otherwise 31; program is
// untouched on failure.
int FindExecutable(const char* file, std::string* program) {
    struct stat st;
    if (!file || stat(file, &st) != 0) return 2;
    // For "/a.d/page" this yields ".d/page", which matches neither extension.
    const char* dot = strrchr(file, '.');
    if (!dot || (!EqualNoCase(dot, ".html") && !EqualNoCase(dot, ".htm"))) return 31;
    std::vector<std::string> candidates = BrowserList();
    candidates.push_back("xdg-open");
    for (const std::string& candidate : candidates) {
        std::string found = FindProgram(candidate);
        if (!found.empty()) {
            *program = found;
            return 42;
        }
    }
    return 31;
}

std::string TempFolder() {
    const char* dir = getenv("TMPDIR");
    // Never empty, which back() below relies on.
    std::string folder = dir && *dir ? dir : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string CanonicalPath(const char* path) {
    if (!path) return "";
    // Given a null buffer, realpath allocates the result, hence the free; it fails for a path that
    // does not exist.
    char* resolved = realpath(path, nullptr);
    if (!resolved) return "";
    std::string result(resolved);
    free(resolved);
    return result;
}

std::string ExecutableFolder() {
    const std::string path = OwnExecutablePath();
    if (path.empty()) return "";
    const size_t slash = path.rfind('/');
    // "/opt/app/run" gives "/opt/app", with no trailing slash, but "/run" gives "/".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace platform
