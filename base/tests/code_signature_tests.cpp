#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Process.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace qp = Quillmar::Process;
typedef std::vector<std::string> Args;

void Tool(const Args& args) {
    testkit::CommandResult run = testkit::SignTool(args);
    ASSERT_EQ(run.status, 0) << run.output;
}

// A trusted CA with signers of several kinds and an untrusted CA, made once for the suite.
class CodeSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dir = new testkit::CodeSigningKeys; }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        qp::GetCodeSignaturePolicy(&m_anchors, &m_publisher);
        qp::SetCodeSignaturePolicy(Dir("ca.pem"), "QUILLMAR");  // the organisation compares without case
    }
    void TearDown() override { qp::SetCodeSignaturePolicy(m_anchors, m_publisher); }

    static std::string Dir(const std::string& name) { return s_dir->Path() + "/" + name; }

    // Signs a copy of input as out with the signer's key and certificate (a path under the suite's folder).
    static void Sign(const std::string& signer, const std::string& input, const std::string& out,
                     const Args& extra = {}) {
        Args args{"sign", "--key", Dir(signer + ".key"), "--cert", Dir(signer + ".pem")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        args.push_back(out);
        Tool(args);
    }

    // Launches the checked file as the argument-recording child and expects the checked program's mark.
    qp::LaunchOptions RunChecked(const std::string& program, const qp::ExecutableFile& file) {
        const std::string out = m_work / "out";
        qp::LaunchOptions options;
        options.m_arguments = {out, "checked"};
        options.m_executable = &file;
        options.m_waitForExit = true;
        qp::LaunchResult result;
        result.m_monitor = true;
        EXPECT_TRUE(qp::Launch(program.c_str(), options, &result)) << result.m_error << " " << result.m_osError;
        EXPECT_EQ(result.m_exitCode, 0);
        EXPECT_EQ(testkit::ReadFile(out), std::string("checked") + '\0');
        return options;
    }

    static testkit::CodeSigningKeys* s_dir;
    std::string m_anchors, m_publisher;
    testkit::TempDir m_work;
};

testkit::CodeSigningKeys* CodeSignatureTest::s_dir = nullptr;

// content, then a table holding one entry of the type with the bytes, then the trailer.
std::string WithTable(const std::string& content, uint16_t type, const std::string& bytes,
                      uint32_t declaredLength = 0, uint32_t declaredTable = 0) {
    std::string entry =
        testkit::TableEntry(declaredLength ? declaredLength : uint32_t(8 + bytes.size()), type, bytes);
    entry.resize((entry.size() + 7) & ~size_t(7), '\0');
    return content + entry + "QMRSIGT1" +
           testkit::Le32(declaredTable ? declaredTable : uint32_t(entry.size())) + testkit::Le32(0);
}

