/*
 * Checks how a Locator settles its folders, locale, region, patch URL, install media and setup
 * archive from the program's path, the options and the files around it. Each test lays out files
 * below a temporary root, calls Make and compares the new locator's fields and answers. Much is
 * decided while the locator is constructed, so files, registry values and settings have to be in
 * place before Make; media detection, the geo-IP question and the version lookups happen on later
 * calls. The command line and the locator are replaced by each Make, while the settings stay for
 * the whole test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GameLocale.h"
#include "GrvArchive.h"
#include "InstallerCommandLine.h"
#include "Locator.h"
#include "PatchUrl.h"
#include "Settings.h"
#include "StringTable.h"
#include "SystemQueries.h"
#include "base/Process.h"
#include "basetest/LogCapture.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "testkit/testkit.h"

namespace {

using Bootstrapper::Locator;

// Locators over a temporary tree: the program lies where a test puts it, with the built-in settings, a
// registry and a shared data folder of the test's own, and a geo-IP service that counts its questions.
class LocatorTest : public ::testing::Test {
protected:
    // These redirections are global rather than part of a locator, and they must come before the
    // first Make, because the constructor already picks the platform folder and the launcher
    // locale. The patch host set here reappears in the expected URLs: region EU gives the host
    // eu.patch.test.
    void SetUp() override {
        platform::SetRegistryFolder(m_root / "registry");
        Quillmar::Process::SetCommonAppDataPathForTesting((m_root / "shared").c_str());
        Bootstrapper::SetPatchServiceHost("patch.test");
        Bootstrapper::SetGameLocaleReaders(&Bootstrapper::DetectKx2GameLocale,
                                           &Bootstrapper::DetectQelGameLocale);
    }
    // Empty values take back the redirections, so that a later test does not look into a temporary
    // tree that has been deleted.
    void TearDown() override {
        platform::SetRegistryFolder("");
        Quillmar::Process::SetCommonAppDataPathForTesting("");
        Bootstrapper::SetPatchServiceHost("");
    }

    // A locator for the program at programPath (below the root) with these options.
    Locator& Make(const std::string& programPath, const std::vector<std::string>& args = {}) {
        // The old locator was given a raw pointer to the command line replaced next, so it has to
        // go first. A reference returned by an earlier Make is therefore dead after this line;
        // tests finish with one locator before they make another.
        m_locator.reset();
        m_commandLine = std::make_unique<Bootstrapper::InstallerCommandLine>();
        m_commandLine->ParseCommandLine(args);
        // Made once per test and then reused, so a value a test writes into m_settings, such as
        // DefaultLocale, reaches the locators made after it. It also means m_settings is null
        // until the first Make.
        if (!m_settings) {
            m_settings = std::make_unique<Bootstrapper::Settings>(platform::ProgramModule(), *m_commandLine);
            m_settings->Init();
        }
        Bootstrapper::LocatorSources sources;
        sources.programPath = Path(programPath);
        sources.commandLine = m_commandLine.get();
        sources.settings = m_settings.get();
        // The answer is read when the question is asked, not when the locator is made, so a test
        // can change m_geoIpAnswer between two calls on the same locator.
        sources.geoIpRegion = [this] {
            ++m_geoIpCalls;
            return m_geoIpAnswer;
        };
        sources.setUpCrashReporting = false;
        m_locator = std::make_unique<Locator>(sources);
        return *m_locator;
    }

    std::string Path(const std::string& name) const { return m_root / name; }
    // Makes the missing parent folders first, so a test can name a deep path at once; without a
    // text the file is empty, which is enough where its presence alone counts.
    void Write(const std::string& name, const std::string& text = "") {
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
        testkit::WriteFile(Path(name), text);
    }
    void MakeFolder(const std::string& name) { std::filesystem::create_directories(Path(name)); }
    // Writes at name (below the root) the archive of these files (grv_archive.py's "files" list), with
    // the description's other keys in front; gives its path.
    std::string MakeArchive(const std::string& name, const std::string& files, const std::string& keys = "") {
        // The keys are pasted in front of the "files" key, so they must end with a comma: keys of
        // "prefix": 1024, and a list of [] give {"prefix": 1024, "files": []}. The counter gives
        // each archive of a test its own name in the generated folder.
        const std::string made = grvtest::Generate(m_generated, "archive" + std::to_string(m_archives++),
                                                   "{" + keys + R"("files": )" + files + "}");
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
        // Overwriting lets a test with a table of cases put a new archive at the same path for
        // each case.
        std::filesystem::copy_file(made, Path(name), std::filesystem::copy_options::overwrite_existing);
        return Path(name);
    }

    // Declared ahead of the locator and so destroyed after it: the tree is still there when the
    // locator lets go of an archive it holds open.
    testkit::TempDir m_root;
    // Kept apart from m_root, so that generated archives do not turn up in folders a locator
    // searches.
    testkit::TempDir m_generated;
    int m_archives = 0;
    std::unique_ptr<Bootstrapper::InstallerCommandLine> m_commandLine;
    std::unique_ptr<Bootstrapper::Settings> m_settings;
    // Declared after the command line and the settings, whose raw pointers it was given. Members
    // are destroyed in reverse order, so the locator goes before both.
    std::unique_ptr<Locator> m_locator;
    std::string m_geoIpAnswer;
    int m_geoIpCalls = 0;
};

// Two layouts count as beside the program: the program sits in the platform folder's own Setup
// folder, with .agent.db in the folder that holds Apps, or Apps/Lumenhall lies next to the
// program. Otherwise the shared folder is named, even though it has not been created.
TEST_F(LocatorTest, ThePlatformFolderIsFoundBesideTheProgram) {
    Write("Games/.agent.db");
    MakeFolder("Games/Apps/Lumenhall/Setup");
    Locator& installed = Make("Games/Apps/Lumenhall/Setup/x.exe");
    EXPECT_EQ(installed.m_platformFolder, Path("Games/Apps/Lumenhall"));
    EXPECT_TRUE(installed.m_igrMode);
    EXPECT_EQ(installed.m_agentFolder, Path("Games/Apps/Lumenhall/Agent"));
    EXPECT_EQ(installed.m_setupFolder, Path("Games/Apps/Lumenhall/Setup"));
    EXPECT_EQ(installed.m_agentExecutable, Path("Games/Apps/Lumenhall/Agent/Agent.exe"));

    MakeFolder("Tools/Apps/Lumenhall");
    Locator& beside = Make("Tools/x.exe");
    EXPECT_EQ(beside.m_platformFolder, Path("Tools/Apps/Lumenhall"));
    EXPECT_TRUE(beside.m_igrMode);

    // Under "/Apps/Lumenhall" but without the Agent's database above it: nothing beside, the shared folder.
    MakeFolder("Other/Apps/Lumenhall/Setup");
    Locator& shared = Make("Other/Apps/Lumenhall/Setup/x.exe");
    EXPECT_EQ(shared.m_platformFolder, Path("shared/Lumenhall"));
    EXPECT_FALSE(shared.m_igrMode);
    EXPECT_EQ(Make("Elsewhere/x.exe").m_platformFolder, Path("shared/Lumenhall"));

    // The caller's folder decides when a process path is given.
    Locator& caller = Make("Elsewhere/x.exe", {"--processpath=" + Path("Tools/caller.exe")});
    // The path is split after its last separator, which stays with the folder. No caller.exe is
    // ever written, so the path alone is enough; the program's own folder, Elsewhere, led to the
    // shared folder just above.
    EXPECT_EQ(caller.m_processFolder, Path("Tools") + "/");
    EXPECT_EQ(caller.m_processFileName, "caller.exe");
    EXPECT_TRUE(caller.m_processPathGiven);
    EXPECT_EQ(caller.m_platformFolder, Path("Tools/Apps/Lumenhall"));
}

// Run as root, the program takes a platform folder from beside itself only when no other user could have
// put it there: one another user owns, or that sits in a folder another user may write, is not taken.
TEST_F(LocatorTest, ARootRunTakesNoPlatformFolderAnotherUserCouldPlant) {
    // Giving a folder to another user with chown takes root, so the test cannot be set up
    // otherwise.
    if (!platform::IsEffectiveRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
    Quillmar::Process::SetAdministratorTestForTesting([] { return true; });
    MakeFolder("Root/Apps/Lumenhall/Agent");
    EXPECT_TRUE(Make("Root/x.exe").m_igrMode);  // root's own all the way up
    MakeFolder("User/Apps/Lumenhall/Agent");
    // Just the Apps folder in the middle changes owner; User above it and Lumenhall below it
    // remain root's. One foreign owner along the way is enough for the folder to be refused.
    ASSERT_EQ(chown(Path("User/Apps").c_str(), 65534, 65534), 0);
    Locator& planted = Make("User/x.exe");
    EXPECT_FALSE(planted.m_igrMode);
    EXPECT_EQ(planted.m_agentExecutable, Path("shared/Lumenhall/Agent/Agent.exe"));
    MakeFolder("Open/Apps/Lumenhall");
    // The owner stays root here, so the refusal comes from the write bit alone, and that bit is on
    // the folder holding Apps, not on the platform folder itself.
    std::filesystem::permissions(Path("Open"), std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    EXPECT_FALSE(Make("Open/x.exe").m_igrMode);
    Quillmar::Process::SetAdministratorTestForTesting([] { return false; });
    EXPECT_TRUE(Make("User/x.exe").m_igrMode);  // a user's run: the folder beside it counts as before
    // TearDown does not touch this override, so the test has to clear it itself or later tests
    // would run with it.
    Quillmar::Process::SetAdministratorTestForTesting(nullptr);
}

TEST_F(LocatorTest, OptionsNameTheFoldersFirst) {
    MakeFolder("Tools/Apps/Lumenhall");
    // Naming the agent folder moves nothing else: the platform folder is still the one beside the
    // program. The executable is joined with a backslash here, but with a slash for the folders
    // below the root, so the separator follows the given folder.
    Locator& agent = Make("Tools/x.exe", {"--agentdir=E:\\A"});
    EXPECT_EQ(agent.m_agentFolder, "E:\\A");
    EXPECT_EQ(agent.m_agentExecutable, "E:\\A\\Agent.exe");
    EXPECT_EQ(agent.m_platformFolder, Path("Tools/Apps/Lumenhall"));

    // Neither p nor s exists; folders named by options are taken without being looked for. The
    // agent folder follows the platform folder to p/Agent, while the setup folder has its own
    // option and does not become p/Setup.
    Locator& all = Make("Tools/x.exe", {"--vorndir=" + Path("p"), "--setupdir=" + Path("s")});
    EXPECT_EQ(all.m_platformFolder, Path("p"));
    EXPECT_TRUE(all.m_igrMode);
    EXPECT_EQ(all.m_agentFolder, Path("p/Agent"));
    EXPECT_EQ(all.m_setupFolder, Path("s"));
    EXPECT_EQ(all.GetSelfUpdateDirectory(), Path("s/qel_2"));
    EXPECT_EQ(all.GetSelfUpdateExecutable(), Path("s/qel_2/Thornvale-Setup.exe"));
}

// The table covers how the text of Launcher.db is read: four letters in any case are brought to
// the usual spelling, a well-formed but unknown name gives the default locale, and a text of
// another length, even one with just a newline added, counts as empty. The steps after it add
// sources one at a time, leaving weaker ones in place to show which wins.
TEST_F(LocatorTest, TheLauncherLocaleComesFromTheFirstSourceThatNamesOne) {
    const std::string defaultLocale = Bootstrapper::GetStringTable().GetDefaultLocale();
    struct Case {
        std::string launcherDb;  // beside the program; empty: none
        const char* expected;    // "default": the user's default locale
    } cases[] = {
        {"deDE", "deDE"}, {"dede", "deDE"}, {"xxYY", "default"}, {"deDE\n", ""}, {"deD", ""}, {"frFRx", ""},
    };
    for (const Case& c : cases) {
        Write("Prog/Launcher.db", c.launcherDb);
        const std::string expected = c.expected == std::string("default") ? defaultLocale : c.expected;
        EXPECT_EQ(Make("Prog/x.exe").m_launcherLocale, expected) << c.launcherDb;
    }
    EXPECT_EQ(Make("Prog/x.exe", {"--lang=frfr"}).m_launcherLocale, "frFR");

    // The registry is asked only when every earlier source was empty.
    WriteUserRegistryString("Launcher", "Locale", "frFR");
    // Launcher.db still holds "frFRx" from the last case. It is there but reads as empty, which
    // lets the search go on to the registry.
    EXPECT_EQ(Make("Prog/x.exe").m_launcherLocale, "frFR");
    Write("Prog/Launcher.db", "itIT");
    EXPECT_EQ(Make("Prog/x.exe").m_launcherLocale, "itIT");
    // With this file gone the registry still says frFR, so the ruRU expected next shows that the
    // game's own file is asked before the registry.
    std::filesystem::remove(Path("Prog/Launcher.db"));
    Write("Prog/HYM/RunOnce.hym", "SET locale \"ruRU\"");  // the game installed in the program's folder
    EXPECT_EQ(Make("Prog/x.exe").m_launcherLocale, "ruRU");
    Write("Game/Data/koKR/x");
    EXPECT_EQ(Make("Prog/x.exe", {"--gamepath=" + Path("Game")}).m_launcherLocale, "koKR");
    // RunOnce.hym still names ruRU and the registry frFR, so esES shows that the settings come
    // before both.
    m_settings->DefaultLocale = "esES";
    EXPECT_EQ(Make("Prog/x.exe").m_launcherLocale, "esES");
}

TEST_F(LocatorTest, TheSetupArchivesLauncherDbCountsBeforeTheSettings) {
    // The value ends at the null character: of "ptBR", a null and "junk" the four letters remain,
    // where the whole text would be too long to count as a locale.
    MakeArchive("Prog/SetupWin.grv", R"([{"name": "Launcher.db", "text": "ptBR\u0000junk"}])");
    Locator& locator = Make("Prog/x.exe");
    EXPECT_EQ(locator.m_launcherLocale, "ptBR");
    EXPECT_EQ(locator.m_setupArchivePath, Path("Prog/SetupWin.grv"));
    EXPECT_NE(locator.GetSetupArchive(), 0u);
}

// The table covers the region known at construction: the option first, then the settings, then the
// language, which counts for zhCN with a process path and no --cmdver. A refused value falls
// through to the next source, so "europe" with KR in the settings gives KR, while "K" is too short
// and leaves nothing.
TEST_F(LocatorTest, TheRegionIsAskedOfTheGeoIpServiceOnlyWhenNothingNamedOne) {
    struct Case {
        std::vector<std::string> args;
        std::string settingsRegion;
        const char* initial;
    } cases[] = {
        {{"--region=EU"}, "KR", "EU"},
        {{"--region=europe"}, "KR", "KR"},  // refused: not 2 to 4 letters
        {{"--region=e1"}, "", ""},
        {{}, "KR", "KR"},
        {{}, "K", ""},
        {{"--lang=zhCN", "--processpath=/c/x.exe"}, "", "CN"},  // an older caller's language
        {{"--lang=zhCN", "--processpath=/c/x.exe", "--cmdver=1"}, "", ""},
        {{"--lang=zhCN"}, "", ""},
        {{"--lang=deDE", "--processpath=/c/x.exe"}, "", ""},
    };
    for (const Case& c : cases) {
        // Without this call the first pass would write through a null m_settings on the next line.
        // The second Make is needed because m_initialRegion is settled in the constructor.
        Make("Prog/x.exe", c.args);  // the settings are made by the first call
        m_settings->DefaultRegion = c.settingsRegion;
        EXPECT_EQ(Make("Prog/x.exe", c.args).m_initialRegion, c.initial) << c.args.size() << c.settingsRegion;
    }
    m_settings->DefaultRegion.clear();

    m_geoIpCalls = 0;
    Locator& locator = Make("Prog/x.exe");
    // Making the locator asks nothing; the question waits until a region is needed.
    EXPECT_EQ(m_geoIpCalls, 0);
    m_geoIpAnswer = "";  // no answer: asked again on the next call
    EXPECT_EQ(locator.GetRegion(), "");
    m_geoIpAnswer = "EU";
    // This is the second question, since the empty answer was not kept. EU is, in lower case, the
    // first part of the host name, and from here on it is remembered, so the count stays at 2.
    EXPECT_EQ(locator.GetPatchUrl("agent"), "http://eu.patch.test:1119/agent");
    EXPECT_EQ(m_geoIpCalls, 2);
    EXPECT_EQ(locator.GetRegion(), "EU");
    EXPECT_EQ(m_geoIpCalls, 2);

    // An answer that is not made of letters is refused like a bad option, and the URL falls back
    // to us.
    m_geoIpAnswer = "x!";
    EXPECT_EQ(Make("Prog/x.exe").GetPatchUrl("bts"), "http://us.patch.test:1119/bts");  // the default
    Locator& given = Make("Prog/x.exe", {"--patchurl=http://127.0.0.1:1/base", "--region=KR"});
    EXPECT_EQ(given.GetPatchUrl("agent"), "http://127.0.0.1:1/base/agent");
    given.SelectLocale("deDE");  // a given base stands when the locale changes
    EXPECT_EQ(given.GetPatchUrl("agent"), "http://127.0.0.1:1/base/agent");
}

// The uid is a prefix plus the selected locale in lower case, so with no locale yet it ends in the
// bare underscore. Without locale-specific uids the underscore goes too, giving "qel".
TEST_F(LocatorTest, TheGameUidFollowsTheSelectedLocale) {
    Locator& locator = Make("Prog/x.exe");
    EXPECT_EQ(locator.GetGameUid(), "qel_");
    locator.m_selectedLocale = "deDE";
    EXPECT_EQ(locator.GetGameUid(), "qel_");  // kept until the locale is selected anew
    locator.SelectLocale("deDE");
    EXPECT_EQ(locator.GetGameUid(), "qel_dede");
    // The locator works on this same settings object, so the change reaches it without a new Make,
    // once SelectLocale builds the uid again.
    m_settings->HasLocaleSpecificUid = false;
    locator.SelectLocale("frFR");
    EXPECT_EQ(locator.GetGameUid(), "qel");
}

// One locator is used throughout while files appear around it, so the agent version has to be
// looked up anew on each call: -1 without Agent.exe, 0 for an empty file that carries no version,
// then the numbers in the folder names.
TEST_F(LocatorTest, VersionsReadZeroOrMinusOneWhenNothingIsInstalled) {
    Locator& locator = Make("Prog/x.exe", {"--agentdir=" + Path("agent")});
    EXPECT_EQ(locator.GetSelfUpdateBuild(), 0);
    EXPECT_EQ(locator.GetSelfUpdateBuild(), 0);
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), -1);
    Write("agent/Agent.exe");
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), 0);
    Write("agent/Agent.1200/Agent.exe");
    Write("agent/Agent.beta.1300/Agent.exe");
    // Asked with 1, the beta folder is passed over although 1300 is higher; asked with -1 it
    // counts, and the highest number wins.
    EXPECT_EQ(locator.GetInstalledAgentVersion(1), 1200);
    EXPECT_EQ(locator.GetInstalledAgentVersion(-1), 1300);
}

TEST_F(LocatorTest, PermissionChecksCoverTheFoldersThatExist) {
    Locator& locator = Make("Prog/x.exe", {"--vorndir=" + Path("p")});
    // Making the locator creates neither folder, and a folder that does not exist is left out of
    // the list instead of being reported.
    EXPECT_TRUE(locator.GetPermissionCheckFolders().empty());
    MakeFolder("p");
    MakeFolder("shared/Quillmar");
    const std::vector<Locator::PermissionCheckFolder> folders = locator.GetPermissionCheckFolders();
    // An ASSERT, because the lines below index the list and must not run when it is shorter.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, Path("p"));
    EXPECT_EQ(folders[0].depth, -1);
    EXPECT_EQ(folders[1].path, Path("shared/Quillmar"));
    EXPECT_EQ(folders[1].depth, 2);
}

TEST_F(LocatorTest, InstallMediaAreADiscOrATome) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> args;
        // In this table 0 means that a disc or an existing tome was found, and 1 that there was
        // neither, as with missing.grv.
        int32_t source;
        // 0 without a tome or disc, 1 for a disc or a .grv name, 2 for a .grve name in either
        // case. For a tome given by option it follows the name and not the file: missing.grv gives
        // 1 although the source says nothing was found.
        int32_t kind;
        bool disc;
        const char* tome;     // the requested tome path after detection
        const char* located;  // GetTomePath
    } cases[] = {
        {{}, {}, 1, 0, false, "", ""},
        // The disc wins; the tome is not looked at, though the tome path still finds it.
        {{"disc.id", "Installer Tome 1.GRV"}, {}, 0, 1, true, "", "Installer Tome 1.GRV"},
        {{"Installer Tome 1.GRVE", "Installer Tome 1.GRV"},
         {},
         0,
         2,
         false,
         "Installer Tome 1.GRVE",
         "Installer Tome 1.GRVE"},
        {{"Installer Tome 1.GRV"}, {}, 0, 1, false, "Installer Tome 1.GRV", "Installer Tome 1.GRV"},
        {{"t/installer tome 1.grve"},
         {"--tomepath=@t/installer tome 1.grve"},
         0,
         2,
         false,
         "t/installer tome 1.grve",
         "t/installer tome 1.grve"},
        {{"t/tome.grv"}, {"--tomepath=@t/tome.grv"}, 0, 1, false, "t/tome.grv", "t/tome.grv"},
        {{}, {"--tomepath=@t/missing.grv"}, 1, 1, false, "t/missing.grv", "t/missing.grv"},
        {{"m/disc.id"}, {"--mediadir=@m"}, 0, 1, true, "", ""},
    };
    for (const Case& c : cases) {
        // Files of the previous case would otherwise be detected again; a leftover disc.id would
        // win over each tome.
        std::filesystem::remove_all(Path("Media"));
        for (const std::string& file : c.files) Write("Media/" + file);
        std::vector<std::string> args;
        // Taken by value, since the "@" is replaced by the media folder, whose path is not known
        // until the test runs: "--mediadir=@m" becomes the option with the root's Media/m.
        for (std::string arg : c.args) {
            const size_t at = arg.find('@');
            if (at != std::string::npos) arg.replace(at, 1, Path("Media") + "/");
            args.push_back(arg);
        }
        Locator& locator = Make("Media/x.exe", args);
        locator.DetectInstallMedia();
        EXPECT_EQ(locator.m_installSource, c.source) << c.files.size() << args.size();
        EXPECT_EQ(locator.m_tomeKind, c.kind) << c.files.size() << args.size();
        EXPECT_EQ(locator.m_discInstall, c.disc);
        // The first character tells whether a path is expected; an empty entry has to be compared
        // with an empty string and not with the bare media folder.
        EXPECT_EQ(locator.m_requestedTomePath, *c.tome ? Path("Media/") + c.tome : "");
        EXPECT_TRUE(locator.m_mediaDetected);
        EXPECT_EQ(locator.GetTomePath(), *c.located ? Path("Media/") + c.located : "");
    }
    // Only the first detection looks.
    Locator& locator = Make("Media/x.exe");
    locator.DetectInstallMedia();
    // The last case left just m/disc.id, which is not found without --mediadir, so the first
    // detection saw no disc. A second look would find this one, and m_discInstall would turn true.
    Write("Media/disc.id");
    locator.DetectInstallMedia();
    EXPECT_FALSE(locator.m_discInstall);
}

// Keys match in any case, blanks and even line breaks around the equals sign are skipped, and the
// first of the two known keys in the file wins: with majorinstallver = 7 ahead of expansion=8 the
// answer is 7. A key that merely resembles one, such as "version", does not match.
TEST_F(LocatorTest, TheMajorInstallVersionIsTheFirstMatchingEntryOfSetupDb) {
    struct Case {
        const char* text;
        const char* version;
    } cases[] = {
        {"majorinstallver = 7\nexpansion=8\n", "7"},
        {"Expansion=8", "8"},
        {"name=x\r\nMAJORINSTALLVER=12\r\n", "12\r"},  // a carriage return stays in the value
        {"expansion\n=\n9", "9"},
        {"version = 3", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        Write("Media/Setup.db", c.text);
        // The --mediadir option names the media folder at once, so these cases need no
        // DetectInstallMedia.
        Locator& locator = Make("Media/x.exe", {"--mediadir=" + Path("Media")});
        EXPECT_EQ(locator.GetMajorInstallVersion(), c.version) << c.text;
    }
    std::filesystem::remove(Path("Media/Setup.db"));
    Locator& locator = Make("Media/x.exe");
    EXPECT_EQ(locator.GetMajorInstallVersion(), "");  // no media folder before the media are detected
    locator.DetectInstallMedia();
    // Written after the detection and after an empty answer, and still found: detection settles
    // the folder even when it holds no media, and the file is read when the version is asked for.
    Write("Media/Setup.db", "majorinstallver=7");
    EXPECT_EQ(locator.GetMajorInstallVersion(), "7");
}

TEST_F(LocatorTest, TheSetupArchiveIsFoundBesideTheProgramOrWithinTheCallersTome) {
    basetest::LogCapture log;
    // A handle of 0 stands for no setup archive, and asking for the platform folder is then
    // allowed and answers false.
    EXPECT_EQ(Make("Prog/x.exe").GetSetupArchive(), 0u);
    EXPECT_FALSE(m_locator->SetupArchiveHasPlatformFolder());

    MakeArchive("Prog/SetupWin.grv", "[]");
    Locator& beside = Make("Prog/x.exe");
    EXPECT_NE(beside.GetSetupArchive(), 0u);
    EXPECT_EQ(beside.m_setupArchivePath, Path("Prog/SetupWin.grv"));
    EXPECT_TRUE(log.Has("Setup archive (SetupWin.grv) opened at " + Path("Prog/SetupWin.grv")));
    EXPECT_FALSE(beside.SetupArchiveHasPlatformFolder());

    const std::string inner =
        MakeArchive("inner.grv", R"([{"name": "Launcher.db", "text": "koKR"}])", R"("version": 3, )");
    // The tome carries the whole inner archive as an entry named SetupWin.grv, behind another
    // file, so it has to be found by name inside the tome. Prog/SetupWin.grv still lies beside the
    // program; the caller's folder is used instead because a process path is given.
    MakeArchive("Caller/Installer Tome 1.GRV",
                R"([{"name": "readme.txt", "text": "tome"}, {"name": "SetupWin.grv", "fromFile": ")" + inner +
                    "\"}]");
    log.Clear();
    Locator& within = Make("Prog/x.exe", {"--processpath=" + Path("Caller/c.exe")});
    EXPECT_EQ(within.m_launcherLocale, "koKR");
    EXPECT_TRUE(
        log.Has("Setup archive (SetupWin.grv) opened from within " + Path("Caller/Installer Tome 1.GRV")));
    const ZFileArchiveHandle archive = within.GetSetupArchive();
    EXPECT_NE(archive, 0u);
    EXPECT_EQ(within.GetSetupArchive(), archive);  // opened once, kept
    // An archive opened from within a tome has no file of its own, so there is no path to report.
    EXPECT_EQ(within.m_setupArchivePath, "");
    std::string text;
    EXPECT_TRUE(within.ReadLauncherDbFromArchive(archive, text));
    EXPECT_EQ(text, "koKR");
}

// Without a setup archive beside it, the program file itself is tried: an archive behind its code counts.
TEST_F(LocatorTest, TheSetupArchiveMayFollowTheProgramsCode) {
    MakeArchive("Prog/x.exe", R"([{"name": "Launcher.db", "text": "deDE"}])", R"("prefix": 1024, )");
    // The file exists but does not open as an archive. That must not end the search: the program
    // file is tried next.
    Write("Prog/SetupWin.grv", "not an archive");
    Locator& locator = Make("Prog/x.exe");
    EXPECT_EQ(locator.m_setupArchivePath, Path("Prog/x.exe"));
    EXPECT_EQ(locator.m_launcherLocale, "deDE");
}

// An entry counts when its name starts with the folder and a backslash; the doubled backslashes
// are JSON escapes for one. "LumenhallX" shares the first letters and still fails, and so does
// Lumenhall.exe at the top level.
TEST_F(LocatorTest, ThePlatformFolderOfTheSetupArchiveNeedsAFileBelowIt) {
    struct Case {
        const char* files;
        bool found;
    } cases[] = {
        {R"([{"name": "Lumenhall\\Lumenhall.exe", "text": "client"}])", true},
        {R"([{"name": "Lumenhall\\Data\\a.bin", "form": "zlib", "size": 5000}])", true},
        {R"([{"name": "Lumenhall\\Lumenhall.exe", "deleted": true}])", false},  // a marker holds no file
        {R"([{"name": "Lumenhall.exe", "text": "client"}])", false},
        {R"([{"name": "LumenhallX\\Lumenhall.exe", "text": "client"}])", false},
    };
    for (const Case& c : cases) {
        m_locator.reset();  // the archive is written anew only once no locator holds it
        MakeArchive("Prog/SetupWin.grv", c.files);
        EXPECT_EQ(Make("Prog/x.exe").SetupArchiveHasPlatformFolder(), c.found) << c.files;
    }
}

}  // namespace
