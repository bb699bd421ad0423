// The operations against the stand-in Agent, which installs and updates for real from builds that the
// publisher made and nginx serves on 127.0.0.1, and the request bodies of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "agent/Operations.h"
#include "manager_test_support.h"
#include "platform/codesign.h"
#include "stand_in_manager.h"
#include "testkit/peers.h"
#include "testkit/testkit.h"
#include "transport_limits.h"

namespace {

using namespace agent_test;
using Agent::Scoped;

// A request without a body has a null m_body, and building a std::string from a null pointer is
// undefined, so that case gives "". Since an empty body would give "" too, the DELETE checks look
// at m_body itself.
std::string Body(const Agent::Request& request) {
    return request.m_body ? std::string(static_cast<const char*>(request.m_body), request.m_bodyLength) : "";
}

// A body that does not parse is recorded as a failure with its text, and the test goes on with
// whatever m_object holds. m_keys takes the member names in the order the object yields them, so a
// comparison with m_keys pins both which members a body has and their order.
Agent::ParsedData Parsed(const std::string& body) {
    Agent::ParsedData parsed;
    EXPECT_TRUE(Agent::ParseJsonObject(body, parsed.m_object)) << body;
    for (const json::Object::Member& member : parsed.m_object) parsed.m_keys.push_back(member.name);
    return parsed;
}

// When the member cannot be read as a string, the failure names it and the test carries on with
// value, so one bad member does not hide the checks after it.
std::string Text(const Agent::ParsedData& parsed, const std::string& name) {
    std::string value;
    EXPECT_TRUE(json::TryGet<std::string>(parsed.m_object, name, value)) << name;
    return value;
}

template <typename Kind>
Scoped<Kind> Op(const Scoped<Agent::GameResource>& game, Agent::AgentOpType type) {
    // The cast is unchecked: Kind must be the class that GetOrCreateOperation makes for this type.
    // The operation it returned lives until the end of the full expression, so the new Scoped
    // takes the pointer while the object still exists.
    return Scoped<Kind>(static_cast<Kind*>(game->GetOrCreateOperation(type, true).Get()));
}

class OperationBodiesTest : public IdleManagerTest {};

// Every body the kinds build is one JSON object of the dialect, with each text whole.
TEST_F(OperationBodiesTest, EveryBodyIsJsonEvenWithQuotesInUidAndTitle) {
    const std::string uid = "we\"ird\\uid", title = "a \"quoted\" title", quoted = "q\"uote";
    Scoped<Agent::GameResource> game = m_manager.GetGameResource(uid);
    Agent::Request request;
    // One request is shared by all the builds, so its body must be read before the next call. The
    // Reset keeps an earlier body from showing up behind a request that has none. Only
    // BuildRequest runs here, without Begin, so the state, uri and error that a test sets by hand
    // decide what gets built.
    auto build = [&](Agent::Operation& op) {
        request.Reset();
        Agent::OperationMessage(&op).BuildRequest(request);
        return std::string(request.m_method) + " " + request.m_path;
    };

    Scoped<Agent::InstallOperation> install = Op<Agent::InstallOperation>(game, Agent::AGENT_OP_INSTALL);
    install->m_patchUrl = "http://patch/" + quoted;
    install->m_product = quoted;
    install->m_datasetTag = quoted;
    EXPECT_EQ(build(*install), "POST /install");
    Agent::ParsedData body = Parsed(Body(request));
    EXPECT_EQ(body.m_keys, (std::vector<std::string>{"uid", "instructions_patch_url", "instructions_product",
                                                     "instructions_dataset"}));
    EXPECT_EQ(Text(body, "uid"), uid);
    EXPECT_EQ(Text(body, "instructions_patch_url"), "http://patch/" + quoted);
    std::vector<std::string> dataset;
    EXPECT_TRUE(Agent::TryGetStringList(body.m_object, "instructions_dataset", dataset));
    // The list is "torrent" and "win", then the uid, then the dataset tag. The last two hold
    // quotes, so this also proves the escaping of texts inside an array.
    EXPECT_EQ(dataset, (std::vector<std::string>{"torrent", "win", uid, quoted}));

    game->GetGameData()->m_request->m_gameDir = "C:/Games/" + quoted;
    // In the form state the same operation builds the answer to the form instead: it goes to
    // m_uri, and its game_dir comes from the game data's m_request, which was filled in just
    // above.
    install->m_state = Agent::OP_STATE_FORM;
    install->m_uri = "/operation/1";
    EXPECT_EQ(build(*install), "POST /operation/1");
    EXPECT_EQ(Text(Parsed(Body(request)), "game_dir"), "C:/Games/" + quoted);

    MarkInstalled(*game);  // an update names only the game
    // Back in the start state, being installed is what turns /install into /update. The patch URL,
    // product and tag are still set on the operation, so the check of the keys shows that an
    // update leaves them out.
    install->m_state = Agent::OP_STATE_START;
    EXPECT_EQ(build(*install), "POST /update");
    EXPECT_EQ(Parsed(Body(request)).m_keys, (std::vector<std::string>{"uid"}));

    Scoped<Agent::VersionOperation> version = Op<Agent::VersionOperation>(game, Agent::AGENT_OP_VERSION);
    EXPECT_EQ(build(*version), "POST /version");
    EXPECT_EQ(Text(Parsed(Body(request)), "uid"), uid);

    Scoped<Agent::BackfillOperation> backfill = Op<Agent::BackfillOperation>(game, Agent::AGENT_OP_BACKFILL);
    backfill->m_backgroundDownload = false;
    EXPECT_EQ(build(*backfill), "POST /backfill");
    body = Parsed(Body(request));
    EXPECT_EQ(Text(body, "uid"), uid);
    // Starts as the opposite of the expected value, so the false below can only have come from the
    // body.
    bool background = true;
    EXPECT_TRUE(json::TryGet<bool>(body.m_object, "background_download", background));
    EXPECT_FALSE(background);
    backfill->m_progress->error = 2001;  // paused by the Agent: resumed at its uri
    backfill->m_uri = "/backfill/7";
    EXPECT_EQ(build(*backfill), "POST /backfill/7");
    // Compared as raw text, not parsed, so the space after the colon is part of what is expected.
    EXPECT_EQ(Body(request), "{\"paused\": false}");

    Scoped<Agent::ExecuteOperation> execute = Op<Agent::ExecuteOperation>(game, Agent::AGENT_OP_GAMESESSION);
    // The body is built from the front entry of m_launches. Building does not take the entry off
    // the queue, which is why the test can empty its arguments afterwards and build the same
    // launch again.
    execute->QueueLaunch({"--a", quoted});
    EXPECT_EQ(build(*execute), "POST /gamesession");
    body = Parsed(Body(request));
    EXPECT_EQ(body.m_keys, (std::vector<std::string>{"uid", "launch_arguments"}));
    std::vector<std::string> arguments;
    EXPECT_TRUE(Agent::TryGetStringList(body.m_object, "launch_arguments", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"--a", quoted}));
    execute->m_launches.front()->launch_arguments.clear();  // no arguments: no member
    build(*execute);
    EXPECT_EQ(Parsed(Body(request)).m_keys, (std::vector<std::string>{"uid"}));

