/*
 * Tests an allocator whose requests travel down a linked chain of layers, where each layer may
 * handle an operation or leave it to the one below. Most tests use the public calls on the
 * process-wide chain; others splice in a probe layer or build a small chain of their own to watch
 * a request on its way. Since the process-wide chain is shared, a test that relinks it must
 * restore it, and the shutdown test runs in a child process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Memory.h"

using namespace Quillmar;

// A heap that cannot satisfy a request answers null, as the chain expects, instead of stopping the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
// Compares byte by byte and stops at the first difference; a size of 0 gives true.
bool AllBytes(const void* block, uint64_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint64_t i = 0; i < size; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}
}  // namespace

TEST(MemoryChain, SizesAndAlignment) {
    // Size 0 must still give a block, with a reported size of 0. The values around 16 check that
    // the reported size is the one asked for and not a rounded one.
    for (uint64_t size : {0ull, 1ull, 15ull, 16ull, 17ull, 1000ull, 65536ull}) {
        void* block = Memory::Allocate(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
        EXPECT_EQ(Memory::GetSize(block), size);
        Memory::Free(block);
    }
}

TEST(MemoryChain, FillFlags) {
    void* zeroed = Memory::AllocateEx(100, Memory::FLAG_ZERO, "");
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(AllBytes(zeroed, 100, 0));
    // A new block is filled with 0xDD, while the fill on free, tested below, uses 0xBB, so the two
    // can be told apart.
    void* filled = Memory::AllocateEx(100, Memory::FLAG_FILL, "t");
    ASSERT_NE(filled, nullptr);
    EXPECT_TRUE(AllBytes(filled, 100, 0xDD));
    Memory::Free(zeroed);
    Memory::Free(filled);
}

// The free fill is seen through a layer of our own below the chain's layers.
namespace {
// A layer handler is a plain function pointer and cannot carry context, so the test and the probe
// share these two variables.
uint64_t s_bytesAtFree = 0;
bool s_sawFill = false;
bool ProbeFree(Memory::Layer* layer, Memory::Request* request) {
    // The size-header layer passes the heap block down: the caller's block starts 16 bytes in.
    const unsigned char* caller = static_cast<unsigned char*>(request->m_ptr) + 16;
    // The bytes must be read before the request is passed on, because the heap layer below
    // releases the block.
    s_sawFill = AllBytes(caller, s_bytesAtFree, 0xBB);
    return Memory::PassOn(layer, request);
}
}  // namespace

TEST(MemoryChain, FreeWithFillFlagOverwritesBeforeRelease) {
    // Splice a probe between the size header and the heap layers of the built chain.
    Memory::Free(Memory::Allocate(1));
    // Relies on the order of the built chain: the third layer keeps the size and the one after it
    // is the heap. The allocation above ensures that there is a head to follow. If a layer is
    // added or moved, this walk has to change with it.
    Memory::Layer* sizeLayer = Memory::GetHead()->m_next->m_next;
    Memory::Layer* heapLayer = sizeLayer->m_next;
    ASSERT_NE(heapLayer, nullptr);
    // Only the third slot, the one for free, is set; requests of other kinds go past the probe.
    static Memory::Layer probeTemplate{
        &probeTemplate, nullptr, {nullptr, nullptr, ProbeFree, nullptr, nullptr}};
    Memory::Layer* probe = Memory::PushLayer(heapLayer, probeTemplate);
    ASSERT_NE(probe, nullptr);
    // PushLayer puts the probe above the heap layer, but the size layer still points past it until
    // this link is changed.
    sizeLayer->m_next = probe;

    // Must be set before the block is freed, because the probe reads it during the call.
    s_bytesAtFree = 64;
    void* block = Memory::Allocate(64);
    // 0x11 differs from the fill value, so 0xBB seen by the probe can only come from the free
    // call.
    std::memset(block, 0x11, 64);
    Memory::Free(block, Memory::FLAG_FILL);
    EXPECT_TRUE(s_sawFill);
    block = Memory::Allocate(64);
    std::memset(block, 0x11, 64);
    Memory::Free(block, 0);
    // The probe assigns its result on each free, so the true from the first round cannot linger
    // here.
    EXPECT_FALSE(s_sawFill);

    // The probe is unlinked before its memory is released; otherwise the chain used by the later
    // tests would lead through freed memory.
    sizeLayer->m_next = heapLayer;
    std::free(probe);
}

TEST(MemoryChain, LayersWithoutAHandlerAreSkipped) {
    // A probe that only frees still passes allocations straight to the layer below.
    static Memory::Layer heapLike{&heapLike,
                                  nullptr,
                                  {[](Memory::Layer*, Memory::Request* r) {
                                       // Answers with the address of a field of the request
                                       // itself, which needs no memory and is easy to recognise in
                                       // the check below.
                                       r->m_ptr = &r->m_size;
                                       return true;
                                   },
                                   nullptr, nullptr, nullptr, nullptr}};
    static Memory::Layer freeOnly{
        &freeOnly,
        nullptr,
        {nullptr, nullptr, [](Memory::Layer*, Memory::Request*) { return true; }, nullptr, nullptr}};
    // Built from the bottom up and handed to Dispatch directly, so the process-wide chain is not
    // involved.
    Memory::Layer* low = Memory::PushLayer(nullptr, heapLike);
    Memory::Layer* top = Memory::PushLayer(low, freeOnly);
    // The top layer has no allocate handler, so the search goes on to the layer below. No layer
    // has one for the size, so that search ends with null and Dispatch answers false.
    EXPECT_EQ(top->HandlerFor(Memory::OP_ALLOCATE), heapLike.HandlerFor(Memory::OP_ALLOCATE));
    EXPECT_EQ(top->HandlerFor(Memory::OP_GET_SIZE), nullptr);
    Memory::Request request;
    request.m_op = Memory::OP_ALLOCATE;
    EXPECT_TRUE(Memory::Dispatch(top, &request));
    EXPECT_EQ(request.m_ptr, &request.m_size);
    request.m_op = Memory::OP_GET_SIZE;
    EXPECT_FALSE(Memory::Dispatch(top, &request));
    request.m_op = 13;  // not an operation
    EXPECT_FALSE(Memory::Dispatch(top, &request));
    std::free(top);
    std::free(low);
}

TEST(MemoryChain, SizesThatDoNotFitFailInsteadOfWrapping) {
    // With the 16-byte header, 2^64 - 16 wraps to 0 and would look like a tiny request. 2^64 - 17
    // just fits the counter, and like 2^62 it has to fail in the heap instead.
    for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - 15, ~uint64_t{0} - 16, uint64_t{1} << 62}) {
        EXPECT_EQ(Memory::Allocate(size), nullptr) << size;
    }
    void* block = Memory::Allocate(8);
    ASSERT_NE(block, nullptr);
    // 2^64 - 5 plus the 16-byte header would wrap to 11.
    EXPECT_EQ(Memory::Reallocate(block, ~uint64_t{0} - 4), nullptr);
    EXPECT_EQ(Memory::GetSize(block), 8u);  // the old block survives a failed reallocation
    Memory::Free(block);
}

TEST(MemoryChain, ReallocateKeepsContentAndReportsSize) {
    auto* block = static_cast<char*>(Memory::Allocate(4));
    std::memcpy(block, "abc", 4);
    block = static_cast<char*>(Memory::Reallocate(block, 5000));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    EXPECT_EQ(Memory::GetSize(block), 5000u);
    Memory::Free(block);

    // The request is sent by hand because the old pointer and old size it brings back are checked
    // too.
    Memory::Request request;  // the grown part is filled as a new block would be
    request.m_op = Memory::OP_REALLOCATE;
    request.m_ptr = Memory::Allocate(10);
    request.m_size = 40;
    request.m_flags = Memory::FLAG_FILL;
    void* before = request.m_ptr;
    ASSERT_TRUE(Memory::Send(&request));
    EXPECT_EQ(request.m_oldSize, 10);
    EXPECT_EQ(request.m_oldPtr, before);
    // Growing from 10 to 40 bytes leaves 30 new ones, from offset 10 on; the first 10 were not set
    // by the test and are not looked at.
    EXPECT_TRUE(AllBytes(static_cast<char*>(request.m_ptr) + 10, 30, 0xDD));
    Memory::Free(request.m_ptr);

    void* fresh = Memory::Reallocate(nullptr, 12);  // a null block is a plain allocation
    EXPECT_EQ(Memory::GetSize(fresh), 12u);
    Memory::Free(fresh);
    Memory::Free(nullptr);
}

TEST(MemoryChain, AllocSTLServesContainersAndThrowsWhenEmpty) {
    std::vector<int, Memory::AllocSTL<int>> numbers;
    for (int i = 0; i < 1000; ++i) numbers.push_back(i);
    EXPECT_EQ(numbers[999], 999);
    std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>> text(100, 'x');
    // 100 characters and the terminator make 101. The text is too long to be stored inside the
    // string object, so data() is the start of a block from the chain.
    EXPECT_EQ(Memory::GetSize(text.data()), 101u);
    Memory::AllocSTL<uint64_t> allocator;
    // 2^61 - 1 elements of 8 bytes are 2^64 - 8 bytes, which fit the counter until the header is
    // added. The next call asks for 2^63 bytes, which no heap can give.
    EXPECT_THROW(allocator.allocate(~size_t{0} / 8), std::bad_alloc);
    EXPECT_THROW(allocator.allocate(size_t{1} << 60), std::bad_alloc);
}

TEST(MemoryChainConcurrency, ManyThreadsAllocateAndFree) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 512 and differ between threads, so a block mixed up between
                // two of them is likely to show a wrong size.
                const uint64_t size = 1 + (i * 37 + t) % 512;
                void* block = Memory::AllocateEx(size, Memory::FLAG_ZERO, "");
                ASSERT_EQ(Memory::GetSize(block), size);
                blocks.push_back(block);
                // Every third pass frees the oldest block, so that allocations and frees of
                // different threads overlap.
                if (i % 3 == 0) {
                    Memory::Free(blocks.front(), Memory::FLAG_FILL);
                    blocks.erase(blocks.begin());
                }
            }
            for (void* block : blocks) Memory::Free(block);
        });
    }
    for (auto& t : threads) t.join();
}

TEST(MemoryChainDeathTest, AfterShutdownAllocateAnswersNull) {
    // In this style the child runs the test binary anew instead of continuing from a fork, so it
    // does not inherit a state left by threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The shutdown happens in the child only, and the chain of the parent stays usable. The exit
    // code carries the result back, and _Exit ends the child without running static destructors
    // after the shutdown.
    EXPECT_EXIT(
        {
            Memory::Shutdown();
            const bool empty = Memory::Allocate(16) == nullptr && Memory::GetHead() == nullptr;
            Memory::Free(reinterpret_cast<void*>(16));  // does nothing without a chain
            std::_Exit(empty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
