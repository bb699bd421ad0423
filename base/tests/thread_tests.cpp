/*
 * Covers threads with their records, worker pools, thread-local slots and the registry of open
 * files. Test and thread share a Probe: the thread fills it or blocks on its event, and the test
 * reads the results only after Thread::Wait has returned. A record obtained from Create or
 * CreateInPool stays valid after its thread or task has finished, until the test passes it to
 * Release. The thread-local tests share one slot and one counter of destroyed values, so each
 * resets the counter first.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Lock.h"
#include "base/Thread.h"

using namespace Quillmar;

namespace {

// Carries data between a test and its thread. It lives on the test's stack, so the test has to
// wait for the thread before returning.
struct Probe {
    Thread::ThreadRecord* current = nullptr;
    std::string name;
    size_t stackSize = 0;
    Lock::Event go;
};

uint32_t Inspect(void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    probe->current = Thread::GetCurrent();
    // Linux gives the calling thread's own kernel name here. That name is limited to 15
    // characters, which the 12 of "Bootstrapper" fit.
    std::ifstream comm("/proc/thread-self/comm");
    std::getline(comm, probe->name);
    pthread_attr_t attr;
    // A GNU extension that reports the attributes of a running thread. The attribute object has to
    // be destroyed after a successful call.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stackSize);
        pthread_attr_destroy(&attr);
    }
    return 42;
}

uint32_t WaitForGo(void* arg) {
    static_cast<Probe*>(arg)->go.Wait(Lock::kInfinite);
    // The thread id becomes the exit code, so a test can tell which worker ran the task. Zero
    // would mean that no record was found.
    return Thread::GetCurrent() ? Thread::GetCurrent()->m_threadId : 0;
}

}  // namespace

TEST(Threads, CreateRunsNamedThreadWithItsRecord) {
    Probe probe;
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(Inspect, &probe, &record, "Bootstrapper", 65536));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->m_name, "Bootstrapper");
    EXPECT_NE(record->m_threadId, 0u);
    EXPECT_TRUE(Thread::Wait(record));
    EXPECT_EQ(record->m_state.load(), Thread::STATE_FINISHED);
    EXPECT_EQ(record->m_exitCode, 42u);
    EXPECT_EQ(probe.current, record);
    EXPECT_EQ(probe.name, "Bootstrapper");
    EXPECT_GE(probe.stackSize, 65536u);
    // Staying under 1 MiB shows that the requested 64 KiB was used and not the much larger usual
    // default.
    EXPECT_LT(probe.stackSize, 1024u * 1024u);
    EXPECT_TRUE(Thread::Wait(record));  // finished: at once
    EXPECT_TRUE(Thread::Release(record));

    Probe unnamed;
    ASSERT_TRUE(Thread::Create(Inspect, &unnamed, &record, "", 0));
    Thread::Wait(record);
    EXPECT_NE(unnamed.name, "");  // keeps the name it inherited
    Thread::Release(record);
    EXPECT_TRUE(Thread::Wait(nullptr));
}

TEST(Threads, ForeignThreadHasNoRecordAndMainIsAdopted) {
    EXPECT_NE(Thread::GetCurrent(), nullptr);  // the test runner's main thread
    // Starts as a value that is neither null nor a real record, so the null checked below can only
    // come from GetCurrent.
    Thread::ThreadRecord* seen = reinterpret_cast<Thread::ThreadRecord*>(1);
    std::thread([&] { seen = Thread::GetCurrent(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(Threads, PriorityAndAffinity) {
    Probe probe;
    Thread::ThreadRecord* record = nullptr;
    // The thread stays blocked on the event while its priority and affinity are changed.
    ASSERT_TRUE(Thread::Create(WaitForGo, &probe, &record, "prio", 0));
    EXPECT_FALSE(Thread::SetPriority(record, static_cast<Thread::Priority>(7)));
    ASSERT_TRUE(Thread::SetPriority(record, Thread::PRIORITY_LOWEST));
    Thread::Priority priority = Thread::PRIORITY_NORMAL;
    Thread::GetPriority(record, &priority);
    EXPECT_EQ(priority, Thread::PRIORITY_LOWEST);

    const int n = Thread::GetProcessorCount();
    EXPECT_GE(n, 1);
    // Processors are numbered from zero, so index n is one past the last.
    EXPECT_FALSE(Thread::SetAffinity(record, Thread::Affinity{0, n}));
    EXPECT_FALSE(Thread::IsValidAffinity(Thread::Affinity{2, 0}));
    // An invalid mode falls back to the first processor in the mask.
    EXPECT_EQ(Thread::GetAffinityMask(Thread::Affinity{2, 0}), 1u);
    // Mode 0 names one processor: index 3 gives 1 << 3, which is 8.
    EXPECT_EQ(Thread::GetAffinityMask(Thread::Affinity{0, 3}), 8u);
    // Mode 1 covers all processors: four of them give 15. The case of 32 or more is split off
    // because shifting a 32-bit value that far is undefined.
    EXPECT_EQ(Thread::GetAffinityMask(Thread::Affinity{1, 0}), n < 32 ? (1u << n) - 1 : 0xFFFFFFFFu);
    EXPECT_TRUE(Thread::SetAffinity(record, Thread::Affinity{1, 0}));
    EXPECT_EQ(record->m_affinityMode, 1);
    probe.go.Set();
    Thread::Wait(record);
    Thread::Release(record);

    EXPECT_TRUE(Thread::QueryProcessorTopology());
    const Thread::Topology topology = Thread::GetTopology();
    EXPECT_GE(topology.logical, topology.cores);
    EXPECT_GE(topology.packages, 1);
}

TEST(ThreadPoolConcurrency, ReusesIdleWorkersLastInFirstOut) {
    // One worker exists from the start. Zero as the second argument sets no limit here, whereas 1
    // in the next test refuses a second task.
    Thread::ThreadPool pool(1, 0, Thread::Affinity{1, 0});
    EXPECT_EQ(pool.WorkerCount(), 1u);
    Probe a, b;
    Thread::ThreadRecord* taskA = nullptr;
    Thread::ThreadRecord* taskB = nullptr;
    ASSERT_TRUE(Thread::CreateInPool(&pool, WaitForGo, &a, &taskA));
    ASSERT_TRUE(Thread::CreateInPool(&pool, WaitForGo, &b, &taskB));
    EXPECT_EQ(pool.WorkerCount(), 2u);  // the first worker is busy

    a.go.Set();
    // The task can be finished before its worker is back on the idle list. Waiting for the idle
    // count as well fixes the order: the worker of A goes idle first, then that of B.
    Thread::Wait(taskA);
    while (pool.IdleCount() != 1) std::this_thread::yield();
    b.go.Set();
    Thread::Wait(taskB);
    while (pool.IdleCount() != 2) std::this_thread::yield();
    // Inside a task GetCurrent is the task's record, whose thread id is the worker's.
    EXPECT_EQ(taskA->m_exitCode, taskA->m_threadId);
    EXPECT_NE(taskA->m_threadId, taskB->m_threadId);

    Probe c;
    Thread::ThreadRecord* taskC = nullptr;
    // Set before the task exists, so it runs straight through.
    c.go.Set();
    ASSERT_TRUE(Thread::CreateInPool(&pool, WaitForGo, &c, &taskC));
    Thread::Wait(taskC);
    EXPECT_EQ(taskC->m_threadId, taskB->m_threadId);  // the most recently idled worker
    EXPECT_EQ(pool.WorkerCount(), 2u);
    for (Thread::ThreadRecord* task : {taskA, taskB, taskC}) Thread::Release(task);
}

TEST(ThreadPoolConcurrency, LimitAndDefaultPool) {
    Thread::ThreadPool pool(1, 1, Thread::Affinity{1, 0});
    Probe busy;
    Thread::ThreadRecord* task = nullptr;
    ASSERT_TRUE(Thread::CreateInPool(&pool, WaitForGo, &busy, &task));
    Thread::ThreadRecord* refused = nullptr;
    // The only worker is blocked and the limit is reached, so the task is refused, not queued, and
    // no record is handed out.
    EXPECT_FALSE(Thread::CreateInPool(&pool, WaitForGo, &busy, &refused));
    EXPECT_EQ(refused, nullptr);
    busy.go.Set();
    Thread::Wait(task);
    Thread::Release(task);

    Probe viaDefault;
    viaDefault.go.Set();
    // A null pool selects the shared default one.
    ASSERT_TRUE(Thread::CreateInPool(nullptr, WaitForGo, &viaDefault, &task));
    Thread::Wait(task);
    EXPECT_EQ(task->m_exitCode, task->m_threadId);
    Thread::Release(task);
}

TEST(ThreadPoolConcurrency, DestroyWaitsForRunningTask) {
    std::atomic<bool> done{false};
    Thread::ThreadRecord* task = nullptr;
    {
        // The pool lives only in this block, so its destructor runs while the task is most likely
        // still asleep. The flag checked afterwards proves that it waited.
        Thread::ThreadPool pool(2, 0, Thread::Affinity{1, 0});
        ASSERT_TRUE(Thread::CreateInPool(
            &pool,
            [](void* arg) -> uint32_t {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                static_cast<std::atomic<bool>*>(arg)->store(true);
                return 0;
            },
            &done, &task));
    }
    EXPECT_TRUE(done.load());
    // The record outlives the pool that ran the task and still has to be released.
    Thread::Release(task);
}

namespace {
// Atomic because the destructors run on the ending threads, possibly several at once.
std::atomic<int> s_destroyed{0};
ThreadLocalStorage::TlsSlot s_slot;
void* MakeValue(uint32_t) { return new int(7); }
void DestroyValue(void* value) {
    delete static_cast<int*>(value);
    ++s_destroyed;
}
uint32_t UseSlot(void*) {
    return *static_cast<int*>(ThreadLocalStorage::GetOrCreate(&s_slot, MakeValue, DestroyValue));
}
}  // namespace

TEST(ThreadLocalStorageConcurrency, DestructorsRunForEveryThread) {
    s_destroyed = 0;
    std::vector<std::thread> foreign;
    for (int i = 0; i < 40; ++i) foreign.emplace_back([] { UseSlot(nullptr); });  // beyond sixteen
    for (auto& t : foreign) t.join();
    // All values must be gone by the time join returns.
    EXPECT_EQ(s_destroyed.load(), 40);

    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(UseSlot, nullptr, &record, "tls", 0));
    Thread::Wait(record);
    EXPECT_EQ(record->m_exitCode, 7u);
    // The destructor also has to run before Wait reports the thread as finished.
    EXPECT_EQ(s_destroyed.load(), 41);
    Thread::Release(record);

    int* value = static_cast<int*>(ThreadLocalStorage::GetOrCreate(&s_slot, MakeValue, DestroyValue));
    EXPECT_EQ(ThreadLocalStorage::Get(&s_slot), value);  // one value per thread, made once
    EXPECT_EQ(ThreadLocalStorage::GetOrCreate(&s_slot, MakeValue, DestroyValue), value);
}

TEST(ThreadLocalStorage, ForeignEntriesRunOnceOnRequest) {
    // Runs on a fresh thread, so the value that the main thread may hold in the same slot stays
    // out of the count.
    std::thread([] {
        s_destroyed = 0;
        UseSlot(nullptr);
        ThreadLocalStorage::RunForeignDestructors(Thread::CurrentThreadId());
        EXPECT_EQ(s_destroyed.load(), 1);
        // The slot is emptied too, which keeps the thread's end from destroying the value a second
        // time.
        EXPECT_EQ(ThreadLocalStorage::Get(&s_slot), nullptr);
    }).join();
    EXPECT_EQ(s_destroyed.load(), 1);  // not again when the thread ended
}

namespace {
std::vector<std::string> s_lines;
void Capture(const char* text) { s_lines.emplace_back(text); }
const char* PathOf(const File::StreamRecord* file) {
    return reinterpret_cast<const char*>(file);  // the fake records below are their own paths
}
}  // namespace

TEST(OpenFiles, RegistryAndLeakReport) {
    char first[] = "C:/one.txt";
    char second[] = "two";
    // These pointers serve as identities only. PathOf turns them back into text, so no real stream
    // record is needed.
    auto* a = reinterpret_cast<File::StreamRecord*>(first);
    auto* b = reinterpret_cast<File::StreamRecord*>(second);
    s_lines.clear();
    File::SetDebugOutput(Capture);
    EXPECT_TRUE(File::ReportLeakedFiles(PathOf));
    EXPECT_TRUE(File::RegisterOpenFile(a));
    // Registering the same file twice is refused, just as removing it twice is below.
    EXPECT_FALSE(File::RegisterOpenFile(a));
    EXPECT_TRUE(File::RegisterOpenFile(b));
    // False means that something was still open; one line is written for each such file.
    EXPECT_FALSE(File::ReportLeakedFiles(PathOf));
    ASSERT_EQ(s_lines.size(), 2u);
    char expected[128];
    // The address is padded with zeros to at least eight capital hex digits.
    snprintf(expected, sizeof expected, "Leaked Quillmar::File::StreamRecord %08lX {\"C:/one.txt\"}\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
    // The report's order is not fixed, so either line may be the expected one.
    EXPECT_TRUE(s_lines[0] == expected || s_lines[1] == expected);
    EXPECT_TRUE(File::UnregisterOpenFile(a));
    EXPECT_FALSE(File::UnregisterOpenFile(a));
    EXPECT_TRUE(File::UnregisterOpenFile(b));
    EXPECT_TRUE(File::ReportLeakedFiles(PathOf));
    // Capture is taken out again, so later output does not go on filling s_lines.
    File::SetDebugOutput(nullptr);
}