    Scoped<Agent::RegisterOperation> reg = Op<Agent::RegisterOperation>(game, Agent::AGENT_OP_REGISTER);
    reg->m_includeUid = true;
    // The instructions are handed over as one JSON text made by BuildInstructionsText, and the uid
    // is still found in the body that goes out, next to the members of that text.
    reg->SetRequest(Agent::INSTRUCTIONS_JSON, Agent::AgentManagerImpl::BuildInstructionsText(
                                                  "http://p", quoted, "", "", "C:\\Games\\"));
    EXPECT_EQ(build(*reg), "POST /register");
    body = Parsed(Body(request));
    EXPECT_EQ(Text(body, "uid"), uid);
    EXPECT_EQ(Text(body, "instructions_product"), quoted);
    EXPECT_EQ(Text(body, "install_dir"), "C:/Games");

    Scoped<Agent::CreateShortcutOperation> shortcut =
        Op<Agent::CreateShortcutOperation>(game, Agent::AGENT_OP_CREATESHORTCUT);
    shortcut->m_title = title;
    EXPECT_EQ(build(*shortcut), "POST /createshortcut");
    body = Parsed(Body(request));
    EXPECT_EQ(Text(body, "uid"), uid);
    EXPECT_EQ(Text(body, "title"), title);

    // The uid stands in the path just as it is, quote and backslash included, unlike in the JSON
    // bodies, where it is escaped.
    EXPECT_EQ(build(*game->GetOrCreateOperation(Agent::AGENT_OP_UNINSTALL, true)), "DELETE /game/" + uid);
    EXPECT_EQ(request.m_body, nullptr);
    EXPECT_EQ(build(*game->GetOrCreateOperation(Agent::AGENT_OP_DELINSTALLRES, true)),
              "DELETE /install/" + uid);
    EXPECT_EQ(request.m_body, nullptr);
}

// An install context that keeps what it was told.
class ClientContext : public Agent::InstallContext {
public:
    explicit ClientContext(const std::string& patchUrl) : m_patchUrl(patchUrl) {}
    const std::string& GetUid() override { return m_uid; }
    const std::string& GetInstructionsPatchUrl() override { return m_patchUrl; }
    const std::string& GetInstructionsProduct() override { return m_uid; }
    const std::string& GetDatasetTag() override { return m_tag; }
    const std::string& GetRegionHint() override { return m_region; }
    Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
    void OnRegistered() override {}
    // Called by the manager while the test waits on its own thread. The count goes up last, after
    // the form and its folder are stored, so a test that sees m_forms above zero gets the folder
    // of that form from DefaultDir.
    void OnInstallForm(const Scoped<Agent::InstallForm>& form) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_form = form;
        m_defaultDir = form->game_dir.default_dir;
        ++m_forms;
    }
    void OnInstructionsNeeded() override {}
    void OnInstallAccepted() override { ++m_accepted; }

    // Waits up to 6000 times 10 ms, about a minute of real time, and does not move the fake clock,
    // so the form has to arrive without a poll coming due. The count never falls, so a form that
    // came earlier ends the wait at once.
    bool WaitForForm() {
        for (int i = 0; i < 6000 && m_forms == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_forms > 0;
    }
    // Returns a copy made under the lock, since a further form may replace the text at any moment.
    std::string DefaultDir() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_defaultDir;
    }

    // Atomic because the tests read them without taking m_mutex, while the callbacks raise them.
    std::atomic<int> m_forms{0}, m_accepted{0};

private:
    // The uid also serves as the product. It has to be the same "lumenhall" that the tests use in
    // their settings, listener lines and GetGameResource calls.
    std::string m_uid = "lumenhall", m_patchUrl, m_tag = "enUS", m_region = "eu";
    std::mutex m_mutex;
    Scoped<Agent::InstallForm> m_form;
    std::string m_defaultDir;
};

// The stand-in Agent with cdn_install, a CDN on 127.0.0.1 and the client's published builds.
class OperationsTest : public AgentManagerTest {
protected:
    void SetUp() override {
        AgentManagerTest::SetUp();
        m_cdn = std::make_unique<testkit::Cdn>();
        const std::string url = m_cdn->Urls().at(0);
        m_host = url.substr(7, url.size() - 8);  // "http://" HOST "/"
    }
    // The reverse of SetUp: the CDN goes last, so it still serves while the base class takes down
    // what it started.
    void TearDown() override {
        AgentManagerTest::TearDown();
        m_cdn.reset();
    }

