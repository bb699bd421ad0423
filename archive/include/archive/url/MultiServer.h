// Requests against a list of servers: the servers ranked by their statistics and a random factor, a
// silent server given up after one second for the next one, and the deferred close list through which
// client handles are closed and, a little later, freed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/url/UrlClient.h"
#include "base/Lock.h"
#include "platform/internet.h"

namespace Quillmar::Util {

// The mean of the last m_capacity samples.
class MovingAverage {
public:
    explicit MovingAverage(int32_t capacity);
    ~MovingAverage();
    MovingAverage(const MovingAverage& other);
    MovingAverage& operator=(const MovingAverage& other);

    void AddSample(const double& sample);
    double Average() const { return m_average; }
    int32_t Count() const { return m_count; }

private:
    int32_t m_capacity;
    int32_t m_count = 0;  // saturates; the write position lives in m_next
    double* m_samples;
    double m_average = 0.0;
    int32_t m_next = 0;
};

}  // namespace Quillmar::Util

namespace Quillmar::URL {

constexpr double kBestScore = 146.41000000000008;
constexpr uint32_t kFirstResponseWaitMs = 1000;

struct ServerInfo {
    explicit ServerInfo(int32_t capacity) : m_latency(capacity), m_throughput(capacity) {}

    // Larger is better: from 0.1^4 * 100 up to kBestScore.
    double Score(double maxThroughput, double latencyReferenceMs) const;

    Util::MovingAverage m_latency;     // nanoseconds + 1 to the first response notification
    Util::MovingAverage m_throughput;  // body bytes per second of attempts ending URL_OK
    double m_failures = 0;
    double m_attempts = 0;
    double m_slowStarts = 0;
    double m_peakLatency = 0;
    double m_peakThroughput = 0;
    int32_t m_random = 0;
    std::string m_host;  // "Host" header sent to this server; empty: none added
};

struct ServerEntry {
    std::string m_url;  // the server's URL prefix, compared exactly
    ServerInfo m_info;
};

// The servers of a transfer. m_lock guards m_entries (order and statistics), m_tried,
// m_maxThroughput and m_latencyReferenceMs. Starts with reference count 0.
class ServerList : public Lock::RefCounted {
public:
    using Position = size_t;  // index into m_entries; m_entries.size() is the end

    static constexpr int32_t kAverageCapacity = 8;

    // Ranks the entries; returns at once, order unchanged, when another thread holds m_lock.
    void SortServers();
    Position FindServer(const char* url);
    bool IsEmpty();
    // A server with zeroed statistics at the end of the order.
    void AddServer(const std::string& url, const std::string& host, int32_t capacity = kAverageCapacity);
    // Forgets which servers the current transfer has tried.
    void ClearTried();

    std::set<std::string> m_tried;
    std::vector<ServerEntry> m_entries;
    Lock::CriticalSection m_lock;
    double m_maxThroughput = 0.0;
    double m_latencyReferenceMs = 1000.0;
    // The random factor of each sort (0-99); rand() unless a test sets it.
    int (*m_random)() = nullptr;
};

// One attempt on one server: stands between the request engine and the caller's callback, adds the
// server's "Host" header and keeps the server's statistics. m_lock guards m_inner and m_innerNotified
// and is never held together with the list's lock.
class MultiServerCallback : public HttpCallback {
public:
    MultiServerCallback(const std::shared_ptr<IUrlCallback>& inner, const char* serverUrl, const char* host,
                        ServerList* list);
    ~MultiServerCallback() override;

    uint8_t GetAccessType() override;
    const Range* GetRange() override;
    const Cookie* GetCookie() override;
    const std::map<std::string, std::string>* GetHeaders() override { return &m_headers; }
    const char* GetContentType() override;
    const char* GetPostData() override;
    uint32_t GetTimeout() override;
    const char* GetVerb() override;
    void OnComplete(uint32_t result) override;
    void OnReceivingResponse() override;
    void OnContentLength(uint64_t length) override;
    void SetStatusCode(uint32_t status) override;
    bool OnData(const void* data, uint32_t size) override;
    bool IsBlocking() override { return false; }
    bool IsDone() override { return m_done; }
    bool IsStrictLength() override { return true; }

