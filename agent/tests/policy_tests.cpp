/*
 * Checks when a policy comes due, how long the policy thread may wait and what wakes it, mostly on
 * a clock moved by hand so that those tests need no sleeping. The fixture's helpers play the
 * policy thread: Add hands a policy to the handler, Collect takes the due ones, and RunAll also
 * stamps them. A collected policy counts as running until it is stamped and is not handed out
 * again before that. The last tests cover the comparison of keys and a collector working beside
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/Messages.h"
#include "agent/Policy.h"
#include "testkit/fake_clock.h"

namespace {

using Agent::HashedKey;
using Agent::Policy;
using Agent::PolicyHandler;
using Agent::Scoped;

struct NoMessage : Agent::BaseMessage {
    void Notify(Agent::AgentEvents*) override {}
};

using testkit::FakeClock;

class PolicyTest : public ::testing::Test {
protected:
    Policy* Add(const std::string& key, uint32_t intervalMs) {
        // Policy and handler read the same clock through the same kind of reader, so their times
        // can be compared.
        Policy* policy = new Policy(new NoMessage, intervalMs, m_clock.Reader(1000));
        m_handler->AddPolicy(HashedKey(key), policy);
        return policy;
    }
    std::vector<Scoped<Policy>> Collect() {
        std::vector<Scoped<Policy>> due;
        m_handler->CollectDuePolicies(due);
        return due;
    }
    // What the policy thread does after running a due policy.
    void RunAll() {
        for (const Scoped<Policy>& policy : Collect()) policy->Stamp();
    }
    // Does not block, and uses up the signal. Tests also call it without a check, to clear what an
    // earlier Add left behind.
    bool Woken() { return m_handler->GetWakeEvent().Wait(0); }

    FakeClock m_clock;
    Scoped<PolicyHandler> m_handler = Agent::MakeScoped<PolicyHandler>(m_clock.Reader(1000));
};

// The interval is kept in microseconds. The largest value gives 4294967295000, far beyond 32 bits,
// so the multiplication by 1000 must be done in 64.
TEST_F(PolicyTest, IntervalsHaveAFloorOfOneHundredMilliseconds) {
    for (auto [ms, us] : {std::pair<uint32_t, uint64_t>{0, 100000},
                          {50, 100000},
                          {100, 100000},
                          {101, 101000},
                          {0xFFFFFFFFu, 4294967295000ull}}) {
        Policy policy(new NoMessage, ms, m_clock.Reader(1000));
        EXPECT_EQ(policy.m_interval, us) << ms;
    }
}

TEST_F(PolicyTest, ANewPolicyRunsAtTheFirstCollectionThenWaitsItsInterval) {
    EXPECT_TRUE(Collect().empty());
    EXPECT_EQ(m_handler->GetWaitTime(), Agent::kNeverMs);  // nothing at all: no limit
    Woken();
    Policy* policy = Add("game data wow", 60000);
    EXPECT_TRUE(Woken());  // adding wakes the thread
    std::vector<Scoped<Policy>> due = Collect();
    ASSERT_EQ(due.size(), 1u);  // although its last run is "now"
    EXPECT_EQ(due[0].Get(), policy);
    EXPECT_EQ(m_handler->GetWaitTime(), 60000u);  // a due policy gives its whole interval
    EXPECT_TRUE(Collect().empty());               // still running: not handed out twice
    due[0]->Stamp();

    m_clock.AdvanceMs(59000);
    EXPECT_TRUE(Collect().empty());
    // 59 of the 60 seconds are gone; the tolerance of 1 ms allows for rounding.
    EXPECT_NEAR(m_handler->GetWaitTime(), 1000u, 1u);
    m_clock.AdvanceMs(1001);
    EXPECT_EQ(Collect().size(), 1u);
}

TEST_F(PolicyTest, DuePoliciesAreSortedByTheirDueTime) {
    Policy* late = Add("b", 5000);
    Policy* early = Add("a", 1000);
    RunAll();
    // Both ran at the same moment, so "a" has been due since 1000 ms and "b" since 5000. They were
    // added in the opposite order, which keeps the sort from passing by accident.
    m_clock.AdvanceMs(6000);
    std::vector<Scoped<Policy>> due = Collect();
    ASSERT_EQ(due.size(), 2u);
    std::sort(due.begin(), due.end(), Agent::PolicyDueBefore);
    EXPECT_EQ(due[0].Get(), early);
    EXPECT_EQ(due[1].Get(), late);
}

TEST_F(PolicyTest, TriggerAndRanWithinMakeAPolicyDue) {
    Policy* policy = Add("games list policy", 300000);
    RunAll();
    Woken();
    m_handler->Trigger(HashedKey("games list policy"));
    EXPECT_TRUE(Woken());
    EXPECT_EQ(Collect().size(), 1u);
    // The check above collected the policy without stamping it, so it is still running here; the
    // Stamp below ends that run.
    Collect();
    policy->Stamp();

    EXPECT_TRUE(policy->RanWithin(100));  // just ran: left alone
    EXPECT_TRUE(Collect().empty());
    m_clock.AdvanceMs(200);
    // RanWithin does more than ask: when the last run is too old it also triggers the policy. Only
    // 200 ms of the 300000 have passed, yet the next Collect returns it.
    EXPECT_FALSE(policy->RanWithin(100));  // stale: triggered
    EXPECT_EQ(Collect().size(), 1u);
    EXPECT_TRUE(policy->RanWithin(100));  // running counts as recent
}

TEST_F(PolicyTest, AShortenedIntervalWakesTheThreadAndALongerOneOnlyStretches) {
    Add("op", 300000);
    RunAll();
    m_clock.AdvanceMs(5000);
    EXPECT_TRUE(Collect().empty());
    Woken();
    m_handler->SetInterval(HashedKey("op"), 1000);
    EXPECT_TRUE(Woken());
    EXPECT_EQ(Collect().size(), 1u);  // it ran 5 s ago: due at once
    // "op" was collected in the check above and is still running, so this stamps nothing. That is
    // also why "op", despite its interval of 1000 ms, is absent from the last Collect of this
    // test.
    RunAll();

    Add("other", 1000);
    RunAll();
    Woken();
    m_handler->SetInterval(HashedKey("other"), 300000);
    EXPECT_FALSE(Woken());
    // Past the old interval of 1000 ms but far short of the new one, so an empty result shows that
    // the longer interval counts.
    m_clock.AdvanceMs(2000);
    EXPECT_TRUE(Collect().empty());
}

TEST_F(PolicyTest, DormantPoliciesNeverWakeTheThread) {
    Add("uid Update", Agent::kNeverMs);
    Add("uid Version", 1000);
    // A dormant policy, too, runs once when it is new; only after that does its interval hold it
    // back.
    RunAll();
    m_handler->SetInterval(HashedKey("uid Version"), Agent::kNeverMs);
    m_clock.AdvanceMs(24ull * 3600 * 1000);  // a day later nothing is due
    Woken();
    EXPECT_TRUE(Collect().empty());
    // The bound is about 34 days and more than a signed 32-bit number can hold, so the wait has to
    // stay unsigned.
    EXPECT_GT(m_handler->GetWaitTime(), 3'000'000'000u);
    EXPECT_FALSE(Woken());
}

TEST_F(PolicyTest, KeysWithoutPolicyChangeNothing) {
    Woken();
    m_handler->Trigger(HashedKey("nobody"));
    m_handler->SetInterval(HashedKey("nobody"), 100);
    EXPECT_FALSE(Woken());
    EXPECT_FALSE(m_handler->FindPolicy(HashedKey("nobody")));
    EXPECT_TRUE(Collect().empty());  // the empty entry is skipped
}

TEST(HashedKeyTest, KeysMatchWithoutRegardToCaseAndNeverByHashAlone) {
    EXPECT_EQ(HashedKey("WoW"), HashedKey("wow"));
    EXPECT_FALSE(HashedKey("wow") == HashedKey("wow2"));
    // The explicit length keeps the null character and what follows it. With the hashes made
    // equal, only the text can tell the two keys apart.
    HashedKey nul(std::string("a\0b", 3)), other(std::string("a\0c", 3));
    other.m_hash = nul.m_hash;
    EXPECT_FALSE(nul == other);  // the whole text counts, not its C-string prefix
    // Two different texts forced onto one hash still name two entries.
    HashedKey a("game data a"), b("game data b");
    b.m_hash = a.m_hash;
    EXPECT_FALSE(a == b);
    // The map relies on the ordering, not on equality, so the ordering must also fall back to the
    // text; otherwise the second key would be dropped as a duplicate.
    std::map<HashedKey, int> map{{a, 1}, {b, 2}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(a), 1);
    EXPECT_EQ(map.at(b), 2);
}

TEST(PolicyConcurrencyTest, TriggersFromOtherThreadsReachTheCollector) {
    Scoped<PolicyHandler> handler = Agent::MakeScoped<PolicyHandler>();
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < 200; ++i) {
            // The 200 rounds reuse ten keys, so policies are replaced while the other thread
            // collects, and the triggers reach k0 to k6.
            handler->AddPolicy(HashedKey("k" + std::to_string(i % 10)), new Policy(new NoMessage, 100000));
            handler->Trigger(HashedKey("k" + std::to_string(i % 7)));
        }
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        std::vector<Scoped<Policy>> due;
        handler->CollectDuePolicies(due);
        seen += due.size();
    }
    adder.join();
    // Catches what was added after the last pass. If the adder finished before the loop began,
    // seen is 0 and this call alone finds the policies, which is why only the sum is checked.
    std::vector<Scoped<Policy>> due;
    handler->CollectDuePolicies(due);
    EXPECT_GT(seen + due.size(), 0u);
    handler->Clear();
}

}  // namespace
