/*
 * Checks URL parsing, formatting, copying, comparison, joining and query handling, largely through
 * tables in which a row is one input and its expected outcome. Getters give a null pointer for an
 * absent part and an empty string for a part that is present but empty, and the tests keep the two
 * apart. Accepted text is formatted and parsed again, so the parser and the formatter have to
 * agree with each other. Refused text still yields a URL object, which is why validity is asserted
 * before parts are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "vtl/download_request.h"
#include "vtl/url.h"

namespace vtl {
namespace {

// nullptr marks an absent part.
struct ParseCase {
    const char* text;
    // Rows with false leave the remaining fields at their defaults, since the loop does not look
    // at them.
    bool valid;
    const char* scheme = nullptr;
    const char* userinfo = nullptr;
    const char* host = nullptr;
    // 0 means that no port is given. An explicit ":0" is refused by the parser, so the two cannot
    // be confused.
    uint32_t port = 0;
    const char* path = nullptr;
    const char* query = nullptr;
    const char* fragment = nullptr;
    // Needed where formatting normalises the text: outer spaces go, "host1/x" gains "//", a space
    // becomes %20 and %41 becomes A.
    const char* formatted = nullptr;  // nullptr: the text itself
};

// Text without a scheme starts with the host unless it begins with a slash. An escaped slash stays
// %2f in a path, where a decoded one would look like a separator, but is decoded in a query; the
// formatter has to escape it again there, because a raw slash in a query is refused.
const ParseCase kParseCases[] = {
    {"web://host1:8080/a/b?x=1#f", true, "web", nullptr, "host1", 8080, "a/b", "x=1", "f", nullptr},
    {"web://user:pw@host1/", true, "web", "user:pw", "host1", 0, "", nullptr, nullptr, nullptr},
    {"host1:80/x", true, nullptr, nullptr, "host1", 80, "x", nullptr, nullptr, "//host1:80/x"},
    {"web://123/x", true, "web", nullptr, "123", 0, "x", nullptr, nullptr, nullptr},
    {"web://h#f", true, "web", nullptr, "h", 0, nullptr, nullptr, "f", nullptr},
    {"host1/x", true, nullptr, nullptr, "host1", 0, "x", nullptr, nullptr, "//host1/x"},
    {"/just/a/path", true, nullptr, nullptr, nullptr, 0, "just/a/path", nullptr, nullptr, nullptr},
    {"web://h:0/", false},
    {"web://h:65536/", false},
    {"web://h:/x", false},
    {"web://h:65535/", true, "web", nullptr, "h", 65535, "", nullptr, nullptr, nullptr},
    {"web://h/a b", true, "web", nullptr, "h", 0, "a b", nullptr, nullptr, "web://h/a%20b"},
    {"web://h/x?a/b", false},
    {"web://h/a%zz", false},
    {"web://h/a\x01", false},
    {"web://h/a%41", true, "web", nullptr, "h", 0, "aA", nullptr, nullptr, "web://h/aA"},
    {"", true, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
    {"  web://h", true, "web", nullptr, "h", 0, nullptr, nullptr, nullptr, "web://h"},
    {"web://[::1]:8080/", true, "web", nullptr, "::1", 8080, "", nullptr, nullptr, nullptr},
    {"file:///tmp/x", true, "file", nullptr, "", 0, "tmp/x", nullptr, nullptr, nullptr},
    // Sub-delimiters, ':' and '@' stay as they are; escaped delimiters stay escaped, whatever their case.
    {"web://h/p;a=b,c+d:e@f?k=v&w=%3D&s=a%2fb&t=(x)!*'$", true, "web", nullptr, "h", 0, "p;a=b,c+d:e@f",
     "k=v&w=%3d&s=a/b&t=(x)!*'$", nullptr, "web://h/p;a=b,c+d:e@f?k=v&w=%3d&s=a%2fb&t=(x)!*'$"},
    {"web://h/a%2Fb/100%25", true, "web", nullptr, "h", 0, "a%2fb/100%25", nullptr, nullptr,
     "web://h/a%2fb/100%25"},
    {"web://h/%c3%a9?q#frag=1", true, "web", nullptr, "h", 0, "\xc3\xa9", "q", "frag=1", nullptr},
    // A NUL byte would cut the part short.
    {"web://h/a%00b", false},
    {"web://h/?a=%00", false},
    {"web://[::1%00]/", false},
};

// Gives null a text of its own, so an absent part differs from an empty one and a failure message
// stays readable.
const char* Show(const char* s) { return s ? s : "(absent)"; }

TEST(URL, ParsesPartsAndFormatsThemBack) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        URL url(c.text);
        ASSERT_EQ(url.IsValid(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(url.GetHost(), nullptr);
            EXPECT_EQ(url.ToString(), "");
            continue;
        }
        EXPECT_STREQ(Show(url.GetScheme()), Show(c.scheme));
        EXPECT_STREQ(Show(url.GetUserInfo()), Show(c.userinfo));
        EXPECT_STREQ(Show(url.GetHost()), Show(c.host));
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_STREQ(Show(url.GetPath()), Show(c.path));
        EXPECT_STREQ(Show(url.GetQuery()), Show(c.query));
        EXPECT_STREQ(Show(url.GetFragment()), Show(c.fragment));
        std::string text = url.ToString();
        EXPECT_EQ(text, c.formatted ? c.formatted : c.text);
        // Catches a formatter that loses a distinction the text comparison allows for, as in rows
        // with their own formatted text.
        EXPECT_EQ(URL(text), url) << "formatted text parses back into other parts";
    }
}

TEST(URL, FormatSelectsPartsAndNeverOverrunsTheBuffer) {
    URL url("web://user:secret@h:8080/x?q=1");
    EXPECT_EQ(url.ToString(URL::HOST | URL::PORT | URL::NO_AUTHORITY_SLASHES), "h:8080");
    // The slashes belong to the authority and appear even when the scheme is not selected.
    EXPECT_EQ(url.ToString(URL::HOST | URL::PORT), "//h:8080");
    EXPECT_EQ(url.ToString(URL::PATH | URL::QUERY), "/x?q=1");
    // The log form leaves out the user information but keeps the port and the query.
    EXPECT_EQ(url.ToLogString(), "web://h:8080/x?q=1");

    char buffer[8];
    // The filler shows where writing stopped: with a limit of 5, the sixth character must still be
    // '#'.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(url.Format(buffer, 5, URL::LOG_PARTS), 18u);
    EXPECT_EQ(std::string(buffer, 6), "web:/#");  // five characters, no NUL
    // A null buffer of size 0 just measures, so a caller can size its buffer first.
    EXPECT_EQ(url.Format(nullptr, 0, URL::ALL), url.ToString().size());
}

TEST(URL, CopiesAndMovesKeepThePartsInTheirOwnBuffer) {
    const std::string longPath(200, 'p');
    // The short text and the one with a 200-character path cover inline and heap storage.
    for (const std::string& text : {std::string("web://h/short?q"), "web://h/" + longPath + "?q"}) {
        SCOPED_TRACE(text.size());
        auto source = std::make_unique<URL>(text);
        URL copy(*source);
        URL assigned;
        assigned = *source;
        URL moved{URL(text)};
        source.reset();  // the copies must not point into it
        for (const URL* url : {&copy, &assigned, &moved}) {
            EXPECT_EQ(url->ToString(), text);
            EXPECT_STREQ(url->GetHost(), "h");
        }
        // Assigning an empty URL must drop the former parts along with the validity.
        assigned = URL();
        EXPECT_FALSE(assigned.IsValid());
        // The target already holds text of its own here, unlike in the move construction above.
        moved = std::move(copy);
        EXPECT_EQ(moved.ToString(), text);
    }
}

TEST(URL, EqualityTellsAbsentFromEmptyParts) {
    EXPECT_EQ(URL("web://h/x"), URL("web", nullptr, "h", 0, "x", nullptr, nullptr));
    // No path against an empty path.
    EXPECT_FALSE(URL("web://h") == URL("web://h/"));
    // A bare "?" is a present, empty query.
    EXPECT_FALSE(URL("web://h/x") == URL("web://h/x?"));
    EXPECT_FALSE(URL("web://h:1/x") == URL("web://h:2/x"));
    // Leading slashes are stripped, so "a" becomes part of the path and is not taken for a host as
    // in "//a/b".
    EXPECT_EQ(URL::FromPath("//a/b c"), URL(nullptr, nullptr, nullptr, 0, "a/b c", nullptr, nullptr));
    // The mask given to this constructor leaves path and query and drops the other five parts.
    EXPECT_EQ(URL(URL("web://u@h:80/p?q#f"), 0x30), URL("/p?q"));
}

// Slashes on both sides of the joint collapse: "a/" and "//x" give "a/x". A null segment or a lone
// "/" adds nothing, and an existing query stays behind the lengthened path.
TEST(URL, AppendPathJoinsWithOneSlash) {
    struct Case {
        const char* url;
        const char* segment;
        const char* expected;
    } cases[] = {
        {"web://h/a/", "//x", "web://h/a/x"}, {"web://h", "x", "web://h/x"},
        {"web://h/a", "/", "web://h/a"},      {"web://h/a?q", "b", "web://h/a/b?q"},
        {"web://h/", "b", "web://h/b"},       {"web://h/a", nullptr, "web://h/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppendURLPath(URL(c.url), c.segment).ToString(), c.expected)
            << c.url << " + " << Show(c.segment);
    }
    // Growing past the inline buffer moves the text to the heap.
    URL url("web://h/a");
    const std::string segment(150, 's');
    url.AppendPath(segment.c_str());
    EXPECT_EQ(url.ToString(), "web://h/a/" + segment);
    // Appending to an invalid URL must not make it valid.
    EXPECT_FALSE(URL("web://h:0").AppendPath("x").IsValid());
}

// Paths are joined, and queries are joined with '&', the base's first; an empty query adds no '&'.
// Host and port may be given on both sides if they are equal.
TEST(URL, MergeFillsMissingPartsAndRefusesConflicts) {
    struct Case {
        const char* base;
        const char* other;
        const char* expected;  // nullptr: the merge fails
    } cases[] = {
        {"web://h/base/", "/c/d?q=1", "web://h/base/c/d?q=1"},
        {"web://h/?a=1", "/x?b=2", "web://h/x?a=1&b=2"},
        {"web://h?a=1", "/x?", "web://h/x?a=1"},
        {"web://h", "//h:80/x#f", "web://h:80/x#f"},
        {"web://h1/x", "//h2/y", nullptr},
        {"web://h:1/", "//h:2/", nullptr},
        {"web://h/", "web://h:0/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.other);
        URL merged = MergeURL(URL(c.base), URL(c.other));
        ASSERT_EQ(merged.IsValid(), c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(merged.ToString(), c.expected);
        }
    }
}

// Keys match whole and by case: "a" does not pick up "ab", and "A" is not found. A key without a
// value or without leading digits counts as found with 0. 4294967297 is 2^32 + 1 and is cut to 1
// in 32 bits.
TEST(URL, QueryParametersAndServerOptions) {
    URL url("web://h/?a=1&ab=22&b&c=x5&big=4294967297");
    struct Case {
        const char* key;
        bool found;
        uint32_t value;
    } cases[] = {{"a", true, 1},   {"ab", true, 22}, {"b", true, 0},  {"c", true, 0},
                 {"big", true, 1}, {"A", false, 99}, {"d", false, 99}};
    for (const Case& c : cases) {
        // Still 99 after the call for a key that is not found, so a caller can preset a default.
        uint32_t value = 99;
        EXPECT_EQ(url.GetQueryParameter(c.key, &value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }

    DownloadServerInfo server;
    server.url = URL("web://h/?fallback=1&maxhosts=3");
    server.ApplyURLOptions();
    EXPECT_TRUE(server.fallback);
    EXPECT_EQ(server.maxHosts, 3u);
    // Options that were applied are taken out of the URL, and the "?" goes with the last of them.
    EXPECT_EQ(server.url.ToString(), "web://h/");

    DownloadServerInfo other;
    other.url = URL("web://h/?fallback=2");
    other.ApplyURLOptions();
    // A value of 2 does not switch the fallback on.
    EXPECT_FALSE(other.fallback);
    // Without a maxhosts option the limit stays at the largest value.
    EXPECT_EQ(other.maxHosts, UINT32_MAX);
}

}  // namespace
}  // namespace vtl
