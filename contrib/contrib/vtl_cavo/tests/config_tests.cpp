/*
 * Checks the reader of "name = value" configuration texts and the two configurations built on it,
 * one for a build and one for the CDN. The first tests call the text functions directly: lookup,
 * splitting, hex keys and number lists. The later ones parse whole texts, hand-written or made by
 * the publisher, and compare the fields. Tables of edge cases pair a text with the expected answer
 * and, where one is given, a diagnostic that must appear. Lookups answer 1 for found, 0 for absent
 * and -1 for malformed text, and many later expectations follow from that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cavo/buildconfig.h"
#include "cavo/cdnconfig.h"
#include "cavo/config.h"
#include "cavo_test_support.h"
#include "vtltest/diag_capture.h"

namespace cavo {
namespace {

uint32_t Len(const std::string& text) { return static_cast<uint32_t>(text.size()); }

// The found value is a pointer into text plus a length, so it is copied out by length and not read
// as a C string. The raw answer goes to *result, which lets a caller tell an empty value (1) from
// a missing name (0).
std::string Value(const std::string& text, const char* name, int* result) {
    const char* value = nullptr;
    uint32_t length = 0;
    *result = FindConfigValue(text.data(), Len(text), name, &value, &length);
    return *result == 1 ? std::string(value, length) : std::string();
}

// Two digits make one byte: the 32-digit constants below give 16-byte keys, and a short text such
// as "0a1b" gives a key of 2 bytes.
Key KeyOf(const std::string& hex) {
    Key key;
    key.FromHex(hex.c_str(), Len(hex));
    return key;
}

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c'), kD(32, 'd');

TEST(ConfigText, FindValue) {
    // The text sets traps for the lookup: the first of two root lines has to win, the commented
    // one is no candidate, names are case-sensitive and match whole, and spaces and carriage
    // returns around a value are dropped. A # inside a value is ordinary data.
    const std::string text =
        "# Build Configuration\r\n"
        "\r\n"
        "  root   =   " +
        kA +
        "  \r\n"
        "empty =\r\n"
        "# root = " +
        kB +
        "\r\n"
        "Root = " +
        kC +
        "\r\n"
        "root = " +
        kD +
        "\r\n"
        "tail = x # y";
    struct Case {
        const char* name;
        int result;
        std::string value;
    } cases[] = {
        {"root", 1, kA},      {"empty", 1, ""}, {"Root", 1, kC},
        {"tail", 1, "x # y"}, {"roo", 0, ""},   {"missing", 0, ""},
    };
    for (const Case& c : cases) {
        int result;
        EXPECT_EQ(Value(text, c.name, &result), c.value) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
    // Without a name nothing can match, so the call walks the whole text and works as a syntax
    // check: 0 when the lines are well formed, -1 when one is not.
    EXPECT_EQ(FindConfigValue(text.data(), Len(text), nullptr, nullptr, nullptr), 0);
    // The fields of "x # y" are x, # and y.
    EXPECT_EQ(CountConfigFields(text.data(), Len(text), "tail"), 3u);
    EXPECT_EQ(CountConfigFields(text.data(), Len(text), "empty"), 0u);

    // Not NUL-terminated: the length bounds the search.
    const std::string cut = "a = 1\nb = 2";
    int result;
    // Five characters end right after the 1; six take in the line end but nothing of the second
    // line, so b must come back as absent.
    EXPECT_EQ(Value(cut.substr(0, 5), "a", &result), "1");
    Value(std::string(cut.data(), 6), "b", &result);
    EXPECT_EQ(result, 0);
}

TEST(ConfigText, MalformedLines) {
    struct Case {
        std::string text;
        int before;  // FindConfigValue of "x" that follows the bad line
    } cases[] = {
        {"no equals here\nx = 1\n", -1}, {"= value\nx = 1\n", -1}, {"a b = c\nx = 1\n", -1},
        {"na!me = 1\nx = 1\n", -1},      {"x = 1\nbad line\n", 1},
    };
    // The named lookup stops at its match, so a bad line matters to it only when it stands before
    // x. The search without a name reads on to the end and reports the bad line in each case.
    for (const Case& c : cases) {
        int result;
        Value(c.text, "x", &result);
        EXPECT_EQ(result, c.before) << c.text;
        EXPECT_EQ(FindConfigValue(c.text.data(), Len(c.text), nullptr, nullptr, nullptr), -1) << c.text;
    }
}

TEST(ConfigText, SplitAndKeys) {
    const std::string text = "f = one two three\nk = 0a1bzz abc 00\n";
    char buffer[16];
    char* fields[3];
    // Asking for fewer fields than the line has is allowed; the third one is left out.
    EXPECT_EQ(SplitConfigFields(text.data(), Len(text), "f", fields, 2, buffer, sizeof buffer), 1);
    EXPECT_STREQ(fields[1], "two");
    // Each field is stored with a terminating zero, so the three need 4 + 4 + 6 = 14 bytes: 12 is
    // too small and 14 fits exactly.
    EXPECT_EQ(SplitConfigFields(text.data(), Len(text), "f", fields, 3, buffer, 12), -1) << "does not fit";
    EXPECT_EQ(SplitConfigFields(text.data(), Len(text), "f", fields, 3, buffer, 14), 1);
    EXPECT_EQ(SplitConfigFields(text.data(), Len(text), "g", fields, 1, buffer, sizeof buffer), 0);

    Key keys[3];
    // The first field has six characters, an even count, of which 0a1b are hex digits, giving a
    // 2-byte key. Asking for two keys reaches "abc", whose three digits cannot form whole bytes,
    // and fails the call.
    EXPECT_EQ(ParseConfigKeys(text.data(), Len(text), "k", keys, 1), 1);
    EXPECT_EQ(keys[0], KeyOf("0a1b")) << "the leading hex run of an even-length field";
    EXPECT_EQ(ParseConfigKeys(text.data(), Len(text), "k", keys, 2), -1) << "odd length";
    EXPECT_EQ(ParseConfigKeys(text.data(), Len(text), "f", keys, 1), -1) << "not hex";

    vtltest::DiagCapture diag;
    std::vector<Key> list;
    // 48 digits would be a key of 24 bytes, which the list reader refuses with a diagnostic.
    const std::string long48 = "k = " + std::string(48, 'a') + "\n";
    EXPECT_FALSE(ReadConfigKeyList(long48.data(), Len(long48), "k", list));
    EXPECT_TRUE(diag.Contains("bad 'k' keys in build configuration"));
    // An absent name is no error for the list reader: it succeeds with an empty list, so a caller
    // that requires the field has to check for that itself.
    EXPECT_TRUE(ReadConfigKeyList(text.data(), Len(text), "absent", list));
    EXPECT_TRUE(list.empty());
}

TEST(ConfigText, NumberLists) {
    // Digits are read up to the first other character, so 34abc counts as 34, while x2 has no
    // leading digit and fails. 18446744073709551615 is the largest 64-bit value and passes; one
    // more is refused instead of wrapping to 0.
    struct Case {
        std::string text;
        bool ok;
        std::vector<uint64_t> numbers;
        const char* message;
    } cases[] = {
        {"n = 12 34abc 0\n", true, {12, 34, 0}, nullptr},
        {"n =\n", true, {}, nullptr},
        {"n = 1 x2\n", false, {}, "invalid field 'n' in build configuration"},
        {"n = 18446744073709551615 1\n", true, {18446744073709551615ull, 1}, nullptr},
        {"n = 1 18446744073709551616\n", false, {}, "invalid field 'n' in build configuration"},
        {"n = 123456789012345678901\n", false, {}, "bad 'n' in build configuration"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        // The list starts with a stray 99, so the empty "n =" line passes only if the reader
        // clears what was there. After a failure the content is not checked.
        std::vector<uint64_t> numbers = {99};
        EXPECT_EQ(ReadConfigNumberList(c.text.data(), Len(c.text), "n", numbers), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(numbers, c.numbers) << c.text;
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(diag.Contains(c.message)) << c.text << diag.All();
        }
    }
}

const std::string kConfigKey = "00112233445566778899aabbccddeeff";

// Supplies the root line that Parse insists on, so that a case fails because of its own body and
// not for a missing root.
std::string Build(const std::string& body) { return "# Build Configuration\nroot = " + kA + "\n" + body; }

TEST(BuildConfig, PublishedPlainBuild) {
    cavo_test::Published published("build", R"({"entries": [{"name": "a.txt", "content": "A"}],
        "archives": ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],
        "archive_index_sizes": [100, 4294967296],
        "cdn_config": [["file-index", ["cccccccccccccccccccccccccccccccc"]], ["file-index-size", [7]]],
        "build_config": [["download", ["dddddddddddddddddddddddddddddddd"]], ["download-size", [9]]]})");
    ASSERT_TRUE(published.Ok()) << published.Output();
    const std::string summary = published.Read("build.txt");
    // Cuts the value out of a "name=value" line. For "root=ab" at position 0 the value starts at
    // 5, and with the line end at 7 its length is 7 - 0 - 4 - 1 = 2. The first occurrence counts,
    // even inside a longer name.
    const auto field = [&](const std::string& name) {
        const size_t at = summary.find(name + "=");
        return summary.substr(at + name.size() + 1, summary.find('\n', at) - at - name.size() - 1);
    };
    const std::string key = field("build_config");
    // Configurations are stored under their own key, below two folders named by its first two
    // pairs of digits: abcd... lies in ab/cd/abcd...
    const std::string path = key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
    const std::string text = published.Read("config/" + path);
    BuildConfig config;
    ASSERT_TRUE(config.Parse(text.data(), Len(text), KeyOf(key))) << text;
    EXPECT_EQ(config.key, KeyOf(key));
    EXPECT_EQ(config.root, KeyOf(field("root")));
    EXPECT_EQ(config.installKeys[0], KeyOf(field("install")));
    EXPECT_EQ(config.installSizes[1], std::stoul(field("install_size")));
    EXPECT_TRUE(config.plainDataMode);
    EXPECT_EQ(config.downloadKeys[0], KeyOf(kD));
    EXPECT_EQ(config.downloadSizes[0], 9u);

    const std::string cdnKey = field("cdn_config");
    const std::string cdnText =
        published.Read("config/" + cdnKey.substr(0, 2) + "/" + cdnKey.substr(2, 2) + "/" + cdnKey);
    CdnConfig cdn;
    // The CDN parser takes no key argument, unlike the build parser. The key is set beforehand,
    // and the parser names it in its diagnostics.
    cdn.key = KeyOf(cdnKey);
    ASSERT_TRUE(cdn.Parse(cdnText.data(), Len(cdnText))) << cdnText;
    EXPECT_EQ(cdn.archives, (std::vector<Key>{KeyOf(kA), KeyOf(kB)}));
    // 4294967296 is one more than 32 bits can hold. Archive index sizes must keep it, whereas the
    // sizes of a build configuration are refused at that value.
    EXPECT_EQ(cdn.archiveIndexSizes, (std::vector<uint64_t>{100, 4294967296u})) << "64-bit index sizes";
    EXPECT_EQ(cdn.fileIndex, KeyOf(kC));
    EXPECT_EQ(cdn.fileIndexSize, 7u);
}

TEST(BuildConfig, FullConfiguration) {
    // Sizes differ from one another throughout, and neighbouring keys within a list differ too, so
    // a value that lands in the wrong list or the wrong place shows up in the comparisons.
    const std::string text = Build("patch = " + kA + " " + kB + " " + kC +
                                   "\npatch-size = 1 2 3\n"
                                   "patch-config = " +
                                   kD +
                                   "\n"
                                   "download = " +
                                   kB + " " + kC +
                                   "\ndownload-size = 10 20\n"
                                   "partial-priority = " +
                                   kC +
                                   "\n"
                                   "install = " +
                                   kC + " " + kD +
                                   "\ninstall-size = 30 40\n"
                                   "encoding = " +
                                   kD + " " + kA +
                                   "\nencoding-size = 50 60\n"
                                   "vfs-root = " +
                                   kA + " " + kB + "\nvfs-root-size = 70 80\n");
    BuildConfig config;
    ASSERT_TRUE(config.Parse(text.data(), Len(text), KeyOf(kConfigKey)));
    EXPECT_EQ(config.patchKeys[1], KeyOf(kB));
    EXPECT_EQ(config.patchSizes[1], 2u);
    EXPECT_EQ(config.patchConfig, KeyOf(kD));
    EXPECT_EQ(config.downloadSizes[0], 10u);
    EXPECT_EQ(config.partialPriority, KeyOf(kC));
    EXPECT_EQ(config.installKeys[1], KeyOf(kD));
    EXPECT_EQ(config.encodingKeys[1], KeyOf(kA));
    EXPECT_EQ(config.encodingSizes[1], 60u);
    EXPECT_EQ(config.vfsRootKeys[0], KeyOf(kA));
    EXPECT_EQ(config.vfsRootSizes[1], 80u);
    // With both encoding and vfs-root keys present and usable, the build is not in plain-data
    // mode.
    EXPECT_FALSE(config.plainDataMode);
}

TEST(BuildConfig, EdgeCases) {
    // Two keys are the accepted form for encoding; a case below shows that a single one is
    // refused.
    const std::string encoding = "encoding = " + kA + " " + kB + "\n";
    // A case with ok true and a message expects a warning while parsing goes on. Sizes may be
    // absent for download but not for patch, a # within a line starts no comment, and 4294967295
    // is the largest size accepted. An unreadable vfs-root is tolerated, but a single valid key in
    // it is an error.
    struct Case {
        std::string text;
        bool ok;
        const char* message;
    } cases[] = {
        {"just words\n", false, "invalid build configuration '00112233445566778899aabbccddeeff'"},
        {"install = " + kA + "\n", false, "missing 'root' key in build configuration"},
        {"Root = " + kA + "\n", false, "missing 'root' key in build configuration"},
        {Build("patch = " + kA + "\n"), false, "missing 'patch-size' in build configuration"},
        {Build("patch = " + kA + "\npatch-size = 1 2\n"), false,
         "invalid combination with 'patch' and 'patch-size' in build configuration"},
        {Build("download = " + kA + "\ndownload-size = 1 2\n"), false,
         "invalid combination with 'download' and 'download-size' in build configuration"},
        {Build("download = " + kA + "\n"), true, nullptr},
        {Build("install = " + kA + " " + kB + "\ninstall-size = 1\n"), false,
         "invalid combination with 'install' and 'install-size' in build configuration"},
        {Build("install = " + kA + " #comment\n"), false, "bad 'install' keys in build configuration"},
        {Build("vfs-root = zz\n"), true, "selecting plain-data mode"},
        {Build("encoding = " + kA + "\n"), false, "unexpected number of 'encoding' keys"},
        {Build(encoding), true, "missing encoding table sizes in build configuration"},
        {Build(encoding + "encoding-size = 5\n"), false, "'encoding' and 'encoding-size' are mismatched"},
        {Build(encoding + "encoding-size = 5 0\n"), false, "unexpected number of fields in 'encoding-size'"},
        {Build(encoding + "encoding-size = 5 4294967295\n"), true, nullptr},
        {Build(encoding + "encoding-size = 5 4294967296\n"), false,
         "size in 'encoding-size' does not fit 32 bits in build configuration"},
        {Build("install = " + kA + "\ninstall-size = 8589934592\n"), false,
         "size in 'install-size' does not fit 32 bits"},
        {Build(encoding + "encoding-size = 5 6\nvfs-root = " + kA + "\n"), false, "invalid 'vfs-root'"},
        {Build(encoding + "encoding-size = 5 6\nvfs-root = " + kA + " " + kB + "\nvfs-root-size = 1\n"),
         false, "invalid 'vfs-root-size"},
        {Build(encoding + "encoding-size = 5 6\nvfs-root = zz\n"), true, "bad 'vfs-root' keys"},
    };
    for (const Case& c : cases) {
        // The capture is created anew for each case, so a diagnostic from an earlier one cannot
        // satisfy this one.
        vtltest::DiagCapture diag;
        BuildConfig config;
        EXPECT_EQ(config.Parse(c.text.data(), Len(c.text), KeyOf(kConfigKey)), c.ok) << c.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(diag.Contains(c.message)) << c.text << "\n" << diag.All();
        }
        // The key is set only by a successful parse; after a failure its size stays 0, which lets
        // a caller tell an unusable configuration from a loaded one.
        EXPECT_EQ(config.key.size, c.ok ? 16 : 0) << c.text;
    }

    BuildConfig patched;
    // Three patch keys are accepted when three sizes come with them, and the first key keeps its
    // place at index 0.
    const std::string three = Build("patch = " + kA + " " + kB + " " + kC + "\npatch-size = 1 2 3\n");
    ASSERT_TRUE(patched.Parse(three.data(), Len(three), KeyOf(kConfigKey)));
    EXPECT_EQ(patched.patchKeys[0], KeyOf(kA));
    EXPECT_EQ(patched.patchSizes[1], 2u);
}

TEST(CdnConfig, ArchivesIndexesAndGroups) {
    const std::string text = "# CDN Configuration\r\narchives = " + kA + " " + kB +
                             "\r\n"
                             "archives-index-size = 100 200\r\n"
                             "archive-group = " +
                             kC +
                             "\r\narchive-group-index-size = 300\r\n"
                             "patch-archives = " +
                             kD + "\r\npatch-archive-group = " + kA +
                             "\r\n"
                             "file-index = " +
                             kB + "\r\nfile-index-size = 400\r\n";
    CdnConfig config;
    config.key = KeyOf(kConfigKey);
    ASSERT_TRUE(config.Parse(text.data(), Len(text)));
    EXPECT_EQ(config.numArchives, 2u);
    EXPECT_EQ(config.archives[1], KeyOf(kB));
    EXPECT_EQ(config.archiveIndexSizes, (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(config.archiveGroup, KeyOf(kC));
    EXPECT_EQ(config.archiveGroupIndexSize, 300u);
    EXPECT_EQ(config.numPatchArchives, 1u);
    // Patch archives without a size line are valid and leave the size list empty, so code that
    // pairs the two lists must not assume equal lengths.
    EXPECT_TRUE(config.patchArchiveIndexSizes.empty());
    EXPECT_EQ(config.patchArchiveGroup, KeyOf(kA));
    EXPECT_EQ(config.fileIndex, KeyOf(kB));
    EXPECT_EQ(config.fileIndexSize, 400u);
    // A file index that the text does not name leaves an empty key and is no error.
    EXPECT_EQ(config.patchFileIndex.size, 0);
}

TEST(CdnConfig, EdgeCases) {
    const std::string archives = "archives = " + kA + " " + kB + " " + kC + "\n";
    // The place of the broken line decides the message. Before the archives it hides them; behind
    // them the archives are found first, and the next lookup, for archive-group, runs into it. A
    // bad patch-archive-group counts only when patch archives are listed. Number errors say "build
    // configuration" here too, since the text comes from the shared number reader.
    struct Case {
        std::string text;
        bool ok;
        const char* message;
    } cases[] = {
        {archives, true, nullptr},
        {"broken line\n" + archives, false,
         "no archives in CDN configuration '00112233445566778899aabbccddeeff'"},
        {archives + "broken line\n", false, "'archive-group' key too long in CDN configuration"},
        {archives + "archives-index-size = 1 2\n", false,
         "archive keys and sizes are mismatched in CDN configuration"},
        {archives + "archive-group =\n", false, "'archive-group' key too long in CDN configuration"},
        {archives + "archive-group = abc\n", false, "'archive-group' key too long in CDN configuration"},
        {archives + "patch-archives = " + kA + "\npatch-archives-index-size = 1 2\n", false,
         "patch archive keys and sizes are mismatched in CDN configuration"},
        {archives + "patch-archives = " + kA + "\npatch-archive-group = x\n", false,
         "'patch-archive-group' key too long in CDN configuration"},
        {archives + "patch-archive-group = x\n", true, nullptr},
        {archives + "file-index = " + kA + "\n", false, "'file-index-size' invalid in CDN configuration"},
        {archives + "file-index = zz\n", false, "'file-index' invalid in CDN configuration"},
        {archives + "patch-file-index = " + kA + "\npatch-file-index-size = q\n", false,
         "invalid field 'patch-file-index-size' in build configuration"},
        {archives + "archives-index-size = 1 2 99999999999999999999999\n", false,
         "invalid field 'archives-index-size' in build configuration"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture diag;
        CdnConfig config;
        config.key = KeyOf(kConfigKey);
        EXPECT_EQ(config.Parse(c.text.data(), Len(c.text)), c.ok) << c.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(diag.Contains(c.message)) << c.text << "\n" << diag.All();
        }
    }
}

TEST(CdnConfig, SetArchives) {
    CdnConfig config;
    const Key keys[] = {KeyOf(kA), KeyOf(kB)};
    const uint64_t sizes[] = {1, 2};
    config.SetArchives(keys, sizes, 2, false);
    // Passing one key without sizes replaces the two keys but leaves both sizes in place, so the
    // lists can differ in length afterwards.
    config.SetArchives(keys, nullptr, 1, false);
    EXPECT_EQ(config.numArchives, 1u);
    EXPECT_EQ(config.archiveIndexSizes.size(), 2u) << "null sizes leave the sizes as they were";
    // A count of 0 clears the sizes as well, although the sizes pointer is null here too.
    config.SetArchives(nullptr, nullptr, 0, false);
    EXPECT_TRUE(config.archives.empty());
    EXPECT_TRUE(config.archiveIndexSizes.empty());
}

}  // namespace
}  // namespace cavo
