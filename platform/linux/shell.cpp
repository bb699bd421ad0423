// The "open" verb on a Linux desktop: posix_spawn with an argument vector, a reaper per child.
#include "platform/shell.h"

#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace {

std::vector<std::string> BrowserList() {
    std::vector<std::string> programs;
    const char* value = getenv("BROWSER");
    if (!value) return programs;
    std::string text(value);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) programs.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return programs;
}

bool IsExecutable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first match on PATH.
std::string Locate(const std::string& program) {
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos) return IsExecutable(program) ? program : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        if (IsExecutable(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

bool Spawn(const std::string& program, const char* argument) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Not waited for: the opener lives on its own; a thread collects its exit so that no zombie stays.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

bool ShellExecuteOpen(const char* file, const char* parameters) {
    if (!file || !*file) return false;
    if (parameters) return Spawn(file, parameters);
    const std::vector<std::string> browsers = BrowserList();
    return Spawn(browsers.empty() ? std::string("xdg-open") : browsers.front(), file);
}

int FindExecutable(const char* file, std::string* program) {
    struct stat st;
    if (!file || stat(file, &st) != 0) return 2;
    const char* dot = strrchr(file, '.');
    if (!dot || (strcasecmp(dot, ".html") != 0 && strcasecmp(dot, ".htm") != 0)) return 31;
    std::vector<std::string> candidates = BrowserList();
    candidates.push_back("xdg-open");
    for (const std::string& candidate : candidates) {
        std::string found = Locate(candidate);
        if (!found.empty()) {
            *program = found;
            return 42;
        }
    }
    return 31;
}

std::string TempFolder() {
    const char* dir = getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string CanonicalPath(const char* path) {
    if (!path) return "";
    char* resolved = realpath(path, nullptr);
    if (!resolved) return "";
    std::string result(resolved);
    free(resolved);
    return result;
}

std::string ExecutableFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace platform
