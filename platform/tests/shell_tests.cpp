// The "open" verb's program lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process.h"
#include "platform/shell.h"
#include "testkit/testkit.h"

namespace {

// Sets PATH and BROWSER for the test's scope.
class ScopedPath {
public:
    // The old values are copied before the first setenv, which may invalidate what getenv
    // returned. A null browser removes the variable for the scope.
    ScopedPath(const std::string& path, const char* browser) {
        const char* oldPath = std::getenv("PATH");
        const char* oldBrowser = std::getenv("BROWSER");
        m_path = oldPath ? oldPath : "";
        m_hadBrowser = oldBrowser != nullptr;
        if (oldBrowser) m_browser = oldBrowser;
        setenv("PATH", path.c_str(), 1);
        if (browser) {
            setenv("BROWSER", browser, 1);
        } else {
            unsetenv("BROWSER");
        }
    }
    ~ScopedPath() {
        setenv("PATH", m_path.c_str(), 1);
        if (m_hadBrowser) {
            setenv("BROWSER", m_browser.c_str(), 1);
        } else {
            unsetenv("BROWSER");
        }
    }

private:
    std::string m_path;
    std::string m_browser;
    // Tells an unset BROWSER from an empty one, so the destructor can restore either.
    bool m_hadBrowser = false;
};

TEST(ShellLookupTest, ProgramsOnPathAndTheHtmlOpener) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "bin/folder");
    testkit::WriteFile(dir / "bin/tool", "#!/bin/sh\n");
    chmod((dir / "bin/tool").c_str(), 0755);
    testkit::WriteFile(dir / "bin/plain", "not executable");
    testkit::WriteFile(dir / "page.html", "");
    testkit::WriteFile(dir / "page.txt", "");

    // The leading colons put two empty entries on PATH, which must not stop the search. BROWSER is
    // a list tried in order: "missing" does not exist, "plain" is not executable and "folder" is a
    // directory, so "tool" is the first that can run.
    ScopedPath scope("::" + (dir / "bin"), "missing:plain:folder:tool");
    EXPECT_EQ(platform::FindProgram("tool"), dir / "bin/tool");
    for (const char* none : {"", "plain", "folder", "missing"})
        EXPECT_EQ(platform::FindProgram(none), "") << none;
    // A name with a slash is taken as a path and not searched for, but it still has to be
    // executable.
    EXPECT_EQ(platform::FindProgram(dir / "bin/tool"), dir / "bin/tool");
    EXPECT_EQ(platform::FindProgram(dir / "bin/plain"), "");

    std::string program;
    // The results follow the Windows function of this name: above 32 is success, 31 means no
    // program is associated with the file type, and 2 means the file was not found.
    EXPECT_GT(platform::FindExecutable((dir / "page.html").c_str(), &program), 32);
    EXPECT_EQ(program, dir / "bin/tool");
    EXPECT_EQ(platform::FindExecutable((dir / "page.txt").c_str(), &program), 31);
    EXPECT_EQ(platform::FindExecutable((dir / "gone.html").c_str(), &program), 2);
    // A missing opener fails at once rather than reporting a start.
    EXPECT_FALSE(platform::ShellExecuteOpen("https://x.example/", nullptr));
    EXPECT_FALSE(platform::ShellExecuteOpen((dir / "bin/plain").c_str(), "arg"));
}

}  // namespace
