/*
 * Exercises sets of named tags that mark manifest entries, the queries that select entries by tag,
 * and the bit helpers below them. A set is filled either from "##" key lines, parsed into a header
 * and passed to InitFromHeader, or from binary records through LoadBinary. Tag bits are set once
 * the set knows its entry count. ParseQuery turns text into clauses of tag ids for one set, and
 * EvaluateQuery turns those into a bitmap of entries. Bitmaps number their entries from the
 * highest bit of each byte, and the expected byte values depend on that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cavo/psvreaderwriter.h"
#include "cavo/tags.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

// A header made of "##" key lines.
struct Header {
    PSVHeader header;
    // The check is an EXPECT because the ASSERT macros contain a return and cannot be used in a
    // constructor.
    explicit Header(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) EXPECT_TRUE(header.ParseLine(line.c_str())) << line;
    }
};

// Names are listed in id order, so comparing the result checks how ids were assigned as well as
// which tags exist.
std::vector<std::string> TagNames(const TagSet& set) {
    std::vector<std::string> names;
    for (uint32_t id = 0; id < set.GetNumTags(); ++id) names.emplace_back(set.GetTag(id).GetName());
    return names;
}

TEST(TagNames, Validity) {
    // A name starts with a letter or underscore; digits, "-" and "." may follow. Blank, ":" and
    // "?" are refused, and those are characters that separate parts of a query.
    for (const char* good : {"a", "_", "Windows", "x-64.v_2", "Z9"})
        EXPECT_TRUE(IsValidTagName(good)) << good;
    for (const char* bad : {"", "1a", "-a", ".a", "a b", "a:b", "a?b"})
        EXPECT_FALSE(IsValidTagName(bad)) << bad;
    EXPECT_FALSE(IsValidTagName(nullptr));
    // Ids 1 to 0x3FFF are inclusion groups and 0x4000 to 0x7FFF exclusion groups. Zero and 0x8000
    // belong to neither kind.
    EXPECT_EQ(TagGroupIdToType(0), TG_NONE);
    EXPECT_EQ(TagGroupIdToType(1), TG_INCLUSION);
    EXPECT_EQ(TagGroupIdToType(16383), TG_INCLUSION);
    EXPECT_EQ(TagGroupIdToType(16384), TG_EXCLUSION);
    EXPECT_EQ(TagGroupIdToType(32767), TG_EXCLUSION);
    EXPECT_EQ(TagGroupIdToType(32768), TG_NONE);
}

TEST(TagSet, DefinitionErrors) {
    // A definition key reads "tag-", a group type, "-" and a group name, and the type is matched
    // by case. In the last case the lines are fine one by one, but A would belong to two groups,
    // and a tag name may occur in just one group of a set.
    struct Case {
        std::vector<std::string> lines;
        const char* message;
    } cases[] = {
        {{"## tag-group = A"}, "missing tag group name in tag definition 'tag-group'"},
        {{"## tag-Group-x = A"}, "unrecognized tag group type 'Group'"},
        {{"## tag--x = A"}, "unrecognized tag group type ''"},
        {{"## tag-group-1x = A"}, "invalid tag group name '1x'"},
        {{"## tag-exclude-x = A 1b"}, "invalid tags specified for tag group 'x'"},
        {{"## tag-group-x = A", "## tag-xgroup-y = A"}, "error allocating tag IDs"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        Header h(c.lines);
        TagSet set;
        EXPECT_FALSE(set.InitFromHeader(h.header)) << c.lines[0];
        EXPECT_FALSE(set.IsInitialized());
        EXPECT_TRUE(diag.Contains(c.message)) << c.lines[0] << "\n" << diag.All();
    }
}

TEST(TagSet, DefinitionFromHeader) {
    Header h({"## tag-group-first = Z A", "## tag-exgroup-opt = M", "## tag-include-first = B A",
              "## tag-group-empty =", "## other = x", "## tag-exclusion-first = Q"});
    TagSet set;
    ASSERT_TRUE(set.InitFromHeader(h.header));
    EXPECT_TRUE(set.IsInitialized());
    // "group" and "include" merge into one group; the same name of the other kind is a group of its own.
    ASSERT_EQ(set.GetNumGroups(), 3u);
    // Groups keep the order of their first line and tags are sorted by name inside a group. The
    // repeated A is held once, giving A, B, Z the ids 0 to 2, then M 3 and Q 4. The group without
    // tags and the unrelated key add nothing.
    EXPECT_EQ(TagNames(set), (std::vector<std::string>{"A", "B", "Z", "M", "Q"}));
    // The two kinds are numbered apart: inclusion groups from 1, since 0 is no group, and
    // exclusion groups from 16384.
    EXPECT_EQ(set.GetGroup(0).GetId(), 1u);
    EXPECT_EQ(set.GetGroup(1).GetId(), 16384u);
    EXPECT_EQ(set.GetGroup(2).GetId(), 16385u);
    EXPECT_EQ(set.GetGroup(2).GetName(), "first");
    ASSERT_NE(set.FindTag("Q"), nullptr);
    EXPECT_EQ(set.FindTag("Q")->GetGroup(), &set.GetGroup(2));
    EXPECT_EQ(set.FindTag("q"), nullptr);

    TagSet order;
    // M sorts before Z by name but comes after it by id, which shows that sorting stays within a
    // group.
    Header h2({"## tag-group-a = Z A", "## tag-group-b = M"});
    ASSERT_TRUE(order.InitFromHeader(h2.header));
    EXPECT_EQ(order.FindTag("A")->GetId(), 0u);
    EXPECT_EQ(order.FindTag("Z")->GetId(), 1u);
    EXPECT_EQ(order.FindTag("M")->GetId(), 2u);

    // A header without any tag definition is valid and gives an initialized set with no tags.
    TagSet none;
    Header h3({"## num-entries = 4"});
    ASSERT_TRUE(none.InitFromHeader(h3.header));
    EXPECT_TRUE(none.IsInitialized());
    EXPECT_EQ(none.GetNumTags(), 0u);
}

TEST(TagSet, DeclaredEntryCount) {
    // A count that cannot be used is treated as undeclared, not as an error. 4294967296 cut to 32
    // bits would be 0 and 18446744073709551615 would be 4294967295; expecting 0 without the
    // warning for both shows they are refused instead of cut.
    struct Case {
        const char* line;
        uint32_t entries;
        bool warns;
    } cases[] = {
        {"## num-entries = 5", 5, false},
        {"## num-entries = 0", 0, true},
        {"## num-entries = 12x", 0, false},
        {"## num-entries = 4294967296", 0, false},
        {"## num-entries = 18446744073709551615", 0, false},
        {"## num-entries =", 0, false},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        Header h({"## tag-group-g = A B", c.line});
        TagSet set;
        ASSERT_TRUE(set.InitFromHeader(h.header)) << c.line;
        EXPECT_EQ(set.GetNumEntries(), c.entries) << c.line;
        EXPECT_EQ(set.GetTag(0).GetNumEntries(), c.entries) << c.line;
        EXPECT_EQ(diag.Contains("value 0 for 'num-entries' in manifest header"), c.warns) << c.line;
    }
}

TEST(TagSet, EntryBitmapsGrowCleared) {
    Header h({"## tag-group-g = A B"});
    TagSet set;
    ASSERT_TRUE(set.InitFromHeader(h.header));
    set.SetNumEntries(3);
    set.GetTag(0).SetEntry(2);
    // Three entries need one bitmap byte and twenty need three. Entries 3 to 7 lie in the byte
    // that already existed and 8 to 19 in new ones, and both kinds must read as clear while entry
    // 2 stays set.
    set.SetNumEntries(20);
    EXPECT_TRUE(set.GetTag(0).HasEntry(2));
    for (uint32_t i = 3; i < 20; ++i) EXPECT_FALSE(set.GetTag(0).HasEntry(i)) << i;
    uint32_t ids[2];
    EXPECT_EQ(set.GetEntryTags(2, ids, 2), 1u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(set.GetEntryTags(3, nullptr, 0), 0u);
    const Tag copy = set.GetTag(0);
    EXPECT_TRUE(copy.HasEntry(2));
    EXPECT_EQ(copy.GetNumEntries(), 20u);
}

TEST(TagSet, ImpliedTags) {
    Header h({"## tag-group-os = Win Mac", "## tag-group-lang = en de fr", "## tag-exgroup-opt = Vol"});
    TagSet set;
    ASSERT_TRUE(set.InitFromHeader(h.header));
    // Sorted within their groups, the ids are Mac 0, Win 1, de 2, en 3, fr 4 and Vol 5.
    const uint32_t win = set.FindTag("Win")->GetId(), mac = set.FindTag("Mac")->GetId();
    const uint32_t vol = set.FindTag("Vol")->GetId(), de = set.FindTag("de")->GetId();
    uint32_t out[8];
    const uint32_t given[] = {vol};
    // Naming no tag of an inclusion group implies all of its tags, so Vol alone brings in os and
    // lang, ids 0 to 4. In the second call both inclusion groups are named, and the unnamed
    // exclusion tag is not implied.
    ASSERT_EQ(set.GetImpliedTags(given, 1, out), 5u);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    const uint32_t given2[] = {win, de};
    EXPECT_EQ(set.GetImpliedTags(given2, 2, nullptr), 0u);

    // Mac and Win together name the whole os group, which says no more than leaving it out, so
    // both go. de stays because its group is named in part, and Vol because it is an exclusion
    // tag. The rest comes back sorted and without duplicates at the front of the array.
    uint32_t ids[] = {vol, mac, win, win, de};
    const uint32_t kept = set.RemoveImpliedTags(ids, 5);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + kept), (std::vector<uint32_t>{de, vol}));
}

// A small set of 10 entries with known bitmaps: os {X, Y} inclusion, opt {V} exclusion.
struct QuerySet {
    TagSet set;
    QuerySet() {
        Header h({"## tag-group-os = X Y", "## tag-exgroup-opt = V", "## tag-group-other = B"});
        EXPECT_TRUE(set.InitFromHeader(h.header));
        set.SetNumEntries(10);
        // Entries 0-3 carry X, 2-5 carry Y, 6-9 carry neither; 1, 3 and 7 carry V; every entry carries B.
        for (uint32_t i = 0; i < 10; ++i) {
            if (i <= 3) set.FindTag("X")->SetEntry(i);
            if (i >= 2 && i <= 5) set.FindTag("Y")->SetEntry(i);
            if (i == 1 || i == 3 || i == 7) set.FindTag("V")->SetEntry(i);
            set.FindTag("B")->SetEntry(i);
        }
    }
    // The selected entries as text of '0' and '1', or "refused".
    std::string Select(const char* text) {
        TagQuery query;
        if (!set.ParseQuery(text, query)) return "refused";
        // Ten entries take two bytes. The nonzero fill shows that evaluation overwrites the buffer
        // and does not merge into it.
        uint8_t result[2] = {0xAA, 0xAA};
        set.EvaluateQuery(query, result, 10);
        std::string bits;
        for (uint32_t i = 0; i < 10; ++i) bits += BitArrayGet(result, i) ? '1' : '0';
        return bits;
    }
};

TEST(TagQuery, Evaluation) {
    QuerySet q;
    // Within a clause, tags of one inclusion group are alternatives, and an entry must carry all
    // tags of a group the clause does not name. An entry with an unnamed exclusion tag drops out.
    // So "" keeps entry 2, the one with X and Y but not V, and "V" adds entry 3. ":" joins clauses
    // by union, and "?" falls back to the next name when the first is unknown; a trailing "?" lets
    // an unknown name be left out.
    struct Case {
        const char* query;
        const char* selected;
    } cases[] = {
        {"X", "1010000000"},       {"Y", "0010110000"},   {"X Y", "1010110000"},  {"", "0010000000"},
        {": , :\t", "0010000000"}, {"V", "0011000000"},   {"X V", "1111000000"},  {"X:Y", "1010110000"},
        {"X,V:Y", "1111110000"},   {"Q?X", "1010000000"}, {"Q? X", "1010000000"}, {"Q?", "0010000000"},
        {"X B", "1010000000"},     {"Q", "refused"},      {"Q?R", "refused"},     {"X:Q", "refused"},
        {"X??Y", "1010000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(q.Select(c.query), c.selected) << "query '" << c.query << "'";
}

TEST(TagQuery, ParsingAndRefusal) {
    QuerySet q;
    TagQuery query;
    // Empty parts add no clauses of their own, yet a query has at least one clause, here without
    // tags.
    ASSERT_TRUE(q.set.ParseQuery(":,:", query));
    ASSERT_EQ(query.GetNumClauses(), 1u);
    EXPECT_EQ(query.GetClause(0).m_numTagIds, 0u);

    // Duplicates within a clause are dropped and its ids are sorted, so "Y X Y" leaves two ids in
    // rising order.
    ASSERT_TRUE(q.set.ParseQuery("Y X Y: V", query));
    ASSERT_EQ(query.GetNumClauses(), 2u);
    ASSERT_EQ(query.GetClause(0).m_numTagIds, 2u);
    EXPECT_LT(query.GetClause(0).m_tagIds[0], query.GetClause(0).m_tagIds[1]);

    // An unknown tag is an error for the caller, logged with the last alternative; the query keeps its
    // clauses.
    vtltest::DiagCapture diag;
    EXPECT_FALSE(q.set.ParseQuery("X Q?C", query));
    EXPECT_TRUE(diag.Contains("unrecognized tag 'C'")) << diag.All();
    EXPECT_EQ(query.GetNumClauses(), 2u);
}

TEST(TagSet, BinarySection) {
    // Two tags over 10 entries (2 bitmap bytes): "b" in inclusion group 1, "a" in exclusion group 0x4001.
    const std::string section =
        std::string("b\0\x00\x01\xC0\x40", 6) + std::string("a\0\x40\x01\x00\x40", 6) + "tail";
    TagSet set;
    const auto* data = reinterpret_cast<const uint8_t*>(section.data());
    // The result is the number of bytes consumed, so the trailing "tail" is left for the caller.
    ASSERT_EQ(set.LoadBinary(data, section.size(), 2, 10), 12u);
    ASSERT_EQ(set.GetNumGroups(), 2u);
    // Records carry no group names, so names are made from the kind and the id in hexadecimal.
    EXPECT_EQ(set.GetGroup(0).GetName(), "i-id-1");
    EXPECT_EQ(set.GetGroup(1).GetName(), "x-id-4001");
    EXPECT_EQ(set.GetGroup(1).GetType(), TG_EXCLUSION);
    EXPECT_EQ(set.FindTag("a")->GetId(), 1u) << "a record's position is its id";
    EXPECT_TRUE(set.FindTag("b")->HasEntry(1));
    // Entry 9 is the second bit of the second byte, 0x40; entry 8 would be 0x80.
    EXPECT_TRUE(set.FindTag("a")->HasEntry(9));
    EXPECT_FALSE(set.FindTag("a")->HasEntry(8));

    TagSet empty;
    // Zero is also what the refused loads below return, so the initialized state is checked too.
    EXPECT_EQ(empty.LoadBinary(nullptr, 0, 0, 7), 0u);
    EXPECT_TRUE(empty.IsInitialized());
    EXPECT_EQ(empty.GetNumEntries(), 7u);

    // The cases are a missing second record, a bitmap one byte short, a name without its null,
    // group ids 0 and 0x8000, a repeated tag in one group and across two, and an invalid name. The
    // literals of two records stay split because a hexadecimal escape runs on as long as hex
    // digits follow: joined, "\x00a" would be the single byte 0x0A.
    struct Bad {
        std::string data;
        uint32_t tags;
        const char* message;
    } bad[] = {
        {std::string("a\0\x00\x01\x00\x00", 6), 2, nullptr},
        {std::string("a\0\x00\x01\x00", 5), 1, nullptr},
        {std::string("abc", 3), 1, nullptr},
        {std::string("a\0\x00\x00\x00\x00", 6), 1, nullptr},
        {std::string("a\0\x80\x00\x00\x00", 6), 1, nullptr},
        {std::string("a\0\x00\x01\x00\x00"
                     "a\0\x00\x01\x00\x00",
                     12),
         2, "duplicate tag in binary tag set, group 0x1"},
        {std::string("a\0\x00\x01\x00\x00"
                     "a\0\x40\x00\x00\x00",
                     12),
         2, "duplicate tag in binary tag set, tag 'a'"},
        {std::string("1\0\x00\x01\x00\x00", 6), 1, nullptr},
    };
    for (const Bad& b : bad) {
        vtltest::DiagCapture diag;
        EXPECT_EQ(set.LoadBinary(reinterpret_cast<const uint8_t*>(b.data.data()), b.data.size(), b.tags, 10),
                  0u);
        if (b.message != nullptr) {
            EXPECT_TRUE(diag.Contains(b.message)) << diag.All();
        }
        EXPECT_EQ(set.GetNumTags(), 2u) << "a failed load keeps the set";
    }
}

TEST(BitArray, Vectors) {
    uint8_t bits[3] = {};
    // The end of a range is exclusive, so 5 to 5 changes nothing. Setting 3 to 21 fills the low
    // five bits of byte 0, all of byte 1 and the high five of byte 2; clearing 4 to 12 then leaves
    // bit 3, 0x10, in byte 0.
    BitArraySetRange(bits, 5, 5, true);
    EXPECT_EQ(bits[0], 0);
    BitArraySetRange(bits, 3, 21, true);
    EXPECT_EQ(bits[0], 0x1F);
    EXPECT_EQ(bits[1], 0xFF);
    EXPECT_EQ(bits[2], 0xF8);
    BitArraySetRange(bits, 4, 12, false);
    EXPECT_EQ(bits[0], 0x10);
    EXPECT_EQ(bits[1], 0x0F);
    BitArraySet(bits, 23, true);
    EXPECT_EQ(bits[2], 0xF9);

    const uint8_t f0[] = {0xF0, 0xFF, 0xFF, 0x00};
    // The search returns the end of the range when nothing matches. The first two calls both give
    // 4 for different reasons: in the first it is the end, in the second bit 4 is the first clear
    // one.
    EXPECT_EQ(BitArrayFind(f0, 0, 4, false), 4u);
    EXPECT_EQ(BitArrayFind(f0, 0, 32, false), 4u);
    EXPECT_EQ(BitArrayFind(f0, 8, 32, false), 24u);
    EXPECT_EQ(BitArrayFind(f0, 8, 20, false), 20u);
    EXPECT_EQ(BitArrayFind(f0, 4, 32, true), 8u);
    EXPECT_EQ(BitArrayFind(f0, 25, 32, true), 32u);
    EXPECT_EQ(BitArrayFind(f0, 9, 9, true), 9u);

    const uint8_t a[] = {0x0F, 0xF0}, b[] = {0x3C, 0x3C};
    uint8_t out[2];
    EXPECT_EQ(ByteArrayAnd(out, a, b, 2), out);
    EXPECT_EQ(out[0], 0x0C);
    ByteArrayOr(out, a, b, 2);
    EXPECT_EQ(out[1], 0xFC);
    // The pointer returned is to the first byte that differs, here the 0x00 at index 3; with two
    // bytes to look at, both are 0xFF and the result is null.
    EXPECT_EQ(ByteArrayFindNot(f0 + 1, 0xFF, 3), f0 + 3);
    EXPECT_EQ(ByteArrayFindNot(f0 + 1, 0xFF, 2), nullptr);
}

}  // namespace
}  // namespace cavo
