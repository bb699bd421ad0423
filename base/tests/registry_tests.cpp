/*
 * Checks how the user identifier and other per-user values are stored and read back, with the
 * registry store redirected to a temporary folder for each test. Values go in either as text
 * through SetUserUUID or as raw typed bytes through the platform layer. They are then read through
 * Quillmar::Registry to check conversion, reported sizes, truncation and the stored system error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "base/Registry.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

namespace {

const char kKey[] = "Software\\Quillmar\\Quillmar Error";

class UserRegistry : public ::testing::Test {
protected:
    // The folder is a member, so it exists before SetUp and is destroyed only after TearDown has
    // pointed the store elsewhere.
    void SetUp() override { platform::SetRegistryFolder(m_dir / "registry"); }
    void TearDown() override { platform::SetRegistryFolder(""); }

    // Writes the bytes as given, which lets a test store types and lengths that SetUserUUID would
    // not produce.
    void Store(uint32_t type, const std::string& data) {
        ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryRoot::CURRENT_USER, kKey), 0);
        ASSERT_EQ(platform::RegistrySetValue(platform::RegistryRoot::CURRENT_USER, kKey, "UserUUID", type,
                                             data.data(), static_cast<uint32_t>(data.size())),
                  0);
    }

    testkit::TempDir m_dir;
};

TEST_F(UserRegistry, MissingIdentifierFailsWithTheStoresError) {
    char out[64] = "keep";
    // Cleared first, so the ENOENT seen afterwards must come from this call.
    Quillmar::Error::StoreOsError(0);
    EXPECT_FALSE(Quillmar::Registry::GetUserUUID(out, sizeof out));
    EXPECT_EQ(Quillmar::Error::GetOsError(), uint32_t{ENOENT});
    EXPECT_STREQ(out, "keep");
    // Now the key exists but the value does not, and the error is the same.
    ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryRoot::CURRENT_USER, kKey), 0);
    Quillmar::Error::StoreOsError(0);
    EXPECT_FALSE(Quillmar::Registry::GetUserUUID(out, sizeof out));
    EXPECT_EQ(Quillmar::Error::GetOsError(), uint32_t{ENOENT});
}

TEST_F(UserRegistry, IdentifierRoundTripsAsUtf16WithoutTerminator) {
    const char* id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301-\xc3\xa9";
    ASSERT_TRUE(Quillmar::Registry::SetUserUUID(id));
    uint32_t type = 0;
    char data[256];
    uint32_t size = 0;
    ASSERT_TRUE(
        Quillmar::Registry::GetUserValue("Quillmar Error", "UserUUID", 0, &type, data, sizeof data, &size));
    EXPECT_EQ(type, uint32_t{platform::REG_SZ});
    // The text has 39 bytes but 38 UTF-16 units, so 76 bytes are stored.
    EXPECT_EQ(size, 2 * (std::strlen(id) - 1));  // the two-byte letter is one unit
    char out[64];
    ASSERT_TRUE(Quillmar::Registry::GetUserUUID(out, sizeof out));
    EXPECT_STREQ(out, id);
    // A small output keeps what fits, terminated.
    char small[5];
    // Five bytes hold four characters and the terminator, and the cut still counts as success.
    ASSERT_TRUE(Quillmar::Registry::GetUserUUID(small, sizeof small));
    EXPECT_STREQ(small, "3F25");
}

TEST_F(UserRegistry, IdentifierOfOtherTypes) {
    struct Case {
        uint32_t type;
        std::string data;
        std::string text;
    } cases[] = {
        {platform::REG_DWORD, std::string("\x2a\0\0\0", 4), "42"},
        {platform::REG_DWORD, std::string("\xff\xff\xff\xff", 4), "4294967295"},
        {platform::REG_SZ, std::string("a\0b\0\0\0z\0", 8), "ab"},  // up to a terminator
        {platform::REG_SZ, std::string("a\0b", 3), "a"},            // an odd byte is no unit
        {platform::REG_BINARY, "xy", "untouched"},
    };
    for (const Case& c : cases) {
        Store(c.type, c.data);
        char out[64] = "untouched";
        // Success is reported even for the binary value, although the output is left as it was.
        EXPECT_TRUE(Quillmar::Registry::GetUserUUID(out, sizeof out));
        EXPECT_EQ(std::string(out), c.text);
    }
}

TEST_F(UserRegistry, UserValueReportsSizeAndType) {
    ASSERT_EQ(
        platform::RegistryCreateKey(platform::RegistryRoot::CURRENT_USER, "Software\\Quillmar\\Lumenhall"),
        0);
    ASSERT_EQ(
        platform::RegistrySetValue(platform::RegistryRoot::CURRENT_USER, "Software\\Quillmar\\Lumenhall",
                                   "AnalyticsEnabled", platform::REG_SZ, "1\0", 2),
        0);
    uint32_t type = 0;
    uint32_t size = 99;
    char tiny[1];
    // The value needs two bytes and the buffer has one: the call fails but reports the size
    // required.
    EXPECT_FALSE(Quillmar::Registry::GetUserValue("Lumenhall", "AnalyticsEnabled", 0, &type, tiny, 1, &size));
    EXPECT_EQ(Quillmar::Error::GetOsError(), uint32_t{EOVERFLOW});
    EXPECT_EQ(size, 2u);
    EXPECT_FALSE(Quillmar::Registry::GetUserValue("Nothing", "AnalyticsEnabled", 0, &type, tiny, 1, &size));
    EXPECT_EQ(size, 0u);
    // A value that is not found gives size zero and this type, replacing what the variables held.
    EXPECT_EQ(type, uint32_t{platform::REG_DWORD});
}

}  // namespace
