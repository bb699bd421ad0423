/*
 * Exercises the assertion macros and default handler, the bounded text helpers and the aligned
 * allocator. An assertion site calls whatever qmr::assert_handler points to and raises a trap when
 * it returns true. The default handler writes a report to stderr and takes its answer from the
 * site's ignore byte, the programmatic setting or the QMR_ASSERT variable. Handler and setting are
 * global to the process, so tests that change them must put them back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "base/Allocator.h"
#include "base/Assert.h"

namespace {

struct Seen {
    int calls = 0;
    std::string expression, message, file;
    int line = 0;
    // Whether the site passed a pointer to its ignore-always byte.
    bool hadByte = false;
};
// The handler has no context argument, so it leaves its findings here; SetUp empties it before
// each Assertion test.
Seen g_seen;

// Copies the texts so that they can be checked after the site has gone on. A null message is
// stored as "(none)", since a std::string can't be built from null. Returning false lets the test
// continue past the failed assertion.
bool RecordingHandler(const char*, const char* expression, const char* message, const char* file, int line,
                      unsigned char* ignoreAlways) {
    ++g_seen.calls;
    g_seen.expression = expression;
    g_seen.message = message ? message : "(none)";
    g_seen.file = file;
    g_seen.line = line;
    g_seen.hadByte = ignoreAlways != nullptr;
    return false;
}

// Answers true, which makes the failing site trap.
bool DebugHandler(const char*, const char*, const char*, const char*, int, unsigned char*) { return true; }

class Assertion : public ::testing::Test {
protected:
    // A QMR_ASSERT inherited from the shell, or set by an earlier test, would otherwise decide the
    // answers here.
    void SetUp() override {
        g_seen = Seen();
        unsetenv("QMR_ASSERT");
    }
    void TearDown() override {
        qmr::assert_handler = qmr::default_assert_handler;
        // With none, the default handler has no programmatic answer and goes on to the
        // environment.
        qmr::set_default_assert_answer(qmr::assert_answer::none);
    }
};

TEST_F(Assertion, SiteReportsThroughTheInstalledHandler) {
    qmr::assert_handler = RecordingHandler;
    int value = 3;
    QMR_ASSERT(value == 3);
    EXPECT_EQ(g_seen.calls, 0);
    // Must stay directly above the assertion, because the expected number is this line plus one.
    const int line = __LINE__ + 1;
    QMR_ASSERT_MSG(value == 4, "value drifted");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.expression, "value == 4");
    EXPECT_EQ(g_seen.message, "value drifted");
    EXPECT_NE(g_seen.file.find("assert_tests.cpp"), std::string::npos);
    EXPECT_EQ(g_seen.line, line);
    EXPECT_TRUE(g_seen.hadByte);
}

TEST_F(Assertion, DebugAnswerRaisesTrap) {
    qmr::assert_handler = DebugHandler;
    // The statement runs in a child process, so the signal ends the child and not the test
    // program.
    EXPECT_EXIT(QMR_ASSERT(1 + 1 == 3), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST_F(Assertion, DefaultHandlerReportsAndAnswersFromTheSetting) {
    unsigned char ignore = 0;
    qmr::set_default_assert_answer(qmr::assert_answer::ignore);
    ::testing::internal::CaptureStderr();
    // The backslash path must be reduced to its last component, and the null message must print as
    // an empty one. A plain ignore answer leaves the byte at 0, so the site would report again.
    EXPECT_FALSE(
        qmr::default_assert_handler("Caption", "a < b", nullptr, "C:\\src\\x\\Vector.h", 77, &ignore));
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Caption: "), std::string::npos) << out;
    EXPECT_NE(out.find("Filename: Vector.h\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Line: 77\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Expression: a < b\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Message: \n"), std::string::npos) << out;
    EXPECT_EQ(ignore, 0);

    qmr::set_default_assert_answer(qmr::assert_answer::debug);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(qmr::default_assert_handler("C", "e", "m", "plainfile.cpp", 1, nullptr));
    out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Filename: plainfile.cpp\n"), std::string::npos) << out;
}

TEST_F(Assertion, IgnoreAlwaysSilencesTheSiteForTheRun) {
    unsigned char ignore = 0;
    qmr::set_default_assert_answer(qmr::assert_answer::ignore_always);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, &ignore));
    EXPECT_EQ(ignore, 1);
    ::testing::internal::GetCapturedStderr();
    // The setting now says debug, which alone would return true. The false and the empty output
    // below therefore show that the byte is looked at before the setting, and before anything is
    // printed.
    qmr::set_default_assert_answer(qmr::assert_answer::debug);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, &ignore));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing shown the second time
    // Without a byte, "Ignore Always" is plain Ignore.
    qmr::set_default_assert_answer(qmr::assert_answer::ignore_always);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, nullptr));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Assertion, EnvironmentAnswersAndExitAborts) {
    // The setting is none here, so the variable decides. The two values used, "Debug" and "exit",
    // differ in the case of their first letter, and both must be understood.
    setenv("QMR_ASSERT", "Debug", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, nullptr));
    ::testing::internal::GetCapturedStderr();
    setenv("QMR_ASSERT", "exit", 1);
    EXPECT_DEATH(qmr::default_assert_handler("C", "e", nullptr, "f", 1, nullptr), "Expression: e");
    // QMR_ASSERT is still "exit", so looking at it first would end the whole test program here.
    qmr::set_default_assert_answer(qmr::assert_answer::ignore);  // the setting comes first
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, nullptr));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Assertion, IgnoresWithoutATerminal) {
    // Neither the setting nor the variable gives an answer in this test. It is skipped only when
    // both stdin and stderr are terminals.
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) GTEST_SKIP() << "a terminal is attached";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qmr::default_assert_handler("C", "e", nullptr, "f", 1, nullptr));
    ::testing::internal::GetCapturedStderr();
}

TEST(SupportText, BoundedCopiesAndDecimal) {
    char buf[4];
    // The result is the full source length, 10, though just three characters and the terminator
    // fit; a result not below the buffer size tells the caller that text was cut.
    EXPECT_EQ(qmr::strlcpy(buf, sizeof(buf), "0123456789"), 10u);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(qmr::strlcpy(buf, 0, "xy"), 2u);
    char cat[8] = "ab";
    // 2 characters present plus 8 to append gives 10, while the 8-byte buffer keeps 7 and the
    // terminator.
    EXPECT_EQ(qmr::strlcat(cat, sizeof(cat), "cdefghij"), 10u);
    EXPECT_STREQ(cat, "abcdefg");
    // No terminator within the 2 bytes: the whole size counts as the present length, 2 + 3 = 5,
    // and nothing is written.
    char full[2] = {'x', 'y'};
    EXPECT_EQ(qmr::strlcat(full, sizeof(full), "abc"), 5u);
    EXPECT_EQ(full[1], 'y');
    // Ten digits of the largest 32-bit value plus the terminator. The returned pointer is the
    // position of that terminator, so subtracting the buffer gives the length.
    char digits[11];
    EXPECT_EQ(qmr::utoa(4294967295u, digits), digits + 10);
    EXPECT_STREQ(digits, "4294967295");
    EXPECT_EQ(qmr::utoa(0, digits), digits + 1);
    EXPECT_STREQ(digits, "0");
}

TEST(AlignedAllocator, AlignsAndKeepsTheHeapAddressInFront) {
    qmr::allocator* a = qmr::get_allocator();
    ASSERT_EQ(a, qmr::get_allocator());
    for (size_t alignment : {0, 1, 2, 4, 8, 16, 64, 4096}) {
        void* p = a->allocate(100, alignment);
        ASSERT_NE(p, nullptr);
        // Alignments below the pointer size, 0 included, are raised to it: with 8-byte pointers a
        // request for 2 yields a multiple of 8.
        size_t want = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % want, 0u) << alignment;
        EXPECT_GE(a->usable_size(p), 100u);
        std::memset(p, 0x5a, 100);  // the sanitizer checks that the bytes are ours
        a->deallocate(p);
    }
    EXPECT_EQ(a->allocate(8, 24), nullptr);             // not a power of two
    EXPECT_EQ(a->allocate(SIZE_MAX - 8, 16), nullptr);  // the header would wrap
    EXPECT_EQ(a->usable_size(nullptr), 0u);
    a->deallocate(nullptr);
    EXPECT_EQ(a->try_expand(nullptr, 10), 0u);
}

TEST(AlignedAllocator, ReallocateKeepsTheFirstBytes) {
    qmr::allocator* a = qmr::get_allocator();
    char* p = static_cast<char*>(a->reallocate(nullptr, 64, 32));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) p[i] = static_cast<char>(i);
    // Shrinks from 64 to 10 bytes, then grows to 1000 with a smaller alignment. The block may move
    // each time, so only the newest pointer may be used afterwards.
    char* q = static_cast<char*>(a->reallocate(p, 10, 32));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 32, 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], i);
    char* r = static_cast<char*>(a->reallocate(q, 1000, 16));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r[i], i);
    // Size zero releases the block and returns null, so r needs no deallocate.
    EXPECT_EQ(a->reallocate(r, 0, 16), nullptr);  // freed: the leak checker would say otherwise
}

}  // namespace

#include <thread>
#include <vector>

namespace {

// Many threads failing one site: every call answers, the site's byte ends set, reports never interleave.
TEST(AssertionConcurrency, OneSiteManyThreads) {
    // This test has no fixture, so it sets the answer itself and returns it to none after the
    // threads are joined.
    qmr::set_default_assert_answer(qmr::assert_answer::ignore_always);
    ::testing::internal::CaptureStderr();
    unsigned char ignore = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&ignore] {
            // Of the 400 calls, at most 8 may report: once a thread's first call has returned, the
            // byte is set and its other 49 stay silent.
            for (int i = 0; i < 50; ++i)
                EXPECT_FALSE(qmr::default_assert_handler("C", "e", "m", "f", 1, &ignore));
        });
    }
    for (std::thread& t : threads) t.join();
    std::string out = ::testing::internal::GetCapturedStderr();
    qmr::set_default_assert_answer(qmr::assert_answer::none);
    EXPECT_EQ(ignore, 1);
    size_t reports = 0;
    for (size_t at = out.find("Message: m\n"); at != std::string::npos; at = out.find("Message: m\n", at + 1))
        ++reports;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 8u);  // at most one per thread before the byte is seen
    // "Message: m\n" is 11 characters and closes a report, so its first position plus 11 is the
    // length of one report. If that were 60, three reports would make 180 bytes; a torn or partial
    // one would break the multiple or the first length.
    EXPECT_EQ(out.size() % (out.find("Message: m\n") + 11), 0u);  // whole reports only
}

}  // namespace
