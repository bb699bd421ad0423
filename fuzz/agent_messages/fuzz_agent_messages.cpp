// An Agent reply body through the messages that act on one, on a manager that never starts its thread:
// the games list, each listed game's message (reply, not-found and notify), an operation's error
// handling and the merge of install options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "agent/Messages.h"

namespace {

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
    if (size) std::copy(data, data + size, response.m_body.Data());
    Agent::ParsedData reply;
    if (!reply.Parse(response)) return 0;

    Agent::Scoped<Agent::AgentServer> server =
        Agent::MakeScoped<Agent::AgentServer>("/nonexistent/Setup.exe", "enUS", "default", 0, "");
    Agent::AgentManagerImpl manager(server);
    Agent::Scoped<Agent::GameListMessage> list(new Agent::GameListMessage(&manager));
    list->OnReply(200, reply);
    manager.NotifyGameList(list->m_uids);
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
    return 0;
}
