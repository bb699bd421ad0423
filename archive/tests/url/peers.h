// Test peers of the URL client on 127.0.0.1: nginx through tools/cdn/serve.sh (plain or TLS), socat
// answering a canned response, and a python3 listener that records requests or never answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/peers.h"
#include "testkit/testkit.h"

namespace urlpeers {

// Byte i of the served files is (i * 7 + 3) & 0xff.
std::string PatternBytes(size_t size);

// serve.sh's nginx on its own free port; caDir names a "serve.sh ca" folder for TLS.
class Nginx {
public:
    explicit Nginx(const std::string& caDir = "");
    ~Nginx();
    std::string Root() const { return m_dir / "root"; }
    std::string Url(const std::string& path) const;
    void AddFile(const std::string& path, const std::string& data) const;

private:
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    bool m_tls = false;
};

// A "serve.sh ca" folder: ca.pem and a certificate for 127.0.0.1.
class TestCa {
public:
    TestCa();
    std::string Dir() const { return m_dir / "ca"; }
    std::string CaFile() const { return m_dir / "ca/ca.pem"; }

private:
    testkit::TempDir m_dir;
};

// socat: reads each request's head and answers with the bytes of response, then closes.
class Canned {
public:
    explicit Canned(const std::string& response);
    std::string Url(const std::string& path) const;

private:
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<testkit::Process> m_process;
};

// tools/cdn/serve.sh of the source tree.
std::string ServeSh();

}  // namespace urlpeers
