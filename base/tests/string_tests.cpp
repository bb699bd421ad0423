/*
 * Pins down the edge cases of the bounded string, path, hex and URL helpers, the small inline
 * array and the download buffer. The helpers work on caller-supplied buffers whose size includes
 * the terminator, so many checks use buffers that are just too small. The path checks cover both
 * slash styles, because the helpers pick a separator from the text they are given and not from the
 * platform.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/Path.h"
#include "base/String.h"

namespace {

using namespace Quillmar::String;

TEST(StringCopy, BoundedAndTerminated) {
    char buf[4];
    // Returns the number of characters kept, without the terminator: a size of 4 leaves room for
    // 3.
    EXPECT_EQ(Copy(buf, "abcdefghij", sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "abc");
    // A null source counts as empty text and still terminates the buffer.
    EXPECT_EQ(Copy(buf, nullptr, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Copy(buf, "x", 0), 0u);
    EXPECT_EQ(Copy(nullptr, "x", 4), 0u);

    char app[8] = "ab";
    // Returns the length of the whole result: 2 characters were there and 5 more fit into 8 bytes
    // with the terminator.
    EXPECT_EQ(Append(app, "cdefghij", sizeof(app)), 7u);
    EXPECT_STREQ(app, "abcdefg");
    EXPECT_EQ(Append(app, nullptr, sizeof(app)), 7u);
    char full[3] = {'x', 'y', 'z'};  // no NUL within the size: left alone
    // With no terminator found, the size itself is returned as the length.
    EXPECT_EQ(Append(full, "q", sizeof(full)), 3u);
    EXPECT_EQ(std::memcmp(full, "xyz", 3), 0);
}

TEST(StringSearch, FindAndFindAnyOfStayWithinTheLimit) {
    const char* s = "alpha/beta";
    // The match starts at 6 and ends exactly at the limit of 10.
    EXPECT_EQ(Find(s, "beta", 10), s + 6);
    EXPECT_EQ(Find(s, "beta", 9), nullptr);  // would end past the limit
    EXPECT_EQ(Find(s, "", 0), s);
    EXPECT_EQ(FindAnyOf(s, "/\\", 10), s + 5);
    // A limit of 5 covers indexes 0 to 4, and the slash is at 5.
    EXPECT_EQ(FindAnyOf(s, "/\\", 5), nullptr);
    EXPECT_EQ(FindAnyOf(s, "", 10), nullptr);
    char text[] = "MiXeD";
    ToLower(text);
    EXPECT_STREQ(text, "mixed");
    char overlap[] = "abcdef";
    // Source and target overlap, so a plain forward copy would repeat the first letter.
    MemCopy(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");
}

TEST(StringUrlEscape, EncodesEveryByteButTheUnreserved) {
    EXPECT_EQ(UrlEscape("wow"), "wow");
    // Escaping works on bytes, so the accented letter becomes two escapes, with hex digits in
    // capitals.
    EXPECT_EQ(UrlEscape("a/b ?#%\xc3\xa9"), "a%2Fb%20%3F%23%25%C3%A9");
    EXPECT_EQ(UrlEscape("../x"), "..%2Fx");
}

TEST(StringPath, TextRules) {
    char buf[64];
    // Quillmar::Path::Join keeps these rules but gives a first part without a separator the POSIX one.
    const struct {
        const char* first;
        const char* second;
        const char* joined;
        const char* pathJoined;
    } joins[] = {
        {"C:\\a", "/b/c", "C:\\a\\b\\c", "C:\\a\\b\\c"},
        {"", "/b", "b", "b"},
        {"dir/", "x", "dir/x", "dir/x"},
        {"a", "b", "a\\b", "a/b"},  // no separator anywhere: the Windows one
        {".", "Apps\\x", ".\\Apps\\x", "./Apps/x"},
        {"/usr/lib", "\\\\x", "/usr/lib/x", "/usr/lib/x"},
    };
    for (const auto& j : joins) {
        EXPECT_STREQ(JoinPath(buf, sizeof(buf), j.first, j.second), j.joined);
        EXPECT_EQ(Quillmar::Path::Join(j.first, j.second), j.pathJoined);
    }
    // Without a buffer's bound nothing is cut.
    const std::string deep = "/" + std::string(5000, 'd');
    EXPECT_EQ(Quillmar::Path::Join(deep, "f"), deep + "/f");

    // The first separator in the text decides the style for all of them.
    EXPECT_STREQ(NormalizeSlashes("a/b\\c", buf, sizeof(buf)), "a/b/c");
    EXPECT_STREQ(NormalizeSlashes("a\\b/c", buf, sizeof(buf)), "a\\b\\c");
    // Source and target may be the same buffer.
    char same[] = "x\\y/z";
    EXPECT_STREQ(NormalizeSlashes(same, same, sizeof(same)), "x\\y\\z");
    EXPECT_EQ(NormalizeSlashes("a", buf, 0), nullptr);

    // A size of 4 keeps "a/b" and the terminator.
    CopyWithSlashes("a\\b\\c", buf, 4);
    EXPECT_STREQ(buf, "a/b");
    CopyWithBackslashes("a/b", buf, sizeof(buf));
    EXPECT_STREQ(buf, "a\\b");

    char dir[] = "dir/\0";
    // A separator already at the end is replaced by the requested one, not doubled.
    AddTrailingSeparator(dir, sizeof(dir), '\\');
    EXPECT_STREQ(dir, "dir\\");
    char plain[8] = "a/b";
    // Zero as the separator means taking the style the path already uses.
    AddTrailingSeparator(plain, sizeof(plain), 0);
    EXPECT_STREQ(plain, "a/b/");
    char tight[4] = "abc";  // full: the last character gives way to the separator
    AddTrailingSeparator(tight, sizeof(tight), '/');
    EXPECT_STREQ(tight, "ab/");
    RemoveTrailingSeparator(tight);
    EXPECT_STREQ(tight, "ab");

    char d[8], n[8];
    SplitPath("x/yy\\file.txt", d, sizeof(d), n, sizeof(n));
    EXPECT_STREQ(d, "x/yy\\");
    EXPECT_STREQ(n, "file.tx");  // bounded by the name's size
    SplitPath(nullptr, d, sizeof(d), n, sizeof(n));
    EXPECT_STREQ(d, "");
    EXPECT_STREQ(n, "");

    const char* p = "a.b/c";
    // The dot belongs to the folder, so there is no extension and the result points at the
    // terminator, not null.
    EXPECT_EQ(FindExtension(p, 0), p + 5);
    // The last dot counts, and the second argument moves the result past it.
    EXPECT_STREQ(FindExtension("c.tar.gz", 1), "gz");
    EXPECT_STREQ(FindExtension("c.tar.gz", 0), ".gz");
    EXPECT_STREQ(FindFileName("C:\\x\\y.exe"), "y.exe");
    EXPECT_STREQ(FindFileName("y.exe"), "y.exe");
    EXPECT_STREQ(FindFileName(nullptr), "");
    EXPECT_EQ(FindLastSeparator("abc/", 3), nullptr);
    const char* q = "a/b\\c";
    // Only the first 3 characters are searched, which hides the backslash at index 3. The limit of
    // 99 below stops at the terminator.
    EXPECT_EQ(FindLastSeparator(q, 3), q + 1);
    EXPECT_EQ(FindLastSeparator(q, 99), q + 3);
}

TEST(StringPath, PlatformAppsDir) {
    const char* p = "C:/Games/apps/LUMENHALL/x/Apps/Lumenhall";
    // The result points at the separator before the folder name, and letter case is ignored.
    EXPECT_EQ(FindPlatformAppsDir(p), p + 8);
    // Unlike the forward search, this one accepts a match at the very end without a trailing
    // separator.
    EXPECT_EQ(FindLastPlatformAppsDir(p), p + 25);
    EXPECT_EQ(FindPlatformAppsDir("/Apps/Lumenhall"), nullptr);  // needs the trailing separator
    EXPECT_EQ(FindLastPlatformAppsDir("/Apps"), nullptr);
}

TEST(StringDigest, HexBothWays) {
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i);
    char hex[33];
    EXPECT_TRUE(DigestToHex(digest, hex));
    EXPECT_STREQ(hex, "000102030405060708090A0B0C0D0E0F");
    uint8_t back[16];
    // Lower case is read too, although DigestToHex writes capitals.
    HexToDigest(back, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(std::memcmp(back, digest, 16), 0);
    HexToDigest(back, "zz");  // other characters and a short text read as zero
    for (uint8_t b : back) EXPECT_EQ(b, 0);
}

TEST(InlineArray, InlineUpToCapacityThenHeap) {
    Quillmar::Util::InlineArray_T<uint8_t, 4> a;
    // A new array already counts its full inline capacity as elements.
    EXPECT_EQ(a.Count(), 4u);
    EXPECT_FALSE(a.OnHeap());
    std::memcpy(a.Data(), "abcd", 4);
    ASSERT_TRUE(a.Resize(10));
    EXPECT_TRUE(a.OnHeap());
    EXPECT_EQ(std::memcmp(a.Data(), "abcd", 4), 0);
    uint8_t* heap = a.Data();
    ASSERT_TRUE(a.Resize(10));
    EXPECT_EQ(a.Data(), heap);  // unchanged count: same block
    // Shrinking to within the capacity moves the elements back inline and keeps the first three.
    ASSERT_TRUE(a.Resize(3));
    EXPECT_FALSE(a.OnHeap());
    EXPECT_EQ(std::memcmp(a.Data(), "abc", 3), 0);

    // With no inline capacity there is no storage at all until the first resize, and resizing to
    // zero gives it up again.
    Quillmar::Util::InlineArray_T<uint8_t, 0> h;
    EXPECT_EQ(h.Data(), nullptr);
    ASSERT_TRUE(h.Resize(5));
    EXPECT_TRUE(h.OnHeap());
    ASSERT_TRUE(h.Resize(0));
    EXPECT_EQ(h.Data(), nullptr);
}

}  // namespace

#include "base/DownloadBuffer.h"

namespace {

TEST(StringBuffer, CollectsAndDropsHintsItCannotMeet) {
    Quillmar::URL::StringBuffer buffer;
    Quillmar::URL::IDownloadBuffer& sink = buffer;
    // By default the buffer collects into its own string, which is what the later check of m_data
    // relies on.
    EXPECT_EQ(buffer.m_target, &buffer.m_data);
    sink.Reserve(16);
    EXPECT_TRUE(sink.Append("abc", 3));
    EXPECT_TRUE(sink.Append("de", 2));
    EXPECT_EQ(sink.GetSize(), 5u);
    EXPECT_EQ(std::string(buffer.m_data.data(), buffer.m_data.size()), "abcde");
    sink.Reserve(UINT64_MAX);  // a size from outside: a hint, never a failure
    sink.Finish();
    EXPECT_EQ(sink.GetSize(), 5u);
    sink.Clear();
    EXPECT_EQ(sink.GetSize(), 0u);
}

}  // namespace
