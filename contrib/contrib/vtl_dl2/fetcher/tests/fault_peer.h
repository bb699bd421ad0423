// The fetcher tests' misbehaving python3 peer (fault_server.py), started through the test kit on 127.0.0.1
// with a free port and stopped with the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/peers.h"

namespace fetchpeers {

// /<fault>/<name> serves size pattern bytes with that fault; see fault_server.py for the faults.
class FaultPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;  // from 1, in the order the server accepted them
        std::string target;
    };

    explicit FaultPeer(uint64_t size = 100000);

    uint16_t Port() const { return m_peer.Port(); }
    // "http://127.0.0.1:<port>/<fault>/" for a server URL, or with name appended for one resource.
    std::string Url(const std::string& fault, const std::string& name = "") const {
        return m_peer.Url("/" + fault + "/" + name);
    }
    std::vector<LogEntry> RequestLog() const;

private:
    testkit::TempDir m_logDir;
    testkit::PythonPeer m_peer;
};

}  // namespace fetchpeers
