/*
 * Pins down what the JSON reader accepts, refuses and reports, with messages compared in full.
 * Texts go through the Read helper into a fresh object, except where a test needs a target that
 * already has members and calls json::Reader::Read itself. Failures come as two exception types:
 * ScanException for text that cannot be cut into tokens, ParseException for tokens that do not fit
 * together or do not convert. The tests share no objects, but the last one changes the process
 * locale and the LOCPATH variable and undoes both before its final comparisons.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "testkit/testkit.h"

namespace {

json::Object Read(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

double NumberOf(const json::Object& object, const std::string& name) {
    return object[name].CastTo<json::Number>().Value();
}

// The exception type a case must raise. Digits, signs and dots are gathered into one token before
// conversion, so 1-2 fails as PARSE, while +1 cannot begin a token and fails as SCAN.
enum Kind { SCAN, PARSE };

struct Malformed {
    const char* text;
    const char* message;
    Kind kind;
};

TEST(JsonReader, MalformedTextGivesTheFixedMessages) {
    // Letter case matters in the messages: input that stops where a value is due after a colon or
    // comma gives "Unexpected end", as in {"a":[1, while other stops between tokens give
    // "Unexpected End", as in {"a":[ or an empty text. A string token is named without its
    // quotation marks.
    const Malformed cases[] = {
        {"", "Unexpected End of token stream", PARSE},
        {" \t\r\n\v\f", "Unexpected End of token stream", PARSE},
        {"[1]", "Unexpected token: [", PARSE},
        {"\"x\"", "Unexpected token: x", PARSE},
        {"12", "Unexpected token: 12", PARSE},
        {"{}{}", "Expected End of token stream; found {", PARSE},
        {"{\"a\":1,\"a\":2}", "Duplicate object member token: a", PARSE},
        {"{\"a\":\"\\u0041\"}", "Unrecognized escape sequence found in string: \\u", SCAN},
        {"{\"a\":\"\\x\"}", "Unrecognized escape sequence found in string: \\x", SCAN},
        {"\xEF\xBB\xBF{}", "Unexpected character in stream: \xEF", SCAN},
        {"{\"a\":tru", "Expected string: true", SCAN},
        {"{\"a\":tru }", "Expected string: true", SCAN},
        {"{\"a\":nul", "Expected string: null", SCAN},
        {"{\"a\":fals}", "Expected string: false", SCAN},
        {"{\"a\":\"open", "Expected string: \"", SCAN},
        {"{\"a\":\"ends in backslash\\", "Expected string: \"", SCAN},
        {"{\"a\":+1}", "Unexpected character in stream: +", SCAN},
        {"{\"a\":.5}", "Unexpected character in stream: .", SCAN},
        {"{\"a\":'x'}", "Unexpected character in stream: '", SCAN},
        {"{\"a\":1-2}", "Unexpected character in NUMBER token: 1-2", PARSE},
        {"{\"a\":1.2.3}", "Unexpected character in NUMBER token: 1.2.3", PARSE},
        {"{\"a\":1e}", "Unexpected character in NUMBER token: 1e", PARSE},
        {"{\"a\":1,}", "Unexpected token: }", PARSE},
        {"{\"a\":[1,]}", "Unexpected token: ]", PARSE},
        {"{\"a\":1 \"b\":2}", "Unexpected token: b", PARSE},
        {"{\"a\" 1}", "Unexpected token: 1", PARSE},
        {"{1:2}", "Unexpected token: 1", PARSE},
        {"{\"a\":}", "Unexpected token: }", PARSE},
        {"{\"a\":", "Unexpected end of token stream", PARSE},
        {"{\"a\":[1,", "Unexpected end of token stream", PARSE},
        {"{\"a\":[", "Unexpected End of token stream", PARSE},
        {"{\"a\":1", "Unexpected End of token stream", PARSE},
        {"{", "Unexpected End of token stream", PARSE},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Read(c.text);
            // Not FAIL, which would return and leave the remaining cases unchecked.
            ADD_FAILURE() << "no exception";
        } catch (const json::Reader::ScanException& e) {
            EXPECT_EQ(c.kind, SCAN);
            // The std::string on one side makes this a comparison of contents; two char pointers
            // would be compared by address.
            EXPECT_EQ(e.what(), std::string(c.message));
        } catch (const json::Reader::ParseException& e) {
            EXPECT_EQ(c.kind, PARSE);
            EXPECT_EQ(e.what(), std::string(c.message));
        }
    }
}

// Lines and offsets count from 0, and the end of a token is the position after its last character.
TEST(JsonReader, ErrorsCarryTheirLocation) {
    try {
        Read("{\n \"a\" : 1,\n   \"a\" : 2}");
        FAIL();
    } catch (const json::Reader::ParseException& e) {
        EXPECT_EQ(e.m_locTokenBegin.m_nLine, 2u);
        EXPECT_EQ(e.m_locTokenBegin.m_nLineOffset, 3u);
        EXPECT_EQ(e.m_locTokenBegin.m_nDocOffset, 15u);
        EXPECT_EQ(e.m_locTokenEnd.m_nLineOffset, 6u);
    }
    try {
        Read("{\"a\":\n\"x\ny\" ?}");
        FAIL();
    } catch (const json::Reader::ScanException& e) {
        // The raw line feed inside the string counts as a line too.
        EXPECT_EQ(e.m_locError.m_nLine, 2u);
        EXPECT_EQ(e.m_locError.m_nLineOffset, 3u);
    }
    try {
        Read("{\"a\":\"\\q\"}");
        FAIL();
    } catch (const json::Reader::ScanException& e) {
        EXPECT_EQ(e.m_locError.m_nDocOffset, 8u);  // after the escaped character
    }
    try {
        Read("{\"a\":");
        FAIL();
    } catch (const json::Reader::ParseException& e) {
        // When the tokens run out there is none to point at, and both locations stay at 0.
        EXPECT_EQ(e.m_locTokenBegin.m_nDocOffset, 0u);
        EXPECT_EQ(e.m_locTokenEnd.m_nDocOffset, 0u);
    }
}

TEST(JsonReader, ReadsValuesInTheirOrder) {
    json::Object object = Read(
        " {\"z\":null, \"b\":[true,false,\"s\",{}], \"a\" : {\"x\":-1}, "
        "\"esc\":\"\\b\\f\\n\\r\\t\\\"\\/\\\\\","
        " \"raw\":\"a\nb\x01\xC3\xA9\", \"\":\"\"}");
    // Iteration gives the members in text order; a sorted container would put the empty name first
    // and z last.
    std::vector<std::string> names;
    for (const json::Object::Member& m : object) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "b", "a", "esc", "raw", ""}));
    EXPECT_TRUE(object["z"] == json::UnknownElement());
    const json::Array& b = object["b"].CastTo<json::Array>();
    // Stops the test on a wrong size, since the lines below index up to b[3].
    ASSERT_EQ(b.Size(), 4u);
    EXPECT_TRUE(b[0].CastTo<json::Boolean>().Value());
    EXPECT_FALSE(b[1].CastTo<json::Boolean>().Value());
    EXPECT_EQ(b[2].CastTo<json::String>().Value(), "s");
    EXPECT_TRUE(b[3].CastTo<json::Object>().Empty());
    EXPECT_EQ(NumberOf(object["a"].CastTo<json::Object>(), "x"), -1.0);
    EXPECT_EQ(object["esc"].CastTo<json::String>().Value(), "\b\f\n\r\t\"/\\");
    // A raw line feed, a control byte and UTF-8 bytes inside a string are taken as they are.
    EXPECT_EQ(object["raw"].CastTo<json::String>().Value(), "a\nb\x01\xC3\xA9");
    EXPECT_TRUE(Read("{}").Empty());
}

// After a minus sign the digit before the point may be missing, though a bare .5 is refused above;
// a leading zero and a trailing point are accepted too. Overflow is no error: 1e999 becomes
// infinity.
TEST(JsonReader, NumbersFollowTheRuntimeConversion) {
    json::Object object = Read(
        "{\"a\":-.5, \"b\":01, \"c\":1., \"d\":1e999, \"e\":-1e999, \"f\":2.5E-3, \"g\":1e+2, \"h\":-0}");
    EXPECT_EQ(NumberOf(object, "a"), -0.5);
    EXPECT_EQ(NumberOf(object, "b"), 1.0);
    EXPECT_EQ(NumberOf(object, "c"), 1.0);
    EXPECT_EQ(NumberOf(object, "d"), HUGE_VAL);
    EXPECT_EQ(NumberOf(object, "e"), -HUGE_VAL);
    EXPECT_EQ(NumberOf(object, "f"), 0.0025);
    EXPECT_EQ(NumberOf(object, "g"), 100.0);
    // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(NumberOf(object, "h")));
}

TEST(JsonReader, FindsDuplicatesInLargeObjects) {
    std::string text = "{";
    // The text keeps its trailing comma, so each use below can append one last member and the
    // closing brace. The 1000 numbered members plus "last" make 1001.
    for (int i = 0; i < 1000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    json::Object object = Read(text + "\"last\":0}");
    EXPECT_EQ(object.Size(), 1001u);
    EXPECT_EQ(NumberOf(object, "m999"), 999.0);
    for (const char* again : {"m0", "m40", "m999"}) {
        try {
            Read(text + "\"" + again + "\":0}");
            ADD_FAILURE() << again;
        } catch (const json::Reader::ParseException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Duplicate object member token: ") + again);
        }
    }
    // Names that were in the target before the read count as duplicates too: x is new, but m39
    // collides with the last of the members m0 to m39.
    json::Object target;
    for (int i = 0; i < 40; ++i) target["m" + std::to_string(i)] = json::Number(i);
    EXPECT_THROW(json::Reader::Read(target, "{\"x\":1,\"m39\":2}"), json::Reader::ParseException);
}

TEST(JsonReader, ReadsMembersBeforeAFailureAndAddsToTheTarget) {
    json::Object object;
    object["kept"] = json::Number(1);
    EXPECT_THROW(json::Reader::Read(object, "{\"a\":1,\"b\":}"), json::Exception);
    // "a" was complete before the error and stays; "b" never got a value and is not added. With
    // "kept" that makes 2.
    EXPECT_EQ(object.Size(), 2u);
    EXPECT_EQ(object.begin()->name, "kept");
    EXPECT_TRUE(object.Find("a") != object.end());
}

TEST(JsonReader, DeepNestingFailsCleanly) {
    // The outer object is the first level and arrays make up the rest: nested(3) is {"a":[[]]}.
    // The depth must be at least 1, because depth - 1 is unsigned and would wrap.
    auto nested = [](size_t depth) {
        std::string text = "{\"a\":";
        text += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
        return text;
    };
    // The limit itself is still allowed; one level more is not.
    EXPECT_NO_THROW(Read(nested(json::Reader::kMaxDepth)));
    EXPECT_THROW(Read(nested(json::Reader::kMaxDepth + 1)), json::Reader::ParseException);
    try {
        Read(nested(100000));
        FAIL();
    } catch (const json::Reader::ParseException& e) {
        EXPECT_EQ(std::string(e.what()), "Nesting too deep: [");
    }
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_THROW(Read(objects), json::Reader::ParseException);
}

// A process locale with a decimal comma must not change how numbers read and write.
TEST(JsonReader, NumbersReadAndWriteInTheClassicLocale) {
    testkit::TempDir dir;
    testkit::CommandResult made =
        testkit::Run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
    ASSERT_EQ(made.status, 0) << "localedef could not build a test locale: " << made.output;
    // The GNU C library looks for compiled locales in LOCPATH, so it has to be set before the
    // setlocale call that selects de_DE.
    setenv("LOCPATH", dir.Path().c_str(), 1);
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string previous = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale is really in force
    double value = 0;
    // A throw from the read is recorded here instead of leaving the test, so the locale is still
    // restored below.
    EXPECT_NO_THROW(value = NumberOf(Read("{\"a\":1.25}"), "a"));
    json::Object object;
    object["a"] = json::Number(1.5);
    std::string written;
    json::Writer(written).Write_i(object);
    setlocale(LC_ALL, previous.c_str());
    unsetenv("LOCPATH");
    EXPECT_EQ(value, 1.25);
    EXPECT_EQ(written, "{\n\t\"a\" : 1.500000\n}");
}

}  // namespace
