/*
 * Exercises a registry kept in one text file per root: values are written, read back and deleted,
 * and the store is checked when its file is damaged, when links or a FIFO sit in its place, and
 * when several threads write at once. The fixture points the registry at a temporary folder, and a
 * key has to be created before a value can be set in it. Reading goes through a helper that asks
 * for the size first and the bytes second. The tests without the fixture check the choice of the
 * default folder and the text format, which is formatted and parsed in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/registry.h"
#include "testkit/testkit.h"

namespace {

using platform::RegistryRoot;

// gtest builds a new fixture object for each test, so each starts with a folder of its own.
// TearDown runs before m_dir is destroyed, so the registry has let go of the folder by then.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { platform::SetRegistryFolder(m_dir / "registry"); }
    void TearDown() override { platform::SetRegistryFolder(""); }

    testkit::TempDir m_dir;
};

// Returns the value's bytes, or an empty string with the error in status. An empty value also
// gives an empty string, so callers must look at status to tell the two apart.
std::string Query(RegistryRoot root, const std::string& key, const std::string& name, uint32_t* type,
                  int* status) {
    // A null buffer with size 0 asks only for the length; the second call then fills a buffer of
    // just that size.
    uint32_t size = 0;
    *status = platform::RegistryQueryValue(root, key, name, type, nullptr, &size);
    if (*status) return "";
    std::string data(size, '\0');
    *status = platform::RegistryQueryValue(root, key, name, type, data.data(), &size);
    return data;
}

TEST_F(Registry, ValuesRoundTripPerRootAndType) {
    // The octal escape takes at most three digits, so "\000" ends before the 2 and the bytes are
    // '4', 0, '2', 0. The length is passed because the constructor would otherwise stop at the
    // first zero byte.
    const std::string uuid("4\0002\0", 4);  // UTF-16LE "42"
    const uint32_t start = 4;
    // The rows cover embedded zero bytes, blanks in key names, and a last row with an empty name
    // and no data, which must read back as present with status 0.
    struct Case {
        RegistryRoot root;
        std::string key;
        std::string name;
        uint32_t type;
        std::string data;
    } cases[] = {
        {RegistryRoot::CURRENT_USER, "Software\\Quillmar\\Quillmar Error", "UserUUID", platform::REG_SZ,
         uuid},
        {RegistryRoot::CURRENT_USER, "Software\\Quillmar\\Launcher", "Locale", platform::REG_SZ,
         std::string("d\0e\0D\0E\0", 8)},
        {RegistryRoot::CURRENT_USER, "Software\\Quillmar\\Lumenhall", "AnalyticsEnabled", platform::REG_DWORD,
         std::string("\1\0\0\0", 4)},
        {RegistryRoot::LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\seclogon", "Start",
         platform::REG_DWORD, std::string(reinterpret_cast<const char*>(&start), 4)},
        {RegistryRoot::LOCAL_MACHINE,
         "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe",
         "Debugger", platform::REG_SZ, std::string("x\0\n\0%\0\t\0", 8)},
        {RegistryRoot::CURRENT_USER, "Software\\Empty", "", platform::REG_BINARY, ""},
    };
    for (const Case& c : cases) {
        // Creating a key makes its parents but not its siblings, so each row's key is still absent
        // here although earlier rows share "Software\Quillmar" with it.
        ASSERT_EQ(platform::RegistryOpenKey(c.root, c.key), ENOENT) << c.key;
        ASSERT_EQ(platform::RegistryCreateKey(c.root, c.key), 0) << c.key;
        ASSERT_EQ(platform::RegistrySetValue(c.root, c.key, c.name, c.type, c.data.data(),
                                             static_cast<uint32_t>(c.data.size())),
                  0);
    }
    // Reading starts only after the last write, so a write that disturbed an earlier row would
    // show.
    for (const Case& c : cases) {
        uint32_t type = 0;
        int status = -1;
        EXPECT_EQ(Query(c.root, c.key, c.name, &type, &status), c.data) << c.key;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(type, c.type);
        // The other root holds none of it.
        RegistryRoot other =
            c.root == RegistryRoot::CURRENT_USER ? RegistryRoot::LOCAL_MACHINE : RegistryRoot::CURRENT_USER;
        // With null for type, data and size the call only tells whether the value exists.
        EXPECT_EQ(platform::RegistryQueryValue(other, c.key, c.name, nullptr, nullptr, nullptr), ENOENT);
    }
    // Parents exist, names ignore case, separators are forgiving.
    EXPECT_EQ(platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, "software\\QUILLMAR"), 0);
    int status = -1;
    // Leading, doubled and trailing separators are dropped and case is ignored, so this spelling
    // reaches the key made as "Software\Quillmar\Quillmar Error".
    EXPECT_EQ(Query(RegistryRoot::CURRENT_USER, "\\SOFTWARE\\\\quillmar\\quillmar error\\", "useruuid",
                    nullptr, &status),
              uuid);
}

TEST_F(Registry, MissingValuesSmallBuffersAndDeletion) {
    const std::string key = "Software\\Quillmar\\Launcher";
    // Setting a value does not create the key it belongs to.
    EXPECT_EQ(platform::RegistrySetValue(RegistryRoot::CURRENT_USER, key, "Locale", platform::REG_SZ, "a", 1),
              ENOENT);
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::CURRENT_USER, key), 0);
    EXPECT_EQ(
        platform::RegistryQueryValue(RegistryRoot::CURRENT_USER, key, "Locale", nullptr, nullptr, nullptr),
        ENOENT);
    ASSERT_EQ(
        platform::RegistrySetValue(RegistryRoot::CURRENT_USER, key, "Locale", platform::REG_SZ, "abcd", 4),
        0);
    // Three bytes cannot take the four stored ones. The call fails instead of cutting the value
    // short, and it puts the needed size 4 into size so that a caller can try again with enough
    // room.
    char small[3] = {};
    uint32_t size = sizeof small;
    EXPECT_EQ(platform::RegistryQueryValue(RegistryRoot::CURRENT_USER, key, "Locale", nullptr, small, &size),
              EOVERFLOW);
    EXPECT_EQ(size, 4u);
    // A later write replaces the value and keeps the name's first spelling.
    ASSERT_EQ(
        platform::RegistrySetValue(RegistryRoot::CURRENT_USER, key, "LOCALE", platform::REG_DWORD, "wxyz", 4),
        0);
    uint32_t type = 0;
    int status = -1;
    EXPECT_EQ(Query(RegistryRoot::CURRENT_USER, key, "locale", &type, &status), "wxyz");
    EXPECT_EQ(type, platform::REG_DWORD);
    // In the file the third field is the type, so this finds the new REG_DWORD next to the first
    // spelling "Locale", not the later "LOCALE".
    EXPECT_NE(testkit::ReadFile(m_dir / "registry/HKEY_CURRENT_USER").find("V\tLocale\t4\t"),
              std::string::npos);
    EXPECT_EQ(platform::RegistryDeleteValue(RegistryRoot::CURRENT_USER, key, "Locale"), 0);
    // A second deletion reports that nothing was there, and the key outlives its last value.
    EXPECT_EQ(platform::RegistryDeleteValue(RegistryRoot::CURRENT_USER, key, "Locale"), ENOENT);
    EXPECT_EQ(platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, key), 0);
}

// The last line's data is the single hex digit 6, half a byte, so the whole store is refused with
// EINVAL. Writing must fail as well: a store rebuilt from what could be read would lose the rest.
TEST_F(Registry, DamagedStoreIsReportedAndNeverOverwritten) {
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::CURRENT_USER, "Software"), 0);
    const std::string path = m_dir / "registry/HKEY_CURRENT_USER";
    const std::string damaged = "QREG1\nK\tSoftware\nV\tx\t1\t6\n";
    testkit::WriteFile(path, damaged);
    EXPECT_EQ(platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, "Software"), EINVAL);
    EXPECT_EQ(
        platform::RegistrySetValue(RegistryRoot::CURRENT_USER, "Software", "y", platform::REG_SZ, "", 0),
        EINVAL);
    EXPECT_EQ(testkit::ReadFile(path), damaged);
}

// Links planted at the temporary, the lock and the store, and a FIFO at the store, lead nowhere: the files
// they point to keep their bytes, a change goes through a temporary made anew or fails at once.
TEST_F(Registry, LinksAndFifosInTheFolderAreNeverFollowed) {
    // This first change creates the folder, the store and its lock file, which the steps below
    // replace one by one.
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::CURRENT_USER, "Software"), 0);
    testkit::WriteFile(m_dir / "target", "keep");
    const std::string store = m_dir / "registry/HKEY_CURRENT_USER";
    ASSERT_EQ(::symlink((m_dir / "target").c_str(), (store + ".tmp").c_str()), 0);
    ASSERT_EQ(platform::RegistrySetValue(RegistryRoot::CURRENT_USER, "Software", "a", platform::REG_DWORD,
                                         "1234", 4),
              0);
    EXPECT_EQ(testkit::ReadFile(m_dir / "target"), "keep");
    // A finished change leaves nothing at the temporary's name, neither the link nor a new file.
    EXPECT_EQ(testkit::ModeOf(store + ".tmp"), -1);
    int status = 0;
    EXPECT_EQ(Query(RegistryRoot::CURRENT_USER, "Software", "a", nullptr, &status), "1234");

    // The lock file stays behind after a change, and symlink would fail with EEXIST while it is
    // there.
    ASSERT_EQ(::unlink((store + ".lock").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "target").c_str(), (store + ".lock").c_str()), 0);
    // ELOOP is what opening a link reports when links must not be followed. The write gives up
    // there instead of going on without the lock.
    EXPECT_EQ(platform::RegistrySetValue(RegistryRoot::CURRENT_USER, "Software", "b", platform::REG_DWORD,
                                         "5678", 4),
              ELOOP);
    // The planted lock link goes first, so the errors that follow can come only from the store
    // itself.
    ASSERT_EQ(::unlink((store + ".lock").c_str()), 0);
    ASSERT_EQ(::rename(store.c_str(), (m_dir / "saved").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "target").c_str(), store.c_str()), 0);
    EXPECT_EQ(platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, "Software"), ELOOP);
    ASSERT_EQ(::unlink(store.c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, which would hang any
    // program using the registry.
    ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    const testkit::FifoWatchdog watchdog(store, std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::RegistryOpenKey(RegistryRoot::CURRENT_USER, "Software"), ENXIO);
    // The limit lies below the watchdog's one second, so a call that came back only with the
    // watchdog's help does not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(testkit::ReadFile(m_dir / "target"), "keep");
}

TEST(RegistryStore, DefaultFolderFollowsTheUsersConfiguration) {
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    std::string savedConfig = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", "/config/of/user", 1);
    EXPECT_EQ(platform::RegistryFolder(), "/config/of/user/Quillmar/registry");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    // The fallback needs an absolute HOME too, so it is checked only where the test's environment
    // has one.
    if (home && home[0] == '/') {
        EXPECT_EQ(platform::RegistryFolder(), std::string(home) + "/.config/Quillmar/registry");
    }
    // A folder set by the program wins over the environment.
    platform::SetRegistryFolder("/elsewhere");
    EXPECT_EQ(platform::RegistryFolder(), "/elsewhere");
    platform::SetRegistryFolder("");
    if (oldConfig) {
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(RegistryStore, FormatAndParse) {
    platform::RegistryKeys keys;
    keys["A b"].m_name = "A b";
    keys["A b"].m_values["%\t\n"] = {"%\t\n", 7, {0, 0xff, 0x10}};
    keys["A b\\C"].m_name = "A b\\C";
    std::string text = platform::FormatRegistryStore(keys);
    // Blank, percent, tab and line feed become %20, %25, %09 and %0A, so tabs and line feeds in a
    // name cannot be taken for field or line ends. The backslash between key parts stays. The type
    // is decimal, the bytes 0, 255 and 16 become 00ff10, and a key without values still has its
    // line.
    EXPECT_EQ(text, "QREG1\nK\tA%20b\nV\t%25%09%0A\t7\t00ff10\nK\tA%20b\\C\n");
    platform::RegistryKeys back;
    ASSERT_TRUE(platform::ParseRegistryStore(text, &back));
    // Formatting the parsed keys again compares names, types and data in one step.
    EXPECT_EQ(platform::FormatRegistryStore(back), text);

    // The parser takes only what the formatter could have written. For the long type number,
    // 99999999999 is beyond the largest 32-bit value, 4294967295, and must not wrap around to a
    // valid type.
    const char* bad[] = {
        "",
        "QREG2\n",
        "QREG1",                       // no line feed
        "QREG1\nV\tx\t1\t00\n",        // value before any key
        "QREG1\nK\ta\nK\tA\n",         // the same key twice
        "QREG1\nK\ta\nV\tx\t1\t0\n",   // odd hex
        "QREG1\nK\ta\nV\tx\t1\tzz\n",  // not hex
        "QREG1\nK\ta\nV\tx\t99999999999\t\n",
        "QREG1\nK\ta\nV\tx\t-1\t\n",
        "QREG1\nK\ta\nV\t%4\t1\t\n",  // cut escape
        "QREG1\nK\ta b\n",            // unescaped blank
        "QREG1\nK\t\\a\n",            // key not in its normal form
        "QREG1\nK\ta\nV\tx\t1\n",     // missing field
        "QREG1\nX\n",
    };
    for (const char* text : bad) {
        platform::RegistryKeys out;
        // The entry put in beforehand shows that a failed parse leaves the caller's keys alone
        // instead of handing over half a store.
        out["keep"].m_name = "keep";
        EXPECT_FALSE(platform::ParseRegistryStore(text, &out)) << text;
        EXPECT_EQ(out.size(), 1u);
    }
}

// Shares the temporary store of the other fixture, under a suite name that can be run or filtered
// by itself.
class RegistryConcurrency : public Registry {};

// Four threads write 25 values each, 100 in total, into one key and so into one file. A change
// rewrites that file, so two changes that both started from the same old content would drop one
// thread's value.
TEST_F(RegistryConcurrency, WritersLoseNothing) {
    ASSERT_EQ(platform::RegistryCreateKey(RegistryRoot::CURRENT_USER, "Software\\Quillmar"), 0);
    constexpr int kThreads = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
                platform::RegistrySetValue(RegistryRoot::CURRENT_USER, "Software\\Quillmar", name,
                                           platform::REG_SZ, name.data(), static_cast<uint32_t>(name.size()));
            }
        });
    }
    // Reading begins after the last writer has ended; a write that failed shows up below as a
    // missing value.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
            int status = -1;
            EXPECT_EQ(Query(RegistryRoot::CURRENT_USER, "Software\\Quillmar", name, nullptr, &status), name);
        }
    }
}

}  // namespace
