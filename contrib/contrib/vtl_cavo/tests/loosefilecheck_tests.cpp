/*
 * Checks an install folder against a manifest and looks at the reports and log lines that come
 * out. The fixture publishes a manifest from kSpec, parses it and writes matching files into a
 * temporary folder; each test then damages files or manifest entries and runs the check.
 * LooseFileCheck picks entries by a tag query, calls a check function for a file and passes the
 * status to a report function, whose answer decides whether the walk goes on. The fixture's Check
 * records these reports, and Reports turns them into one string to compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cavo/loosefilecheck.h"
#include "cavo/pathops.h"
#include "cavo_test_support.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;

// Four files on two platforms; contents are what the publisher hashes into the content keys.
const char kSpec[] = R"({
  "groups": [{"name": "Platform", "kind": "inclusion", "tags": ["Windows", "OSX"]},
             {"name": "Locale", "kind": "inclusion", "tags": ["enUS", "deDE"]}],
  "entries": [
    {"name": "Game.exe", "content": "windows binary", "tags": ["Windows", "enUS"]},
    {"name": "Data/common.dat", "content": "shared data", "tags": ["Windows", "OSX", "enUS"]},
    {"name": "Data/sub/speech.dat", "content": "speech", "tags": ["Windows", "enUS"]},
    {"name": "Game.app", "content": "mac binary", "tags": ["OSX", "enUS"]}]})";

struct Report {
    std::string name;  // the path below the install folder
    ReportStatus status;
};

class LooseFileCheckTest : public ::testing::Test {
protected:
    // The contents written here must equal those in kSpec, because the manifest's content keys
    // come from there. Parse has to consume the whole manifest for the setup to count as good.
    void SetUp() override {
        cavo_test::Published published("install", kSpec);
        ASSERT_TRUE(published.Ok()) << published.Output();
        const std::string data = published.Read("install");
        ASSERT_EQ(m_manifest.Parse(reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
        for (const auto& [name, content] :
             std::vector<std::pair<std::string, std::string>>{{"Game.exe", "windows binary"},
                                                              {"Data/common.dat", "shared data"},
                                                              {"Data/sub/speech.dat", "speech"},
                                                              {"Game.app", "mac binary"}}) {
            std::filesystem::create_directories(std::filesystem::path(m_root / name).parent_path());
            testkit::WriteFile(m_root / name, content);
        }
    }

    // Runs one check with a clean list of reports. Without a repair function the answer is true,
    // so damaged files do not stop the walk.
    bool Check(const char* query, const LooseFileCheckFn& check = CheckLooseFile,
               const LooseFileReportFn& repair = nullptr) {
        m_reports.clear();
        return LooseFileCheck(m_manifest, query, m_root.Path().c_str(), check,
                              [&](const char* path, const InstallEntry& entry, ReportStatus status) {
                                  const std::string prefix = m_root.Path() + "/";
                                  // The reported path must be the install folder, a slash and the
                                  // entry's name, which also makes the substr below valid.
                                  EXPECT_EQ(std::string(path), prefix + entry.name);
                                  m_reports.push_back({std::string(path).substr(prefix.size()), status});
                                  return repair ? repair(path, entry, status) : true;
                              });
    }

    // Statuses appear as numbers: 1 is REPORT_CHECKING, 2 REPORT_OK, 3 REPORT_MISSING, 4
    // REPORT_CORRUPT and 5 REPORT_OPEN_FAILED.
    std::string Reports() const {
        std::string text;
        for (const Report& r : m_reports) text += r.name + "=" + std::to_string(r.status) + " ";
        return text;
    }

    InstallManifest m_manifest;
    testkit::TempDir m_root;
    std::vector<Report> m_reports;
};

// A file is selected when it carries both the platform and the locale, so common.dat turns up in
// both runs. Each file is reported twice, before and after its check, in the order of the
// manifest.
TEST_F(LooseFileCheckTest, IntactFolderPasses) {
    EXPECT_TRUE(Check("Windows enUS"));
    EXPECT_EQ(Reports(),
              "Game.exe=1 Game.exe=2 Data/common.dat=1 Data/common.dat=2 Data/sub/speech.dat=1 "
              "Data/sub/speech.dat=2 ");
    EXPECT_TRUE(Check("OSX enUS"));
    EXPECT_EQ(Reports(), "Data/common.dat=1 Data/common.dat=2 Game.app=1 Game.app=2 ");
}

TEST_F(LooseFileCheckTest, MissingAndCorruptFilesAreReportedAndRepaired) {
    std::filesystem::remove(m_root / "Game.exe");
    // One changed byte; the size stays the same.
    testkit::WriteFile(m_root / "Data/sub/speech.dat", "speeck");
    vtltest::DiagCapture log;
    // Repair does not turn the result into a success: the damage was found, so the check fails.
    // RepairReport deletes the corrupt file and leaves the intact one, as the last two
    // expectations show.
    EXPECT_FALSE(Check("Windows enUS", CheckLooseFile, RepairReport));
    EXPECT_EQ(Reports(),
              "Game.exe=1 Game.exe=3 Data/common.dat=1 Data/common.dat=2 Data/sub/speech.dat=1 "
              "Data/sub/speech.dat=4 ");
    EXPECT_TRUE(log.Contains("File is missing: " + m_root / "Game.exe")) << log.All();
    // Entry 2 is speech.dat. The temporary buffer holds 23 bytes as 46 digits plus the terminator,
    // and it lives until the end of the full expression, after its text has been joined in.
    EXPECT_TRUE(log.Contains("Verification failed for: " + m_root / "Data/sub/speech.dat" + " - ckey: " +
                             m_manifest.m_entries[2].ckey.ToHex(std::vector<char>(47).data()) + " - size: 6"))
        << log.All();
    EXPECT_FALSE(std::filesystem::exists(m_root / "Data/sub/speech.dat"));
    EXPECT_TRUE(std::filesystem::exists(m_root / "Data/common.dat"));
}

TEST_F(LooseFileCheckTest, UnreadableFileAndEarlyStop) {
    std::filesystem::remove(m_root / "Game.exe");
    // A folder under the file's name exists but cannot be read as a file, which must be told apart
    // from a missing one.
    std::filesystem::create_directories(m_root / "Game.exe");
    EXPECT_FALSE(Check("Windows enUS"));
    // Index 0 holds the REPORT_CHECKING report of the same file.
    EXPECT_EQ(m_reports[1].status, REPORT_OPEN_FAILED);

    // A report function that answers false after the first damaged file ends the walk.
    m_reports.clear();
    EXPECT_FALSE(LooseFileCheck(m_manifest, "Windows enUS", m_root.Path().c_str(), CheckLooseFile,
                                [&](const char*, const InstallEntry& entry, ReportStatus status) {
                                    m_reports.push_back({entry.name, status});
                                    return status == REPORT_CHECKING || status == REPORT_OK;
                                }));
    // Without the early stop, common.dat and speech.dat would follow here.
    EXPECT_EQ(Reports(), "Game.exe=1 Game.exe=5 ");
}

// Linux is not a tag of the manifest, so the query is refused and the check fails. deDE is a known
// tag without entries, so nothing is selected and the check passes. In both cases no file is
// checked or reported.
TEST_F(LooseFileCheckTest, RefusedQueryAndEmptySelection) {
    int calls = 0;
    auto counting = [&](const char*, const InstallEntry&) {
        ++calls;
        return REPORT_OK;
    };
    EXPECT_FALSE(Check("Linux", counting));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m_reports.empty());
    // No entry carries deDE.
    EXPECT_TRUE(Check("Windows deDE", counting));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m_reports.empty());
}

TEST_F(LooseFileCheckTest, EntriesWhosePathCannotBeMadeFailTheCheck) {
    // A name that climbs out of the install folder, and one too long for a path.
    m_manifest.m_entries[0].name = "../outside";
    m_manifest.m_entries[1].name = std::string(PathOps::kMaxPath, 'n');
    vtltest::DiagCapture log;
    int checked = 0;
    EXPECT_FALSE(Check("Windows enUS", [&](const char* path, const InstallEntry& entry) {
        ++checked;
        return CheckLooseFile(path, entry);
    }));
    // Two of the three selected entries have no usable path, so only speech.dat reaches the check
    // function. The walk goes on past bad entries, yet the overall result is false.
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(log.Contains("failed to create the pathname")) << log.All();
    // The reported length is the folder, one slash and the name of kMaxPath characters.
    EXPECT_TRUE(
        log.Contains("path limit exceeded - " + std::to_string(m_root.Path().size() + PathOps::kMaxPath + 1)))
        << log.All();
}

// The missing and open-failed messages name just the path, while the others add key and size. A
// value outside the enum is printed as its number.
TEST(LooseFileStatus, Messages) {
    InstallEntry entry;
    entry.ckey = Key(reinterpret_cast<const uint8_t*>("\x01\xab"), 2);
    entry.csize = 42;
    struct Case {
        ReportStatus status;
        const char* message;
    } cases[] = {
        {REPORT_UNKNOWN, "'UNKNOWN' error checking: p - ckey: 01ab - size: 42"},
        {REPORT_MISSING, "File is missing: p"},
        {REPORT_CORRUPT, "Verification failed for: p - ckey: 01ab - size: 42"},
        {REPORT_OPEN_FAILED, "Failed to open file: p"},
        {static_cast<ReportStatus>(9), "Status (9) returned while checking: p - ckey: 01ab - size: 42"},
    };
    for (const Case& c : cases) {
        vtltest::DiagCapture log;
        LogLooseFileStatus(c.status, "p", entry);
        EXPECT_TRUE(log.Contains(c.message)) << log.All();
    }
    // One capture serves both steps: it must still be empty after REPORT_OK, and then it receives
    // the message of the failed delete.
    vtltest::DiagCapture log;
    LogLooseFileStatus(REPORT_OK, "p", entry);
    EXPECT_EQ(log.All(), "");
    // A delete that fails is not passed over in silence.
    EXPECT_TRUE(RepairReport("/nonexistent/p", entry, REPORT_CORRUPT));
    EXPECT_TRUE(log.Contains("Failed to delete damaged file: /nonexistent/p")) << log.All();
}

}  // namespace