    // Publishes a build; returns the publisher's keys with "folder", the build's folder (its patch URL).
    std::map<std::string, std::string> Publish(const std::string& name,
                                               const std::map<std::string, std::string>& files,
                                               std::vector<std::string> options = {}) {
        // The two keys added below name the same build twice, as a folder on disk and as an
        // address on nginx. The tests use either one as a patch URL.
        auto keys = m_cdn->Publish(name, files, options);
        keys["folder"] = m_cdn->Root() + "/builds/" + name;
        keys["url"] = "http://" + m_host + "/builds/" + name;
        return keys;
    }
    // Settings with the installer; extra goes in as further members.
    void AgentSettings(const std::string& extra) {
        // extra is the text of further members without outer braces. With "games": {} the result
        // is {"installer": "PATH", "games": {}}; with an empty extra the comma is left out too, as
        // a trailing one would not be JSON. Each test calls this after Install and before Start.
        Settings(R"({"installer": ")" + std::string(VORN_CDN_INSTALL) + "\"" + (extra.empty() ? "" : ", ") +
                 extra + "}");
    }
    // Moves the fake clock by stepMs at a time, waking the policy thread, until the line was heard.
    bool Poll(const std::string& line, size_t times = 1, uint64_t stepMs = 500) {
        // Each round first checks what was heard, so a line that is already there moves no time.
        // Otherwise it advances the clock and gives the threads up to 50 ms of real time. At the
        // default step, 600 rounds are 300 seconds of fake time in about 30 real ones. times
        // counts the lines heard so far, not new ones, so waiting for a repeat needs a higher
        // number.
        for (int i = 0; i < 600; ++i) {
            if (m_listener.Count(line) >= times) return true;
            m_clock.AdvanceMs(stepMs);
            m_manager->GetPolicyHandler()->GetWakeEvent().Set();
            if (m_listener.WaitFor(line, times, std::chrono::milliseconds(50))) return true;
        }
        return false;
    }
    // Returns once the policy thread finished the pass it is in: a request queued behind it is answered.
    void Settle() {
        // An event is heard while the pass that raised it is still going on, so more events and
        // the final state may follow it. Call this between waiting for a line and checking what
        // the whole pass left behind. A failed wait ends only this helper, not the test that
        // called it.
        std::promise<void> done;
        m_manager->SendRequest("/game", "", [&done](int) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    uint64_t IntervalMs(const Scoped<Agent::Operation>& op) {
        // m_interval is kept in microseconds: 500000 there is 500 here. The operation must have a
        // policy under its key, because the result of FindPolicy is used directly.
        return m_manager->GetPolicyHandler()->FindPolicy(op->GetKey())->m_interval / 1000;
    }
    // Reads the log anew on each call and keeps its order. The whole line must match, so "GET
    // /game" does not count "GET /game/sc2", and "POST /backfill" does not count "POST
    // /backfill/bf".
    std::vector<Logged> RequestsTo(const std::string& line) {
        std::vector<Logged> out;
        for (const Logged& r : Requests())
            if (r.Line() == line) out.push_back(r);
        return out;
    }
    std::string Lines() { return testing::PrintToString(m_listener.Lines()); }
    // The folder of a game that an earlier run installed: cdn_install run directly.
    void Preinstall(const std::map<std::string, std::string>& build, const std::string& folder) {
        // The map must come from Publish, which adds "folder"; at() throws without it. If the
        // installer fails, its output is shown and only this helper returns early.
        testkit::CommandResult run =
            testkit::Run({VORN_CDN_INSTALL, "--build", build.at("folder"), "--install", folder});
        ASSERT_EQ(run.status, 0) << run.output;
    }

    std::unique_ptr<testkit::Cdn> m_cdn;
    std::string m_host;
    // Parent of the folders that the tests install into. GoogleTest makes a new fixture for each
    // test, so each starts with a new one.
    testkit::TempDir m_games;
};

// The client program is the same in each build and only data/client.dat differs, so between two
// builds made here the data file is what an update has to change.
std::map<std::string, std::string> ClientFiles(const std::string& data) {
    return {{"Lumenhall.exe", testkit::ReadFile(VORN_CLIENT_STAND_IN)}, {"data/client.dat", data}};
}

// The desktop client stand-in passes the signature check with the build's CA and records each start.
TEST(ClientStandInTest, IsSignedAndRecordsEachStartsArguments) {
    // The signature is checked through the descriptor, not the path, so the check covers the very
    // file that was opened. The ASSERT keeps a failed open from reaching the check.
    const int fd = platform::OpenForExecution(VORN_CLIENT_STAND_IN);
    ASSERT_GE(fd, 0);
    const platform::CodeSignatureCheck check =
        platform::VerifyCodeSignature(fd, {VORN_CLIENT_SIGNING_CA, "Quillmar"});
    platform::CloseFile(fd);
    EXPECT_EQ(check.status, platform::CODE_SIGNATURE_OK);

    testkit::TempDir folder;
    const std::string client = folder / "Lumenhall.exe";
    fs::copy_file(VORN_CLIENT_STAND_IN, client);
    EXPECT_EQ(testkit::Run({client, "--a=1", "two words", "q\"uote\\", "line\nbreak"}).status, 0);
    EXPECT_EQ(testkit::Run({client}).status, 0);
    // Each start adds one line holding a JSON array, and a start without arguments adds []. The
    // line break inside an argument is written as \n, so a record never spans two lines. The
    // launch test below counts starts by counting newlines and depends on this.
    EXPECT_EQ(testkit::ReadFile(folder / "Lumenhall.starts.log"),
              "[\"--a=1\", \"two words\", \"q\\\"uote\\\\\", \"line\\nbreak\"]\n[]\n");

    // Its record is 0644 whatever the umask, and a link planted at its name is not written through.
    testkit::ScopedUmask umask(0);
    testkit::TempDir other;
    fs::copy_file(VORN_CLIENT_STAND_IN, other / "Lumenhall.exe");
    EXPECT_EQ(testkit::Run({other / "Lumenhall.exe"}).status, 0);
    EXPECT_EQ(testkit::ModeOf(other / "Lumenhall.starts.log"), 0644);
    // The real record has to go first, as a symbolic link cannot be created at a name that is
    // taken.
    fs::remove(other / "Lumenhall.starts.log");
    testkit::WriteFile(other / "target", "keep");
    fs::create_symlink(other / "target", other / "Lumenhall.starts.log");
    // The start must fail outright: a client that cannot write its record says so in its exit
    // status, and the target of the link keeps its text.
    EXPECT_NE(testkit::Run({other / "Lumenhall.exe", "--forged"}).status, 0);
    EXPECT_EQ(testkit::ReadFile(other / "target"), "keep");
}

// Follows one install through its whole path. Registering the context leads to POST /install, the
// reply brings a form, the answer goes to POST /operation/1, and GET /operation/1 is then polled
// until the build is complete. Waits that use WaitFor or WaitForForm cover steps that need no fake
// time; Poll covers the installation itself, which is followed by timed requests.
TEST_F(OperationsTest, ANewInstallOfTheClientGoesFromTheFormToItsFilesOnDisk) {
    Install();
    const auto build = Publish("1.0.0.1", ClientFiles("client data\n"));
    AgentSettings(R"("products": {"lumenhall": {"launch_path": "Lumenhall.exe"}})");
    Start();
    ClientContext context(build.at("url"));
    ASSERT_TRUE(m_manager->RegisterInstallContext(&context));
    ASSERT_TRUE(context.WaitForForm()) << Log();

    const std::vector<Logged> posts = RequestsTo("POST /install");
    // An ASSERT, since posts[0] is read next. It also shows that reaching the form took a single
    // start request.
    ASSERT_EQ(posts.size(), 1u);
    Agent::ParsedData body = Parsed(posts[0].body);
    EXPECT_EQ(body.m_keys, (std::vector<std::string>{"uid", "instructions_patch_url", "instructions_product",
                                                     "instructions_dataset"}));
    EXPECT_EQ(Text(body, "instructions_patch_url"), build.at("url"));
    std::vector<std::string> dataset;
    Agent::TryGetStringList(body.m_object, "instructions_dataset", dataset);
    // "lumenhall" and "enUS" come from the context's GetUid and GetDatasetTag. Its region hint,
    // "eu", appears neither here nor as a key of the body.
    EXPECT_EQ(dataset, (std::vector<std::string>{"torrent", "win", "lumenhall", "enUS"}));
    EXPECT_FALSE(context.DefaultDir().empty());
    Scoped<Agent::Operation> op =
        m_manager->GetGameResource("lumenhall")->FindOperation(Agent::AGENT_OP_INSTALL, true);
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FORM);
    EXPECT_EQ(IntervalMs(op), Agent::kNeverMs);  // waits for the user's answer

    const std::string folder = m_games / "Lumenhall";
    Scoped<Agent::LocalRequestInfo> answer = Agent::MakeScoped<Agent::LocalRequestInfo>();
    answer->m_gameDir = folder;
    answer->m_eula = true;
    answer->m_finalized = true;
    answer->m_primaryLanguage = "enUS";
    m_manager->SetLocalRequestInfo("lumenhall", answer);
    ASSERT_TRUE(m_listener.WaitFor("accepted lumenhall")) << Lines();
    EXPECT_EQ(context.m_accepted, 1);
    // The answer was accepted without moving the clock, and only now does the operation get a
    // polling interval. It equals Poll's default step of 500 ms, so each round of Poll makes one
    // more request due.
    EXPECT_EQ(IntervalMs(op), 500u);
    EXPECT_EQ(Text(Parsed(RequestsTo("POST /operation/1").at(0).body), "game_dir"), folder);

    ASSERT_TRUE(Poll("client complete lumenhall 1.0.0.1")) << Lines() << Log();
    // In the pass that completes an install, "status ... 0" is raised after the complete line, so
    // the counts below would be too early without this.
    Settle();
    const std::vector<int32_t> states = m_listener.ProgressStates();
    // How many reports lie between the first and the last depends on how fast the files arrive, so
    // only the two ends and a minimum of two are fixed.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), Agent::INSTALL_STATE_1001);
    EXPECT_EQ(states.back(), Agent::INSTALL_STATE_COMPLETE);
    EXPECT_GE(RequestsTo("GET /operation/1").size(), 2u);
    // The status line carries the kind of operation and then 1 while it is under way or 0 once it
    // ended. One of each means that the many polls in between did not announce it again.
    EXPECT_EQ(m_listener.Count("status lumenhall 1 1"), 1u);
    EXPECT_EQ(m_listener.Count("status lumenhall 1 0"), 1u);
    EXPECT_EQ(IntervalMs(op), Agent::kNeverMs);
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);

    EXPECT_EQ(testkit::ReadFile(folder + "/Lumenhall.exe"), testkit::ReadFile(VORN_CLIENT_STAND_IN));
    EXPECT_EQ(testkit::ReadFile(folder + "/data/client.dat"), "client data\n");
    // The game's data is read again at once and says where the client is.
    // (Once from the last progress report, then from the game's own resource.)
    ASSERT_TRUE(m_listener.WaitFor("data lumenhall", 2)) << Lines();
    const Scoped<Agent::ServerData> data =
        m_manager->GetGameResource("lumenhall")->GetGameData()->GetServerData();
    const Agent::BinaryInfo* binary = Agent::FindGameBinary(*data);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->relative_path, "Lumenhall.exe");
}

