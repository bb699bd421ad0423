/*
 * These GoogleTest cases run the file layer against real files in temporary directories and
 * compare the results with the disk. The disk-tree cases share a fixture whose tree is read-only
 * until a test asks for a writable one, and they follow paths through opening, listing, renaming,
 * narrowed access and links. The rest cover files held in memory, the pools that file objects come
 * from, and MD5 keys checked against the md5sum tool. Many tests capture the diagnostic log as
 * well, because whether a failure is reported or stays silent is part of the expected behaviour.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cavo/file.h"
#include "cavo/md5util.h"
#include "testkit/testkit.h"
#include "vtl/unique_fd.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;

// The iteration holds a descriptor of its own on the directory it reads and counts that one too.
// The result is therefore useful only as a difference between two calls, where the extra one
// cancels out.
size_t OpenDescriptorCount() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(FileTree, MakeNativePath) {
    struct Case {
        std::string root;
        std::string path;
        const char* native;  // null: refused
    } cases[] = {
        {"D:/data", "a/b", "D:/data/a/b"}, {"D:/data/", "a/b", "D:/data/a/b"},
        {"D:/data", "", "D:/data"},        {"", "a/b", "a/b"},
        {"root", "x#3a#y", "root/x#3a#y"}, {"root", "C:/x", nullptr},
        {"root", "..", nullptr},           {"root", "a/../b", nullptr},
        {"root", "a/./b", nullptr},        {"root", "...", "root/..."},
        {"root", "/a", "root//a"},
    };
    // A root's trailing slash is not doubled, so "D:/data/" and "a/b" give "D:/data/a/b", while a
    // leading slash in the path survives behind the added one as "root//a". Dot components are
    // refused even where they would stay inside the root, but "..." is an ordinary name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root + " + " + c.path);
        char out[FileTree::kNativePathSize];
        const bool ok = FileTree::MakeNativePath(out, c.root, Path(c.path.c_str()));
        EXPECT_EQ(ok, c.native != nullptr);
        if (ok) {
            EXPECT_STREQ(out, c.native);
        }
    }
    // A component holding ".." as bytes of one name is refused the same.
    char out[FileTree::kNativePathSize];
    EXPECT_FALSE(FileTree::MakeNativePath(out, "root", Path(PathComponent("..", 2, Path::SEP_NONE))));

    vtltest::DiagCapture log;
    // The root takes kMaxPath - 10 characters and the joining slash one more. Nine further
    // characters make exactly kMaxPath, which still fits; ten make kMaxPath + 1, which is refused
    // and logged.
    const std::string root(vtl::kMaxPath - 10, 'r');
    EXPECT_TRUE(FileTree::MakeNativePath(out, root, Path("123456789")));
    EXPECT_FALSE(FileTree::MakeNativePath(out, root, Path("1234567890")));
    EXPECT_TRUE(log.Contains("path too long on Open()")) << log.All();
}

// Gives each test a fresh directory holding one ten-byte file, sub/file.txt, and a tree rooted at
// that directory. Sizes and offsets in the tests below follow from those ten digits.
class FileTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tree.Reset(new FileTree(m_dir.Path().c_str()));
        std::filesystem::create_directories(m_dir / "sub");
        testkit::WriteFile(m_dir / "sub/file.txt", "0123456789");
    }
    // Reopens the same root through an empty path with write access added, so both trees see the
    // same files. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
    // returns a value; after a failure the caller may get a null reference.
    Ref<IFileTree> Writable() {
        Ref<IFileTree> writable;
        EXPECT_EQ(m_tree->OpenSubTree(writable, Path(""), OPEN_READ | OPEN_WRITE), E_SUCCESS);
        return writable;
    }

    // Declared before the tree so that it is destroyed after it: members go in reverse order, and
    // the tree is released while its directory object still exists.
    testkit::TempDir m_dir;
    Ref<IFileTree> m_tree;
};

TEST_F(FileTreeTest, ReadSeekStatAndClose) {
    Ref<IFile> file;
    ASSERT_EQ(m_tree->OpenFile(file, "sub/file.txt", OPEN_READ), E_SUCCESS);
    EXPECT_STREQ(file->GetPath(), "sub/file.txt");
    EXPECT_FALSE(file->IsWritable());
    char buffer[16] = {};
    // The size goes in as the room in the buffer and comes back as the number of bytes read.
    uint32_t size = 4;
    ASSERT_EQ(file->Read(buffer, &size), E_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(file->Tell(), 4u);

    // Seek writes the resulting absolute position back: 3 before the end of 10 bytes is 7.
    int64_t offset = -3;
    ASSERT_EQ(file->Seek(&offset, SEEK_FROM_END), E_SUCCESS);
    EXPECT_EQ(offset, 7);
    offset = 1;
    // The value 3 names no seek origin. The refused call leaves the position at 7, which the next
    // read proves by returning "789".
    EXPECT_EQ(file->Seek(&offset, 3), E_INVALID_ARGUMENT);
    size = sizeof(buffer);
    ASSERT_EQ(file->Read(buffer, &size), E_SUCCESS);
    EXPECT_EQ(std::string(buffer, size), "789");
    // Reading at the end is a success with size 0, not an error, so a read loop has to test the
    // size.
    size = sizeof(buffer);
    EXPECT_EQ(file->Read(buffer, &size), E_SUCCESS);
    EXPECT_EQ(size, 0u);

    FileStat stat;
    ASSERT_EQ(file->Stat(&stat), E_SUCCESS);
    EXPECT_EQ(stat.size, 10u);
    EXPECT_EQ(stat.validMask, 3u);
    EXPECT_FALSE(stat.isDirectory);
    uint64_t fileSize = 0;
    EXPECT_EQ(file->GetSize(&fileSize), E_SUCCESS);
    EXPECT_EQ(fileSize, 10u);

    EXPECT_EQ(file->Close(), E_SUCCESS);
    // Closing twice is allowed. Afterwards Read is refused as a bad argument and Tell gives 0,
    // while Stat fails as an I/O error whose message still names the file, so the path outlives
    // the descriptor.
    EXPECT_EQ(file->Close(), E_SUCCESS);
    size = 1;
    EXPECT_EQ(file->Read(buffer, &size), E_INVALID_ARGUMENT);
    EXPECT_EQ(file->Tell(), 0u);
    vtltest::DiagCapture log;
    EXPECT_EQ(file->Stat(&stat), E_IO_ERROR);
    EXPECT_TRUE(log.Contains("failed to stat file 'sub/file.txt'")) << log.All();

    // The default ReadFile reads from the start in one go.
    char whole[32] = {};
    uint32_t wholeSize = sizeof(whole);
    EXPECT_EQ(m_tree->ReadFile(Path("sub/file.txt"), whole, &wholeSize), E_SUCCESS);
    EXPECT_EQ(std::string(whole, wholeSize), "0123456789");
}

TEST_F(FileTreeTest, MissingFilesAndTreeStat) {
    vtltest::DiagCapture log;
    Ref<IFile> file;
    EXPECT_EQ(m_tree->OpenFile(file, "sub/missing", OPEN_READ), E_NOT_FOUND);
    FileStat stat;
    EXPECT_EQ(m_tree->Stat(&stat, Path("missing")), E_NOT_FOUND);
    EXPECT_EQ(m_tree->Delete(Path("missing"), 0), E_NOT_FOUND);
    // A missing entry is an ordinary answer for open, stat and delete, so none of them may log.
    // This has to be checked before the calls further down add their own outcomes.
    EXPECT_EQ(log.All(), "");
    EXPECT_FALSE(file);

    ASSERT_EQ(m_tree->Stat(&stat, Path("sub")), E_SUCCESS);
    EXPECT_TRUE(stat.isDirectory);
    ASSERT_EQ(m_tree->Stat(&stat, Path("sub/file.txt")), E_SUCCESS);
    EXPECT_FALSE(stat.isDirectory);
    EXPECT_EQ(stat.size, 10u);
    // The bound is 10^15, far above a present-day count of seconds or milliseconds since 1970, so
    // a time reported in one of those coarser units would fail here.
    EXPECT_GT(stat.time, 1000000000ull * 1000000);
    EXPECT_EQ(m_tree->OpenFile(file, "sub", OPEN_READ), E_IS_DIRECTORY);
    EXPECT_EQ(m_tree->OpenFile(file, "../escape", OPEN_READ), E_INVALID_ARGUMENT);
}

TEST_F(FileTreeTest, EmptyRootUsesTextsUnchanged) {
    // With a null root nothing is put in front of the path, so an absolute path of the system can
    // be opened as it stands.
    Ref<IFileTree> tree(new FileTree(nullptr));
    const std::string native = m_dir / "sub/file.txt";
    Ref<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, native.c_str(), OPEN_READ), E_SUCCESS);
    EXPECT_EQ(std::string(file->GetPath()), native);
    // A text that is no valid tree path still opens; the file then has no path.
    const std::string drive = m_dir / "C:";
    std::filesystem::create_directories(drive);
    testkit::WriteFile(drive + "/y.index", "i");
    ASSERT_EQ(tree->OpenFile(file, (drive + "/y.index").c_str(), OPEN_READ), E_SUCCESS);
    EXPECT_STREQ(file->GetPath(), "");
}

TEST_F(FileTreeTest, WriteCreateDeleteRename) {
    Ref<IFileTree> tree = Writable();
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->IsWritable());
    // A ':' inside a component reaches the disk escaped; as a separator it stays.
    const Path escaped = Path::Join(Path("sub"), Path(PathComponent("a:b", 3, Path::SEP_NONE)));
    Ref<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, escaped, OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    EXPECT_STREQ(file->GetPath(), "sub/a#3a#b");
    ASSERT_EQ(file->Write("hello", 5), E_SUCCESS);
    EXPECT_EQ(file->Close(), E_SUCCESS);
    EXPECT_EQ(file->Write("x", 1), E_INVALID_ARGUMENT);
    EXPECT_EQ(testkit::ReadFile(m_dir / "sub/a#3a#b"), "hello");
    // Parsed from text, the ':' counts as a separator and is written as it is. This makes a second
    // file beside "a#3a#b", not another way to reach it.
    ASSERT_EQ(tree->OpenFile(file, "sub/a:b", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "sub/a:b"));

    // Opening never truncates.
    ASSERT_EQ(tree->OpenFile(file, escaped, OPEN_WRITE), E_SUCCESS);
    // One byte written at position 0 replaces only the 'h' of "hello"; the other four remain. The
    // file is released before the content is compared.
    ASSERT_EQ(file->Write("J", 1), E_SUCCESS);
    file.Reset();
    EXPECT_EQ(testkit::ReadFile(m_dir / "sub/a#3a#b"), "Jello");

    // The target already exists with the ten digits, so this also shows that a rename replaces it
    // without asking.
    EXPECT_EQ(tree->Rename(escaped, Path("sub/file.txt"), 0), E_SUCCESS);
    EXPECT_EQ(testkit::ReadFile(m_dir / "sub/file.txt"), "Jello");
    vtltest::DiagCapture log;
    // The source went away with the first rename. Unlike a missing file in open, stat or delete,
    // this failure is logged.
    EXPECT_EQ(tree->Rename(escaped, Path("sub/c"), 0), E_NOT_FOUND);
    EXPECT_TRUE(log.Contains("failed to rename file")) << log.All();
    EXPECT_EQ(tree->Delete(Path("sub/file.txt"), 0), E_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "sub/file.txt"));
}

// A write the system refuses (here: beyond the process's file size limit) fails.
TEST_F(FileTreeTest, WriteToAFullDiskFails) {
    Ref<IFileTree> tree(new FileTree(nullptr));
    Ref<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, (m_dir / "limited").c_str(), OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. It must be ignored
    // before the limit drops, and its old handler comes back only after the limit is restored.
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = saved;
    // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
    // again, and later tests would be unable to write files.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    // The error comes from Write itself, so the data goes to the system during the call and not in
    // some later flush.
    EXPECT_EQ(file->Write("x", 1), E_IO_ERROR);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, signal);
}

TEST_F(FileTreeTest, DestroyingAnOpenFileClosesIt) {
    const size_t before = OpenDescriptorCount();
    {
        Ref<IFile> file;
        ASSERT_EQ(m_tree->OpenFile(file, "sub/file.txt", OPEN_READ), E_SUCCESS);
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FileTreeTest, OpenSubTree) {
    vtltest::DiagCapture log;
    Ref<IFileTree> sub;
    // Flags with neither read nor write are refused even though the folder exists.
    EXPECT_EQ(m_tree->OpenSubTree(sub, Path("sub"), 0), E_INVALID_ARGUMENT);
    EXPECT_EQ(m_tree->OpenSubTree(sub, Path("new"), OPEN_WRITE | OPEN_CREATE), E_ACCESS_DENIED);
    EXPECT_TRUE(log.Contains("failed attempt to create a subdirectory 'new' in a read-only file tree"));

    // A read-only tree still hands out a writable tree of an existing folder.
    ASSERT_EQ(m_tree->OpenSubTree(sub, Path("sub"), OPEN_WRITE), E_SUCCESS);
    EXPECT_TRUE(sub->IsWritable());
    Ref<IFile> file;
    ASSERT_EQ(sub->OpenFile(file, "file.txt", OPEN_READ), E_SUCCESS);

    Ref<IFileTree> writable = Writable();
    EXPECT_EQ(writable->OpenSubTree(sub, Path("sub"), OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    // Create alone accepts a folder that is already there; adding the exclusive flag turns the
    // same call into E_EXISTS.
    EXPECT_EQ(writable->OpenSubTree(sub, Path("sub"), OPEN_WRITE | OPEN_CREATE | OPEN_EXCLUSIVE), E_EXISTS);
    EXPECT_EQ(writable->OpenSubTree(sub, Path("sub/file.txt"), OPEN_READ), E_NOT_DIRECTORY);
    EXPECT_EQ(writable->OpenSubTree(sub, Path("missing"), OPEN_READ), E_NOT_FOUND);
    // The trailing slash is accepted, and the creating right comes from the parent tree: the new
    // folder is made even though the returned tree is opened for reading only.
    ASSERT_EQ(writable->OpenSubTree(sub, Path("made/"), OPEN_READ | OPEN_CREATE), E_SUCCESS);
    EXPECT_FALSE(sub->IsWritable());
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "made"));
}

TEST_F(FileTreeTest, ProxyNarrowsAccessAndStaysInside) {
    // The proxy sits on a writable tree but is granted only reading, so the refusals below come
    // from the proxy's own access and not from the tree beneath it.
    Ref<IFileTree> proxy(new ProxyFileTree(Writable(), Path("sub"), OPEN_READ));
    EXPECT_FALSE(proxy->IsWritable());
    EXPECT_EQ(proxy->Delete(Path("file.txt"), 0), E_ACCESS_DENIED);
    EXPECT_EQ(proxy->Rename(Path("file.txt"), Path("x"), 0), E_ACCESS_DENIED);
    EXPECT_EQ(proxy->Query(Path("file.txt"), nullptr), E_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "sub/file.txt"));

    // Read and write asked, read granted: the descriptor cannot write.
    Ref<IFile> file;
    ASSERT_EQ(proxy->OpenFile(file, "file.txt", OPEN_READ | OPEN_WRITE), E_SUCCESS);
    EXPECT_EQ(file->Write("x", 1), E_IO_ERROR);
    EXPECT_EQ(testkit::ReadFile(m_dir / "sub/file.txt"), "0123456789");
    FileStat stat;
    EXPECT_EQ(proxy->Stat(&stat, Path("file.txt")), E_SUCCESS);
    EXPECT_EQ(stat.size, 10u);
    // This path would lead back to the very same file, yet it is refused for its form: ".." is not
    // resolved first to see where it ends up.
    EXPECT_EQ(proxy->OpenFile(file, "../sub/file.txt", OPEN_READ), E_INVALID_ARGUMENT);

    Ref<IFileTree> writableProxy(new ProxyFileTree(Writable(), Path("sub"), OPEN_READ | OPEN_WRITE));
    // Both names are taken relative to the proxy's folder, so "moved" ends up as sub/moved in the
    // tree beneath.
    EXPECT_EQ(writableProxy->Rename(Path("file.txt"), Path("moved"), 0), E_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "sub/moved"));
    // With write access the query gets past the access check that stopped the read-only proxy, and
    // is then turned down for its type.
    EXPECT_EQ(writableProxy->Query(Path("moved"), nullptr), E_UNSUPPORTED_QUERY_TYPE);
}

TEST_F(FileTreeTest, Listing) {
    std::filesystem::create_directories(m_dir / "sub/folder");
    testkit::WriteFile(m_dir / "sub/two", "22");
    Ref<IFileIterator> it;
    ASSERT_EQ(m_tree->OpenDirectory(it, Path("sub"), 0), E_SUCCESS);
    // Maps each name to its folder flag and size. A map makes the comparison independent of the
    // order in which the system lists entries, and folder sizes are stored as 0 because they vary
    // between file systems.
    std::map<std::string, std::pair<bool, uint64_t>> seen;
    for (; !it->IsEnd(); it->Next()) {
        Path name;
        ASSERT_EQ(it->GetName(&name), E_SUCCESS);
        FileStat stat;
        ASSERT_EQ(it->Stat(&stat), E_SUCCESS) << name.ToString();
        seen[name.ToString()] = {it->IsDirectory(), stat.isDirectory ? 0 : stat.size};
    }
    EXPECT_EQ(it->GetError(), E_SUCCESS);
    // Stepping past the end is harmless and stays at the end; asking for the name or stat there
    // gives E_END.
    EXPECT_EQ(it->Next(), E_SUCCESS);
    EXPECT_TRUE(it->IsEnd());
    Path name;
    EXPECT_EQ(it->GetName(&name), E_END);
    FileStat stat;
    EXPECT_EQ(it->Stat(&stat), E_END);
    EXPECT_FALSE(it->IsDirectory());
    // The listing includes "." and "..", so code that walks folders recursively has to skip them
    // itself.
    const std::map<std::string, std::pair<bool, uint64_t>> expected = {{".", {true, 0}},
                                                                       {"..", {true, 0}},
                                                                       {"file.txt", {false, 10}},
                                                                       {"folder", {true, 0}},
                                                                       {"two", {false, 2}}};
    EXPECT_EQ(seen, expected);

    vtltest::DiagCapture log;
    EXPECT_EQ(m_tree->OpenDirectory(it, Path("nothing"), 0), E_NOT_FOUND);
    EXPECT_EQ(m_tree->OpenDirectory(it, Path("sub/two"), 0), E_NOT_DIRECTORY);
    EXPECT_TRUE(log.Contains("error listing directory")) << log.All();
}

TEST_F(FileTreeTest, ListingALongName) {
    std::filesystem::create_directories(m_dir / "long");
    testkit::WriteFile(m_dir / ("long/" + std::string(64, 'n')), "");
    Ref<IFileIterator> it;
    ASSERT_EQ(m_tree->OpenDirectory(it, Path("long"), 0), E_SUCCESS);
    int tooLong = 0;
    for (; !it->IsEnd(); it->Next()) {
        Path name;
        // The 64-character name does not fit into a Path, and only GetName reports that. The
        // iterator can still move on, so one long name does not end the listing; "." and ".." pass
        // normally.
        if (it->GetName(&name) == E_INSUFFICIENT_CAPACITY) ++tooLong;
    }
    EXPECT_EQ(tooLong, 1);
}

TEST(MemoryFile, ReadWriteSeek) {
    uint8_t fixed[4] = {1, 2, 3, 4};
    // The three flags are, in order, read-only, fixed size, and whether the file takes over the
    // block. This one writes straight into the caller's array and can never grow.
    Ref<IFile> file(new MemoryFile(fixed, 4, false, true, false));
    uint8_t buffer[8];
    uint32_t size = 8;
    ASSERT_EQ(file->Read(buffer, &size), E_SUCCESS);
    EXPECT_EQ(size, 4u);
    size = 8;
    EXPECT_EQ(file->Read(buffer, &size), E_SUCCESS);
    EXPECT_EQ(size, 0u);

    int64_t offset = 3;
    ASSERT_EQ(file->Seek(&offset, SEEK_FROM_START), E_SUCCESS);
    // From 3, going back 5 would land at -2. The position is held at 0 instead, the call succeeds,
    // and the corrected value is written back.
    offset = -5;
    ASSERT_EQ(file->Seek(&offset, SEEK_FROM_CURRENT), E_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(file->Tell(), 0u);
    offset = 0;
    EXPECT_EQ(file->Seek(&offset, 3), E_INVALID_ARGUMENT);

    offset = 2;
    file->Seek(&offset, SEEK_FROM_START);
    // Three bytes from position 2 would end at 5 in a block of 4, so the write is refused and the
    // position stays at 2. Two bytes end exactly at 4 and fit.
    EXPECT_EQ(file->Write("abc", 3), E_INSUFFICIENT_CAPACITY);
    EXPECT_EQ(file->Write("ab", 2), E_SUCCESS);
    // The literal is split because a hexadecimal escape takes in every hex digit after it, so
    // "\x02ab" would be read as a single character.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fixed), 4), std::string("\x01\x02"
                                                                          "ab",
                                                                          4));
    FileStat stat;
    ASSERT_EQ(file->Stat(&stat), E_SUCCESS);
    EXPECT_EQ(stat.size, 4u);
    EXPECT_EQ(stat.validMask, FileStat::VALID_SIZE);

    Ref<IFile> readOnly(new MemoryFile(fixed, 4, true, true, false));
    EXPECT_EQ(readOnly->Write("a", 1), E_INVALID_ARGUMENT);
}

TEST(MemoryFile, GrowsAndZeroFillsAGap) {
    // The block is handed to the file by the last flag, so it comes from malloc and is not freed
    // here.
    auto* block = static_cast<uint8_t*>(std::malloc(2));
    block[0] = 'h';
    block[1] = 'i';
    MemoryFile* memory = new MemoryFile(block, 2, false, false, true);
    Ref<IFile> file(memory);
    // Seeking past the end is not cut back: 2 + 3 gives 5. Writing one byte there makes the size
    // 6, and the skipped bytes 2 to 4 must read as zero.
    int64_t offset = 3;
    ASSERT_EQ(file->Seek(&offset, SEEK_FROM_END), E_SUCCESS);
    EXPECT_EQ(offset, 5);
    ASSERT_EQ(file->Write("!", 1), E_SUCCESS);
    ASSERT_EQ(memory->Size(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory->Data()), 6), std::string("hi\0\0\0!", 6));

    // A borrowed block is copied, never written past its end.
    uint8_t borrowed[1] = {'x'};
    MemoryFile* growing = new MemoryFile(borrowed, 1, false, false, false);
    Ref<IFile> second(growing);
    offset = 1;
    second->Seek(&offset, SEEK_FROM_START);
    ASSERT_EQ(second->Write("yz", 2), E_SUCCESS);
    // Data() has to be asked for after the write, because growing moved the content from the
    // one-byte array into a block of the file's own.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(growing->Data()), 3), "xyz");
}

TEST(FilePools, ObjectsComeFromTheirPools) {
    testkit::TempDir dir;
    Ref<IFileTree> tree(new FileTree(dir.Path().c_str()));
    // Holds only while the pool has a static slot left, so objects still alive from elsewhere in
    // the process would count against it.
    EXPECT_TRUE(FileTree::Pool().IsStatic(tree.Get()));
    uint8_t byte = 0;
    Ref<IFile> memory(new MemoryFile(&byte, 1, true, true, false));
    EXPECT_TRUE(MemoryFile::Pool().IsStatic(memory.Get()));
    // More files alive than the pool's static slots take one heap block, given back when they go.
    std::vector<Ref<IFile>> files;
    // The count is compared with this baseline instead of with zero, so the test measures only
    // what its own nine files add.
    const size_t blocksBefore = MemoryFile::Pool().Counters().heapBlocks;
    for (int i = 0; i < 9; ++i) files.emplace_back(new MemoryFile(&byte, 1, true, true, false));
    EXPECT_EQ(MemoryFile::Pool().Counters().heapBlocks, blocksBefore + 1);
    files.clear();
    EXPECT_EQ(MemoryFile::Pool().Counters().heapBlocks, blocksBefore);
}

TEST(FilePoolsConcurrency, TwoThreadsOpenAndReleaseFiles) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "f", "data");
    Ref<IFileTree> tree(new FileTree(dir.Path().c_str()));
    // Each thread holds six files at once and drops them together when the vector ends, so up to
    // twelve are alive while both threads take from and return to one pool. The tree is shared
    // without a lock. A failed ASSERT leaves only this lambda, not the whole test.
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            std::vector<Ref<IFile>> files(6);
            for (auto& file : files) ASSERT_EQ(tree->OpenFile(file, "f", OPEN_READ), E_SUCCESS);
            char c;
            uint32_t size = 1;
            ASSERT_EQ(files[3]->Read(&c, &size), E_SUCCESS);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Read after both joins, when every file has been released, so no heap block may remain.
    EXPECT_EQ(File::Pool().Counters().heapBlocks, 0u);
}

// Uses the system's md5sum as an independent reference. Its output starts with the digest as 32
// hexadecimal digits, followed by the file name, which is cut off.
std::string Md5Sum(const std::string& path) {
    testkit::CommandResult result = testkit::Run({"md5sum", path});
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output.substr(0, 32);
}

std::string KeyHex(const Key& key) {
    // Two digits for each byte and one for the terminator. The text is turned into a string before
    // this local buffer goes away.
    char hex[2 * Key::MAX_SIZE + 1];
    return key.ToHex(hex);
}

TEST(MD5Util, FileKeyMatchesMd5sum) {
    testkit::TempDir dir;
    // An empty file, then lengths one below, exactly at and one above 64 KiB, to catch mistakes at
    // a block edge.
    for (size_t size : {size_t{0}, size_t{65535}, size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // i * 31 alone repeats every 256 bytes; adding i / 256 shifts each run, so byte 0 is 0 and
        // byte 256 is 1. Swapped or repeated runs would then change the digest.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 256);
        const std::string path = dir / ("f" + std::to_string(size));
        testkit::WriteFile(path, data);
        Key key;
        ASSERT_EQ(MD5Util::GetFileKey(&key, path.c_str()), E_SUCCESS);
        EXPECT_EQ(key.size, 16u);
        EXPECT_EQ(KeyHex(key), Md5Sum(path));
    }
}

TEST(MD5Util, SparseFileOfFiveGiB) {
    testkit::TempDir dir;
    const std::string path = dir / "sparse";
    vtl::UniqueFd sparse(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(sparse);
    // 5 GiB does not fit in 32 bits; cut to that width it would look like 1 GiB. Writing only near
    // the middle and at the end leaves holes, so the file takes little disk space, although
    // hashing still reads its full length.
    const uint64_t size = 5ull << 30;
    ASSERT_EQ(::pwrite(sparse.Get(), "end", 3, static_cast<off_t>(size - 3)), 3);
    ASSERT_EQ(::pwrite(sparse.Get(), "mid", 3, static_cast<off_t>(size / 2)), 3);
    sparse.Close();
    Key key;
    ASSERT_EQ(MD5Util::GetFileKey(&key, path.c_str()), E_SUCCESS);
    EXPECT_EQ(KeyHex(key), Md5Sum(path));

    Ref<IFileTree> tree(new FileTree(dir.Path().c_str()));
    FileStat stat;
    ASSERT_EQ(tree->Stat(&stat, Path("sparse")), E_SUCCESS);
    EXPECT_EQ(stat.size, size);
    Ref<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, "sparse", OPEN_READ), E_SUCCESS);
    int64_t offset = -3;
    ASSERT_EQ(file->Seek(&offset, SEEK_FROM_END), E_SUCCESS);
    EXPECT_EQ(static_cast<uint64_t>(offset), size - 3);
    EXPECT_EQ(file->Tell(), size - 3);
}

TEST(MD5Util, MissingFileAndCancel) {
    vtltest::DiagCapture log;
    Key key;
    // A marker value: the failed call must leave the caller's key as it was.
    key.size = 3;
    EXPECT_EQ(MD5Util::GetFileKey(&key, "/nonexistent/file"), E_FAILURE);
    EXPECT_EQ(key.size, 3u);
    EXPECT_EQ(log.All(), "");

    testkit::TempDir dir;
    testkit::WriteFile(dir / "f", std::string(10000, 'x'));
    // Set before the call, so the hashing has to notice it within a 10000-byte file. Once cleared,
    // the same call runs to the end.
    volatile bool cancel = true;
    uint8_t digest[16];
    EXPECT_EQ(MD5Util::GetFileMD5(digest, (dir / "f").c_str(), 100, &cancel), E_CANCEL);
    cancel = false;
    EXPECT_EQ(MD5Util::GetFileMD5(digest, (dir / "f").c_str(), 100, &cancel), E_SUCCESS);
    // A file that opens but cannot be read (the process's own memory at offset 0).
    EXPECT_EQ(MD5Util::GetFileMD5(digest, "/proc/self/mem", 100, nullptr), E_FAILURE);
    EXPECT_TRUE(log.Contains("Failed to get MD5 for")) << log.All();
}

}  // namespace

namespace {

// Links planted in a tree lead nowhere: a file link is neither read nor written through, a folder link is
// no sub-tree and nothing is made, deleted or renamed through it; what they point to stays as it was.
TEST_F(FileTreeTest, LinksInsideTheTreeAreNeverFollowed) {
    testkit::TempDir outside;
    testkit::WriteFile(outside / "target", "keep");
    ASSERT_EQ(symlink((outside / "target").c_str(), (m_dir / "marker").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (m_dir / "link").c_str()), 0);
    Ref<IFileTree> tree = Writable();
    vtltest::DiagCapture log;
    Ref<IFile> file;
    // The attempts through links mostly check only that they fail, leaving the exact error open.
    EXPECT_NE(tree->OpenFile(file, "marker", OPEN_READ), E_SUCCESS);
    EXPECT_NE(tree->OpenFile(file, "marker", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    EXPECT_NE(tree->OpenFile(file, "link/target", OPEN_READ), E_SUCCESS);
    EXPECT_NE(tree->OpenFile(file, "link/new", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    Ref<IFileTree> sub;
    EXPECT_EQ(tree->OpenSubTree(sub, Path("link"), OPEN_READ | OPEN_WRITE | OPEN_CREATE), E_NOT_DIRECTORY);
    EXPECT_NE(tree->Delete(Path("link/target"), 0), E_SUCCESS);
    EXPECT_NE(tree->Rename(Path("sub/file.txt"), Path("link/moved"), 0), E_SUCCESS);
    Ref<IFileIterator> listing;
    EXPECT_NE(tree->OpenDirectory(listing, Path("link"), 0), E_SUCCESS);
    FileStat stat;
    // Stat describes the link itself: the call succeeds, but the entry is not reported as a folder
    // although it points to one.
    ASSERT_EQ(tree->Stat(&stat, Path("link")), E_SUCCESS);
    EXPECT_FALSE(stat.isDirectory);
    EXPECT_EQ(testkit::ReadFile(outside / "target"), "keep");
    // The single entry is the target file, so neither "new" nor "moved" was created through the
    // folder link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.Path()), {}), 1);

    // The link itself goes like any file in the way.
    EXPECT_EQ(tree->Delete(Path("marker"), 0), E_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(outside / "target"));
}

// Under umask 000 what a tree makes is 0644 (files) and 0755 (folders).
TEST_F(FileTreeTest, CreatedModesDoNotFollowTheUmask) {
    // A mask of 0 removes no permission bits, so the modes the tree asks for reach the disk
    // unchanged. Under a mask of 022, a request for 0666 would also end as 0644 and go unnoticed.
    testkit::ScopedUmask umask(0);
    Ref<IFileTree> tree = Writable();
    Ref<IFile> file;
    ASSERT_EQ(tree->OpenFile(file, "made.bin", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    file->Close();
    Ref<IFileTree> sub;
    ASSERT_EQ(tree->OpenSubTree(sub, Path("folder"), OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    EXPECT_EQ(testkit::ModeOf(m_dir / "made.bin"), 0644);
    EXPECT_EQ(testkit::ModeOf(m_dir / "folder"), 0755);
}

}  // namespace
