/*
 * Exercises the table reader and writer from column definitions to typed cells and back to text. A
 * Reader binds five named columns to members of Row, then Read runs a text through a string
 * stream; accepted rows arrive one by one through a callback, while the outcome is kept in ok.
 * Fields and hooks are registered before Read, because they take effect once the header line has
 * been parsed. Failure cases also capture the diagnostics and look for the expected message in
 * them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cavo/psvreaderwriter.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

// StoreSide leaves flag unset and expects it to be stored as "false", so the member initializers
// are part of what the tests rely on.
struct Row {
    std::string name;
    std::vector<std::string> words;
    Key key;
    bool flag = false;
    uint32_t number = 0;
};

// A reader over Row with every column kind; name is required, the others optional.
struct Reader {
    PSVReaderWriter<Row> psv;
    std::vector<Row> rows;
    bool ok = false;

    // Passing 0 makes Name optional too. That changes how a comment ahead of the header is
    // treated, since binding the fields to a header without columns then succeeds.
    explicit Reader(uint32_t nameFlags = PSV_FIELD_REQUIRED) {
        psv.AddField("Name", &Row::name, nameFlags);
        psv.AddField("Words", &Row::words, 0);
        psv.AddField("Key", &Row::key, 0);
        psv.AddField("Flag", &Row::flag, 0);
        psv.AddField("Number", &Row::number, 0);
    }
    // Rows are appended and not cleared, so a second Read on the same Reader would add to the
    // first result; the tests take a fresh Reader for each text. Returning the reader lets a
    // caller check ok in the same expression, even on a temporary.
    Reader& Read(const std::string& text) {
        std::istringstream in(text);
        ok = psv.Read(in, [this](Row&& row) { rows.push_back(std::move(row)); });
        return *this;
    }
};

TEST(PSVHeader, ColumnDefinitions) {
    // Type names match in any case and blanks around a whole column are dropped. A blank before
    // "!" is accepted, but one between "!" and the type or between the type and ":" is not. The
    // width has to fit 32 bits: 4294967295 passes and 4294967296 is refused.
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {
        {"A!dec:4 | B!Hex:16", true},
        {"  A !STRING:0|B!hex:16   ", true},
        {"A! DEC:4", false},
        {"A!DEC :4", false},
        {"A!DEC:", false},
        {"A!DEC:x", false},
        {"A:b!DEC:4", false},
        {"!DEC:4", false},
        {"A!INT:4", false},
        {"A!DEC:4|", false},
        {"A!DEC:4 B!DEC:4", false},
        {"A!DEC:4294967295", true},
        {"A!DEC:4294967296", false},
        {"A", false},
    };
    for (const Case& c : cases) {
        PSVHeader header;
        EXPECT_EQ(header.ParseLine(c.line), c.ok) << c.line;
        // A refused line must leave no columns behind, even when its first column was good, as in
        // "A!DEC:4|".
        EXPECT_EQ(header.GetNumColumns() != 0, c.ok) << c.line;
    }
    PSVHeader header;
    ASSERT_TRUE(header.ParseLine("A!dec:4 | B!Hex:16"));
    ASSERT_EQ(header.GetNumColumns(), 2u);
    EXPECT_STREQ(header.GetColumn(1).name, "B");
    EXPECT_EQ(header.GetColumn(1).encoding, PSV_COLUMN_HEX);
    EXPECT_EQ(header.GetColumn(1).width, 16u);
    EXPECT_EQ(header.GetColumn(1).index, 1u);
    // The text would be fine in a fresh header; it is refused because this one already holds its
    // columns.
    EXPECT_FALSE(header.ParseLine("C!DEC:4")) << "a second header line";
}

TEST(PSVHeader, KeyLines) {
    PSVHeader header;
    EXPECT_TRUE(header.ParseLine("## tag-x = A B"));
    EXPECT_TRUE(header.ParseLine("## k ="));
    EXPECT_TRUE(header.ParseLine("##k=A"));
    EXPECT_TRUE(header.ParseLine("##   "));
    EXPECT_TRUE(header.ParseLine("# just a comment"));
    EXPECT_TRUE(header.ParseLine("## tag-y = C"));
    EXPECT_FALSE(header.ParseLine("## no equals sign"));
    // The four are tag-x, both k lines and tag-y. A repeated name is stored again, while the bare
    // "##" line and the plain comment succeed without adding a key.
    ASSERT_EQ(header.GetNumKeys(), 4u);

    const PSVHeader::KeyValue* tagX = header.FindKey("tag-x");
    ASSERT_NE(tagX, nullptr);
    ASSERT_EQ(tagX->numValues, 2u);
    EXPECT_STREQ(tagX->values[0], "A");
    EXPECT_STREQ(tagX->values[1], "B");
    ASSERT_NE(header.FindKey("k"), nullptr);
    EXPECT_EQ(header.FindKey("k")->numValues, 0u) << "the first key of a repeated name wins";
    // Names are compared whole, so the prefix shared by tag-x and tag-y finds neither.
    EXPECT_EQ(header.FindKey("tag"), nullptr);

    const char* tags[2];
    // With no array the call just returns the count, so a caller can size its buffer first and
    // then call again.
    EXPECT_EQ(header.GetTagKeys(nullptr, 0), 2u);
    EXPECT_EQ(header.GetTagKeys(tags, 2), 2u);
    EXPECT_STREQ(tags[1], "tag-y");
}

TEST(PSVReader, CellsAndBlankLines) {
    Reader r;
    // Lines of nothing but blanks or a carriage return are skipped on both sides of the header.
    // Cells are trimmed, and a run of blanks between words separates them once, so "host-a
    // host-b" gives two words. Leading zeros do not make a number octal: "0012" is 12.
    r.Read(
        "\n  \r\nName!STRING:0|Words!STRING:0|Key!HEX:4|Flag!DEC:1|Number!DEC:4\r\n"
        "\r\n"
        "  eu | host-a  host-b |0a1B|1|0012  \r\n"
        "# a comment after the header\n"
        "us||||\n"
        "last|x y||0|7");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].name, "eu");
    EXPECT_EQ(r.rows[0].words, (std::vector<std::string>{"host-a", "host-b"}));
    // Two bytes are accepted in a column of width 4: a shorter key is valid and keeps its own
    // size.
    const uint8_t key[] = {0x0a, 0x1b};
    EXPECT_EQ(r.rows[0].key, Key(key, 2));
    EXPECT_TRUE(r.rows[0].flag);
    EXPECT_EQ(r.rows[0].number, 12u);
    EXPECT_EQ(r.rows[1].name, "us");
    EXPECT_TRUE(r.rows[1].words.empty());
    EXPECT_EQ(r.rows[1].key.size, 0);
    EXPECT_EQ(r.rows[2].number, 7u) << "a last line without a line feed";
}

TEST(PSVReader, MalformedTables) {
    const std::string header = "Name!STRING:0|Words!STRING:0\n";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {header + "a|b|\n", "too many columns in PSV file '(unknown)', line 2"},
        {header + "\n\na\n", "missing columns in PSV file '(unknown)', line 2"},
        {"Words!STRING:0\nx\n", "in PSV file '(unknown)': missing required column 'Name'"},
        {"# comment first\nName!STRING:0\nx\n", "in PSV file '(unknown)': missing required column 'Name'"},
        {"## k = v\nName!STRING:0\nx\n", "in PSV file '(unknown)': missing required column 'Name'"},
        {"Name!DEC:4\nx\n", "in PSV file '(unknown)': incorrect type for column 'Name'"},
        {"Name!STRING:0|Key!HEX:24\nx|00\n", "in PSV file '(unknown)': incorrect type for column 'Key'"},
        {"Name!STRING:0|Number!HEX:8\nx|00\n", "in PSV file '(unknown)': incorrect type for column 'Number'"},
        {"Name!STRING:0|Flag!HEX:1\nx|00\n", "in PSV file '(unknown)': incorrect type for column 'Flag'"},
        {header + "|a\n", "in PSV file '(unknown)', line 2: missing data for column 'Name' (index 0)"},
        {"Words!STRING:0|Name!STRING:0|Number!DEC:4\n# c\na|b|12a\n",
         "in PSV file '(unknown)', line 3: bad data for column 'Number' (index 2)"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a message from one case from satisfying the next.
        vtltest::DiagCapture diag;
        Reader r;
        EXPECT_FALSE(r.Read(c.text).ok) << c.text;
        EXPECT_TRUE(diag.Contains(c.message)) << c.text << "\n" << diag.All();
    }

    // Rows before the failure stay; a malformed header or a key line without "=" fails without a message.
    Reader partial;
    EXPECT_FALSE(partial.Read(header + "a|b\nc|d|e\n").ok);
    EXPECT_EQ(partial.rows.size(), 1u);
    EXPECT_FALSE(Reader().Read("Name!STRING\n").ok);
    EXPECT_FALSE(Reader().Read("Name!STRING:0\n## broken\n").ok);
}

TEST(PSVReader, CommentBeforeHeaderWithoutRequiredColumns) {
    // Nothing is required, so the comment binds against an empty header and the next line is the header.
    Reader r(0);
    ASSERT_TRUE(r.Read("# first\nName!STRING:0\nx\n").ok);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].name, "x");
}

TEST(PSVReader, CellKinds) {
    // Flag words may be cut short and ignore case. "o" could begin both "on" and "off" and counts
    // as true, while "of" fits "off" alone. Hexadecimal numbers need whole bytes within the column
    // width: "01ffff" is three bytes and fits 4, "1ffff" has an odd digit count, and "010000" is
    // too long for 2.
    struct Case {
        const char* column;
        const char* cell;
        bool ok;
        uint32_t number;
        bool flag;
    } cases[] = {
        {"Flag!STRING:0", "T", true, 0, true},
        {"Flag!STRING:0", "Tr", true, 0, true},
        {"Flag!STRING:0", "YES", true, 0, true},
        {"Flag!STRING:0", "on", true, 0, true},
        {"Flag!STRING:0", "o", true, 0, true},
        {"Flag!STRING:0", "of", true, 0, false},
        {"Flag!STRING:0", "Disabled", true, 0, false},
        {"Flag!STRING:0", "2", false, 0, false},
        {"Flag!STRING:0", "truex", false, 0, false},
        {"Flag!DEC:1", "1", true, 0, true},
        {"Flag!DEC:1", "0", true, 0, false},
        {"Flag!DEC:1", "T", false, 0, false},
        {"Flag!DEC:1", "10", false, 0, false},
        {"Number!DEC:4", "0012", true, 12, false},
        {"Number!DEC:4", "12a", false, 0, false},
        {"Number!DEC:4", "4294967295", true, 4294967295u, false},
        {"Number!DEC:4", "4294967296", false, 0, false},
        {"Number!HEX:4", "01ffff", true, 131071, false},
        {"Number!HEX:4", "1ffff", false, 0, false},
        {"Number!HEX:2", "010000", false, 0, false},
        {"Number!HEX:4", "zz", false, 0, false},
    };
    for (const Case& c : cases) {
        Reader r;
        r.Read(std::string("Name!STRING:0|") + c.column + "\nx|" + c.cell + "\n");
        EXPECT_EQ(r.ok, c.ok) << c.column << " " << c.cell;
        // A refused read may have delivered no row, so indexing rows[0] is skipped both when
        // failure is expected and when a read fails unexpectedly.
        if (!c.ok || !r.ok) continue;
        EXPECT_EQ(r.rows[0].number, c.number) << c.cell;
        EXPECT_EQ(r.rows[0].flag, c.flag) << c.cell;
    }
}

TEST(PSVReader, KeyCells) {
    // 32 digits make 16 bytes, exactly the column width used below; 34 digits make 17, one byte
    // too many.
    const std::string hex32(32, 'a');
    const std::string hex34(34, 'b');
    struct Case {
        std::string cell;
        bool ok;
    } cases[] = {{hex32, true}, {hex34, false}, {"abc", false}, {"ab cd", false}, {"0x12", false}};
    for (const Case& c : cases) {
        Reader r;
        EXPECT_EQ(r.Read("Name!STRING:0|Key!HEX:16\nx|" + c.cell + "\n").ok, c.ok) << c.cell;
    }
}

TEST(PSVReader, DefaultsHooksAndEmptyTables) {
    // Unknown columns are ignored; missing optional ones give defaults; a header alone runs the hooks.
    Reader r;
    int hookRuns = 0;
    r.psv.AddPostHeaderHook([&](const PSVHeader& header) {
        ++hookRuns;
        // The count includes the unknown column Other, so the hook sees the header as written and
        // not just the bound fields.
        return header.GetNumColumns() == 2;
    });
    ASSERT_TRUE(r.Read("Other!DEC:4|Name!STRING:0\n").ok);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_TRUE(r.rows.empty());

    Reader failing;
    // A hook that returns false ends the read before the first row, so "x" never reaches the
    // callback.
    failing.psv.AddPostHeaderHook([](const PSVHeader&) { return false; });
    vtltest::DiagCapture diag;
    EXPECT_FALSE(failing.Read("Name!STRING:0\nx\n").ok);
    EXPECT_TRUE(diag.Contains("post header hook failed"));
    EXPECT_TRUE(failing.rows.empty());
}

TEST(PSVFields, StoreSide) {
    PSVReaderWriter<Row> psv;
    psv.AddField("Name", &Row::name, 0);
    psv.AddField("Words", &Row::words, 0);
    psv.AddField("Key", &Row::key, 0);
    psv.AddField("Flag", &Row::flag, PSV_FIELD_STORE_DEFAULTS);
    psv.AddField("Number", &Row::number, 0);
    // Fields keep the order of the AddField calls, so indices 0 to 4 below stand for Name through
    // Number.
    const auto& fields = psv.GetFields();
    Row row;
    row.name = "eu";
    row.words = {"a", "bc"};
    const uint8_t key[] = {0xAB, 0x01};
    row.key = Key(key, 2);
    row.number = 0x1ffff;

    const PSVHeader::Column text{"x", PSV_COLUMN_STRING, 0, 0};
    const PSVHeader::Column hex{"x", PSV_COLUMN_HEX, 0, 4};
    const PSVHeader::Column dec{"x", PSV_COLUMN_DEC, 0, 4};
    char out[32];
    // Store returns the length it needs, which can exceed the buffer. The check stops the string
    // from being built past the end of out.
    const auto store = [&](size_t field, const PSVHeader::Column& column) {
        const uint32_t n = fields[field]->Store(out, sizeof out, column, row);
        return std::string(out, n <= sizeof out ? n : 0);
    };
    EXPECT_EQ(store(0, text), "eu");
    EXPECT_EQ(store(1, text), "a bc");
    EXPECT_EQ(store(2, hex), "ab01");
    EXPECT_EQ(store(3, text), "false") << "store defaults";
    EXPECT_EQ(store(3, dec), "0");
    EXPECT_EQ(store(4, hex), "1ffff");
    EXPECT_EQ(store(4, dec), "131071");
    EXPECT_EQ(fields[2]->DefaultWidth(), 16u);
    EXPECT_EQ(fields[2]->DefaultEncoding(), PSV_COLUMN_HEX);

    // Too little room: the full length comes back; a default without flag 4 is left out.
    EXPECT_EQ(fields[0]->Store(out, 1, text, row), 2u);
    row.number = 0;
    EXPECT_EQ(fields[4]->Store(out, sizeof out, dec, row), 0u);
    EXPECT_TRUE(fields[4]->IsDefault(row));
}

TEST(PSVTime, FormatUtcTime) {
    // The text takes 20 characters and the terminating null makes 21.
    char text[21];
    EXPECT_STREQ(FormatUtcTime(text, 0), "1970-01-01T00:00:00Z");
    // 951782400 seconds are 11016 whole days: 10957 up to the start of 2000, then 59 more. That
    // lands on a leap day in a century year divisible by 400.
    EXPECT_STREQ(FormatUtcTime(text, 951782400), "2000-02-29T00:00:00Z");
    EXPECT_STREQ(FormatUtcTime(text, 1700000000), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace cavo
