/*
 * Reads the pipe-separated tables that describe versions, download hosts and installed branches,
 * and checks the lookups made on them. Well-formed version and host tables come from a publishing
 * helper that turns a JSON spec into text, while broken ones are written by hand so that the exact
 * diagnostic can be compared. Each text goes through a table's Read, after which entries are found
 * by region, name or branch. The installation table is also changed in memory, where adding
 * replaces by branch name and activating moves the active mark.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cavo/cdninfo.h"
#include "cavo/installationinfo.h"
#include "cavo_test_support.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

// Two different keys of 32 hex digits, which is 16 bytes each, so a mix-up of the build and CDN
// columns shows.
const char kBuild[] = "0123456789abcdef0123456789abcdef";
const char kCdn[] = "fedcba9876543210fedcba9876543210";

Key KeyOf(const char* hex) {
    Key key;
    key.FromHex(hex, static_cast<uint32_t>(std::strlen(hex)));
    return key;
}

// Works for all the table types here, as they share a Read that takes a stream and returns false
// when the text is refused.
template <class Table>
bool ReadText(Table& table, const std::string& text) {
    std::istringstream in(text);
    return table.Read(in);
}

// The second "eu" row differs from the first in its build key, and the rows leave different cells
// out, so one table covers duplicates and empty cells.
TEST(VersionInfo, PublishedTableWithCrlfCommentsKeysAndEmptyCells) {
    const std::string spec = std::string(R"({"crlf": true, "padding": " ", "comments": [" generated"],
        "keys": [["seqn", ["4711"]]],
        "versions": [
          {"Region": "eu", "BuildConfig": ")") +
                             kBuild + R"(", "CDNConfig": ")" + kCdn +
                             R"(", "BuildId": "1234", "VersionsName": "1.2.3"},
          {"Region": "us", "BuildConfig": ")" +
                             kCdn + R"(", "CDNConfig": ")" + kBuild + R"(",
           "KeyRing": "00112233445566778899aabbccddeeff"},
          {"Region": "eu", "BuildConfig": ")" +
                             kCdn + R"(", "CDNConfig": ")" + kCdn + R"("}]})";
    cavo_test::Published published("tables", spec);
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::string text = published.Read("versions");
    // Makes sure the published text really has CRLF line ends and the key line, as the checks
    // below would otherwise prove less than they seem to.
    ASSERT_NE(text.find("\r\n## seqn = 4711\r\n"), std::string::npos) << text;

    VersionInfo versions;
    ASSERT_TRUE(ReadText(versions, text));
    ASSERT_EQ(versions.Entries().size(), 3u);
    VersionInfoEntry* eu = versions.FindEntry("eu");
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->buildConfig, KeyOf(kBuild)) << "the first of two rows of one region";
    EXPECT_EQ(eu->cdnConfig, KeyOf(kCdn));
    EXPECT_EQ(eu->buildId, 1234u);
    EXPECT_EQ(eu->versionsName, "1.2.3");
    EXPECT_EQ(eu->keyRing.size, 0) << "an empty cell";
    VersionInfoEntry* us = versions.FindEntry("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->keyRing, KeyOf("00112233445566778899aabbccddeeff"));
    // The "us" row has no BuildId, and an empty number cell reads as 0.
    EXPECT_EQ(us->buildId, 0u);
    // Regions must match exactly: neither another case nor a prefix finds the "eu" row.
    EXPECT_EQ(versions.FindEntry("EU"), nullptr);
    EXPECT_EQ(versions.FindEntry("e"), nullptr);
    const PSVHeader::KeyValue* seqn = versions.Reader().GetHeader().FindKey("seqn");
    ASSERT_NE(seqn, nullptr);
    EXPECT_STREQ(seqn->values[0], "4711");
}

TEST(VersionInfo, MalformedRows) {
    const std::string header =
        "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4|VersionsName!String:0\n";
    const std::string key(kBuild);
    // The first four cases break a row: an empty key, a key of 33 characters ending in 'x', a
    // negative number and only four cells for five columns. The last two break the header, and the
    // very last has no rows at all, so a wrong column type is refused before any data.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {header + "eu||" + key + "|1|v\n", "line 2: missing data for column 'BuildConfig' (index 1)"},
        {header + "eu|" + key + "x|" + key + "|1|v\n", "line 2: bad data for column 'BuildConfig' (index 1)"},
        {header + "eu|" + key + "|" + key + "|-1|v\n", "line 2: bad data for column 'BuildId' (index 3)"},
        {header + "eu|" + key + "|" + key + "|1\n", "missing columns in PSV file '(unknown)', line 2"},
        {"Region!STRING:0|BuildConfig!HEX:16\neu|" + key + "\n", "missing required column 'CDNConfig'"},
        {"Region!STRING:0|BuildConfig!STRING:0|CDNConfig!HEX:16\n",
         "incorrect type for column 'BuildConfig'"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        VersionInfo versions;
        EXPECT_FALSE(ReadText(versions, c.text)) << c.text;
        EXPECT_TRUE(diag.Contains(c.message)) << c.text << "\n" << diag.All();
    }
}

TEST(CDNInfo, PublishedTableAndUrls) {
    const std::string spec = R"({"comments": [" cdns"], "keys": [["seqn", ["1"]]], "cdns": [
        {"Name": "eu", "Path": "tpr/game", "Hosts": ["h1.example", "h2.example"],
         "Servers": ["https://s1.example/?maxhosts=4", "http://s2.example:8080"], "ConfigPath": "tpr/configs"},
        {"Name": "us", "Path": "tpr/game", "Hosts": ["h3.example"], "Servers": ["http://bad:x", "a%00b"]},
        {"Name": "kr", "Path": "tpr/game", "Hosts": ["h4.example"]}]})";
    cavo_test::Published published("tables", spec);
    ASSERT_TRUE(published.Ok()) << published.Output();
    CDNInfo cdns;
    ASSERT_TRUE(ReadText(cdns, published.Read("cdns")));

    CDNInfoEntry* eu = cdns.FindEntry("eu");
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->path, "tpr/game");
    EXPECT_EQ(eu->configPath, "tpr/configs");
    EXPECT_EQ(eu->GetCdnUrls(),
              (std::vector<std::string>{"https://s1.example/?maxhosts=4", "http://s2.example:8080"}))
        << "servers win over hosts";

    // The capture starts after the table was read, so the message about the bad server must come
    // from using the entry and not from Read.
    vtltest::DiagCapture diag;
    CDNInfoEntry* us = cdns.FindEntry("us");
    ASSERT_NE(us, nullptr);
    // Both servers of "us" are refused, which leaves nothing to prefer over its host, so the list
    // falls back to that.
    EXPECT_EQ(us->GetCdnUrls(), (std::vector<std::string>{"http://h3.example"}));
    EXPECT_TRUE(diag.Contains("invalid CDN server 'http://bad:x' in CDN info entry for branch 'us'"))
        << diag.All();

    CDNInfoEntry* kr = cdns.FindEntry("kr");
    ASSERT_NE(kr, nullptr);
    EXPECT_TRUE(kr->servers.empty());
    EXPECT_EQ(kr->GetCdnUrls(), (std::vector<std::string>{"http://h4.example"}));

    // The Servers column is optional as a whole; without it the list of servers is simply empty.
    CDNInfo noServers;
    ASSERT_TRUE(ReadText(noServers, "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\neu|p|h\n"));
    EXPECT_TRUE(noServers.FindEntry("eu")->servers.empty());

    vtltest::DiagCapture missing;
    CDNInfo noHosts;
    // The Hosts cell of this row is empty, and unlike Servers that column must have a value in
    // each row.
    EXPECT_FALSE(ReadText(noHosts, "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\neu|p|\n"));
    EXPECT_TRUE(missing.Contains("missing data for column 'Hosts' (index 2)"));
}

// Has 14 columns, so each row below needs 13 separators even where most cells are empty.
const char kInstallHeader[] =
    "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|CDN Path!STRING:0|"
    "CDN Hosts!STRING:0|CDN Servers!STRING:0|Tags!STRING:0|Scutelle!STRING:0|Last Activated!STRING:0|"
    "Version!STRING:0|Keyring!HEX:16|KeyService!STRING:0\n";

TEST(InstallationInfo, ReadAndLookUp) {
    const std::string key(kBuild);
    InstallationInfo info;
    ASSERT_TRUE(ReadText(info, kInstallHeader +
                                   ("live|0|" + key + "|" + key + "||tpr/game|h1|http://s1/||||||\n") +
                                   ("ptr|1|" + key + "|" + key + "||tpr/game|h2||Windows enUS|||1.0||\n")));
    ASSERT_EQ(info.Entries().size(), 2u);
    EXPECT_EQ(info.FindBranch("live")->cdnHosts, std::vector<std::string>{"h1"});
    EXPECT_EQ(info.FindBranch("live")->GetCdnUrls(), std::vector<std::string>{"http://s1/"});
    EXPECT_EQ(info.FindBranch("ptr")->tags, "Windows enUS");
    EXPECT_EQ(info.FindBranch("ptr")->version, "1.0");
    // An empty or null name asks for the active branch, which is "ptr" as its Active cell is 1.
    EXPECT_EQ(info.FindBranch("")->branch, "ptr");
    EXPECT_EQ(info.FindBranch(nullptr)->branch, "ptr");
    EXPECT_EQ(info.FindBranch("beta"), nullptr);

    // "Tags" is a required column, but its cells may be empty.
    std::string noTags = kInstallHeader;
    // The text "|Tags!STRING:0" is 14 characters long, so exactly this column and its separator
    // go. The header alone is then enough for the refusal.
    noTags.replace(noTags.find("|Tags!STRING:0"), 14, "");
    vtltest::DiagCapture diag;
    InstallationInfo refused;
    EXPECT_FALSE(ReadText(refused, noTags));
    EXPECT_TRUE(diag.Contains("missing required column 'Tags'")) << diag.All();
}

TEST(InstallationInfo, AddReplaceAndActivate) {
    InstallationInfo info;
    // With no entries there is no active branch for the empty name to fall back on.
    EXPECT_EQ(info.FindBranch(""), nullptr);
    InstallInfoEntry a;
    a.branch = "a";
    a.active = true;
    InstallInfoEntry b;
    b.branch = "b";
    info.AddOrReplaceEntry(a);
    info.AddOrReplaceEntry(b);
    // This has the same branch name as b, so it takes b's place and does not add an entry.
    InstallInfoEntry b2 = b;
    b2.version = "2";
    info.AddOrReplaceEntry(b2);
    // Entries without a branch name never replace one another: a, b and two unnamed ones make the
    // 4 expected below.
    InstallInfoEntry unnamed;
    info.AddOrReplaceEntry(unnamed);
    info.AddOrReplaceEntry(unnamed);
    ASSERT_EQ(info.Entries().size(), 4u);
    EXPECT_EQ(info.Entries().front().branch, "a");
    EXPECT_EQ(info.FindBranch("b")->version, "2");

    // Activating one branch takes the mark off the others. The given time in seconds is stored as
    // UTC text, which a fixed value makes checkable.
    info.MarkBranchActive("b", 1700000000);
    EXPECT_FALSE(info.FindBranch("a")->active);
    EXPECT_TRUE(info.FindBranch("b")->active);
    EXPECT_EQ(info.FindBranch("b")->lastActivated, "2023-11-14T22:13:20Z");
    EXPECT_EQ(info.FindActiveEntry(), info.FindBranch("b"));

    // Without a given time the stamp cannot be foretold, so only its form is checked: 20
    // characters ending in 'Z', like the one above.
    info.MarkBranchActive("a");
    const std::string& stamp = info.FindBranch("a")->lastActivated;
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp.back(), 'Z');

    // An unknown name still clears the mark on the other branches, so no active entry is left.
    info.MarkBranchActive("none");
    EXPECT_EQ(info.FindActiveEntry(), nullptr);
}

}  // namespace
}  // namespace cavo
