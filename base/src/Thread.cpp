/*
 * Starts detached pthreads and runs tasks on reusable pool workers, each represented by a
 * reference-counted ThreadRecord whose state Wait blocks on. Create goes through StartTrampoline,
 * which reports the thread id to the creator before running the function. CreateInPool instead
 * hands a task record to a parked worker, whose WorkerLoop runs it and then rejoins the idle list.
 * Both give one reference to the caller and one to the running side, so a record outlives
 * whichever finishes first. A thread-local pointer lets GetCurrent find the caller's record, or
 * the pool task it is running.
 */
#include "base/Thread.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "base/Using.h"
#include "platform/crash.h"

namespace Quillmar::Thread {

// The two events form a handshake: the worker sets m_ready when it is about to park, and the
// pool's side waits for that before filling in m_func, m_param and m_task and setting m_wake. The
// fields therefore never change under a running task.
struct PoolWorker {
    ThreadRecord* m_thread = nullptr;
    ThreadPool* m_pool = nullptr;
    Lock::Event m_wake;
    Lock::Event m_ready;
    std::atomic<ThreadRecord*> m_task{nullptr};
    ThreadProc m_func = nullptr;  // null tells the worker to end
    void* m_param = nullptr;
    // Priority and affinity hold the worker's own settings, put back after each task.
    Priority m_priority = PRIORITY_NORMAL;
    Affinity m_affinity;
};

namespace {

constexpr const char* kWorkerName = "Quillmar Thread Pool Worker";
// Nice values of the seven priorities.
constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};

// Stays null on threads this module did not start, apart from the one that ran InitializeOnce.
thread_local ThreadRecord* t_record = nullptr;
constinit Lock::OnceFlag s_initOnce;
constinit ThreadRecord* s_mainRecord = nullptr;
constinit Lock::OnceFlag s_poolOnce;
constinit ThreadPool* s_defaultPool = nullptr;
constinit Lock::OnceFlag s_topologyOnce;
constinit Topology s_topology;
constinit bool s_topologyKnown = false;

ThreadRecord* NewRecord(ThreadProc func, void* param, const char* name) {
    const size_t length = std::strlen(name);
    // The name lives in the same block, behind the record's fixed part, so the extra length is
    // added to the allocation.
    void* memory = std::calloc(1, sizeof(ThreadRecord) + length);
    if (!memory) return nullptr;
    ThreadRecord* record = new (memory) ThreadRecord{};
    record->m_func = func;
    record->m_param = param;
    record->m_affinityMode = 1;
    std::memcpy(record->m_name, name, length + 1);
    return record;
}

// Mirrors NewRecord's calloc and placement new; plain delete would not match that allocation.
void FreeRecord(ThreadRecord* record) {
    record->~ThreadRecord();
    std::free(record);
}

void Finish(ThreadRecord* record) {
    // The release store pairs with the acquire load in Wait, so a waiter that sees the finished
    // state also sees m_exitCode. The caller must still hold a reference, because notify_all
    // touches the record after waiters may have gone on.
    record->m_state.store(STATE_FINISHED, std::memory_order_release);
    record->m_state.notify_all();
}

// Lives on Create's stack, which is why Create waits for m_started before returning.
struct StartInfo {
    ThreadRecord* m_record;
    Lock::Event m_started;
};

void* StartTrampoline(void* arg) {
    StartInfo* info = static_cast<StartInfo*>(arg);
    ThreadRecord* record = info->m_record;
    record->m_threadId = CurrentThreadId();
    t_record = record;
    if (record->m_name[0]) SetDebuggerName(record->m_name, record->m_threadId);
    info->m_started.Set();  // info dies with the creator's frame after this
    // A stack overflow on this thread is then reported too.
    void* crashStack = platform::crash::PrepareThreadStack();
    record->m_exitCode = record->m_func(record->m_param);
    platform::crash::ReleaseThreadStack(crashStack);
    // Runs while t_record is still set, so destructors can call GetCurrent, and before Finish, so
    // a waiter knows that thread-local values are gone.
    ThreadLocalStorage::RunDestructors();
    t_record = nullptr;
    Finish(record);
    // Gives up the running side's reference; the record may be freed here and must not be used
    // afterwards.
    Release(record);
    return nullptr;
}

// Whichever thread gets here first is recorded as the main thread.
void InitializeOnce(void*) {
    s_mainRecord = NewRecord(nullptr, nullptr, "");
    if (!s_mainRecord) return;
    s_mainRecord->m_threadId = CurrentThreadId();
    s_mainRecord->m_state.store(STATE_STARTED, std::memory_order_relaxed);
    s_mainRecord->m_refCount = 1;
    t_record = s_mainRecord;
}

// One worker at the start, no upper limit (0), and all processors allowed.
void MakeDefaultPool(void*) { s_defaultPool = new (std::nothrow) ThreadPool(1, 0, Affinity{1, 0}); }

// With mode 0 the index must already be in range, as SetAffinity ensures through IsValidAffinity.
// Other modes select all processors up to the size of the set.
bool ApplyAffinity(uint32_t threadId, const Affinity& affinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (affinity.mode == 0) {
        CPU_SET(affinity.index, &set);
    } else {
        for (int i = 0, n = GetProcessorCount(); i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    }
    return sched_setaffinity(static_cast<pid_t>(threadId), sizeof set, &set) == 0;
}

// Gives -1 for both a missing file and an unreadable number.
int ReadInt(const char* path) {
    FILE* file = std::fopen(path, "r");
    if (!file) return -1;
    int value = -1;
    if (std::fscanf(file, "%d", &value) != 1) value = -1;
    std::fclose(file);
    return value;
}

void QueryTopologyOnce(void*) {
    DIR* dir = opendir("/sys/devices/system/cpu");
    if (!dir) return;
    std::set<std::pair<int, int>> cores;
    std::set<int> packages;
    int logical = 0;
    while (dirent* entry = readdir(dir)) {
        int cpu;
        char tail;
        // Exactly one conversion must succeed: "cpu3" gives 1, "cpufreq" gives 0, and a name with
        // text after the number gives 2.
        if (std::sscanf(entry->d_name, "cpu%d%c", &cpu, &tail) != 1) continue;
        char path[320];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/%s/topology/physical_package_id",
                      entry->d_name);
        const int package = ReadInt(path);
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/%s/topology/core_id", entry->d_name);
        const int core = ReadInt(path);
        // A processor without readable topology data is left out of all three counts.
        if (package < 0 || core < 0) continue;
        ++logical;
        // Core ids repeat between packages, so the pair identifies a core. Two packages with 4
        // cores of 2 threads each give 16 logical processors, 8 pairs and 2 packages.
        cores.insert({package, core});
        packages.insert(package);
    }
    closedir(dir);
    if (logical == 0) return;
    s_topology = Topology{static_cast<int>(cores.size()), logical,
                          std::max<int>(1, static_cast<int>(packages.size()))};
    s_topologyKnown = true;
}

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

void Initialize() { Lock::CallOnce(&s_initOnce, InitializeOnce, nullptr); }

bool Create(ThreadProc func, void* param, ThreadRecord** out, const char* name, uint32_t stackSize) {
    Initialize();
    *out = nullptr;
    ThreadRecord* record = NewRecord(func, param, name ? name : "");
    if (!record) return false;
    // Count and state are set before the thread exists. Setting the state later could overwrite a
    // finished state and leave Wait blocked.
    record->m_refCount = 2;
    record->m_state.store(STATE_STARTED, std::memory_order_relaxed);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing joins these threads; completion is followed through the record's state instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) {
        // pthread rejects sizes below its minimum, so small requests are raised to it. Zero keeps
        // the default size.
        pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    }
    StartInfo info{record, {}};
    pthread_t handle;
    const int started = pthread_create(&handle, &attr, StartTrampoline, &info);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        // No thread ran, so the record is freed directly despite its count of 2.
        FreeRecord(record);
        return false;
    }
    // Valid even if the thread has already ended, because the caller's reference keeps the record
    // alive.
    record->m_handle = static_cast<uintptr_t>(handle);
    // The thread reports its id before the caller may look at it.
    info.m_started.Wait(Lock::kInfinite);
    *out = record;
    return true;
}

