/*
 * Starts the Python fault server with a payload size and a log path, then reads that log back as
 * pairs of connection and target.
 */
#include "fault_peer.h"

#include <sstream>

namespace fetchpeers {

// m_logDir is declared before m_peer, so it exists when the path is built.
FaultPeer::FaultPeer(uint64_t size)
    : m_peer(VORN_TEST_DIR "/tests/fault_server.py",
             {"--size", std::to_string(size), "--log", m_logDir / "requests.log"}) {}

std::vector<FaultPeer::LogEntry> FaultPeer::RequestLog() const {
    std::vector<LogEntry> entries;
    std::istringstream in(testkit::ReadFile(m_logDir / "requests.log"));
    LogEntry e;
    while (in >> e.connection >> e.target) entries.push_back(e);
    return entries;
}

}  // namespace fetchpeers
