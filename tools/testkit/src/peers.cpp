#include "testkit/peers.h"

#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string CapturedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (SameText(key, name)) return value;
    return "";
}

size_t CapturedRequest::HeaderCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& header : headers) count += SameText(header.first, name);
    return count;
}

CaptureServer::CaptureServer(bool stall) {
    m_port = FreePort();
    std::vector<std::string> argv = {Python(), VORN_TESTKIT_DIR "/capture_server.py", std::to_string(m_port),
                                     m_dir / "requests"};
    if (stall) argv.push_back("--stall");
    m_process = std::make_unique<Process>(argv, m_dir / "log");
    if (!WaitForPort(m_port))
        throw std::runtime_error("capture server did not start: " + ReadFile(m_dir / "log"));
}

std::string CaptureServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<CapturedRequest> CaptureServer::Requests() const {
    std::vector<CapturedRequest> requests;
    std::istringstream lines(ReadFile(m_dir / "requests"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        if (fields.size() < 3) continue;
        CapturedRequest request;
        request.method = fields[0];
        request.target = fields[1];
        std::istringstream headerLines(FromHex(fields[2]));
        std::string header;
        while (std::getline(headerLines, header)) {
            const size_t colon = header.find(": ");
            if (colon != std::string::npos)
                request.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
        }
        if (fields.size() > 3) request.body = FromHex(fields[3]);
        requests.push_back(std::move(request));
    }
    return requests;
}

bool CaptureServer::WaitForRequests(size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ProtocDecode(const std::string& protoDir, const std::string& protoFile,
                         const std::string& message, const std::string& body) {
    TempDir dir;
    WriteFile(dir / "body", body);
    // protoc reads the message from its standard input only.
    CommandResult result = Run({"sh", "-c",
                                "protoc --decode=" + message + " -I '" + protoDir + "' '" + protoDir + "/" +
                                    protoFile + "' < '" + dir / "body" + "' 2>/dev/null"});
    if (result.status != 0) return "protoc failed: " + result.output;
    return result.output;
}

TinyProxy::TinyProxy() {
    port = FreePort();
    WriteFile(m_dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                            "MaxClients 10\nDisableViaHeader Yes\nLogLevel Info\n");
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir / "tinyproxy.conf"}, m_dir / "log");
    if (!WaitForPort(port)) throw std::runtime_error("tinyproxy did not start: " + Log());
}

std::string TinyProxy::Log() const { return ReadFile(m_dir / "log"); }

}  // namespace testkit
