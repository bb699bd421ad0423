/*
 * Checks the error records that SetError leaves on the calling thread: a linked list with the
 * newest record at the head, whose m_text holds the history as one line per error. Depths, codes
 * and texts are compared with exact values, so the bodies that set errors run on threads of their
 * own, where counting starts at 0. The plain code and the OS error are separate state, written
 * with StoreCode and StoreOsError and read back with GetCode and GetOsError. The last test runs
 * many such threads side by side to show that none sees another's records.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"

using namespace Quillmar;

namespace {
// Each case runs on a fresh thread, so it starts with an empty state of its own.
template <typename Body>
void OnFreshThread(Body body) {
    // Joining at once lets a body use locals of the test by reference and keeps the cases in
    // order. A failed ASSERT inside the body ends only the body, not the test around it.
    std::thread(body).join();
}

// Follows m_next from the head, so the newest depth comes first. A null head gives an empty
// vector.
std::vector<int> Depths(const Error::ErrorRecord* head) {
    std::vector<int> depths;
    for (; head; head = head->m_next) depths.push_back(head->m_depth);
    return depths;
}
}  // namespace

TEST(ErrorRecords, FirstErrorAndHistory) {
    OnFreshThread([] {
        EXPECT_EQ(Error::GetRecords(), nullptr);
        Error::SetError(5, "A", 1);
        const Error::ErrorRecord* head = Error::GetRecords();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->m_depth, 0);
        EXPECT_EQ(head->m_next, nullptr);
        EXPECT_STREQ(head->m_text, "[0] err=5 text=A\n");
        EXPECT_EQ(Error::GetCode(), 0);  // records do not store the code

        Error::SetError(7, "B", 4);
        EXPECT_EQ(Error::GetRecords(), head);  // the head block stays the same
        EXPECT_STREQ(head->m_text, "[1] err=7 text=B\n[0] err=5 text=A\n");
        EXPECT_STREQ(head->m_message, "B");
        EXPECT_EQ(head->m_category, 4);
        ASSERT_NE(head->m_next, nullptr);
        // The head block now holds B, so A's contents have moved to the record behind it. A
        // pointer kept from before the second SetError therefore shows the newest error, not the
        // one it was fetched for.
        EXPECT_STREQ(head->m_next->m_message, "A");
        EXPECT_EQ(head->m_next->m_code, 5);

        // A null text is stored as an empty string, and the error still counts: its depth is 2.
        Error::SetError(9, nullptr, 1);
        EXPECT_STREQ(head->m_message, "");
        // The prefix is 17 characters long: 15 up to the equals sign, the line break, and the
        // bracket that opens the next line. That shows nothing stands between the equals sign and
        // the line break.
        EXPECT_EQ(std::string(head->m_text).substr(0, 17), "[2] err=9 text=\n[");
    });
}

TEST(ErrorRecords, KeepsTheSixteenNewest) {
    struct Case {
        int errors;
        int newest;
        int oldest;
    };
    // Depths count from 0 and go on counting after old records are dropped. Of n errors the newest
    // has depth n - 1 and the oldest one kept has n - 16, so 20 errors leave 19 down to 4.
    for (const Case& c : {Case{16, 15, 0}, Case{17, 16, 1}, Case{18, 17, 2}, Case{20, 19, 4}}) {
        OnFreshThread([c] {
            for (int i = 0; i < c.errors; ++i) Error::SetError(i, "x", 1);
            const std::vector<int> depths = Depths(Error::GetRecords());
            ASSERT_EQ(depths.size(), 16u) << c.errors;
            EXPECT_EQ(depths.front(), c.newest);
            EXPECT_EQ(depths.back(), c.oldest);
            // Neighbours must differ by exactly one, which rules out a gap or a repeat in the
            // middle once old records make room for new ones.
            for (size_t i = 1; i < depths.size(); ++i) EXPECT_EQ(depths[i], depths[i - 1] - 1);
            // The loop passes its counter as the code, so code and depth are equal in this test.
            // Searching with rfind from position 0 matches only at the start of the text.
            const std::string newest = "[" + std::to_string(c.newest) + "] err=" + std::to_string(c.newest);
            EXPECT_EQ(std::string(Error::GetRecords()->m_text).rfind(newest, 0), 0u);
        });
    }
}

TEST(ErrorRecords, LongHistoryIsCutOldestFirst) {
    OnFreshThread([] {
        const std::string big(1500, 'a');
        // Four texts of 1500 characters make more than 6000 with their prefixes, which is over the
        // cap. The newest line is written first, so the cut falls on the oldest.
        for (int i = 0; i < 4; ++i) Error::SetError(i, big.c_str(), 1);
        const Error::ErrorRecord* head = Error::GetRecords();
        const std::string history = head->m_text;
        EXPECT_EQ(history.size(), Error::kMaxHistory - 1);
        EXPECT_EQ(history.rfind("[3] err=3", 0), 0u);
        EXPECT_EQ(history.find("[0] err="), std::string::npos);  // pushed out at the end
        EXPECT_EQ(std::string(head->m_message), big);            // the message copy is never cut

        const std::string huge(9000, 'b');  // larger than the stack buffer and the cap
        Error::SetError(99, huge.c_str(), 1);
        EXPECT_EQ(std::string(head->m_text).size(), Error::kMaxHistory - 1);
        EXPECT_EQ(std::string(head->m_message).size(), huge.size());
    });
}

TEST(ErrorRecords, Queries) {
    EXPECT_FALSE(Error::HasOpenFailure(nullptr));
    OnFreshThread([] {
        Error::SetError(Error::CODE_OPEN, "open", Error::CATEGORY_ARCHIVE);  // other category
        EXPECT_FALSE(Error::HasOpenFailure(Error::GetRecords()));
        // The code and the category must match in the same record. This one matches both, and the
        // next error is put on top so that the search has to go past the head.
        Error::SetError(Error::CODE_OPEN, "open", Error::CATEGORY_FILE);
        Error::SetError(87, "later", Error::CATEGORY_ARCHIVE);
        EXPECT_TRUE(Error::HasOpenFailure(Error::GetRecords()));  // found below the head
        EXPECT_TRUE(Error::HasCategory(Error::GetRecords(), Error::CATEGORY_ARCHIVE));
        EXPECT_FALSE(Error::HasCategory(Error::GetRecords(), Error::CATEGORY_URL_CLIENT));
    });
}

TEST(ErrorRecords, DiskFullCodes) {
    struct Case {
        uint32_t osError;
        int32_t otherwise;
        int32_t code;
    };
    // ENOSPC and EDQUOT give 11 whatever fallback is passed, while other errors return the
    // fallback. The results are written as numbers, so a changed constant fails here.
    for (const Case& c : {Case{ENOSPC, Error::CODE_WRITE, 11}, Case{EDQUOT, Error::CODE_OTHER, 11},
                          Case{EIO, Error::CODE_WRITE, 6}, Case{EACCES, Error::CODE_OTHER, 8}}) {
        EXPECT_EQ(Error::CodeForOsError(c.osError, c.otherwise), c.code) << c.osError;
    }
    OnFreshThread([] {
        Error::StoreOsError(ENOSPC);
        Error::StoreCode(Error::CodeForOsError(Error::GetOsError(), Error::CODE_WRITE));
        EXPECT_EQ(Error::GetCode(), Error::CODE_DISK_FULL);
    });
}

TEST(ErrorRecordsConcurrency, EachThreadHasItsOwnState) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {  // more than sixteen threads the library did not start
        threads.emplace_back([t] {
            // Thread t sets t + 1 errors, so its head must have depth t. Thread 20 sets 21 errors
            // and still expects depth 20, though no more than sixteen records are kept.
            for (int i = 0; i <= t; ++i) Error::SetError(t, "mine", 1);
            Error::StoreCode(t);
            EXPECT_EQ(Error::GetRecords()->m_depth, t);
            EXPECT_EQ(Error::GetRecords()->m_code, t);
            EXPECT_EQ(Error::GetCode(), t);
        });
    }
    for (auto& t : threads) t.join();
}
