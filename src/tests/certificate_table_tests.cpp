/*
 * Tests a reader that pulls certificate entries out of an executable image, and a Base64 encoder.
 * Most reader cases run in memory: a helper assembles a small image, a second one feeds it to the
 * reader and gathers the result, entries and log for the assertions. One case instead builds a
 * signed program on disk with the signing script and reads it back by path. Log texts are compared
 * in full, so rewording a reader message means updating the expectations here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateTable.h"
#include "testkit/testkit.h"

namespace {

using Bootstrapper::CertificateTableReader;

// A 32-bit PE image: DOS header, NT headers at 64 with the security directory, a body, then the table.
std::string Pe(const std::string& table, uint32_t tableOffset = 0, uint32_t tableSize = 0,
               const std::string& ntSignature = std::string("PE\0\0", 4), int32_t ntOffset = 64) {
    std::string dos(64, '\0');
    dos[0] = 'M';
    dos[1] = 'Z';
    // Offset 60 of the DOS header holds the NT header position. The cast keeps the bit pattern, so
    // -8 is stored as 0xFFFFFFF8. Only this field changes: the NT headers themselves stay at 64.
    dos.replace(60, 4, testkit::Le32(static_cast<uint32_t>(ntOffset)));
    std::string nt(248, '\0');
    nt.replace(0, 4, ntSignature);
    std::string image = dos + nt + std::string(200, 'b');
    // Zero means "work it out": the table starts where the image ends, so a 16-byte table gets
    // offset 512 (64 + 248 + 200) and size 16. An empty table leaves both fields zero, which marks
    // an image without certificates.
    if (!table.empty() && tableOffset == 0) tableOffset = static_cast<uint32_t>(image.size());
    if (!table.empty() && tableSize == 0) tableSize = static_cast<uint32_t>(table.size());
    // 152 is 4 (signature) + 20 (file header) + 96 (optional header up to its directories) + 4 * 8
    // (the four directories before security). The entry holds a file offset, then a size.
    image.replace(64 + 152, 8, testkit::Le32(tableOffset) + testkit::Le32(tableSize));
    return image + table;
}

// Outcome of one in-memory read. A true ok can come with a non-empty log, because entries read
// before a failure are kept.
struct Read {
    bool ok;
    std::vector<Bootstrapper::CertificateEntry> entries;
    std::string log;
};

Read ReadBytes(const std::string& bytes) {
    std::ostringstream log;
    CertificateTableReader reader(&log);
    std::istringstream in(bytes);
    Read r;
    r.ok = reader.ReadFromStream(in);
    r.entries = reader.m_entries;
    r.log = log.str();
    return r;
}

TEST(CertificateTable, ReadsTheEntriesOfAPeTable) {
    // The length counts the 8-byte header, so 13 means 5 data bytes. Entries start on 8-byte
    // boundaries, hence 3 zero bytes up to 16. The second entry, 12 long, ends the file unpadded
    // and must still be read without complaint.
    const std::string first = testkit::TableEntry(13, 2, "abcde") + std::string(3, '\0');
    Read r = ReadBytes(Pe(first + testkit::TableEntry(12, 5, "{\"a\"")));
    ASSERT_TRUE(r.ok) << r.log;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].certificateType, 2);
    EXPECT_EQ(r.entries[0].size, 5u);
    EXPECT_EQ(r.entries[0].data, "abcde");
    EXPECT_EQ(r.entries[0].fileOffset, 64u + 248 + 200 + 8);
    EXPECT_EQ(r.entries[1].certificateType, 5);
    EXPECT_EQ(r.entries[1].data, "{\"a\"");
    EXPECT_EQ(r.log, "");
}

TEST(CertificateTable, RefusesTruncatedAndHostileTables) {
    const std::string good = testkit::TableEntry(16, 2, "abcdefgh");
    const uint32_t bodyEnd = 64 + 248 + 200;
    // With the default layout the table starts at 512 and a good entry takes 16 bytes, so a bad
    // second header is reported at 528. Data of the first entry starts at 520, the 0x208 in the
    // messages.
    const struct {
        const char* what;
        std::string bytes;
        size_t entries;
        const char* log;
    } cases[] = {
        {"empty", "", 0, "Failed to read DOS header in file\n"},
        {"no table", Pe(""), 0, "File does not contain any certificates\n"},
        {"not MZ, no trailer", std::string(100, 'x'), 0, "File does not contain any certificates\n"},
        {"NT signature", Pe(good, 0, 0, "PQ\0\0"), 0,
         "Header signature doesn't match expected value (expected: 0x4550, got: 0x5150)\n"},
        {"NT offset negative", Pe(good, 0, 0, std::string("PE\0\0", 4), -8), 0,
         "Failed to seek to NT header section\n"},
        {"NT offset past the end", Pe(good, 0, 0, std::string("PE\0\0", 4), 100000), 0,
         "Failed to seek to NT header section\n"},
        {"NT headers cut", Pe("").substr(0, 200), 0, "Failed to read NT header from file\n"},
        {"table past the end", Pe(good, 0xFFFFFF00, 16), 0,
         "Failed to seek to certificate data directory in file\n"},
        {"zero length after an entry", Pe(good + testkit::TableEntry(0, 2, "12345678")), 1,
         "Certificate data is present, but invalid. Executable contents may have been modified after "
         "certificates "
         "were embedded. offset=528, expected header size=8, parsed header size=0\n"},
        {"shorter than its header", Pe(testkit::TableEntry(5, 2, "abcdefgh")), 0,
         "Certificate data is present, but invalid. Executable contents may have been modified after "
         "certificates "
         "were embedded. offset=512, expected header size=8, parsed header size=5\n"},
        {"data cut", Pe(testkit::TableEntry(40, 2, "abcdefgh")), 0,
         "Failed to read certificate data from file at offset 0x208\n"},
        {"huge length", Pe(testkit::TableEntry(0xFFFFFFF0, 2, "abcdefgh")), 0,
         "Failed to read certificate data from file at offset 0x208\n"},
        {"header cut", Pe(good + "abc", bodyEnd, 24), 1, "Failed to read certificate header from file\n"},
        {"table size larger than the file", Pe(good, bodyEnd, 0x7FFFFFFF), 1,
         "Failed to read certificate header from file\n"},
        {"trailer with an oversized table",
         "abc" + std::string("QMRSIGT1") + testkit::Le32(1000) + testkit::Le32(0), 0,
         "Failed to seek to certificate data directory in file\n"},
    };
    for (const auto& c : cases) {
        Read r = ReadBytes(c.bytes);
        // Success means at least one entry was read: a good entry followed by a broken one gives
        // true with the error logged, a broken first entry gives false.
        EXPECT_EQ(r.ok, c.entries > 0) << c.what;
        EXPECT_EQ(r.entries.size(), c.entries) << c.what;
        EXPECT_EQ(r.log, c.log) << c.what;
    }
}

TEST(CertificateTable, ReadsTheEmbeddedDataOfASignedExecutable) {
    testkit::TempDir dir;
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/tools/sign/sign.py";
    const std::string json = "{\"expires_at\": 1, \"session\": \"s\", \"client_id\": \"c\"}";
    testkit::WriteFile(dir / "data.json", json);
    // The order matters: signing needs the signer's key and certificate in the folder. A failing
    // step ends the test with the script's output.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"ca", dir.Path()},
          {"cert", dir.Path(), "signer", "--org", "Quillmar"},
          {"sign", "--key", dir / "signer.key", "--cert", dir / "signer.pem", "--embed", dir / "data.json",
           VORN_ARGV_CHILD, dir / "program"}}) {
        std::vector<std::string> command{testkit::Python(), tool};
        command.insert(command.end(), step.begin(), step.end());
        testkit::CommandResult run = testkit::Run(command);
        ASSERT_EQ(run.status, 0) << run.output;
    }
    std::ostringstream log;
    CertificateTableReader reader(&log);
    ASSERT_TRUE(reader.ReadFromFile((dir / "program").c_str())) << log.str();
    // An assertion that stops the test, since the lines below index both entries.
    ASSERT_EQ(reader.m_entries.size(), 2u);
    EXPECT_EQ(reader.m_entries[0].certificateType, Bootstrapper::CERTIFICATE_TYPE_PKCS7_SIGNED_DATA);
    EXPECT_EQ(reader.m_entries[1].certificateType, Bootstrapper::CERTIFICATE_TYPE_EMBEDDED_DATA);
    EXPECT_EQ(reader.m_entries[1].data, json);
    // The offset is where the data lies in the file.
    EXPECT_EQ(testkit::ReadFile(dir / "program").substr(reader.m_entries[1].fileOffset, json.size()), json);

    CertificateTableReader unsignedReader(&log);
    // Both readers share this log, so it is emptied before each exact comparison.
    log.str("");
    EXPECT_FALSE(unsignedReader.ReadFromFile(VORN_ARGV_CHILD));
    EXPECT_EQ(log.str(), "File does not contain any certificates\n");
    log.str("");
    EXPECT_FALSE(unsignedReader.ReadFromFile((dir / "missing").c_str()));
    EXPECT_EQ(log.str(), "Failed to open file for read. file=" + (dir / "missing") + ", error=2\n");
}

TEST(Base64, EncodesTheRfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        char out[16];
        // Goes in as the buffer's capacity and comes back as the number of characters written,
        // which is why the result is built from out and length.
        uint32_t length = sizeof out;
        ASSERT_TRUE(Bootstrapper::Base64Encode(out, &length, reinterpret_cast<const uint8_t*>(c.in),
                                               static_cast<uint32_t>(std::strlen(c.in))));
        EXPECT_EQ(std::string(out, length), c.out);
    }
    // The first two bytes split into the 6-bit groups 62, 63 and 60, giving '+', '/' and '8' plus
    // one pad. This reaches the last two alphabet characters, and a capacity of exactly 4 must
    // suffice, with no room for a terminator.
    const uint8_t bytes[] = {0xFB, 0xFF, 0x00};
    char out[8];
    uint32_t length = 4;
    ASSERT_TRUE(Bootstrapper::Base64Encode(out, &length, bytes, 2));
    EXPECT_EQ(std::string(out, length), "+/8=");

    // One byte needs a capacity of 4; with 3 nothing is written.
    std::memset(out, '#', sizeof out);
    length = 3;
    EXPECT_FALSE(Bootstrapper::Base64Encode(out, &length, bytes, 1));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(out[0], '#');
}

}  // namespace
