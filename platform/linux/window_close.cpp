// The terminate and interrupt signals as close requests: the handler only counts, the message loop asks.
#include <signal.h>

#include <atomic>

#include "platform/window.h"

namespace platform {

namespace {

std::atomic<int> g_closeSignals{0};

void OnCloseSignal(int) { g_closeSignals.fetch_add(1); }

}  // namespace

void CloseWindowOnTerminationSignals() {
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool TakeCloseSignal() {
    int pending = g_closeSignals.load();
    while (pending > 0)
        if (g_closeSignals.compare_exchange_weak(pending, pending - 1)) return true;
    return false;
}

}  // namespace platform
