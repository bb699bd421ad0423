// Failover across a list of servers: rank, ask the best untried one, and give a silent server up after
// one second for the next in the ranking. Attempts feed their server's statistics.
#include "archive/url/MultiServer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/String.h"
#include "base/Time.h"
#include "platform/ascii.h"

namespace Quillmar::Util {

// A capacity below 1 becomes 1, so that AddSample has a slot to write to.
MovingAverage::MovingAverage(int32_t capacity)
    : m_capacity(capacity < 1 ? 1 : capacity), m_samples(new double[static_cast<size_t>(m_capacity)]()) {}

MovingAverage::~MovingAverage() { delete[] m_samples; }

MovingAverage::MovingAverage(const MovingAverage& other)
    : m_capacity(other.m_capacity),
      m_count(other.m_count),
      m_samples(new double[static_cast<size_t>(other.m_capacity)]),
      m_average(other.m_average),
      m_next(other.m_next) {
    std::copy(other.m_samples, other.m_samples + m_capacity, m_samples);
}

MovingAverage& MovingAverage::operator=(const MovingAverage& other) {
    if (this == &other) return *this;
    // Allocated before the old ring is deleted: if new throws, this object keeps what it had.
    double* samples = new double[static_cast<size_t>(other.m_capacity)];
    std::copy(other.m_samples, other.m_samples + other.m_capacity, samples);
    delete[] m_samples;
    m_samples = samples;
    m_capacity = other.m_capacity;
    m_count = other.m_count;
    m_average = other.m_average;
    m_next = other.m_next;
    return *this;
}

// Sums the filled part of the ring again for each sample. With a capacity of 3, the samples 1, 2,
// 3, 4 leave 4, 2, 3 in the ring and an average of 3.
void MovingAverage::AddSample(const double& sample) {
    // The position wraps on its own, so the ring stays in bounds however many samples come.
    m_samples[m_next] = sample;
    m_next = m_next + 1 == m_capacity ? 0 : m_next + 1;
    if (m_count < INT32_MAX) ++m_count;
    const int32_t n = std::min(m_count, m_capacity);
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += m_samples[i];
    m_average = sum / n;
}

}  // namespace Quillmar::Util

