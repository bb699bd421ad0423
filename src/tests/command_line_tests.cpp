/*
 * Follows arguments from a process's argv to typed options and back to text. BuildArgv splits and
 * cleans the raw arguments, ParseCommandLine sorts them into option values and a list of extras,
 * and GetArguments writes both out again for comparison. A value that fails to parse shows up as a
 * logged warning, so the parsing tests run on a fixture that captures the log. One table of
 * BuildArgv cases serves two tests, one in this process and one through a child.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppCommandLine.h"
#include "InstallerCommandLine.h"
#include "base/Log.h"
#include "basetest/LogCapture.h"
#include "testkit/testkit.h"

namespace {

typedef std::vector<std::string> Args;

// Keeps the messages of the lines logged during a test.
class CommandLineTest : public ::testing::Test {
protected:
    // The messages of the warnings and errors logged so far.
    Args Warnings() const {
        Args out;
        for (const vorn::log::Entry& entry : m_log.Entries())
            if (entry.m_level >= vorn::log::Warning) out.push_back(entry.m_message);
        return out;
    }

    basetest::LogCapture m_log;
};

// GetArguments gives the options in name order, then the unrecognised arguments as they came; the
// expected lists below follow that order.
Args Formatted(const Bootstrapper::CommandLine& commandLine) {
    Args out;
    commandLine.GetArguments(out);
    return out;
}

// Names match by exact case and need both dashes, so "--LANG=enUS" passes through as an unknown
// argument. The name ends at the first "=", which leaves "a=b" as the value of mode. Numbers must
// parse whole and fit: "+3" becomes 3, while "+-1" and 99999999999 are refused. A flag takes no
// value or an empty one, but not "1" or "true". Lang and locale share one value, so the later frFR
// is written under both names.
TEST_F(CommandLineTest, ParsesKnownOptionsAndKeepsTheRest) {
    struct Case {
        Args args;
        Args formatted;
        // Null means that no warning may be logged at all.
        const char* warning;
    } cases[] = {
        {{}, {}, nullptr},
        {{"--LANG=enUS", "--Elevated"}, {"--LANG=enUS", "--Elevated"}, nullptr},
        {{"-lang=enUS", "lang=enUS", "--lang2=x", "--=x", "--", "x --lang=a"},
         {"-lang=enUS", "lang=enUS", "--lang2=x", "--=x", "--", "x --lang=a"},
         nullptr},
        {{"--lang=enUS", "--locale=frFR"}, {"--lang=frFR", "--locale=frFR"}, nullptr},
        {{"--selectlang", "--lang=deDE", "foo"}, {"--lang=deDE", "--selectlang", "foo"}, nullptr},
        {{"--error=abc"}, {}, "Failed to parse command line argument \"error\" with value \"abc\""},
        {{"--error=-5", "--transport=+3"}, {"--error=-5", "--transport=3"}, nullptr},
        {{"--crashdelay=99999999999"},
         {},
         "Failed to parse command line argument \"crashdelay\" with value \"99999999999\""},
        {{"--agenterror=+-1"}, {}, "Failed to parse command line argument \"agenterror\" with value \"+-1\""},
        {{"--cmdver=\"7\""}, {"--cmdver=7"}, nullptr},
        {{"--elevated=1"}, {}, "Failed to parse command line argument \"elevated\" with value \"1\""},
        {{"--elevated=true"}, {}, "Failed to parse command line argument \"elevated\" with value \"true\""},
        {{"--elevated="}, {"--elevated"}, nullptr},
        {{"--forceupdate=\"\""}, {"--forceupdate"}, nullptr},
        {{"--lang"}, {}, "Failed to parse command line argument \"lang\" with value \"\""},
        {{"--game=\"\""}, {}, "Failed to parse command line argument \"game\" with value \"\"\"\""},
        {{"--gamepath=\"C:\\Games\\x\"", "--mode=a=b"}, {"--gamepath=C:\\Games\\x", "--mode=a=b"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        // The capture lasts for the whole test, so without this the warning of a refused case
        // would also count against the cases after it.
        m_log.Clear();
        Bootstrapper::InstallerCommandLine commandLine;
        commandLine.ParseCommandLine(c.args);
        EXPECT_EQ(Formatted(commandLine), c.formatted);
        EXPECT_EQ(Warnings(), c.warning ? Args{c.warning} : Args{});
    }
}

TEST_F(CommandLineTest, FieldsTakeTheirValuesAndKeepThemOnFailure) {
    Bootstrapper::InstallerCommandLine commandLine;
    const Bootstrapper::InstallerCommandLine::Values& v = commandLine.m_values;
    EXPECT_EQ(v.m_transport, 2);
    EXPECT_EQ(commandLine.m_cmdVersion, 2);
    commandLine.ParseCommandLine({"--error=4", "--lang=enUS", "--elevated", "--transport=1"});
    // The failed "x" and "1.5" leave the earlier 4 and 1 in place and do not bring back a default
    // (transport started at 2), while locale overwrites what lang set. A failed option is dropped,
    // not moved to the extras.
    commandLine.ParseCommandLine({"--error=x", "--locale=frFR", "--transport=1.5"});
    EXPECT_EQ(v.m_error, 4);
    EXPECT_EQ(v.m_lang, "frFR");
    EXPECT_TRUE(v.m_elevated);
    EXPECT_EQ(v.m_transport, 1);
    EXPECT_FALSE(v.m_selectlang);
    EXPECT_TRUE(commandLine.GetExtra().empty());
}

struct BuildArgvCase {
    // Starts with the program name, which expected leaves out.
    Args process;
    Args expected;
};

// A lone argument is cut at each "--", even inside a value: "--metadata=a--b" gives "--metadata=a"
// and "--b", and a "--" with nothing after it vanishes. With two or more arguments none is cut, so
// "--elevated --x" stays whole. Blanks and quotes around a name or value are removed, and an
// argument that this leaves empty still keeps its place.
const std::vector<BuildArgvCase>& BuildArgvCases() {
    static const std::vector<BuildArgvCase> cases = {
        {{"prog"}, {}},
        {{"prog", "--elevated --lang=enUS --game=x"}, {"--elevated", "--lang=enUS", "--game=x"}},
        {{"prog", "--elevated --"}, {"--elevated"}},
        {{"prog", "--elevated -- --lang=enUS"}, {"--elevated", "--lang=enUS"}},
        {{"prog", "--elevated --metadata=a--b"}, {"--elevated", "--metadata=a", "--b"}},
        {{"prog", "--elevated", "--lang=enUS", "--game=x"}, {"--elevated", "--lang=enUS", "--game=x"}},
        {{"prog", "--elevated --x", "second"}, {"--elevated --x", "second"}},
        {{"prog", " --lang = \"enUS\" \t", "\"--elevated\""}, {"--lang=enUS", "--elevated"}},
        {{"prog", "", " \" "}, {"", ""}},
        {{"prog", "a=b=c", "="}, {"a=b=c", "="}},
    };
    return cases;
}

TEST(BuildArgv, SplitsAndCleansTheProcessArguments) {
    for (const BuildArgvCase& c : BuildArgvCases()) {
        // This entry has to stay in front: BuildArgv appends to the list it is given and does not
        // clear it.
        Args args{"kept"};
        Bootstrapper::BuildArgv(c.process, args);
        Args expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(args, expected) << (c.process.size() > 1 ? c.process[1] : "(none)");
    }
}

// The one-argument form reads the arguments this process was started with.
TEST(BuildArgv, ReadsTheProcessOwnArgumentsInAChild) {
    testkit::TempDir dir;
    const std::string out = dir / "argv";
    ASSERT_EQ(setenv("VORN_ARGV_OUT", out.c_str(), 1), 0);
    for (const BuildArgvCase& c : BuildArgvCases()) {
        Args command{VORN_ARGV_CHILD};
        command.insert(command.end(), c.process.begin() + 1, c.process.end());
        testkit::CommandResult run = testkit::Run(command);
        ASSERT_EQ(run.status, 0) << run.output;
        Args got = testkit::SplitNulTerminated(testkit::ReadFile(out));
        // Comes from the two-argument form, not from the table: this test holds both forms to one
        // result, and the test above holds that form to the table.
        Args expected;
        Bootstrapper::BuildArgv(c.process, expected);
        EXPECT_EQ(got, expected) << (c.process.size() > 1 ? c.process[1] : "(none)");
    }
    unsetenv("VORN_ARGV_OUT");
}

TEST_F(CommandLineTest, ACombinedArgumentParsesLikeSeparateOnes) {
    Args combined, separate;
    Bootstrapper::BuildArgv({"prog", "--elevated --lang=enUS --game=x"}, combined);
    Bootstrapper::BuildArgv({"prog", "--elevated", "--lang=enUS", "--game=x"}, separate);
    Bootstrapper::InstallerCommandLine a, b;
    a.ParseCommandLine(combined);
    b.ParseCommandLine(separate);
    EXPECT_EQ(Formatted(a), (Args{"--elevated", "--game=x", "--lang=enUS"}));
    EXPECT_EQ(Formatted(a), Formatted(b));
}

TEST_F(CommandLineTest, ACopyFormatsLikeItsSourceAndChangesApart) {
    Bootstrapper::InstallerCommandLine source;
    source.ParseCommandLine({"--lang=deDE", "--selectlang", "--cmdver=1", "foo"});
    Bootstrapper::InstallerCommandLine copy(source);
    EXPECT_EQ(Formatted(copy), Formatted(source));
    // Each option has to write into the copy's own values. If the copied options still referred to
    // the source, the checks on the source below would find frFR and the elevated flag.
    copy.SetOption(copy.m_elevatedOption, true);
    copy.SetOption(copy.m_localeOption, std::string("frFR"));
    // m_cmdVersion is 2 here although "--cmdver=1" was parsed, so it is separate from the option's
    // value; the copy now writes 2 and the source keeps 1.
    copy.SetOption(copy.m_cmdverOption, copy.m_cmdVersion);
    EXPECT_EQ(Formatted(copy),
              (Args{"--cmdver=2", "--elevated", "--lang=frFR", "--locale=frFR", "--selectlang", "foo"}));
    EXPECT_EQ(Formatted(source), (Args{"--cmdver=1", "--lang=deDE", "--selectlang", "foo"}));
    EXPECT_EQ(source.m_values.m_lang, "deDE");
    EXPECT_FALSE(source.m_values.m_elevated);
}

// A path option longer than one argument carries is refused whole (it used to arrive cut, naming another
// folder); other options and shorter paths stay.
TEST_F(CommandLineTest, OverlongPathOptionsAreRefusedWhole) {
    // With the slash in front this makes 1 + 1022 = 1023 bytes, the longest path that still
    // passes.
    const std::string limit(1023 - 1, 'a');
    Bootstrapper::InstallerCommandLine line;
    line.ParseCommandLine({"--installpath=/" + std::string(1999, 'a'), "--tomepath=/" + limit,
                           "--vorndir=/" + std::string(5000, 'v'), "--metadata=" + std::string(2000, 'm'),
                           "--lang=enUS"});
    line.RefuseOverlongPaths();
    EXPECT_EQ(line.m_values.m_installpath, "");
    EXPECT_EQ(line.m_values.m_vorndir, "");
    EXPECT_EQ(line.m_values.m_tomepath, "/" + limit);
    EXPECT_EQ(line.m_values.m_metadata.size(), 2000u);
    EXPECT_FALSE(line.IsPresent("installpath"));
    EXPECT_TRUE(line.IsPresent("tomepath"));
    // Refusals are listed in the order of the check, vorndir before installpath, which is neither
    // the order given nor the name order.
    EXPECT_EQ(line.m_refusedPaths,
              (Args{"Command line argument \"vorndir\" refused: 5001 bytes, longer than the path limit of 1023",
                    "Command line argument \"installpath\" refused: 2000 bytes, longer than the path limit of "
                    "1023"}));
}

TEST_F(CommandLineTest, ClientCommandLineWritesItsOptionsInNameOrder) {
    Bootstrapper::AppCommandLine client;
    EXPECT_TRUE(Formatted(client).empty());
    client.SetOption(client.m_tomepathOption, std::string("t"));
    client.SetOption(client.m_torrentinstallOption, true);
    client.SetOption(client.m_setregionOption, std::string("EU"));
    client.SetOption(client.m_setlanguageOption, std::string("deDE"));
    client.SetOption(client.m_majorinstallverOption, std::string("3"));
    client.SetOption(client.m_installregionOption, std::string("US"));
    client.SetOption(client.m_installlocaleOption, std::string("deDE"));
    client.SetOption(client.m_installOption, true);
    client.SetOption(client.m_gamepathOption, std::string("C:\\G"));
    client.SetOption(client.m_gameOption, std::string("g"));
    client.SetOption(client.m_encryptedOption, true);
    // A flag set to false is not written, so the expected list has no "--diskinstall".
    client.SetOption(client.m_diskinstallOption, false);
    client.SetOption(client.m_detectedRegionOption, std::string("r"));
    client.SetOption(client.m_detectedCountryOption, std::string("c"));
    // Parsing over options already set replaces installlocale, but the refused "--install=1"
    // leaves that flag true, so "--install" is still written.
    client.ParseCommandLine({"--installlocale=frFR", "--install=1", "--unknown=x", "plain"});
    EXPECT_EQ(Warnings(), Args{"Failed to parse command line argument \"install\" with value \"1\""});
    EXPECT_EQ(Formatted(client),
              (Args{"--detected-country=c", "--detected-region=r", "--encrypted", "--game=g",
                    "--gamepath=C:\\G", "--install", "--installlocale=frFR", "--installregion=US",
                    "--majorinstallver=3", "--setlanguage=deDE", "--setregion=EU", "--tomepath=t",
                    "--torrentinstall", "--unknown=x", "plain"}));
}

// Blanks and backslashes are trimmed from the end in any mix, while leading blanks and inner
// backslashes stay. Single and double quotes both get a backslash.
TEST(EscapeQuotes, TrimsTheEndAndEscapesQuotes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\A \"B\"\\", "C:\\A \\\"B\\\""},
        {"it's", "it\\'s"},
        {" \t\\ \\", ""},
        {" lead", " lead"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string value = c.in;
        Bootstrapper::EscapeQuotes(value);
        EXPECT_EQ(value, c.out) << c.in;
    }
}

// A leading slash in the second part does not restart the path, and slashes become backslashes.
// With an empty base no separator is added, so "/b" gives the relative "b".
TEST(CombinePath, JoinsWithTheBaseLibraryRules) {
    EXPECT_EQ(Bootstrapper::CombinePath("C:\\a", "/b/c"), "C:\\a\\b\\c");
    EXPECT_EQ(Bootstrapper::CombinePath("", "/b"), "b");
}

}  // namespace
