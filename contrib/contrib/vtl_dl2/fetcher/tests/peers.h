// Test peers of the HTTP fetcher, started on 127.0.0.1 with a free port and stopped with the object: nginx
// with a generated configuration, and a small python3 server (http_test_server.py) for what nginx will not
// do. A peer that cannot start throws, so the test fails with the peer's log in the message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace fetchpeers {

// The body bytes both peers serve: byte i is (i * 7 + 3) & 0xff.
std::string PatternBytes(uint64_t size, uint64_t offset = 0);

// nginx (master_process off, daemon off) serving a root folder with keep-alive and sendfile. Its access log
// has one line per request: "<connection> <connection_requests> <status> <method> <request_uri>".
class NginxPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;
        uint64_t connectionRequests = 0;  // the request's place on its connection, from 1
        int status = 0;
        std::string method;
        std::string target;
    };

    // extraServerConfig goes into the server block as it stands (locations, return rules).
    explicit NginxPeer(const std::string& extraServerConfig = "");
    ~NginxPeer();

    uint16_t Port() const { return m_port; }
    // The served folder; put files there before requesting them.
    std::string Root() const { return m_dir / "root"; }
    // Writes a file of the pattern bytes under the root and returns its path from the root ("/<name>").
    std::string AddPatternFile(const std::string& name, uint64_t size) const;
    // "http://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;
    // The access log's entries. nginx writes a request's line after its response went out, so a client can
    // finish before the line is there: with expected > 0 this waits (up to 10 s) for that many entries.
    std::vector<LogEntry> AccessLog(size_t expected = 0) const;

private:
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<testkit::Process> m_process;
};

// The python3 peer; see http_test_server.py for its routes.
class ScriptPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;  // from 1, in the order the server accepted them
        std::string method;
        std::string target;
    };

    ScriptPeer();
    ~ScriptPeer();

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& pathAndQuery) const;
    std::vector<LogEntry> RequestLog() const;

private:
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<testkit::Process> m_process;
};

// The misbehaving python3 peer (fault_server.py): /<fault>/<name> serves size pattern bytes with that
// fault. Its log has one line per request: "<connection> <target>".
class FaultPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;  // from 1, in the order the server accepted them
        std::string target;
    };

    explicit FaultPeer(uint64_t size = 100000);
    ~FaultPeer();

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>/<fault>/" for a server URL, or with name appended for one resource.
    std::string Url(const std::string& fault, const std::string& name = "") const;
    std::vector<LogEntry> RequestLog() const;

private:
    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<testkit::Process> m_process;
};

}  // namespace fetchpeers
