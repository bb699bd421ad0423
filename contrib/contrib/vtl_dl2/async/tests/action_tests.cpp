#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "vtl/action.h"
#include "vtl/action_free_list.h"

namespace vtl {
namespace {

TEST(Action, RunsItsCallableOnceAndRefusesLaterInvokes) {
    int runs = 0;
    bool calledSeenInside = false;
    Action action;
    action = Action([&] {
        ++runs;
        calledSeenInside = action.Get()->Called();
        action.Invoke();  // re-entry from inside the callable
    });
    ASSERT_FALSE(action.Get()->Called());
    action.Invoke();
    action.Invoke();
    Action copy = action;
    copy.Invoke();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(calledSeenInside);
    Action().Invoke();  // an empty handle does nothing
}

TEST(Action, HandlesShareOneReferenceCountedImplementation) {
    auto captured = std::make_shared<int>(7);
    Action a([captured] {});
    Action::ImplBase* impl = a.Get();
    EXPECT_EQ(impl->RefCount(), 1);

    a.Reset(impl);  // the one already held: no change
    EXPECT_EQ(impl->RefCount(), 1);

    Action b = a;
    EXPECT_EQ(b.Get(), impl);
    EXPECT_EQ(impl->RefCount(), 2);

    Action c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(impl->RefCount(), 2);

    a.Reset();
    EXPECT_EQ(impl->RefCount(), 1);
    EXPECT_EQ(captured.use_count(), 2);
    // Never invoked: releasing the last handle still destroys the callable and what it captured.
    c = Action();
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(Action, HeapStorageIsRoundedUpToEightBytes) {
    void* p = Action::AllocateImpl(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    Action::FreeImpl(p);
    EXPECT_THROW(Action::AllocateImpl(SIZE_MAX - 3), std::bad_alloc);
}

struct ThrowingCopy {
    ThrowingCopy() = default;
    ThrowingCopy(const ThrowingCopy&) { throw std::runtime_error("copy"); }
    void operator()() const {}
};

TEST(ActionFreeList, ServesOneSizeFromAtMostNCachedBlocks) {
    auto list = qmr::make_intrusive<ActionFreeList<2>>();
    void* a = list->Allocate(24);
    void* b = list->Allocate(24);
    void* heap = list->Allocate(24);   // both blocks out
    void* other = list->Allocate(40);  // not the list's size
    EXPECT_EQ(list->NumUsed(), 2u);
    EXPECT_EQ(list->BlockSize(), 24u);

    test::HeapCounter counter;
    list->Free(heap);
    list->Free(other);
    EXPECT_EQ(counter.Delta().frees, 2);  // neither was cached

    list->Free(a);
    EXPECT_EQ(list->NumUsed(), 1u);
    EXPECT_EQ(list->Allocate(24), a);  // the freed block is reused
    list->Free(b);
    list->Free(a);
    EXPECT_EQ(counter.Delta().frees, 2);
    EXPECT_EQ(counter.Delta().allocations, 0);
    EXPECT_EQ(list->NumUsed(), 0u);
    EXPECT_EQ(list->BlockSize(), 24u);  // fixed for ever
}

TEST(ActionFreeList, ActionsFromAWarmListDoNotAllocate) {
    auto list = qmr::make_intrusive<ActionFreeList<2>>();
    auto captured = std::make_shared<int>(0);
    int runs = 0;
    auto build = [&] { return MakeAction(list, [captured, &runs] { ++runs; }); };
    {
        Action warm1 = build();
        Action warm2 = build();
    }
    test::HeapCounter counter;
    for (int i = 0; i < 10; ++i) {
        Action first = build();
        Action second = build();  // two outstanding: both cached
        first.Invoke();
        second.Invoke();
    }
    EXPECT_EQ(runs, 20);
    EXPECT_EQ(counter.Delta().allocations, 0);
    EXPECT_EQ(counter.Delta().frees, 0);
    EXPECT_EQ(captured.use_count(), 1);

    // A third outstanding action goes to the heap and back.
    Action a = build(), b = build(), c = build();
    EXPECT_EQ(counter.Delta().allocations, 1);
    c.Reset();
    EXPECT_EQ(counter.Delta().frees, 1);
}

TEST(ActionFreeList, ListOutlivesItsOwnerWhileActionsHoldIt) {
    auto list = qmr::make_intrusive<ActionFreeList<4>>();
    auto captured = std::make_shared<int>(0);
    Action pending = MakeAction(list, [captured] {});
    EXPECT_EQ(list->RefCount(), 2);  // the owner and the action's allocator
    ActionFreeList<4>* raw = list.get();
    list.reset();
    EXPECT_EQ(raw->RefCount(), 1);
    EXPECT_EQ(raw->NumUsed(), 1u);
    // The last action returns its block to the list and then destroys the list (ASan checks the order).
    pending.Reset();
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(ActionFreeList, ACallableThatFailsToCopyReturnsItsBlock) {
    auto list = qmr::make_intrusive<ActionFreeList<2>>();
    ThrowingCopy fn;
    EXPECT_THROW(MakeAction(list, fn), std::runtime_error);
    EXPECT_EQ(list->NumUsed(), 0u);
    EXPECT_EQ(list->RefCount(), 1);
}

TEST(ActionConcurrency, ActionsBuiltOnOneThreadRunAndAreReleasedOnAnother) {
    auto list = qmr::make_intrusive<ActionFreeList<4>>();
    constexpr int kCount = 2000;
    std::vector<Action> built(kCount);
    std::atomic<int> runs{0};
    for (int i = 0; i < kCount; ++i) built[i] = MakeAction(list, [&runs] { runs.fetch_add(1); });

    std::vector<Action> copies = built;  // each implementation now has two holders on two threads
    std::thread worker([&] {
        for (Action& action : built) {
            action.Invoke();
            action.Reset();
        }
    });
    std::thread builder([&] {
        for (int i = 0; i < kCount; ++i) {
            Action extra = MakeAction(list, [] {});
            copies[i].Reset();
        }
    });
    worker.join();
    builder.join();
    EXPECT_EQ(runs.load(), kCount);
    EXPECT_EQ(list->NumUsed(), 0u);
    EXPECT_EQ(list->RefCount(), 1);
}

}  // namespace
}  // namespace vtl
