/*
 * Table tests for two kinds of path handling: Path splits a text into components with separators
 * and hex escapes, and PathOps rewrites plain character buffers. Parsed paths are rendered as
 * bracketed components, so one string comparison covers bytes, lengths and separators together.
 * For PathOps::Combine the logged message is compared as well as the result. The last test goes to
 * the real file system and resolves randomly combined paths to see that they stay below their
 * base.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "cavo/path.h"
#include "cavo/pathops.h"
#include "testkit/testkit.h"
#include "vtltest/diag_capture.h"

namespace {

using cavo::Path;
using cavo::PathOps::kMaxPath;

std::string Components(const Path& path) {
    std::string out;
    for (uint32_t i = 0; i < path.NumComponents(); ++i) {
        out += "[" +
               std::string(reinterpret_cast<const char*>(path.ComponentData(i)), path.ComponentLength(i)) +
               "]";
        // The separator value is used as an index, so this relies on 0 for none, 1 for a slash and
        // 2 for a colon. An escaped slash sits inside the brackets and a real one outside, which
        // tells "a#2f#b" from "a/b".
        out += "-/:"[path.ComponentSeparator(i)];
    }
    return out;
}

TEST(Path, ParseAndPrint) {
    // Fails because of its single 70-byte component. The 81 characters of longText and the nine
    // components of nine are valid, so neither total length nor component count is what is refused
    // there.
    const std::string longName(70, 'x');
    const std::string nine = "a/b/c/d/e/f/g/h/i";
    const std::string longText = std::string(40, 'p') + "/" + std::string(40, 'q');
    // A # switches between literal text and hex digits. In "#3A#2f#x" the digits 3A give a colon,
    // the next # returns to literal text so 2f stays as it is, and the last # is followed by x,
    // which is no digit and is kept. The 63-byte limit counts decoded bytes: 62 letters and
    // "#4142#" make 64 and fail.
    struct Case {
        std::string text;
        bool valid;
        std::string components;  // [bytes] then the separator ('-' none)
        std::string printed;
    } cases[] = {
        {"", true, "", ""},
        {"a/b", true, "[a]/[b]-", "a/b"},
        {"a//b", true, "[a]/[b]-", "a/b"},
        {"/", true, "[]/", "/"},
        {"a/", true, "[a]/", "a/"},
        {"/a", true, "[]/[a]-", "/a"},
        {"C:x", true, "[C]:[x]-", "C:x"},
        {"x#3a#y", true, "[x:y]-", "x#3a#y"},
        {"#41", true, "[A]-", "A"},
        {"#4", true, "[4]-", "4"},
        {"#3A2f#x", true, "[:/x]-", "#3a2f#x"},
        {"#3A#2f#x", true, "[:2fx]-", "#3a#2fx"},
        {"a#00#b", true, std::string("[a") + '\0' + "b]-", "a#00#b"},
        {"caf#c3a9#", true, "[caf\xc3\xa9]-", "caf#c3a9#"},
        {std::string(63, 'n'), true, "[" + std::string(63, 'n') + "]-", std::string(63, 'n')},
        {std::string(64, 'n'), false, "", ""},
        {std::string(62, 'n') + "#4142#", false, "", ""},
        {"a/:b", false, "", ""},
        {"x:z:/", false, "", ""},
        {"C:/x", false, "", ""},
        {nine, true, "[a]/[b]/[c]/[d]/[e]/[f]/[g]/[h]/[i]-", nine},
        {longText, true, "[" + std::string(40, 'p') + "]/[" + std::string(40, 'q') + "]-", longText},
        {longName, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Path path(c.text.c_str());
        EXPECT_EQ(path.IsValid(), c.valid);
        EXPECT_EQ(Components(path), c.components);
        EXPECT_EQ(path.ToString(), c.printed);
        // The printed form parses back to the same components.
        if (c.valid) {
            // The printed form may differ from the input, as "a//b" prints as "a/b" and "#4" as
            // "4". What has to survive the round trip is the components, not the text.
            EXPECT_EQ(Components(Path(path.ToString().c_str())), c.components);
        }
        // Copies and moves keep everything, heap storage included.
        Path copy(path);
        // Moving from a copy leaves path itself alone, and the moved object must own its storage
        // once copy has given it up.
        Path moved(std::move(copy));
        EXPECT_EQ(moved.ToString(), c.printed);
        EXPECT_EQ(moved.IsValid(), c.valid);
    }
}

// Names that would be the folder itself, above it, or beside it are refused, whatever their separators.
TEST(Path, ConfinedNames) {
    // Dots are refused just as a whole part of the name, so "..a" and "c.." pass. Empty parts from
    // doubled, leading or trailing separators are refused, and so is a drive prefix with or
    // without a separator behind it.
    const struct {
        std::string name;
        bool confined;
    } cases[] = {
        {"a", true},
        {"a/b", true},
        {"a\\b", true},
        {"a.b", true},
        {"..a", true},
        {"a/.b/c..", true},
        {"", false},
        {".", false},
        {"..", false},
        {"x/..", false},
        {"x/../y", false},
        {"./x", false},
        {"x/.", false},
        {"a//b", false},
        {"a/", false},
        {"a\\", false},
        {"/a", false},
        {"\\a", false},
        {"C:", false},
        {"C:a", false},
        {"C:/a", false},
        {"c:\\a", false},
        {std::string("a\0b", 3), false},
    };
    // The length is passed along, so the case with a NUL in the middle is judged on all three
    // bytes and not as the plain name "a".
    for (const auto& c : cases)
        EXPECT_EQ(Path::IsConfinedName(c.name.data(), c.name.size()), c.confined) << '"' << c.name << '"';
    EXPECT_FALSE(Path::IsConfinedName(nullptr, 0));
}

TEST(Path, ToStringMeasuresAndNeverOverruns) {
    Path path("ab/c#01#");
    // The text has eight characters, and the terminator is not counted. A null buffer of size 0 is
    // the way to measure before allocating.
    EXPECT_EQ(path.ToString(nullptr, 0), 8u);
    char buffer[8];
    std::memset(buffer, 'z', sizeof(buffer));
    // The return value is the full length even when the output is cut, so a result not below the
    // buffer size tells the caller about truncation. Three characters and the terminator fill the
    // four bytes, and the fifth byte must keep its z.
    EXPECT_EQ(path.ToString(buffer, 4), 8u);
    EXPECT_STREQ(buffer, "ab/");
    EXPECT_EQ(buffer[4], 'z');
    char exact[9];
    EXPECT_EQ(path.ToString(exact, sizeof(exact)), 8u);
    EXPECT_STREQ(exact, "ab/c#01#");
    // An invalid path prints as the empty string, and the terminator is still written over the old
    // content of the buffer.
    EXPECT_EQ(Path::Invalid().ToString(exact, sizeof(exact)), 0u);
    EXPECT_STREQ(exact, "");
}

TEST(Path, Join) {
    // A slash is supplied where neither side brings a separator. Equal separators on both sides
    // merge into one, and a single one is kept. A colon against a slash cannot be reconciled and
    // makes the result invalid. An empty left side adds nothing before "b", but an empty right
    // side still leaves "a/".
    struct Case {
        const char* a;
        const char* b;
        bool valid;
        const char* joined;
    } cases[] = {
        {"", "", true, "/"},
        {"a", "", true, "a/"},
        {"", "b", true, "b"},
        {"x", "y", true, "x/y"},
        {"x/", "/y", true, "x/y"},
        {"x", ":y", true, "x:y"},
        {"x:", "/y", false, ""},
        {"x:", ":y", true, "x:y"},
        {"x/y", "z/w", true, "x/y/z/w"},
        {"a/b/c/d/e", "f/g/h/i/j", true, "a/b/c/d/e/f/g/h/i/j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        Path joined = Path::Join(Path(c.a), Path(c.b));
        EXPECT_EQ(joined.IsValid(), c.valid);
        EXPECT_EQ(joined.ToString(), c.joined);
    }
    EXPECT_FALSE(Path::Join(Path::Invalid(), Path("a")).IsValid());
    // "C:/x" does not parse, because two separators follow each other, and an invalid operand on
    // either side makes the join invalid.
    EXPECT_FALSE(Path::Join(Path("a"), Path("C:/x")).IsValid());
    // A component holding separators stays one component through a join.
    Path component(cavo::PathComponent("a/b", 3, Path::SEP_NONE));
    EXPECT_EQ(Path::Join(Path("dir"), component).ToString(), "dir/a#2f#b");
}

TEST(PathOps, Normalize) {
    // A parent step removes the component before it. In "a/../../b" the first one removes a and
    // the second finds nothing left, so it survives as "../b" if leading parents are allowed and
    // would fail otherwise. At the root there is nothing above, so "/../a" fails with either
    // setting.
    struct Case {
        const char* in;
        bool allowLeadingParent;
        const char* out;  // null: fails
    } cases[] = {
        {"a\\b\\..\\c", false, "a/c"},
        {"./a/./b/", false, "a/b"},
        {".", false, ""},
        {"/.", false, "/"},
        {"//a", false, "/a"},
        {"a/b/..", false, "a"},
        {"a/..", false, ""},
        {"/a/..", false, "/"},
        {"a/b/../../c", false, "c"},
        {"../a", false, nullptr},
        {"../a", true, "../a"},
        {"/../a", false, nullptr},
        {"/../a", true, nullptr},
        {"a/../../b", true, "../b"},
        {"C:/games/./x", false, "C:/games/x"},
        {"...", false, "..."},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char buffer[64];
        // Normalize works in place, so each case needs a writable copy, and the inputs have to
        // stay shorter than 64 characters with their terminator.
        std::strcpy(buffer, c.in);
        char* result = cavo::PathOps::Normalize(buffer, c.allowLeadingParent);
        if (c.out == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_EQ(result, buffer);
            EXPECT_STREQ(buffer, c.out);
        }
    }
    EXPECT_EQ(cavo::PathOps::Normalize(nullptr, false), nullptr);
}

TEST(PathOps, Combine) {
    // The base may begin with parent steps, as "../up" shows, while the relative part may not
    // climb out of its own start. The separators of the relative part are unified before that is
    // judged, so backslashes give no way around it. "C:x" has no separator after the colon and
    // counts as an ordinary name. A null message means that the log is not checked.
    struct Case {
        const char* base;
        const char* relative;
        const char* out;  // null: fails
        const char* message;
    } cases[] = {
        {"C:/games", "data/x", "C:/games/data/x", nullptr},
        {"dir", "../x", nullptr, "path normalization failed: /../x"},
        {"dir", "a/../../x", nullptr, ".. is the leading path component"},
        {"dir", "a\\..\\..\\x", nullptr, "path normalization failed"},
        {"dir", "a/..", "dir", nullptr},
        {"dir/", "a", "dir/a", nullptr},
        {"dir", "", "dir", nullptr},
        {"./dir/../other/", "", "other", nullptr},
        {"/", "a", "/a", nullptr},
        {"/", "a/..", "/", nullptr},
        {"", "a/b", "a/b", nullptr},
        {"", "../a", nullptr, ".. is the leading path component: ../a"},
        {"../up", "x", "../up/x", nullptr},
        {"/../up", "x", nullptr, "basepath normalization failed: /../up"},
        {"dir", "/etc", nullptr, "path is not absolute path: /etc"},
        {"dir", "\\etc", nullptr, "path is not absolute path"},
        {"dir", "C:\\x", nullptr, "path is not absolute path"},
        {"dir", "C:x", "dir/C:x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
        vtltest::DiagCapture log;
        char out[kMaxPath];
        char* result = cavo::PathOps::Combine(out, c.base, c.relative);
        if (c.out == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_EQ(result, out);
            EXPECT_STREQ(out, c.out);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Contains(c.message)) << log.All();
        }
    }
}

TEST(PathOps, CombineRefusesTooLongBeforeWriting) {
    const std::string base(kMaxPath / 2, 'b');
    // If kMaxPath were 100, base would have 50 characters and fits 48: 50 + 1 + 48 = 99, and the
    // terminator takes the last byte.
    const std::string fits(kMaxPath - base.size() - 2, 'r');  // base, '/', relative, NUL
    char out[kMaxPath];
    EXPECT_NE(cavo::PathOps::Combine(out, base.c_str(), fits.c_str()), nullptr);
    EXPECT_EQ(std::strlen(out), kMaxPath - 1);

    vtltest::DiagCapture log;
    std::memset(out, 'z', sizeof(out));
    // One character more needs kMaxPath + 1 bytes. The number in the message includes the
    // separator and the terminator.
    const std::string tooLong = fits + "r";
    EXPECT_EQ(cavo::PathOps::Combine(out, base.c_str(), tooLong.c_str()), nullptr);
    // The fill byte is still there, so the length was checked before the base was copied into the
    // buffer.
    EXPECT_EQ(out[0], 'z');
    EXPECT_TRUE(log.Contains("Maximum path length exceeded: " + std::to_string(kMaxPath + 1) + " > " +
                             std::to_string(kMaxPath)))
        << log.All();
}

// Resolves links and dot components through the file system. The result is empty when the path
// does not exist, so callers create the folder first.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Hostile relative names never combine into a path that leaves the base.
TEST(PathOps, CombineNeverEscapesItsBase) {
    testkit::TempDir dir;
    const std::string base = dir.Path() + "/base";
    std::filesystem::create_directories(base);
    // The base is resolved as well, since the temporary folder may itself be reached through a
    // link and would then not match the resolved results as text.
    const std::string realBase = RealPath(base);
    const char* pieces[] = {"..", ".", "a", "b", "/", "\\", "//", "C:", "...", ".a", "a.", "~"};
    // The fixed seed gives the same sequence of names on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    int combined = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string relative;
        const int count = 1 + static_cast<int>(random() % 8);
        // The pieces are joined without separators, so they also form new names across their
        // borders: two single dots become a parent step, and ".." with "a" becomes the harmless
        // "..a".
        for (int i = 0; i < count; ++i) relative += pieces[random() % std::size(pieces)];
        char out[kMaxPath];
        // A refusal is an acceptable answer for any name; what matters is where an accepted one
        // leads.
        if (cavo::PathOps::Combine(out, base.c_str(), relative.c_str()) == nullptr) continue;
        ++combined;
        std::error_code error;
        // The error code overload keeps this from throwing. A folder that could not be created
        // shows up as an empty resolved path just below.
        std::filesystem::create_directories(out, error);
        const std::string real = RealPath(out);
        ASSERT_FALSE(real.empty()) << out;
        // The slash after the base matters: without it a neighbour such as "base2" would pass as
        // lying inside "base".
        EXPECT_TRUE(real == realBase || real.rfind(realBase + "/", 0) == 0)
            << "'" << relative << "' gave " << out << " = " << real;
    }
    // Keeps the test from passing without meaning, as it would if Combine refused nearly all of
    // the names.
    EXPECT_GT(combined, 100);
}

}  // namespace
