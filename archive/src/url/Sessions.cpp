// The process-wide part of the URL client: its two sessions, the connection cache with its deferred
// closes, the state built at start-up, and the close step at exit.
#include <cstdlib>
#include <thread>

#include "archive/url/MultiServer.h"
#include "archive/url/Request.h"
#include "base/Error.h"
#include "base/String.h"
#include "base/Time.h"

namespace Quillmar::URL {

namespace inet = platform::inet;

namespace {

// Taken before the cache's lock; guards the two slots.
constinit Lock::CriticalSection s_sessionLock;
// Indexed by access type, 0 or 1, and filled on first use.
inet::Handle s_sessions[2] = {nullptr, nullptr};
// Installed through the reference that GetConnectionCache gives. CloseUrlClient deletes it, so it
// must come from new.
ConnectionCache* s_cache = nullptr;

// The cache's own clock, when it has one, takes the place of the system's.
int64_t CacheNow(ConnectionCache& cache) { return cache.m_now ? cache.m_now() : Time::Now(); }

}  // namespace

const std::string g_webClientName = "Quillmar Web Client";

ClientState::ClientState() : m_counters{}, m_startTime(Time::Now()), m_table{} {}

namespace {
ClientState s_clientState;

// At start-up: no cache yet, and the close step registered for the exit.
const bool s_registered = [] {
    s_cache = nullptr;
    // Registered after the objects above are built, so the close step runs before they are
    // destroyed.
    std::atexit(CloseUrlClient);
    return true;
}();
}  // namespace

ClientState& GetClientState() { return s_clientState; }

ConnectionCache*& GetConnectionCache() { return s_cache; }

// Opens the session on first use and then gives the same one, so userAgent matters only for the
// call that opens it. The lock keeps two threads from opening two.
inet::Handle GetInternetSession(const char* userAgent, uint8_t accessType) {
    if (accessType > 1) return nullptr;
    Lock::SectionGuard guard(s_sessionLock);
    inet::Handle& slot = s_sessions[accessType];
    if (!slot) {
        inet::Handle session = inet::Open(userAgent, accessType, inet::FLAG_ASYNC);
        if (session) {
            // A session without the callback would never complete a request, so it is closed and
            // the slot stays empty for the next call to try again.
            if (inet::SetStatusCallback(session, OnInternetStatus)) {
                slot = session;
            } else {
                inet::CloseHandle(session);
            }
        }
    }
    return slot;
}

// Frees the records without closing their handles; Flush must have closed them before. A record
// lies in one of the two containers, not both, or it would be deleted twice.
ConnectionCache::~ConnectionCache() {
    for (auto& [key, records] : m_connections) {
        for (CachedConnection* record : records) delete record;
    }
    for (CachedConnection* record : m_closeList) delete record;
}

// Retires the records that use handle, or all of them when it is null. Returns once the close list
// is empty, including records put there earlier.
void ConnectionCache::Flush(inet::Handle handle) {
    {
        Lock::SectionGuard guard(m_lock);
        for (auto& [key, records] : m_connections) {
            std::vector<CachedConnection*> kept;
            for (CachedConnection* record : records) {
                if (!record->m_handle) {
                    delete record;
                } else if (!handle || record->m_handle == handle) {
                    m_closeList.push_back(record);
                } else {
                    kept.push_back(record);
                }
            }
            records.swap(kept);
        }
    }
    // Closed records age 50 ms before they are freed; wait for them without spinning.
    while (ProcessCloseList()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Gives true while records are left to age. Each record is visited twice: first it is marked and
// its handle closed, later it is freed. Only the last one is looked at, so two records need more
// than 100 ms in all.
bool ConnectionCache::ProcessCloseList() {
    for (;;) {
        inet::Handle toClose = nullptr;
        {
            Lock::SectionGuard guard(m_lock);
            while (!m_closeList.empty()) {
                CachedConnection* record = m_closeList.back();
                if (!record->m_handle) {
                    m_closeList.pop_back();
                    delete record;
                } else if (record->m_state != CachedConnection::kClosed) {
                    record->m_state = CachedConnection::kClosed;
                    record->m_closedAt = CacheNow(*this);
                    toClose = record->m_handle;
                    break;
                } else if (CacheNow(*this) - record->m_closedAt > kCloseAgeNs) {
                    m_closeList.pop_back();
                    delete record;
                } else {
                    break;
                }
            }
            if (!toClose) return !m_closeList.empty();
        }
        // Called outside the lock, so notifications caused by the close do not run under it. The
        // record is marked already, so no second close follows.
        if (!inet::CloseHandle(toClose)) {
            char text[String::kPrintfBufferSize];
            String::Printf(text, sizeof text, "InternetCloseHandle error: %d\n",
                           static_cast<int>(inet::LastError()));
            Error::SetError(3, text, Error::CATEGORY_URL_CLIENT);
        }
    }
}

bool ConnectionCache::Holds(inet::Handle handle) {
    Lock::SectionGuard guard(m_lock);
    for (auto& [key, records] : m_connections) {
        for (CachedConnection* record : records) {
            if (record->m_handle == handle) return true;
        }
    }
    return false;
}

void CloseSessionSlot(bool slot) {
    Lock::SectionGuard guard(s_sessionLock);
    inet::Handle& session = s_sessions[slot ? 1 : 0];
    if (!session) return;
    bool closedByCache = false;
    if (s_cache) {
        // Asked before Flush, which moves the records out of the lists that Holds searches.
        closedByCache = s_cache->Holds(session);
        s_cache->Flush(session);
    }
    // Each handle is closed once: a record of the cache may have held the session's own handle.
    if (!closedByCache) inet::CloseHandle(session);
    session = nullptr;
}

// Sessions go first, then whatever the cache still holds. Flush returns with the close list empty,
// so the delete finds no waiting handles.
void CloseUrlClient() {
    CloseSessionSlot(false);
    CloseSessionSlot(true);
    if (s_cache) {
        s_cache->Flush(nullptr);
        delete s_cache;
        s_cache = nullptr;
    }
}

}  // namespace Quillmar::URL
