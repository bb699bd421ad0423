/*
 * Names the two uids that stand for the client and maps the Agent's operation names to operation
 * types.
 */
#include "agent/AgentInterfaces.h"

namespace Agent {

const char kClientUid[] = "lumenhall";
const char kPseudoClientUid[] = "client";

bool IsClientUid(const std::string& uid) { return uid == kClientUid || uid == kPseudoClientUid; }

// The names are compared exactly, case included. "install" and "update" share one type because
// both are handled by the install operation, and an unknown name is no error but gives
// AGENT_OP_IGNORED.
AgentOpType OpTypeFromName(const std::string& name) {
    static const struct {
        const char* name;
        AgentOpType type;
    } kNames[] = {
        {"install", AGENT_OP_INSTALL},
        {"update", AGENT_OP_INSTALL},
        {"version", AGENT_OP_VERSION},
        {"gamesession", AGENT_OP_GAMESESSION},
        {"repair", AGENT_OP_REPAIR},
        {"uninstall", AGENT_OP_UNINSTALL},
        {"delinstallres", AGENT_OP_DELINSTALLRES},
        {"backfill", AGENT_OP_BACKFILL},
        {"move", AGENT_OP_MOVE},
        {"modify", AGENT_OP_MODIFY},
        {"createshortcut", AGENT_OP_CREATESHORTCUT},
    };
    for (const auto& entry : kNames)
        if (name == entry.name) return entry.type;
    return AGENT_OP_IGNORED;
}

}  // namespace Agent
