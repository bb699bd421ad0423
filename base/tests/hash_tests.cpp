/*
 * Checks the hash functions against fixed values, against a second implementation and against each
 * other. MD5 runs on a table of known digests, then on random messages fed piece by piece through
 * init, append and finish, with Python's hashlib as the reference. The Jenkins tests pin the seeds
 * and results of hashlittle2 and then how Jenkins64 joins its two halves; the FNV tests compare
 * the plain and the case-folding variant.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Hash.h"
#include "base/String.h"
#include "testkit/md5_vectors.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::Hash;

// Sixteen bytes make 32 digits and a terminator, hence 33. The text is lowered because hexdigest
// prints lower case, and the cast to unsigned char keeps tolower away from negative values.
std::string Hex(const uint8_t digest[16]) {
    char text[33];
    Quillmar::String::DigestToHex(digest, text);
    std::string s = text;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Md5Of(const std::string& s) {
    uint8_t digest[16];
    ComputeMD5(digest, s.data(), s.size());
    return Hex(digest);
}

TEST(Md5, Rfc1321Suite) {
    for (const testkit::Md5Vector& c : testkit::kMd5Rfc1321Suite)
        EXPECT_EQ(Md5Of(c.text), c.digest) << '"' << c.text << '"';
}

// Random messages fed in random pieces must match python's hashlib on the whole message.
TEST(Md5, MatchesHashlibInRandomSplits) {
    testkit::TempDir dir;
    // The fixed seed makes messages and splits repeat from run to run; the same generator later
    // picks the piece sizes.
    std::mt19937 rng(20261218);
    std::vector<std::string> messages;
    for (int i = 0; i < 60; ++i) {
        // The first twenty sizes run from 0 to 133 in steps of 7. They include the empty message
        // and 56, the shortest length whose MD5 padding spills into a second 64-byte block.
        size_t size = i < 20 ? static_cast<size_t>(i * 7) : rng() % 5000;  // every tail length near a block
        std::string m(size, '\0');
        for (char& c : m) c = static_cast<char>(rng());
        messages.push_back(m);
        // The file name is the index, so line i of the script's output belongs to messages[i].
        testkit::WriteFile(dir / std::to_string(i), m);
    }
    const char* script =
        "import hashlib,sys,os\n"
        "d=sys.argv[1]\n"
        "for i in range(int(sys.argv[2])):\n"
        "  print(hashlib.md5(open(os.path.join(d,str(i)),'rb').read()).hexdigest())\n";
    testkit::CommandResult r =
        testkit::Run({VORN_PYTHON, "-c", script, dir.Path(), std::to_string(messages.size())});
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream expected(r.output);
    for (const std::string& m : messages) {
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        md5_state_t state;
        md5_init(&state);
        size_t at = 0;
        while (at < m.size()) {
            // A piece can be 0 to 149 bytes long, so there are empty appends as well as ones that
            // span more than two blocks. The empty message gets no append at all.
            size_t piece = std::min<size_t>(m.size() - at, rng() % 150);
            md5_append(&state, m.data() + at, piece);
            at += piece;
        }
        uint8_t digest[16];
        md5_finish(&state, digest);
        EXPECT_EQ(Hex(digest), want) << "size " << m.size();
        EXPECT_EQ(Md5Of(m), want);
    }
}

TEST(Jenkins, Lookup3SelfTestValues) {
    const struct {
        const char* text;
        uint32_t c, b;          // seeds
        uint32_t wantC, wantB;  // results
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const auto& c : cases) {
        // hashlittle2 takes the seeds and returns the results through the same two variables, so
        // each case works on copies.
        uint32_t primary = c.c, secondary = c.b;
        hashlittle2(c.text, std::strlen(c.text), &primary, &secondary);
        EXPECT_EQ(primary, c.wantC) << c.text << " seeds " << c.c << "," << c.b;
        EXPECT_EQ(secondary, c.wantB) << c.text << " seeds " << c.c << "," << c.b;
    }
}

TEST(Jenkins, Name64PacksBHighAndCLow) {
    // The seeds are c = 2 and b = 1. For empty input lookup3 starts all words at 0xdeadbeef + 2 =
    // 0xdeadbef1 and then adds b's seed to c, which gives 0xdeadbef2 in the low half.
    EXPECT_EQ(Jenkins64("", 0), 0xdeadbef1deadbef2ull);
    const char* text = "Four score and seven years ago";
    uint32_t c = 2, b = 1;
    hashlittle2(text, 30, &c, &b);
    EXPECT_EQ(Jenkins64(text, 30), static_cast<uint64_t>(b) << 32 | c);
}

// Every tail length, at any alignment, reads only its own bytes (the sanitizer watches) and hashes the
// same wherever the bytes lie.
TEST(Jenkins, UnalignedInputHashesAlike) {
    std::vector<uint8_t> base(40);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 37 + 1);
    for (size_t len = 0; len <= 30; ++len) {
        uint64_t want = Jenkins64(base.data(), len);
        for (size_t shift = 1; shift < 4; ++shift) {
            // The buffer ends with the last input byte, so reading one byte further leaves the
            // vector's elements. The copy named exact does the same from the start of an
            // allocation, and for length 0 its data() may be null.
            std::vector<uint8_t> moved(len + shift);
            std::memcpy(moved.data() + shift, base.data(), len);
            std::vector<uint8_t> exact(moved.begin() + shift, moved.end());
            EXPECT_EQ(Jenkins64(moved.data() + shift, len), want);
            EXPECT_EQ(Jenkins64(exact.data(), len), want);
        }
    }
}

TEST(Fnv, PublishedValuesAndCaseFolding) {
    EXPECT_EQ(FNV1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(FNV1a64("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(FNV1a64("foobar", 6), 0x85944171f73967e8ull);
    // The same value is expected below for FNV1a64NoCase of "a", which shows that folding goes to
    // upper case.
    EXPECT_EQ(FNV1a64("A", 1), 0xaf63fc4c860222ecull);
    EXPECT_EQ(FNV1a64NoCase("a", 1), 0xaf63fc4c860222ecull);
    EXPECT_EQ(FNV1a64NoCase("Agent/Policy-7", 14), FNV1a64NoCase("aGENT/pOLICY-7", 14));
    EXPECT_EQ(FNV1a64NoCase("Agent/Policy-7", 14), FNV1a64("AGENT/POLICY-7", 14));
    // Only ASCII letters fold: other bytes stay themselves.
    EXPECT_NE(FNV1a64NoCase("\xe9", 1), FNV1a64NoCase("\xc9", 1));
    // These two differ by 0x20, just like a letter's two cases, so clearing that bit in every byte
    // would wrongly make them equal.
    EXPECT_NE(FNV1a64NoCase("[", 1), FNV1a64NoCase("{", 1));
}

}  // namespace
