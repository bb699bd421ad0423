/*
 * Checks the buffer handlers, which answer read, write and size queries from a memory block or a
 * file, and the holders that keep counted pages alive. Most handler tests build a query, run it
 * through Execute and look at the code, the bytes transferred and the total size, with captured
 * diagnostics for failures. The file tests work in a temporary folder and go on to copying,
 * renaming and swapping names, where replaceable system calls force each failure. The holder tests
 * follow reference counts and the process-wide registry, also with two threads at work.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cavo/memorybufferhandler.h"
#include "cavo/pageholder.h"
#include "testkit/testkit.h"
#include "vtl/file.h"
#include "vtltest/diag_capture.h"

namespace {

using namespace cavo;

// A null buffer is allowed and stands for a query that passes no memory.
QueryParams Query(uint32_t flags, uint64_t offset, uint64_t size, void* buffer) {
    QueryParams params;
    params.flags = flags;
    params.span = {offset, size};
    params.buffer = buffer;
    return params;
}

constexpr uint32_t kRead = QueryParams::FLAG_READ;
constexpr uint32_t kWrite = QueryParams::FLAG_WRITE;
constexpr uint32_t kSize = QueryParams::FLAG_SIZE;

TEST(MemoryBufferHandler, Queries) {
    // The block is handed over to the handler, which is why the test does not free it.
    auto* block = static_cast<uint8_t*>(std::malloc(8));
    std::memcpy(block, "abcdefgh", 8);
    MemoryBufferHandler handler(block, 8);
    char out[16] = {};
    // Reads are cut at the end of the 8 bytes: 10 bytes from offset 6 give 2, "gh", and offset 9
    // gives 0, still with success. A query without a buffer reports zero even for the size, while
    // a size query with a buffer also reads. Flags of 0 transfer nothing.
    struct Case {
        uint32_t flags;
        uint64_t offset, size;
        bool withBuffer;
        uint64_t numRead, totalSize;
        const char* bytes;
    } cases[] = {
        {kRead, 2, 3, true, 3, 8, "cde"}, {kRead, 6, 10, true, 2, 8, "gh"},
        {kRead, 9, 1, true, 0, 8, ""},    {kRead, 0, Span::TO_END, true, 8, 8, "abcdefgh"},
        {kSize, 0, 2, false, 0, 0, ""},   {kSize, 0, 2, true, 2, 8, "ab"},
        {kRead, 0, 2, false, 0, 0, ""},   {0, 0, 2, true, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.offset << "+" << c.size);
        // Clearing the buffer ends the text for the string comparison, as at most 8 of its 16
        // bytes get filled, and removes what the previous case left.
        std::memset(out, 0, sizeof(out));
        QueryResult result;
        handler.Execute(&result, Query(c.flags, c.offset, c.size, c.withBuffer ? out : nullptr));
        EXPECT_EQ(result.code, E_SUCCESS);
        EXPECT_EQ(result.numRead, c.numRead);
        EXPECT_EQ(result.totalSize, c.totalSize);
        EXPECT_STREQ(out, c.bytes);
    }
}

TEST(MemoryBufferHandler, WritesStayInsideAndReportOverruns) {
    MemoryBufferHandler handler(static_cast<uint8_t*>(std::calloc(4, 1)), 4);
    QueryResult result;
    // The query's buffer pointer is not const because reads fill it, so a literal used as the
    // source of a write needs the cast.
    handler.Execute(&result, Query(kWrite, 1, 2, const_cast<char*>("xy")));
    EXPECT_EQ(result.code, E_SUCCESS);
    EXPECT_EQ(result.numRead, 2u);
    EXPECT_EQ(result.totalSize, 4u);

    vtltest::DiagCapture log;
    // Only offset 3 lies inside the 4 bytes, so 'Q' is stored and 'R' and 'S' are dropped. The
    // result then holds both an error code and the 1 byte that was written.
    handler.Execute(&result, Query(kWrite, 3, 3, const_cast<char*>("QRS")));
    EXPECT_EQ(result.code, E_INSUFFICIENT_CAPACITY);
    EXPECT_EQ(result.numRead, 1u);
    EXPECT_TRUE(log.Contains("Exceeded memory boundary: (3, 3)")) << log.All();
    // Byte 0 is still the zero from calloc, so the expected string needs an explicit length, or it
    // would end before its first character.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(handler.Buffer()), 4), std::string("\0xyQ", 4));

    // The previous query left numRead at 1, so the 0 expected here also shows that a reused result
    // is overwritten.
    handler.Execute(&result, Query(kWrite, 0, 2, nullptr));
    EXPECT_EQ(result.numRead, 0u);
    // A handler made without memory treats a read as one past the end: no bytes, but success.
    MemoryBufferHandler empty;
    char out[2];
    empty.Execute(&result, Query(kRead, 0, 2, out));
    EXPECT_EQ(result.numRead, 0u);
    EXPECT_EQ(result.code, E_SUCCESS);
}

TEST(MemoryBufferHandler, CountedOnTheHeap) {
    auto* handler = new MemoryBufferHandler;
    // The count starts at zero, so two AddRef calls are matched by two Release calls and the
    // second one deletes the handler.
    handler->AddRef();
    handler->AddRef();
    handler->Release();
    handler->Release();  // deletes; ASan reports a leak or double free otherwise
}

// Each test gets a fixture object of its own and with it a temporary folder of its own, so file
// names can repeat between tests.
class FileBufferHandlerTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_dir / name; }
    testkit::TempDir m_dir;
};

TEST_F(FileBufferHandlerTest, CreatesWritesAndReadsBack) {
    // The second argument makes the handler read-only, and the third removes the file when the
    // handler is destroyed.
    FileBufferHandler handler(Path("new"), false, false);
    QueryResult result;
    // The constructor need not find a file: this first query opens it and creates it when it is
    // missing.
    handler.Execute(&result, Query(kSize, 0, 0, nullptr));
    EXPECT_EQ(result.code, E_SUCCESS);
    EXPECT_EQ(result.totalSize, 0u);
    EXPECT_TRUE(std::filesystem::exists(Path("new")));

    handler.Execute(&result, Query(kWrite, 0, 5, const_cast<char*>("hello")));
    EXPECT_EQ(result.code, E_SUCCESS);
    EXPECT_EQ(result.numRead, 5u);
    // The file held 5 bytes, so writing at 8 leaves a gap at 5 to 7 that reads back as zeros, and
    // the size becomes 8 + 2 = 10.
    handler.Execute(&result, Query(kWrite, 8, 2, const_cast<char*>("!!")));
    EXPECT_EQ(result.code, E_SUCCESS);
    // The size follows the writes while the file is open.
    EXPECT_EQ(handler.GetFileSize(), 10u);
    char out[16] = {};
    handler.Execute(&result, Query(kRead, 0, Span::TO_END, out));
    EXPECT_EQ(result.code, E_SUCCESS);
    EXPECT_EQ(result.numRead, 10u);
    EXPECT_EQ(result.totalSize, 10u);
    EXPECT_EQ(std::string(out, 10), std::string("hello\0\0\0!!", 10));
    // From offset 3 there are 10 - 3 = 7 bytes left of the 100 asked for.
    handler.Execute(&result, Query(kRead, 3, 100, out));
    EXPECT_EQ(result.numRead, 7u);
    handler.Execute(&result, Query(kRead, 20, 1, out));
    EXPECT_EQ(result.numRead, 0u);
    EXPECT_EQ(result.code, E_SUCCESS);

    vtltest::DiagCapture log;
    // Opening an open file counts as success and only leaves a message.
    EXPECT_TRUE(handler.Open());
    EXPECT_TRUE(log.Contains("Tried to open file twice")) << log.All();
    // The argument says whether to remove the file. The size can still be asked for after closing,
    // and the later Close(true) removes the file although the handler is already closed.
    handler.Close(false);
    EXPECT_EQ(handler.GetFileSize(), 10u);
    handler.Close(true);
    EXPECT_FALSE(std::filesystem::exists(Path("new")));
}

TEST_F(FileBufferHandlerTest, FailuresGiveCodes) {
    // Mounting a file system needs root, so other users skip this part and run the rest.
    if (::geteuid() == 0) {
        // A file system with no room left.
        testkit::ScopedTmpfs disk(Path("disk"), "size=4k");
        ASSERT_TRUE(disk.Mounted());
        // The filler takes all 4096 bytes of the 4k disk, so the new file can be created but its
        // first data byte finds no room.
        testkit::WriteFile(Path("disk/filler"), std::string(4096, 'x'));
        const std::string path = Path("disk/file");
        FileBufferHandler full(path, false, false);
        vtltest::DiagCapture log;
        QueryResult result;
        full.Execute(&result, Query(kWrite, 0, 3, const_cast<char*>("abc")));
        EXPECT_EQ(result.code, E_DISK_FULL);
        EXPECT_TRUE(log.Contains("Failed to execute - write fail: " + path + "(readonly: false)")) << log.All();
    }
    {
        testkit::WriteFile(Path("ro"), "data");
        FileBufferHandler readOnly(Path("ro"), true, false);
        QueryResult result;
        readOnly.Execute(&result, Query(kWrite, 0, 1, const_cast<char*>("x")));
        EXPECT_EQ(result.code, E_IO_ERROR);
        EXPECT_EQ(testkit::ReadFile(Path("ro")), "data");
    }
    {
        // Construction does not report the missing folder; the error appears when the first query
        // tries to open the file.
        FileBufferHandler nowhere(Path("no/such/folder"), false, false);
        vtltest::DiagCapture log;
        QueryResult result;
        nowhere.Execute(&result, Query(kSize, 0, 0, nullptr));
        EXPECT_EQ(result.code, E_IO_ERROR);
        EXPECT_TRUE(log.Contains("FileBufferHandler - Execute error")) << log.All();
    }
}

TEST_F(FileBufferHandlerTest, WholeFileOperations) {
    testkit::WriteFile(Path("a"), "content of a");
    {
        FileBufferHandler handler(Path("a"), true, true);
        char out[4];
        QueryResult result;
        // The file has 12 bytes, so this read stops exactly at its end, and a copy started from
        // that position would be empty.
        handler.Execute(&result, Query(kRead, 8, 4, out));
        ASSERT_EQ(result.numRead, 4u);
        // The copy is of the whole file, wherever the last read stopped.
        ASSERT_TRUE(handler.WriteToFile(Path("copy").c_str()));
        EXPECT_EQ(testkit::ReadFile(Path("copy")), "content of a");
        vtltest::DiagCapture log;
        EXPECT_FALSE(handler.WriteToFile(Path("no/such/copy").c_str()));
        EXPECT_TRUE(log.Contains("Failed to create file")) << log.All();

        // Renamed closed: the next query opens it under its new name.
        ASSERT_TRUE(handler.Rename(Path("renamed").c_str()));
        EXPECT_FALSE(handler.IsOpen());
        EXPECT_EQ(handler.GetPath(), Path("renamed"));
        EXPECT_FALSE(std::filesystem::exists(Path("a")));
        // A failed rename must leave the handler on its old name, or the removal on destruction
        // would miss "renamed" and the last check would fail.
        EXPECT_FALSE(handler.Rename(Path("no/such/name").c_str()));
        EXPECT_TRUE(log.Contains("Failed to rename - ")) << log.All();
    }
    // Removed on destruction.
    EXPECT_FALSE(std::filesystem::exists(Path("renamed")));
}

class SwapNameTest : public FileBufferHandlerTest {
protected:
    void SetUp() override {
        testkit::WriteFile(Path("A"), "former A");
        testkit::WriteFile(Path("B"), "former B, longer");
    }
    // The call tables are process-wide. Restoring them here covers a test that an ASSERT ended
    // early, which would otherwise leave failing calls to the tests after it.
    void TearDown() override {
        detail::ExchangeNames() = &detail::SystemExchangeNames;
        vtl::detail::Calls() = vtl::detail::SystemCalls();
    }
    void ExpectSwapped() {
        EXPECT_EQ(testkit::ReadFile(Path("A")), "former B, longer");
        EXPECT_EQ(testkit::ReadFile(Path("B")), "former A");
        EXPECT_FALSE(std::filesystem::exists(Path("B.temp")));
    }
    void ExpectUnchanged() {
        EXPECT_EQ(testkit::ReadFile(Path("A")), "former A");
        EXPECT_EQ(testkit::ReadFile(Path("B")), "former B, longer");
        EXPECT_FALSE(std::filesystem::exists(Path("B.temp")));
    }
    // Fails the way a file system without atomic exchange does, which sends SwapName down its path
    // of plain renames.
    static int NoExchange(const char*, const char*) {
        errno = EINVAL;
        return -1;
    }
    // The rename of the given number (1-based) fails; the others go through.
    static inline int s_failAt = 0;
    // Counts the renames that undo a swap as well, so it has to be set back to 0 before every
    // round.
    static inline int s_renames = 0;
    static int FailingRename(const char* from, const char* to) {
        // Only one call fails. With s_failAt = 3 the first two renames succeed, the third fails,
        // and the later ones that undo the swap go through.
        if (++s_renames == s_failAt) {
            errno = EXDEV;
            return -1;
        }
        // This goes to the system table and not to Calls(), whose rename entry is this very
        // function while the test runs and would recurse without end.
        return vtl::detail::SystemCalls().rename(from, to);
    }
};

TEST_F(SwapNameTest, ExchangesContents) {
    FileBufferHandler a(Path("A"), false, false), b(Path("B"), false, false);
    QueryResult result;
    // The query opens the file first, so the check after the swap shows that SwapName closes it.
    a.Execute(&result, Query(kSize, 0, 0, nullptr));
    ASSERT_TRUE(a.SwapName(b));
    EXPECT_FALSE(a.IsOpen());
    ExpectSwapped();
    char out[32] = {};
    // The handler keeps the path "A" and opens it again, which now leads to the former contents of
    // B.
    a.Execute(&result, Query(kRead, 0, Span::TO_END, out));
    EXPECT_STREQ(out, "former B, longer");
}

TEST_F(SwapNameTest, WithoutAtomicExchangeRenamesAndUndoes) {
    detail::ExchangeNames() = &NoExchange;
    {
        FileBufferHandler a(Path("A"), false, false), b(Path("B"), false, false);
        ASSERT_TRUE(a.SwapName(b));
        ExpectSwapped();
        // A second swap restores the start, which also shows that the same handlers can be used
        // again after the first.
        ASSERT_TRUE(a.SwapName(b));
        ExpectUnchanged();
    }
    // A failure at each step leaves both names whole with their old contents (EXDEV is not retried).
    for (int failAt = 1; failAt <= 3; ++failAt) {
        // The plain path takes three renames, one for each value of failAt.
        SCOPED_TRACE(failAt);
        vtl::detail::Calls().rename = &FailingRename;
        // Any waiting between attempts takes no time in this test.
        vtl::detail::Calls().sleepMs = [](uint64_t) {};
        s_failAt = failAt;
        s_renames = 0;
        FileBufferHandler a(Path("A"), false, false), b(Path("B"), false, false);
        vtltest::DiagCapture log;
        EXPECT_FALSE(a.SwapName(b));
        EXPECT_TRUE(log.Contains("Failed to rename in SwapName")) << log.All();
        vtl::detail::Calls() = vtl::detail::SystemCalls();
        ExpectUnchanged();
    }
}

// A page that counts its own end. Destroy deletes the object, so a page has to come from new, and
// the counter it points to must outlive it.
class CountedPage : public IPage {
public:
    explicit CountedPage(int* destroyed) : m_destroyed(destroyed) {}
    void Destroy() override {
        ++*m_destroyed;
        delete this;
    }

private:
    int* m_destroyed;
};

TEST(PageHolder, RegisteredWhileAliveAndClearReleasesPages) {
    // The registry is shared by the whole process, so the counts are compared with the number of
    // holders found at the start.
    PageHolderRegistry& registry = PageHolderRegistry::Instance();
    const size_t before = registry.Count();
    int destroyed = 0;
    {
        PageHolder empty;
        auto holder = std::make_unique<PageHolder>();
        EXPECT_EQ(registry.Count(), before + 2);
        EXPECT_TRUE(registry.Contains(holder.get()));
        auto* shared = new CountedPage(&destroyed);
        // This reference belongs to the test. The holder adds one of its own for each page it is
        // given, so the shared page outlives Clear while the other six go.
        shared->AddRef();
        for (int i = 0; i < 6; ++i) holder->Add(new CountedPage(&destroyed));
        holder->Add(shared);
        EXPECT_EQ(holder->EntryCount(), 7u);
        holder->Clear();
        EXPECT_EQ(holder->EntryCount(), 0u);
        EXPECT_EQ(destroyed, 6);
        holder->Add(shared);
        // The address serves only as a lookup key after the holder is gone and is not followed.
        const PageHolder* gone = holder.get();
        holder.reset();
        EXPECT_FALSE(registry.Contains(gone));
        EXPECT_EQ(destroyed, 6);
        // Destroying the holder dropped its reference to the page, so the test's own is the last
        // one and this call brings the count from 6 to 7.
        shared->Release();
        EXPECT_EQ(destroyed, 7);
    }
    EXPECT_EQ(registry.Count(), before);
}

TEST(PageHolderConcurrency, TwoThreadsMakeAndDestroyHolders) {
    PageHolderRegistry& registry = PageHolderRegistry::Instance();
    const size_t before = registry.Count();
    PageHolder kept;
    auto work = [] {
        // Each thread counts its own pages, so the counter needs no lock and only the registry is
        // shared.
        int destroyed = 0;
        std::vector<std::unique_ptr<PageHolder>> holders;
        for (int i = 0; i < 500; ++i) {
            holders.push_back(std::make_unique<PageHolder>());
            holders.back()->Add(new CountedPage(&destroyed));
            // This frees the oldest holder on 167 of the 500 rounds, so registering and
            // unregistering mix across the threads; the other 333 go in clear().
            if (i % 3 == 0) holders.erase(holders.begin());
        }
        holders.clear();
        EXPECT_EQ(destroyed, 500);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Of all the holders made here only "kept" is still alive, hence one more than before.
    EXPECT_EQ(registry.Count(), before + 1);
    EXPECT_TRUE(registry.Contains(&kept));
}

}  // namespace
