/*
 * Checks the JSON value model directly, on values built in memory without the reader. The tests
 * cover equality, copying and assignment, casts and conversions, object members, and the optional
 * lookups of TryGet. Each test builds its own values, but the steps inside a test often build on
 * the state left by the earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/elements.h"

namespace {

TEST(JsonElements, EqualityFollowsKindValueAndOrder) {
    json::Object ab, ba;
    ab["a"] = json::Number(1);
    ab["b"] = json::String("x");
    ba["b"] = json::String("x");
    ba["a"] = json::Number(1);
    json::Array one, two;
    one.Insert(json::Boolean(true));
    two.Insert(json::Boolean(true));
    two.Insert(json::Null());

    EXPECT_TRUE(json::UnknownElement() == json::UnknownElement(json::Null()));
    // Zero and false differ in kind, and kinds are not converted for a comparison.
    EXPECT_FALSE(json::UnknownElement(json::Number(0)) == json::UnknownElement(json::Boolean(false)));
    EXPECT_FALSE(json::UnknownElement(json::String("")) == json::UnknownElement());
    EXPECT_TRUE(json::UnknownElement(ab) == json::UnknownElement(json::Object(ab)));
    EXPECT_FALSE(json::UnknownElement(ab) == json::UnknownElement(ba));  // member order matters
    // The first array is a prefix of the second, so this fails if lengths are ignored.
    EXPECT_FALSE(json::UnknownElement(one) == json::UnknownElement(two));
    // Held doubles are compared with ==, under which NaN differs from itself.
    EXPECT_FALSE(json::UnknownElement(json::Number(NAN)) == json::UnknownElement(json::Number(NAN)));
}

TEST(JsonElements, CopiesAreDeepAndSelfAssignmentKeepsTheValue) {
    json::Object inner;
    inner["n"] = json::Number(2);
    json::UnknownElement element(inner);
    json::UnknownElement copy(element);
    copy.ConvertTo<json::Object>()["n"] = json::Number(3);
    // CastTo gives a const object, so this uses the lookup that throws on a missing name instead
    // of adding one.
    EXPECT_EQ(element.CastTo<json::Object>()["n"].CastTo<json::Number>().Value(), 2.0);

    json::UnknownElement& alias = element;
    element = alias;
    EXPECT_TRUE(element == json::UnknownElement(inner));

    // Replacing a value by one of its own parts, by copy and by move.
    element = element.ConvertTo<json::Object>()["n"];
    EXPECT_EQ(element.CastTo<json::Number>().Value(), 2.0);
    json::UnknownElement tree(inner);
    // The source lives inside the tree being replaced. An assignment that freed the old tree
    // before taking the new value would read destroyed memory.
    tree = std::move(tree.ConvertTo<json::Object>()["n"]);
    EXPECT_EQ(tree.CastTo<json::Number>().Value(), 2.0);
}

TEST(JsonElements, CastsProbesAndConversions) {
    json::UnknownElement element(json::String("s"));
    EXPECT_TRUE(element.Is<json::String>());
    EXPECT_FALSE(element.Is<json::Number>());
    EXPECT_FALSE(element.Is<json::Object>());
    EXPECT_EQ(element.CastTo<json::String>().Value(), "s");
    // Caught by hand so that the message is checked along with the type.
    try {
        element.CastTo<json::Array>();
        FAIL();
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
    }
    // From here the same element changes kind step by step: the string becomes the number 0, then
    // an empty array, which the last conversion finds and keeps with its one entry.
    EXPECT_EQ(element.ConvertTo<json::Number>().Value(), 0.0);  // replaced by an empty number
    EXPECT_TRUE(element.Is<json::Number>());
    EXPECT_TRUE(element.ConvertTo<json::Array>().Empty());
    element.ConvertTo<json::Array>().Insert(json::Number(1));
    EXPECT_EQ(element.ConvertTo<json::Array>().Size(), 1u);  // same kind: kept
}

TEST(JsonElements, ObjectMembers) {
    json::Object object;
    object["a"] = json::Number(1);
    // A bare access to an existing name must neither add a member nor reset its value, while the
    // access to "b" appends a null. That leaves two members, with "a" still 1.
    object["a"];
    object["b"];
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(object.begin()->element.CastTo<json::Number>().Value(), 1.0);
    EXPECT_TRUE(object.Find("b")->element == json::UnknownElement());
    // Names are matched with case.
    EXPECT_TRUE(object.Find("A") == object.end());
    try {
        object.Insert(json::Object::Member("b", json::Number(5)));
        FAIL();
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Object member already exists: b");
    }
    object.Insert(json::Object::Member("first"), object.begin());
    EXPECT_EQ(object.begin()->name, "first");
}

TEST(JsonElements, TryGetReadsOptionalMembers) {
    json::Object object;
    object["s"] = json::String("text");
    object["up"] = json::Number(2.9);
    object["down"] = json::Number(-2.9);
    object["huge"] = json::Number(1e300);
    object["nan"] = json::Number(NAN);
    object["b"] = json::Boolean(true);
    json::Array mixed;
    mixed.Insert(json::Number(0.1));
    mixed.Insert(json::String("skip"));
    mixed.Insert(json::Boolean(false));
    object["mixed"] = mixed;
    json::Array strings;
    strings.Insert(json::String("x"));
    object["strings"] = strings;
    object["empty"] = json::Array();

    std::string s = "untouched";
    EXPECT_TRUE(json::TryGet(object, "s", s));
    EXPECT_EQ(s, "text");
    // A member of another kind and a missing one both leave the text from the successful read in
    // place.
    EXPECT_FALSE(json::TryGet(object, "up", s));
    EXPECT_FALSE(json::TryGet(object, "missing", s));
    EXPECT_EQ(s, "text");

    // Conversion to int drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. A value
    // above the range gives the largest int, and NaN gives 0.
    struct IntCase {
        const char* key;
        int expected;
    } ints[] = {{"up", 2}, {"down", -2}, {"huge", std::numeric_limits<int>::max()}, {"nan", 0}};
    for (const IntCase& c : ints) {
        // None of the cases expects 99, so an output left unwritten is noticed.
        int value = 99;
        EXPECT_TRUE(json::TryGet(object, c.key, value)) << c.key;
        EXPECT_EQ(value, c.expected) << c.key;
    }
    float f = 0;
    EXPECT_TRUE(json::TryGet(object, "up", f));
    EXPECT_EQ(f, 2.9f);
    // 1e300 is beyond the range of float, so the read succeeds with infinity.
    EXPECT_TRUE(json::TryGet(object, "huge", f));
    EXPECT_EQ(f, HUGE_VALF);
    double d = 0;
    EXPECT_TRUE(json::TryGet(object, "down", d));
    EXPECT_EQ(d, -2.9);
    bool b = false;
    EXPECT_TRUE(json::TryGet(object, "b", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(json::TryGet(object, "s", b));

    // The initial 7 must vanish, which shows that the output is replaced and not appended to. Of
    // the three mixed entries only 0.1 is a number.
    std::vector<float> floats{7};
    EXPECT_TRUE(json::TryGet(object, "mixed", floats));
    EXPECT_EQ(floats, std::vector<float>{0.1f});
    // An array with entries but no numbers gives false and still clears the output, unlike a
    // member that is no array at all.
    EXPECT_FALSE(json::TryGet(object, "strings", floats));
    EXPECT_TRUE(floats.empty());
    floats = {7};
    // An empty array has nothing of the wrong kind, so it counts as success and clears the 7.
    EXPECT_TRUE(json::TryGet(object, "empty", floats));
    EXPECT_TRUE(floats.empty());
    EXPECT_FALSE(json::TryGet(object, "s", floats));
    std::vector<bool> bools;
    EXPECT_TRUE(json::TryGet(object, "mixed", bools));
    EXPECT_EQ(bools, std::vector<bool>{false});
}

}  // namespace
