/*
 * Tests the locking primitives and the two queues, partly from a single thread and partly with
 * several threads competing. The concurrent tests let threads work on locals captured by
 * reference, so they must be joined before those locals go away. The joins also make it possible
 * to check plain, non-atomic results afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/Lock.h"
#include "base/Queue.h"

using namespace Quillmar;

TEST(Event, AutoResetWaits) {
    Lock::Event event;
    // A timeout of 0 only polls: the event's own pointer comes back if it was set, null if not. A
    // successful wait clears the event, so the next poll finds nothing.
    EXPECT_EQ(Lock::WaitForEvent(0, &event), nullptr);
    event.Set();
    event.Set();  // a second set before a wait does not count twice
    EXPECT_EQ(Lock::WaitForEvent(0, &event), &event);
    EXPECT_EQ(Lock::WaitForEvent(0, &event), nullptr);
    EXPECT_EQ(Lock::WaitForEvent(1, &event), nullptr);
}

TEST(EventConcurrency, OneSetReleasesOneWaiter) {
    Lock::Event event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (Lock::WaitForEvent(Lock::kInfinite, &event)) ++woken;
        });
    }
    // It doesn't matter whether the threads are waiting yet, since the event stays set until one
    // wait takes it.
    event.Set();
    while (woken.load() == 0) std::this_thread::yield();
    // Gives the second waiter time to wake by mistake. Too short a sleep could miss that mistake
    // but can't fail a correct event.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(woken.load(), 1);
    // The first set has been used up by now, as woken is 1, so this one can't merge with it. It
    // frees the remaining waiter; without it the join would hang.
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
}

namespace {
struct OnceProbe {
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
};
void SlowInit(void* arg) {
    auto* probe = static_cast<OnceProbe*>(arg);
    ++probe->runs;
    // Holds the initialisation open, so that a caller that returns without waiting would see
    // finished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    probe->finished = true;
}
}  // namespace

TEST(CallOnceConcurrency, RunsOnceAndCallersWaitForIt) {
    Lock::OnceFlag flag;
    OnceProbe probe;
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            Lock::CallOnce(&flag, SlowInit, &probe);
            if (!probe.finished) ++returnedEarly;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(returnedEarly.load(), 0);
    // A later call on a flag that is done returns without running the function again.
    Lock::CallOnce(&flag, SlowInit, &probe);
    EXPECT_EQ(probe.runs.load(), 1);
}

TEST(CriticalSection, ReentrantAndTryEnterFromOtherThread) {
    Lock::CriticalSection section;
    section.Enter();
    EXPECT_EQ(Lock::TryEnterCriticalSection(&section), &section);  // the owner may enter again
    // Starts as true so that the false expected below must have come from the thread. Joining
    // before the read is what lets a plain bool serve here.
    bool otherGot = true;
    std::thread([&] { otherGot = Lock::TryEnterCriticalSection(&section) != nullptr; }).join();
    EXPECT_FALSE(otherGot);
    // Enter and the successful try each count, so it takes two leaves before another thread gets
    // in.
    section.Leave();
    std::thread([&] { otherGot = Lock::TryEnterCriticalSection(&section) != nullptr; }).join();
    EXPECT_FALSE(otherGot);  // still held once
    section.Leave();
    std::thread([&] {
        otherGot = Lock::TryEnterCriticalSection(&section) != nullptr;
        // Only the thread that entered can give the section back, so it leaves before it ends.
        if (otherGot) section.Leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(CriticalSectionConcurrency, ExcludesOtherThreads) {
    Lock::CriticalSection section;
    // Deliberately not atomic: if two threads got in together, lost increments would leave the
    // total below 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                Lock::SectionGuard outer(section);
                Lock::SectionGuard inner(section);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

namespace {
// Reports its own destruction through the caller's flag, which therefore has to outlive the
// object.
struct Counted : Lock::RefCounted {
    explicit Counted(bool* deleted) : m_deleted(deleted) {}
    ~Counted() override { *m_deleted = true; }
    bool* m_deleted;
};
}  // namespace

TEST(RefCountedConcurrency, LastReleaseDeletes) {
    bool deleted = false;
    auto* object = new Counted(&deleted);
    // The count starts at 0 and this reference makes it 1. It keeps the balanced pairs in the
    // threads from ever reaching 0, so the object dies at the last Release below and not earlier.
    object->AddRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_TRUE(deleted);
}

TEST(ThreadSafeQueue, FifoPopsAndSwap) {
    Util::ThreadSafeQueue<int> queue;
    int out = -1;
    EXPECT_FALSE(queue.Pop());
    EXPECT_FALSE(queue.TryPop(out));
    // Of 1, 2 and 3, Pop drops the first, TryPop hands out the second, and Swap moves the third
    // into the empty deque.
    for (int i = 1; i <= 3; ++i) queue.Push(i);
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);

    std::deque<int> taken;
    queue.Swap(taken);
    EXPECT_EQ(taken, std::deque<int>{3});
    EXPECT_TRUE(queue.Empty());
}

TEST(ThreadSafeQueueConcurrency, CallsCrossThreadsInOrder) {
    Util::ThreadSafeQueue<std::function<void()>> queue;
    // Needs no lock: the producer only queues the closures, and this thread alone runs them. Each
    // closure holds its own copy of i.
    std::vector<int> ran;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) queue.Push([&ran, i] { ran.push_back(i); });
    });
    size_t seen = 0;
    while (seen < 1000) {
        // A new deque each round, so calls already run don't go back into the queue with the next
        // swap. It may come back empty, and then the loop just tries again.
        std::deque<std::function<void()>> pending;
        queue.Swap(pending);
        for (auto& call : pending) call();  // outside the queue's lock
        seen += pending.size();
    }
    producer.join();
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
}

TEST(BlockingQueueConcurrency, ConsumerWakesOnFirstPush) {
    Util::BlockingQueue<int> queue;
    std::vector<int> got;
    std::thread consumer([&] {
        while (got.size() < 500) {
            int item;
            // item has no initial value and is read only after TryPop returned true; a false
            // return goes round again.
            if (queue.TryPop(item)) got.push_back(item);
        }
    });
    for (int i = 0; i < 500; ++i) {
        queue.Push(i);
        // The pauses let the consumer catch up, so it meets an empty queue as well as a backlog.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    consumer.join();
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);
}
