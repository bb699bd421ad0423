/*
 * Checks the system queries: settings kept in the registry, session hashes, the user's SID and
 * UUID, and text embedded in a signed program. The registry is a set of files under a folder, and
 * the fixture points it at a temporary one, so each test starts with nothing stored. Tests store
 * values through the platform functions and then call the query, or write and read back through
 * the query functions themselves. The embedded text test needs no registry and signs a program of
 * its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "SystemQueries.h"
#include "base/Hash.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

namespace {

using platform::RegistryRoot;

class SystemQueries : public ::testing::Test {
protected:
    void SetUp() override { platform::SetRegistryFolder(m_dir / "registry"); }
    // TearDown runs before the fixture's members are destroyed, so the registry has left m_dir by
    // the time that object goes away.
    void TearDown() override { platform::SetRegistryFolder(""); }

    testkit::TempDir m_dir;
};

TEST_F(SystemQueries, SecondaryLogonFollowsTheStoredStartType) {
    EXPECT_TRUE(IsSecondaryLogonEnabled());  // nothing stored: the default, manual start
    // The key is created first, and the loop then overwrites the one value "Start" in it. A
    // missing value counts as enabled, but a value of the wrong type does not: the last case
    // stores 2, which is enabled as a REG_DWORD, and still gives false.
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::LOCAL_MACHINE, kSecondaryLogonKey), 0);
    struct Case {
        uint32_t type;
        uint32_t start;
        bool enabled;
    } cases[] = {
        {platform::REG_DWORD, 2, true},
        {platform::REG_DWORD, 3, true},
        {platform::REG_DWORD, 4, false},
        {platform::REG_SZ, 2, false},  // not a start type
    };
    for (const Case& c : cases) {
        ASSERT_EQ(platform::RegistrySetValue(RegistryRoot::LOCAL_MACHINE, kSecondaryLogonKey, "Start", c.type,
                                             &c.start, sizeof c.start),
                  0);
        EXPECT_EQ(IsSecondaryLogonEnabled(), c.enabled) << c.start;
    }
}

TEST_F(SystemQueries, AgentDebuggerValueIsRemovedWhenPresent) {
    // Neither the key nor the value: nothing to do and nothing written.
    EXPECT_TRUE(RemoveAgentDebuggerValue());
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey), 0);
    EXPECT_TRUE(RemoveAgentDebuggerValue());
    std::string before = testkit::ReadFile(m_dir / "registry/HKEY_LOCAL_MACHINE");

    // The size 2 counts the letter and its zero byte, since registry strings are stored with their
    // terminator.
    ASSERT_EQ(platform::RegistrySetValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey, "Debugger",
                                         platform::REG_SZ, "x\0", 2),
              0);
    ASSERT_EQ(platform::RegistrySetValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey, "Other",
                                         platform::REG_SZ, "y\0", 2),
              0);
    EXPECT_TRUE(RemoveAgentDebuggerValue());
    // With null for all outputs the query only tells whether the value exists; ENOENT means that
    // it is gone. The check on "Other" below shows that its neighbour in the same key survives.
    EXPECT_EQ(platform::RegistryQueryValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey, "Debugger",
                                           nullptr, nullptr, nullptr),
              ENOENT);
    uint32_t size = 0;
    EXPECT_EQ(platform::RegistryQueryValue(RegistryRoot::LOCAL_MACHINE, kAgentExecutionOptionsKey, "Other",
                                           nullptr, nullptr, &size),
              0);
    EXPECT_FALSE(before.empty());

    // A value that cannot be removed: the store is damaged.
    testkit::WriteFile(m_dir / "registry/HKEY_LOCAL_MACHINE", "damaged");
    // An unreadable store has to be reported as a failure, unlike a missing key or value, which
    // counts as success.
    EXPECT_FALSE(RemoveAgentDebuggerValue());
}

TEST_F(SystemQueries, SessionHashesAreNewDecimalNumbers) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char hash[32];
        MakeSessionHash(hash, sizeof hash);
        std::string text = hash;
        EXPECT_FALSE(text.empty());
        // The hash is a 64-bit number in decimal, and the largest, 18446744073709551615, has 20
        // digits. With the zero byte that fits well into the 32 bytes given.
        EXPECT_LE(text.size(), 20u);
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so 20 entries mean that no two calls gave the same hash.
    EXPECT_EQ(seen.size(), 20u);
    // The hash of a UUID text does not depend on its case.
    const char* lower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const char* upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    EXPECT_EQ(Quillmar::Hash::FNV1a64NoCase(lower, 36), Quillmar::Hash::FNV1a64NoCase(upper, 36));
    // A small buffer cuts the number instead of overflowing: 4 bytes hold three digits and the
    // zero byte.
    char cut[4];
    MakeSessionHash(cut, sizeof cut);
    EXPECT_EQ(std::strlen(cut), 3u);
}

TEST_F(SystemQueries, UserSidIsThatOfTheProcessUser) {
    EXPECT_EQ(GetCurrentUserSid(), "S-1-22-1-" + std::to_string(geteuid()));
    std::string sid = "keep";
    // Neither number belongs to a process that can be looked up; 0x7ffffff0 is far above the
    // highest process id Linux gives out. On failure the output string keeps its old content.
    EXPECT_FALSE(GetProcessUserSid(0, sid));
    EXPECT_FALSE(GetProcessUserSid(0x7ffffff0, sid));
    EXPECT_EQ(sid, "keep");
    testkit::Process sleeper({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
    // Only root can switch to another user, so without it this part is skipped. Until setpriv has
    // switched, the process still reports the starting user, hence the polling: at most 500 waits
    // of 10 ms, 5 seconds in all, well within the 30 seconds of sleep.
    if (geteuid() == 0) {
        // setpriv becomes sleep in the same process once it has dropped to the other user.
        for (int i = 0; i < 500 && sid != "S-1-22-1-65534"; ++i) {
            ASSERT_TRUE(GetProcessUserSid(static_cast<uint32_t>(sleeper.Pid()), sid));
            if (sid != "S-1-22-1-65534") usleep(10000);
        }
        EXPECT_EQ(sid, "S-1-22-1-65534");
    }
}

TEST_F(SystemQueries, UserUuidIsMadeOnceAndKept) {
    std::string first = GetOrCreateUserUUID();
    ASSERT_EQ(first.size(), 36u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << first;
    EXPECT_EQ(GetOrCreateUserUUID(), first);
    // The UUID lives in the registry, so a folder with nothing stored leads to a new one.
    platform::SetRegistryFolder(m_dir / "other");
    EXPECT_NE(GetOrCreateUserUUID(), first);
}

TEST_F(SystemQueries, UserStringsRoundTripBelow512Bytes) {
    std::string out = "untouched";
    EXPECT_FALSE(ReadUserRegistryString("Launcher", "Locale", out));
    EXPECT_EQ(out, "untouched");
    // The values cover what a text store could easily spoil: an empty string, which still counts
    // as present, UTF-8 bytes, quotes and a backslash. The last one has the greatest length
    // allowed, 511 bytes.
    const std::string values[] = {"deDE", "", "Sch\xc3\xb6n \"quoted\" \\ path", std::string(511, 'a')};
    for (const std::string& value : values) {
        WriteUserRegistryString("Launcher", "Locale", value);
        EXPECT_TRUE(ReadUserRegistryString("Launcher", "Locale", out));
        EXPECT_EQ(out, value);
    }
    WriteUserRegistryString("Launcher", "Locale", std::string(512, 'a'));
    // The two kinds of failure differ: a value that is too long clears the output, while the
    // missing one at the start of the test left it untouched.
    EXPECT_FALSE(ReadUserRegistryString("Launcher", "Locale", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(ReadUserRegistryString("Launcher", "Missing", out));
    EXPECT_EQ(out, "");
}

TEST(EmbeddedText, TheFirstEmbeddedEntryUpToItsZeroByte) {
    testkit::TempDir dir;
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/tools/sign/sign.py";
    // The length 17 is 7 bytes of JSON, the zero byte, 8 bytes of "trailing" and the literal's own
    // terminator. Without it the string would end at the first zero byte and there would be
    // nothing behind the text to cut off.
    testkit::WriteFile(dir / "data", std::string("{\"a\":1}\0trailing", 17));
    // The order matters: the certificate step needs the authority made by the first, and the
    // signing step uses the signer's key and certificate. Each step is asserted, so the first
    // failure ends the test with that step's output.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"ca", dir.Path()},
          {"cert", dir.Path(), "signer", "--org", "Quillmar"},
          {"sign", "--key", dir / "signer.key", "--cert", dir / "signer.pem", "--embed", dir / "data",
           VORN_ARGV_CHILD, dir / "program"}}) {
        std::vector<std::string> command{testkit::Python(), tool};
        command.insert(command.end(), step.begin(), step.end());
        const testkit::CommandResult run = testkit::Run(command);
        ASSERT_EQ(run.status, 0) << run.output;
    }
    EXPECT_EQ(ReadEmbeddedTextFrom((dir / "program").c_str()), "{\"a\":1}");
    EXPECT_EQ(ReadEmbeddedTextFrom(VORN_ARGV_CHILD), "");  // no certificates at all
    EXPECT_EQ(ReadEmbeddedText(), "");                     // this test program is not signed either
}

}  // namespace
