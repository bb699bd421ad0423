// Stack captures of other threads: each answer reaches only its own capture, and a thread that answers
// late, or never, cannot write into a buffer its capture has given back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/crash.h"

namespace crash = platform::crash;

namespace {

// A thread that spins until released, with its stack's span and a count of its turns.
class Spinner {
public:
    explicit Spinner(bool blockCapture = false) {
        m_thread = std::thread([this, blockCapture] {
            sigset_t set;
            sigemptyset(&set);
            // Requests come by a real-time signal.
            for (int s = SIGRTMIN; blockCapture && s <= SIGRTMAX; ++s) sigaddset(&set, s);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            void* low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
            m_low = reinterpret_cast<uint64_t>(low);
            m_high = m_low + size;
            m_id = crash::CurrentThreadId();
            while (!m_unblock.load()) m_turns.fetch_add(1);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            while (!m_release.load()) m_turns.fetch_add(1);
        });
        while (!m_id.load()) std::this_thread::yield();
    }
    ~Spinner() {
        m_unblock = true;
        m_release = true;
        m_thread.join();
    }
    uint32_t Id() const { return m_id; }
    bool Holds(uint64_t address) const { return address >= m_low && address < m_high; }
    // Waits until the thread has run on (a signal handler it was in has returned).
    void RunsOn() const {
        const uint64_t seen = m_turns.load();
        while (m_turns.load() < seen + 1000) std::this_thread::yield();
    }
    void Unblock() { m_unblock = true; }

private:
    std::thread m_thread;
    std::atomic<uint32_t> m_id{0};
    uint64_t m_low = 0;
    uint64_t m_high = 0;
    std::atomic<uint64_t> m_turns{0};
    std::atomic<bool> m_unblock{false};
    std::atomic<bool> m_release{false};
};

// The walk of one thread, held until the test lets it go on: it outlasts its capture's wait.
std::atomic<uint32_t> g_slowThread{0};
std::atomic<bool> g_slowWalkGoesOn{false};
std::atomic<bool> g_slowWalkDone{false};
bool SlowForOneThread(uint64_t) {
    if (crash::CurrentThreadId() == g_slowThread.load()) {
        const timespec pause = {0, 1000000};
        for (int i = 0; i < 60000 && !g_slowWalkGoesOn.load(); ++i) nanosleep(&pause, nullptr);
        g_slowThread = 0;
        g_slowWalkDone = true;
    }
    return false;
}

bool Untouched(const crash::Frame* frames, int count) {
    for (int i = 0; i < count; ++i)
        if (frames[i].m_address != 0xEEEE || frames[i].m_stackPointer != 0xEEEE) return false;
    return true;
}

TEST(CrashCapture, AWalkThatOutlastsItsCaptureWritesNothing) {
    Spinner slow;
    Spinner next;
    // Lets the walk go on however the test ends, before the threads are joined.
    struct LetGo {
        ~LetGo() { g_slowWalkGoesOn = true; }
    } letGo;
    crash::Frame given[crash::kMaxCapturedFrames];
    for (crash::Frame& f : given) f = {0xEEEE, 0xEEEE, 0xEEEE, false};
    g_slowThread = slow.Id();
    int count = -1;
    int error = 0;
    EXPECT_FALSE(crash::CaptureThreadStack(slow.Id(), given, crash::kMaxCapturedFrames, &count,
                                           SlowForOneThread, &error));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error, ETIMEDOUT);

    // The next capture, taken while the late walk goes on, gets its own thread's frames.
    ASSERT_FALSE(g_slowWalkDone.load());
    crash::Frame frames[crash::kMaxCapturedFrames] = {};
    ASSERT_TRUE(crash::CaptureThreadStack(next.Id(), frames, crash::kMaxCapturedFrames, &count,
                                          SlowForOneThread, &error));
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) EXPECT_TRUE(next.Holds(frames[i].m_stackPointer)) << i;

    g_slowWalkGoesOn = true;
    while (!g_slowWalkDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    slow.RunsOn();
    EXPECT_TRUE(Untouched(given, crash::kMaxCapturedFrames));
    for (int i = 0; i < count; ++i) EXPECT_TRUE(next.Holds(frames[i].m_stackPointer)) << i;
}

TEST(CrashCapture, AThreadThatBlocksTheRequestTimesOutAndLaterWritesNothing) {
    Spinner blocking(true);
    crash::Frame given[crash::kMaxCapturedFrames];
    for (crash::Frame& f : given) f = {0xEEEE, 0xEEEE, 0xEEEE, false};
    int count = -1;
    int error = 0;
    EXPECT_FALSE(
        crash::CaptureThreadStack(blocking.Id(), given, crash::kMaxCapturedFrames, &count, nullptr, &error));
    EXPECT_EQ(error, ETIMEDOUT);
    // The signal now reaches the thread, whose capture is over.
    blocking.Unblock();
    blocking.RunsOn();
    EXPECT_TRUE(Untouched(given, crash::kMaxCapturedFrames));
}

}  // namespace
