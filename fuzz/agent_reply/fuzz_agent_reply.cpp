// An Agent reply body through everything that reads one: the first query's reader, ParsedData::Parse
// and every reader of the mapping, on the top-level object and on each member that is an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/AgentData.h"
#include "agent/AgentServer.h"
#include "agent/Transport.h"

namespace {

// Hands each member name to every typed reader whatever the member's real type, so the readers
// also meet values of the wrong kind. Results are dropped: the calls themselves are the test.
void ReadEverything(const json::Object& object) {
    for (const json::Object::Member& member : object) {
        const std::string& name = member.name;
        uint64_t number;
        Agent::TryGetUInt64(object, name, number);
        std::vector<std::string> strings;
        Agent::TryGetStringList(object, name, strings);
        std::vector<double> doubles;
        Agent::TryGetDoubleList(object, name, doubles);
        std::vector<uint64_t> numbers;
        Agent::TryGetUInt64List(object, name, numbers);
        std::vector<std::pair<std::string, std::string>> pairs;
        Agent::TryGetPairList(object, name, pairs);
        std::map<std::string, std::string> map;
        Agent::TryGetStringMap(object, name, map);
        std::string link;
        Agent::TryGetLink(object, name, link);
        std::map<std::string, Agent::BinaryInfo> binaries;
        Agent::TryGetBinaries(object, name, binaries);
        Agent::InstallForm form;
        Agent::ReadInstallForm(object, name, form);
        Agent::Scoped<Agent::GameSession> session;
        Agent::ReadGameSession(object, name, session);
    }
    Agent::ServerData first, kept;
    Agent::ParseServerData(object, first);
    Agent::MergeServerData(object, kept);
    // The second merge finds the values of the first already in place, so merging runs on both a
    // fresh and a filled target.
    Agent::MergeServerData(object, kept);
    Agent::InstallProgressInfo progress;
    Agent::MergeInstallProgress(object, progress);
    Agent::InstallForm form;
    Agent::ParseInstallForm(object, form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Agent::FirstReply first;
    // Works on the raw text, so it also covers input that Parse rejects below. An accepted reply
    // must keep the length limits: a key of 32 characters passes, a version of 32 aborts.
    if (Agent::ReadFirstReply(text, first) &&
        (first.version.size() > 31 || first.key.size() > 32 || first.session.size() > 31))
        std::abort();

    Agent::Response response;
    response.m_body.Resize(static_cast<uint32_t>(size));
    for (size_t i = 0; i < size; ++i) response.m_body[static_cast<uint32_t>(i)] = text[i];
    Agent::ParsedData parsed;
    if (!parsed.Parse(response)) return 0;
    ReadEverything(parsed.m_object);
    // Goes one level down only. For {"a":{"b":{}}} the top object and a get a full pass, while b
    // is seen just as a member of a.
    for (const json::Object::Member& member : parsed.m_object)
        if (member.element.Is<json::Object>()) ReadEverything(member.element.CastTo<json::Object>());
    return 0;
}