namespace Quillmar::URL {

// Higher is better. The 1.1 and 0.1 leave a factor of 0.1 where a ratio is at its worst, so one
// bad figure does not wipe out the others. Half the reference latency, no failures or slow starts
// and the best throughput give 0.6 * 100 * 1.1 * 1.1 * 1.1, about 79.9.
double ServerInfo::Score(double maxThroughput, double latencyReferenceMs) const {
    if (m_attempts == 0) return kBestScore;
    const double reference = latencyReferenceMs * 1000000;
    const double latency = m_latency.Average();
    const double l = latency > reference ? 1.0 : latency / reference;
    const double f = m_failures / m_attempts;
    const double s = m_slowStarts / m_attempts;
    const double throughput = m_throughput.Average();
    // An average of 0 counts as the best throughput, so a server without samples is not ranked
    // down.
    const double t = throughput == 0 ? 1.0 : (maxThroughput == 0 ? 0.0 : throughput / maxThroughput);
    return (1.1 - l) * 100 * (1.1 - f) * (1.1 - s) * (t + 0.1);
}

// Ranks by score times a random number, so good servers tend to come first without taking every
// request: 140 * 10 loses to 80 * 50. When another thread holds the lock, the order stays as it
// is.
void ServerList::SortServers() {
    if (!Lock::TryEnterCriticalSection(&m_lock)) return;
    // Drawn before the sort, since a pair must compare the same way throughout it.
    for (auto& entry : m_entries) entry.m_info.m_random = (m_random ? m_random() : std::rand()) % 100;
    const double maxThroughput = m_maxThroughput;
    const double reference = m_latencyReferenceMs;
    std::sort(m_entries.begin(), m_entries.end(), [&](const ServerEntry& a, const ServerEntry& b) {
        return a.m_info.Score(maxThroughput, reference) * a.m_info.m_random >
               b.m_info.Score(maxThroughput, reference) * b.m_info.m_random;
    });
    m_lock.Leave();
}

// Gives m_entries.size() when no entry has this URL. A position holds only while the caller keeps
// m_lock, since SortServers moves entries; such callers enter the lock a second time here.
ServerList::Position ServerList::FindServer(const char* url) {
    Lock::SectionGuard guard(m_lock);
    for (Position pos = 0; pos < m_entries.size(); ++pos) {
        if (m_entries[pos].m_url == url) return pos;
    }
    return m_entries.size();
}

bool ServerList::IsEmpty() {
    Lock::SectionGuard guard(m_lock);
    return m_entries.empty();
}

void ServerList::AddServer(const std::string& url, const std::string& host, int32_t capacity) {
    Lock::SectionGuard guard(m_lock);
    ServerEntry entry{url, ServerInfo(capacity)};
    entry.m_info.m_host = host;
    m_entries.push_back(std::move(entry));
}

void ServerList::ClearTried() {
    Lock::SectionGuard guard(m_lock);
    m_tried.clear();
}

bool StartsWithHttp(const char* url) { return url && platform::StartsWithNoCase(url, "http://"); }

std::string JoinServerUrl(const char* base, const char* path) {
    char joined[5000];
    String::JoinPath(joined, sizeof joined, base, path);
    return joined;
}

// Moves pos to the first server from there on that is not in tried, and leaves it alone when there
// is none. With A, B, C in the list and A tried, 0 becomes 1; with all three tried it stays 0 and
// the ranking starts over. The caller holds the list's lock.
void FindUntriedServer(ServerList::Position& pos, ServerList& list, const std::set<std::string>& tried) {
    for (ServerList::Position at = pos; at < list.m_entries.size(); ++at) {
        if (!tried.count(list.m_entries[at].m_url)) {
            pos = at;
            return;
        }
    }
}

// The caller holds the list's lock and pos is in range. The attempt copies the URL, so it can find
// its entry again after a sort has moved it.
std::shared_ptr<MultiServerCallback> StartAttempt(const std::shared_ptr<IUrlCallback>& cb, ServerList* list,
                                                  ServerList::Position pos) {
    ServerEntry& entry = list->m_entries[pos];
    auto attempt =
        std::make_shared<MultiServerCallback>(cb, entry.m_url.c_str(), entry.m_info.m_host.c_str(), list);
    entry.m_info.m_attempts += 1;
    return attempt;
}

bool SendMultiServerRequest(ServerList* list, const char* url, const std::shared_ptr<IUrlCallback>& cb) {
    if (!list || list->IsEmpty() || StartsWithHttp(url)) return SendRequest(url, cb);
    list->AddRef();
    list->SortServers();

    // The servers from the first choice to the end of this call's order; another call's sort may
    // reorder the list meanwhile, so entries are found again by their URL.
    std::vector<std::string> servers;
    {
        Lock::SectionGuard guard(list->m_lock);
        list->m_latencyReferenceMs = 1000.0;
        ServerList::Position pos = 0;
        FindUntriedServer(pos, *list, list->m_tried);
        for (; pos < list->m_entries.size(); ++pos) servers.push_back(list->m_entries[pos].m_url);
    }

    std::shared_ptr<MultiServerCallback> current;
    bool ok = false;
    for (size_t i = 0; i < servers.size(); ++i) {
        // False means that the running attempt has reached cb, so no further server may be asked
        // on its behalf.
        if (current && !current->WaitForFirstResponse()) break;
        std::string prefix;
        {
            // Let go before SendRequest, because the attempt's callbacks take this lock for the
            // statistics.
            Lock::SectionGuard guard(list->m_lock);
            const ServerList::Position pos = list->FindServer(servers[i].c_str());
            if (pos == list->m_entries.size()) continue;
            current = StartAttempt(cb, list, pos);
            // Remembered beyond this call until ClearTried, so the next call begins with a server
            // not asked yet, if one is left.
            list->m_tried.insert(servers[i]);
            prefix = servers[i];
        }
        const std::string target = JoinServerUrl(prefix.c_str(), url);
        ok = SendRequest(target.c_str(), current);
    }
    if (ok && cb->IsBlocking()) cb->Wait();
    list->Release();
    return ok;
}

MultiServerCallback::MultiServerCallback(const std::shared_ptr<IUrlCallback>& inner, const char* serverUrl,
                                         const char* host, ServerList* list)
    : HttpCallback(inner->GetTimeout()),
      m_inner(inner),
      m_serverUrl(serverUrl ? serverUrl : ""),
      m_host(host ? host : ""),
      m_serverList(list),
      m_startNs(Time::MonotonicNanoseconds()) {
    // An attempt does not block, so SendRequest returns and the failover loop can time it.
    // SendMultiServerRequest waits on the caller's callback instead.
    m_blocking = false;
    // Callbacks may still come after SendMultiServerRequest has released its own reference.
    if (m_serverList) m_serverList->AddRef();
    if (const auto* headers = inner->GetHeaders()) m_headers = *headers;
    if (!m_host.empty()) m_headers["Host"] = m_host;
}

MultiServerCallback::~MultiServerCallback() {
    if (m_serverList) m_serverList->Release();
}

// Runs f on this server's entry under the list's lock, and not at all when there is no list or the
// entry is gone. Callers leave m_lock first, so the two locks are not nested.
template <typename F>
void MultiServerCallback::WithEntry(F f) {
    if (!m_serverList) return;
    Lock::SectionGuard guard(m_serverList->m_lock);
    const ServerList::Position pos = m_serverList->FindServer(m_serverUrl.c_str());
    if (pos < m_serverList->m_entries.size()) f(m_serverList->m_entries[pos].m_info);
}

// This and the getters below ask the inner callback while it is attached. Once
// WaitForFirstResponse has dropped it, they answer from the attempt's own fields or with null.
uint8_t MultiServerCallback::GetAccessType() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetAccessType() : m_accessType;
}

