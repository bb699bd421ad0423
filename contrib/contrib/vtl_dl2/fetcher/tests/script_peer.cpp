/*
 * Gives the Python peer a log path and parses that file afresh on each RequestLog call.
 */
#include "script_peer.h"

#include <sstream>

namespace fetchpeers {

// m_logDir must stay declared before m_peer, whose arguments already use it.
ScriptPeer::ScriptPeer()
    : m_peer(VORN_TEST_DIR "/tests/http_test_server.py", {"--log", m_logDir / "requests.log"}) {}

std::vector<ScriptPeer::LogEntry> ScriptPeer::RequestLog() const {
    std::vector<LogEntry> entries;
    std::istringstream in(testkit::ReadFile(m_logDir / "requests.log"));
    LogEntry e;
    while (in >> e.connection >> e.method >> e.target) entries.push_back(e);
    return entries;
}

}  // namespace fetchpeers