// A build the Agent cannot install: the operation stops and the Agent's error is reported for the game.
// Under umask 000 the stand-in Agent still makes its files 0644 and its folders 0755, writes nothing
// through a link planted at one of its files' names, and never writes the key into its request log.
TEST_F(OperationsTest, TheStandInAgentFollowsTheModesAndKeepsTheKeyOutOfItsLog) {
    // Set before the Agent is started, because a child process inherits the umask. With 0 nothing
    // is masked away, so the modes checked below are exactly those the programs asked for.
    testkit::ScopedUmask umask(0);
    Install();
    const auto build = Publish("1.0.0.1", ClientFiles("client data\n"));
    AgentSettings(R"("products": {"lumenhall": {"launch_path": "Lumenhall.exe"}})");
    testkit::TempDir outside;
    testkit::WriteFile(outside / "target", "keep");
    // Planted before Start, so the very first request that the Agent would log meets the link. The
    // two checks after the start show that it neither wrote through the link nor replaced it.
    fs::create_symlink(outside / "target", AgentFile("Agent.requests.log"));
    Start();
    ASSERT_TRUE(m_listener.WaitFor("all data")) << Lines();
    EXPECT_EQ(testkit::ReadFile(outside / "target"), "keep");
    EXPECT_TRUE(fs::is_symlink(AgentFile("Agent.requests.log")));
    // Removed so that the Agent can make a real log from here on; the checks on the log at the end
    // need its entries.
    fs::remove(AgentFile("Agent.requests.log"));

    ClientContext context(build.at("url"));
    ASSERT_TRUE(m_manager->RegisterInstallContext(&context));
    ASSERT_TRUE(context.WaitForForm()) << Log();
    // Neither parent folder exists yet, so the install has to make three folders, and the mode of
    // each is checked.
    const std::string folder = m_games / "new/deeper/Lumenhall";
    Scoped<Agent::LocalRequestInfo> answer = Agent::MakeScoped<Agent::LocalRequestInfo>();
    answer->m_gameDir = folder;
    answer->m_eula = true;
    answer->m_finalized = true;
    m_manager->SetLocalRequestInfo("lumenhall", answer);
    ASSERT_TRUE(Poll("client complete lumenhall 1.0.0.1")) << Lines() << Log();
    Settle();
    for (const std::string& made : {m_games / "new", m_games / "new/deeper", folder})
        EXPECT_EQ(testkit::ModeOf(made), 0755) << made;
    EXPECT_EQ(testkit::ModeOf(folder + "/Lumenhall.exe"), 0755);
    for (const char* file : {"Agent.state.json", "Agent.dat", "Agent.requests.log"})
        EXPECT_EQ(testkit::ModeOf(AgentFile(file)), 0644) << file;
    for (const auto& entry : fs::directory_iterator(AgentFolder())) {  // no temporary left behind
        // rfind with position 0 can match only at the start, so 0 means the name begins with the
        // prefix. The dot at the end of the prefix lets Agent.state.json itself pass, while a name
        // such as Agent.state.json.tmp would fail.
        const std::string name = entry.path().filename();
        EXPECT_NE(name.rfind("Agent.state.json.", 0), 0u) << name;
        EXPECT_NE(name.rfind("Agent.dat.", 0), 0u) << name;
    }
    const std::string log = Log();
    EXPECT_EQ(log.find(m_server->GetKey()), std::string::npos);
    // Makes the check before it meaningful: the header was logged with its value hidden, so the
    // key is not missing merely because no header was written.
    EXPECT_NE(log.find("[\"Authorization\", \"(hidden)\"]"), std::string::npos);
}