const Range* MultiServerCallback::GetRange() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetRange() : &m_range;
}

const Cookie* MultiServerCallback::GetCookie() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetCookie() : &m_cookie;
}

const char* MultiServerCallback::GetContentType() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetPostData() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetPostData() : nullptr;
}

uint32_t MultiServerCallback::GetTimeout() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetTimeout() : m_timeoutMs;
}

const char* MultiServerCallback::GetVerb() {
    Lock::SectionGuard guard(m_lock);
    return m_inner ? m_inner->GetVerb() : m_verb.c_str();
}

// Setting m_innerNotified and calling the inner callback under one lock settles the race with
// WaitForFirstResponse: either the answer is passed on, or the attempt was given up first and the
// inner callback hears nothing. The latency is recorded in both cases.
void MultiServerCallback::OnReceivingResponse() {
    {
        Lock::SectionGuard guard(m_lock);
        if (m_inner) {
            m_innerNotified = true;
            m_firstResponse.Set();
            m_inner->OnReceivingResponse();
        }
    }
    const double sample = static_cast<double>(Time::MonotonicNanoseconds() - m_startNs + 1);
    WithEntry([&](ServerInfo& info) {
        info.m_latency.AddSample(sample);
        info.m_peakLatency = std::max(info.m_peakLatency, info.m_latency.Average());
    });
}

// A failure that arrives in time is an answer too: it goes to the inner callback and ends the
// failover.
void MultiServerCallback::OnComplete(uint32_t result) {
    {
        Lock::SectionGuard guard(m_lock);
        if (m_inner) {
            m_innerNotified = true;
            m_firstResponse.Set();
            m_inner->OnComplete(result);
        }
    }
    if (result == URL_OK) {
        const double elapsed = static_cast<double>(Time::MonotonicNanoseconds() - m_startNs + 1);
        // Bytes per second: 1000000 bytes in half a second give about 2000000. The 1 added to
        // elapsed rules out a division by zero.
        const double sample = static_cast<double>(m_bytes) * 1000000000.0 / elapsed;
        ServerList* list = m_serverList;
        WithEntry([&](ServerInfo& info) {
            info.m_throughput.AddSample(sample);
            info.m_peakThroughput = std::max(info.m_peakThroughput, info.m_throughput.Average());
            list->m_maxThroughput = std::max(list->m_maxThroughput, info.m_throughput.Average());
        });
    } else if (result == URL_ERR_FAILED || result == URL_ERR_TIMEOUT || result == URL_ERR_NOT_FOUND ||
               result == URL_ERR_FORBIDDEN || result == URL_ERR_RESOLVE || result == URL_ERR_CONNECT) {
        // Other results do not count against the server. An attempt given up while its body
        // arrives ends with URL_ERR_WRITE, and it has its slow start recorded already.
        WithEntry([](ServerInfo& info) { info.m_failures += 1; });
    }
    // The result is stored before the event is set, so whoever waits for the event finds it.
    m_completed = true;
    m_result = result;
    m_completeEvent.Set();
}

void MultiServerCallback::OnContentLength(uint64_t length) {
    Lock::SectionGuard guard(m_lock);
    if (m_inner) m_inner->OnContentLength(length);
}

void MultiServerCallback::SetStatusCode(uint32_t status) {
    Lock::SectionGuard guard(m_lock);
    if (m_inner) m_inner->SetStatusCode(status);
}

bool MultiServerCallback::OnData(const void* data, uint32_t size) {
    m_bytes += size;
    Lock::SectionGuard guard(m_lock);
    // False after the attempt was given up, which makes ReadResponse stop reading.
    return m_inner ? m_inner->OnData(data, size) : false;
}

// True means the attempt was given up and its inner callback is free for the next server.
bool MultiServerCallback::WaitForFirstResponse(uint32_t waitMs) {
    if (m_firstResponse.Wait(waitMs)) return false;
    {
        Lock::SectionGuard guard(m_lock);
        // An answer may have come between the end of the wait and taking the lock, so the flag
        // decides and not the event.
        if (m_innerNotified) return false;
        m_inner.reset();
    }
    WithEntry([](ServerInfo& info) { info.m_slowStarts += 1; });
    return true;
}

}  // namespace Quillmar::URL