// Accepts null. The last reference frees the record, and waiting for a thread does not give up the
// caller's reference.
bool Release(ThreadRecord* record) {
    if (record && Lock::AtomicDecrement(&record->m_refCount) == 0) FreeRecord(record);
    return true;
}

bool Wait(ThreadRecord* record) {
    if (!record) return true;
    // Threads and pool tasks alike are finished once their state is -1.
    int32_t state = record->m_state.load(std::memory_order_acquire);
    while (state != STATE_FINISHED) {
        // Blocks only while the state still equals the value just read, so a finish between load
        // and wait is not missed. The loop covers other state changes.
        record->m_state.wait(state, std::memory_order_acquire);
        state = record->m_state.load(std::memory_order_acquire);
    }
    return true;
}

ThreadRecord* GetCurrent() {
    Initialize();
    ThreadRecord* record = t_record;
    // On a pool worker the running task is returned in place of the worker's record; between tasks
    // m_task is null and the worker's own record is the answer.
    if (record && record->m_worker) {
        if (ThreadRecord* task = record->m_worker->m_task.load(std::memory_order_acquire)) return task;
    }
    return record;
}

void GetPriority(ThreadRecord* record, Priority* out) {
    if (!record) return;
    // -1 is a legal nice value as well as the error result, so only errno tells them apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(record->m_threadId));
    if (errno != 0) return;
    for (int i = 0; i <= PRIORITY_TIME_CRITICAL; ++i) {
        // A nice value outside the table leaves *out unchanged, so callers should preset it: 5
        // gives index 2, while 3 matches nothing.
        if (kNice[i] == nice) *out = static_cast<Priority>(i);
    }
}

