// The fetcher tests' python3 peer (http_test_server.py) for what nginx will not do, started through the test
// kit on 127.0.0.1 with a free port and stopped with the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/peers.h"

namespace fetchpeers {

// See http_test_server.py for its routes.
class ScriptPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;  // from 1, in the order the server accepted them
        std::string method;
        std::string target;
    };

    ScriptPeer();

    uint16_t Port() const { return m_peer.Port(); }
    std::string Url(const std::string& pathAndQuery) const { return m_peer.Url(pathAndQuery); }
    std::vector<LogEntry> RequestLog() const;

private:
    testkit::TempDir m_logDir;
    testkit::PythonPeer m_peer;
};

}  // namespace fetchpeers
