/*
 * Checks vtl::MD5 against two independent references: a table of known digests, and Python's
 * hashlib on generated data. Both tests turn the raw digest into hex text through one helper, so
 * mismatches print readably. The second test writes every input to a temporary directory while
 * hashing it, then runs one Python process over the files and compares its output line by line, in
 * index order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/md5_vectors.h"
#include "testkit/testkit.h"
#include "vtl/md5.h"
#include "vtl/util.h"

namespace {

std::string Hex(const uint8_t (&digest)[16]) {
    // Room for 32 hex digits and a terminator; zeroing the buffer keeps it terminated when only
    // the digits are written.
    char out[33] = {};
    vtl::BytesToHex(digest, 16, out);
    return out;
}

TEST(VtlMD5Tests, MatchesTheRfcSuite) {
    for (const testkit::Md5Vector& c : testkit::kMd5Rfc1321Suite) {
        uint8_t digest[16];
        vtl::MD5::ComputeString(digest, c.text);
        EXPECT_EQ(Hex(digest), c.digest) << c.text;
        // Byte by byte through one context, reused after Init.
        vtl::MD5 md5;
        // Leaves unprocessed bytes in the context, so the digest below matches only if Init
        // discards them.
        md5.Update("junk", 4);
        md5.Init();
        for (const char* p = c.text; *p; ++p) md5.Update(p, 1);
        md5.Final(digest);
        EXPECT_EQ(Hex(digest), c.digest) << c.text;
    }
}

// Random inputs around the padding boundaries and beyond, hashed in random chunkings, against python3's
// hashlib on the same bytes.
TEST(VtlMD5Tests, AgreesWithHashlibInRandomChunkings) {
    // The fixed seed makes sizes, contents and chunkings repeat from run to run.
    std::mt19937 random(20240611);
    testkit::TempDir dir;
    // MD5 padding adds at least 9 bytes: 55 + 9 = 64 fills one block exactly, while 56 spills into
    // a second. 119 and 120 do the same at two blocks.
    std::vector<size_t> sizes = {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4096, 65537, 1 << 20};
    for (int i = 0; i < 12; ++i) sizes.push_back(random() % 5000);
    std::vector<std::string> ours;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string data(sizes[i], '\0');
        for (char& c : data) c = static_cast<char>(random());
        testkit::WriteFile(dir / std::to_string(i), data);
        vtl::MD5 md5;
        for (size_t at = 0; at < data.size();) {
            // A chunk may be 0 bytes long, which also exercises empty updates; the loop then
            // simply draws again.
            size_t chunk =
                std::min<size_t>(data.size() - at, random() % 3 == 0 ? random() % 200 : random() % 70);
            md5.Update(data.data() + at, chunk);
            at += chunk;
        }
        uint8_t digest[16];
        md5.Final(digest);
        ours.push_back(Hex(digest));
    }
    // The script rebuilds each file name from its index, so the files must be named 0 to count -
    // 1.
    auto result =
        testkit::Run({VORN_PYTHON, "-c",
                      "import hashlib,sys\n"
                      "for i in range(int(sys.argv[2])):\n"
                      "    print(hashlib.md5(open(sys.argv[1]+'/'+str(i),'rb').read()).hexdigest())\n",
                      dir.Path(), std::to_string(sizes.size())});
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string line;
        // Stops at missing output instead of comparing against an empty line.
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(ours[i], line) << "size " << sizes[i];
    }
}

}  // namespace
