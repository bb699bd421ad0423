/*
 * Checks how AgentManager installs and launches a client, with a scripted fake client playing the
 * Agent. In the install tests the script answers the registered context with a form, records the
 * requests that come back, and reports acceptance once one is finalized. That script (m_prepare,
 * m_form, m_onSend) is set before Make and InstallClient, because InstallClient waits for its
 * answers. The launch tests compare the arguments recorded by a real executable, signed or
 * unsigned, or those handed to the fake client. The form rules are tested on a bare context with
 * no manager.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "GuiController.h"
#include "RecordedArguments.h"
#include "Settings.h"
#include "agent_manager_fakes.h"
#include "base/Process.h"
#include "testkit/code_signing.h"
#include "testkit/testkit.h"

namespace agent_manager_test {
namespace {

namespace fs = std::filesystem;
using Bootstrapper::AgentManager;
using Context = AgentManager::SimpleInstallContext;

// Leaves at most the folder open: the language is "enUS" and the EULA already true, so a case that
// needs either of them open has to clear it itself. An empty gameDir leaves the request to build a
// folder from defaultDir and dirname.
Scoped<Agent::InstallForm> Form(const std::string& gameDir, const std::string& defaultDir,
                                const std::string& dirname, int32_t error = 0) {
    auto form = Agent::MakeScoped<Agent::InstallForm>();
    form->game_dir.game_dir = gameDir;
    form->game_dir.default_dir = defaultDir;
    form->game_dir.dirname = dirname;
    form->game_dir.error = error;
    form->game_dir.required_space = 1234;
    form->language.language = {"enUS"};
    form->eula.eula = true;
    return form;
}

// Turns the outcome into one number: 0 when InstallClient returns, otherwise the exception's code.
// Code 1000 means the Agent's own code is the interesting one, and it is shifted by 100000 to keep
// the two kinds apart: Agent error 2150 comes back as 102150.
uint32_t InstallThrown(AgentManager& manager, Bootstrapper::BootstrapController* controller,
                       const std::string& installPath = "", const std::string& tomePath = "") {
    try {
        manager.InstallClient(controller, "http://eu.patch.test:1119/patch", "Oxa", "enUS", "eu", false,
                              installPath, tomePath);
    } catch (const Bootstrapper::BootstrapperException& e) {
        return e.m_code == 1000 ? 100000 + e.m_agentCode : e.m_code;
    }
    return 0;
}

// The Agent's side of one install: the form once the context is registered, acceptance and completion
// once a finalized request arrives. Sends are stamped with the fake clock.
class InstallDialogueTest : public AgentManagerTest {
protected:
    void SetUp() override {
        // Stored here and not run, so a test can still replace m_form, m_onSend or the whole
        // script before it calls Make.
        m_prepare = [this](FakeClient& client) {
            client.reactions["RegisterInstallContext"] = [this, &client] {
                Agent::InstallContext* context = client.context;
                // m_form is read when the context registers, not when the script is set up, so a
                // test's own form is picked up. The closure below holds its own handle, which
                // keeps the form alive until it is delivered.
                Scoped<Agent::InstallForm> form = m_form;
                Later([context, form] { context->OnInstallForm(form); });
            };
            client.onSend = [this, &client](const SentRequest& sent) {
                // The time is stored before the test's hook runs, so inside m_onSend the size of
                // m_sendTimes is the number of the current send, counted from 1.
                m_sendTimes.push_back(m_now.load());
                if (m_onSend) m_onSend(sent);
                // A finalized request may be sent more than once; m_accepted makes sure that
                // acceptance and completion are reported for the first one only.
                if (!sent.finalized || m_accepted) return;
                m_accepted = true;
                Agent::InstallContext* context = client.context;
                // Acceptance comes before completion within one deferred step, so the manager sees
                // them in that order and neither is raised inside the send itself.
                Later([context, &client] {
                    context->OnInstallAccepted();
                    client.Raise(
                        [](Agent::AgentListener* l) { l->OnClientInstallComplete("lumenhall", "1.0"); });
                });
            };
        };
    }

    // No folder yet, only a place and a name for it, so the first request proposes
    // "C:\\Games\\Lumenhall" and no install screen is needed.
    Scoped<Agent::InstallForm> m_form = Form("", "C:\\Games\\", "Lumenhall");
    std::function<void(const SentRequest&)> m_onSend;
    std::vector<int64_t> m_sendTimes;
    bool m_accepted = false;
};

// Each case opens one gap in an otherwise answered form and checks what ApplyInstallForm puts into
// the request. The result says whether the form left something open that the request now answers,
// not whether a value in the request changed: "folder kept" is true although the request keeps
// "/mine".
TEST(InstallFormTest, FillsWhatTheFormLeavesOpen) {
    const struct {
        const char* name;
        std::function<void(Agent::InstallForm&)> form;
        std::function<void(Context&)> before;
        bool changed;
        std::string gameDir, primary;
        std::vector<std::string> languages;
        bool eula;
        int32_t installType;
        std::string tome;
    } cases[] = {
        {"folder with separator",
         [](Agent::InstallForm& f) { f.game_dir.default_dir = "C:\\Games\\"; },
         {},
         true,
         "C:\\Games\\Client",
         "",
         {},
         false,
         1,
         "T"},
        {"folder without separator",
         [](Agent::InstallForm& f) { f.game_dir.default_dir = "C:\\Games"; },
         {},
         true,
         "C:\\Games\\Client",
         "",
         {},
         false,
         1,
         "T"},
        {"posix folder",
         [](Agent::InstallForm& f) { f.game_dir.default_dir = "/home/u/Games"; },
         {},
         true,
         "/home/u/Games/Client",
         "",
         {},
         false,
         1,
         "T"},
        {"folder kept",
         [](Agent::InstallForm& f) { f.game_dir.default_dir = "/g"; },
         [](Context& c) { c.SetInstallLocation("/mine"); },
         true,
         "/mine",
         "",
         {},
         false,
         1,
         "T"},
        {"form has a folder",
         [](Agent::InstallForm& f) { f.game_dir.game_dir = "/agent/dir"; },
         {},
         false,
         "",
         "",
         {},
         false,
         1,
         "T"},
        {"default languages",
         [](Agent::InstallForm& f) {
             // The folder is given so that it cannot be the cause of the result; only the
             // languages are open. With none chosen, both defaults are taken over and the first of
             // them, "deDE", becomes the primary language.
             f.game_dir.game_dir = "/d";
             f.language.language.clear();
             f.language.default_languages = {"deDE", "frFR"};
         },
         {},
         true,
         "",
         "deDE",
         {"deDE", "frFR"},
         false,
         1,
         "T"},
        {"own languages kept",
         [](Agent::InstallForm& f) {
             // The same gap, but the context already has "enUS": the form's default "deDE" is not
             // added, and the result is still true because the request can fill the gap.
             f.game_dir.game_dir = "/d";
             f.language.language.clear();
             f.language.default_languages = {"deDE"};
         },
         [](Context& c) { c.AddLanguage("enUS"); },
         true,
         "",
         "enUS",
         {"enUS"},
         false,
         1,
         "T"},
        {"no languages at all",
         [](Agent::InstallForm& f) {
             // Neither chosen nor default languages exist, so there is nothing to answer with: the
             // request's languages stay empty and the result is false.
             f.game_dir.game_dir = "/d";
             f.language.language.clear();
         },
         {},
         false,
         "",
         "",
         {},
         false,
         1,
         "T"},
        {"eula",
         [](Agent::InstallForm& f) {
             // A form whose EULA is still open is answered with m_eula set. When the form already
             // says true, as in the other cases, the request's flag stays false.
             f.game_dir.game_dir = "/d";
             f.eula.eula = false;
         },
         {},
         true,
         "",
         "",
         {},
         true,
         1,
         "T"},
        {"torrent",
         [](Agent::InstallForm& f) {
             // A torrent named by the form replaces the context's own tome "T" and switches the
             // install type from 1 to 0, yet this does not count as a change, so the result is
             // false.
             f.game_dir.game_dir = "/d";
             f.tome.tome_torrent = "magnet";
         },
         {},
         false,
         "",
         "",
         {},
         false,
         0,
         "magnet"},
    };
    for (const auto& c : cases) {
        Context context(
            nullptr, nullptr, "lumenhall", "u", "p", "enUS", "eu", "T", [] { return int64_t(0); },
            [](Quillmar::Lock::Event& e, uint32_t ms) { return e.Wait(ms); });
        // Cases without a preparation hold an empty function, and calling one would throw
        // std::bad_function_call.
        if (c.before) c.before(context);
        // The base form has no folder and no default directory, only the name "Client"; the case's
        // function fills in or clears the rest. A separator is added only where default_dir lacks
        // one, in the style of that path: "C:\\Games" gives "C:\\Games\\Client", "/home/u/Games"
        // gives "/home/u/Games/Client".
        Scoped<Agent::InstallForm> form = Form("", "", "Client");
        c.form(*form);
        EXPECT_EQ(context.ApplyInstallForm(*form), c.changed) << c.name;
        Scoped<Agent::LocalRequestInfo> request = context.Request();
        EXPECT_EQ(request->m_gameDir, c.gameDir) << c.name;
        EXPECT_EQ(request->m_primaryLanguage, c.primary) << c.name;
        EXPECT_EQ(request->m_languages, c.languages) << c.name;
        EXPECT_EQ(request->m_eula, c.eula) << c.name;
        EXPECT_EQ(request->m_installType, c.installType) << c.name;
        EXPECT_EQ(request->m_tome, c.tome) << c.name;
        EXPECT_EQ(request->m_shortcut, "all") << c.name;
    }
}

// A usable folder is absolute, either from "/" or from a drive letter followed by a slash of
// either kind. "C:Games" is refused because it depends on the drive's current directory, and "."
// or ".." as a component and control characters are refused as well.
TEST(InstallFormTest, CommandLineFolders) {
    const struct {
        const char* path;
        bool usable;
    } cases[] = {
        {"/opt/games/Lumenhall", true},
        {"C:\\Games\\Lumenhall", true},
        {"d:/x", true},
        {"", false},
        {"Games/Lumenhall", false},
        {"C:Games", false},
        {"/opt/../etc", false},
        {"C:\\a\\..\\b", false},
        {"/a/./b", false},
        {"/a\nb", false},
        {"/a\tb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Bootstrapper::IsUsableInstallFolder(c.path), c.usable) << c.path;
    EXPECT_FALSE(Bootstrapper::IsUsableInstallFolder("/" + std::string(5000, 'a')));
    // The lengths include the leading slash: 1 + 1999 is 2000 bytes and refused, while 1 + 1022 is
    // 1023, the longest path accepted.
    EXPECT_FALSE(Bootstrapper::IsUsableInstallFolder("/" + std::string(1999, 'a')));
    EXPECT_TRUE(Bootstrapper::IsUsableInstallFolder("/" + std::string(1022, 'a')));
}

// Paths and languages are compared without regard to case, so a second spelling of the same value
// leaves the first one in place: "/games/CLIENT" does not replace "/Games/Client", and "ENUS" is
// not added beside "enUS".
TEST(InstallFormTest, SettersChangeOnlyWhatDiffers) {
    Context context(
        nullptr, nullptr, "lumenhall", "u", "p", "enUS", "eu", "", [] { return int64_t(0); },
        [](Quillmar::Lock::Event& e, uint32_t ms) { return e.Wait(ms); });
    context.SetInstallLocation("/Games/Client");
    context.SetShortcuts(true);  // "all" already
    context.SetInstallLocation("/games/CLIENT");
    EXPECT_EQ(context.Request()->m_gameDir, "/Games/Client");
    context.SetShortcuts(false);
    EXPECT_EQ(context.Request()->m_shortcut, "none");
    context.AddLanguage("enUS");
    context.AddLanguage("ENUS");
    EXPECT_EQ(context.Request()->m_languages, std::vector<std::string>{"enUS"});
    // The context was built with an empty tome, which makes it a torrent install.
    EXPECT_EQ(context.GetInstallType(), Agent::INSTALL_TYPE_TORRENT);
}

TEST_F(InstallDialogueTest, TheUsersFormIsResentEveryFiveSecondsUntilInstallIsPressed) {
    m_onSend = [this](const SentRequest&) {
        // The test for exactly 4 presses Install once. The three sends before it and the fourth
        // itself are not finalized, so the finalized request is the fifth at the earliest.
        if (m_sendTimes.size() == 4) Later([this] { m_manager->FinishInstallConfiguration(); });
    };
    AgentManager& manager = Make();
    ASSERT_EQ(InstallThrown(manager, &m_controller), 0u);
    const std::vector<SentRequest> sent = m_client->Sent();
    // An assertion that stops the test, since the checks below index the sends and their times up
    // to the fourth.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0].gameDir, "C:\\Games\\Lumenhall");
    EXPECT_EQ(sent[0].languages, std::vector<std::string>{"enUS"});
    EXPECT_EQ(sent[0].primaryLanguage, "enUS");
    // Every request but the last must be unfinalized, so this also fails if the finalized request
    // is repeated.
    for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_FALSE(sent[i].finalized) << i;
    EXPECT_TRUE(sent.back().finalized);
    // The first resend counts from the start of the wait, the later ones from the resend before.
    for (size_t i = 2; i < 4; ++i) {
        // Times are in nanoseconds: at least 5 s between two resends, with 0.2 s of slack for the
        // steps in which the wait advances the clock.
        EXPECT_GE(m_sendTimes[i] - m_sendTimes[i - 1], 5000000000) << i;
        EXPECT_LE(m_sendTimes[i] - m_sendTimes[i - 1], 5200000000) << i;
    }
    EXPECT_EQ(m_controller.postedUiState, Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_INSTALLCLIENT_WEB"));
    EXPECT_EQ(manager.InstallMode(), 2);
    // The form named no folder of its own, so the default was used without opening the install
    // screen.
    EXPECT_TRUE(m_controller.Screens().empty());
    EXPECT_TRUE(manager.HasInstallContext());
    EXPECT_TRUE(m_log.Has("Waiting for user to finish installation configuration."));

    // The manager still holds the context of the first install; a second InstallClient on it fails
    // with the Agent code 2600 instead of starting another dialogue.
    EXPECT_EQ(InstallThrown(manager, &m_controller), 102600u);
}

// A form that already names a folder opens the install screen with the form's values, its error
// code included. What the user then sets replaces the form's folder in the finalized request, and
// a tome path makes this a disc install: type 1, mode 1 and the disc's progress zone.
TEST_F(InstallDialogueTest, AFormWithAFolderGoesToTheInstallScreen) {
    m_form = Form("D:\\Lumenhall", "D:\\", "Lumenhall", 7);
    m_onSend = [this](const SentRequest&) {
        if (m_sendTimes.size() == 1)
            Later([this] {
                // The choices are set before the configuration is finished, because finishing
                // finalizes the request and the Agent accepts the first finalized one it gets.
                m_manager->SetInstallLocation("E:\\Lumenhall");
                m_manager->SetShortcuts(false);
                m_manager->FinishInstallConfiguration();
            });
    };
    AgentManager& manager = Make();
    ASSERT_EQ(InstallThrown(manager, &m_controller, "", "/media/SetupWin.grv"), 0u);
    const std::vector<Bootstrapper::InstallLocationInfo> screens = m_controller.Screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].gameDir, "D:\\Lumenhall");
    // Built from default_dir and dirname, "D:\\" plus "Lumenhall"; it equals gameDir here only
    // because the form names that same folder.
    EXPECT_EQ(screens[0].defaultGameDir, "D:\\Lumenhall");
    EXPECT_EQ(screens[0].dirName, "Lumenhall");
    EXPECT_EQ(screens[0].requiredSpace, 1234u);
    EXPECT_EQ(screens[0].error, 7u);
    const std::vector<SentRequest> sent = m_client->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().gameDir, "E:\\Lumenhall");
    EXPECT_EQ(sent.back().shortcut, "none");
    EXPECT_EQ(sent.back().installType, 1);
    EXPECT_EQ(sent.back().tome, "/media/SetupWin.grv");
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_INSTALLCLIENT_DISC"));
    EXPECT_EQ(manager.InstallMode(), 1);

    // The client installed from a disc is updated in the disc's zone.
    m_client->reactions["InstallGame"] = [this] {
        // UpdateClient waits for the Agent to report the end of the operation, so InstallGame has
        // to be answered.
        Later([this] {
            m_client->Raise([](Agent::AgentListener* l) { l->OnInstallComplete("lumenhall", false); });
        });
    };
    manager.UpdateClient(&m_controller);
    EXPECT_TRUE(m_log.Has("Tracking agent progress for zone: ZONE_UPDATECLIENT_DISC"));
    EXPECT_EQ(m_client->Calls().back(), "InstallGame lumenhall exclusive");
}

// A folder from the command line skips the user's step: no install screen appears, and the
// shortcut setting becomes "none", whereas a context starts with "all".
TEST_F(InstallDialogueTest, ACommandLineFolderFinalizesAtOnceUnlessTheAgentRejectsIt) {
    // Accepted: the first request carries the folder, the shortcut choice and "finalized".
    m_form = Form("/opt/Lumenhall", "/opt", "Lumenhall");
    AgentManager& manager = Make();
    ASSERT_EQ(InstallThrown(manager, &m_controller, "/opt/Lumenhall"), 0u);
    // The form, which says "not finalized", may have it sent once more.
    std::vector<SentRequest> sent = m_client->Sent();
    ASSERT_GE(sent.size(), 1u);
    for (const SentRequest& request : sent) {
        EXPECT_EQ(request.gameDir, "/opt/Lumenhall");
        EXPECT_EQ(request.shortcut, "none");
        EXPECT_TRUE(request.finalized);
    }
    EXPECT_TRUE(m_controller.Screens().empty());
}

// The first request is finalized and is answered with a form carrying error 3. That opens the
// install screen and takes back the finalization, so the second request is not finalized and the
// user has to confirm.
TEST_F(InstallDialogueTest, AFolderTheAgentRejectsGoesToTheInstallScreen) {
    Scoped<Agent::InstallForm> rejecting = Form("/readonly/Lumenhall", "/readonly", "Lumenhall", 3);
    // Replaces the usual script entirely. No form follows the registration, so the first send also
    // shows that a command-line folder is sent without waiting for one. The script goes by send
    // number: form, then Install pressed, then acceptance of the next finalized request.
    m_prepare = [this, rejecting](FakeClient& client) {
        client.onSend = [this, rejecting, &client](const SentRequest& request) {
            Agent::InstallContext* context = client.context;
            m_sendTimes.push_back(m_now.load());
            if (m_sendTimes.size() == 1) {
                Later([context, rejecting] { context->OnInstallForm(rejecting); });
            } else if (!request.finalized && m_sendTimes.size() == 2) {
                Later([this] { m_manager->FinishInstallConfiguration(); });
            } else if (request.finalized && !m_accepted) {
                m_accepted = true;
                Later([context, &client] {
                    context->OnInstallAccepted();
                    client.Raise(
                        [](Agent::AgentListener* l) { l->OnClientInstallComplete("lumenhall", "1.0"); });
                });
            }
        };
    };
    AgentManager& manager = Make();
    ASSERT_EQ(InstallThrown(manager, &m_controller, "/readonly/Lumenhall"), 0u);
    const std::vector<Bootstrapper::InstallLocationInfo> screens = m_controller.Screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].error, 3u);
    const std::vector<SentRequest> sent = m_client->Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_TRUE(sent[0].finalized);
    EXPECT_FALSE(sent[1].finalized);
    EXPECT_TRUE(sent.back().finalized);
    // Confirming without choosing another folder sends the command line's folder again.
    EXPECT_EQ(sent.back().gameDir, "/readonly/Lumenhall");
}

// A folder from the command line that cannot be used (a relative one; one longer than a path may be,
// which used to arrive cut to another folder) is refused with its line and the install screen decides.
class RefusedFolderTest : public InstallDialogueTest, public ::testing::WithParamInterface<std::string> {};

// The parameter "long" stands for a 2000-byte path; other parameters are used as the folder
// itself.
TEST_P(RefusedFolderTest, ARefusedCommandLineFolderLeavesTheChoiceToTheUser) {
    const std::string folder = GetParam() == "long" ? "/" + std::string(1999, 'a') : GetParam();
    m_form = Form("/home/u/Games/Lumenhall", "/home/u/Games", "Lumenhall");
    m_onSend = [](const SentRequest&) {};
    // The earlier script is copied into the closure, because calling m_prepare by name from inside
    // would call this function again. It runs first, so that its send handler stays and only its
    // registration answer is replaced below.
    m_prepare = [this, prepare = m_prepare](FakeClient& client) {
        prepare(client);
        client.reactions["RegisterInstallContext"] = [this, &client] {
            Agent::InstallContext* context = client.context;
            Scoped<Agent::InstallForm> form = m_form;
            // The form and the press of Install come in one step, so the form is known by the time
            // the configuration is finished.
            Later([this, context, form] {
                context->OnInstallForm(form);
                m_manager->FinishInstallConfiguration();
            });
        };
    };
    AgentManager& manager = Make();
    ASSERT_EQ(InstallThrown(manager, &m_controller, folder), 0u);
    const std::string line = "Install folder from the command line refused: '" + folder + "'";
    // Only a path over the limit gets the reason appended; "../../etc" is refused with the plain
    // line.
    EXPECT_TRUE(m_log.Has(folder.size() == 2000 ? line + " (2000 bytes, longer than the path limit of 1023)" : line))
        << m_log.Lines().back().substr(0, 200);
    ASSERT_EQ(m_controller.Screens().size(), 1u);
    EXPECT_EQ(m_controller.Screens()[0].gameDir, "/home/u/Games/Lumenhall");
    // The refused folder must not reach the Agent. The form has a folder and the user chose no
    // other, so the request leaves its own folder empty.
    for (const SentRequest& request : m_client->Sent()) EXPECT_EQ(request.gameDir, "");
}

INSTANTIATE_TEST_SUITE_P(Folders, RefusedFolderTest, ::testing::Values("../../etc", "long"));

// Error 2150 arrives during the first send, before anyone presses Install; the wait has to end on
// it and pass the code on through the exception.
TEST_F(InstallDialogueTest, AnAgentErrorEndsTheWaitAndFailsTheInstall) {
    m_onSend = [this](const SentRequest&) {
        if (m_sendTimes.size() == 1) m_client->RaiseError("lumenhall", 2150);
    };
    AgentManager& manager = Make();
    EXPECT_EQ(InstallThrown(manager, &m_controller), 102150u);
}

// When the client does not take the context there is no dialogue to wait for: InstallClient
// returns without an exception and nothing is sent.
TEST_F(InstallDialogueTest, AContextTheClientDoesNotTakeEndsTheInstall) {
    m_prepare = [](FakeClient& client) { client.takeContext = false; };
    AgentManager& manager = Make();
    EXPECT_EQ(InstallThrown(manager, &m_controller), 0u);
    EXPECT_TRUE(m_client->Sent().empty());
}

// --- Launch ---------------------------------------------------------------------------------------------

class LaunchTest : public AgentManagerTest {
protected:
    void SetUp() override {
        Quillmar::Process::SetAdministratorTestForTesting([] { return false; });
        m_record = m_dir / "record.txt";
        // Set before any launch, because the started child inherits the environment and finds in
        // it the file to write its arguments to.
        setenv("VORN_RESTART_RECORD", m_record.c_str(), 1);
        // The settings outlive the test, so the old value is kept for TearDown; one launch test
        // switches it on.
        m_cindralTool = Bootstrapper::GetSettings().IsCindralTool;
    }
    void TearDown() override {
        AgentManagerTest::TearDown();
        unsetenv("VORN_RESTART_RECORD");
        Quillmar::Process::SetAdministratorTestForTesting(nullptr);
        Bootstrapper::GetSettings().IsCindralTool = m_cindralTool;
    }
    // The client's executable in the Agent's data, signed by signer ("" leaves it unsigned).
    void InstallClient(const std::string& signer, std::vector<std::string> launchArguments) {
        const std::string exe = m_dir / "Lumenhall/Lumenhall.exe";
        fs::create_directories(m_dir / "Lumenhall");
        if (signer.empty()) {
            // Overwrites, because tests call this several times to swap the executable under the
            // same path.
            fs::copy_file(VORN_RESTART_RECORDER_CHILD, exe, fs::copy_options::overwrite_existing);
        } else {
            testkit::CommandResult sign =
                testkit::SharedCodeSigningKeys().Sign(signer, VORN_RESTART_RECORDER_CHILD, exe);
            // In a helper this assertion leaves only the helper, so after a failed signing the
            // calling test goes on, with the failure recorded.
            ASSERT_EQ(sign.status, 0) << sign.output;
        }
        fs::permissions(exe, fs::perms::owner_all);
        m_client->ChangeData([&](Agent::ServerData& data) {
            // The client's path is put together from install_dir and the "game" binary's relative
            // path, and both are needed along with the installed flag before
            // GetClientExecutablePath names a file.
            data.installed = true;
            data.install_dir = m_dir / "Lumenhall";
            data.binaries["game"].relative_path = "Lumenhall.exe";
            data.binaries["game"].launch_arguments = std::move(launchArguments);
        });
    }
    std::vector<std::string> Recorded() { return TakeRecordedArguments(m_record); }

    testkit::ScopedCodeSigningPolicy m_policy;
    testkit::TempDir m_dir;
    std::string m_record;
    bool m_cindralTool = false;
};

// The caller's arguments come first, then those of the Agent that are not matched by one of them.
// Matching is by count, not by name: the Agent's two "--a" against one given leave one to append,
// so the client gets two. The third case shows that spaces and quotes arrive unaltered.
TEST_F(LaunchTest, TheSignedClientGetsTheArgumentsAndTheAgentsOnesNotYetGiven) {
    const struct {
        std::vector<std::string> agent, args, expected;
    } cases[] = {
        {{"--a", "--b"}, {"--b", "x"}, {"--b", "x", "--a"}},
        {{"--a", "--a"}, {"--a"}, {"--a", "--a"}},
        {{}, {"x y", "\"q\""}, {"x y", "\"q\""}},
    };
    AgentManager& manager = Make();
    for (const auto& c : cases) {
        InstallClient("publisher", c.agent);
        EXPECT_TRUE(manager.LaunchClientDirectly(c.args));
        // Reading the record also removes it, so the next round waits for its own child's output.
        EXPECT_EQ(Recorded(), c.expected);
    }
    EXPECT_EQ(manager.GetClientExecutablePath(), m_dir / "Lumenhall/Lumenhall.exe");
    bool launched = false;
    // Compared by its beginning only, since the process id at the end differs from run to run. The
    // log joins the arguments with plain spaces, so "x y" is not set apart there.
    for (const std::string& line : m_log.Lines())
        launched |=
            line.rfind("Launched " + manager.GetClientExecutablePath() + " with args: x y \"q\", pid: ", 0) ==
            0;
    EXPECT_TRUE(launched);
}

// A client file that is not the maker's (unsigned, another publisher's, swapped after the Agent's update)
// is started by no road: not directly, and the Agent, which would start that same file, is not asked.
// The launch fails with the signature error, whose recovery has the client updated.
TEST_F(LaunchTest, AClientThatFailsItsCheckIsLaunchedByNoOne) {
    AgentManager& manager = Make();
    for (const char* signer : {"", "other"}) {
        for (bool toInstall : {false, true}) {
            InstallClient(signer, {"--a"});
            // Cleared in each round, so that a refusal logged for an earlier signer or launch
            // cannot satisfy this one.
            m_log.Clear();
            uint32_t thrown = 0;
            try {
                if (toInstall)
                    manager.LaunchClientToInstall();
                else
                    manager.LaunchClient();
            } catch (const Bootstrapper::BootstrapperException& e) {
                thrown = e.m_code;
            }
            EXPECT_EQ(thrown, 17u) << signer << toInstall;
            const std::string exe = manager.GetClientExecutablePath();
            bool refused = false;
            for (const std::string& line : m_log.Lines()) {
                refused |=
                    line.rfind("Quillmar code signature check failed on '" + exe + "', not launching. Error=",
                               0) == 0;
                EXPECT_EQ(line.find("Agent to launch"), std::string::npos) << line;
                EXPECT_EQ(line.find("Agent launching"), std::string::npos) << line;
            }
            EXPECT_TRUE(refused) << signer;
        }
    }
    const std::vector<std::string> calls = m_client->Calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "LaunchGame lumenhall"), calls.end());
    // The child writes this file when it runs, so its absence shows that no refused executable was
    // started.
    EXPECT_FALSE(fs::exists(m_record));

    // Not installed: no executable at all.
    m_client->ChangeData([&](Agent::ServerData& data) { data.installed = false; });
    EXPECT_EQ(manager.GetClientExecutablePath(), "");
    EXPECT_FALSE(manager.LaunchClientDirectly({}));
}

TEST_F(LaunchTest, CommandLinesOfTheTwoLaunches) {
    m_locator->processPath = "/games/qel/Qel.exe";
    m_locator->processDirectory = "/games/qel/bin";
    m_locator->initialRegion = "EU";
    m_locator->embedded = "eyJ9 ";
    m_geoIp.region = "EU";
    m_geoIp.country = "DE";
    // A --gamepath from the command line wins over the locator's directory. Its trailing backslash
    // is dropped and its quotes are escaped, and arguments the program does not know are passed
    // on.
    AgentManager& manager = Make({"--gamepath=C:\\Qel \"x\"\\", "--unknown", "tail"});
    m_client->hasResource = false;
    m_client->reactions["LaunchGame"] = [this] {
        m_client->Raise([](Agent::AgentListener* l) {
            l->OnOperationStatus("lumenhall", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_RUNNING);
        });
    };
    manager.LaunchClient();
    EXPECT_EQ(
        m_client->LaunchArguments(),
        (std::vector<std::string>{"--game=qel_enus", "--gamepath=C:\\Qel \\\"x\\\"", "--unknown", "tail"}));

    // Make is called again without arguments, so the fake client has to be scripted anew and
    // m_manager is used from here on, not the reference taken above. The game path now comes from
    // processDirectory, not from the folder of processPath.
    Make();
    m_client->hasResource = false;
    m_client->reactions["LaunchGame"] = [this] {
        m_client->Raise([](Agent::AgentListener* l) {
            l->OnOperationStatus("lumenhall", Agent::AGENT_OP_GAMESESSION, Agent::OPERATION_STATUS_RUNNING);
        });
    };
    m_manager->LaunchClient();
    EXPECT_EQ(m_client->LaunchArguments(),
              (std::vector<std::string>{"--game=qel_enus", "--gamepath=/games/qel/bin"}));

    // The torrent form of the install launch: country and region come from the GeoIP answer, the
    // install region from the locator, and the embedded text loses its trailing space ("eyJ9 "
    // becomes "eyJ9").
    m_manager->LaunchClientToInstall();
    EXPECT_EQ(m_client->LaunchArguments(),
              (std::vector<std::string>{"--detected-country=DE", "--detected-region=EU", "--game=qel_enus",
                                        "--install", "--installlocale=enUS", "--installregion=EU",
                                        "--torrentinstall", "Client.ExternalMetadata=eyJ9"}));
    EXPECT_TRUE(m_log.Has("Asking Agent to launch client to install qel_enus"));

    // The disc form, on the same manager. With the GeoIP answer and the embedded text emptied,
    // their arguments disappear instead of being passed empty, while --installregion stays because
    // the locator still says "EU".
    m_locator->installSource = 0;
    m_locator->discInstall = true;
    m_locator->mediaDirectory = "/media/disc";
    m_locator->majorVersion = "3";
    m_locator->tomeKind = 2;
    m_locator->embedded.clear();
    m_geoIp = {};
    m_manager->LaunchClientToInstall();
    EXPECT_EQ(m_client->LaunchArguments(),
              (std::vector<std::string>{"--diskinstall", "--encrypted", "--game=qel_enus", "--install",
                                        "--installlocale=enUS", "--installregion=EU", "--majorinstallver=3",
                                        "--tomepath=/media/disc"}));

    // With this setting on, the launch passes no arguments at all, although the disc values are
    // still in place.
    Bootstrapper::GetSettings().IsCindralTool = true;
    m_manager->LaunchClientToInstall();
    EXPECT_EQ(m_client->LaunchArguments(), std::vector<std::string>{});
}

}  // namespace
}  // namespace agent_manager_test