    // True: the server showed no sign of answering within the wait; the attempt no longer reaches the
    // caller, and the next server is to be asked.
    bool WaitForFirstResponse(uint32_t waitMs = kFirstResponseWaitMs);

    std::shared_ptr<IUrlCallback> m_inner;
    Lock::Event m_firstResponse;
    std::string m_serverUrl;
    std::string m_host;
    ServerList* m_serverList;
    uint64_t m_startNs;
    int64_t m_bytes = 0;  // reading worker only
    Lock::CriticalSection m_lock;
    bool m_innerNotified = false;

private:
    template <typename F>
    void WithEntry(F f);
};

// The failover road of Download: true when the last request it started was sent.
bool SendMultiServerRequest(ServerList* list, const char* url, const std::shared_ptr<IUrlCallback>& cb);
// Under the list's lock: from pos on, the first entry whose m_url is not in tried; pos stays when none.
void FindUntriedServer(ServerList::Position& pos, ServerList& list, const std::set<std::string>& tried);
// Under the list's lock: a new attempt on the entry at pos, counted in its m_attempts.
std::shared_ptr<MultiServerCallback> StartAttempt(const std::shared_ptr<IUrlCallback>& cb, ServerList* list,
                                                  ServerList::Position pos);
// base, one separator of base's kind, path without leading separators; at most 4999 characters.
//   JoinServerUrl("http://a/b", "/c/d") => "http://a/b/c/d";  JoinServerUrl("http://a/", "c") => "http://a/c"
std::string JoinServerUrl(const char* base, const char* path);
// True when url begins with "http://" in any case.
bool StartsWithHttp(const char* url);

struct ConnectionKey {
    uint32_t m_port;
    std::string m_host;
    bool operator<(const ConnectionKey& other) const {
        return m_port != other.m_port ? m_port < other.m_port : m_host < other.m_host;
    }
};

struct CachedConnection {
    platform::inet::Handle m_handle = nullptr;  // null: nothing to close
    int32_t m_state = 0;                        // kClosed once its handle has been closed
    std::string m_text;
    int64_t m_closedAt = 0;  // Quillmar::Time::Now at the close

    static constexpr int32_t kClosed = 6;
};

// Handles closed through here are freed no sooner than 50 ms after their close. m_lock guards both
// collections; handles are closed outside it.
class ConnectionCache {
public:
    ~ConnectionCache();

    // Moves the records of handle (every record when null) to the close list and works it off.
    void Flush(platform::inet::Handle handle);
    // One step on the close list; true while it still holds records.
    bool ProcessCloseList();
    // True when a cached record holds handle.
    bool Holds(platform::inet::Handle handle);

    static constexpr int64_t kCloseAgeNs = 50000000;

    Lock::CriticalSection m_lock;
    std::map<ConnectionKey, std::vector<CachedConnection*>> m_connections;
    std::vector<CachedConnection*> m_closeList;
    // The clock of the close ages; Quillmar::Time::Now unless a test sets it.
    int64_t (*m_now)() = nullptr;
};

// The process's cache, null while there is none.
ConnectionCache*& GetConnectionCache();
// Closes the session of slot 0 (false) or 1 (true), flushing its records from the cache first.
void CloseSessionSlot(bool slot);
// The close step at exit: both session slots, then the cache.
void CloseUrlClient();

// Process-wide state of the URL client built at start-up.
struct ClientState {
    ClientState();
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    Lock::CriticalSection m_lock;
    uint64_t m_counters[4];
    int64_t m_startTime;
    uint8_t m_table[176];
};
ClientState& GetClientState();

}  // namespace Quillmar::URL
