// Lumenhall.exe, the stand-in desktop client: each start appends one line to "Lumenhall.starts.log" in
// the folder of the executable, a JSON array of the arguments it was given (without the program's own
// name), and exits 0. Tests and the demo read that file to see how the client was started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A JSON string; control characters that have no short escape become \u00XX.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code error;
    // The running file itself, whatever name or link it was started through; started from the sealed
    // copy its launcher checked (a memory file), the file that argv[0] names.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.string().rfind("/memfd:", 0) == 0) self = std::filesystem::absolute(argv[0], error);
    std::string line = "[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ", ";
        line += Quote(argv[i]);
    }
    line += "]\n";
    // 0644 whatever the umask, appended to a regular file only: a link planted at its name is not
    // written through.
    const std::string path = self.parent_path() / "Lumenhall.starts.log";
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat info;
    bool ok = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && info.st_size == 0) ok = fchmod(fd, 0644) == 0;
    ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "Lumenhall: cannot record the start beside %s\n", self.c_str());
        return 1;
    }
    return 0;
}
