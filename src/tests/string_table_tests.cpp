/*
 * Checks the text tables built into the program: the interface strings with their locales, and the
 * error message tables AGT and BTS. The tests take the raw resource bytes, load them into a
 * StringTable or ErrorMessageTable and compare lookups, locale choice, formatting and fonts with
 * expected values; one test compares the entries with those a Python script reads from the same
 * bytes. Damaged copies have to be refused. The last tests run the generator script on small
 * sources and load what it writes. The test that changes environment variables restores them and
 * reloads the process-wide table at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StringTable.h"
#include "platform/resource.h"
#include "testkit/testkit.h"
#include "ui/Rendering.h"

namespace {

struct Resource {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The platform call returns the pointer and writes the size through its last argument. The bytes
// are not copied here, so a test that cuts or damages them first makes a std::string of them.
Resource Builtin(const char* name, const char* type) {
    Resource r;
    r.data = static_cast<const uint8_t*>(
        platform::LoadResourceData(platform::ProgramModule(), name, type, &r.size));
    return r;
}

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline yields nothing after a final separator, so the empty last field is added by hand:
    // "a\t" gives "a" and "", not just "a". An empty line gives no parts at all.
    if (!line.empty() && line.back() == separator) parts.push_back("");
    return parts;
}

// A table loaded from the built-in resource with a given user language.
class BuiltinStrings : public ::testing::Test {
protected:
    // May be called again inside a test: it loads the same bytes into the same m_table, and only
    // the user language, which decides the default locale, differs.
    void Load(uint16_t userLangId) {
        Resource r = Builtin("STRINGS.BIN", "STRINGS");
        ASSERT_NE(r.data, nullptr);
        ASSERT_TRUE(m_table.Load(r.data, r.size, userLangId));
    }
    // A fatal failure in Load during SetUp keeps the test body from running, so the tests can use
    // m_table without checking it.
    void SetUp() override { Load(0x0409); }

    Bootstrapper::StringTable m_table;
};

// The script gets the blobs as files and prints one tab-separated line per entry, starting with
// its kind. Each line is looked up through the C++ classes and counted, so an entry the script
// does not print shows up in the totals at the end.
TEST_F(BuiltinStrings, ReadsTheSameAsAnIndependentReader) {
    testkit::TempDir dir;
    const char* blobs[][3] = {
        {"STRINGS.BIN", "STRINGS", "strings"}, {"AGT", "ERRORS", "agt"}, {"BTS", "ERRORS", "bts"}};
    std::vector<std::string> argv = {testkit::Python(), VORN_TEST_DIR "/tests/read_text_tables.py"};
    for (const auto& blob : blobs) {
        Resource r = Builtin(blob[0], blob[1]);
        ASSERT_NE(r.data, nullptr) << blob[0];
        testkit::WriteFile(dir / blob[2], std::string(reinterpret_cast<const char*>(r.data), r.size));
        argv.push_back(dir / blob[2]);
    }
    testkit::CommandResult read = testkit::Run(argv);
    ASSERT_EQ(read.status, 0) << read.output;

    Resource agtBlob = Builtin("AGT", "ERRORS"), btsBlob = Builtin("BTS", "ERRORS");
    Bootstrapper::ErrorMessageTable agt(agtBlob.data, agtBlob.size), bts(btsBlob.data, btsBlob.size);
    std::map<std::string, int> counts;
    std::istringstream lines(read.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f = Split(line, '\t');
        ASSERT_FALSE(f.empty());
        ++counts[f[0]];
        if (f[0] == "record") {
            // The fields are the kind, name, region, decimal comma flag, language ids and native
            // name. The count is asserted first because the lines below index up to f[5].
            ASSERT_EQ(f.size(), 6u) << line;
            const Bootstrapper::LocaleRecord* record = m_table.FindLocaleRecord(f[1].c_str());
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::string(record->name), f[1]);
            EXPECT_EQ(std::string(record->region), f[2]) << f[1];
            EXPECT_EQ(std::to_string(record->decimalComma), f[3]) << f[1];
            std::string ids;
            // Language ids are compared as text, in table order: four lower-case hex digits each,
            // joined with commas, so 0x0409 becomes "0409".
            for (uint16_t id : m_table.GetLanguageIds(f[1])) {
                char hex[8];
                snprintf(hex, sizeof hex, "%04x", id);
                ids += (ids.empty() ? "" : ",") + std::string(hex);
            }
            EXPECT_EQ(ids, f[4]) << f[1];
            EXPECT_EQ(m_table.GetNativeName(f[1]), f[5]);
        } else if (f[0] == "string") {
            ASSERT_EQ(f.size(), 4u) << line;
            // LookupString takes no locale, so the one named on the line has to be made current
            // first.
            m_table.SetLocale(f[1].c_str());
            EXPECT_EQ(m_table.LookupString(f[2]), f[3]) << f[1] << " " << f[2];
        } else if (f[0] == "alias") {
            EXPECT_EQ(std::string(m_table.FindLocaleRecord(f[1].c_str())->name), f[2]);
        } else if (f[0] == "font") {
            std::string faces;
            for (const std::string& face : m_table.GetFontFaces(f[1]))
                faces += (faces.empty() ? "" : "|") + face;
            EXPECT_EQ(faces, f[2]) << f[1];
        } else if (f[0] == "error") {
            ASSERT_EQ(f.size(), 5u) << line;
            // Both error tables stay alive for the whole loop, and the category on the line picks
            // one. SelectLocale comes before GetText because GetText takes only the code.
            Bootstrapper::ErrorMessageTable& table = f[1] == "AGT" ? agt : bts;
            ASSERT_TRUE(table.SelectLocale(f[2].c_str())) << line;
            const char* text = table.GetText(static_cast<uint32_t>(std::stoul(f[3])));
            ASSERT_NE(text, nullptr) << line;
            EXPECT_EQ(std::string(text), f[4]) << line;
        } else {
            ADD_FAILURE() << line;
        }
    }
    // The totals guard against a script that prints too little: 15 records with 36 strings each
    // make 540 string lines, and 16 locales with 97 + 40 codes make 2192 error lines.
    EXPECT_EQ(counts["record"], 15);
    EXPECT_EQ(counts["string"], 15 * 36);
    EXPECT_EQ(counts["alias"], 3);
    EXPECT_EQ(counts["font"], 5);
    EXPECT_EQ(counts["error"], 16 * (97 + 40));
    EXPECT_EQ(m_table.GetLocaleNames().size(), 15u);
}

// Names match without regard to case, and aliases do too ("pTpT" gives ptBR). An unknown, empty or
// null name falls back to the record for the user language: "xxYY" gives deDE under 0x0407. Under
// 0x0413, which no record matches, the result is enUS.
TEST_F(BuiltinStrings, LocaleNamesResolveThroughAliasesAndDefaults) {
    struct Case {
        uint16_t userLangId;
        const char* name;
        const char* record;
    } cases[] = {
        {0x0409, "enUS", "enUS"}, {0x0409, "ENUS", "enUS"},  {0x0409, "enCN", "zhCN"},
        {0x0409, "ptPT", "ptBR"}, {0x0409, "pTpT", "ptBR"},  {0x0409, "enTW", "zhTW"},
        {0x0407, "xxYY", "deDE"}, {0x0407, "", "deDE"},      {0, "xxYY", "enUS"},
        {0x0413, "xxYY", "enUS"}, {0x0409, nullptr, "enUS"},
    };
    for (const Case& c : cases) {
        Load(c.userLangId);
        const Bootstrapper::LocaleRecord* record = m_table.FindLocaleRecord(c.name);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, c.record)
            << (c.name ? c.name : "null") << " with user language " << c.userLangId;
    }
    Load(0x0407);
    EXPECT_EQ(m_table.GetDefaultLocale(), "deDE");
    EXPECT_EQ(m_table.GetCurrentLocale(), "deDE");
    // The current locale is stored as the resolved record, so after setting the alias "enCN" the
    // table reports "zhCN".
    m_table.SetLocale("enCN");
    EXPECT_EQ(m_table.GetCurrentLocale(), "zhCN");
    EXPECT_STREQ(m_table.GetCurrentRecord()->region, "CN");
}

TEST_F(BuiltinStrings, TheUserLanguageSelectsTheDefaultLocale) {
    // The low ten bits of a language id are the language and the bits above them the region.
    // 0x0809 has a record of its own, enGB, while 0x0c09, also English, goes to enUS. Thai shows
    // that a record can insist on the full id: 0x041e gives thTH, but 0x081e, with the same low
    // bits, gives an empty name.
    struct Case {
        uint16_t langId;
        const char* locale;
    } cases[] = {
        {0x0409, "enUS"}, {0x0809, "enGB"}, {0x0c09, "enUS"}, {0x080a, "esMX"}, {0x040a, "esMX"},
        {0x0c0a, "esES"}, {0x0816, "ptBR"}, {0x0416, "ptBR"}, {0x0419, "ruRU"}, {0x0423, "ruRU"},
        {0x0c04, "zhTW"}, {0x0404, "zhTW"}, {0x1004, "zhCN"}, {0x0804, "zhCN"}, {0x041e, "thTH"},
        {0x081e, ""},     {0x0407, "deDE"}, {0x0411, "jaJP"}, {0x0412, "koKR"}, {0x0415, "plPL"},
        {0x0410, "itIT"}, {0x040c, "frFR"}, {0x0413, ""},     {0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(m_table.DetectUserDefaultLocale(c.langId), c.locale) << c.langId;
}

TEST(UserLocale, TheEnvironmentPicksTheProcessTablesLocale) {
    const char* variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The optional keeps an unset variable apart from one set to an empty text, so that the end of
    // the test can restore either state.
    std::vector<std::optional<std::string>> saved;
    for (const char* v : variables) {
        const char* value = getenv(v);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so they have to be gone before the
        // cases below set LANG alone.
        unsetenv(v);
    }
    struct Case {
        const char* lang;
        const char* detected;  // empty: no record matches the user's language
        const char* current;
    } cases[] = {{"de_DE.UTF-8", "deDE", "deDE"},
                 {"pt_PT.UTF-8", "ptBR", "ptBR"},
                 {"zh_SG", "zhCN", "zhCN"},
                 {"C", "", "enUS"},
                 {"nl_NL", "", "enUS"}};
    for (const Case& c : cases) {
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(Bootstrapper::DetectUserDefaultLocale(), c.detected) << c.lang;
        // The process-wide table takes its locale when it is loaded, so it is loaded again after
        // each change of LANG. Where detection finds nothing, as for "nl_NL", the current locale
        // is still enUS.
        Bootstrapper::LoadStringTable();
        EXPECT_EQ(Bootstrapper::GetStringTable().GetCurrentLocale(), c.current) << c.lang;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (saved[i])
            setenv(variables[i], saved[i]->c_str(), 1);
        else
            unsetenv(variables[i]);
    }
    // Tests that run later in this process share this table, so it is loaded once more under the
    // restored environment.
    Bootstrapper::LoadStringTable();
}

TEST_F(BuiltinStrings, LooksTextsUpInTheCurrentLocale) {
    EXPECT_EQ(m_table.LookupString("Btn_Cancel"), "Cancel");
    // An unknown id comes back in braces instead of as an empty text, which keeps a missing string
    // visible on screen.
    EXPECT_EQ(m_table.LookupString("No_Such_Id"), "{No_Such_Id}");
    EXPECT_EQ(m_table.LookupString("btn_cancel"), "{btn_cancel}");  // ids are case-sensitive
    m_table.SetLocale("deDE");
    EXPECT_EQ(m_table.LookupString("Btn_Cancel"), "Abbrechen");
    // A text without a translation is the enUS one.
    EXPECT_EQ(m_table.LookupString("Uninstall_Header"), "(placeholder)");
    // Format treats the text as a printf pattern, so the percent sign after the number is written
    // as %% in the table.
    EXPECT_EQ(m_table.Format("Installing_App", 42), "Installation... (42%)");
    m_table.SetLocale("enUS");
    EXPECT_EQ(m_table.Format("Installing_App", 42), "Installing... (42%)");
    EXPECT_EQ(m_table.Format("Install_Space_Requirements", "1.00 GB", "2.00 GB"),
              "1.00 GB Required, 2.00 GB Available");

    // A formatted text holds at most 1023 characters. The text for "Bytes" begins with its
    // argument, so the first 1023 of the 3000 characters fill the result and whatever follows the
    // argument is lost.
    const std::string longValue(3000, 'x');
    const std::string cut = m_table.Format("Bytes", longValue.c_str());
    EXPECT_EQ(cut, longValue.substr(0, 1023));
}

// Units go up in steps of 1000, not 1024: 1536 bytes are 1.536 KB and print as 1.54. Digits after
// the point are dropped once three are shown, as in 12.3 for 12345 bytes, but integer digits are
// never dropped. TB is the largest unit, so the highest 64-bit value prints as 18446744 TB.
TEST_F(BuiltinStrings, FormatsByteSizesWithThreeSignificantDigits) {
    struct Case {
        const char* locale;
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {"enUS", 0, "0.00 bytes"},
        {"enUS", 5, "5.00 bytes"},
        {"enUS", 999, "999 bytes"},
        {"enUS", 1000, "1.00 KB"},
        {"enUS", 1536, "1.54 KB"},
        {"enUS", 12345, "12.3 KB"},
        {"enUS", 999999, "1000 KB"},  // 999.999 prints as 1000.00, of which the integer digits stay
        {"enUS", 250000000, "250 MB"},
        {"enUS", 4700000000, "4.70 GB"},
        {"enUS", 10000000000000000ull, "10000 TB"},
        {"enUS", 18446744073709551615ull, "18446744 TB"},
        {"deDE", 1536, "1,54 KB"},
        {"deDE", 999, "999 Bytes"},
        {"plPL", 5, "5,00 b,"},  // the unit's own point turns into a comma too
        {"frFR", 2500000, "2,50 Mo"},
        {"enGB", 1536, "1.54 KB"},
    };
    for (const Case& c : cases) {
        m_table.SetLocale(c.locale);
        EXPECT_EQ(m_table.FormatByteSize(c.bytes), c.text) << c.locale << " " << c.bytes;
    }
}

// The font test receives only a face name, so the faces that count as installed are kept in this
// global. A null slot is empty.
const char* g_installed[2] = {nullptr, nullptr};
bool FakeInstalled(const char* face) {
    for (const char* installed : g_installed)
        if (installed && std::string(installed) == face) return true;
    return false;
}

TEST_F(BuiltinStrings, PicksTheFirstInstalledFaceInTableOrder) {
    m_table.SetFontTest(&FakeInstalled);
    // The slots hold the faces in the opposite order to the table's, so the result shows that the
    // table's order decides. With Yu Gothic removed, the next listed face that is installed is
    // taken.
    g_installed[0] = "Hiragino Kaku Gothic Pro";
    g_installed[1] = "Yu Gothic";
    EXPECT_EQ(m_table.GetFontForLocale("jaJP"), "Yu Gothic");
    EXPECT_EQ(m_table.GetFontForLocale("JAJP"), "Yu Gothic");
    g_installed[1] = nullptr;
    EXPECT_EQ(m_table.GetFontForLocale("jaJP"), "Hiragino Kaku Gothic Pro");
    g_installed[0] = "SimSun";
    EXPECT_EQ(m_table.GetFontForLocale("zhTW"), "SimSun");
    // SimSun is still installed here, but it is not a face listed for deDE, so the result is
    // empty.
    EXPECT_EQ(m_table.GetFontForLocale("deDE"), "");
    g_installed[0] = nullptr;
    EXPECT_EQ(m_table.GetFontForLocale("jaJP"), "");
    // The system's own test: none of Korea's preferred faces comes with Debian.
    m_table.SetFontTest(&ui::IsFontInstalled);
    EXPECT_EQ(m_table.GetFontForLocale("koKR"), "");
}

TEST(StringTableLoad, RefusesMalformedTablesAndStaysEmpty) {
    Resource r = Builtin("STRINGS.BIN", "STRINGS");
    ASSERT_NE(r.data, nullptr);
    const std::string good(reinterpret_cast<const char*>(r.data), r.size);
    // Aligned copies, since the records are read in place.
    auto load = [](const std::string& bytes) {
        // The vector of 32-bit words gives the alignment, and the division is rounded up: 5 bytes
        // take 2 words. The extra word also means that an empty input still has storage behind it.
        // Load is told the true byte count, not the padded one.
        std::vector<uint32_t> aligned(bytes.size() / 4 + 1);
        memcpy(aligned.data(), bytes.data(), bytes.size());
        Bootstrapper::StringTable table;
        bool ok = table.Load(aligned.data(), bytes.size(), 0x0409);
        // After a refused load the table has to behave as if nothing had been loaded: even enUS,
        // the last resort for every name, gives null.
        if (!ok) {
            EXPECT_EQ(table.FindLocaleRecord("enUS"), nullptr);
            EXPECT_EQ(table.LookupString("Btn_Cancel"), "{Btn_Cancel}");
            EXPECT_TRUE(table.GetLocaleNames().empty());
        }
        return ok;
    };
    ASSERT_TRUE(load(good));

    // Every prefix that ends before the font block is missing something it needs.
    const size_t fontOffset = static_cast<uint8_t>(good[16]) | static_cast<uint8_t>(good[17]) << 8;
    // The step grows with the length, to keep the number of loads down: 1 byte below length 128, 2
    // from there, 11 at length 1280. For prefixes beyond the font offset either result is
    // accepted, though a refused one still goes through the checks in load.
    for (size_t length = 0; length < good.size(); length += 1 + length / 128) {
        bool ok = load(good.substr(0, length));
        if (length <= fontOffset) {
            EXPECT_FALSE(ok) << length;
        }
    }

    // The header takes 28 bytes, the 15 records 16 bytes each and the 3 aliases 8 bytes each, so
    // the id names begin at 28 + 240 + 24 = 292. These counts have to follow the built-in table
    // when locales or aliases are added.
    const size_t idNames = 28 + 16 * 15 + 8 * 3;
    struct Patch {
        size_t offset;
        size_t width;
        uint32_t value;
        const char* what;
    } patches[] = {
        {0, 4, 0x00727454, "magic"},
        {4, 4, 2, "version"},
        {8, 4, 0xFFFFFFF0, "language ids"},
        {12, 4, 0xFFFFFFF0, "native names"},
        {16, 4, 0xFFFFFFF0, "fonts"},
        {20, 4, 0xFFFFFF, "id count"},
        {24, 2, 0xFFFF, "record count"},
        {28, 4, 0xFFFFFFF0, "first text block"},
        {28 + 13, 1, 0xFF, "first language id"},
        {idNames, 2, 0xFFFF, "first id name"},
    };
    // Every case starts from a fresh good copy, so exactly one field is wrong. The value is
    // written low byte first: version 2 becomes 02 00 00 00. An offset of 0xFFFFFFF0 plus 16 wraps
    // to 0 in 32 bits, so a bounds check must not add before it compares.
    for (const Patch& p : patches) {
        std::string bad = good;
        for (size_t i = 0; i < p.width; ++i) bad[p.offset + i] = static_cast<char>(p.value >> (8 * i));
        EXPECT_FALSE(load(bad)) << p.what;
    }
    // A table without the "enUS" record, where every name ends up.
    std::string renamed = good;
    // The explicit length 5 makes the zero byte part of the search, so only a terminated "enUS" is
    // found. Changing its last letter gives "enUK" and leaves the table's layout as it was.
    const size_t enUS = renamed.find(std::string("enUS\0", 5));
    ASSERT_NE(enUS, std::string::npos);
    renamed[enUS + 3] = 'K';
    EXPECT_FALSE(load(renamed));
    // An id's text offset that points past the end.
    std::string bad = good;
    // A record begins with the offset of its text block, and the first record is at 28. Again only
    // the low two bytes are read, low byte first.
    const size_t block = static_cast<uint8_t>(good[28]) | static_cast<uint8_t>(good[29]) << 8;
    bad[block] = bad[block + 1] = '\xff';
    EXPECT_FALSE(load(bad));

    Bootstrapper::StringTable table;
    EXPECT_FALSE(table.Load(nullptr, 0, 0));
    // 1536 bytes need the text "Kilobytes" as their pattern. A table without texts gives the id in
    // braces, and that becomes the whole result.
    EXPECT_EQ(table.FormatByteSize(1536), "{Kilobytes}");
}

// Block pointers are compared, not texts: equal pointers mean that two locales share one block, as
// enGB does with enUS. Unlike the names in StringTable, these locale names are compared with case.
TEST(ErrorMessageTable, SharedBlocksAndUnknownsOfTheBuiltinTables) {
    for (const char* category : {"AGT", "BTS"}) {
        Resource r = Builtin(category, "ERRORS");
        Bootstrapper::ErrorMessageTable table(r.data, r.size);
        ASSERT_TRUE(table.IsValid());
        EXPECT_EQ(table.GetCategory(), category);
        EXPECT_EQ(table.FindLocaleBlock("enGB"), table.FindLocaleBlock("enUS"));
        EXPECT_EQ(table.FindLocaleBlock("ptPT"), table.FindLocaleBlock("ptBR"));
        EXPECT_NE(table.FindLocaleBlock("enUS"), table.FindLocaleBlock("deDE"));
        EXPECT_EQ(table.FindLocaleBlock("enUSX"),
                  table.FindLocaleBlock("enUS"));           // the first four characters
        EXPECT_EQ(table.FindLocaleBlock("ENUS"), nullptr);  // compared with case
        EXPECT_EQ(table.FindLocaleBlock("en"), nullptr);
        EXPECT_EQ(table.GetText(999999), nullptr);
        // Each category is asked for a code it contains, 700 for AGT and 1001 for BTS, because a
        // null from GetText cannot be made into a std::string. The copy then shows that a failed
        // SelectLocale leaves the earlier selection in place.
        const std::string english = table.GetText(category[0] == 'A' ? 700 : 1001);
        EXPECT_FALSE(table.SelectLocale("xxYY"));
        EXPECT_EQ(table.GetText(category[0] == 'A' ? 700 : 1001), english);
    }
}

TEST(ErrorMessageTable, MalformedBlobsGiveNoTexts) {
    Resource r = Builtin("BTS", "ERRORS");
    const std::string good(reinterpret_cast<const char*>(r.data), r.size);
    // The cuts are dense for short lengths and wider later, 1 byte apart below 64 and 11 apart at
    // 640. The loop stops while at least 5 bytes are still missing from the end.
    for (size_t length = 0; length + 4 < good.size(); length += 1 + length / 64) {
        const std::string cut = good.substr(0, length);
        Bootstrapper::ErrorMessageTable table(reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
        EXPECT_FALSE(table.IsValid()) << length;
        EXPECT_EQ(table.GetText(1001), nullptr);
        EXPECT_EQ(table.FindLocaleBlock("enUS"), nullptr);
    }
    std::string bad = good;
    // All four bytes set make the count 0xFFFFFFFF, far more ids than the blob can hold.
    bad[8] = bad[9] = bad[10] = bad[11] = '\xff';  // the id count
    EXPECT_FALSE(
        Bootstrapper::ErrorMessageTable(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()).IsValid());
    Bootstrapper::ErrorMessageTable none(nullptr, 0);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.GetCategory(), "");
}

}  // namespace

namespace {

// The generator of the built-in tables, run on small sources of the test's own.
class TextTableSources : public ::testing::Test {
protected:
    // Runs the script with the kind, one argument that depends on the kind, the source and the
    // output path. Sources are overwritten by each call, so a test that calls this twice must give
    // different output names to keep both results. The exit status is left for the caller to
    // check.
    testkit::CommandResult Make(const std::string& kind, const std::string& source, const std::string& out) {
        testkit::WriteFile(m_dir / "locales.json",
                           R"({"records": [{"name": "enUS", "decimal_comma": false, "langids": ["0x0009"],)"
                           R"( "native": "English"}, {"name": "deDE", "decimal_comma": true,)"
                           R"( "langids": ["0x0007"], "native": "Deutsch"}], "aliases": {}})");
        testkit::WriteFile(m_dir / "source.json", source);
        std::vector<std::string> argv = {testkit::Python(),
                                         VORN_SOURCE_DIR "/resources/text/make_text_tables.py", kind};
        // Only the strings kind is given locales.json; the errors kind gets a category name in
        // that place. That is why an error source may use ptBR although locales.json has just enUS
        // and deDE.
        if (kind == "strings")
            argv.push_back(m_dir / "locales.json");
        else
            argv.push_back("BTS");
        argv.push_back(m_dir / "source.json");
        argv.push_back(m_dir / out);
        return testkit::Run(argv);
    }

    testkit::TempDir m_dir;
};

TEST_F(TextTableSources, MissingTranslationsTakeTheEnglishText) {
    ASSERT_EQ(
        Make("strings", R"({"A": {"enUS": "a"}, "B": {"enUS": "%s b", "deDE": "%s B"}})", "s.bin").status, 0);
    const std::string bytes = testkit::ReadFile(m_dir / "s.bin");
    std::vector<uint32_t> aligned(bytes.size() / 4 + 1);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    Bootstrapper::StringTable table;
    // 0x0407 selects deDE through the language id 0x0007 in locales.json, which names the language
    // without a region: the low ten bits of 0x0407 are 7.
    ASSERT_TRUE(table.Load(aligned.data(), bytes.size(), 0x0407));
    EXPECT_EQ(table.GetCurrentLocale(), "deDE");
    EXPECT_EQ(table.LookupString("A"), "a");
    // LookupString returns the pattern as it is stored; %s is filled in only by Format.
    EXPECT_EQ(table.LookupString("B"), "%s B");

    ASSERT_EQ(
        Make("errors", R"({"7": {"enUS": "x {file}"}, "1001": {"enUS": "e", "ptBR": "p"}})", "e.bin").status,
        0);
    const std::string blob = testkit::ReadFile(m_dir / "e.bin");
    Bootstrapper::ErrorMessageTable errors(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
    // ptPT is served by the ptBR texts. Code 1001 has one, and code 7 has none, so the generator
    // put the English text there.
    ASSERT_TRUE(errors.SelectLocale("ptPT"));
    EXPECT_STREQ(errors.GetText(1001), "p");
    EXPECT_STREQ(errors.GetText(7), "x {file}");
}

TEST_F(TextTableSources, TextsThatTakeOtherArgumentsFailTheBuild) {
    struct Case {
        const char* kind;
        const char* source;
    } cases[] = {
        {"strings", R"({"B": {"enUS": "%s b", "deDE": "%d B"}})"},          // printf arguments differ
        {"strings", R"({"B": {"enUS": "%d%%", "deDE": "%d%"}})"},           // a lone %
        {"strings", R"({"B": {"deDE": "B"}})"},                             // no English text
        {"errors", R"({"15": {"enUS": "{directory}", "deDE": "{dir}"}})"},  // placeholders differ
        {"errors", R"({"15": {"enUS": "a\u0000b"}})"},                      // a zero byte inside a text
        {"strings", "{"},
    };
    for (const Case& c : cases) {
        testkit::CommandResult made = Make(c.kind, c.source, "bad.bin");
        EXPECT_EQ(made.status, 1) << c.source << ": " << made.output;
        // An uncaught Python exception also ends with status 1. The prefix tells a source that the
        // script refused with a message from one that made it crash.
        EXPECT_NE(made.output.find("make_text_tables: "), std::string::npos) << made.output;
    }
}

}  // namespace
