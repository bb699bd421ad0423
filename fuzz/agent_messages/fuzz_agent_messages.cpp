// An Agent reply body through the messages that act on one, on a manager that never starts its thread:
// the games list, each listed game's message (reply, not-found and notify), an operation's error
// handling and the merge of install options, and every operation kind's reply handlers in each of its
// states, with its events.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "agent/Messages.h"
#include "agent/Operations.h"

namespace {

// A concrete operation with fixed names and an empty Notify, so that OperationMessage can be
// driven below without the event code of any real operation kind.
class Probe : public Agent::Operation {
public:
    Probe() : Operation("probe", true, false) {}
    const char* GetName() override { return "Probe"; }
    const char* GetPath() override { return "/probe"; }
    void Notify(Agent::AgentEvents*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent::Response response;
    response.m_body.Resize(static_cast<uint32_t>(size));
    // An empty input skips the copy, so neither pointer is used when there are no bytes.
    if (size) std::copy(data, data + size, response.m_body.Data());
    Agent::ParsedData reply;
    // Input that does not parse ends here; all later calls share this one parsed reply.
    if (!reply.Parse(response)) return 0;

    Agent::Scoped<Agent::AgentServer> server =
        Agent::MakeScoped<Agent::AgentServer>("/nonexistent/Setup.exe", "enUS", "default", 0, "");
    Agent::AgentManagerImpl manager(server);
    Agent::Scoped<Agent::GameListMessage> list(new Agent::GameListMessage(&manager));
    list->OnReply(200, reply);
    manager.NotifyGameList(list->m_uids);
    // OnReply above filled m_uids from the reply. The same reply then serves as each listed game's
    // own message, so one body must pass as a list and as a game. Notify follows both outcomes, so
    // the events of a reply and of a not-found both run.
    for (const std::string& uid : list->m_uids) {
        Agent::Scoped<Agent::GameResource> game = manager.GetGameResource(uid);
        Agent::Scoped<Agent::GameMessage> message(new Agent::GameMessage(game.Get()));
        message->OnReply(200, reply);
        message->Notify(&manager);
        message->OnNotFound();
        message->Notify(&manager);
        game->ApplyInstallOptions(reply);
    }
    Agent::Scoped<Agent::Operation> probe(new Probe);
    Agent::Scoped<Agent::OperationMessage> operation(new Agent::OperationMessage(probe.Get()));
    operation->ParseError(&manager, reply);
    operation->OnReply(200, reply);

    Agent::Scoped<Agent::GameResource> game = manager.GetGameResource("fuzz");
    game->GetGameData()->EditServerData([&](Agent::ServerData& data) {
        // The input length picks the starting state: 10 bytes give an installed game, 11 bytes one
        // that is not.
        data.installed = size % 2 == 0;
        return true;
    });
    std::vector<Agent::Scoped<Agent::Operation>> kinds;
    for (Agent::AgentOpType type :
         {Agent::AGENT_OP_INSTALL, Agent::AGENT_OP_VERSION, Agent::AGENT_OP_GAMESESSION,
          Agent::AGENT_OP_UNINSTALL, Agent::AGENT_OP_DELINSTALLRES, Agent::AGENT_OP_BACKFILL,
          Agent::AGENT_OP_REGISTER, Agent::AGENT_OP_CREATESHORTCUT})
        kinds.push_back(game->GetOrCreateOperation(type, true));
    // This kind is constructed directly and not asked of the game; it makes nine kinds with the
    // eight above.
    kinds.push_back(Agent::Scoped<Agent::Operation>(new Agent::AgentUpdateOperation));
    for (const Agent::Scoped<Agent::Operation>& op : kinds) {
        Agent::Scoped<Agent::OperationMessage> message(new Agent::OperationMessage(op.Get()));
        // One message object goes through all seven states, so what one round leaves in it is
        // there for the next.
        for (int32_t state : {0, 1, 2, 3, 7, 6, 5}) {
            for (int32_t status : {200, 201}) {
                // Set again for each status, so a state changed while handling 200 does not carry
                // over to 201.
                op->m_state = state;
                message->Begin();
                Agent::Request request;
                try {
                    if (message->m_step == Agent::STEP_SEND) message->BuildRequest(request);
                } catch (const std::exception&) {
                    // Register instructions that are not JSON: the driver logs it.
                }
                // Runs whether the request was built, skipped or ended in an exception; the
                // request itself is dropped.
                message->OnReply(status, reply);
                message->Notify(&manager);
            }
            op->m_state = state;
            message->OnNotFound();
            message->Notify(&manager);
            message->ParseError(&manager, reply);
        }
    }
    return 0;
}
