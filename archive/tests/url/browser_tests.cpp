// Opening URLs in the user's browser, with a recording program standing in for the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "archive/url/Browser.h"
#include "testkit/testkit.h"

namespace Quillmar::URL {
namespace {

// Upper and lower case hexadecimal digits decode alike: %2F and %2f both give a slash, and %4a
// gives J. An escape cut off by the end of the text, such as %2 or a lone percent sign, is dropped
// and leaves what stood before it.
TEST(DecodeUrlEscapesTest, EscapesDecodeAndBadOnesEndTheText) {
    const std::pair<const char*, std::string> cases[] = {
        {"file:///a%20b.html", "file:///a b.html"},
        {"file:///a%2Fb%2fc", "file:///a/b/c"},
        {"file:///x%2", "file:///x"},
        {"file:///x%", "file:///x"},
        {"file:///x%zzy", "file:///x"},  // non-hexadecimal digits count as 0: a NUL
        {"file:///%41%4a", "file:///AJ"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DecodeUrlEscapes(in), out) << in;
}

// Sets an environment variable for the test's scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        // getenv returns a pointer into the environment, which setenv may invalidate, so the old
        // value is copied before the new one is set.
        const char* old = std::getenv(name);
        // Tells a variable that was unset from one that was set to an empty value; the destructor
        // removes the first and restores the second.
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    // Nested objects for the same name unwind in reverse order. In the fallback test below, the
    // inner BROWSER value gives way to the outer one, and that one to the value from before the
    // test.
    ~ScopedEnv() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    // The pointer is kept, not the characters, so the name must outlive the object; the tests here
    // pass literals.
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_record = m_dir / "args";
        m_recorder = m_dir / "bin/recorder";
        std::filesystem::create_directories(m_dir / "bin");
        std::filesystem::create_directories(m_dir / "tmp");
        std::filesystem::create_directories(m_dir / "own");
        // The script writes to a .part file and then renames it, so Recorded, which polls for the
        // final name, cannot read a half-written record. mv has its full path because one test
        // narrows PATH to the recorder's folder.
        testkit::WriteFile(m_recorder, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + m_record +
                                           ".part' && /bin/mv '" + m_record + ".part' '" + m_record + "'\n");
        chmod(m_recorder.c_str(), 0755);
        testkit::WriteFile(m_dir / "own/help page.html", "<p>help</p>");
        // Of the folders made here, just own is registered; bin, tmp and files beside them count
        // as outside.
        SetBrowserFolders({m_dir / "own"});
    }
    // The folder list is set through a free function and not held by the fixture, so it is emptied
    // for the tests that follow.
    void TearDown() override { SetBrowserFolders({}); }

    // The recorder's lines: the argument count, then each argument; empty when it did not run.
    std::vector<std::string> Recorded(bool expectRun = true) {
        // An expected run gets up to 500 waits of 10 ms, about 5 s. When no run is expected the
        // whole 200 ms pass before the absence of a record counts.
        for (int i = 0; i < (expectRun ? 500 : 20) && !std::filesystem::exists(m_record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> lines;
        std::string text = testkit::ReadFile(m_record);
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        // Without the removal, a second call in the same test would find the old record at once
        // and not wait for the new run.
        std::filesystem::remove(m_record);
        return lines;
    }

    size_t TempFiles() {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(m_dir / "tmp"),
                                                 std::filesystem::directory_iterator()));
    }

    testkit::TempDir m_dir;
    std::string m_record;
    std::string m_recorder;
};

TEST_F(BrowserTest, BrowserGetsTheUrlAsItsOneArgument) {
    ScopedEnv browser("BROWSER", m_recorder);
    // A shell reading this line would split it at the space, the ampersand and the semicolon and
    // run the $(id) part. A count of 1 and the unchanged text show that the address reaches the
    // program as it is.
    const std::string url = "https://help.example/a b?x=1&y=$(id);z";
    EXPECT_TRUE(OpenInBrowser(url.c_str()));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", url}));

    const std::string file = "file://" + (m_dir / "own/help%20page.html");
    EXPECT_TRUE(OpenInBrowser(file.c_str()));
    // A file URL arrives decoded: %20 has become a real space, and the result is still one
    // argument.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", "file://" + (m_dir / "own/help page.html")}));
}

TEST_F(BrowserTest, WebAddressFallsBackToTheHtmlProgram) {
    // The first name in the colon-separated list matches no program. The second has no path and is
    // found through PATH, which the next line points at the recorder's folder.
    ScopedEnv browser("BROWSER", "no-such-browser-program:recorder");
    ScopedEnv path("PATH", m_dir / "bin");
    ScopedEnv tmp("TMPDIR", m_dir / "tmp");
    // The scheme matches in upper case too, and the address is passed on with its case kept.
    EXPECT_TRUE(OpenInBrowser("HTTP://help.example/"));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"1", "HTTP://help.example/"}));
    EXPECT_EQ(TempFiles(), 0u);

    // No program for HTML files: false, and the temporary file is gone all the same. A file URL has
    // no fallback.
    ScopedEnv none("BROWSER", "no-such-browser-program");
    EXPECT_FALSE(OpenInBrowser("http://help.example/"));
    EXPECT_EQ(TempFiles(), 0u);
    const std::string file = "file://" + (m_dir / "own/help%20page.html");
    EXPECT_FALSE(OpenInBrowser(file.c_str()));
    EXPECT_TRUE(Recorded(false).empty());
}

TEST_F(BrowserTest, OtherUrlsAreRefused) {
    ScopedEnv browser("BROWSER", m_recorder);
    testkit::WriteFile(m_dir / "outside.html", "x");
    // own-other begins with the same characters as the registered folder own, so comparing paths
    // as bare text prefixes would let it in.
    std::filesystem::create_directories(m_dir / "own-other");
    testkit::WriteFile(m_dir / "own-other/x.html", "x");
    // Several entries are near misses. The upper case FILE scheme is refused although HTTP in
    // upper case is accepted for web addresses; own/../outside.html starts with the folder's path
    // but leads out of it; missing.html lies in the folder but does not exist; %00 decodes to a
    // NUL inside the path.
    const std::string refused[] = {
        "javascript:alert(1)",
        "ftp://files.example/x",
        "/bin/sh",
        "-version",
        "FILE://" + (m_dir / "own/help%20page.html"),
        "file://" + (m_dir / "outside.html"),
        "file://" + (m_dir / "own/../outside.html"),
        "file://" + (m_dir / "own/missing.html"),
        "file://" + (m_dir / "own%00/help page.html"),
        "file://" + (m_dir / "own-other/x.html"),
    };
    for (const std::string& url : refused) EXPECT_FALSE(OpenInBrowser(url.c_str())) << url;
    EXPECT_FALSE(OpenInBrowser(nullptr));
    // One look after the whole loop is enough, because a run started by any of the URLs would have
    // left the record behind.
    EXPECT_TRUE(Recorded(false).empty());
}

}  // namespace
}  // namespace Quillmar::URL
