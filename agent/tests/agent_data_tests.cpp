/*
 * Checks how JSON text from the Agent becomes records, how later replies are merged into them, and
 * how the client's own request bodies are written. Tests turn a literal into an object with Obj,
 * hand it to a reader and check both the result and the output, because readers that fail differ
 * in what they leave behind: the old value, an emptied one or a partly filled one. Merge functions
 * are checked for their answer to whether anything changed. Written bodies are read back by
 * python3, so the writer is not judged by the project's own reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/AgentData.h"
#include "agent/Transport.h"
#include "json/reader.h"
#include "json/writer.h"
#include "testkit/testkit.h"

namespace {

typedef std::vector<std::string> Strings;

// An expectation is used since a fatal assertion cannot return from a function with a result. A
// bad literal thus fails the test and shows its text, but the caller goes on with whatever object
// was left.
json::Object Obj(const std::string& text) {
    json::Object object;
    EXPECT_TRUE(Agent::ParseJsonObject(text, object)) << text;
    return object;
}

// What python3's json makes of a body: json.dumps of json.loads, members in their order.
std::string ReadByPython(const std::string& body) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "body", body);
    // The text travels in a file, so its quotes, backslashes and escapes need no further quoting.
    // json.dumps puts a space after each comma and colon, which is why the expected strings have
    // them, and end='' keeps a newline out of the result.
    testkit::CommandResult run = testkit::Run(
        {testkit::Python(), "-c", "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))), end='')",
         dir / "body"});
    // Text that python3 cannot parse ends the script with a non-zero status, and the failure then
    // shows python's message.
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

// A reply body as the transports leave it.
struct Body : Agent::Response {
    // The buffer gets exactly the size of the text with no NUL added, and a NUL inside the text is
    // copied like any other character. The status keeps its initial value, so parsing is tested on
    // the body alone.
    explicit Body(const std::string& body) {
        m_body.Resize(static_cast<uint32_t>(body.size()));
        if (!body.empty()) std::copy(body.begin(), body.end(), m_body.Data());
    }
};

TEST(AgentDataTest, ScalarAndListReaders) {
    const json::Object o =
        Obj("{\"n\": 5.9, \"neg\": -3, \"huge\": 1e30, \"s\": \"x\", \"b\": true, \"empty\": [], \"mixed\": "
            "[\"a\", 1, \"b\", 2.5],"
            " \"nums\": [1, 2], \"obj\": {}}");
    // Numbers are cut and clamped, not refused: 5.9 becomes 5, -3 becomes 0 and 1e30 becomes the
    // largest 64-bit value. A string or a missing member returns false and leaves the 77 set
    // before the call.
    const struct {
        const char* name;
        bool ok;
        uint64_t value;
    } uints[] = {{"n", true, 5},
                 {"neg", true, 0},
                 {"huge", true, std::numeric_limits<uint64_t>::max()},
                 {"s", false, 77},
                 {"missing", false, 77}};
    for (const auto& c : uints) {
        uint64_t out = 77;
        EXPECT_EQ(Agent::TryGetUInt64(o, c.name, out), c.ok) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }
    int32_t i = 0;
    EXPECT_TRUE(json::TryGet<int>(o, "n", i));
    EXPECT_EQ(i, 5);

    // A missing member or one that is not an array leaves the output as it was, while an empty
    // array succeeds and clears it. In "mixed" each reader takes the elements of its own kind: the
    // strings a and b, the doubles 1 and 2.5, or the integers 1 and 2, where 2.5 is cut.
    const struct {
        const char* name;
        bool ok;
        Strings strings;
        std::vector<double> doubles;
        std::vector<uint64_t> uints;
    } lists[] = {
        {"missing", false, {"kept"}, {-1}, {9}},
        {"obj", false, {"kept"}, {-1}, {9}},
        {"empty", true, {}, {}, {}},
        {"mixed", true, {"a", "b"}, {1, 2.5}, {1, 2}},
    };
    for (const auto& c : lists) {
        Strings strings{"kept"};
        std::vector<double> doubles{-1};
        std::vector<uint64_t> numbers{9};
        EXPECT_EQ(Agent::TryGetStringList(o, c.name, strings), c.ok) << c.name;
        EXPECT_EQ(Agent::TryGetDoubleList(o, c.name, doubles), c.ok) << c.name;
        EXPECT_EQ(Agent::TryGetUInt64List(o, c.name, numbers), c.ok) << c.name;
        EXPECT_EQ(strings, c.strings) << c.name;
        EXPECT_EQ(doubles, c.doubles) << c.name;
        EXPECT_EQ(numbers, c.uints) << c.name;
    }
    // An array without an element of the kind: false and an emptied output.
    Strings strings{"kept"};
    EXPECT_FALSE(Agent::TryGetStringList(o, "nums", strings));
    EXPECT_TRUE(strings.empty());
}

TEST(AgentDataTest, PairMapLinkAndBinaryReaders) {
    const json::Object o =
        Obj("{\"pairs\": [{\"a\": \"x\", \"b\": \"y\"}, {}, {\"c\": 2, \"d\": \"z\"}, \"s\", {\"e\": \"w\"}],"
            " \"nopairs\": [{}, {\"c\": 2}], \"map\": {\"k\": \"1\", \"bad\": 2, \"late\": \"3\"}, \"good\": "
            "{\"k\": \"v\"},"
            " \"wow\": {\"link\": \"/game/wow\"}, \"numlink\": {\"link\": 5}, \"flat\": \"x\","
            " \"binaries\": {\"a\": {\"relative_path\": \"a.exe\", \"launch_arguments\": [\"-x\"]}, \"b\": "
            "5, \"c\": {}},"
            " \"okbinaries\": {\"a\": {\"relative_path_64\": \"a64.exe\"}}}");
    std::vector<std::pair<std::string, std::string>> pairs;
    EXPECT_TRUE(Agent::TryGetPairList(o, "pairs", pairs));
    // An object gives at most one pair, taken from its first member if that is a string. So {"a",
    // "b"} gives only a, {"c": 2, "d": "z"} gives nothing although d is a string, and the empty
    // object and the bare string are skipped.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"e", "w"}}));
    // Finding no pair is a failure that also drops the two pairs left from the call before.
    EXPECT_FALSE(Agent::TryGetPairList(o, "nopairs", pairs));
    EXPECT_TRUE(pairs.empty());

    std::map<std::string, std::string> map{{"old", "x"}};
    // The output is cleared first, so "old" is gone, and reading stops at the first value that is
    // not a string: "k" is stored, "late" is not reached. A caller that gets false may hold part
    // of the map.
    EXPECT_FALSE(Agent::TryGetStringMap(o, "map", map));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", "1"}}));
    EXPECT_TRUE(Agent::TryGetStringMap(o, "good", map));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", "v"}}));
    // Here the member is no object at all, so the output is not even cleared and still holds the
    // one entry from the call before.
    EXPECT_FALSE(Agent::TryGetStringMap(o, "flat", map));
    EXPECT_EQ(map.size(), 1u);

    std::string link = "kept";
    EXPECT_TRUE(Agent::TryGetLink(o, "wow", link));
    EXPECT_EQ(link, "/game/wow");
    // Three ways to have no link: the link is a number, the value around it is no object, and the
    // member is absent. Each must leave the output alone.
    for (const char* name : {"numlink", "flat", "missing"}) {
        link = "kept";
        EXPECT_FALSE(Agent::TryGetLink(o, name, link)) << name;
        EXPECT_EQ(link, "kept");
    }

    std::map<std::string, Agent::BinaryInfo> binaries;
    EXPECT_FALSE(Agent::TryGetBinaries(o, "binaries", binaries));  // "b" is no object: reading stops there
    // The entry read before the bad one stays in the output although the call failed; "c" comes
    // after it and is not read.
    ASSERT_EQ(binaries.size(), 1u);
    EXPECT_EQ(binaries["a"].relative_path, "a.exe");
    EXPECT_EQ(binaries["a"].launch_arguments, Strings{"-x"});
    EXPECT_TRUE(Agent::TryGetBinaries(o, "okbinaries", binaries));
    EXPECT_EQ(binaries["a"].relative_path, "a.exe");  // an existing entry is filled, not replaced
    EXPECT_EQ(binaries["a"].relative_path_64, "a64.exe");
}

TEST(AgentDataTest, ParsedDataAndItsSetters) {
    Agent::ParsedData data;
    // A reply without a body counts as an empty object, not as an error.
    EXPECT_TRUE(data.Parse(Body("")));
    EXPECT_TRUE(data.m_object.Empty());
    EXPECT_TRUE(data.m_keys.empty());
    EXPECT_TRUE(data.Parse(Body("{\"b\": 1, \"a\": {\"x\": [1]}, \"c\": null}")));
    // The keys are kept in the order of the text, not sorted.
    EXPECT_EQ(data.m_keys, (Strings{"b", "a", "c"}));
    for (const char* bad : {"[1]", "5", "{\"a\": 1, \"a\": 2}", "{\"a\": ", "{} x", "{\"a\": \"\\u0041\"}"}) {
        EXPECT_FALSE(data.Parse(Body(bad))) << bad;
        EXPECT_TRUE(data.m_keys.empty()) << bad;
    }
    // The whole body is the text, a NUL inside included.
    EXPECT_FALSE(data.Parse(Body(std::string("{}\0{}", 5))));

    Agent::ParsedData body;
    body.SetString("branch", "ptr");
    body.SetBool("opt_in_feedback", true);
    body.SetString("branch", "beta");
    // Setting "branch" a second time replaces its value and keeps its place; a second key would
    // make the written object one that Parse refuses.
    EXPECT_EQ(body.m_keys, (Strings{"branch", "opt_in_feedback"}));
    std::string text;
    json::Writer(text).Write_i(body.m_object);
    EXPECT_EQ(ReadByPython(text), "{\"branch\": \"beta\", \"opt_in_feedback\": true}");
}

TEST(AgentDataTest, InstallForms) {
    const std::string gameDir =
        "\"game_dir\": {\"required_space\": 1048576.9, \"default\": \"/g\", \"dirname\": \"Wow\", "
        "\"game_dir\": \"/g/Wow\", \"replace_install\": true, \"warning\": 3, \"error\": 4}";
    // A section may be missing, but one that is present must have the right kind. "game_dir" needs
    // a numeric required_space, and "language" needs a list: an empty one passes, one holding only
    // numbers does not, as in the string list reader.
    const struct {
        const char* what;
        std::string form;
        bool ok;
    } cases[] = {
        {"full",
         "{\"eula\": {\"url\": \"u\", \"eula\": true, \"error\": 1}, \"tome_path\": {\"tome_path\": \"/t\", "
         "\"error\": 2}, " +
             gameDir +
             ", \"language\": {\"list\": [\"enUS\", \"deDE\"], \"default\": [\"enUS\"], \"error\": 5}, "
             "\"authentication_key\": {\"url\": [\"k\"], \"authentication_key\": \"K\"}, \"finalized\": "
             "true}",
         true},
        {"no eula", "{" + gameDir + ", \"language\": {\"list\": []}}", true},
        {"eula a string", "{\"eula\": \"yes\"}", false},
        {"no required space", "{\"game_dir\": {\"default\": \"/g\"}}", false},
        {"required space a string", "{\"game_dir\": {\"required_space\": \"5\"}}", false},
        {"list of numbers", "{" + gameDir + ", \"language\": {\"list\": [1, 2]}}", false},
        {"no list", "{" + gameDir + ", \"language\": {}}", false},
        {"empty", "{}", true},
    };
    for (const auto& c : cases) {
        // Each case gets a new form, so a value left by one case cannot hide a failure in the
        // next.
        Agent::InstallForm form;
        EXPECT_EQ(Agent::ParseInstallForm(Obj(c.form), form), c.ok) << c.what;
    }
    // This form is reused by the parses below on purpose, to show which fields a later reading
    // resets and which it leaves.
    Agent::InstallForm form;
    ASSERT_TRUE(Agent::ParseInstallForm(Obj(cases[0].form), form));
    EXPECT_EQ(form.eula.url, "u");
    EXPECT_TRUE(form.eula.eula);
    EXPECT_EQ(form.tome.tome_path, "/t");
    EXPECT_EQ(form.tome.error, 2);
    // The text says 1048576.9; the fraction is cut, not rounded up.
    EXPECT_EQ(form.game_dir.required_space, 1048576u);
    EXPECT_EQ(form.game_dir.default_dir, "/g");
    EXPECT_EQ(form.game_dir.game_dir, "/g/Wow");
    EXPECT_TRUE(form.game_dir.replace_install);
    EXPECT_EQ(form.game_dir.warning, 3);
    EXPECT_EQ(form.language.list, (Strings{"enUS", "deDE"}));
    EXPECT_EQ(form.language.default_languages, Strings{"enUS"});
    EXPECT_EQ(form.language.error, 5);
    EXPECT_EQ(form.authentication_key.url, Strings{"k"});
    EXPECT_EQ(form.authentication_key.authentication_key, "K");
    EXPECT_TRUE(form.finalized);
    // A form without "eula" resets that field; a reading that fails keeps what it read before.
    ASSERT_TRUE(Agent::ParseInstallForm(Obj(cases[1].form), form));
    EXPECT_EQ(form.eula.url, "");
    EXPECT_FALSE(form.eula.eula);
    EXPECT_FALSE(form.finalized);
    EXPECT_FALSE(Agent::ParseInstallForm(Obj("{\"eula\": {\"url\": \"v\"}, \"game_dir\": 5}"), form));
    EXPECT_EQ(form.eula.url, "v");

    // The member must be an object, but an empty one is enough, since every section of a form is
    // optional.
    EXPECT_FALSE(Agent::ReadInstallForm(Obj("{\"form\": 5}"), "form", form));
    EXPECT_TRUE(Agent::ReadInstallForm(Obj("{\"form\": {}}"), "form", form));
}

TEST(AgentDataTest, GameSessions) {
    Agent::Scoped<Agent::GameSession> session;
    // A session needs a numeric pid: a launch path alone, an array in place of the object and a
    // pid written as a string are each refused.
    EXPECT_FALSE(Agent::ReadGameSession(Obj("{\"s\": {\"launch_path\": \"x\"}}"), "s", session));
    EXPECT_FALSE(Agent::ReadGameSession(Obj("{\"s\": [1]}"), "s", session));
    EXPECT_FALSE(Agent::ReadGameSession(Obj("{\"s\": {\"pid\": \"12\"}}"), "s", session));
    // Fatal on failure, because the lines below reach through the handle, which starts without a
    // record.
    ASSERT_TRUE(
        Agent::ReadGameSession(Obj("{\"s\": {\"pid\": 12.7, \"launch_path\": \"/g/Wow\"}}"), "s", session));
    EXPECT_EQ(session->pid, 12);
    EXPECT_EQ(session->launch_path, "/g/Wow");
    EXPECT_EQ(session->launch_arguments, Strings{""});  // no arguments still give one
    Agent::GameSession other;
    ASSERT_TRUE(Agent::ParseGameSession(Obj("{\"pid\": 3, \"launch_arguments\": \"-a -b\"}"), other));
    // The argument text is kept as one element and is not split at the space.
    EXPECT_EQ(other.launch_arguments, Strings{"-a -b"});
}

TEST(AgentDataTest, FirstReadingOfAGame) {
    Agent::ServerData data;
    ASSERT_TRUE(Agent::ParseServerData(Obj("{}"), data));
    EXPECT_EQ(data.update_method, Agent::UPDATE_METHOD_NONE);
    EXPECT_EQ(data.local_version, "0.0.0.0");
    ASSERT_EQ(data.binaries.size(), 1u);
    EXPECT_EQ(data.binaries.at(""), Agent::BinaryInfo());

    // Only the two exact texts are known, as 0 and 1. Case matters: "Patch On Demand" gets 2 like
    // any other text.
    const struct {
        const char* method;
        int32_t value;
    } methods[] = {{"patch on demand", 0}, {"client update", 1}, {"Patch On Demand", 2}, {"other", 2}};
    for (const auto& c : methods) {
        Agent::ServerData fresh;
        Agent::ParseServerData(Obj(std::string("{\"update_method\": \"") + c.method + "\"}"), fresh);
        EXPECT_EQ(fresh.update_method, c.value) << c.method;
    }

    Agent::ServerData game;
    ASSERT_TRUE(Agent::ParseServerData(
        Obj("{\"install_dir\": \"/g\", \"local_version\": \"1.2\", \"current_version\": \"1.3\", "
            "\"selected_locale\": "
            "\"deDE\", \"supports_multibox\": true, \"display_locales\": [\"deDE\", 5], "
            "\"installed_locales\": [], "
            "\"playable\": true, \"needs_rebase\": true, \"last_played\": 1700000000, "
            "\"background_download_available\": true,"
            " \"background_download_complete\": true, \"update_progress\": 0.5, \"download_complete\": true, "
            "\"patch_application_complete\": true, \"branch\": \"ptr\", \"update_method\": \"client "
            "update\", "
            "\"binaries\": {\"\": {\"relative_path\": \"lost\"}, \"x64\": {\"relative_path\": \"W64.exe\"}}, "
            "\"binary_launch_path\": \"Wow.exe\", \"launch_arguments\": [\"-launch\"], \"installed\": false, "
            "\"playable2\": 1}"),
        game));
    EXPECT_EQ(game.install_dir, "/g");
    EXPECT_EQ(game.current_version, "1.3");
    EXPECT_TRUE(game.supports_multibox);
    // The 5 among the locales is skipped without failing the reading.
    EXPECT_EQ(game.display_locales, Strings{"deDE"});
    EXPECT_TRUE(game.playable && game.needs_rebase && game.download_complete &&
                game.patch_application_complete);
    EXPECT_TRUE(game.background_download_available && game.background_download_complete);
    EXPECT_EQ(game.last_played, 1700000000u);
    EXPECT_EQ(game.update_progress, 0.5);
    EXPECT_EQ(game.branch, "ptr");
    EXPECT_EQ(game.update_method, 1);
    EXPECT_FALSE(game.installed);
    // A successful parse does not set this flag itself, so it still has its initial value here.
    EXPECT_FALSE(game.received);
    ASSERT_EQ(game.binaries.size(), 2u);
    // The default entry comes from the top-level launch members and wins over an entry of the same
    // name in "binaries", so "lost" is gone. The named x64 entry is kept beside it.
    EXPECT_EQ(game.binaries.at("").relative_path, "Wow.exe");
    EXPECT_EQ(game.binaries.at("").launch_arguments, Strings{"-launch"});
    EXPECT_EQ(game.binaries.at("x64").relative_path, "W64.exe");
}

TEST(AgentDataTest, MergingAGame) {
    Agent::ServerData kept;
    Agent::ParseServerData(Obj("{\"install_dir\": \"/g\", \"binary_launch_path\": \"Wow.exe\"}"), kept);
    // Copied to show that a merge without launch members leaves the map exactly as it was.
    const std::map<std::string, Agent::BinaryInfo> binaries = kept.binaries;
    // False means that nothing changed, not that the text was bad: an unknown member is ignored,
    // an equal value is no change, and "yes" is not a boolean and is skipped.
    EXPECT_FALSE(Agent::MergeServerData(
        Obj("{\"unknown\": 1, \"install_dir\": \"/g\", \"playable\": \"yes\"}"), kept));
    EXPECT_TRUE(Agent::MergeServerData(Obj("{\"playable\": true}"), kept));
    EXPECT_TRUE(kept.playable);
    EXPECT_EQ(kept.install_dir, "/g");
    EXPECT_EQ(kept.binaries, binaries);
    // The launch path is present again with its old value. The entry built from it equals the kept
    // one, so this is no change either.
    EXPECT_FALSE(
        Agent::MergeServerData(Obj("{\"playable\": true, \"binary_launch_path\": \"Wow.exe\"}"), kept));

    // A differing update-method text counts as another text, 2.
    EXPECT_TRUE(Agent::MergeServerData(Obj("{\"update_method\": \"client update\"}"), kept));
    // The two texts differ only in case, yet the value goes from 1 to 2 and so counts as a change.
    // The number below is not a text and leaves the 2 in place.
    EXPECT_TRUE(Agent::MergeServerData(Obj("{\"update_method\": \"Client Update\"}"), kept));
    EXPECT_EQ(kept.update_method, 2);
    EXPECT_FALSE(Agent::MergeServerData(Obj("{\"update_method\": 1}"), kept));

    // NaN never equals itself, so it always counts as a change.
    Agent::ServerData nan;
    nan.update_progress = std::nan("");
    json::Object o;
    // JSON text cannot express NaN, so the value is put into the object by hand.
    o["update_progress"] = json::Number(std::nan(""));
    EXPECT_TRUE(Agent::MergeServerData(o, nan));
    EXPECT_TRUE(Agent::MergeServerData(o, nan));

    // One launch member gives a new default entry; the map is replaced as a whole.
    EXPECT_TRUE(Agent::MergeServerData(Obj("{\"binary_launch_path64\": \"W64.exe\"}"), kept));
    ASSERT_EQ(kept.binaries.size(), 1u);
    // The earlier "Wow.exe" is lost: the new entry holds only what this reply carried. A reply
    // that changes one launch member has to repeat the others to keep them.
    EXPECT_EQ(kept.binaries.at("").relative_path, "");
    EXPECT_EQ(kept.binaries.at("").relative_path_64, "W64.exe");
    EXPECT_TRUE(Agent::MergeServerData(Obj("{\"binaries\": {\"x\": {}}}"), kept));
    // The two entries are "x", valid although its object is empty, and the default one.
    EXPECT_EQ(kept.binaries.size(), 2u);
    EXPECT_FALSE(kept.installed);
}

TEST(AgentDataTest, MergingProgress) {
    Agent::InstallProgressInfo kept;
    EXPECT_TRUE(Agent::MergeInstallProgress(
        Obj("{\"state\": 1001, \"error\": 2100, \"error_details\": {\"path\": \"/g\"}, \"progress\": 0.25, "
            "\"playable_progress\": 0.5, \"time_playable\": 10, \"time_complete\": 20, \"download_rate\": "
            "300, "
            "\"download_remaining\": 4000, \"error_message\": \"m\", \"thresholds\": [0.1, 0.9], \"paused\": "
            "true, "
            "\"update_applied\": true, \"critical_update\": true, \"size\": 5000, \"download_total\": [1, "
            "2], "
            "\"download_current\": [1], \"update_total\": [3], \"update_current\": [2]}"),
        kept));
    EXPECT_EQ(kept.state, 1001);
    EXPECT_EQ(kept.error, 2100);
    // This field holds the error from before the latest merge. Through this test it goes from 0 to
    // 2100, when the error returns to 0, and back to 0 at the next merge.
    EXPECT_EQ(kept.previous_error, 0);
    EXPECT_EQ(kept.error_details.at("path"), "/g");
    EXPECT_EQ(kept.download_remaining, 4000u);
    EXPECT_EQ(kept.thresholds, (std::vector<double>{0.1, 0.9}));
    EXPECT_EQ(kept.download_total, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(kept.paused && kept.update_applied && kept.critical_update);

    // Details of the wrong kind leave the kept ones even when the error changed.
    EXPECT_TRUE(Agent::MergeInstallProgress(Obj("{\"error\": 0, \"error_details\": {\"path\": 5}}"), kept));
    EXPECT_EQ(kept.error_details.at("path"), "/g");
    EXPECT_EQ(kept.previous_error, 2100);
    // Equal values give false although previous_error moves from 2100 to 0 in this call, so that
    // move is not reported as a change. It happens even though the reply names no error.
    EXPECT_FALSE(Agent::MergeInstallProgress(Obj("{\"state\": 1001, \"thresholds\": [0.1, 0.9]}"), kept));
    EXPECT_EQ(kept.previous_error, 0);
    // Lists are compared as a whole, so one that only became shorter is a change, as is one that
    // grew.
    EXPECT_TRUE(Agent::MergeInstallProgress(Obj("{\"thresholds\": [0.1]}"), kept));
    EXPECT_TRUE(Agent::MergeInstallProgress(Obj("{\"update_current\": [2, 3]}"), kept));
}

TEST(AgentDataTest, BodiesTheClientWrites) {
    Agent::LocalRequestInfo fresh;
    Agent::LocalRequestInfo full;
    // The backslashes and quotes here, and the newline and tab in the key below, check that the
    // writer escapes what JSON does not allow bare in a string.
    full.m_gameDir = "C:\\Games\\\"Wow\"";
    full.m_eula = true;
    full.m_primaryLanguage = "enUS";
    full.m_languages = {"enUS", "deDE"};
    full.m_selectedLocaleAudio = "deDE";
    full.m_selectedLocale = "frFR";
    full.m_shortcut = "all";
    full.m_authenticationKey = "key\n\t";
    full.m_finalized = true;
    full.m_installType = Agent::INSTALL_TYPE_DISK;
    full.m_tome = "/mnt/disc";
    Agent::LocalRequestInfo noPrimary;
    // Languages without a primary language are not written at all, and an install type of 7 adds
    // neither of the two tome members, so the answer is an empty object.
    noPrimary.m_languages = {"deDE"};
    noPrimary.m_installType = 7;
    const struct {
        const Agent::LocalRequestInfo* info;
        const char* json;
    } answers[] = {
        {&fresh, "{\"tome_torrent\": \"\"}"},
        {&full,
         "{\"game_dir\": \"C:\\\\Games\\\\\\\"Wow\\\"\", \"eula\": true, \"language\": [\"enUS\", \"deDE\"], "
         "\"selected_locale_audio\": \"deDE\", \"selected_locale\": \"frFR\", \"shortcut\": \"all\", "
         "\"authentication_key\": \"key\\n\\t\", \"finalized\": true, \"tome_path\": \"/mnt/disc\"}"},
        {&noPrimary, "{}"},
    };
    for (const auto& c : answers) {
        // Old content in the output must be replaced: text left in front would make the result
        // invalid JSON.
        std::string out = "old";
        Agent::WriteInstallFormAnswer(out, *c.info);
        EXPECT_EQ(ReadByPython(out), c.json) << out;
    }

    std::string out;
    // With a URL the body holds that one member. The second text is not even parsed, as "ignored"
    // is no JSON and yet does not throw.
    Agent::WriteRegisterBody(out, "http://patch/instructions", "ignored", false, "wow");
    EXPECT_EQ(ReadByPython(out), "{\"instructions_url\": \"http://patch/instructions\"}");
    // Without a URL the given object is sent on, and the flag puts the uid into it. An existing
    // uid is overwritten in its place, and a missing one, as in the next call, is added at the
    // end.
    Agent::WriteRegisterBody(out, "", "{\"uid\": \"old\", \"patch_url\": \"p\"}", true, "wow \"x\"");
    EXPECT_EQ(ReadByPython(out), "{\"uid\": \"wow \\\"x\\\"\", \"patch_url\": \"p\"}");
    Agent::WriteRegisterBody(out, "", "{\"patch_url\": \"p\"}", true, "wow");
    EXPECT_EQ(ReadByPython(out), "{\"patch_url\": \"p\", \"uid\": \"wow\"}");
    // Text that is not a whole JSON object throws instead of returning an error, also when no uid
    // is to be set, so callers have to expect the exception.
    EXPECT_THROW(Agent::WriteRegisterBody(out, "", "[1]", true, "wow"), json::Exception);
    EXPECT_THROW(Agent::WriteRegisterBody(out, "", "{\"a\":", false, ""), json::Exception);
}

TEST(AgentDataTest, OperationNamesAndClientUids) {
    // "install" and "update" share one type. Names are compared exactly, so "Install" is ignored
    // like an unknown name.
    const struct {
        const char* name;
        Agent::AgentOpType type;
    } names[] = {{"install", Agent::AGENT_OP_INSTALL},   {"update", Agent::AGENT_OP_INSTALL},
                 {"version", Agent::AGENT_OP_VERSION},   {"gamesession", Agent::AGENT_OP_GAMESESSION},
                 {"backfill", Agent::AGENT_OP_BACKFILL}, {"createshortcut", Agent::AGENT_OP_CREATESHORTCUT},
                 {"Install", Agent::AGENT_OP_IGNORED},   {"", Agent::AGENT_OP_IGNORED}};
    for (const auto& c : names) EXPECT_EQ(Agent::OpTypeFromName(c.name), c.type) << c.name;
    EXPECT_TRUE(Agent::IsClientUid("lumenhall"));
    EXPECT_TRUE(Agent::IsClientUid("client"));
    EXPECT_FALSE(Agent::IsClientUid("wow"));

    // A listener that overrides nothing takes every callback; a Scoped keeps a record alive.
    struct Silent : Agent::AgentListener {};
    // This compiles only while every callback has a default body; a pure virtual one would make
    // the type abstract.
    Silent listener;
    Agent::Scoped<Agent::InstallProgressInfo> info = Agent::MakeScoped<Agent::InstallProgressInfo>();
    listener.OnInstallProgress("wow", info);
    listener.OnError(Agent::AgentErrorData());
    Agent::Scoped<Agent::InstallProgressInfo> copy = info;
    EXPECT_EQ(info->RefCount(), 2);
    // Gives up only this handle's reference: the count falls from 2 to 1 and the record stays
    // reachable through the copy.
    info.Reset();
    EXPECT_EQ(copy->RefCount(), 1);
    EXPECT_EQ(Agent::AgentErrorData().m_target, "__system__");
}

}  // namespace
