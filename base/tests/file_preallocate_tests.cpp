/*
 * Runs Preallocate on real files in a temporary folder, and once on /dev/full, then checks the
 * result code, the error text, the size and the bytes left behind. The fixture writes a file,
 * opens it with the mode bits under test and hands back the record, which the test must close
 * itself. RecordProgress and a Progress travel in the options as callback and user pointer, so a
 * test can see the reported offsets and cancel after a chosen number of them. One test takes the
 * longer path, through Dispatch with an open request that carries the options.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "base/File.h"
#include "base/FilePreallocate.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::File;
using filetest::CurrentCode;
using filetest::CurrentText;

struct Progress {
    std::vector<int64_t> calls;
    size_t cancelAfter = SIZE_MAX;
};

// Stores the offset before it compares, so the call that cancels is recorded too. With cancelAfter
// at 1 the first call makes the size 1, 1 < 1 is false, and the caller is told to stop; the
// default SIZE_MAX is out of reach.
bool RecordProgress(int64_t done, void* user) {
    auto* progress = static_cast<Progress*>(user);
    progress->calls.push_back(done);
    return progress->calls.size() < progress->cancelAfter;
}

class FilePreallocate : public ::testing::Test {
protected:
    // Writes the content first and opens the file afterwards, as the mode asks for an existing
    // one. A failed open is a non-fatal failure here, so callers that go on to use the record
    // assert that it is not null.
    StreamRecord* OpenWith(uint32_t mode, const std::string& content = "") {
        testkit::WriteFile(m_path, content);
        StreamRecord* file = nullptr;
        EXPECT_TRUE(
            Open(m_path.c_str(), mode | OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING, 0, &file));
        return file;
    }
    // Measures allocated space, not length: st_blocks counts units of 512 bytes whatever block
    // size the file system uses. A failed stat gives -1, which fails a comparison with a positive
    // size.
    off_t SizeOnDisk() {
        struct stat st;
        return stat(m_path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
    }

    testkit::TempDir m_dir;
    // Built from m_dir, so it has to stay declared after it.
    std::string m_path = m_dir / "reserved";
    Progress m_progress;
};

TEST_F(FilePreallocate, SlowWayWritesClampedChunksAndReportsEach) {
    struct Case {
        int32_t chunkSize;
        int64_t size;
        std::vector<int64_t> calls;
    };
    // The first case writes three full chunks and a rest of 500000 bytes, and that last report is
    // the total size, not another multiple of the chunk.
    const Case cases[] = {
        {1000000, 3500000, {1000000, 2000000, 3000000, 3500000}},
        {500, 2500000, {1000000, 2000000, 2500000}},  // raised to the smallest chunk
        {200000000, 1500000, {1500000}},              // lowered to the largest, still one chunk here
    };
    for (const Case& c : cases) {
        StreamRecord* file = OpenWith(OPEN_MODE_PREALLOCATE_SLOW);
        ASSERT_NE(file, nullptr);
        PreallocateOptions options;
        options.m_size = c.size;
        options.m_chunkSize = c.chunkSize;
        options.m_progress = &RecordProgress;
        // Fresh for each case; the fixture's m_progress would carry offsets over from the case
        // before.
        Progress progress;
        options.m_user = &progress;
        EXPECT_TRUE(Preallocate(file, &options));
        EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_SLOW_DONE);
        EXPECT_EQ(progress.calls, c.calls) << c.chunkSize;
        EXPECT_EQ(GetFileInfo(file)->m_size, static_cast<uint64_t>(c.size));
        Close(file);
    }
}

TEST_F(FilePreallocate, SlowWayCutsLongerFilesAndStopsWhenCancelled) {
    StreamRecord* file = OpenWith(OPEN_MODE_PREALLOCATE_SLOW, std::string(5000, 'x'));
    ASSERT_NE(file, nullptr);
    PreallocateOptions options;
    options.m_size = 1000;
    EXPECT_TRUE(Preallocate(file, &options));
    EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_SLOW_DONE);
    EXPECT_EQ(GetFileInfo(file)->m_size, 1000u);
    Close(file);
    EXPECT_EQ(testkit::ReadFile(m_path), std::string(1000, 'x'));

    file = OpenWith(OPEN_MODE_PREALLOCATE_SLOW);
    options = PreallocateOptions();
    options.m_size = 3500000;
    options.m_progress = &RecordProgress;
    // The callback refuses at its first report, after 1000000 of 3500000 bytes. The file keeps
    // that chunk: it is neither completed nor cut back to empty.
    m_progress.cancelAfter = 1;
    options.m_user = &m_progress;
    EXPECT_FALSE(Preallocate(file, &options));
    EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_CANCELLED);
    EXPECT_EQ(CurrentCode(), 9);
    EXPECT_EQ(std::string(CurrentText()), "PreallocateSlow - canceled - " + m_path);
    EXPECT_EQ(m_progress.calls, std::vector<int64_t>{1000000});
    EXPECT_EQ(GetFileInfo(file)->m_size, 1000000u);
    Close(file);
}

TEST_F(FilePreallocate, FastWayAllocatesZeroedBlocks) {
    // Both ways are allowed, so the result code and the silent callback must show which one ran.
    // The three bytes already in the file have to survive.
    StreamRecord* file = OpenWith(OPEN_MODE_PREALLOCATE_FAST | OPEN_MODE_PREALLOCATE_SLOW, "abc");
    ASSERT_NE(file, nullptr);
    PreallocateOptions options;
    options.m_size = 8 << 20;
    options.m_progress = &RecordProgress;
    options.m_user = &m_progress;
    EXPECT_TRUE(Preallocate(file, &options));
    EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_FAST_DONE);
    EXPECT_TRUE(m_progress.calls.empty()) << "the slow way did not run";
    Close(file);
    // A sparse file would have the right length and read as zeros as well, so the allocated blocks
    // are checked separately from the content.
    EXPECT_GE(SizeOnDisk(), 8 << 20);
    std::string content = testkit::ReadFile(m_path);
    EXPECT_EQ(content, "abc" + std::string((8 << 20) - 3, '\0'));

    StreamRecord* plain = OpenWith(0);
    EXPECT_FALSE(Preallocate(plain, &options)) << "neither way was asked for";
    Close(plain);
}

TEST_F(FilePreallocate, OpenRequestsPreallocateFirst) {
    LayerRef stack;
    GetCurrentStack(&stack);
    // Neither the folder sub nor the file exists yet, so the request has to create both.
    std::string path = m_dir / "sub/opened";
    PreallocateOptions options;
    options.m_size = 2000000;
    Request open;
    open.m_op = OP_OPEN;
    open.m_path = path.c_str();
    open.m_flags = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_PREALLOCATE_SLOW;
    open.m_preallocate = &options;
    ASSERT_TRUE(Dispatch(stack, &open)) << CurrentText();
    EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_SLOW_DONE);
    EXPECT_EQ(GetFileInfo(open.m_file)->m_size, 2000000u);
    Close(open.m_file);

    // A cancelled preallocation makes the open fail.
    PreallocateOptions cancelled;
    cancelled.m_size = 4000000;
    cancelled.m_progress = &RecordProgress;
    m_progress.cancelAfter = 1;
    cancelled.m_user = &m_progress;
    Request again = open;
    // The copy still holds the record closed above. Clearing it keeps that stale pointer out of
    // the request and gives the null check after the failed dispatch its meaning.
    again.m_file = nullptr;
    again.m_preallocate = &cancelled;
    std::string other = m_dir / "other";
    again.m_path = other.c_str();
    EXPECT_FALSE(Dispatch(stack, &again));
    EXPECT_EQ(cancelled.m_result, PREALLOCATE_RESULT_CANCELLED);
    EXPECT_EQ(again.m_file, nullptr);
}

}  // namespace

namespace {

// A device that takes no allocation and no data: the fast way fails, the slow way then runs and fails.
TEST(FilePreallocateFallback, FastFailureFallsBackToTheSlowWay) {
    StreamRecord* file = nullptr;
    uint32_t mode =
        OPEN_MODE_WRITE | OPEN_MODE_EXISTING | OPEN_MODE_PREALLOCATE_FAST | OPEN_MODE_PREALLOCATE_SLOW;
    ASSERT_TRUE(Open("/dev/full", mode, 0, &file));
    PreallocateOptions options;
    options.m_size = 10;
    EXPECT_FALSE(Preallocate(file, &options));
    // The result still names the fast way although the slow way ran last, while the current error
    // belongs to the slow way. Both have to be read to see the whole course.
    EXPECT_EQ(options.m_result, PREALLOCATE_RESULT_FAST_FAILED);
    EXPECT_EQ(CurrentCode(), 9);
    EXPECT_EQ(std::string(CurrentText()), "PreallocateSlow - filewrite - /dev/full");
    // The slow way's error is the current one, so the fast way's has to be looked for along the
    // list. rfind with position 0 matches only at the start of a message.
    const Quillmar::Error::ErrorRecord* older = Quillmar::Error::GetRecords();
    bool fastReported = false;
    for (; older; older = older->m_next) {
        fastReported |=
            std::string(older->m_message).rfind("PreallocateFast/Win - ", 0) == 0 && older->m_code == 7;
    }
    EXPECT_TRUE(fastReported);
    Close(file);
}

}  // namespace
