/*
 * Exercises a fixed-size element pool and the registry that gives option names their mask bits.
 * The pool tests drain the static elements so that heap blocks come into play, then free in fixed,
 * shuffled and concurrent order and compare the counters, which must fall back to no heap blocks
 * once everything is returned. A class that allocates through its own pool is covered too. The
 * registry tests depend on the order in which names are first used, so they reset it before and
 * after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "cavo/fileoptions.h"
#include "cavo/freelist.h"

namespace {

struct Item {
    uint64_t a, b;
};

constexpr size_t kN = 4;
using List = cavo::FreeList<Item, kN>;

TEST(FreeList, StaticElementsFirstThenOneBlockGivenBackWhole) {
    List list;
    std::vector<void*> live;
    for (size_t i = 0; i < kN; ++i) {
        live.push_back(list.Allocate());
        EXPECT_TRUE(list.IsStatic(live.back()));
    }
    EXPECT_EQ(list.Counters().heapBlocks, 0u);
    EXPECT_EQ(list.Counters().freeElements, 0u);

    void* extra = list.Allocate();
    EXPECT_FALSE(list.IsStatic(extra));
    EXPECT_EQ(list.Counters().heapBlocks, 1u);
    // One block of kN = 4 elements was taken and one of them handed out, which leaves 3 on the
    // chain.
    EXPECT_EQ(list.Counters().freeElements, kN - 1);

    // This was the block's last element in use, so the block goes back and its 3 unused elements
    // must leave the chain with it.
    list.Free(extra);
    cavo::FreeListCounters after = list.Counters();
    EXPECT_EQ(after.heapBlocks, 0u);
    EXPECT_EQ(after.freeElements, 0u);

    // Static elements never go anywhere and come back last-in first-out.
    list.Free(live[1]);
    list.Free(live[3]);
    EXPECT_EQ(list.Counters().freeStatic, 2u);
    EXPECT_EQ(list.Allocate(), live[3]);
    EXPECT_EQ(list.Allocate(), live[1]);
    // Elements 1 and 3 were handed out again above, so this loop returns each element exactly
    // once.
    for (void* p : live) list.Free(p);
    EXPECT_EQ(list.Counters().freeStatic, kN);
}

TEST(FreeList, ABlockFreedInAnyOrderLeavesNoElementBehind) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        List list;
        std::vector<void*> live;
        // With kN = 4 this takes 9 elements: 4 static, 4 that fill the first heap block and 1 from
        // a second block.
        for (size_t i = 0; i < 2 * kN + 1; ++i) live.push_back(list.Allocate());
        EXPECT_EQ(list.Counters().heapBlocks, 2u);
        // The first heap block taken holds elements kN..2kN-1.
        std::vector<void*> firstBlock(live.begin() + kN, live.begin() + 2 * kN);
        // The generator has a fixed seed, so a failing order comes up again on the next run.
        std::shuffle(firstBlock.begin(), firstBlock.end(), random);
        for (void* p : firstBlock) list.Free(p);
        cavo::FreeListCounters counters = list.Counters();
        EXPECT_EQ(counters.heapBlocks, 1u);
        // Only the second block's unused elements remain on the chain.
        EXPECT_EQ(counters.freeElements, kN - 1);
        EXPECT_EQ(counters.freeStatic, 0u);
        for (size_t i = 0; i < kN; ++i) list.Free(live[i]);
        list.Free(live[2 * kN]);
        EXPECT_EQ(list.Counters().heapBlocks, 0u);
        // The free count includes the static elements, so 4 remain free with no heap block left.
        EXPECT_EQ(list.Counters().freeElements, kN);
    }
}

TEST(FreeListConcurrency, ThreadsShareOnePool) {
    List list;
    auto work = [&list] {
        std::vector<void*> live;
        for (int i = 0; i < 2000; ++i) {
            live.push_back(list.Allocate());
            // Writing into the element makes one handed to both threads at once a data race that a
            // thread checker can see.
            static_cast<Item*>(live.back())->a = static_cast<uint64_t>(i);
            // Of 2000 elements 666 are freed early, oldest first, so each thread ends up holding
            // 1334 and both work far beyond the 4 static ones.
            if (i % 3 == 2) {
                list.Free(live.front());
                live.erase(live.begin());
            }
        }
        for (void* p : live) list.Free(p);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(list.Counters().heapBlocks, 0u);
    EXPECT_EQ(list.Counters().freeStatic, kN);
}

class Pooled {
public:
    CAVO_FREELIST(Pooled, 2)
    virtual ~Pooled() = default;
    uint64_t value = 0;
};

class BiggerPooled : public Pooled {
public:
    uint64_t more[4] = {};
};

TEST(FreeList, ClassLevelAllocationGoesThroughThePool) {
    auto& pool = Pooled::Pool();
    // The class has one pool for the whole process, so the test compares with the count found here
    // and not with a fixed number.
    const size_t freeBefore = pool.Counters().freeStatic;
    Pooled* a = new Pooled;
    EXPECT_TRUE(pool.IsStatic(a));
    EXPECT_EQ(pool.Counters().freeStatic, freeBefore - 1);
    // A derived class of another size does not fit an element and takes the heap.
    Pooled* b = new BiggerPooled;
    EXPECT_FALSE(pool.IsStatic(b));
    delete b;
    delete a;
    EXPECT_EQ(pool.Counters().freeStatic, freeBefore);
}

TEST(FileOptions, BuiltInBitsAndNewNames) {
    // New names get the next free bit in order of first use, so names left by another test would
    // shift the expected masks.
    cavo::detail::ResetFileOptionsRegistry();
    EXPECT_EQ(cavo::FileOptions("random-access").GetMask(), 2u);
    EXPECT_EQ(cavo::FileOptions("random-access").GetMask(), 2u);
    EXPECT_EQ(cavo::FileOptions::ShortRead().GetMask(), 4u);
    EXPECT_EQ(cavo::FileOptions::ResidentOnly().GetMask(), 8u);
    // Names are case-sensitive: this is a new name beside the built-in "random-access" and takes
    // 16, the first bit after the built-in ones.
    EXPECT_EQ(cavo::FileOptions("Random-Access").GetMask(), 16u);
    EXPECT_EQ(cavo::FileOptions("Random-Access").GetMask(), 16u);
    EXPECT_EQ(cavo::FileOptions("other").GetMask(), 32u);
    cavo::detail::ResetFileOptionsRegistry();
    // After the reset "other" is the first new name, so it gets 16 where it got 32 before.
    EXPECT_EQ(cavo::FileOptions("other").GetMask(), 16u);
    cavo::detail::ResetFileOptionsRegistry();
}

}  // namespace
