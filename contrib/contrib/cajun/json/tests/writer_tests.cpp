/*
 * Checks the exact text the JSON writer produces and, for numbers, that the reader takes it back.
 * The Write helper gives each object a fresh string and writer, so indentation starts from zero;
 * the append test drives a writer itself because it needs text already in the output. Expected
 * strings are complete, so a change of one tab or line feed fails.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/reader.h"
#include "json/writer.h"

namespace {

std::string Write(const json::Object& object) {
    std::string out;
    json::Writer writer(out);
    writer.Write_i(object);
    return out;
}

TEST(JsonWriter, LayoutIsTabsLineFeedsAndSpacedColons) {
    json::Object object;
    object["a"] = json::Number(1);
    json::Array b;
    b.Insert(json::Boolean(true));
    b.Insert(json::String("x"));
    object["b"] = b;
    EXPECT_EQ(Write(object),
              "{\n"
              "\t\"a\" : 1.000000,\n"
              "\t\"b\" : [\n"
              "\t\ttrue,\n"
              "\t\t\"x\"\n"
              "\t]\n"
              "}");

    json::Object nested;
    // Empty containers stay on the line of their name, with no line break inside.
    nested["empty"] = json::Array();
    nested["none"] = json::Object();
    json::Array list;
    // The object from the first half reappears inside an array, so the same members come out two
    // tabs deeper.
    list.Insert(object);
    list.Insert(json::Null());
    nested["list"] = list;
    EXPECT_EQ(Write(nested),
              "{\n"
              "\t\"empty\" : [],\n"
              "\t\"none\" : {},\n"
              "\t\"list\" : [\n"
              "\t\t{\n"
              "\t\t\t\"a\" : 1.000000,\n"
              "\t\t\t\"b\" : [\n"
              "\t\t\t\ttrue,\n"
              "\t\t\t\t\"x\"\n"
              "\t\t\t]\n"
              "\t\t},\n"
              "\t\tnull\n"
              "\t]\n"
              "}");
    EXPECT_EQ(Write(json::Object()), "{}");
}

TEST(JsonWriter, StringsEscapeOnlyTheirSevenBytes) {
    json::Object object;
    // The name goes through the same escaping as the value. The slash, 0x01, 0x7f and the UTF-8
    // bytes come out unchanged.
    object["q\"uote"] = json::String("\n\t\"\\\b\f\r/\x01\x7f\xC3\xA9");
    EXPECT_EQ(Write(object), "{\n\t\"q\\\"uote\" : \"\\n\\t\\\"\\\\\\b\\f\\r/\x01\x7f\xC3\xA9\"\n}");
}

TEST(JsonWriter, NumbersAreFixedAndAlwaysReadBack) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {1234, "1234.000000"},
        {-0.5, "-0.500000"},
        {-0.0, "-0.000000"},
        {1e23, "99999999999999991611392.000000"},
        {1e24, "999999999999999983222784.000000"},  // 31 characters: still fixed
        {1e25, "1e+25"},
        {-1.5e300, "-1.5e+300"},
        {HUGE_VAL, "1e999"},
        {-HUGE_VAL, "-1e999"},
        {NAN, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json::Object object;
        object["n"] = json::Number(c.value);
        std::string text = Write(object);
        EXPECT_EQ(text, std::string("{\n\t\"n\" : ") + c.text + "\n}");
        json::Object back;
        ASSERT_NO_THROW(json::Reader::Read(back, text));
        if (std::isnan(c.value)) {
            EXPECT_TRUE(back["n"] == json::UnknownElement());
        } else if (std::fabs(c.value) >= 1e24) {
            // Small values are not compared because six decimals can lose them: 1e-7 is written as
            // 0.000000. At 1e24 all digits of the value are written, so it comes back equal.
            EXPECT_EQ(back["n"].CastTo<json::Number>().Value(), c.value);
        }
    }
}

TEST(JsonWriter, AppendsToTheOutput) {
    std::string out = "prefix:";
    json::Writer writer(out);
    json::Object object;
    object["k"] = json::Boolean(false);
    writer.Write_i(object);
    EXPECT_EQ(out, "prefix:{\n\t\"k\" : false\n}");
}

}  // namespace
