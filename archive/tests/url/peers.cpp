#include "peers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace urlpeers {

namespace {

// The message names argv[1], which is the script in the calls to serve.sh, so the command needs at
// least two parts.
std::string Must(const std::vector<std::string>& argv) {
    testkit::CommandResult result = testkit::Run(argv);
    if (result.status != 0) throw std::runtime_error(argv[1] + " failed: " + result.output);
    return result.output;
}

std::string Local(uint16_t port, const std::string& path, bool tls = false) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

std::string ServeSh() { return std::string(VORN_SOURCE_DIR) + "/tools/cdn/serve.sh"; }

std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    // The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes,
    // and data from a wrong offset shows unless it is off by a multiple of 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

Nginx::Nginx(const std::string& caDir) : m_tls(!caDir.empty()) {
    Must({"mkdir", "-p", Root()});
    m_port = testkit::FreePort();
    std::vector<std::string> argv = {
        "sh", ServeSh(), "start", m_dir / "state", Root(), std::to_string(m_port)};
    if (m_tls) argv.insert(argv.end(), {"--tls", caDir});
    Must(argv);
}

// Uses Run and not Must, since an exception leaving a destructor would end the program. m_dir is
// destroyed after this body, so the state folder still exists when the script reads it.
Nginx::~Nginx() { testkit::Run({"sh", ServeSh(), "stop", m_dir / "state"}); }

std::string Nginx::Url(const std::string& path) const { return Local(m_port, path, m_tls); }

void Nginx::AddFile(const std::string& path, const std::string& data) const {
    // Nothing is put between the two parts, so the path must begin with a slash.
    const std::string full = Root() + path;
    Must({"mkdir", "-p", full.substr(0, full.rfind('/'))});
    testkit::WriteFile(full, data);
}

TestCa::TestCa() { Must({"sh", ServeSh(), "ca", m_dir / "ca"}); }

Canned::Canned(const std::string& response) {
    testkit::WriteFile(m_dir / "response", response);
    m_port = testkit::FreePort();
    // The request head is read to its blank line first, so that the close is a clean one.
    const std::string script = "sed -u '/^\\r*$/q' >/dev/null; cat '" + (m_dir / "response") + "'";
    // With fork, socat answers each connection from a child process and goes on listening, so one
    // peer can serve several requests.
    m_process = std::make_unique<testkit::Process>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork",
        "SYSTEM:" + script});
    if (!testkit::WaitForPort(m_port)) throw std::runtime_error("socat does not listen");
}

std::string Canned::Url(const std::string& path) const { return Local(m_port, path); }

}  // namespace urlpeers
