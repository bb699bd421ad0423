#include "peers.h"

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fetchpeers {

namespace {

const char* const kNginx = "/usr/sbin/nginx";

std::string ReadIfPresent(const std::string& path) {
    try {
        return testkit::ReadFile(path);
    } catch (...) {
        return "";
    }
}

// Waits for the peer's port; a peer that never listens ends the test with its log.
void AwaitPeer(testkit::Process& process, uint16_t port, const std::string& name, const std::string& log) {
    for (int i = 0; i < 200 && process.Running(); ++i) {
        if (testkit::WaitForPort(port, std::chrono::milliseconds(50))) return;
    }
    throw std::runtime_error(name + " did not start on 127.0.0.1:" + std::to_string(port) + ":\n" +
                             ReadIfPresent(log));
}

}  // namespace

std::string PatternBytes(uint64_t size, uint64_t offset) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((offset + i) * 7 + 3) & 0xff);
    return bytes;
}

NginxPeer::NginxPeer(const std::string& extraServerConfig) {
    struct stat st;
    if (stat(kNginx, &st) != 0)
        throw std::runtime_error("nginx is not installed (scripts/setup installs it)");
    const std::string dir = m_dir.Path();
    mkdir((dir + "/root").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    m_port = testkit::FreePort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format peer '$connection $connection_requests $status $request_method $request_uri';\n"
         << "  access_log " << dir << "/access.log peer;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n"
         << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_timeout 60;\n  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << ";\n"
         << "    server_name localhost;\n"
         << "    root " << dir << "/root;\n"
         << extraServerConfig << "\n"
         << "  }\n}\n";
    testkit::WriteFile(dir + "/nginx.conf", conf.str());
    const std::string log = dir + "/stderr.log";
    m_process = std::make_unique<testkit::Process>(
        std::vector<std::string>{kNginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
        log);
    AwaitPeer(*m_process, m_port, "nginx", log);
}

NginxPeer::~NginxPeer() {
    if (m_process) m_process->Stop();
}

std::string NginxPeer::AddPatternFile(const std::string& name, uint64_t size) const {
    testkit::WriteFile(Root() + "/" + name, PatternBytes(size));
    return "/" + name;
}

std::string NginxPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<NginxPeer::LogEntry> NginxPeer::AccessLog(size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<LogEntry> entries;
        std::istringstream in(ReadIfPresent(m_dir.Path() + "/access.log"));
        LogEntry e;
        while (in >> e.connection >> e.connectionRequests >> e.status >> e.method >> e.target)
            entries.push_back(e);
        if (entries.size() >= expected || std::chrono::steady_clock::now() >= deadline) return entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ScriptPeer::ScriptPeer() {
    m_port = testkit::FreePort();
    const std::string log = m_dir / "server.log";
    m_process = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::Python(), VORN_TEST_DIR "/tests/http_test_server.py", "--port",
                                 std::to_string(m_port), "--log", m_dir / "requests.log"},
        log);
    AwaitPeer(*m_process, m_port, "http_test_server.py", log);
}

ScriptPeer::~ScriptPeer() {
    if (m_process) m_process->Stop();
}

std::string ScriptPeer::Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

std::vector<ScriptPeer::LogEntry> ScriptPeer::RequestLog() const {
    std::vector<LogEntry> entries;
    std::istringstream in(ReadIfPresent(m_dir / "requests.log"));
    LogEntry e;
    while (in >> e.connection >> e.method >> e.target) entries.push_back(e);
    return entries;
}

FaultPeer::FaultPeer(uint64_t size) {
    // By its place in the tree, so that every test executable that builds this file finds it.
    const std::string script = VORN_SOURCE_DIR "/contrib/contrib/vtl_dl2/fetcher/tests/fault_server.py";
    m_port = testkit::FreePort();
    const std::string log = m_dir / "server.log";
    m_process = std::make_unique<testkit::Process>(
        std::vector<std::string>{testkit::Python(), script, "--port", std::to_string(m_port), "--size",
                                 std::to_string(size), "--log", m_dir / "requests.log"},
        log);
    AwaitPeer(*m_process, m_port, "fault_server.py", log);
}

FaultPeer::~FaultPeer() {
    if (m_process) m_process->Stop();
}

std::string FaultPeer::Url(const std::string& fault, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + fault + "/" + name;
}

std::vector<FaultPeer::LogEntry> FaultPeer::RequestLog() const {
    std::vector<LogEntry> entries;
    std::istringstream in(ReadIfPresent(m_dir / "requests.log"));
    LogEntry e;
    while (in >> e.connection >> e.target) entries.push_back(e);
    return entries;
}

}  // namespace fetchpeers
