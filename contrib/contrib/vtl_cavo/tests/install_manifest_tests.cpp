/*
 * Loads manifests of tagged files in their binary and pipe-separated forms and checks that tag
 * queries select the right entries. A publishing helper builds the data from a JSON spec and can
 * also write down the answers it expects, so reader and publisher are held against each other.
 * Query results are bit sets with one bit per entry, compared as hex text. Further tests cut or
 * patch good data, load twice into one object, and write the rows by hand to reach the limits on
 * declared entries and tag names.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cavo/taggedmanifest.h"
#include "cavo_test_support.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

// Three groups over eight files; tags chosen so that implied tags, exclusion and unions all matter.
const char kManifestSpec[] = R"({
  "groups": [
    {"name": "Platform", "kind": "inclusion", "tags": ["Windows", "OSX"]},
    {"name": "Locale", "kind": "inclusion", "tags": ["enUS", "deDE", "frFR"]},
    {"name": "Options", "kind": "exclusion", "tags": ["Volatile", "Debug"]}],
  "entries": [
    {"name": "Game.exe", "content": "exe", "tags": ["Windows"]},
    {"name": "Game.app/Contents/MacOS/Game", "content": "mac", "tags": ["OSX"]},
    {"name": "Data/common.dat", "content": "common", "tags": []},
    {"name": "Data/enUS/speech.dat", "content": "en", "tags": ["enUS"]},
    {"name": "Data/deDE/speech.dat", "content": "de", "tags": ["deDE", "Windows"]},
    {"name": "Cache/settings.wtf", "content": "wtf", "tags": ["Volatile"]},
    {"name": "Debug/symbols.pdb", "content": "pdb", "tags": ["Debug", "Windows", "enUS"]},
    {"name": "Data/frFR/speech.dat", "content": "fr", "tags": ["frFR", "OSX", "Volatile"]}]})";

// "Linux" and "Nope" are not tags of the spec above, so the list also reaches refused queries. The
// answers come from the publisher, so a query added here needs no expected value.
const char* const kQueries[] = {
    "",
    "Windows enUS",
    "OSX deDE",
    "Windows enUS Volatile",
    "Windows,enUS:OSX,frFR",
    "Debug",
    "Windows?OSX",
    "Linux?Windows",
    "Linux? enUS",
    "Windows deDE enUS",
    "Volatile Debug Windows OSX enUS deDE frFR",
    "Linux",
    "enUS Linux?Nope",
};

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Gives two lowercase digits per byte with the high half first, so 0x5A becomes "5a". The
// publisher's answers have the same form and can be compared as text.
std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

TEST(InstallManifest, PublishedManifestAgreesWithThePublisherOnEveryQuery) {
    std::vector<std::string> args;
    // Each query gets an option of its own, so the empty one is passed on as well and spaces
    // inside a query do not split it.
    for (const char* query : kQueries) {
        args.push_back("--query");
        args.push_back(query);
    }
    cavo_test::Published published("install", kManifestSpec, args);
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::vector<uint8_t> data = Bytes(published.Read("install"));

    InstallManifest manifest;
    // Parse returns the number of bytes it used, so equality with the size means that nothing was
    // left over, and 0 means failure.
    ASSERT_EQ(manifest.Parse(data.data(), data.size()), data.size());
    ASSERT_EQ(manifest.m_numEntries, 8u);
    EXPECT_EQ(manifest.m_tagSet.GetNumEntries(), 8u);
    // The three groups hold 2 + 3 + 2 = 7 tags.
    EXPECT_EQ(manifest.m_tagSet.GetNumTags(), 7u);
    EXPECT_EQ(manifest.m_entries[1].name, "Game.app/Contents/MacOS/Game");
    EXPECT_EQ(manifest.m_entries[7].ordinal, 7u);
    // The size is that of the content "en", which has 2 bytes.
    EXPECT_EQ(manifest.m_entries[3].csize, 2u);
    EXPECT_EQ(manifest.m_entries[3].ckey.size, 16);
    EXPECT_EQ(manifest.m_entries[3].ekey.size, 0) << "the binary form has no encoded keys";

    std::istringstream expected(published.Read("expected.txt"));
    std::string line;
    size_t checked = 0;
    while (std::getline(expected, line)) {
        // A line holds the expected answer, a tab and then the query. The answer is either hex
        // digits or "unknown:" followed by the tag that was not recognized.
        const std::string want = line.substr(0, line.find('\t'));
        const std::string query = line.substr(line.find('\t') + 1);
        vtltest::DiagCapture diag;
        // Eight entries fit into one byte. It starts with a pattern, so that a refused query that
        // wrote anything else into the result would show.
        uint8_t result[1] = {0x5A};
        const bool ok = manifest.QueryEntries(result, query.c_str());
        if (want.rfind("unknown:", 0) == 0) {
            EXPECT_FALSE(ok) << query;
            EXPECT_EQ(result[0], 0x5A) << "a refused query leaves the result alone";
            // Skips the 8 characters of "unknown:" to get at the tag's name.
            EXPECT_TRUE(diag.Contains("unrecognized tag '" + want.substr(8) + "'")) << diag.All();
            EXPECT_TRUE(diag.Contains("invalid tag in tag query '" + query + "'")) << diag.All();
        } else {
            ASSERT_TRUE(ok) << query;
            EXPECT_EQ(Hex(result, 1), want) << "query '" << query << "'";
        }
        ++checked;
    }
    // Without this an empty or short file of answers would let the loop pass with little or
    // nothing checked.
    EXPECT_EQ(checked, std::size(kQueries));
}

// The update drops a manifest's bytes once parsed: names and tags must not point into them.
TEST(InstallManifest, ParsedManifestKeepsNothingOfItsBytes) {
    cavo_test::Published published("install", kManifestSpec, {});
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::vector<uint8_t> kept = Bytes(published.Read("install"));
    // The bytes behind this one stay alive for the whole test, so it gives right answers even if a
    // manifest did point into them.
    InstallManifest reference;
    ASSERT_EQ(reference.Parse(kept.data(), kept.size()), kept.size());
    InstallManifest manifest;
    {
        std::vector<uint8_t> data = kept;
        ASSERT_EQ(manifest.Parse(data.data(), data.size()), data.size());
        // Overwriting comes before the vector is freed: freed memory often keeps its old contents,
        // and a name still pointing there could look right by chance.
        std::fill(data.begin(), data.end(), uint8_t{0xA5});
    }
    EXPECT_EQ(manifest.m_entries[4].name, "Data/deDE/speech.dat");
    EXPECT_EQ(manifest.m_entries[4].csize, 2u);
    for (const char* query : kQueries) {
        uint8_t want[1] = {0}, got[1] = {0};
        vtltest::DiagCapture diag;
        // Refused queries are compared too: both manifests must refuse them, and both results then
        // stay at 0.
        ASSERT_EQ(manifest.QueryEntries(got, query), reference.QueryEntries(want, query)) << query;
        EXPECT_EQ(Hex(got, 1), Hex(want, 1)) << "query '" << query << "'";
    }
}

TEST(InstallManifest, BinaryFormEdges) {
    // The size of "y" is the largest value that the 4-byte size field can hold.
    cavo_test::Published published("install", R"({
      "groups": [{"name": "g", "kind": "inclusion", "tags": ["a", "b"]}],
      "entries": [{"name": "x", "content": "1", "tags": ["a"]}, {"name": "y", "size": 4294967295},
                  {"name": "z", "content": "3"}]})");
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::string good = published.Read("install");
    // 10 header bytes, two tag records of 1 + 1 + 2 + 1 bytes and three records of 2 + 16 + 4 bytes.
    ASSERT_EQ(good.size(), 10u + 2 * 5 + 3 * 22);
    {
        InstallManifest manifest;
        // The data is 8 bytes longer than the manifest, which takes 10 + 10 + 66 = 86 bytes. Parse
        // must stop there and return 86, so bytes after the end are no error.
        const std::vector<uint8_t> data = Bytes(good + "trailing");
        ASSERT_EQ(manifest.Parse(data.data(), data.size()), good.size());
        EXPECT_EQ(manifest.m_entries[1].csize, 4294967295u);
        EXPECT_EQ(manifest.m_entries[1].esize, 0u);
    }

    // Changes one byte in a copy, so the cases do not build on each other's damage.
    const auto patched = [&](size_t offset, char value) {
        std::string copy = good;
        copy[offset] = value;
        return copy;
    };
    // The patches at offsets 0 to 9 hit the header, where offset 9 is the last byte of the entry
    // count: 0 entries are refused, and 255 run out of data. The cuts end inside the header, the
    // second tag, and the key or size of the last record. For example, dropping 5 bytes leaves 17
    // of that record's 22, one short of the end of its key.
    struct Case {
        std::string data;
        ResultCode code;
    } cases[] = {
        {good.substr(0, 9), E_DATA_ERROR},
        {patched(0, 'X'), E_DATA_ERROR},
        {patched(2, 2), E_DATA_ERROR},
        {patched(9, 0), E_DATA_ERROR},
        {patched(3, 24), E_INVALID_KEY_FORMAT},
        {patched(3, static_cast<char>(0xFF)), E_INVALID_KEY_FORMAT},
        {good.substr(0, good.size() - 1), E_DATA_ERROR},
        {good.substr(0, good.size() - 5), E_DATA_ERROR},
        {good.substr(0, good.size() - 22 + 1), E_DATA_ERROR},
        {good.substr(0, 15), E_DATA_ERROR},
        {patched(9, static_cast<char>(0xFF)), E_DATA_ERROR},
    };
    for (const Case& c : cases) {
        InstallManifest manifest;
        // Starting from success shows that Parse itself sets the code when it fails.
        ResultCode code = E_SUCCESS;
        const std::vector<uint8_t> data = Bytes(c.data);
        EXPECT_EQ(manifest.Parse(data.data(), data.size(), &code), 0u) << Hex(data.data(), data.size());
        EXPECT_EQ(code, c.code) << Hex(data.data(), data.size());
    }
}

TEST(InstallManifest, LoadingAgainWithMoreTags) {
    // The first manifest has one tag and the second has seven, so anything sized for the first
    // load would be too small for the second.
    cavo_test::Published small("install", R"({"groups": [{"name": "g", "tags": ["a"]}],
                                             "entries": [{"name": "x", "tags": ["a"]}]})");
    cavo_test::Published large("install", kManifestSpec);
    ASSERT_TRUE(small.Ok() && large.Ok()) << small.Output() << large.Output();
    InstallManifest manifest;
    const std::vector<uint8_t> first = Bytes(small.Read("install")), second = Bytes(large.Read("install"));
    ASSERT_NE(manifest.Parse(first.data(), first.size()), 0u);
    // Entry 0 does carry "a", but that is the only tag in its group. An entry with every tag of an
    // inclusion group is the same as one that names none, so the text leaves them out.
    EXPECT_EQ(manifest.GetEntryTagsText(0), "");
    ASSERT_NE(manifest.Parse(second.data(), second.size()), 0u);
    // The tags come out in the order of the groups, not in the order of the spec, which names
    // "Debug" first.
    EXPECT_EQ(manifest.GetEntryTagsText(6), "Windows enUS Debug");
}

TEST(InstallManifest, TaglessManifestLoads) {
    // With neither groups nor tags, the entry must still load and match the empty query.
    cavo_test::Published published("install", R"({"entries": [{"name": "only", "content": "x"}]})");
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::vector<uint8_t> data = Bytes(published.Read("install"));
    InstallManifest manifest;
    ASSERT_EQ(manifest.Parse(data.data(), data.size()), data.size());
    EXPECT_EQ(manifest.m_numEntries, 1u);
    uint8_t result[1] = {};
    ASSERT_TRUE(manifest.QueryEntries(result, ""));
    // Entry 0 is the highest bit of the first byte. The other seven bits belong to no entry, so
    // they are masked off.
    EXPECT_EQ(result[0] & 0x80, 0x80);
}

TEST(InstallManifest, PipeSeparatedFormWithTags) {
    // A single query is published, so the file of answers has just one line and needs no loop.
    cavo_test::Published published("install", kManifestSpec, {"--query", "OSX frFR Volatile"});
    ASSERT_TRUE(published.Ok()) << published.Output();
    InstallManifest manifest;
    std::istringstream in(published.Read("install.psv"));
    ASSERT_TRUE(manifest.ReadPSV(in));
    ASSERT_EQ(manifest.m_numEntries, 8u);
    EXPECT_EQ(manifest.m_entries[7].name, "Data/frFR/speech.dat");
    EXPECT_EQ(manifest.m_entries[7].csize, 2u);

    // An exclusion tag alone carries every inclusion tag; writing it back gives only its own name.
    const Tag* windows = manifest.m_tagSet.FindTag("Windows");
    // Entry 5 names only "Volatile", so one tag from each inclusion group is looked up to see
    // whether the entry carries it as well.
    const Tag* frFR = manifest.m_tagSet.FindTag("frFR");
    EXPECT_TRUE(windows->HasEntry(5));
    EXPECT_TRUE(frFR->HasEntry(5));
    EXPECT_EQ(manifest.GetEntryTagsText(5), "Volatile");
    // Entry 2 names no tag and so carries all the inclusion tags, which are again left out of the
    // text.
    EXPECT_EQ(manifest.GetEntryTagsText(2), "");
    EXPECT_EQ(manifest.GetEntryTagsText(4), "Windows deDE");

    // One byte of result is two hex digits, and these are the first two characters of the line.
    const std::string want = published.Read("expected.txt").substr(0, 2);
    uint8_t result[1] = {};
    ASSERT_TRUE(manifest.QueryEntries(result, "OSX frFR Volatile"));
    EXPECT_EQ(Hex(result, 1), want);
}

TEST(InstallManifest, PipeSeparatedTagCells) {
    // Defines one group "g" with the tags A and B. The cases append the entry count, if they have
    // one, and then the rows.
    const std::string header =
        "CKey!HEX:16|CSize!DEC:8|EKey!HEX:16|ESize!HEX:8|Tags!STRING:0|Install!STRING:0\n"
        "## tag-group-g = A B\n";
    const std::string key(32, 'a');
    // The declared count is an upper limit: one row under a count of 2 is accepted, while a second
    // row under a count of 1 is refused whether its Tags cell is filled or empty. An unknown tag
    // 'C' is refused with a count but accepted without one. "1x" is no decimal number, and "123"
    // has an odd number of hex digits.
    struct Case {
        std::string text;
        bool ok;
        const char* message;
    } cases[] = {
        {header + "## num-entries = 2\n" + key + "|1||0102|A A|x\n", true, nullptr},
        {header + "## num-entries = 1\n" + key + "|1|||C|x\n", false, "invalid tag 'C' in tagged manifest"},
        {header + "## num-entries = 1\n" + key + "|1|||A|x\n" + key + "|1|||B|y\n", false,
         "too many entries in PSV manifest (declared size is 1)"},
        {header + "## num-entries = 1\n" + key + "|1||||x\n" + key + "|1||||y\n", false,
         "too many entries in PSV manifest (declared size is 1)"},
        {header + key + "|1|||C|x\n" + key + "|2|||A|y\n", true, nullptr},
        {header + "## tag-bogus-g = A\n" + key + "|1|||A|x\n", false,
         "invalid tag definitions in PSV Header"},
        {header + "## num-entries = 1\n" + key + "|1x|||A|x\n", false, "bad data for column 'CSize'"},
        {header + "## num-entries = 1\n" + key + "|1||123|A|x\n", false, "bad data for column 'ESize'"},
        // A count no text of this size can hold is refused before its entries are made.
        {header + "## num-entries = 4000000000\n" + key + "|1|||A|x\n", false,
         "'num-entries' 4000000000 is more than a text of"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        InstallManifest manifest;
        std::istringstream in(c.text);
        EXPECT_EQ(manifest.ReadPSV(in), c.ok) << c.text;
        // Accepted texts have no message to look for, which the table marks with null.
        if (c.message != nullptr) {
            EXPECT_TRUE(diag.Contains(c.message)) << c.text << "\n" << diag.All();
        }
    }

    // Without a "Tags" column the rows past the declared count are refused the same way.
    {
        vtltest::DiagCapture diag;
        InstallManifest manifest;
        // Two rows against a declared count of 1, this time with no tag cells to parse, so the
        // limit has to be enforced on the path that fills in defaults.
        std::istringstream in(
            "CKey!HEX:16|CSize!DEC:8|Install!STRING:0\n## tag-group-g = A B\n"
            "## num-entries = 1\n" +
            key + "|1|x\n" + key + "|1|y\n");
        EXPECT_FALSE(manifest.ReadPSV(in));
        EXPECT_TRUE(diag.Contains("too many entries in PSV manifest (declared size is 1)")) << diag.All();
        EXPECT_FALSE(diag.Contains("default initialization failed")) << diag.All();
        // The refusal comes at the second row, and what the first one recorded is still there to
        // look at.
        EXPECT_TRUE(manifest.m_tagSet.FindTag("B")->HasEntry(0)) << "a missing column gives the implied tags";
    }

    // Reads the first accepted case again to look at the values, which the loop does not do.
    InstallManifest manifest;
    std::istringstream in(header + "## num-entries = 2\n" + key + "|1||0102|A A|x\n");
    ASSERT_TRUE(manifest.ReadPSV(in));
    // The cell "0102" is hex with the high byte first: 0x0102 = 256 + 2 = 258.
    EXPECT_EQ(manifest.m_entries[0].esize, 258u);
    EXPECT_TRUE(manifest.m_tagSet.FindTag("A")->HasEntry(0));
    // The row names A from the group, so B is no longer implied. Naming A twice has the same
    // effect as naming it once.
    EXPECT_FALSE(manifest.m_tagSet.FindTag("B")->HasEntry(0));
    EXPECT_EQ(manifest.GetEntryTagsText(0), "A");

    // Without "num-entries" the cells are accepted and nothing is recorded.
    InstallManifest undeclared;
    // Without a count the tag set has no size to record into, which is why the unknown tag 'C'
    // passes here.
    std::istringstream in2(header + key + "|1|||C|x\n" + key + "|2|||A|y\n");
    ASSERT_TRUE(undeclared.ReadPSV(in2));
    // The entries are counted from the rows themselves, while the tag set below stays at 0
    // entries.
    EXPECT_EQ(undeclared.m_numEntries, 2u);
    EXPECT_EQ(undeclared.m_entries[1].csize, 2u);
    EXPECT_EQ(undeclared.m_tagSet.GetNumEntries(), 0u);
}

}  // namespace
}  // namespace cavo