bool SetPriority(ThreadRecord* record, Priority priority) {
    if (!record || priority < PRIORITY_IDLE || priority > PRIORITY_TIME_CRITICAL) return false;
    // Linux applies this to the single thread with that id. The system may refuse to raise a
    // priority, which returns false.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(record->m_threadId), kNice[priority]) == 0;
}

bool IsValidAffinity(const Affinity& affinity) {
    if (affinity.mode == 1) return true;
    return affinity.mode == 0 && affinity.index >= 0 && affinity.index < GetProcessorCount();
}

uint32_t GetAffinityMask(const Affinity& affinity) {
    if (affinity.mode == 0) return affinity.index >= 0 && affinity.index < 32 ? 1u << affinity.index : 0;
    if (affinity.mode != 1) return 1;
    const int n = GetProcessorCount();
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. With 8 processors the
    // mask is 0xFF.
    return n < 32 ? (1u << n) - 1 : 0xFFFFFFFFu;
}

bool SetAffinity(ThreadRecord* record, const Affinity& affinity) {
    if (!record || !IsValidAffinity(affinity) || !ApplyAffinity(record->m_threadId, affinity)) return false;
    // Recorded only after the system accepted the change, so the record keeps the last setting
    // that took effect.
    record->m_affinityMode = affinity.mode;
    record->m_affinityIndex = affinity.index;
    return true;
}

void SetDebuggerName(const char* name, uint32_t threadId) {
    if (!name || !name[0]) return;
    char path[64];
    // Going through /proc lets one thread name another by id; a file that cannot be opened is
    // ignored.
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
    if (FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%.15s", name);  // the system keeps 15 bytes of a thread's name
        std::fclose(file);
    }
}

int GetProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1 : static_cast<int>(std::min<long>(count, INT_MAX));
}

// The query runs once, so a failed result is kept and not tried again.
bool QueryProcessorTopology() {
    Lock::CallOnce(&s_topologyOnce, QueryTopologyOnce, nullptr);
    return s_topologyKnown;
}

Topology GetTopology() {
    QueryProcessorTopology();
    return s_topology;
}

void Shutdown() {
    if (s_mainRecord) {
        ThreadLocalStorage::RunDestructors();
        // Only the calling thread's pointer can be cleared here, and only if it is the main
        // thread.
        if (t_record == s_mainRecord) t_record = nullptr;
        FreeRecord(s_mainRecord);
        s_mainRecord = nullptr;
    }
    // Waits for running tasks through the pool's destructor. The once flag stays used, so later
    // CreateInPool calls without a pool return false.
    delete s_defaultPool;
    s_defaultPool = nullptr;
}

// The worker's loop: ready, wait for a task (or the order to end), run it, go back on the idle list.
uint32_t WorkerLoop(void* arg) {
    PoolWorker* worker = static_cast<PoolWorker*>(arg);
    for (;;) {
        worker->m_ready.Set();
        worker->m_wake.Wait(Lock::kInfinite);
        if (!worker->m_func) {
            worker->m_ready.Set();
            return 0;
        }
        ThreadRecord* task = worker->m_task.load(std::memory_order_acquire);
        const uint32_t code = worker->m_func(worker->m_param);
        task->m_exitCode = code;
        // The task may have changed them.
        SetPriority(worker->m_thread, worker->m_priority);
        SetAffinity(worker->m_thread, worker->m_affinity);
        worker->m_task.store(nullptr, std::memory_order_release);
        // A wake-up with no function means the end, so the old one must be cleared before the
        // worker parks again.
        worker->m_func = nullptr;
        worker->m_param = nullptr;
        // The task is finished before its worker is listed as idle, so a caller back from Wait may
        // briefly find one idle worker fewer.
        Finish(task);
        Release(task);
        Lock::SectionGuard guard(worker->m_pool->m_lock);
        worker->m_pool->m_idle.push_back(worker);
    }
}

