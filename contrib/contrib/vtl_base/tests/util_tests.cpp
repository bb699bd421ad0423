/*
 * Exercises character, number and hex helpers against tables, then the mutex, exit table,
 * reference count and atomic counter. Number writers are checked through the length they return,
 * and parsers start from a preset value that shows whether they stored a result. The threaded
 * tests share one object, join their threads and then check a total that lost or doubled steps
 * would change. Exit handling is tested on separate static tables, except for the process-wide
 * one, which needs a child process because running it means exiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vtl/util.h"

namespace {

TEST(VtlCharTests, SpaceAndHexDigits) {
    // Starts at -1 so that a negative argument, such as the usual EOF, is covered: it must be
    // neither a space nor a digit.
    for (int c = -1; c < 256; ++c) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        EXPECT_EQ(vtl::IsSpace(c), space) << c;
        // The expected value comes from plain arithmetic: 'f' gives 'f' - 'a' + 10 = 15, and a
        // character that is no digit gives -1.
        int value = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        EXPECT_EQ(vtl::HexDigitValue(c), value) << c;
        EXPECT_EQ(vtl::IsHexDigit(c), value >= 0) << c;
    }
}

TEST(VtlConversionTests, DecimalAndHexOutput) {
    struct Case {
        uint64_t value;
        const char* decimal;
        const char* hex;
    } cases[] = {
        {0, "0", "0"},
        {9, "9", "9"},
        {255, "255", "ff"},
        {12345, "12345", "3039"},
        {4294967296ULL, "4294967296", "100000000"},
        {UINT64_MAX, "18446744073709551615", "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        char out[32];
        size_t n = vtl::UInt64ToDecimal(out, c.value);
        // The returned length ends the text, so nothing here depends on a terminating NUL.
        EXPECT_EQ(std::string(out, n), c.decimal);
        n = vtl::UInt64ToHex(out, c.value);
        EXPECT_EQ(std::string(out, n), c.hex);
        // A range of exactly the digit count fits, one less does not.
        size_t digits = std::strlen(c.decimal);
        EXPECT_EQ(vtl::UInt64ToDecimalBounded(out, out + digits, c.value), digits);
        EXPECT_EQ(std::string(out, digits), c.decimal);
        // For "0" this range is empty. A result of 0 can mean failure because even the value zero
        // needs one digit.
        EXPECT_EQ(vtl::UInt64ToDecimalBounded(out, out + digits - 1, c.value), 0u);
        size_t hexDigits = std::strlen(c.hex);
        EXPECT_EQ(vtl::UInt64ToHexBounded(out, out + hexDigits, c.value), hexDigits);
        EXPECT_EQ(vtl::UInt64ToHexBounded(out, out + hexDigits - 1, c.value), 0u);
    }
    char four[4];
    // 12345 needs five characters, so it must be refused, not cut to four.
    EXPECT_EQ(vtl::UInt64ToDecimalBounded(four, four + 4, 12345), 0u);
}

// The literal with an embedded NUL is split in two because "\023" would be read as one octal
// escape.
TEST(VtlConversionTests, ParseDecimal) {
    struct Case {
        const char* text;
        size_t limit;  // SIZE_MAX: the NUL-terminated form
        uint64_t value;
        size_t consumed;
    } cases[] = {
        {"80/x", SIZE_MAX, 80, 2},
        {"x", SIZE_MAX, 0, 0},
        {"", SIZE_MAX, 0, 0},
        {"-5", SIZE_MAX, 0, 0},
        {" 5", SIZE_MAX, 0, 0},
        {"007", SIZE_MAX, 7, 3},
        {"18446744073709551615", SIZE_MAX, UINT64_MAX, 20},
        // One past the largest value, and far past it: refused, never wrapped.
        {"18446744073709551616", SIZE_MAX, 0, 0},
        {"99999999999999999999999", SIZE_MAX, 0, 0},
        {"12345", 3, 123, 3},
        {"12345", 0, 0, 0},
        {"1\0"
         "23",
         4, 1, 1},
    };
    for (const Case& c : cases) {
        // The preset 99 shows that 0 is stored when nothing can be parsed. The consumed count is
        // what tells a parsed zero from a refusal.
        uint64_t value = 99;
        // The bounded form stops at the limit or at the first non-digit: "12345" with limit 3
        // gives 123, and a NUL inside the limit ends the number too.
        size_t consumed = c.limit == SIZE_MAX ? vtl::ParseDecimal(&value, c.text)
                                              : vtl::ParseDecimalN(&value, c.text, c.limit);
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}

TEST(VtlConversionTests, HexBytes) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x7e};
    // Eight digits and a terminator. The array starts zeroed, so the comparison holds whether or
    // not the call writes a NUL.
    char out[9] = {};
    EXPECT_EQ(vtl::BytesToHex(bytes, 4, out), 8u);
    EXPECT_STREQ(out, "000aff7e");

    struct Case {
        const char* text;
        // A bad digit and empty input both give 0 bytes, so the count cannot tell them apart;
        // IsHexString can, as it accepts "" and rejects "0g".
        std::vector<uint8_t> bytes;  // empty: result 0
        bool isHex;
    } cases[] = {
        {"0aFf", {0x0a, 0xff}, true}, {"0g", {}, false},   {"", {}, true},
        {"00", {0x00}, true},         {"zz00", {}, false},
    };
    for (const Case& c : cases) {
        const char* end = c.text + std::strlen(c.text);
        uint8_t result[8];
        size_t n = vtl::HexToBytes(c.text, result, end);
        EXPECT_EQ(std::vector<uint8_t>(result, result + n), c.bytes) << c.text;
        EXPECT_EQ(vtl::IsHexString(c.text, end), c.isHex) << c.text;
    }
}

TEST(VtlConversionTests, CaseInsensitiveCompare) {
    EXPECT_EQ(vtl::StrCaseCmp("ABC", "abc"), 0);
    // This order exists only after folding: as raw bytes, 'a' (97) comes after 'B' (66).
    EXPECT_LT(vtl::StrCaseCmp("a", "B"), 0);
    EXPECT_GT(vtl::StrCaseCmp("b", "A"), 0);
    // A text that is a prefix of the other sorts first.
    EXPECT_LT(vtl::StrCaseCmp("ab", "abc"), 0);
    EXPECT_GT(vtl::StrCaseCmp("abc", "AB"), 0);
    // Only ASCII letters fold: '[' (after 'Z') is not '{' (after 'z').
    EXPECT_NE(vtl::StrCaseCmp("[", "{"), 0);
    EXPECT_EQ(vtl::StrNCaseCmp("HelloX", "hellOY", 5), 0);
    // The sixth position compares the end of "Hello" with 'Y', so the limit of 6 reaches the
    // difference.
    EXPECT_NE(vtl::StrNCaseCmp("Hello", "hellOY", 6), 0);
    // With a length of 0 nothing is compared, and the texts count as equal.
    EXPECT_EQ(vtl::StrNCaseCmp("a", "b", 0), 0);
    // Bytes above 0x7f compare as signed chars.
    EXPECT_LT(vtl::StrCaseCmp("\x80", "a"), 0);
}

TEST(VtlStaticMutexTests, ZeroStateIsANoOpLockAndScopedLocksBehaveLikeStandardOnes) {
    // Static storage is zeroed before any code runs, which gives the state this test is about.
    static vtl::StaticMutex early;  // never initialised
    early.Lock();
    early.Unlock();  // no error: an uninitialised mutex does nothing

    static vtl::StaticMutex mutex;
    mutex.Init();
    // A repeated Init must leave the mutex usable; the racing test below relies on that.
    mutex.Init();
    {
        std::unique_lock<vtl::StaticMutex> lock(mutex);
        lock.unlock();
        try {
            // The unique_lock knows that it no longer owns the mutex and throws by itself, without
            // calling Unlock.
            lock.unlock();
            ADD_FAILURE() << "unlocking a scoped lock that does not own the mutex must throw";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
        }
    }
    vtl::StaticMutex::Destroy(&mutex);
    mutex.Lock();  // destroyed: a no-op again
    mutex.Unlock();
}

TEST(VtlStaticMutexConcurrency, RacingInitConstructsOnceAndLocks) {
    static vtl::StaticMutex mutex;
    // A plain int on purpose: if the mutex did not exclude the other threads, increments could get
    // lost and the sum of 8 * 1000 would fall short.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Init may return only once the mutex is ready, even in a thread that lost the race.
            // Locking an uninitialised mutex does nothing, so going on too early would leave the
            // counter unprotected.
            mutex.Init();
            for (int i = 0; i < 1000; ++i) {
                std::lock_guard<vtl::StaticMutex> lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(VtlAtExitTests, RunsInReverseAndRefusesPastItsLimitAndAfterRunning) {
    static vtl::detail::ExitTable table;  // an instance of its own, so the process's table is untouched
    // Static, so that the lambda below can use it without a capture; a lambda with captures would
    // not convert to a plain function pointer.
    static std::vector<intptr_t> order;
    auto record = [](void* arg) { order.push_back(reinterpret_cast<intptr_t>(arg)); };
    for (size_t i = 0; i < vtl::kMaxAtExitEntries; ++i) {
        ASSERT_TRUE(table.Add(record, reinterpret_cast<void*>(static_cast<intptr_t>(i)))) << i;
    }
    EXPECT_FALSE(table.Add(record, nullptr));  // the 513th
    table.Run();
    ASSERT_EQ(order.size(), vtl::kMaxAtExitEntries);
    // With 512 entries, order[0] must be 511 and order[511] must be 0.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], static_cast<intptr_t>(order.size() - 1 - i));
    // Running does not free places: the table stays closed to new entries.
    EXPECT_FALSE(table.Add(record, nullptr));
    table.Run();  // runs once
    EXPECT_EQ(order.size(), vtl::kMaxAtExitEntries);
}

TEST(VtlAtExitConcurrency, RacingRegistrationsFillTheTableExactly) {
    static vtl::detail::ExitTable table;
    static std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // 8 threads make 800 attempts for 512 places, so exactly 288 must be refused, however the
    // threads interleave.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (table.Add([](void*) { ran.fetch_add(1); }, nullptr)) accepted.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), static_cast<int>(vtl::kMaxAtExitEntries));
    // Runs after the join, so no registration is in progress; the entries run must match the
    // entries accepted.
    table.Run();
    EXPECT_EQ(ran.load(), static_cast<int>(vtl::kMaxAtExitEntries));
}

TEST(VtlAtExitTests, ProcessTableRunsAtExitAfterLaterHandlers) {
    // In a child process: entries registered A then B run as B then A, after a std::atexit handler
    // registered later; A runs last and reports the order.
    EXPECT_EXIT(
        {
            static std::string trace;
            vtl::AtExit(
                [](void*) {
                    // The string is static, so it is still there when the handlers run, after the
                    // block has been left.
                    trace += "A";
                    // Goes to stderr because that is the stream EXPECT_EXIT matches its pattern
                    // against.
                    std::fprintf(stderr, "trace=%s\n", trace.c_str());
                },
                nullptr);
            vtl::AtExit([](void*) { trace += "B"; }, nullptr);
            std::atexit([] { trace += "h"; });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "trace=hBA");
}

TEST(VtlRefCountTests, ReleaseAtZeroDeletesThroughTheVirtualDestructor) {
    static int destroyed = 0;
    struct Object : vtl::RefCountBase<Object> {
        ~Object() override { ++destroyed; }
    };
    auto* object = new Object;
    // A new object starts at a count of 0, so two AddRef calls make 2, and Release returns what is
    // left.
    object->AddRef();
    object->AddRef();
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    // This call deletes the object; from here on only the static counter may be read.
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(VtlAtomicTests, FetchIncrementReturnsThePreviousValue) {
    // Starts one step below the largest value, so the second increment wraps to 0.
    uint64_t counter = UINT64_MAX - 1;
    EXPECT_EQ(vtl::AtomicFetchIncrement64(&counter), UINT64_MAX - 1);
    EXPECT_EQ(vtl::AtomicFetchIncrement64(&counter), UINT64_MAX);
    EXPECT_EQ(counter, 0u);
}

TEST(VtlAtomicConcurrency, FetchIncrementGivesDistinctValues) {
    uint64_t counter = 1;
    // Sized before the threads start and not resized later. Each thread appends to its own inner
    // vector, so no lock is needed.
    std::vector<std::vector<uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) seen[t].push_back(vtl::AtomicFetchIncrement64(&counter));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint64_t> all;
    for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    // Sorting puts equal values side by side, where adjacent_find can see a duplicate.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 1 + 4 * 1000.
    EXPECT_EQ(counter, 4001u);
}

}  // namespace
