/*
 * Checks how Quillmar::Process reads a command line, first through a child program that writes its
 * arguments NUL-terminated to a file, then in the test process by filling one list twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Process.h"
#include "testkit/testkit.h"

namespace {

typedef std::vector<std::string> Args;

TEST(ProcessArguments, ReadsOwnArgumentsAndCutsLongOnes) {
    testkit::TempDir dir;
    const std::string out = dir / "argv";
    const std::string exact(Quillmar::Process::kMaxArgumentBytes, 'x');
    const std::string longer = std::string(2000, 'y');
    const Args args{"", "a b", "\xc3\xa9t\xc3\xa9", exact, longer};
    Args command{VORN_ARGV_CHILD, out};
    command.insert(command.end(), args.begin(), args.end());
    testkit::CommandResult run = testkit::Run(command);
    ASSERT_EQ(run.status, 0) << run.output;
    // Neither the child's name nor the output path is expected in the file. The argument of
    // exactly kMaxArgumentBytes must come back whole; only the 2000-byte one is cut.
    Args expected = args;
    expected.back().resize(Quillmar::Process::kMaxArgumentBytes);
    EXPECT_EQ(testkit::SplitNulTerminated(testkit::ReadFile(out)), expected);
}

TEST(ProcessArguments, AppendsToAListAndKeepsItsPointersValid) {
    Quillmar::Process::ArgumentList list;
    Quillmar::Process::GetArguments(list);
    ASSERT_FALSE(list.m_argv.empty());
    const std::string first = list.m_argv[0];
    const size_t count = list.m_argv.size();
    Quillmar::Process::GetArguments(list);
    ASSERT_EQ(list.m_argv.size(), 2 * count);
    EXPECT_EQ(std::string(list.m_argv[0]), first);
    // The second batch starts at index count, right behind the first.
    EXPECT_EQ(std::string(list.m_argv[count]), first);
    EXPECT_NE(first.find("base_tests"), std::string::npos);
}

}  // namespace