// The build named here was never published. The form still comes, and the error appears only after
// it has been answered, so this covers a failure in the middle of an operation rather than a
// refused start.
TEST_F(OperationsTest, AFailedInstallStopsAndReportsTheAgentsError) {
    Install();
    AgentSettings("");
    Start();
    ClientContext context("http://" + m_host + "/builds/missing");
    ASSERT_TRUE(m_manager->RegisterInstallContext(&context));
    ASSERT_TRUE(context.WaitForForm()) << Log();
    Scoped<Agent::LocalRequestInfo> answer = Agent::MakeScoped<Agent::LocalRequestInfo>();
    answer->m_gameDir = m_games / "Lumenhall";
    answer->m_finalized = true;
    m_manager->SetLocalRequestInfo("lumenhall", answer);
    ASSERT_TRUE(Poll("error lumenhall 2200")) << Lines() << Log();
    Settle();
    EXPECT_EQ(m_listener.Count("stopped lumenhall new"), 1u);
    // Looks for the start of the line, so completion with any version at all would fail the test.
    for (const std::string& line : m_listener.Lines())
        EXPECT_NE(line.rfind("client complete", 0), 0u) << line;
    Scoped<Agent::Operation> op =
        m_manager->GetGameResource("lumenhall")->FindOperation(Agent::AGENT_OP_INSTALL, true);
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
    EXPECT_FALSE(fs::exists(m_games / "Lumenhall/Lumenhall.exe"));
}

TEST_F(OperationsTest, AnUpdateEntersAndLeavesTheUpdatingStateAndBringsTheNewBuild) {
    Install();
    const auto a = Publish("A", ClientFiles(std::string(20000, 'a')));
    // Not const because operator[] is used on it at the end, which a const map does not have. Its
    // data is A's 20000 bytes plus 5 more, so nearly all of B is already on disk.
    auto filesB = ClientFiles(std::string(20000, 'a') + "and b");
    // Naming A's build.json as the previous build is what lets the publisher make a patch from A
    // to B; the last check of the test counts bytes served from /patch/.
    const auto b = Publish("B", filesB, {"--previous", m_cdn->Root() + "/builds/A/build.json"});
    const std::string folder = m_games / "sc2";
    Preinstall(a, folder);
    // The settings describe A as installed, with its build config and folder, while the product's
    // patch URL leads to B. That difference is what makes an update available.
    AgentSettings(R"("games": {"sc2": {"playable": true, "install_dir": ")" + folder + R"(", "build": ")" +
                  a.at("build_config") +
                  R"(", "update_method": "client update", "current_version": "A", "local_version": "A"}},
                  "products": {"sc2": {"patch_url": ")" +
                  b.at("folder") + "\"}}");
    Start();
    // The game's first report makes its version be checked: B is newer, so A is not playable.
    ASSERT_TRUE(Poll("version sc2 B", 1, 200)) << Lines() << Log();

    m_manager->InstallGame("sc2", false);
    ASSERT_TRUE(Poll("complete sc2 old")) << Lines() << Log();
    // A copy, so the positions stay put even if further events arrive while they are compared.
    const std::vector<std::string> lines = m_listener.Lines();
    auto at = [&](const std::string& line) {
        // A line that was never heard gets the position lines.size(), behind all the others. On
        // the left of EXPECT_LT it therefore fails, and the counts before make sure that "left"
        // was really heard.
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_EQ(m_listener.Count("entered sc2"), 1u);
    EXPECT_EQ(m_listener.Count("left sc2"), 1u);
    EXPECT_LT(at("active sc2 old"), at("left sc2"));
    EXPECT_LT(at("entered sc2"), at("left sc2"));
    EXPECT_LT(at("left sc2"), at("complete sc2 old"));
    EXPECT_EQ(RequestsTo("POST /update").size(), 1u);
    EXPECT_EQ(Parsed(RequestsTo("POST /update")[0].body).m_keys, (std::vector<std::string>{"uid"}));
    EXPECT_EQ(testkit::ReadFile(folder + "/data/client.dat"), filesB["data/client.dat"]);
    EXPECT_GT(m_cdn->BytesSent("/patch/"), 0u);  // patched from A, not fetched whole
}

// A start request answered only after the time-out may have been acted on: it is not sent again, over
// either transport. The same pass asks for the game's state: an update the Agent runs is attached and
// followed to its end; an install the Agent does not list (the game is not known yet) ends with the
// failed-request report, never a silent wait.
TEST_F(OperationsTest, AnUnansweredStartIsNeverSentAgainButAskedAbout) {
    Install();
    const auto a = Publish("A", ClientFiles("a"));
    const auto b = Publish("B", ClientFiles("b"));
    const std::string folder = m_games / "sc2";
    Preinstall(a, folder);
    AgentSettings(R"("games": {"sc2": {"playable": true, "install_dir": ")" + folder + R"(", "build": ")" +
                  a.at("build_config") + R"(", "update_method": "client update"}},
                  "products": {"sc2": {"patch_url": ")" +
                  b.at("folder") + R"("}},
                  "http_delay": {"POST /update": 2, "POST /install": 2})");
    // Set before Start and in force as long as limits lives, so that the replies held back by
    // http_delay come after the time-out.
    agent_test::ScopedTransportLimits limits(500, 16u << 20);
    Start(Transport::CURL_THEN_NAMEDPIPE);
    ASSERT_TRUE(m_listener.WaitFor("all data")) << Lines();

    m_manager->InstallGame("sc2", false);
    ASSERT_TRUE(Poll("complete sc2 old")) << Lines() << Log();
    EXPECT_EQ(RequestsTo("POST /update").size(), 1u);
    EXPECT_GE(RequestsTo("GET /game/sc2").size(), 1u);
    EXPECT_EQ(testkit::ReadFile(folder + "/data/client.dat"), "b");
    EXPECT_EQ(m_listener.Count("error agent 2300"), 0u);
    // The time-out did move the manager to the second transport. The single POST /update counted
    // above is therefore not just the result of staying on the first one.
    EXPECT_EQ(m_server->GetTransport(), Transport::NAMEDPIPE);

    m_server->ToggleTransport();  // back to HTTP, where the Agent answers late
    // The settings list only sc2, so asking the Agent about lumenhall finds no operation to attach
    // to, in contrast to the update before.
    ClientContext context(b.at("url"));
    ASSERT_TRUE(m_manager->RegisterInstallContext(&context));
    ASSERT_TRUE(m_listener.WaitFor("error agent 2300")) << Lines() << Log();
    Scoped<Agent::Operation> op =
        m_manager->GetGameResource("lumenhall")->FindOperation(Agent::AGENT_OP_INSTALL, true);
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
    // What the application does next (it sends its choices again) starts nothing.
    m_manager->SetLocalRequestInfo("lumenhall", Agent::MakeScoped<Agent::LocalRequestInfo>());
    // Lets the policy thread finish a pass after the choices were set, so a second start would
    // already be in the log when it is counted.
    Settle();
    EXPECT_EQ(RequestsTo("POST /install").size(), 1u);
}

