// Test helpers for what lies outside the process: temporary folders, loopback ports, peer programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// The python3 that has the Debian python3-* packages the tests use.
const char* Python();

// A fresh folder under the system's temporary folder, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command could not run or was killed
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell, and waits for it.
CommandResult Run(const std::vector<std::string>& argv);

// A peer program run for the life of the object; stopped with SIGTERM, then SIGKILL.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::string& logPath = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int Pid() const { return m_pid; }
    bool Running();
    void Stop();

private:
    int m_pid = -1;
};

// The "name=value" lines of a text (a peer program's output); lines without '=' are skipped.
std::map<std::string, std::string> ParseKeyValueLines(const std::string& text);

// v as four little-endian bytes.
std::string Le32(uint32_t v);
// One entry of a certificate or signature table: length (as given, header included), revision 0x0200,
// type, then data, unpadded.
std::string TableEntry(uint32_t length, uint16_t type, const std::string& data);

// The NUL-terminated strings one after the other in data (a last one without its NUL counts too).
std::vector<std::string> SplitNulTerminated(const std::string& data);

}  // namespace testkit
