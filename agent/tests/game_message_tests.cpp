/*
 * Drives game messages, the games list and operations by hand against an idle manager, and checks
 * the steps, flags, events and stored data that replies leave behind. Reply turns JSON text into
 * the parsed form the handlers take, so a test calls OnReply, OnNotFound or ParseError directly
 * and then reads the message, the operation or the recording listener. One test adds a second
 * thread that reads a game's report while the main thread renews it. The tests of error codes and
 * of the instructions text need no manager at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentData.h"
#include "agent/AgentManagerImpl.h"
#include "manager_test_support.h"

namespace {

using namespace agent_test;
using Agent::Scoped;

// An empty string gives data without members and is no failure; other text must parse as a JSON
// object, or the check fails and prints the body. The parser is handed m_object alone, so m_keys
// is filled here from the top-level member names, in the object's order.
Agent::ParsedData Reply(const std::string& body) {
    Agent::ParsedData parsed;
    if (body.empty()) return parsed;
    EXPECT_TRUE(Agent::ParseJsonObject(body, parsed.m_object)) << body;
    for (const json::Object::Member& member : parsed.m_object) parsed.m_keys.push_back(member.name);
    return parsed;
}

class GameMessageTest : public IdleManagerTest {};

// One message serves a whole run, so each expected value depends on the replies before it. In the
// third run a first 404 raises RECEIVED alone, the second nothing, "{}" then raises DATA without
// RECEIVED because an answer had already come, and the last 404 raises REMOVED. Without flags the
// message goes straight to its end instead of the notify step.
TEST_F(GameMessageTest, RepliesAndNotFoundRaiseWhatChanged) {
    constexpr uint32_t DATA = Agent::GAME_NOTIFY_DATA, PLAYABLE = Agent::GAME_NOTIFY_PLAYABLE,
                       REMOVED = Agent::GAME_NOTIFY_REMOVED, RECEIVED = Agent::GAME_NOTIFY_RECEIVED;
    struct Case {
        const char* reply;  // null: 404
        uint32_t flags;
    };
    const std::vector<std::vector<Case>> runs = {
        {{"", DATA | RECEIVED}, {"", 0}},  // an empty first reply still reports; the same again nothing
        {{R"({"playable": false})", DATA | RECEIVED},
         {R"({"playable": true})", DATA | PLAYABLE},
         {R"({"playable": false})", 0}},  // taken into the kept data at once: no change is left to report
        {{nullptr, RECEIVED}, {nullptr, 0}, {"{}", DATA}, {nullptr, REMOVED}},
    };
    for (size_t run = 0; run < runs.size(); ++run) {
        // A new uid for each run keeps the data stored by one run out of the next.
        Scoped<Agent::GameResource> game = m_manager.GetGameResource("game" + std::to_string(run));
        Scoped<Agent::GameMessage> message(new Agent::GameMessage(game.Get()));
        for (size_t i = 0; i < runs[run].size(); ++i) {
            const Case& c = runs[run][i];
            if (c.reply) {
                message->OnReply(200, Reply(c.reply));
            } else {
                message->OnNotFound();
            }
            EXPECT_EQ(message->m_notifyFlags, c.flags) << run << "." << i;
            EXPECT_EQ(message->m_step, c.flags ? Agent::STEP_NOTIFY : Agent::STEP_DONE) << run << "." << i;
        }
    }
    // The third run ended with a 404. That clears installed but leaves received set: not found is
    // an answer too.
    Scoped<Agent::GameResource> gone = m_manager.GetGameResource("game2");
    const Scoped<Agent::ServerData> data = gone->GetGameData()->GetServerData();
    EXPECT_FALSE(data->installed);
    EXPECT_TRUE(data->received);
}

TEST_F(GameMessageTest, NotifyRaisesTheFlaggedEventsInOrder) {
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("wow");
    Scoped<Agent::GameMessage> message(new Agent::GameMessage(game.Get()));
    // The flags are set by hand, which tests Notify apart from the replies that would raise them.
    // The listener's lines are compared as a whole, so an extra event would fail as surely as a
    // wrong order.
    message->m_notifyFlags =
        Agent::GAME_NOTIFY_DATA | Agent::GAME_NOTIFY_PLAYABLE | Agent::GAME_NOTIFY_REMOVED;
    message->Notify(&m_manager);
    EXPECT_EQ(m_listener.Lines(), (std::vector<std::string>{"data wow", "playable wow", "removed wow"}));
}

TEST_F(GameMessageTest, TheGamesListSkipsTheClientAndWhatIsNotAGame) {
    Scoped<Agent::GameListMessage> list(new Agent::GameListMessage(&m_manager));
    // Two of the five members pass. "client" is left out although it has a link, "third" is a
    // number and "d3" has no link.
    list->OnReply(200, Reply(R"({"lumenhall": {"link": "/game/lumenhall"}, "client": {"link": "/game/client"},
                                 "third": 3, "d3": {"name": "x"}, "wow": {"link": "/elsewhere/wow"}})"));
    EXPECT_EQ(list->m_uids, (std::vector<std::string>{"lumenhall", "wow"}));
    EXPECT_EQ(list->m_step, Agent::STEP_NOTIFY);
    // The path comes from the link as given, even when it does not begin with "/game/".
    EXPECT_EQ(m_manager.GetGameResource("wow")->GetPath(), "/elsewhere/wow");
    // An empty result shows that the list made no resource for "client". The lookup also ignores
    // case, so "WOW" and "wow" give the same object.
    EXPECT_FALSE(m_manager.FindGameResource("client"));
    EXPECT_EQ(m_manager.FindGameResource("WOW").Get(), m_manager.FindGameResource("wow").Get());
}

// A fraction such as 3003.9 still counts as an error, while a number in quotes does not. 1e300 and
// -1e300 do not fit an int32_t, and converting such a double directly is undefined in C++, so the
// range has to be checked before the conversion.
TEST(ReplyErrorTest, OnlyNumbersInTheErrorRangesAreErrors) {
    const struct {
        const char* body;
        bool isError;
    } cases[] = {
        {R"({"error": 2200})", true},   {R"({"error": 1})", true},       {R"({"error": 3003.9})", true},
        {R"({"error": 4000})", false},  {R"({"error": 0})", false},      {R"({"error": "2200"})", false},
        {R"({"error": 1e300})", false}, {R"({"error": -1e300})", false}, {R"({})", false},
    };
    for (const auto& c : cases) {
        int32_t code = 0;
        const bool found = Agent::ReplyError(Reply(c.body), code);
        EXPECT_EQ(found && Agent::IsReplyErrorCode(code), c.isError) << c.body;
    }
}

TEST_F(GameMessageTest, TheOperationDefaults) {
    // The expected key is the game's uid, a space and the operation's GetName().
    Scoped<Agent::Operation> op(new ProbeOperation("/probe"));
    EXPECT_EQ(op->GetKey(), Agent::HashedKey("wow Probe"));
    EXPECT_EQ(op->NextStep(), Agent::STEP_SEND);
    Agent::Request request;
    op->BuildRequest(request);
    EXPECT_STREQ(request.m_method, "POST");
    EXPECT_STREQ(request.m_path, "/probe");
    EXPECT_EQ(std::string(static_cast<const char*>(request.m_body), request.m_bodyLength),
              "{\"uid\":\"wow\"}");
    // A running operation is asked about at the URI held in m_uri, not at GetPath(), and without a
    // body. The same Request has just carried the POST, hence the Reset before it is filled again.
    op->m_state = Agent::OP_STATE_RUNNING;
    op->m_uri = "/install/7";
    request.Reset();
    op->BuildGetRequest(request);
    EXPECT_STREQ(request.m_path, "/install/7");
    EXPECT_EQ(request.m_body, nullptr);
    // Not found while running puts the operation back to its start.
    EXPECT_EQ(op->OnNotFound(), Agent::STEP_START);
    EXPECT_EQ(op->m_state, Agent::OP_STATE_START);

    // Two retries are granted; the third call refuses and finishes the operation. From then on
    // Stop and RequestCancel return false, yet m_cancelRequested ends up set.
    EXPECT_TRUE(op->ShouldRetry());
    EXPECT_TRUE(op->ShouldRetry());
    EXPECT_FALSE(op->ShouldRetry());
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
    EXPECT_EQ(op->NextStep(), Agent::STEP_DONE);
    EXPECT_FALSE(op->Stop());
    EXPECT_FALSE(op->RequestCancel());
    EXPECT_TRUE(op->m_cancelRequested);

    // A uid beyond the pattern's limit still gives a whole body: a cut one would not be JSON.
    Agent::IgnoredOperation ignored(std::string(2000, 'u'));
    // This operation is finished from its construction, so the test puts it back to the start
    // state before asking for a request.
    EXPECT_EQ(ignored.m_state, Agent::OP_STATE_FINISHED);
    ignored.m_state = Agent::OP_STATE_START;
    ignored.BuildRequest(request);
    // The body is 8 characters, the 2000 of the uid and 2 more, 2010 in all. It is read by
    // m_bodyLength, so a wrong length shows up as well as wrong text.
    EXPECT_EQ(std::string(static_cast<const char*>(request.m_body), request.m_bodyLength),
              "{\"uid\":\"" + std::string(2000, 'u') + "\"}");
}

TEST_F(GameMessageTest, AnErrorOfAnOperationIsReportedForItsGameAndEndsIt) {
    Scoped<Agent::Operation> op(new ProbeOperation("/probe"));
    Scoped<Agent::OperationMessage> message(new Agent::OperationMessage(op.Get()));
    // The members of error_details land in the same map as error_message, whose text loses the
    // blanks and the newline at both ends. The target is the game's uid, not the operation's key.
    message->ParseError(&m_manager, Reply(R"({"error": 2600, "error_message": "  disk full \n",
                                              "error_details": {"path": "C:/x"}})"));
    EXPECT_EQ(m_listener.m_lastError.m_target, "wow");
    EXPECT_EQ(m_listener.m_lastError.m_code, 2600);
    EXPECT_EQ(m_listener.m_lastError.m_details,
              (std::map<std::string, std::string>{{"error_message", "disk full"}, {"path", "C:/x"}}));
    EXPECT_EQ(op->m_state, Agent::OP_STATE_FINISHED);
}

TEST_F(GameMessageTest, ListedOperationsAndInstallOptions) {
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("wow");
    const size_t initial = game->Operations().size();  // the version check
    Agent::GameData reported("_TEMPORARY_");
    EXPECT_TRUE(game->UpdateOperations(reported, {{"repair", "/repair/1"}}));
    EXPECT_TRUE(game->UpdateOperations(reported, {{"repair", "/repair/1"}}));  // not found again: a new one
    EXPECT_EQ(game->Operations().size(), initial + 2);
    EXPECT_TRUE(m_manager.GetPolicyHandler()->FindPolicy(Agent::HashedKey("wow Ignored")));
    EXPECT_TRUE(m_manager.GetPolicyHandler()->FindPolicy(Agent::HashedKey("game data wow")));

    // In passive mode the game starts without the version check, listed operations are turned
    // down, and no "game data" policy exists for it.
    m_manager.SetPassiveMode(true);
    Scoped<Agent::GameResource> passive = m_manager.GetGameResource("passive");
    EXPECT_FALSE(passive->UpdateOperations(reported, {{"install", "/install/1"}}));
    EXPECT_TRUE(passive->Operations().empty());
    EXPECT_FALSE(m_manager.GetPolicyHandler()->FindPolicy(Agent::HashedKey("game data passive")));

    // Options: a lone expansion level starts nothing; force_interrupt alone starts the install.
    const size_t before = passive->Operations().size();
    passive->ApplyInstallOptions(Reply(R"({"expansionLevel": 3, "force_interrupt": true})"));
    EXPECT_EQ(passive->GetGameData()->m_request->m_expansionLevel, 3);
    EXPECT_EQ(passive->Operations().size(), before);
    // The value is false and an operation is added all the same, even in passive mode, which
    // refused the listed install above.
    passive->ApplyInstallOptions(Reply(R"({"force_interrupt": false})"));
    EXPECT_EQ(passive->Operations().size(), before + 1);
    passive->ApplyInstallOptions(
        Reply(R"({"tome_path": "D:/tome", "tome_torrent": "t", "add_language": "frFR",
                                           "eula": true})"));
    // After a reply with the two tome members the install type is disk, and the single string of
    // add_language has become a list of one.
    const Agent::LocalRequestInfo& info = *passive->GetGameData()->m_request;
    EXPECT_EQ(info.m_tome, "D:/tome");
    EXPECT_EQ(info.m_installType, Agent::INSTALL_TYPE_DISK);
    EXPECT_EQ(info.m_languages, (std::vector<std::string>{"frFR"}));
    EXPECT_TRUE(info.m_eula);

    Agent::ServerData data;
    data.binaries["game"].relative_path = "x.exe";
    EXPECT_EQ(Agent::FindGameBinary(data), nullptr);  // not received yet
    data.received = true;
    ASSERT_NE(Agent::FindGameBinary(data), nullptr);
    EXPECT_EQ(Agent::FindGameBinary(data)->relative_path, "x.exe");
}

// The application reads a game's report on its own thread while the policy thread renews it, field by
// field (progress merges, the game's replies) and whole (the game gone).
class GameDataConcurrencyTest : public IdleManagerTest {};

// Each pass of the reader takes one ServerData and checks that its folder and launch path come
// from the same reply: "/g/5" beside "/g/4/game.exe" would mean a half-renewed report.
TEST_F(GameDataConcurrencyTest, AReportReadWhileThePolicyThreadRenewsItIsWholeAndStaysAsItWasRead) {
    Scoped<Agent::GameResource> game = m_manager.GetGameResource("wow");
    Scoped<Agent::GameMessage> message(new Agent::GameMessage(game.Get()));
    Scoped<Agent::Operation> backfill = game->GetOrCreateOperation(Agent::AGENT_OP_BACKFILL, true);
    std::atomic<bool> started{false}, done{false};
    std::thread application([&] {
        while (!done) {
            const Scoped<Agent::ServerData> data = game->GetGameData()->GetServerData();
            started = true;
            const std::string dir = data->install_dir;
            // Every reply names the folder and its launch path together.
            const Agent::BinaryInfo* binary = Agent::FindGameBinary(*data);
            if (binary && !dir.empty()) {
                EXPECT_EQ(binary->relative_path, dir + "/game.exe");
            }
            // dir is a copy made earlier in the pass, so this comparison fails if the held report
            // was changed in place.
            EXPECT_EQ(data->install_dir, dir);
        }
    });
    while (!started) std::this_thread::yield();
    // The three ways of renewing take turns. For example, 5 is a progress reply, 6 a 404, 7
    // progress again, and 8 a game reply with playable false because 8 % 4 is 0.
    for (int i = 0; i < 300; ++i) {
        const std::string dir = "/g/" + std::to_string(i);
        const std::string folder =
            R"("install_dir": ")" + dir + R"(", "binary_launch_path": ")" + dir + "/game.exe\"";
        if (i % 7 == 6) {
            message->OnNotFound();
        } else if (i % 2) {
            // Set before each progress reply, so that the merge does not depend on the state an
            // earlier one left.
            backfill->m_state = Agent::OP_STATE_RUNNING;
            backfill->ParseProgressReply(200, Reply("{" + folder + ", \"state\": 1001}"));
        } else {
            message->OnReply(200,
                             Reply("{" + folder + R"(, "playable": )" + (i % 4 ? "true" : "false") + "}"));
        }
    }
    // The reader loops until this is set, so it must come before the join or the join would never
    // return.
    done = true;
    application.join();
}

// The text is compared exactly, spaces included. Empty arguments leave out their member, a quote
// inside a value is escaped, and "C:\Games\Wow\" becomes "C:/Games/Wow", without the slash at the
// end.
TEST(InstructionsTextTest, MembersInOrderWithTheDirectoryInSlashes) {
    const struct {
        const char *url, *product, *locale, *region, *dir, *text;
    } cases[] = {
        {"http://p/x", "", "", "", "", R"({ "instructions_patch_url" : "http://p/x" })"},
        {"u", "wow", "", "eu", "C:\\Games\\Wow\\",
         R"({ "instructions_patch_url" : "u", "instructions_product" : "wow", "patch_region_hint" : "eu", )"
         R"("install_dir" : "C:/Games/Wow" })"},
        {"u\"q", "", "frFR", "", "",
         R"({ "instructions_patch_url" : "u\"q", "primary_locale_hint" : "frFR" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Agent::AgentManagerImpl::BuildInstructionsText(c.url, c.product, c.locale, c.region, c.dir),
                  c.text)
            << c.url;
    }
}

}  // namespace