// Over https: the Agent reads the build's tables and cdn_install fetches it trusting the test CA.
TEST_F(OperationsTest, TheAgentUpdatesItselfUnderItsOwnUid) {
    Install();
    testkit::Cdn tls(true);
    tls.Publish("7.0.0.2", {{"agent-data/agent.bin", std::string(5000, 'x')}});
    // The CDN's address already ends in a slash, so none is put before "builds".
    const std::string url = tls.Urls().at(0) + "builds/7.0.0.2";
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    AgentSettings(R"("ca_file": ")" + tls.CaFile() + R"(", "agent_update": {"patch_url": ")" + url + "\"}");
    Start();
    m_manager->UpdateAgent();
    ASSERT_TRUE(Poll("complete quillmar_update_agent new")) << Lines() << Log();
    Settle();
    EXPECT_EQ(testkit::ReadFile(AgentFile("agent-data/agent.bin")), std::string(5000, 'x'));
    EXPECT_GT(tls.BytesSent("/data/"), 0u);
    // The new build holds only agent-data/agent.bin; installing it must leave the Agent's own
    // program in place.
    EXPECT_TRUE(fs::exists(AgentPath()));
    EXPECT_EQ(m_manager->GetPolicyHandler()
                  ->FindPolicy(Agent::HashedKey("quillmar_update_agent Update"))
                  ->m_interval,
              300000u * 1000);
    EXPECT_EQ(m_manager->GetAgentVersion(), "7.0.0.2");
    // Finished: its policy is back at five minutes and a later call changes nothing.
    const size_t polls = RequestsTo("GET /agent").size();
    m_manager->UpdateAgent();
    // One second is far less than the five minutes of the policy, so a request seen now could only
    // come from the second UpdateAgent call.
    m_clock.AdvanceMs(1000);
    Settle();
    EXPECT_EQ(RequestsTo("GET /agent").size(), polls);
    EXPECT_EQ(m_listener.Count("complete quillmar_update_agent new"), 1u);
}