// The caller must hold m_lock, since m_all is changed. The worker is not put on the idle list; the
// constructor does that, while AcquireWorker hands it straight out.
PoolWorker* ThreadPool::StartWorker() {
    PoolWorker* worker = new (std::nothrow) PoolWorker;
    if (!worker) return nullptr;
    worker->m_pool = this;
    if (!Create(WorkerLoop, worker, &worker->m_thread, kWorkerName, 0)) {
        delete worker;
        return nullptr;
    }
    worker->m_thread->m_worker = worker;
    SetAffinity(worker->m_thread, m_affinity);
    GetPriority(worker->m_thread, &worker->m_priority);
    // Taken from the record and not from m_affinity, because the system may have refused the
    // requested setting.
    worker->m_affinity = Affinity{worker->m_thread->m_affinityMode, worker->m_thread->m_affinityIndex};
    m_all.push_back(worker);
    return worker;
}

ThreadPool::ThreadPool(uint32_t initialWorkers, uint32_t maxWorkers, const Affinity& affinity)
    : m_initialWorkers(initialWorkers), m_maxWorkers(maxWorkers), m_affinity(affinity) {
    Lock::SectionGuard guard(m_lock);
    for (uint32_t i = 0; i < initialWorkers; ++i) {
        if (PoolWorker* worker = StartWorker()) m_idle.push_back(worker);
    }
}

ThreadPool::~ThreadPool() {
    std::vector<PoolWorker*> all;
    {
        Lock::SectionGuard guard(m_lock);
        // Zero marks the pool as closed, and AcquireWorker then hands out nothing.
        m_initialWorkers = 0;
        m_idle.clear();
        // The workers are ended outside the lock, because a worker finishing a task needs it to
        // rejoin the idle list; holding it here would deadlock.
        all.swap(m_all);
    }
    for (PoolWorker* worker : all) {
        // A running task finishes first; the worker then sees no function and ends.
        worker->m_wake.Set();
        worker->m_ready.Wait(Lock::kInfinite);
        // If the worker had not yet taken the wake-up for its task, the first Set merged with that
        // one and was used up by the task. This second one comes after the worker reported ready,
        // so it ends the loop.
        worker->m_wake.Set();
        Wait(worker->m_thread);
        Release(worker->m_thread);
        delete worker;
    }
}

uint32_t ThreadPool::WorkerCount() {
    Lock::SectionGuard guard(m_lock);
    return static_cast<uint32_t>(m_all.size());
}

uint32_t ThreadPool::IdleCount() {
    Lock::SectionGuard guard(m_lock);
    return static_cast<uint32_t>(m_idle.size());
}

PoolWorker* ThreadPool::AcquireWorker() {
    Lock::SectionGuard guard(m_lock);
    if (m_initialWorkers == 0) return nullptr;
    if (!m_idle.empty()) {
        PoolWorker* worker = m_idle.back();
        m_idle.pop_back();
        return worker;
    }
    // A maximum of 0 means no limit. At the limit the request fails; tasks are not queued.
    if (m_maxWorkers == 0 || m_all.size() < m_maxWorkers) return StartWorker();
    return nullptr;
}

bool CreateInPool(ThreadPool* pool, ThreadProc func, void* param, ThreadRecord** out) {
    *out = nullptr;
    if (!func) return false;
    if (!pool) {
        Lock::CallOnce(&s_poolOnce, MakeDefaultPool, nullptr);
        pool = s_defaultPool;
        if (!pool) return false;
    }
    PoolWorker* worker = pool->AcquireWorker();
    if (!worker) return false;
    // A worker joins the idle list just before it reports ready, and a new one may still be
    // starting, so its fields are free to fill only after this wait.
    worker->m_ready.Wait(Lock::kInfinite);
    ThreadRecord* task = NewRecord(func, param, "");
    if (!task) {
        // Hand the worker back unused.
        worker->m_ready.Set();
        Lock::SectionGuard guard(pool->m_lock);
        pool->m_idle.push_back(worker);
        return false;
    }
    task->m_refCount = 2;
    task->m_state.store(STATE_STARTED, std::memory_order_relaxed);
    task->m_worker = worker;
    // Priority and affinity calls on the task thus act on the worker's thread; WorkerLoop undoes
    // them afterwards.
    task->m_threadId = worker->m_thread->m_threadId;
    worker->m_func = func;
    worker->m_param = param;
    worker->m_task.store(task, std::memory_order_release);
    *out = task;
    // Must come last: the worker reads the function, parameter and task as soon as it wakes.
    worker->m_wake.Set();
    return true;
}

namespace {
// Static start-up of the module.
const Using::ModuleUse s_module("Quillmar::Thread", Shutdown);
// Calling Initialize during static start-up makes the thread that runs it the main thread.
const bool s_registered = [] {
    Using::AddDependency("Quillmar::Thread", "Quillmar::Memory");
    Using::AddDependency("Quillmar::ThreadLocalStorage", "Quillmar::Thread");
    Initialize();
    return true;
}();
}  // namespace

}  // namespace Quillmar::Thread
