/*
 * Runs the layered file API against real files in temporary folders. A call such as Open, or a
 * Request filled in by hand, goes to the top layer of the current stack, and a layer either
 * answers it or passes it to the one below. A failing call leaves a code and a text that the tests
 * read right after it, before another request can replace them. The stack is shared by all threads
 * and outlives a single test, so tests that push a layer pop it again from the top down. The later
 * tests cover what Shutdown reports and what may be opened while a ConfinedFolder holds a folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "base/File.h"
#include "base/Thread.h"
#include "platform/confined_folder.h"
#include "testkit/testkit.h"

namespace {

using namespace Quillmar::File;
using filetest::CurrentCode;
using filetest::CurrentText;

// The test framework builds a new fixture object for each test, so m_dir is a new folder each time
// and tests can reuse names such as "a" or "shared".
class FileApi : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) { return m_dir / name; }
    void Put(const std::string& name, const std::string& data) { testkit::WriteFile(PathOf(name), data); }
    std::string Get(const std::string& name) { return testkit::ReadFile(PathOf(name)); }
    // Returns -1 for a path that cannot be examined, which keeps a missing file apart from an
    // empty one with size 0. It uses stat, so a link reports the size of its target.
    static off_t SizeOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // A failed open is recorded with EXPECT, so the test goes on and gets the null pointer set
    // here. Callers have to check for null before they use the record.
    StreamRecord* OpenOrFail(const std::string& path, uint32_t mode) {
        StreamRecord* file = nullptr;
        EXPECT_TRUE(Open(path.c_str(), mode, 0, &file)) << path << ": " << CurrentText();
        return file;
    }

    testkit::TempDir m_dir;
};

TEST_F(FileApi, FirstRequestBuildsOsLayerOverNullLayer) {
    EXPECT_EQ(GetFileType(nullptr), FILE_TYPE_NONE);
    EXPECT_EQ(GetFileType(m_dir.Path().c_str()), FILE_TYPE_DIRECTORY);
    LayerRef stack;
    GetCurrentStack(&stack);
    ASSERT_TRUE(stack);
    // m_source is the address of the table a layer was made from, so comparing addresses tells
    // which layer this is. The order from the top is the OS layer, then the null layer, then
    // nothing.
    EXPECT_EQ(stack.Get()->m_source, &FileStack_Win32);
    ASSERT_TRUE(stack.Get()->m_next);
    EXPECT_EQ(stack.Get()->m_next.Get()->m_source, &FileStack_Null);
    EXPECT_FALSE(stack.Get()->m_next.Get()->m_next);

    // The null layer alone: every slot fails, Shutdown succeeds.
    Request request;
    // Dispatch starts at the layer it is given, so passing m_next skips the OS layer and asks the
    // null layer alone.
    request.m_op = OP_GET_ATTRIBUTES;
    EXPECT_FALSE(Dispatch(stack.Get()->m_next, &request));
    request.m_op = OP_SHUTDOWN;
    EXPECT_TRUE(Dispatch(stack.Get()->m_next, &request));
}

// A layer with one slot filled; every other request passes on to the layers below.
LayerTable OneSlotLayer(uint32_t op, LayerSlot slot) {
    LayerTable table{};
    // The op divided by 4 is the index of its slot. The braces above leave the other slots empty,
    // and an empty slot makes the request pass on.
    table.m_slots[op / 4] = slot;
    return table;
}

// Forwards what it gets and counts what passes.
std::atomic<int> g_forwarded{0};
// Forwards to its own m_next; going back to the current stack would reach this layer again without
// end. The counter is atomic because the concurrency test sends requests through here from four
// threads at once.
bool CountingForward(LayerRef* self, Request* request) {
    ++g_forwarded;
    return Dispatch(self->Get()->m_next, request);
}
const LayerTable kCountingLayer = OneSlotLayer(OP_GET_ATTRIBUTES, &CountingForward);

TEST_F(FileApi, PushedLayersForwardAndStreamingLayerIsSkippedBelow) {
    PushLayer(&kCountingLayer);
    PushLayer(&FileStack_Streaming);
    // The count is reset after both pushes, so it covers just the one request below. That request
    // enters at the streaming layer, passes through the counting layer once and is answered by the
    // OS layer.
    g_forwarded = 0;
    EXPECT_EQ(GetFileType(m_dir.Path().c_str()), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(g_forwarded, 1);

    LayerRef below;
    GetStackBelowStreaming(&below);
    EXPECT_EQ(below.Get()->m_source, &kCountingLayer);
    LayerRef streaming;
    LayerRef current;
    GetCurrentStack(&current);
    // The streaming layer was pushed last, so the one found must be the top of the stack itself.
    FindStreamingLayer(&streaming, current);
    EXPECT_EQ(streaming.Get(), current.Get());

    // Only the top layer can be popped, and a pop that names another layer fails. The two layers
    // therefore have to leave in the reverse order of their pushes.
    EXPECT_FALSE(PopLayer(&kCountingLayer));  // not on top
    EXPECT_TRUE(PopLayer(&FileStack_Streaming));
    EXPECT_TRUE(PopLayer(&kCountingLayer));
    // With no streaming layer in the stack, the part below it is the whole stack, so both calls
    // must give the same layer.
    GetStackBelowStreaming(&below);
    GetCurrentStack(&current);
    EXPECT_EQ(below.Get(), current.Get());
    EXPECT_EQ(current.Get()->m_source, &FileStack_Win32);
}

TEST_F(FileApi, OpenModesMapToCreationRules) {
    struct Case {
        const char* name;
        bool exists;
        uint32_t mode;
        bool opens;
        off_t sizeAfter;  // -1: the file does not exist afterwards
    };
    // The size afterwards tells what happened to "hello": 5 means it was kept, 0 that the file was
    // emptied or newly made, and -1 that no file was made. Create-new wins over truncate, so an
    // existing file is refused with its 5 bytes intact. Without create-new or existing-only, a
    // missing file is made.
    const Case cases[] = {
        {"create-new on existing", true, OPEN_MODE_WRITE | OPEN_MODE_TRUNCATE | OPEN_MODE_CREATE_NEW, false,
         5},
        {"create-new alone on existing", true, OPEN_MODE_WRITE | OPEN_MODE_CREATE_NEW, false, 5},
        {"create-new on missing", false, OPEN_MODE_WRITE | OPEN_MODE_CREATE_NEW, true, 0},
        {"truncate", true, OPEN_MODE_WRITE | OPEN_MODE_TRUNCATE, true, 0},
        {"create always", true, OPEN_MODE_WRITE | OPEN_MODE_CREATE, true, 0},
        {"open existing", true, OPEN_MODE_READ | OPEN_MODE_EXISTING, true, 5},
        {"open existing on missing", false, OPEN_MODE_READ | OPEN_MODE_EXISTING, false, -1},
        {"open always on missing", false, OPEN_MODE_READ | OPEN_MODE_WRITE, true, 0},
        {"open always keeps content", true, OPEN_MODE_READ | OPEN_MODE_WRITE, true, 5},
        {"write-through", true, OPEN_MODE_WRITE | OPEN_MODE_WRITE_THROUGH | OPEN_MODE_EXISTING, true, 5},
    };
    for (const Case& c : cases) {
        std::string path = PathOf("mode-file");
        // Clears what the last case left, so that a case for a missing file really starts without
        // one. On the first round there is nothing to remove, and the failure does not matter.
        unlink(path.c_str());
        if (c.exists) Put("mode-file", "hello");
        StreamRecord* file = nullptr;
        bool opened = Open(path.c_str(), c.mode, 0, &file);
        EXPECT_EQ(opened, c.opens) << c.name;
        if (opened) {
            EXPECT_STREQ(file->m_path, path.c_str());
            EXPECT_EQ(file->m_mode, c.mode);
            Close(file);
        } else {
            EXPECT_EQ(file, nullptr) << c.name;
            EXPECT_EQ(CurrentCode(), 4) << c.name;
            // rfind from position 0 matches only at the start, so this checks a prefix. The OS
            // error number follows the bracket and is left open here, because it differs between
            // the cases.
            EXPECT_EQ(std::string(CurrentText()).rfind("Win32 Open (", 0), 0u) << CurrentText();
            EXPECT_NE(std::string(CurrentText()).find("'" + path + "'"), std::string::npos) << CurrentText();
        }
        EXPECT_EQ(SizeOf(path), c.sizeAfter) << c.name;
    }
    StreamRecord* file = nullptr;
    EXPECT_FALSE(Open(m_dir.Path().c_str(), OPEN_MODE_READ, 0, &file)) << "a folder is not a file";
    EXPECT_EQ(CurrentCode(), 4);
}

// Under umask 000 (and 077) what the layer makes is 0644 and 0755; a file that was there keeps its mode.
TEST_F(FileApi, CreatedModesDoNotFollowTheUmask) {
    for (const unsigned mask : {0000u, 0077u}) {
        // With a mask of 0077 a file created as 0644 would come out as 0600, and with 0000 a wider
        // request would stay wide. Expecting the same modes under both masks catches either
        // mistake.
        testkit::ScopedUmask umask(mask);
        // A new folder for each mask, so that made.log is missing again when the second round
        // starts.
        testkit::TempDir dir;
        const std::string made = dir / "made.log", kept = dir / "kept.log";
        testkit::WriteFile(kept, "x");
        ASSERT_EQ(chmod(kept.c_str(), 0666), 0);
        for (const std::string& path : {made, kept}) {
            // The first mode empties a file that is there and the second keeps its content.
            // Neither may change the 0666 of kept.log.
            for (const uint32_t mode :
                 {OPEN_MODE_WRITE | OPEN_MODE_CREATE, OPEN_MODE_READ | OPEN_MODE_WRITE}) {
                StreamRecord* file = OpenOrFail(path, mode | OPEN_MODE_SHARE_READ);
                if (file) Close(file);
            }
        }
        // This also makes the folder "a" on the way, whose mode is checked below together with
        // that of the last folder.
        ASSERT_TRUE(CreateDirectory((dir / "a/b").c_str(), false));
        ASSERT_TRUE(CreateDirectory((dir / "shared").c_str(), true));
        EXPECT_EQ(testkit::ModeOf(made), 0644) << mask;
        EXPECT_EQ(testkit::ModeOf(kept), 0666) << mask;
        for (const char* folder : {"a", "a/b", "shared"})
            EXPECT_EQ(testkit::ModeOf(dir / folder), 0755) << folder;
    }
}

TEST_F(FileApi, AppendPositionsAtTheEnd) {
    Put("log", "0123456789");
    StreamRecord* file = OpenOrFail(PathOf("log"), OPEN_MODE_WRITE | OPEN_MODE_APPEND | OPEN_MODE_EXISTING);
    ASSERT_NE(file, nullptr);
    Request position;
    position.m_op = OP_GET_POSITION;
    position.m_file = file;
    LayerRef stack;
    GetCurrentStack(&stack);
    ASSERT_TRUE(Dispatch(stack, &position));
    // The result comes back in m_value. The file holds ten bytes, so an append open must stand at
    // offset 10, and the write that follows lands there without a call to SetPosition.
    EXPECT_EQ(position.m_value, 10);

    char tail[] = "ab";
    Request write;
    write.m_op = OP_WRITE;
    write.m_file = file;
    write.m_buffer = tail;
    write.m_size = 2;
    ASSERT_TRUE(Dispatch(stack, &write));
    EXPECT_EQ(write.m_size, 2u);
    Close(file);
    EXPECT_EQ(Get("log"), "0123456789ab");

    // Sequential reads go on from the position and end quietly at the end of the file.
    file = OpenOrFail(PathOf("log"), OPEN_MODE_READ | OPEN_MODE_EXISTING);
    // The file now has twelve bytes, so from offset 8 only four are left. The read asks for eight
    // and reports the four it got in m_size.
    ASSERT_TRUE(SetPosition(file, 0, 8));
    char buffer[8] = {};
    Request read;
    read.m_op = OP_READ;
    read.m_file = file;
    read.m_buffer = buffer;
    read.m_size = sizeof buffer;
    ASSERT_TRUE(Dispatch(stack, &read));
    EXPECT_EQ(std::string(buffer, read.m_size), "89ab");
    // m_size is the wanted count going in and the count done coming out. The last read left 4 in
    // it, so it is set anew before the request is used again.
    read.m_size = sizeof buffer;
    ASSERT_TRUE(Dispatch(stack, &read));
    EXPECT_EQ(read.m_size, 0u);
    Close(file);
}

TEST_F(FileApi, SharingRefusesOpensThatWouldIntrude) {
    const uint32_t lockFile = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_TRUNCATE;  // shares nothing
    const uint32_t reader = OPEN_MODE_READ | OPEN_MODE_SHARE_READ | OPEN_MODE_EXISTING;
    const uint32_t sharedWriter =
        OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_SHARE_READ | OPEN_MODE_SHARE_WRITE;
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t second;
        bool secondOpens;
    };
    // Two opens fit together only if each one shares what the other does. The reader shares
    // reading alone, so two readers get along, but the lock file's writing shuts it out whichever
    // of them comes first. The sharing writers allow both and can be open together.
    const Case cases[] = {
        {"a held lock file", lockFile, lockFile, false},
        {"a reader beside a lock file", lockFile, reader, false},
        {"a truncating open beside a reader", reader, lockFile, false},
        {"two readers", reader, reader, true},
        {"two sharing writers", sharedWriter, sharedWriter, true},
    };
    for (const Case& c : cases) {
        Put("shared", "content");
        StreamRecord* first = OpenOrFail(PathOf("shared"), c.first);
        StreamRecord* second = nullptr;
        EXPECT_EQ(Open(PathOf("shared").c_str(), c.second, 0, &second), c.secondOpens) << c.name;
        if (!c.secondOpens) {
            EXPECT_EQ(CurrentCode(), 4) << c.name;
        }
        if (second) Close(second);
        if (first) Close(first);
        // When the first open truncates, the file is already empty for a good reason. The content
        // can be checked only in the cases where just the second open, or neither, would have
        // emptied it.
        if (!(c.first & OPEN_MODE_TRUNCATE)) {
            EXPECT_EQ(Get("shared"), "content") << "a refused open truncates nothing: " << c.name;
        }
    }
    // This mode shares nothing, so it would be refused if a handle from the cases above were still
    // open.
    StreamRecord* again = OpenOrFail(PathOf("shared"), lockFile);
    EXPECT_NE(again, nullptr) << "closing releases the file";
    Close(again);
}

TEST_F(FileApi, ReadsAtAndBeyondTheEnd) {
    Put("data", "abcdef");
    StreamRecord* file = OpenOrFail(PathOf("data"), OPEN_MODE_READ | OPEN_MODE_EXISTING);
    ASSERT_NE(file, nullptr);
    char buffer[16];

    // The count is both input and output. The file has six bytes, so four bytes asked for at
    // offset 4 give two. ReadAtEx accepts that, while ReadAt demands the full number.
    uint32_t count = 4;
    EXPECT_TRUE(ReadAtEx(file, buffer, 4, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_FALSE(ReadAt(file, buffer, 4, 4)) << "a short read is not a whole read";

    count = 4;
    EXPECT_TRUE(ReadAtEx(file, buffer, 6, &count)) << "a read exactly at the end succeeds";
    EXPECT_EQ(count, 0u);
    // The successful read of nothing still records code 7 and an end-of-file text. A caller sees
    // the end from the count of 0; one byte further on, the read fails with code 5 instead.
    EXPECT_EQ(CurrentCode(), 7);
    EXPECT_EQ(std::string(CurrentText()), "Win32 Read - End of File - " + PathOf("data"));

    count = 4;
    EXPECT_FALSE(ReadAtEx(file, buffer, 7, &count)) << "a read beyond the end fails";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CurrentCode(), 5);
    EXPECT_EQ(std::string(CurrentText()).rfind("Win32 Read (", 0), 0u);

    Close(file);
}

TEST_F(FileApi, WriteToAFullDeviceIsDiskFull) {
    // On Linux a write to /dev/full fails with ENOSPC, so this reaches the disk-full path without
    // filling a real disk.
    StreamRecord* file = OpenOrFail("/dev/full", OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
    ASSERT_NE(file, nullptr);
    char data[64] = {};
    EXPECT_FALSE(WriteAt(file, data, 0, sizeof data));
    EXPECT_EQ(CurrentCode(), 11);
    // The number in brackets is the errno value of the failed write, followed by the path as it
    // was opened.
    EXPECT_EQ(std::string(CurrentText()), "Win32 Write (" + std::to_string(ENOSPC) + ") - /dev/full");
    Close(file);
}

TEST_F(FileApi, SetSizeBeyondASmallVolumeIsDiskFull) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string mountPoint = PathOf("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    testkit::CommandResult mounted =
        testkit::Run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mountPoint});
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.output;
    StreamRecord* file = OpenOrFail(mountPoint + "/big", OPEN_MODE_READ | OPEN_MODE_WRITE);
    // An if rather than an ASSERT, because an early return would skip the umount at the end of the
    // test.
    if (file) {
        // Asks for 64 MiB on a volume of 1 MiB. Growing the file by a hole would succeed here, so
        // the refusal shows that SetSize wants real space for a file that is not sparse.
        EXPECT_FALSE(SetSize(file, 64ull << 20));
        EXPECT_EQ(CurrentCode(), 11);
        EXPECT_TRUE(SetSize(file, 4096)) << "a size that fits still works";
        EXPECT_EQ(GetFileInfo(file)->m_size, 4096u);
        // The file has to be closed before the umount, since a volume with an open file is busy.
        Close(file);
    }
    testkit::Run({"umount", mountPoint});
}

TEST_F(FileApi, SparseFilesKeepTrueSixtyFourBitSizes) {
    StreamRecord* file = OpenOrFail(PathOf("huge"), OPEN_MODE_READ | OPEN_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    // Marked sparse before it grows, so that its size need not be backed by blocks. The false
    // leaves the content as it is.
    ASSERT_TRUE(SetSparse(file, false));
    // 5 GiB does not fit in 32 bits; a size cut to 32 bits would come back as 1 GiB.
    const uint64_t size = 5ull << 30;
    ASSERT_TRUE(SetSize(file, size)) << CurrentText();
    const char tail[] = "tail";
    ASSERT_TRUE(WriteAt(file, tail, size - 4, 4));
    const FileInfo* info = GetFileInfo(file);
    EXPECT_EQ(info->m_size, size);
    // Only the four bytes at the far end were written, so the file must take up less than 1 MiB of
    // disk in spite of its size.
    EXPECT_LT(info->m_sizeOnDisk, 1ull << 20);
    char back[4];
    ASSERT_TRUE(ReadAt(file, back, size - 4, 4));
    EXPECT_EQ(std::string(back, 4), "tail");
    FileInfo byPath;
    ASSERT_TRUE(GetFileInfo(PathOf("huge").c_str(), &byPath));
    EXPECT_EQ(byPath.m_size, size);
    EXPECT_EQ(byPath.m_path, nullptr);
    Close(file);
}

TEST_F(FileApi, ZeroRangeReleasesBlocksOfSparseFilesOnly) {
    std::string block(1 << 20, 'x');
    Put("sparse", block);
    Put("plain", block);
    StreamRecord* sparse =
        OpenOrFail(PathOf("sparse"), OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
    StreamRecord* plain = OpenOrFail(PathOf("plain"), OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
    ASSERT_TRUE(sparse && plain);
    LayerRef stack;
    GetCurrentStack(&stack);
    Request zero;
    zero.m_op = OP_ZERO_RANGE;
    zero.m_value = 0;
    // Half of the 1 MiB block, counted from offset 0, which is given in m_value.
    zero.m_length = 1 << 19;

    uint64_t plainBlocks = GetFileInfo(plain)->m_sizeOnDisk;
    // The same request serves both files, and only m_file changes. The plain file comes first and
    // must keep both its blocks and its content.
    zero.m_file = plain;
    EXPECT_FALSE(Dispatch(stack, &zero)) << "a file that is not sparse is left alone";
    EXPECT_EQ(GetFileInfo(plain)->m_sizeOnDisk, plainBlocks);
    EXPECT_EQ(Get("plain"), block);

    uint64_t before = GetFileInfo(sparse)->m_sizeOnDisk;
    ASSERT_TRUE(SetSparse(sparse, false));
    zero.m_file = sparse;
    ASSERT_TRUE(Dispatch(stack, &zero));
    const FileInfo* after = GetFileInfo(sparse);
    // Blocks must really be given back, not just overwritten with zeros, while the size stays at 1
    // MiB. The second half must still be all x.
    EXPECT_LT(after->m_sizeOnDisk, before);
    EXPECT_EQ(after->m_size, block.size());
    std::string content = Get("sparse");
    EXPECT_EQ(content, std::string(1 << 19, '\0') + std::string(1 << 19, 'x'));

    // With true, the call also clears the whole file: the x half left by the range request turns
    // to zeros and the size stays the same.
    ASSERT_TRUE(SetSparse(sparse, true));
    EXPECT_EQ(Get("sparse"), std::string(1 << 20, '\0'));
    EXPECT_EQ(GetFileInfo(sparse)->m_size, block.size());
    Close(sparse);
    Close(plain);
}

TEST_F(FileApi, RecursiveCreateAndRemoveStayInsideTheTree) {
    ASSERT_TRUE(CreateDirectory(PathOf("a").c_str(), false));
    // A backslash separates folders just as a slash does, so this path has two folders still to be
    // made below "a".
    ASSERT_TRUE(CreateDirectory(PathOf("a/b\\c").c_str(), false)) << "creates b and then c";
    EXPECT_EQ(GetFileType(PathOf("a/b/c").c_str()), FILE_TYPE_DIRECTORY);
    ASSERT_TRUE(CreateDirectory(PathOf("a/b/c").c_str(), false)) << "an existing folder is fine";

    Put("a/b/c/file", "x");
    Put("outside", "keep me");
    ASSERT_EQ(mkdir(PathOf("outdir").c_str(), 0755), 0);
    Put("outdir/precious", "keep me too");
    // Both links sit inside the tree and lead out of it. Removal has to delete the links
    // themselves and must not descend into the folder behind the second one.
    ASSERT_EQ(symlink(PathOf("outside").c_str(), PathOf("a/b/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("outdir").c_str(), PathOf("a/link-to-dir").c_str()), 0);

    Request remove;
    remove.m_op = OP_REMOVE_DIRECTORY;
    remove.m_path = PathOf("a").c_str();
    remove.m_recursive = true;
    LayerRef stack;
    GetCurrentStack(&stack);
    std::string rootPath = PathOf("a");
    remove.m_path = rootPath.c_str();
    EXPECT_TRUE(Dispatch(stack, &remove));
    EXPECT_EQ(GetFileType(rootPath.c_str()), FILE_TYPE_NONE);
    EXPECT_EQ(Get("outside"), "keep me");
    EXPECT_EQ(Get("outdir/precious"), "keep me too");

    // A link to a folder as the root itself is not a tree to empty.
    ASSERT_EQ(symlink(PathOf("outdir").c_str(), PathOf("root-link").c_str()), 0);
    std::string linkPath = PathOf("root-link");
    remove.m_path = linkPath.c_str();
    EXPECT_FALSE(Dispatch(stack, &remove));
    EXPECT_EQ(Get("outdir/precious"), "keep me too");
}

TEST_F(FileApi, RecursiveCreateThroughAFileFailsAndReadOnlyFilesStopRemoval) {
    ASSERT_TRUE(CreateDirectory(PathOf("t").c_str(), false));
    Put("t/plainfile", "x");
    // The parent is a plain file, so no folder can be made below it. The call fails and leaves the
    // file in the way as it is.
    EXPECT_FALSE(CreateDirectory(PathOf("t/plainfile/c").c_str(), false));
    EXPECT_EQ(CurrentCode(), 8);

    ASSERT_TRUE(CreateDirectory(PathOf("t/sub").c_str(), false));
    Put("t/sub/locked", "x");
    Put("t/sub/free", "x");
    // Mode 0444 has no write bit and counts as read-only. POSIX would let the file be unlinked
    // anyway, as that depends on the folder's mode, so the refusal is a rule of the layer.
    ASSERT_EQ(chmod(PathOf("t/sub/locked").c_str(), 0444), 0);
    Request remove;
    remove.m_op = OP_REMOVE_DIRECTORY;
    std::string root = PathOf("t");
    remove.m_path = root.c_str();
    remove.m_recursive = true;
    LayerRef stack;
    GetCurrentStack(&stack);
    EXPECT_FALSE(Dispatch(stack, &remove));
    EXPECT_EQ(GetFileType(PathOf("t/sub/locked").c_str()), FILE_TYPE_FILE);
    // The removal goes on past the file it refuses. What remains is the locked file and the
    // folders above it, and the request still reports failure.
    EXPECT_EQ(GetFileType(PathOf("t/sub/free").c_str()), FILE_TYPE_NONE) << "removed what it could";
    EXPECT_EQ(GetFileType(PathOf("t/plainfile").c_str()), FILE_TYPE_NONE);

    // Clearing the read-only state is enough for the same request to finish the job on its second
    // run.
    EXPECT_TRUE(SetNormalAttributes(PathOf("t/sub/locked").c_str()));
    EXPECT_TRUE(Dispatch(stack, &remove));
    EXPECT_EQ(GetFileType(root.c_str()), FILE_TYPE_NONE);
}

TEST_F(FileApi, SharedAccessFoldersAreNeverWorldWritable) {
    // With an empty umask the modes below depend on the layer alone. The old mask is put back
    // before the ASSERT, which could otherwise leave the test with the mask still at 0.
    mode_t old = umask(0);
    bool made = CreateDirectory(PathOf("shared/inner").c_str(), true);
    umask(old);
    ASSERT_TRUE(made);
    for (const char* name : {"shared", "shared/inner"}) {
        struct stat st;
        ASSERT_EQ(stat(PathOf(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
}

TEST_F(FileApi, CreateParentDirectory) {
    // A name without a folder part has no parent to make, so the call succeeds and creates
    // nothing.
    EXPECT_TRUE(CreateParentDirectory("bare-name"));
    EXPECT_EQ(GetFileType("bare-name"), FILE_TYPE_NONE);
    // Makes both p and q but not file.txt. The repeated call at the end finds the folders there
    // and succeeds too.
    EXPECT_TRUE(CreateParentDirectory(PathOf("p/q/file.txt").c_str()));
    EXPECT_EQ(GetFileType(PathOf("p/q").c_str()), FILE_TYPE_DIRECTORY);
    EXPECT_TRUE(CreateParentDirectory(PathOf("p/q/file.txt").c_str()));
}

// Sends a copy request to the current stack, so layers pushed by a test take part in it. With
// overwrite false, an existing target makes the copy fail.
bool CopyRequest(const std::string& from, const std::string& to, bool overwrite) {
    Request copy;
    copy.m_op = OP_COPY;
    copy.m_path = from.c_str();
    copy.m_destination = to.c_str();
    copy.m_overwrite = overwrite;
    LayerRef stack;
    GetCurrentStack(&stack);
    return Dispatch(stack, &copy);
}

// Reads of the source answer "nothing there" as for a file that shrank while being copied.
bool ShrunkRead(LayerRef* self, Request* request) {
    // Only reads from a file with this word in its path are answered here, and others go on to the
    // layers below. The target is called "shrunk-copy", which does not contain the word.
    if (std::strstr(request->m_file->m_path, "shrinking")) {
        request->m_size = 0;
        return true;
    }
    return Dispatch(self->Get()->m_next, request);
}
const LayerTable kShrinkingLayer = OneSlotLayer(OP_READ_AT, &ShrunkRead);

TEST_F(FileApi, CopyCasesAndASourceThatEndsEarly) {
    // The extra 17 bytes leave a short piece at the end when the data is copied in large round
    // blocks.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so pieces that are lost
    // or swapped are more likely to show than with one repeated byte.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    Put("src", content);
    Put("empty", "");
    EXPECT_TRUE(CopyRequest(PathOf("src"), PathOf("dst"), false));
    EXPECT_EQ(Get("dst"), content);
    EXPECT_TRUE(CopyRequest(PathOf("empty"), PathOf("empty-copy"), false));
    EXPECT_EQ(SizeOf(PathOf("empty-copy")), 0);

    EXPECT_FALSE(CopyRequest(PathOf("empty"), PathOf("dst"), false)) << "no overwrite";
    EXPECT_EQ(CurrentCode(), 4);
    EXPECT_EQ(Get("dst"), content);
    // The target held over 3 MiB and the source is empty, so a size of 0 shows that overwriting
    // leaves nothing of the old content behind.
    EXPECT_TRUE(CopyRequest(PathOf("empty"), PathOf("dst"), true));
    EXPECT_EQ(SizeOf(PathOf("dst")), 0);
    EXPECT_FALSE(CopyRequest(PathOf("missing"), PathOf("x"), true));
    EXPECT_EQ(CurrentCode(), 2);

    Put("shrinking", content);
    PushLayer(&kShrinkingLayer);
    // The source is reported with its full size, but the first read already returns nothing. The
    // copy must take this for a failure, not for a finished short file.
    bool copied = CopyRequest(PathOf("shrinking"), PathOf("shrunk-copy"), true);
    PopLayer(&kShrinkingLayer);
    EXPECT_FALSE(copied);
    EXPECT_EQ(SizeOf(PathOf("shrunk-copy")), -1) << "the partial target is deleted";
}

TEST_F(FileApi, MoveKeepsAnExistingTargetAndReadOnlyIsAnAttribute) {
    Put("from", "moved");
    Put("taken", "kept");
    LayerRef stack;
    GetCurrentStack(&stack);
    auto move = [&](const std::string& from, const std::string& to) {
        Request request;
        request.m_op = OP_MOVE;
        request.m_path = from.c_str();
        request.m_destination = to.c_str();
        return Dispatch(stack, &request);
    };
    // A plain rename would replace the target without asking, so the refusal has to come from the
    // layer.
    EXPECT_FALSE(move(PathOf("from"), PathOf("taken")));
    EXPECT_EQ(Get("taken"), "kept");
    EXPECT_TRUE(move(PathOf("from"), PathOf("free")));
    EXPECT_EQ(Get("free"), "moved");

    Request readOnly;
    readOnly.m_op = OP_IS_READ_ONLY;
    std::string path = PathOf("free");
    readOnly.m_path = path.c_str();
    EXPECT_FALSE(Dispatch(stack, &readOnly));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // The answer is the return value of Dispatch itself. False can mean either a writable file or
    // a failed request, and only the code 8 set for the missing path below tells the two apart.
    EXPECT_TRUE(Dispatch(stack, &readOnly));
    std::string missing = PathOf("missing");
    readOnly.m_path = missing.c_str();
    EXPECT_FALSE(Dispatch(stack, &readOnly));
    EXPECT_EQ(CurrentCode(), 8);
}

TEST_F(FileApi, PathRules) {
    struct RootCase {
        const char* path;
        uint32_t length;
    };
    // The root includes the separator after it: "//srv/share/" makes 12. For "//srv" that
    // separator is counted though it is not there, so the result is 6 for a string of 5
    // characters.
    for (const RootCase& c : {RootCase{"C:", 2},
                              {"C:/x", 3},
                              {"C:\\x", 3},
                              {"//srv/share/dir", 12},
                              {"//srv", 6},
                              {"//server/share/", 15},
                              {"dir/file", 0},
                              {"", 0}}) {
        EXPECT_EQ(GetRootLengthWindows(c.path), c.length) << c.path;
    }
    struct AbsoluteCase {
        const char* path;
        bool absolute;
    };
    // A root alone does not count as absolute: "C:/" and "//" fail, while "C:/a" and "//a" pass. A
    // single leading slash or a drive without a separator is not enough either.
    for (const AbsoluteCase& c : {AbsoluteCase{"C:/a", true},
                                  {"C:/", false},
                                  {"C:", false},
                                  {"//a", true},
                                  {"\\/a", true},
                                  {"//", false},
                                  {"/a", false},
                                  {"a:b", false}}) {
        EXPECT_EQ(IsAbsolutePathWindows(c.path), c.absolute) << c.path;
    }
    // The OS layer answers with POSIX rules.
    EXPECT_TRUE(IsAbsolutePath("/a"));
    EXPECT_FALSE(IsAbsolutePath("a/b"));
    EXPECT_EQ(GetRootLength("/usr"), 1u);
    EXPECT_EQ(GetRootLength("usr"), 0u);

    char full[kMaxPath];
    // The single dot goes, "b" and the ".." after it cancel out, the backslash becomes a slash,
    // and the slash at the end stays. A ".." directly below the root, as in the next call, remains
    // at the root.
    ASSERT_TRUE(MakeAbsolutePath("/a/./b/../c\\d/", full, sizeof full));
    EXPECT_STREQ(full, "/a/c/d/");
    ASSERT_TRUE(MakeAbsolutePath("/..", full, sizeof full));
    EXPECT_STREQ(full, "/");
    char cwd[kMaxPath];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    ASSERT_TRUE(MakeAbsolutePath("x/y", full, sizeof full));
    EXPECT_EQ(std::string(full), std::string(cwd) + "/x/y");
    char tiny[4];
    // The path needs 8 bytes with its terminator and the buffer has 4. The call fails instead of
    // returning a cut path.
    EXPECT_FALSE(MakeAbsolutePath("/abcdef", tiny, sizeof tiny));
    EXPECT_FALSE(MakeAbsolutePath(nullptr, full, sizeof full));
}

struct Visit {
    std::vector<std::string> names;
};
// m_user is the pointer handed to the enumeration, so this callback works only for callers that
// pass a Visit. The prefix records whether the entry was a folder.
bool RecordVisit(const DirEntry& entry) {
    static_cast<Visit*>(entry.m_user)
        ->names.push_back(std::string(entry.m_isDirectory ? "dir:" : "file:") + entry.m_name);
    return true;
}

TEST_F(FileApi, ForEachFileVisitsFilesBeforeFolders) {
    for (const char* dir : {"x", "y"}) ASSERT_EQ(mkdir(PathOf(dir).c_str(), 0755), 0);
    Put("a", "");
    Put("b", "");
    Visit visit;
    LayerRef stack;
    GetCurrentStack(&stack);
    ASSERT_TRUE(ForEachFile<&RecordVisit>(stack, m_dir.Path().c_str(), &visit));
    ASSERT_EQ(visit.names.size(), 4u);
    // The file system fixes no order among the files or among the folders, so each half is sorted
    // by itself. Sorting the whole list would put "dir:" before "file:" and hide the order under
    // test.
    std::sort(visit.names.begin(), visit.names.begin() + 2);
    std::sort(visit.names.begin() + 2, visit.names.end());
    EXPECT_EQ(visit.names, (std::vector<std::string>{"file:a", "file:b", "dir:x", "dir:y"}));
    EXPECT_FALSE(EnumerateDirectory(PathOf("none").c_str(), &visit, &RecordVisit, false));
    EXPECT_EQ(CurrentCode(), 8);
}

TEST_F(FileApi, InfoTimesAndAttributes) {
    Put("f", "12345");
    StreamRecord* file = OpenOrFail(PathOf("f"), OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
    ASSERT_NE(file, nullptr);
    const int64_t when = 600000000123456700;  // 2019-01-05, in nanoseconds since 2000
    ASSERT_TRUE(SetLastWriteTime(file, when));
    FileInfo info;
    ASSERT_TRUE(GetFileInfo(PathOf("f").c_str(), &info));
    EXPECT_EQ(info.m_lastWriteTime, when);
    EXPECT_EQ(info.m_size, 5u);
    EXPECT_EQ(info.m_type, FILE_TYPE_FILE);
    EXPECT_TRUE(info.m_isNormal);
    struct stat st;
    ASSERT_EQ(stat(PathOf("f").c_str(), &st), 0);
    // The file system counts seconds from 1970 and the API from 2000. The 946684800 seconds
    // between them are added here.
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800 + 600000000);

    // A time that cannot be set (no open file) fails before the attributes are touched.
    ASSERT_EQ(chmod(PathOf("f").c_str(), 0444), 0);
    Request set;
    set.m_op = OP_SET_FILE_INFO;
    std::string path = PathOf("f");
    set.m_path = path.c_str();
    // m_info points into the request's own storage, and m_setMask names the fields of it that are
    // to be applied. Here both the attributes and the time are asked for, with a path but no open
    // file.
    set.m_info = &set.m_infoStorage;
    set.m_infoStorage.m_attributes = ATTRIBUTE_NORMAL;
    set.m_setMask = kSetAttributes | kSetLastWriteTime;
    LayerRef stack;
    GetCurrentStack(&stack);
    EXPECT_FALSE(Dispatch(stack, &set));
    EXPECT_EQ(CurrentCode(), 8);
    ASSERT_TRUE(GetFileInfo(path.c_str(), &info));
    EXPECT_TRUE(info.m_attributes & ATTRIBUTE_READONLY);

    ASSERT_TRUE(SetNormalAttributes(path.c_str()));
    ASSERT_TRUE(GetFileInfo(path.c_str(), &info));
    EXPECT_FALSE(info.m_attributes & ATTRIBUTE_READONLY);
    Close(file);

    // Information of an open file that cannot be read is all zero, never null.
    StreamRecord broken;
    broken.m_path = "broken";
    const FileInfo* none = GetFileInfo(&broken);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->m_size, 0u);
    EXPECT_EQ(none->m_type, FILE_TYPE_NONE);
}

TEST_F(FileApi, ReopenKeepsThePathAndChangesTheMode) {
    Put("r", "abc");
    StreamRecord* file = OpenOrFail(PathOf("r"), OPEN_MODE_READ | OPEN_MODE_EXISTING);
    ASSERT_NE(file, nullptr);
    // Takes the address of the pointer, so the test checks it again before reading through it.
    ASSERT_TRUE(Reopen(&file));
    ASSERT_NE(file, nullptr);
    char buffer[3];
    EXPECT_TRUE(ReadAt(file, buffer, 0, 3));

    Request reopen;
    reopen.m_op = OP_REOPEN;
    reopen.m_file = file;
    // The new mode travels in m_flags. The file was open for reading only, so the write below can
    // succeed only if the mode really changed, and it goes through the same record as before.
    reopen.m_flags = OPEN_MODE_WRITE;
    LayerRef stack;
    GetCurrentStack(&stack);
    ASSERT_TRUE(Dispatch(stack, &reopen));
    EXPECT_TRUE(WriteAt(file, "xyz", 0, 3));
    Close(file);
    EXPECT_EQ(Get("r"), "xyz");
}

TEST_F(FileApi, InvalidHandlesAndMissingPaths) {
    // A record with a path but no open handle. Reading, writing, flushing and positioning must
    // each fail on it, and the path still appears in the text.
    StreamRecord record;
    record.m_path = "nowhere";
    char buffer[4];
    EXPECT_FALSE(ReadAt(&record, buffer, 0, 4));
    EXPECT_EQ(CurrentCode(), 8);
    EXPECT_EQ(std::string(CurrentText()), "Win32 Execute - nowhere");
    EXPECT_FALSE(WriteAt(&record, buffer, 0, 4));
    EXPECT_EQ(CurrentCode(), 8);
    EXPECT_FALSE(Flush(&record));
    EXPECT_FALSE(SetPosition(&record, 0, 0));
    EXPECT_EQ(GetFreeSpace(nullptr), 0u);
    // Neither the folder nor the file exists, so the answer has to come from a folder above them
    // that does.
    EXPECT_GT(GetFreeSpace(PathOf("not-yet/file").c_str()), 0u);
    // The two-result form tells a volume that cannot be asked from a full one.
    uint64_t bytes = 7;
    EXPECT_FALSE(GetFreeSpace(nullptr, &bytes));
    // A failed call leaves the caller's number as it was.
    EXPECT_EQ(bytes, 7u);
    EXPECT_TRUE(GetFreeSpace(PathOf("not-yet/file").c_str(), &bytes));
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(SupportsSparseFiles(m_dir.Path().c_str()));
    EXPECT_FALSE(Delete(PathOf("missing").c_str()));

    LayerRef stack;
    GetCurrentStack(&stack);
    Request none;
    none.m_op = OP_NONE;
    EXPECT_FALSE(Dispatch(stack, &none));
    EXPECT_EQ(CurrentCode(), 9);
    Request outOfRange;
    // Divided by 4 this is slot 32, past the end of the table. Dispatch has to refuse it without
    // looking the slot up.
    outOfRange.m_op = 128;
    EXPECT_FALSE(Dispatch(stack, &outOfRange));
}

TEST(FileStackConcurrency, RequestsRunWhileLayersComeAndGo) {
    testkit::TempDir dir;
    Shutdown();  // the threads' first requests race to build the default stack
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            while (!stop) {
                // A request that met a half-changed stack would come back with another type and be
                // counted. The path itself exists for the whole run.
                if (GetFileType(dir.Path().c_str()) != FILE_TYPE_DIRECTORY) ++failures;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Only this thread changes the stack, so the layer just pushed is still on top when it is
        // popped, while workers may be in the middle of a request through it.
        PushLayer(&kCountingLayer);
        PopLayer(&kCountingLayer);
    }
    stop = true;
    // The workers use the locals of this test by reference, so they must have ended before it
    // returns.
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace

namespace {

std::string g_debugOutput;
// The output hook is a plain function pointer and cannot carry state, so the text is gathered in a
// global.
void CaptureDebugOutput(const char* text) { g_debugOutput += text; }

size_t CountLines(const std::string& text, const std::string& start) {
    size_t count = 0;
    // Counts matches wherever they stand in the text, not just at the start of a line. The search
    // goes on one character after the last match.
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) ++count;
    return count;
}

TEST(FileShutdown, ReportsEachFileStillOpen) {
    testkit::TempDir dir;
    Quillmar::File::SetDebugOutput(&CaptureDebugOutput);
    StreamRecord* first = nullptr;
    StreamRecord* second = nullptr;
    ASSERT_TRUE(Open((dir / "one").c_str(), OPEN_MODE_WRITE, 0, &first));
    ASSERT_TRUE(Open((dir / "two").c_str(), OPEN_MODE_WRITE, 0, &second));
    // Emptied right before Shutdown, so that the text holds only what Shutdown itself reports.
    g_debugOutput.clear();
    Shutdown();
    std::string leaked = g_debugOutput;
    // Shutdown reports the two files but leaves their records usable, so they are still closed
    // here. Otherwise they would turn up again in the second report, which must be empty.
    Close(first);
    Close(second);

    StreamRecord* clean = nullptr;
    ASSERT_TRUE(Open((dir / "three").c_str(), OPEN_MODE_WRITE, 0, &clean));
    Close(clean);
    g_debugOutput.clear();
    Shutdown();
    std::string cleanRun = g_debugOutput;
    // Taken out before the expectations, so that later tests no longer write into the global.
    Quillmar::File::SetDebugOutput(nullptr);

    EXPECT_EQ(CountLines(leaked, "Leaked Quillmar::File::StreamRecord "), 2u) << leaked;
    EXPECT_NE(leaked.find("{\"" + dir / "one" + "\"}\n"), std::string::npos) << leaked;
    EXPECT_NE(leaked.find("{\"" + dir / "two" + "\"}\n"), std::string::npos) << leaked;
    EXPECT_EQ(CountLines(cleanRun, "Leaked"), 0u) << cleanRun;
}

// Beneath a held folder a FIFO, a device and a terminal at a file's name are refused; outside every held
// folder a device opens (a caller's own choice, as the full device of the disk-full tests), a terminal too,
// but never as the controlling terminal of a process that has none.
TEST_F(FileApi, OnlyRegularFilesOpenBeneathAHeldFolderAndNoTerminalIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "device nodes are root's to make";
    const testkit::SpecialFiles special(m_dir.Path());
    ASSERT_TRUE(special.Made());
    const testkit::FifoWatchdog watchdog(PathOf("fifo"), std::chrono::seconds(1));
    // On Linux a session leader without a controlling terminal can take one merely by opening it,
    // so the open runs in a new session where that would show. A failed open is reported to the
    // helper as -1.
    const auto openInSession = [](const std::string& path, uint32_t mode) {
        return testkit::OpenInNewSession([&] {
            StreamRecord* file = nullptr;
            if (!Open(path.c_str(), mode, 0, &file) || file == nullptr) return -1;
            return static_cast<int>(file->m_handle);
        });
    };
    {
        // The folder is held only within this block. The second table uses the same paths after it
        // has been let go, and so gets the other rules.
        const platform::ConfinedFolder confined(m_dir.Path());
        for (const std::string& name : testkit::SpecialFiles::Names()) {
            for (const uint32_t mode :
                 {OPEN_MODE_READ | OPEN_MODE_EXISTING, OPEN_MODE_READ | OPEN_MODE_WRITE}) {
                const testkit::SessionOpen opened = openInSession(PathOf(name), mode);
                EXPECT_NE(opened.error, 0) << name << " " << mode;
                EXPECT_FALSE(opened.tookTerminal) << name;
            }
        }
    }
    // The FIFO is refused here as well, while the device and the terminals open. The last path
    // reaches the terminal from outside the test folder.
    const struct {
        std::string path;
        bool opens;
    } outside[] = {{PathOf("fifo"), false},
                   {PathOf("device"), true},
                   {PathOf("terminal"), true},
                   {special.TerminalPath(), true}};
    for (const auto& c : outside) {
        const testkit::SessionOpen opened =
            openInSession(c.path, OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
        EXPECT_EQ(opened.error == 0, c.opens) << c.path;
        EXPECT_FALSE(opened.tookTerminal) << c.path;
    }
}

// Below a confined folder no link is followed: the file API neither writes, reads, lists, removes nor
// changes the mode of what a link inside leads to; and the folder swapped for a link stays the folder held.
// A FIFO there is refused at once.
TEST_F(FileApi, ConfinedFolderFollowsNoLinkAndStaysTheFolderHeld) {
    for (const char* folder : {"in", "in/real", "out"}) ASSERT_EQ(mkdir(PathOf(folder).c_str(), 0755), 0);
    Put("out/target", "keep");
    // Without a write bit on the target, a change of mode through the link would be seen in the
    // check for 0444 further down.
    ASSERT_EQ(chmod(PathOf("out/target").c_str(), 0444), 0);
    ASSERT_EQ(symlink(PathOf("out/target").c_str(), PathOf("in/marker").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("out").c_str(), PathOf("in/sub").c_str()), 0);
    platform::ConfinedFolder confined(PathOf("in"));
    ASSERT_TRUE(confined.IsHeld());
    const std::string in = PathOf("in/");
    StreamRecord* file = nullptr;
    const auto move = [](const std::string& from, const std::string& to) {
        Request request;
        request.m_op = OP_MOVE;
        request.m_path = from.c_str();
        request.m_destination = to.c_str();
        LayerRef stack;
        GetCurrentStack(&stack);
        return Dispatch(stack, &request);
    };
    // The calls run while this table is being filled, in the order written, and the loop below
    // only looks at their results. Each entry goes through a link that stands at the end of the
    // path or in the middle of it.
    const struct {
        const char* name;
        bool done;
    } cases[] = {
        {"truncate through a file link",
         Open((in + "marker").c_str(), OPEN_MODE_WRITE | OPEN_MODE_TRUNCATE, 0, &file)},
        {"create in a folder link", Open((in + "sub/x").c_str(), OPEN_MODE_WRITE, 0, &file)},
        {"make a folder in a folder link", CreateDirectory((in + "sub/new").c_str(), false)},
        {"delete in a folder link", Delete((in + "sub/target").c_str())},
        {"move into a folder link", move(in + "real", in + "sub/moved")},
        {"list a folder link",
         EnumerateDirectory((in + "sub").c_str(), nullptr, [](const DirEntry&) { return true; }, false)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.done) << c.name;
    EXPECT_EQ(file, nullptr);
    SetNormalAttributes((in + "marker").c_str());  // the link's own mode, if any, never its target's
    EXPECT_EQ(GetFileType((in + "sub").c_str()), FILE_TYPE_FILE) << "a link is an entry of its own";
    EXPECT_EQ(testkit::ModeOf(PathOf("out/target")), 0444);
    EXPECT_EQ(Get("out/target"), "keep");

    // The held folder gets a new name and a link to "out" takes its old one. Requests still use
    // paths that begin with "in/", yet they must arrive in the folder now called "away".
    ASSERT_EQ(rename(PathOf("in").c_str(), PathOf("away").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("out").c_str(), PathOf("in").c_str()), 0);
    file = OpenOrFail(in + "new", OPEN_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    Close(file);
    EXPECT_TRUE(CreateDirectory((in + "made").c_str(), false));
    EXPECT_EQ(GetFileType((in + "made").c_str()), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(SizeOf(PathOf("away/new")), 0);
    EXPECT_EQ(testkit::ModeOf(PathOf("out/new")), -1);
    EXPECT_EQ(testkit::ModeOf(PathOf("out/made")), -1);

    ASSERT_EQ(mkfifo(PathOf("away/fifo").c_str(), 0644), 0);
    const testkit::FifoWatchdog watchdog(PathOf("away/fifo"), std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open((in + "fifo").c_str(), OPEN_MODE_READ | OPEN_MODE_EXISTING, 0, &file));
    // Opening a FIFO for reading normally waits for a writer, and none is there. The limit of 900
    // ms lies below the watchdog's second, so an open that waited that long does not pass as a
    // refusal.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

}  // namespace
