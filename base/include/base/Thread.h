// Named threads started through one trampoline, thread-local slots with destructors (also for threads
// the library did not start), the pool of reusable workers, and the registry of open files.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/Lock.h"

namespace Quillmar::Thread {

using ThreadProc = uint32_t (*)(void* param);

struct PoolWorker;
class ThreadPool;

enum Priority : int32_t {
    PRIORITY_IDLE = 0,
    PRIORITY_LOWEST = 1,
    PRIORITY_BELOW_NORMAL = 2,
    PRIORITY_NORMAL = 3,
    PRIORITY_ABOVE_NORMAL = 4,
    PRIORITY_HIGHEST = 5,
    PRIORITY_TIME_CRITICAL = 6,
};

// mode 0: the one processor index; mode 1: all processors.
struct Affinity {
    int32_t mode = 1;
    int32_t index = 0;
};

enum : int32_t { STATE_CREATED = 0, STATE_STARTED = 1, STATE_FINISHED = -1 };

// One thread or pool task; shared by its creator and its thread (two references at creation).
struct ThreadRecord {
    uintptr_t m_handle;      // pthread_t of the thread; 0 for the adopted main thread and pool tasks
    uint32_t m_threadId;     // kernel thread id
    int32_t m_affinityMode;  // affinity last set successfully
    int32_t m_affinityIndex;
    void* m_param;
    ThreadProc m_func;
    std::atomic<int32_t> m_state;
    volatile long m_refCount;  // atomic
    uint32_t m_exitCode;       // written by the thread before the state becomes finished
    PoolWorker* m_worker;
    char m_name[1];  // inline, NUL-terminated; the record is allocated with room for it
};

bool Create(ThreadProc func, void* param, ThreadRecord** out, const char* name, uint32_t stackSize);
bool Release(ThreadRecord* record);
bool Wait(ThreadRecord* record);
ThreadRecord* GetCurrent();
// Kernel id of the calling thread.
uint32_t CurrentThreadId();

void GetPriority(ThreadRecord* record, Priority* out);
bool SetPriority(ThreadRecord* record, Priority priority);

bool IsValidAffinity(const Affinity& affinity);
uint32_t GetAffinityMask(const Affinity& affinity);
bool SetAffinity(ThreadRecord* record, const Affinity& affinity);

// Names the thread for debuggers and system tools (at most 15 bytes reach the system).
void SetDebuggerName(const char* name, uint32_t threadId);

int GetProcessorCount();
// Counts cores, logical processors and packages; false when the system does not tell.
bool QueryProcessorTopology();
struct Topology {
    int cores = 0;
    int logical = 0;
    int packages = 0;
};
Topology GetTopology();

void Initialize();
void Shutdown();

// A pool of reusable worker threads ("Quillmar Thread Pool Worker"); idle workers are reused last-in
// first-out. m_lock guards m_idle, m_all and m_initialWorkers.
class ThreadPool {
public:
    ThreadPool(uint32_t initialWorkers, uint32_t maxWorkers, const Affinity& affinity);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    uint32_t WorkerCount();
    uint32_t IdleCount();

private:
    friend bool CreateInPool(ThreadPool*, ThreadProc, void*, ThreadRecord**);
    friend uint32_t WorkerLoop(void*);
    PoolWorker* AcquireWorker();
    PoolWorker* StartWorker();

    uint32_t m_initialWorkers;  // also the open flag: 0 once the pool is being destroyed
    uint32_t m_maxWorkers;      // 0 = no limit
    Lock::CriticalSection m_lock;
    std::vector<PoolWorker*> m_idle;
    std::vector<PoolWorker*> m_all;
    Affinity m_affinity;
};

// Runs func(param) on a pool worker (pool null: the default pool); *out is the task's record.
bool CreateInPool(ThreadPool* pool, ThreadProc func, void* param, ThreadRecord** out);

}  // namespace Quillmar::Thread

namespace Quillmar::ThreadLocalStorage {

// A static object per use, zero-initialised; the slot's index is allocated on first use.
struct TlsSlot {
    std::atomic<uint32_t> m_invertedIndex{0};  // complement of the key; 0 = not allocated yet
    void (*m_destructor)(void* value) = nullptr;
};

// The calling thread's value of slot, made with create(0) on the thread's first use; null when no
// index is left. Values of threads the library did not start are destroyed when those threads end.
void* GetOrCreate(TlsSlot* slot, void* (*create)(uint32_t), void (*destructor)(void*));
// The calling thread's value without creating one.
void* Get(TlsSlot* slot);

// Destroys the calling thread's values (slots in allocation order).
void RunDestructors();
// Runs and removes the registered destructor entries of that thread.
void RunForeignDestructors(uint32_t threadId);
// Shutdown of the module: every registered entry's destructor, then the table is empty.
void RunAllForeignDestructors();

}  // namespace Quillmar::ThreadLocalStorage

namespace Quillmar::File {

struct StreamRecord;

// The process-wide registry of open file records, reported at file-system shutdown.
bool RegisterOpenFile(StreamRecord* file);
bool UnregisterOpenFile(StreamRecord* file);
// True when no file is open; otherwise writes "Leaked %s %08X {%s}\n" per record to the debug output
// with the path pathOf gives for it, and returns false.
bool ReportLeakedFiles(const char* (*pathOf)(const StreamRecord* file));
// Where the report goes (default: standard error); the crash reporter's text output plugs in here.
void SetDebugOutput(void (*output)(const char* text));

}  // namespace Quillmar::File
