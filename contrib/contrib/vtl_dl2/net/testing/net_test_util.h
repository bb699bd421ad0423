// Test support of the network library for its own tests and the tests above it (target vtl_net_testing): a
// network driven by its own thread, raw loopback peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vtl/network.h"

namespace nettest {

// A network whose dispatcher is driven by a thread of its own, as the library's users do it.
class NetworkThread {
public:
    explicit NetworkThread(vtl::StandardNetwork::Params params = {}) {
        if (vtl::StandardNetwork::Create(&m_network, params) != vtl::NET_OK)
            throw std::runtime_error("no network");
        m_thread = std::thread([this] {
            m_id.store(std::this_thread::get_id());
            while (m_network->GetDispatcher()->RunOne()) {
            }
        });
    }
    ~NetworkThread() {
        m_network->StopAndWait();
        m_thread.join();
    }

    vtl::Network& Net() { return *m_network; }
    bool OnNetworkThread() const { return std::this_thread::get_id() == m_id.load(); }

    // Runs fn on the network thread and waits for it.
    void Run(std::function<void()> fn) {
        std::promise<void> done;
        auto future = done.get_future();
        m_network->GetDispatcher()->Post(vtl::Action([&] {
            fn();
            done.set_value();
        }));
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("network thread did not run the action");
    }

private:
    std::shared_ptr<vtl::Network> m_network;
    std::thread m_thread;
    std::atomic<std::thread::id> m_id{};
};

// A one-shot signal with a time limit, so that a broken test fails instead of hanging.
class Signal {
public:
    void Set() {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_condition.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_condition.wait_for(lock, limit, [this] { return m_set; });
    }
    bool IsSet() {
        std::lock_guard lock(m_mutex);
        return m_set;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_set = false;
};

// Lets this process open at least `wanted` descriptors, as far as the hard limit allows.
inline bool RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

inline vtl::NetAddress Loopback(uint16_t port) { return vtl::MakeInet4Address(127, 0, 0, 1, port); }

// A plain listening socket on 127.0.0.1 with a port of its own.
struct RawListener {
    int fd = -1;
    uint16_t port = 0;
    explicit RawListener(int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawListener() {
        if (fd >= 0) close(fd);
    }
    int AcceptOne() { return accept(fd, nullptr, nullptr); }
};

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int RawConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Closes fd so that the peer sees a reset instead of an orderly end.
inline void ResetClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

}  // namespace nettest