TEST_F(CodeSignatureTest, StatusesOfTheCheck) {
    const std::string content = "program bytes\n" + std::string(5000, 'p');
    testkit::WriteFile(m_work / "plain", content);
    Sign("publisher", m_work / "plain", m_work / "ok");
    Sign("noorg", m_work / "plain", m_work / "noorg");
    Sign("other", m_work / "plain", m_work / "other");
    Sign("mail", m_work / "plain", m_work / "mail");
    Sign("rogue/publisher", m_work / "plain", m_work / "rogue");
    testkit::WriteFile(m_work / "embedded-only", "x");
    Tool({"sign", "--no-signature", "--embed", m_work / "plain", m_work / "plain", m_work / "embedded-only"});
    testkit::WriteFile(m_work / "junk-cms", WithTable(content, 2, "not a signature"));
    testkit::WriteFile(m_work / "short-entry", WithTable(content, 2, "abcdefgh", 4));
    testkit::WriteFile(m_work / "long-entry", WithTable(content, 2, "abcdefgh", 400));
    testkit::WriteFile(m_work / "huge-table", WithTable(content, 2, "abcdefgh", 0, 0x7FFFFFF0));
    // One flipped byte of the signed content.
    std::string signedBytes = testkit::ReadFile(m_work / "ok");
    std::string flipped = signedBytes;
    flipped[100] ^= 0x01;
    testkit::WriteFile(m_work / "flipped", flipped);

    const struct {
        const char* name;
        int32_t status;
    } cases[] = {
        {"ok", qp::SIGNATURE_OK},
        {"plain", qp::SIGNATURE_MISSING},
        {"embedded-only", qp::SIGNATURE_MISSING},
        {"junk-cms", qp::SIGNATURE_MALFORMED},
        {"short-entry", qp::SIGNATURE_MALFORMED},
        {"long-entry", qp::SIGNATURE_MALFORMED},
        {"huge-table", qp::SIGNATURE_MALFORMED},
        {"rogue", qp::SIGNATURE_UNTRUSTED},
        {"mail", qp::SIGNATURE_UNTRUSTED},
        {"flipped", qp::SIGNATURE_UNTRUSTED},
        {"noorg", qp::SIGNATURE_NO_ORGANIZATION},
        {"other", qp::SIGNATURE_OTHER_ORGANIZATION},
        {"missing-file", qp::SIGNATURE_CHECK_FAILED},
    };
    for (const auto& c : cases) {
        qp::SignatureCheckResult result = qp::VerifyCodeSignature((m_work / c.name).c_str());
        EXPECT_EQ(result.m_status, c.status) << c.name;
        if (c.status == qp::SIGNATURE_OK) {
            EXPECT_EQ(result.m_osError1, 0);
        }
    }
    EXPECT_EQ(qp::VerifyCodeSignature("").m_status, qp::SIGNATURE_CHECK_FAILED);
    EXPECT_EQ(qp::VerifyCodeSignature(nullptr).m_status, qp::SIGNATURE_CHECK_FAILED);
    EXPECT_EQ(qp::VerifyCodeSignature(m_work.Path().c_str()).m_status, qp::SIGNATURE_CHECK_FAILED);
    // A FIFO is refused at once, never opened to wait for its other end.
    ASSERT_EQ(mkfifo((m_work / "fifo").c_str(), 0755), 0);
    {
        const testkit::FifoWatchdog watchdog(m_work / "fifo", std::chrono::seconds(1));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(qp::VerifyCodeSignature((m_work / "fifo").c_str()).m_status, qp::SIGNATURE_CHECK_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    }

    // Re-signing replaces the table instead of signing the old one.
    Sign("publisher", m_work / "other", m_work / "resigned");
    EXPECT_EQ(qp::VerifyCodeSignature((m_work / "resigned").c_str()).m_status, qp::SIGNATURE_OK);
    // An ECDSA signature's encoding varies by a few bytes; signing the old table too would add a whole one.
    const std::string resigned = testkit::ReadFile(m_work / "resigned");
    EXPECT_EQ(resigned.substr(0, content.size()), content);
    EXPECT_LT(std::abs(static_cast<long>(resigned.size()) - static_cast<long>(signedBytes.size())), 16);

    // Without trust anchors nothing is trusted; other anchors trust their own signers only.
    qp::SetCodeSignaturePolicy("", "Quillmar");
    EXPECT_EQ(qp::VerifyCodeSignature((m_work / "ok").c_str()).m_status, qp::SIGNATURE_UNTRUSTED);
    qp::SetCodeSignaturePolicy(Dir("rogue/ca.pem"), "Quillmar");
    EXPECT_EQ(qp::VerifyCodeSignature((m_work / "rogue").c_str()).m_status, qp::SIGNATURE_OK);
    EXPECT_EQ(qp::VerifyCodeSignature((m_work / "ok").c_str()).m_status, qp::SIGNATURE_UNTRUSTED);
}

TEST_F(CodeSignatureTest, TheCheckedFileIsTheOneThatRunsEvenWhenSwapped) {
    const std::string program = m_work / "program";
    Sign("publisher", VORN_ARGV_CHILD, program);
    qp::ExecutableFile file;
    ASSERT_EQ(qp::VerifyCodeSignature(program.c_str(), &file).m_status, qp::SIGNATURE_OK);
    ASSERT_TRUE(file.IsOpen());

    // Replaced between check and launch by a program that leaves another mark.
    testkit::WriteFile(m_work / "impostor", "#!/bin/sh\necho impostor > \"$1\"\n");
    fs::permissions(m_work / "impostor", fs::perms::owner_all);
    fs::rename(m_work / "impostor", program);

    qp::LaunchOptions options = RunChecked(program, file);

    // A failed check leaves nothing open to launch.
    qp::ExecutableFile refused;
    EXPECT_EQ(qp::VerifyCodeSignature(program.c_str(), &refused).m_status, qp::SIGNATURE_MISSING);
    EXPECT_FALSE(refused.IsOpen());
    options.m_executable = &refused;
    qp::LaunchResult result;
    EXPECT_FALSE(qp::Launch(program.c_str(), options, &result));
}

// Whoever can write the file may rewrite it in place (same file, other bytes) after the check: what runs
// is still the bytes that were checked.
TEST_F(CodeSignatureTest, AFileRewrittenInPlaceAfterTheCheckRunsTheCheckedBytes) {
    const std::string program = m_work / "program";
    Sign("publisher", VORN_ARGV_CHILD, program);
    qp::ExecutableFile file;
    ASSERT_EQ(qp::VerifyCodeSignature(program.c_str(), &file).m_status, qp::SIGNATURE_OK);
    struct stat before, after;
    ASSERT_EQ(stat(program.c_str(), &before), 0);
    testkit::WriteFile(program, testkit::ReadFile("/bin/sh"));  // truncates and rewrites the same file
    ASSERT_EQ(stat(program.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino);

    RunChecked(program, file);
}

// A file cut short while it is being checked is a failed check, never a crash of the checker. The trust
// anchors are read through a FIFO so that the cut falls inside the check: the checking child blocks on
// them while this process truncates the program, then hands them over.
TEST_F(CodeSignatureTest, AFileTruncatedDuringTheCheckIsASignatureError) {
    const std::string program = m_work / "program";
    Sign("publisher", VORN_ARGV_CHILD, program);
    const std::string fifo = m_work / "anchors";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qp::SetCodeSignaturePolicy(fifo, "Quillmar");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Offset from the statuses so that a sanitizer's exit after a signal (1) is no status.
    if (child == 0) _exit(100 + qp::VerifyCodeSignature(program.c_str()).m_status);
    const int anchors = open(fifo.c_str(), O_WRONLY);  // returns once the child reads the anchors
    ASSERT_GE(anchors, 0);
    ASSERT_EQ(truncate(program.c_str(), static_cast<off_t>(testkit::ReadFile(program).size() / 2)), 0);
    const std::string pem = testkit::ReadFile(Dir("ca.pem"));
    ASSERT_EQ(write(anchors, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    close(anchors);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the check was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 100 + qp::SIGNATURE_MISSING);
}

}  // namespace
