/*
 * Tests the vtl file calls and the confined folder against real files in a temporary directory.
 * Calls go through a replaceable table, vtl::detail::Calls(); VtlFileTests swaps its sleep for one
 * that records the time asked for, and single tests swap in failing system calls to check retries
 * and the final errno. ConfinedFolderTests plants links from a folder "in" to a folder "out", then
 * checks that calls under "in" fail with the expected errno and that "out" stays as it was; the
 * suite runs with openat2 and again with that call stubbed to fail. The tables are shared by the
 * process, so each TearDown restores them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "vtl/diag.h"
#include "vtl/file.h"
#include "vtl/unique_fd.h"

namespace {

// At file scope because the fakes are plain function pointers and have nowhere to keep a count of
// their own.
int s_calls = 0;

// A system call that fails with EBUSY on every other call and otherwise makes the real call.
template <auto Member, class... A>
int BusyOnce(A... args) {
    // Even counts fail: call 0 gives EBUSY, call 1 goes on to the system, call 2 fails again. The
    // comma expression sets errno and returns -1.
    if (s_calls++ % 2 == 0) return errno = EBUSY, -1;
    return (vtl::detail::SystemCalls().*Member)(args...);
}

// Swaps in fake system calls and a sleep that only counts; restores the real ones afterwards.
class VtlFileTests : public ::testing::Test {
protected:
    // The counters are static and outlive the fixture object, so what an earlier test left is
    // cleared here.
    void SetUp() override {
        s_sleeps.clear();
        s_calls = 0;
        // Returns at once, so 200 sleeps of 10 ms cost no time and s_sleeps shows how often and
        // how long a call would have waited.
        vtl::detail::Calls().sleepMs = [](uint64_t ms) { s_sleeps.push_back(ms); };
    }
    void TearDown() override { vtl::detail::Calls() = vtl::detail::SystemCalls(); }

    std::string Path(const std::string& name) const { return m_dir / name; }

    static inline std::vector<uint64_t> s_sleeps;
    // The error that the fake rename in RenameRetryRules reports; a lambda without captures can
    // still read it.
    static inline int s_errno = 0;
    testkit::TempDir m_dir;
};

TEST_F(VtlFileTests, CreateWriteStatRenameAndDelete) {
    const std::string file = Path("a.bin");
    int fd = vtl_open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vtl_write(fd, "hello", 5), 5);
    close(fd);
    struct stat st;
    ASSERT_EQ(vtl_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vtl_access(file.c_str(), 4), 0);

    // Rename replaces an existing destination.
    const std::string other = Path("b.bin");
    testkit::WriteFile(other, "old");
    ASSERT_EQ(vtl_rename(file.c_str(), other.c_str()), 0);
    EXPECT_EQ(testkit::ReadFile(other), "hello");
    EXPECT_NE(vtl_access(file.c_str(), 0), 0);
    EXPECT_EQ(errno, ENOENT);

    // A read-only file deletes.
    chmod(other.c_str(), 0444);
    EXPECT_EQ(vtl_unlink(other.c_str()), 0);
    // The second delete shows that the first took effect: the name is gone, so the error is
    // ENOENT.
    EXPECT_EQ(vtl_unlink(other.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    const std::string folder = Path("sub");
    EXPECT_EQ(vtl_mkdir(folder.c_str()), 0);
    EXPECT_EQ(vtl_mkdir(folder.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(vtl_stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0xF000, 0x4000);
    // The file makes the folder non-empty, so rmdir must fail until the file is deleted.
    testkit::WriteFile(folder + "/x", "x");
    EXPECT_EQ(vtl_rmdir(folder.c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(ENOTEMPTY, 39);
    EXPECT_EQ(vtl_unlink((folder + "/x").c_str()), 0);
    EXPECT_EQ(vtl_rmdir(folder.c_str()), 0);
    // Final errors were not retried.
    EXPECT_TRUE(s_sleeps.empty());
}

TEST_F(VtlFileTests, FinalErrorsFailAtOnceOthersRetryOnceAfterTheirSleep) {
    const std::string missing = Path("none/x");
    struct stat st;
    struct Case {
        const char* name;
        int (*call)(const std::string&);
        int expectedErrno;
    } cases[] = {
        {"stat",
         [](const std::string& p) {
             struct stat s;
             return vtl_stat(p.c_str(), &s);
         },
         ENOENT},
        {"open", [](const std::string& p) { return vtl_open(p.c_str(), O_RDONLY, 0); }, ENOENT},
        {"mkdir", [](const std::string& p) { return vtl_mkdir(p.c_str()); }, ENOENT},
        {"rmdir", [](const std::string& p) { return vtl_rmdir(p.c_str()); }, ENOENT},
        {"unlink", [](const std::string& p) { return vtl_unlink(p.c_str()); }, ENOENT},
        {"access", [](const std::string& p) { return vtl_access(p.c_str(), 0); }, ENOENT},
        {"rename", [](const std::string& p) { return vtl_rename(p.c_str(), (p + "2").c_str()); }, ENOENT},
    };
    // The parent folder is missing, so each call meets ENOENT, a final error: one attempt and no
    // sleep.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(missing), -1) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
    }
    EXPECT_TRUE(s_sleeps.empty());
    (void)st;

    // A busy file system: every call fails with EBUSY once, then works.
    using Calls = vtl::detail::FileSystemCalls;
    // BusyOnce shares one counter, so the fakes work only while each vtl call below makes two
    // system calls, one refused and one real; that leaves the count even for the next.
    vtl::detail::Calls().stat = &BusyOnce<&Calls::stat, const char*, struct stat*>;
    vtl::detail::Calls().open = &BusyOnce<&Calls::open, const char*, int, mode_t>;
    vtl::detail::Calls().mkdir = &BusyOnce<&Calls::mkdir, const char*, mode_t>;
    vtl::detail::Calls().rmdir = &BusyOnce<&Calls::rmdir, const char*>;
    vtl::detail::Calls().access = &BusyOnce<&Calls::access, const char*, int>;
    vtl::detail::Calls().unlink = &BusyOnce<&Calls::unlink, const char*>;
    const std::string folder = Path("d"), file = Path("f");
    EXPECT_EQ(vtl_mkdir(folder.c_str()), 0);
    EXPECT_EQ(vtl_stat(folder.c_str(), &st), 0);
    EXPECT_EQ(vtl_access(folder.c_str(), 0), 0);
    EXPECT_EQ(vtl_rmdir(folder.c_str()), 0);
    int fd = vtl_open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(vtl_unlink(file.c_str()), 0);
    // In call order: mkdir, stat, access and rmdir wait 1 ms before the retry, open and unlink 10
    // ms.
    EXPECT_EQ(s_sleeps, (std::vector<uint64_t>{1, 1, 1, 1, 10, 10}));

    // A failure that stays: the second result and its errno are the result.
    s_sleeps.clear();
    // Never succeeds, so the count of 2 shows a single retry, with one sleep between the attempts.
    vtl::detail::Calls().unlink = [](const char*) { return ++s_calls, errno = EIO, -1; };
    s_calls = 0;
    EXPECT_EQ(vtl_unlink(file.c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(s_calls, 2);
    EXPECT_EQ(s_sleeps, std::vector<uint64_t>{10});
}

void CollectLine(void* context, int, const char*, const char* text) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

TEST_F(VtlFileTests, RenameRetryRules) {
    struct Case {
        // What the fake system call reports; resultErrno is what the caller of vtl_rename sees
        // once the errors are mapped, such as EACCES and EBUSY to EPERM.
        int systemErrno;
        int resultErrno;
        int calls;  // 1, or 201 over 200 sleeps of 10 ms
        bool logged;
    } cases[] = {
        {ENOENT, ENOENT, 1, false}, {ENOTDIR, ENOENT, 1, false}, {ENOMEM, ENOMEM, 1, false},
        {EXDEV, EXDEV, 1, false},   {ELOOP, ELOOP, 1, false},    {EACCES, EPERM, 201, false},
        {EBUSY, EPERM, 201, false}, {EINVAL, EIO, 201, true},
    };
    std::vector<std::string> lines;
    vtl::diag::AddListener(&lines, "FileIO", &CollectLine);
    for (const Case& c : cases) {
        s_errno = c.systemErrno;
        s_calls = 0;
        s_sleeps.clear();
        lines.clear();
        vtl::detail::Calls().rename = [](const char*, const char*) { return ++s_calls, errno = s_errno, -1; };
        EXPECT_EQ(vtl_rename("a", "b"), -1);
        EXPECT_EQ(errno, c.resultErrno) << c.systemErrno;
        EXPECT_EQ(s_calls, c.calls) << c.systemErrno;
        // One sleep fewer than there are calls: 201 calls give 200 entries of 10, a final error
        // gives an empty list.
        EXPECT_EQ(s_sleeps, std::vector<uint64_t>(c.calls - 1, 10)) << c.systemErrno;
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.systemErrno;
        if (c.logged) {
            EXPECT_NE(lines[0].find(" ERR ("), std::string::npos);
            // EINVAL is the unexpected case here, the one that is logged, and 22 is its number. A
            // single line is expected for all 201 attempts.
            EXPECT_NE(lines[0].find("): vtl_rename failed with unexpected error code : 22"),
                      std::string::npos);
        }
    }
    vtl::diag::RemoveListener(&lines, nullptr);

    // Denied a few times, then it goes through.
    s_calls = 0;
    s_sleeps.clear();
    vtl::detail::Calls().rename = [](const char* a, const char* b) {
        // Calls 1 to 3 are denied and the fourth really renames, hence three sleeps.
        if (++s_calls < 4) return errno = EACCES, -1;
        return vtl::detail::SystemCalls().rename(a, b);
    };
    testkit::WriteFile(Path("from"), "x");
    EXPECT_EQ(vtl_rename(Path("from").c_str(), Path("to").c_str()), 0);
    EXPECT_EQ(testkit::ReadFile(Path("to")), "x");
    EXPECT_EQ(s_sleeps.size(), 3u);
}

TEST_F(VtlFileTests, PathsOfTheLimitFailWithNameTooLong) {
    EXPECT_EQ(ENAMETOOLONG, 36);
    std::string longest = "/" + std::string(vtl::kMaxPath - 2, 'a');  // kMaxPath - 1 characters: allowed
    // One character more gives kMaxPath characters, the shortest path that is refused.
    std::string tooLong = longest + "a";
    struct stat st;
    // vtl_rename appears twice, as either of its paths may be the one that is too long.
    int (*calls[])(const char*) = {
        [](const char* p) {
            struct stat s;
            return vtl_stat(p, &s);
        },
        [](const char* p) { return vtl_open(p, O_RDONLY, 0); },
        [](const char* p) { return vtl_mkdir(p); },
        [](const char* p) { return vtl_rmdir(p); },
        [](const char* p) { return vtl_unlink(p); },
        [](const char* p) { return vtl_access(p, 0); },
        [](const char* p) { return vtl_rename(p, "x"); },
        [](const char* p) { return vtl_rename("x", p); },
        [](const char* p) { return vtl_opendir(p) ? 0 : -1; },
    };
    for (auto call : calls) {
        // Cleared so that an errno from the previous call cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(call(tooLong.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    EXPECT_TRUE(s_sleeps.empty());
    // The longest allowed path reaches the system (which refuses its over-long component).
    EXPECT_EQ(vtl_stat(longest.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(vtl_get_drive_type(tooLong.c_str()), vtl::DRIVE_TYPE_UNKNOWN);
}

TEST_F(VtlFileTests, ListingsReportAllEntriesWithAndWithoutAFinalSlash) {
    ASSERT_EQ(vtl_mkdir(Path("folder").c_str()), 0);
    testkit::WriteFile(Path("file.txt"), "x");
    // The listing below gives this link the folder's type: outside a confined folder a link is
    // followed to find its type.
    symlink(Path("folder").c_str(), Path("link").c_str());
    for (const std::string& path : {m_dir.Path(), m_dir.Path() + "/"}) {
        vtl_DIR* dir = vtl_opendir(path.c_str());
        ASSERT_NE(dir, nullptr);
        std::set<std::pair<std::string, int>> entries;
        // A marker value, so a changed errno would show; callers tell the end of a listing from an
        // error by errno alone.
        errno = 1234;
        while (vtl_dirent* e = vtl_readdir(dir)) {
            EXPECT_EQ(e->d_reclen, 260);
            entries.insert({e->d_name, e->d_type});
        }
        // The end leaves errno as it was, and stays the end.
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(vtl_readdir(dir), nullptr);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(vtl_closedir(dir), 0);
        std::set<std::pair<std::string, int>> expected = {
            {".", 4}, {"..", 4}, {"folder", 4}, {"file.txt", 8}, {"link", 4}};
        EXPECT_EQ(entries, expected) << path;
    }
    errno = 0;
    // Bad arguments fail without a retry, each with its own errno: EINVAL for an empty or null
    // path and a null close, EBADF for a null read.
    EXPECT_EQ(vtl_opendir(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vtl_opendir(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vtl_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vtl_closedir(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(s_sleeps.empty());

    // A missing folder is tried once more after 1 ms.
    EXPECT_EQ(vtl_opendir(Path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Unlike vtl_stat and vtl_open, which give up on ENOENT at once, vtl_opendir makes a second
    // attempt.
    EXPECT_EQ(s_sleeps, std::vector<uint64_t>{1});
}

TEST_F(VtlFileTests, StatReportsTheFullSizeOfASparseFileBeyond4GiB) {
    const std::string file = Path("sparse");
    int fd = vtl_open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB, 5368709120 bytes, does not fit in 32 bits. The LL suffix keeps the shift itself in 64
    // bits.
    const off_t size = 5LL << 30;
    // Sets the size without writing data, so the test needs hardly any disk space where the file
    // system supports sparse files.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(vtl_stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), int64_t{5} << 30);
    EXPECT_GT(st.st_mtime, 0);
}

TEST_F(VtlFileTests, DriveTypes) {
    EXPECT_EQ(vtl_get_drive_type(Path("no/such/folder/x").c_str()), vtl::DRIVE_TYPE_UNKNOWN);
    EXPECT_EQ(vtl_get_drive_type(nullptr), vtl::DRIVE_TYPE_UNKNOWN);
    // The folder need not exist: its parent decides.
    int kind = vtl_get_drive_type(Path("new-folder").c_str());
    // The temporary directory may be on different kinds of drive, so just the range from network
    // to RAM is checked.
    EXPECT_GE(kind, vtl::DRIVE_TYPE_NETWORK);
    EXPECT_LE(kind, vtl::DRIVE_TYPE_RAM);
    // A relative path is taken from the working folder.
    char cwd[vtl::kMaxPath];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working folder belongs to the whole process and is put back below, or later tests would
    // resolve relative paths elsewhere.
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    EXPECT_EQ(vtl_get_drive_type("new-folder"), kind);
    ASSERT_EQ(chdir(cwd), 0);

    struct statfs fs;
    // Checked only where /dev/shm reports this file system type, since a machine may mount
    // something else there or nothing.
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994) {
        EXPECT_EQ(vtl_get_drive_type("/dev/shm/x"), vtl::DRIVE_TYPE_RAM);
    }
    if (statfs("/proc", &fs) == 0) {
        EXPECT_EQ(vtl_get_drive_type("/proc/self"), vtl::DRIVE_TYPE_FIXED);
    }
}

}  // namespace

TEST_F(VtlFileTests, StatisticsFilesAreReplacedButNeverWrittenThroughALink) {
    const std::string file = m_dir / "stats.txt";
    ASSERT_TRUE(vtl::WriteStatisticsFile(file.c_str(), "first, longer text\n"));
    // Shorter than the first text, so bytes left over from the first write would show in the
    // comparison.
    ASSERT_TRUE(vtl::WriteStatisticsFile(file.c_str(), "second\n"));
    EXPECT_EQ(testkit::ReadFile(file), "second\n");

    const std::string target = m_dir / "target.txt";
    const std::string link = m_dir / "link.txt";
    testkit::WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The call must fail, and the read below proves that nothing went through the link to its
    // target.
    EXPECT_FALSE(vtl::WriteStatisticsFile(link.c_str(), "overwritten"));
    EXPECT_EQ(testkit::ReadFile(target), "keep");
}

namespace {

// A confined folder "in" with links planted inside it that lead to "outside": a file (marker), a folder
// (sub), and a dangling one (ghost, naming a file not yet there).
class ConfinedFolderTests : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Without openat2 the walk of one O_NOFOLLOW step per component must hold the same.
        if (GetParam()) {
            // ENOSYS is what a kernel without openat2 answers, which sends the code down its
            // step-by-step path.
            platform::detail::Openat2() = [](int, const char*, int, mode_t, uint64_t) {
                return errno = ENOSYS, -1;
            };
        }
        ASSERT_EQ(mkdir(In("").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Out("").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(In("real").c_str(), 0755), 0);
        testkit::WriteFile(Out("target"), "keep");
        ASSERT_EQ(symlink(Out("target").c_str(), In("marker").c_str()), 0);
        ASSERT_EQ(symlink(Out("").c_str(), In("sub").c_str()), 0);
        ASSERT_EQ(symlink(Out("ghost").c_str(), In("ghost").c_str()), 0);
    }
    // Both tables are process-wide: a stub left in place would change the next test's path.
    void TearDown() override {
        vtl::detail::Calls() = vtl::detail::SystemCalls();
        platform::detail::Openat2() = platform::detail::SystemOpenat2();
    }

    std::string In(const std::string& name) const { return m_dir / ("in/" + name); }
    std::string Out(const std::string& name) const { return m_dir / ("out/" + name); }
    // Looks for the names the tests could create outside. A new case with another name must add it
    // here, or a leak would go unnoticed.
    std::vector<std::string> OutsideNames() const {
        std::vector<std::string> names;
        for (const char* name : {"target", "ghost", "x", "new", "moved"})
            if (access(Out(name).c_str(), F_OK) == 0) names.push_back(name);
        return names;
    }

    testkit::TempDir m_dir;
};

TEST_P(ConfinedFolderTests, NoLinkInsideIsFollowedAndNothingOutsideChanges) {
    // Unconfined, the links lead outside: what the cases below must not do.
    {
        const int fd = vtl_open(In("sub/x").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        // Removes what the open created through the link, so OutsideNames can later expect target
        // alone.
        ASSERT_EQ(vtl_unlink(Out("x").c_str()), 0);
    }
    // From here to the end of the test, paths under "in" are confined; making it earlier would
    // refuse the open above.
    vtl::ConfinedFolder confined(m_dir / "in/");
    struct Case {
        const char* name;
        std::function<int()> call;
        int expectedErrno;
    } cases[] = {
        {"truncate through a file link",
         [&] { return vtl_open(In("marker").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }, ELOOP},
        {"create through a dangling link",
         [&] { return vtl_open(In("ghost").c_str(), O_WRONLY | O_CREAT, 0644); }, ELOOP},
        {"create inside a folder link",
         [&] { return vtl_open(In("sub/x").c_str(), O_WRONLY | O_CREAT, 0644); }, ELOOP},
        {"read through a folder link", [&] { return vtl_open(In("sub/target").c_str(), O_RDONLY, 0); },
         ELOOP},
        {"a link reached through ..", [&] { return vtl_open(In("real/../marker").c_str(), O_RDONLY, 0); },
         ELOOP},
        {"make a folder inside a folder link", [&] { return vtl_mkdir(In("sub/new").c_str()); }, ELOOP},
        {"delete inside a folder link", [&] { return vtl_unlink(In("sub/target").c_str()); }, ELOOP},
        {"rename into a folder link", [&] { return vtl_rename(In("real").c_str(), In("sub/moved").c_str()); },
         ELOOP},
        {"exchange with a name in a folder link",
         [&] { return vtl_exchange(In("real").c_str(), In("sub/target").c_str()); }, ELOOP},
        {"list a folder link", [&] { return vtl_opendir(In("sub").c_str()) ? 0 : -1; }, ELOOP},
        {"move the folder itself", [&] { return vtl_rename(In("").c_str(), Out("moved").c_str()); }, EXDEV},
        {"replace the folder itself", [&] { return vtl_rename(In("real").c_str(), In("x/..").c_str()); },
         EXDEV},
        {"stat inside a folder link",
         [&] {
             struct stat record;
             return vtl_stat(In("sub/target").c_str(), &record);
         },
         ELOOP},
    };
    // The two EXDEV cases name the confined folder itself, one directly and one as "x/.."; the
    // others meet a link in a path.
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
    }
    EXPECT_EQ(testkit::ReadFile(Out("target")), "keep");
    EXPECT_EQ(OutsideNames(), std::vector<std::string>{"target"});

    // A link is a file of its own: it stats and lists as one, and renames and deletes as itself.
    struct stat record;
    // Inside the confined folder a link is not followed, so the record is the link's own. For the
    // same reason sub is missing below from the entries listed as folders.
    ASSERT_EQ(vtl_stat(In("sub").c_str(), &record), 0);
    EXPECT_TRUE(S_ISLNK(record.st_mode));
    vtl_DIR* dir = vtl_opendir(In("").c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> folders;
    while (vtl_dirent* entry = vtl_readdir(dir))
        if (entry->d_type == DT_DIR) folders.insert(entry->d_name);
    vtl_closedir(dir);
    EXPECT_EQ(folders, (std::set<std::string>{".", "..", "real"}));
    // Moves the link aside as itself and puts a real folder in its place, after which the same
    // path sub/x that was refused above can be created.
    ASSERT_EQ(vtl_rename(In("sub").c_str(), In(".sub.1.temp").c_str()), 0);
    ASSERT_EQ(vtl_mkdir(In("sub").c_str()), 0);
    ASSERT_EQ(vtl_unlink(In(".sub.1.temp").c_str()), 0);
    ASSERT_EQ(vtl_unlink(In("marker").c_str()), 0);
    const int fd = vtl_open(In("sub/x").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(testkit::ModeOf(In("sub")), 0755);
    EXPECT_EQ(OutsideNames(), std::vector<std::string>{"target"});
    EXPECT_EQ(testkit::ReadFile(Out("target")), "keep");
}

// A rename that never replaces: it moves only onto a free name, within a folder and between folders, and
// leaves a file or a link (even a dangling one) where it stands; outside a confined folder it declines.
TEST_P(ConfinedFolderTests, RenameNewMovesOnlyOntoAFreeName) {
    testkit::WriteFile(In("real/a"), "a");
    testkit::WriteFile(In("real/b"), "b");
    errno = 0;
    // Without a confined folder the call declines with ENOSYS, although the target name is free.
    EXPECT_EQ(vtl_rename_new(In("real/a").c_str(), In("real/c").c_str()), -1);
    EXPECT_EQ(errno, ENOSYS);
    vtl::ConfinedFolder confined(m_dir / "in/");
    struct Case {
        const char* name;
        std::string from, to;
        int expectedErrno;
    } refused[] = {
        {"onto a file", In("real/a"), In("real/b"), EEXIST},
        {"onto a file link", In("real/a"), In("marker"), EEXIST},
        {"onto a dangling link", In("real/a"), In("ghost"), EEXIST},
        {"into a folder link", In("real/a"), In("sub/moved"), ELOOP},
        {"a missing file", In("real/none"), In("real/c"), ENOENT},
        {"the folder itself", In("real"), In("x/.."), EXDEV},
    };
    for (const Case& c : refused) {
        errno = 0;
        EXPECT_EQ(vtl_rename_new(c.from.c_str(), c.to.c_str()), -1) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
    }
    // Each refused move must leave source and targets as they were; the moves below still need
    // real/a.
    EXPECT_EQ(testkit::ReadFile(In("real/a")), "a");
    EXPECT_EQ(testkit::ReadFile(In("real/b")), "b");
    EXPECT_EQ(testkit::ReadFile(Out("target")), "keep");
    // Three moves chained: within a folder, up into "in", and back down under a new name. The
    // bytes of a end in real/d and the earlier names are free again.
    ASSERT_EQ(vtl_rename_new(In("real/a").c_str(), In("real/c").c_str()), 0);
    ASSERT_EQ(vtl_rename_new(In("real/c").c_str(), In("top").c_str()), 0);
    ASSERT_EQ(vtl_rename_new(In("top").c_str(), In("real/d").c_str()), 0);
    EXPECT_EQ(testkit::ReadFile(In("real/d")), "a");
    EXPECT_NE(access(In("real/a").c_str(), F_OK), 0);
    EXPECT_NE(access(In("top").c_str(), F_OK), 0);
    EXPECT_EQ(OutsideNames(), std::vector<std::string>{"target"});
}

// Within an open folder the rename takes names only and still never replaces.
TEST_P(ConfinedFolderTests, RenameNewWithinAFolderTakesNamesOnly) {
    testkit::WriteFile(In("real/a"), "a");
    testkit::WriteFile(In("real/b"), "b");
    vtl::ConfinedFolder confined(m_dir / "in/");
    const vtl::UniqueFd folder(vtl_open(In("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    ASSERT_TRUE(folder);
    const struct {
        const char* from;
        const char* to;
        int expectedErrno;
    } refused[] = {{"a", "b", EEXIST}, {"none", "c", ENOENT}, {"a", "../c", EINVAL}, {"a", "x/c", EINVAL},
                   {"a", "..", EINVAL}, {"a", ".", EINVAL},    {"", "c", EINVAL},     {"a", "", EINVAL}};
    // a and b exist and c does not, so the EINVAL cases fail for the form of the name (a slash, a
    // dot name or an empty one) and not for what is on disk.
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_EQ(vtl_rename_new_within(folder.Get(), c.from, c.to), -1) << c.from << " => " << c.to;
        EXPECT_EQ(errno, c.expectedErrno) << c.from << " => " << c.to;
    }
    ASSERT_EQ(vtl_rename_new_within(folder.Get(), "a", "c"), 0);
    EXPECT_EQ(testkit::ReadFile(In("real/c")), "a");
    EXPECT_EQ(testkit::ReadFile(In("real/b")), "b");
    EXPECT_NE(access(In("real/a").c_str(), F_OK), 0);
    // The refused "../c" would have landed here.
    EXPECT_NE(access(In("c").c_str(), F_OK), 0);
}

// Beneath a folder descriptor nothing climbs out or names the folder itself.
TEST_P(ConfinedFolderTests, OpenBeneathRefusesNamesThatLeaveTheFolder) {
    // An O_PATH descriptor is enough as a starting point. No ConfinedFolder exists in this test,
    // so OpenBeneath enforces the rules by itself.
    const int folder = open(In("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const struct {
        const char* name;
        int expectedErrno;
    } cases[] = {{"..", EXDEV},          {"real/../../out/target", EXDEV},
                 {"/etc/passwd", EXDEV}, {".", EINVAL},
                 {"real//x", EINVAL},    {"", EINVAL},
                 {"sub/target", ELOOP},  {"marker", ELOOP}};
    // "real/../../out/target" names an existing file, so its EXDEV comes from leaving the folder
    // and not from a missing path.
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(vtl::OpenBeneath(folder, c.name, O_RDONLY, 0), -1) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
    }
    const int fd = vtl::OpenBeneath(folder, "real", O_RDONLY | O_DIRECTORY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    close(folder);
}

// A marker planted as a link is replaced by a file of its own; the link's target keeps its bytes.
TEST_P(ConfinedFolderTests, NewFilesReplaceALinkAndNeverWriteThroughIt) {
    for (const bool confine : {false, true}) {
        vtl::ConfinedFolder confined(confine ? In("") : "");
        ASSERT_TRUE(vtl::WriteNewFile(In("marker").c_str(), "Cleanup", 7)) << confine;
        EXPECT_EQ(testkit::ReadFile(In("marker")), "Cleanup");
        EXPECT_EQ(testkit::ModeOf(In("marker")), 0644);
        EXPECT_EQ(testkit::ReadFile(Out("target")), "keep");
        // symlink cannot replace an existing name, so the link is made beside the new file and
        // renamed over it. This restores the planted link for the next pass.
        ASSERT_EQ(symlink(Out("target").c_str(), (m_dir / "in/marker2").c_str()), 0);
        ASSERT_EQ(rename((m_dir / "in/marker2").c_str(), In("marker").c_str()), 0);
    }
    vtl::ConfinedFolder confined(In(""));
    // The marker itself may be replaced, but its folder here is a link, which is not followed.
    EXPECT_FALSE(vtl::WriteNewFile(In("sub/marker").c_str(), "x", 1));
    EXPECT_EQ(OutsideNames(), std::vector<std::string>{"target"});
}
// The confined folder, or a folder above it, renamed away and replaced by a link to "out" while it is held:
// every call goes on in the folder that was held, nothing reaches "out", and the folder is no longer at its
// path.
TEST_P(ConfinedFolderTests, TheHeldFolderStaysWhenItOrAFolderAboveIsSwappedForALink) {
    ASSERT_EQ(mkdir(In("real/deep").c_str(), 0755), 0);
    for (const bool above : {false, true}) {
        SCOPED_TRACE(above ? "a folder above" : "the folder itself");
        const std::string held = above ? In("real/deep") : In("real");
        vtl::ConfinedFolder confined(held);
        ASSERT_TRUE(confined.IsHeld());
        EXPECT_TRUE(confined.IsAtItsPath());
        // The folder that gets renamed: the held one, or in the second pass its parent.
        const std::string swapped = above ? In("real") : held;
        // Plain system calls do the swap, as another process would, past the library's
        // confinement.
        ASSERT_EQ(rename(swapped.c_str(), In("away").c_str()), 0);
        ASSERT_EQ(symlink(Out("").c_str(), swapped.c_str()), 0);
        EXPECT_FALSE(confined.IsAtItsPath());

        // By its text this path now leads through the link to "out"; the file must appear in the
        // held folder instead.
        const vtl::UniqueFd made(vtl_open((held + "/x").c_str(), O_WRONLY | O_CREAT, 0644));
        EXPECT_TRUE(made);
        EXPECT_EQ(vtl_mkdir((held + "/new").c_str()), 0);
        EXPECT_EQ(vtl_rename((held + "/x").c_str(), (held + "/new/moved").c_str()), 0);
        struct stat record;
        EXPECT_EQ(vtl_stat((held + "/new/moved").c_str(), &record), 0);
        EXPECT_EQ(vtl_stat(held.c_str(), &record), 0);
        EXPECT_TRUE(S_ISDIR(record.st_mode)) << "the folder's own path names the held folder";
        std::set<std::string> names;
        vtl_DIR* dir = vtl_opendir(held.c_str());
        ASSERT_NE(dir, nullptr);
        while (vtl_dirent* entry = vtl_readdir(dir)) names.insert(entry->d_name);
        vtl_closedir(dir);
        std::set<std::string> expected = {".", "..", "new"};
        // deep lies in real, so it is listed only when real is the held folder.
        if (!above) expected.insert("deep");
        EXPECT_EQ(names, expected);
        // target exists in "out" but not in the held folder: ENOENT shows that the lookup did not
        // go through the link.
        EXPECT_EQ(vtl_unlink((held + "/target").c_str()), -1);
        EXPECT_EQ(errno, ENOENT);

        const std::string inAway = above ? In("away/deep") : In("away");
        // The file is found where the held folder now is, under its new name, and is empty since
        // it was only created.
        EXPECT_EQ(testkit::ReadFile(inAway + "/new/moved"), "");
        EXPECT_EQ(OutsideNames(), std::vector<std::string>{"target"});
        EXPECT_EQ(testkit::ReadFile(Out("target")), "keep");
        // Undoes the swap, since the next pass needs real and real/deep at their own paths.
        ASSERT_EQ(unlink(swapped.c_str()), 0);
        ASSERT_EQ(rename(In("away").c_str(), swapped.c_str()), 0);
    }
}

// A FIFO, a socket and a device in a confined folder or outside one are refused at once, never opened to
// block; a regular file opens with O_NONBLOCK cleared, a folder only when asked for.
TEST_P(ConfinedFolderTests, WhatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(In("fifo").c_str(), 0644), 0);
    testkit::WriteFile(In("file"), "x");
    // The one second is longer than the 900 ms allowed at the end, so a run that lasts until the
    // watchdog acts fails.
    const testkit::FifoWatchdog watchdog(In("fifo"), std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    for (const bool confine : {false, true}) {
        SCOPED_TRACE(confine ? "confined" : "not confined");
        vtl::ConfinedFolder confined(confine ? In("") : "");
        // A folder opened read-only would pass the plain system call; here it takes O_DIRECTORY,
        // and O_DIRECTORY on a file gives ENOTDIR.
        const struct {
            std::string path;
            int flags;
            int expectedErrno;
        } cases[] = {{In("fifo"), O_RDONLY, ENXIO},     {In("fifo"), O_WRONLY, ENXIO},
                     {In("fifo"), O_RDWR | O_CREAT, ENXIO}, {"/dev/null", O_WRONLY, ENXIO},
                     {In("real"), O_RDONLY, EISDIR},    {In("file"), O_RDONLY | O_DIRECTORY, ENOTDIR}};
        for (const auto& c : cases) {
            errno = 0;
            EXPECT_EQ(vtl_open(c.path.c_str(), c.flags, 0644), -1) << c.path;
            EXPECT_EQ(errno, c.expectedErrno) << c.path;
        }
        const vtl::UniqueFd file(vtl_open(In("file").c_str(), O_RDONLY, 0));
        ASSERT_TRUE(file);
        EXPECT_EQ(fcntl(file.Get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(vtl::UniqueFd(vtl_open(In("real").c_str(), O_RDONLY | O_DIRECTORY, 0)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}
// A device and a terminal at a file's name are refused as a FIFO is, in a confined folder or outside one,
// and a terminal never becomes the controlling terminal of a process that has none.
TEST_P(ConfinedFolderTests, DevicesAndTerminalsAreRefusedAndNoTerminalIsTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "device nodes are root's to make";
    const testkit::SpecialFiles special(In(""));
    ASSERT_TRUE(special.Made());
    const testkit::FifoWatchdog watchdog(In("fifo"), std::chrono::seconds(1));
    for (const bool confine : {false, true}) {
        vtl::ConfinedFolder confined(confine ? In("") : "");
        for (const std::string& name : testkit::SpecialFiles::Names()) {
            for (const int flags : {O_RDONLY, O_RDWR | O_CREAT}) {
                // A new session starts without a controlling terminal, the state in which opening
                // a terminal without O_NOCTTY can take it over.
                const testkit::SessionOpen opened =
                    testkit::OpenInNewSession([&] { return vtl_open(In(name).c_str(), flags, 0644); });
                EXPECT_EQ(opened.error, ENXIO) << name << " " << flags << " " << confine;
                EXPECT_FALSE(opened.tookTerminal) << name << " " << confine;
            }
        }
    }
    // The loop's confined folder is gone here, so the terminal is tried at its own path without
    // one.
    const testkit::SessionOpen opened =
        testkit::OpenInNewSession([&] { return vtl_open(special.TerminalPath().c_str(), O_RDWR, 0); });
    EXPECT_EQ(opened.error, ENXIO);
    EXPECT_FALSE(opened.tookTerminal);
}
// The parameter is true where openat2 is stubbed out, which gives each test a StepByStep and an
// Openat2 run.
INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedFolderTests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

// Files made under umask 000 are never writable by others; folders are 0755; an existing file keeps its
// mode; a restrictive umask does not narrow what is made either.
TEST_F(VtlFileTests, CreatedModesDoNotFollowTheUmask) {
    // The two masks are far apart: under 000 a plain open would make 0666, under 077 it would make
    // 0600. Both must end at 0644.
    for (const unsigned mask : {0000u, 0077u}) {
        testkit::ScopedUmask umask(mask);
        // A fresh directory per mask, so the files are really created in each pass and not found
        // from the one before.
        testkit::TempDir dir;
        const std::string file = dir / "f", program = dir / "p", folder = dir / "d", existing = dir / "e";
        for (const auto& [path, mode] : {std::pair{file, 0666}, std::pair{program, 0777}}) {
            const int fd = vtl_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        ASSERT_EQ(vtl_mkdir(folder.c_str()), 0);
        testkit::WriteFile(existing, "x");
        // chmod ignores the umask, so the mode is exactly 0606; the open below asks for 0600 and
        // must not change it.
        ASSERT_EQ(chmod(existing.c_str(), 0606), 0);
        const int fd = vtl_open(existing.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // 0666 and 0777 lose the write bits of group and others (022): 0644 and 0755.
        EXPECT_EQ(testkit::ModeOf(file), 0644) << mask;
        EXPECT_EQ(testkit::ModeOf(program), 0755) << mask;
        EXPECT_EQ(testkit::ModeOf(folder), 0755) << mask;
        EXPECT_EQ(testkit::ModeOf(existing), 0606) << mask;
    }
}

}  // namespace
