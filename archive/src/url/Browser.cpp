// Opening a URL in the user's browser: the desktop's opener first, then the program that opens HTML files.
#include "archive/url/Browser.h"

#include <cstring>
#include <mutex>

#include "base/File.h"
#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"
#include "platform/shell.h"

namespace Quillmar::URL {

namespace {

// Opens web pages, and files within an allowed set of folders, with the desktop's opener.
// OpenInBrowser decodes a file URL and lets IsOwnFile check it against the folders, while other
// URLs must be http or https. If the opener fails on a web URL, it finds the program for HTML
// files and starts that with the URL. The folder list is shared state under this mutex.
std::mutex s_foldersMutex;
std::vector<std::string> s_folders;
bool s_foldersSet = false;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

std::vector<std::string> BrowserFolders() {
    std::lock_guard<std::mutex> lock(s_foldersMutex);
    // The flag separates "never set" from "set to an empty list": the first allows the
    // executable's folder, the second allows no file.
    if (!s_foldersSet) return {platform::ExecutableFolder()};
    return s_folders;
}

// A decoded "file://" URL names a file inside one of the browser folders.
bool IsOwnFile(const std::string& decoded) {
    std::string path = decoded.substr(7);
    // Removes 9 characters, so "localhost/a.html" keeps its slash and becomes "/a.html". Any other
    // host name fails the test for a leading slash.
    if (path.compare(0, 10, "localhost/") == 0) path.erase(0, 9);
    if (path.empty() || path[0] != '/') return false;
    const std::string file = platform::CanonicalPath(path.c_str());
    if (file.empty()) return false;
    for (const std::string& folder : BrowserFolders()) {
        const std::string root = platform::CanonicalPath(folder.c_str());
        if (root.empty()) continue;
        // The match must end at a folder boundary: "/opt/app" covers "/opt/app/x" but not
        // "/opt/apple/x".
        if (file.size() > root.size() && file.compare(0, root.size(), root) == 0 &&
            (root.back() == '/' || file[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SetBrowserFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(s_foldersMutex);
    s_folders = folders;
    s_foldersSet = true;
}

std::string DecodeUrlEscapes(const char* text) {
    std::string out;
    if (!text) return out;
    const size_t length = std::strlen(text);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape cut off by the end of the text ends the result, so "abc%4" gives "abc".
        if (i + 2 >= length) break;
        // HexValue gives 0 for a character that is not a hex digit, so "%4G" decodes to 0x40.
        const char byte = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        // The result is later passed on as a C string, so it must not hold a zero byte.
        if (byte == '\0') break;
        out += byte;
        i += 2;
    }
    return out;
}

bool OpenInBrowser(const char* url) {
    if (!url) return false;
    const bool isFile = std::strncmp(url, "file://", 7) == 0;
    const std::string target = isFile ? DecodeUrlEscapes(url) : std::string(url);
    // Only web pages and the program's own files: anything else could start whatever the desktop
    // associates with it.
    if (isFile
            ? !IsOwnFile(target)
            : !(platform::StartsWithNoCase(url, "http://") || platform::StartsWithNoCase(url, "https://"))) {
        return false;
    }
    if (platform::ShellExecuteOpen(target.c_str(), nullptr)) return true;
    if (isFile) return false;

    const std::string folder = platform::TempFolder();
    if (folder.empty()) return false;
    char name[File::kMaxPath];
    if (String::Printf(name, sizeof name, "%sTempHTMLFile%x.html", folder.c_str(),
                       static_cast<unsigned>(Time::MonotonicMilliseconds() & 0xFFFFFFFFu)) <= 0) {
        return false;
    }
    File::StreamRecord* file = nullptr;
    // The lookup below needs an existing HTML file, so an empty one is made and then deleted
    // whatever the lookup finds.
    if (!File::Open(name, File::OPEN_MODE_WRITE | File::OPEN_MODE_TRUNCATE, 0, &file) || !file) return false;
    File::Close(file);
    std::string program;
    const int found = platform::FindExecutable(name, &program);
    File::Delete(name);
    // As with the Windows call of this name, only values above 32 mean a program was found.
    if (found <= 32) return false;
    return platform::ShellExecuteOpen(program.c_str(), url);
}

}  // namespace Quillmar::URL