// Runs the other kinds one after another against a single Agent. Only hud, bf and gone are in its
// settings; wow gets there by being registered, and ghost stays unknown to it.
TEST_F(OperationsTest, RegisterVersionLaunchUninstallAndBackfill) {
    Install();
    const std::string hud = m_games / "hud";
    fs::create_directories(hud);
    fs::copy_file(VORN_CLIENT_STAND_IN, hud + "/Lumenhall.exe");
    AgentSettings(R"("games": {"hud": {"playable": true, "install_dir": ")" + hud +
                  R"(", "binary_launch_path": "Lumenhall.exe", "launch_arguments": ["--from-agent"]},
                     "bf": {"playable": true}, "gone": {}},
                  "backfill_pause": {"bf": 2001})");
    Start();
    ASSERT_TRUE(m_listener.WaitFor("all data")) << Lines();

    // Register: 1008 while it runs, then 1009, and the games list and the game's data are read again.
    const size_t lists = RequestsTo("GET /game").size();
    m_manager->RegisterGame("wow", R"({"install_dir": "C:/Games/wow"})");
    ASSERT_TRUE(Poll("status wow 10 0")) << Lines() << Log();
    EXPECT_EQ(m_listener.Count("product state wow 1008"), 1u);
    EXPECT_GE(m_listener.Count("status wow 10 1"), 2u);
    ASSERT_TRUE(m_listener.WaitFor("data wow")) << Lines();
    // No listener line tells that the games list was read again, so the test watches the request
    // log in real time, for up to a minute.
    for (int i = 0; i < 6000 && RequestsTo("GET /game").size() == lists; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(RequestsTo("GET /game").size(), lists);
    EXPECT_EQ(Text(Parsed(RequestsTo("POST /register").at(0).body), "uid"), "wow");

    // Two launches: two game sessions, two starts of the client with the Agent's and the caller's
    // arguments; once it exited the session ends.
    m_manager->LaunchGame("hud", {"--a", "b c"});
    m_manager->LaunchGame("hud");
    ASSERT_TRUE(Poll("status hud 3 0", 1, 5000)) << Lines() << Log();
    EXPECT_EQ(RequestsTo("POST /gamesession").size(), 2u);
    for (int i = 0; i < 6000 && !fs::exists(hud + "/Lumenhall.starts.log"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string starts;
    for (int i = 0; i < 6000; ++i) {
        starts =
            fs::exists(hud + "/Lumenhall.starts.log") ? testkit::ReadFile(hud + "/Lumenhall.starts.log") : "";
        // The client processes write this file on their own, outside the manager, so the end of
        // the sessions does not prove that both records are there. Two newlines mean two whole
        // records.
        if (std::count(starts.begin(), starts.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The two clients run at once, so either may record its start first.
    std::vector<std::string> lines;
    // Takes only lines that end in a newline. For "a\nb\n" it takes "a" at 0 and "b" at 2, then
    // finds no newline from 4 on and stops.
    for (size_t at = 0, end; (end = starts.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(starts.substr(at, end - at));
    // Sorting makes the order fixed: after the shared "--from-agent" text a comma sorts before a
    // closing bracket, so the start with more arguments comes first.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[\"--from-agent\", \"--a\", \"b c\"]", "[\"--from-agent\"]"}));

    // Uninstall of a game the Agent does not know: 2421 for it.
    m_manager->UninstallGame("ghost");
    ASSERT_TRUE(m_listener.WaitFor("error ghost 2421")) << Lines();
    EXPECT_EQ(RequestsTo("DELETE /game/ghost").size(), 1u);
    // And of one it knows: removed once the Agent says it is complete.
    m_manager->UninstallGame("gone");
    ASSERT_TRUE(Poll("removed gone", 1, 1000)) << Lines() << Log();

    // Backfill: the Agent pauses it with an error, which is reported; started again it is resumed with
    // {"paused": false} at its uri, and the error clears.
    m_manager->StartBackfill("bf", true);
    ASSERT_TRUE(Poll("error bf 2001")) << Lines() << Log();
    EXPECT_EQ(m_listener.Count("backfill started bf"), 1u);
    m_manager->StopBackfill("bf");
    ASSERT_TRUE(m_listener.WaitFor("backfill finished bf")) << Lines();
    m_manager->StartBackfill("bf", true);
    ASSERT_TRUE(Poll("error cleared bf 2001")) << Lines() << Log();
    // One of them came from StopBackfill and the other from the end of the resumed download.
    EXPECT_EQ(m_listener.Count("backfill finished bf"), 2u);
    const std::vector<Logged> resumed = RequestsTo("POST /backfill/bf");
    ASSERT_EQ(resumed.size(), 1u);
    bool paused = true;
    EXPECT_TRUE(json::TryGet<bool>(Parsed(resumed[0].body).m_object, "paused", paused));
    EXPECT_FALSE(paused);
    EXPECT_EQ(RequestsTo("POST /backfill").size(), 1u);

    // Uninstalled, the game's install resource is deleted too.
    m_manager->UninstallGame("bf");
    ASSERT_TRUE(Poll("removed bf", 1, 1000)) << Lines() << Log();
    EXPECT_EQ(RequestsTo("DELETE /install/bf").size(), 1u);
}

}  // namespace

namespace {

// One pass of op as the driver runs it, with the reply the Agent gave; the listener hears the events.
class PassTest : public IdleManagerTest {
protected:
    // The request the pass sent ("" when it sent none).
    template <typename Kind>
    std::string Pass(const Scoped<Kind>& op, int32_t status, const std::string& body) {
        Scoped<Agent::OperationMessage> message(new Agent::OperationMessage(op.Get()));
        // Begin chooses what this pass does. STEP_DONE ends it with nothing sent, STEP_SEND builds
        // a request and takes in the reply, and either Begin or the reply can leave STEP_NOTIFY,
        // which raises the events at the end.
        message->Begin();
        if (message->m_step == Agent::STEP_DONE) return "";
        std::string sent;
        if (message->m_step == Agent::STEP_SEND) {
            Agent::Request request;
            message->BuildRequest(request);
            sent = std::string(request.m_method) + " " + request.m_path;
            // An empty text is not a JSON object and would fail in Parsed, so a test that passes
            // "" is taken to mean {}.
            Agent::ParsedData reply = Parsed(body.empty() ? "{}" : body);
            int32_t code = 0;
            if (status == 404) {
                message->OnNotFound();
            } else if (Agent::ReplyError(reply, code) && Agent::IsReplyErrorCode(code)) {
                // An error of this sort ends the pass: ParseError raises its events itself, so
                // Notify is skipped. In the update test {"error": 2200} stops the operation, while
                // 4001 next to a state leaves it polling.
                message->ParseError(&m_manager, reply);
                return sent;
            } else {
                message->OnReply(status, reply);
            }
        }
        if (message->m_step == Agent::STEP_NOTIFY) message->Notify(&m_manager);
        return sent;
    }
    // Empties the listener as it reads, so each call returns only what was raised since the one
    // before, and an expected empty list means that the last passes were silent.
    std::vector<std::string> Heard() {
        std::vector<std::string> lines = m_listener.Lines();
        m_listener.Clear();
        return lines;
    }
    using Lines = std::vector<std::string>;
};

TEST_F(PassTest, AnUpdateAnnouncesWhatEachReportChanged) {
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("sc2");
    MarkInstalled(*game);
    Scoped<Agent::InstallOperation> op = Op<Agent::InstallOperation>(game, Agent::AGENT_OP_INSTALL);
    EXPECT_EQ(Pass(op, 200, R"({"response_uri": "/operation/4"})"), "POST /update");
    EXPECT_EQ(op->m_state, Agent::OP_STATE_START);  // polling begins with the next pass
    EXPECT_EQ(Heard(), Lines{});
    // Each row is the next reply and the exact events it causes, in order. The second repeats the
    // first, so nothing is announced. In the fourth, state 1003 leaves the updating state, and
    // since the error changes from 4001 to 4002 the old one is cleared before the new one is
    // raised. In the last, error 0 clears 4002, and the data is announced before the completion.
    const struct {
        const char* reply;
        Lines heard;
    } reports[] = {
        {R"({"state": 1002, "progress": 0.1})",
         {"progress sc2", "entered sc2", "status sc2 1 1", "active sc2 old"}},
        {R"({"state": 1002, "progress": 0.1})", {}},
        {R"({"state": 1002, "error": 4001})", {"progress sc2", "error sc2 4001"}},
        {R"({"state": 1003, "error": 4002})",
         {"progress sc2", "left sc2", "error cleared sc2 4001", "error sc2 4002"}},
        {R"({"state": 1004, "error": 0, "current_version": "2.0"})",
         {"progress sc2", "data sc2", "error cleared sc2 4002", "complete sc2 old", "status sc2 1 0"}},
    };
    for (const auto& report : reports) {
        EXPECT_EQ(Pass(op, 200, report.reply), "GET /operation/4") << report.reply;
        EXPECT_EQ(Heard(), report.heard) << report.reply;
    }
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
    // Once the completion is announced, the client puts its own state and a progress of 0 in place
    // of the Agent's last report.
    EXPECT_EQ(op->m_progress->state, Agent::INSTALL_STATE_FINISHED_BY_CLIENT);
    EXPECT_EQ(op->m_progress->progress, 0.0);
    EXPECT_EQ(Pass(op, 200, "{}"), "");  // finished: nothing more is sent

    // An error code in a reply stops it: stopped, status, the reset progress, then the error.
    op->Start();
    EXPECT_EQ(Pass(op, 200, R"({"error": 2200})"), "POST /update");
    EXPECT_EQ(Heard(), (Lines{"stopped sc2 old", "status sc2 1 0", "progress sc2", "error sc2 2200"}));
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
}

TEST_F(PassTest, ANewInstallWaitsForItsInstructionsAndItsForm) {
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("wow");
    Scoped<Agent::InstallOperation> op = Op<Agent::InstallOperation>(game, Agent::AGENT_OP_INSTALL);
    EXPECT_EQ(Pass(op, 200, ""), "");  // no patch URL: nothing sent
    op->m_patchUrl = "http://patch";
    // The form in the reply is what moves the operation to the form state. The response_uri it
    // brings is used twice: the answer is posted to it, and later the progress is read from it.
    EXPECT_EQ(Pass(op, 201, R"({"response_uri": "/operation/2", "form": {"eula": {"url": "u"}}})"),
              "POST /install");
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FORM);
    EXPECT_EQ(op->m_form->eula.url, "u");
    // An answer the Agent does not take brings the form again, and the operation waits.
    EXPECT_EQ(Pass(op, 201, R"({"form": {"eula": {"url": "v"}}})"), "POST /operation/2");
    EXPECT_EQ(op->m_form->eula.url, "v");
    EXPECT_EQ(Heard(), Lines{});
    // A reply without a form is the acceptance. From the next pass on the operation polls with GET
    // at the same uri.
    EXPECT_EQ(Pass(op, 200, "{}"), "POST /operation/2");
    EXPECT_EQ(Heard(), Lines{"accepted wow"});
    EXPECT_EQ(Pass(op, 200, R"({"state": 1001})"), "GET /operation/2");
    EXPECT_EQ(Heard(), (Lines{"progress wow", "status wow 1 1", "active wow new"}));
}

TEST_F(PassTest, TheOtherKindsFollowTheirReplies) {
    // The kinds share this one game and build on each other: the version part marks it installed,
    // and the uninstall part later relies on that.
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("g");

    Scoped<Agent::VersionOperation> version = Op<Agent::VersionOperation>(game, Agent::AGENT_OP_VERSION);
    EXPECT_EQ(Pass(version, 200, "{}"), "");  // not installed yet
    MarkInstalled(*game);
    EXPECT_EQ(Pass(version, 200, "{}"), "");  // no update method
    ChangeServerData(
        *game, [](Agent::ServerData& data) { data.update_method = Agent::UPDATE_METHOD_CLIENT_UPDATE; });
    EXPECT_EQ(Pass(version, 200, R"({"response_uri": "/version/g"})"), "POST /version");
    // State 1003 is not the end of a version check, so nothing is announced. Only 1004 raises the
    // data and version lines.
    EXPECT_EQ(Pass(version, 200, R"({"state": 1003})"), "GET /version/g");
    EXPECT_EQ(Heard(), Lines{});
    EXPECT_EQ(Pass(version, 200, R"({"state": 1004, "playable": false, "current_version": "3.1"})"),
              "GET /version/g");
    EXPECT_EQ(Heard(), (Lines{"data g", "version g 3.1"}));
    // The finished check starts over by itself, with no Start call, and after an error it also
    // goes back to POST. Error 2426 stays silent, while 2100 is reported.
    EXPECT_EQ(Pass(version, 200, R"({"error": 2426})"), "POST /version");
    EXPECT_EQ(Heard(), Lines{});
    EXPECT_EQ(Pass(version, 200, R"({"error": 2100})"), "POST /version");
    EXPECT_EQ(Heard(), Lines{"error g 2100"});

    Scoped<Agent::ExecuteOperation> execute = Op<Agent::ExecuteOperation>(game, Agent::AGENT_OP_GAMESESSION);
    EXPECT_EQ(Pass(execute, 200, "{}"), "");  // no launch waits
    execute->QueueLaunch({});
    execute->LaunchNext();
    EXPECT_EQ(Pass(execute, 200, R"({"response_uri": "/gamesession/g"})"), "POST /gamesession");
    // The reply has one member for each session, and a process id other than 0 counts as running,
    // so one session is kept here. In the reply after it the id is 0 and the second member is not
    // even an object; neither counts, and the operation finishes.
    EXPECT_EQ(Pass(execute, 200, R"({"1": {"pid": 77}})"), "GET /gamesession/g");
    EXPECT_EQ(execute->m_sessions.size(), 1u);
    EXPECT_EQ(Pass(execute, 200, R"({"1": {"pid": 0}, "2": 5})"), "GET /gamesession/g");  // none runs
    EXPECT_EQ(execute->m_state, Agent::OP_STATE_FINISHED);
    EXPECT_EQ(Heard(), (Lines{"status g 3 1", "status g 3 0"}));

    Scoped<Agent::UninstallOperation> uninstall =
        Op<Agent::UninstallOperation>(game, Agent::AGENT_OP_UNINSTALL);
    EXPECT_EQ(Pass(uninstall, 200, "{}"), "DELETE /game/g");  // no poll uri: done at once
    EXPECT_EQ(uninstall->m_state, Agent::OP_STATE_FINISHED);
    EXPECT_EQ(Heard(), Lines{});  // the game data still says installed
    // Set by hand to run the finished uninstall again, this time with the reply for an unknown
    // game.
    uninstall->m_state = Agent::OP_STATE_START;
    EXPECT_EQ(Pass(uninstall, 404, ""), "DELETE /game/g");
    EXPECT_EQ(Heard(), Lines{"error g 2421"});
    EXPECT_EQ(Pass(uninstall, 200, ""), "");  // gone: nothing more is sent

    Scoped<Agent::RegisterOperation> reg = Op<Agent::RegisterOperation>(game, Agent::AGENT_OP_REGISTER);
    reg->SetRequest(Agent::INSTRUCTIONS_URL, "http://instructions");
    EXPECT_EQ(Pass(reg, 200, R"({"response_uri": "/register/1"})"), "POST /register");
    reg->SetRequest(Agent::INSTRUCTIONS_URL, "http://other");  // under way: ignored
    EXPECT_EQ(reg->m_instructionsUrl, "http://instructions");
    EXPECT_EQ(Pass(reg, 200, R"({"status": 1007})"), "GET /register/1");
    EXPECT_EQ(Pass(reg, 200, R"({"status": 1008})"), "GET /register/1");
    EXPECT_EQ(Pass(reg, 200, R"({"status": 1009, "result_uri": "/game/g"})"), "GET /register/1");
    EXPECT_EQ(reg->m_resultUri, "/game/g");
    // Traced by reply: 1007 gives the first status line, 1008 the product state and a second
    // status, and 1009 the status with 0.
    EXPECT_EQ(Heard(), (Lines{"status g 10 1", "product state g 1008", "status g 10 1", "status g 10 0"}));
    reg->SetRequest(Agent::INSTRUCTIONS_URL, "http://other");  // finished: a new registration
    EXPECT_EQ(reg->m_state, Agent::OP_STATE_START);
    EXPECT_EQ(reg->m_instructionsUrl, "http://other");

    Scoped<Agent::Operation> resource = game->GetOrCreateOperation(Agent::AGENT_OP_DELINSTALLRES, true);
    Scoped<Agent::Operation> shortcut = game->GetOrCreateOperation(Agent::AGENT_OP_CREATESHORTCUT, true);
    for (int i = 0; i < 2; ++i) {  // every trigger sends again
        EXPECT_EQ(Pass(resource, 404, ""), "DELETE /install/g");
        EXPECT_EQ(Pass(shortcut, 200, "{}"), "POST /createshortcut");
    }
    // A 404 for the install resource is no error to report, unlike the one for the game above,
    // where it became 2421.
    EXPECT_EQ(Heard(), Lines{});
}

}  // namespace
