// The asynchronous HTTP client over libcurl's multi interface. One loop thread owns the multi handle and
// every easy handle; the other threads reach it through command lists under one mutex, and the loop
// delivers the notifications outside that mutex so that callbacks may call back in.
#include "platform/internet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace platform::inet {

// One type serves all three handle kinds, and kind decides which group of fields is in use. A
// child owns its parent through shared_ptr while the parent lists its children as raw pointers, so
// no ownership cycle forms. An open object is held by Engine::live; queued notes and the loop's
// lists can keep a closed one alive a little longer.
struct Object {
    enum Kind { SESSION, CONNECTION, REQUEST } kind;
    uintptr_t context = 0;
    std::shared_ptr<Object> parent;
    std::shared_ptr<Object> session;
    // Each pointer here must also be a key in Engine::live, because CloseHandle looks the children
    // up there.
    std::vector<Object*> children;  // open children, under the engine's mutex

    // Session.
    std::string agent;
    uint32_t access = ACCESS_PRECONFIG;
    StatusCallback callback = nullptr;

    // Connection.
    std::string host;
    uint16_t port = 0;
    uint32_t scheme = SCHEME_HTTP;
    // Zero in either time-out means kDefaultTimeoutMs.
    uint32_t connectTimeoutMs = 0;
    uint32_t receiveTimeoutMs = 0;

    // Request; everything below is under the engine's mutex, the easy handle on the loop thread.
    std::string verb;
    std::string path;
    uint32_t flags = 0;
    CURL* easy = nullptr;
    // curl does not copy this list, so it has to live as long as the easy handle uses it.
    curl_slist* headerList = nullptr;
    std::string bodyToSend;
    // IDLE until SendRequest, SENT until the final header block is complete, HEADERS while the
    // body arrives, DONE once the transfer has ended. SendRequest accepts IDLE alone, so a request
    // object is sent at most once.
    enum State { IDLE, SENT, HEADERS, DONE } state = IDLE;
    // Tells CloseHandle whether the loop still has to take the easy handle out of the multi
    // handle.
    bool inMulti = false;
    bool paused = false;
    bool receivingNotified = false;
    uint32_t statusCode = 0;
    uint32_t headerBytes = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // received, not yet read
    // Bytes before this offset have already been read; the unread amount is body.size() -
    // bodyOffset.
    size_t bodyOffset = 0;
    uint32_t endError = 0;  // with state DONE: 0 = the body ended cleanly
    // Non-null while a read is pending. The buffer and readOut belong to the caller and must stay
    // valid until the read completes or the request is closed.
    void* readBuffer = nullptr;
    uint32_t readSize = 0;
    uint32_t* readOut = nullptr;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastActivity;

    // The easy handle goes first because it still refers to the header list.
    ~Object() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

namespace {

// Kept per thread and not reset on success, so it has meaning only right after a call that
// returned false or null.
thread_local uint32_t t_lastError = 0;

// Returns false so that callers can record the error and leave in one statement.
bool Fail(uint32_t error) {
    t_lastError = error;
    return false;
}

std::nullptr_t FailNull(uint32_t error) {
    t_lastError = error;
    return nullptr;
}

// The limit is checked before a chunk is appended, so the buffer can exceed it by one chunk: with
// 65535 bytes held, the next chunk is still accepted whole.
constexpr size_t kBodyLimit = 64 * 1024;  // received bytes held before the transfer is paused
constexpr uint32_t kDefaultTimeoutMs = 60000;

using Clock = std::chrono::steady_clock;

// A notification waiting for delivery. The shared target keeps the object alive until its callback
// has run, even if the handle was closed meanwhile, and the callback pointer is the one in force
// when the note was queued.
struct Note {
    std::shared_ptr<Object> target;
    StatusCallback callback;
    uintptr_t context;
    uint32_t status;
    AsyncResult result;
    uint32_t count;
};

// State shared by the API threads and the loop thread. API calls post requests to toAdd, toRemove
// and toResume and then wake the loop, which alone drives multi while it runs; curl_multi_wakeup
// is the one multi call made from other threads.
struct Engine {
    std::mutex mutex;
    std::map<Object*, std::shared_ptr<Object>> live;  // open handles
    // active holds the requests now in the multi handle; the loop fills and empties it.
    std::vector<std::shared_ptr<Object>> toAdd, toRemove, toResume, active;
    std::vector<Note> notes;
    std::string caFile;
    std::map<std::string, std::map<std::string, std::string>> cookies;  // host -> name -> data
    CURLM* multi = nullptr;
    std::thread thread;
    // stop ends the loop, while running set to false makes Open refuse new sessions and Queue drop
    // new notes.
    bool stop = false;
    bool running = false;
};

Engine* g_engine = nullptr;
std::once_flag g_engineOnce;

void Loop(Engine* engine);

// Runs at process exit. It stops the loop and joins it, and only then touches the multi handle
// from this thread.
void StopEngine() {
    Engine* engine = g_engine;
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->stop = true;
        engine->running = false;
    }
    curl_multi_wakeup(engine->multi);
    // A thread cannot join itself, so an exit called inside a callback skips the rest of the
    // teardown.
    if (engine->thread.get_id() == std::this_thread::get_id()) {
        engine->thread.detach();  // the exit came from a callback: the loop ends when it returns
        return;
    }
    engine->thread.join();
    for (auto& request : engine->active) curl_multi_remove_handle(engine->multi, request->easy);
    // Notes and live objects are moved into locals so that callbacks and destructors run without
    // the mutex; a callback that calls back into this API would otherwise deadlock.
    std::vector<Note> notes;
    std::map<Object*, std::shared_ptr<Object>> live;
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->active.clear();
        engine->toAdd.clear();
        engine->toRemove.clear();
        engine->toResume.clear();
        notes.swap(engine->notes);
        live.swap(engine->live);
    }
    // Closings already announced still reach their owners, which free what they kept for the handle.
    for (auto& note : notes) {
        if (note.status == STATUS_HANDLE_CLOSING)
            note.callback(note.target.get(), note.context, note.status, nullptr, 0);
    }
    // Releasing the notes and live objects here lets their easy handles be cleaned up before the
    // multi handle, the order libcurl asks for.
    notes.clear();
    for (auto& entry : live) entry.second->parent.reset(), entry.second->session.reset();
    live.clear();
    curl_multi_cleanup(engine->multi);
}

}  // namespace

bool StartCurl() {
    // The static initializer runs once even with concurrent callers, and its result is remembered,
    // so a failed start is not tried again.
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return started;
}

namespace {

// Creates the engine on first use and returns null if curl could not start. call_once counts a
// failed attempt as done, so later calls return null too.
Engine* GetEngine() {
    std::call_once(g_engineOnce, [] {
        if (!StartCurl()) return;
        auto* engine = new Engine;
        engine->multi = curl_multi_init();
        if (!engine->multi) {
            delete engine;
            return;
        }
        engine->running = true;
        engine->thread = std::thread(Loop, engine);
        // The loop thread may already be running here, but it works from its own argument. The
        // curl callbacks that read g_engine need a posted request, and posting one requires this
        // call to have finished.
        g_engine = engine;
        std::atexit(StopEngine);
    });
    return g_engine;
}

// A wakeup sent while the loop is not polling is remembered by curl and makes the next poll return
// at once, so work posted between the swap and the poll is not delayed.
void Wake(Engine* engine) { curl_multi_wakeup(engine->multi); }

// Under the mutex.
std::shared_ptr<Object> Find(Engine* engine, Handle handle, Object::Kind kind) {
    // The handle is used as a search key and is not dereferenced until found, so a closed or
    // foreign handle yields null instead of a bad access. A handle of the wrong kind is treated
    // the same way.
    auto it = engine->live.find(handle);
    if (it == engine->live.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

// Under the mutex.
void Queue(Engine* engine, const std::shared_ptr<Object>& target, uint32_t status, AsyncResult result = {},
           uint32_t count = 0) {
    // Connections and requests use their session's callback; a session has no session pointer of
    // its own and uses its own field.
    StatusCallback callback = target->session ? target->session->callback : target->callback;
    if (!callback || !engine->running) return;
    engine->notes.push_back(Note{target, callback, target->context, status, result, count});
}

// Folds curl's result codes into this API's error numbers. Codes not listed, such as the write
// error curl reports when OnBody returns 0, become ERR_INTERNAL.
uint32_t ErrorForCode(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERR_NONE;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERR_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERR_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERR_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return ERR_INVALID_CA;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED:
            return ERR_SECURE_FAILURE;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return ERR_INVALID_SERVER_RESPONSE;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return ERR_CONNECTION_RESET;
        case CURLE_PARTIAL_FILE:
            // Finish looks for this value to decide whether a cut body counts as a clean end.
            return ERR_CONNECTION_ABORTED;
        case CURLE_OUT_OF_MEMORY:
            return ERR_NOT_ENOUGH_MEMORY;
        default:
            return ERR_INTERNAL;
    }
}

// Under the mutex: hands buffered body bytes to a pending read, or its end.
void ServePendingRead(Engine* engine, const std::shared_ptr<Object>& request) {
    // Called after bytes were appended or the transfer ended; without a waiting reader the data or
    // the end stays stored for the next ReadFile.
    if (!request->readBuffer) return;
    const size_t held = request->body.size() - request->bodyOffset;
    if (held > 0) {
        // A read is completed with whatever is there, up to its size: 100 bytes held and a 40-byte
        // buffer give 40 now and leave 60 for later reads.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(held, request->readSize));
        std::memcpy(request->readBuffer, request->body.data() + request->bodyOffset, n);
        request->bodyOffset += n;
        *request->readOut = n;
        // Cleared before the completion is queued, so that the reader may start its next read from
        // the callback.
        request->readBuffer = nullptr;
        Queue(engine, request, STATUS_RESPONSE_RECEIVED, {}, n);
        Queue(engine, request, STATUS_REQUEST_COMPLETE, {1, ERR_NONE});
    } else if (request->state == Object::DONE) {
        *request->readOut = 0;
        request->readBuffer = nullptr;
        // Reached only with the buffer empty, so the end is not reported ahead of unread bytes. A
        // clean end completes with result 1 and a count of 0, a broken one with result 0 and the
        // error.
        Queue(engine, request, STATUS_REQUEST_COMPLETE, {request->endError ? 0u : 1u, request->endError});
    }
}

// Called by curl on the loop thread, once per header line, from inside curl_multi_perform. It must
// return length to continue; a different value makes curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Object*>(user);
    Engine* engine = g_engine;
    const size_t length = size * count;
    // curl does not null-terminate the data, hence the explicit length.
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    // The handle was closed while curl was working, so returning 0 ends the transfer.
    if (!self) return 0;
    self->lastActivity = Clock::now();
    // Counts raw bytes, line ends and status lines included, over interim answers as well.
    self->headerBytes += static_cast<uint32_t>(length);
    // A status line starts a new answer. In "HTTP/1.1 200 OK" the space is at 8 and the digits at
    // 9 to 11 give 200.
    if (line.compare(0, 5, "HTTP/") == 0) {
        const size_t space = line.find(' ');
        uint32_t status = 0;
        if (space != std::string::npos && line.size() >= space + 4) {
            for (size_t i = space + 1; i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') return 0;
                status = status * 10 + static_cast<uint32_t>(line[i] - '0');
            }
        }
        self->statusCode = status;
        // Drops the headers of an earlier interim answer so that QueryHeader sees those of the
        // latest one.
        self->headers.clear();
        if (!self->receivingNotified) {
            self->receivingNotified = true;
            Queue(engine, self, STATUS_RECEIVING_RESPONSE);
        }
    } else if (line.empty()) {
        // The state stays SENT after a 1xx answer, so the completion owed for SendRequest waits
        // for the final header block.
        if (self->statusCode >= 100 && self->statusCode < 200) return length;  // an interim answer
        self->state = Object::HEADERS;
        Queue(engine, self, STATUS_RESPONSE_RECEIVED, {}, self->headerBytes);
        // This completes the SendRequest that returned ERR_IO_PENDING; from here on status,
        // headers and body may be queried.
        Queue(engine, self, STATUS_REQUEST_COMPLETE, {1, ERR_NONE});
    } else {
        // Splits at the first colon and trims blanks around the value: "Content-Length:  42 " is
        // stored as "Content-Length" and "42". A line without a colon is ignored.
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            size_t e = line.size();
            while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
            self->headers.emplace_back(line.substr(0, colon), line.substr(v, e - v));
        }
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Object*>(user);
    Engine* engine = g_engine;
    const size_t length = size * count;
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    if (!self) return 0;
    // Space is reclaimed only when everything held has been read, which avoids shifting unread
    // bytes after each read.
    if (self->bodyOffset > 0 && self->bodyOffset == self->body.size()) {
        self->body.clear();
        self->bodyOffset = 0;
    }
    if (!self->readBuffer && self->body.size() - self->bodyOffset >= kBodyLimit) {
        // curl keeps the refused chunk and delivers it again after the transfer is resumed, so it
        // must not be appended here. ReadFile asks for the resume once enough has been read.
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->lastActivity = Clock::now();
    self->body.append(data, length);
    ServePendingRead(engine, self);
    return length;
}

// Loop thread: a transfer has ended (or was cut off with error).
void Finish(Engine* engine, const std::shared_ptr<Object>& request, uint32_t error) {
    std::lock_guard<std::mutex> lock(engine->mutex);
    request->inMulti = false;
    // No final header block arrived, so the pending SendRequest is completed as failed. Even a
    // transfer curl calls successful is an error in this state.
    if (request->state == Object::SENT) {
        request->state = Object::DONE;
        request->endError = error ? error : ERR_INVALID_SERVER_RESPONSE;
        Queue(engine, request, STATUS_REQUEST_COMPLETE, {0, request->endError});
        return;
    }
    if (error == ERR_CONNECTION_ABORTED) {
        // A body cut short of its announced length ends like a clean one, and the reader, which knows
        // the length, tells it apart; without a length the cut cannot be told from an end.
        for (auto& header : request->headers) {
            if (EqualNoCase(header.first, "Content-Length")) error = ERR_NONE;
        }
    }
    // After the headers there may be no reader waiting; the end is then kept in state and endError
    // and reported by a later ReadFile.
    request->state = Object::DONE;
    request->endError = error;
    ServePendingRead(engine, request);
}

// Loop thread, under the mutex: the transfers whose silence has lasted their receive time-out.
void CollectTimeouts(Engine* engine, Clock::time_point now, std::vector<std::shared_ptr<Object>>* expired,
                     long* waitMs) {
    for (auto& request : engine->active) {
        // A paused transfer is silent because the reader is slow, not the server, so it does not
        // time out.
        if (request->paused) continue;
        Clock::time_point from;
        if (request->state == Object::SENT) {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(request->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            if (pretransfer <= 0) continue;  // still connecting: curl's connect time-out rules
            // Silence counts from the moment the connection was ready. If that took 1.5 s and
            // nothing has arrived since, a 60 s time-out expires 61.5 s after the start.
            from = std::max(request->lastActivity, request->start + std::chrono::microseconds(pretransfer));
        } else if (request->state == Object::HEADERS && request->readBuffer) {
            from = request->lastActivity;
        } else {
            continue;
        }
        const uint32_t timeout =
            request->parent->receiveTimeoutMs ? request->parent->receiveTimeoutMs : kDefaultTimeoutMs;
        const auto deadline = from + std::chrono::milliseconds(timeout);
        if (deadline <= now) {
            expired->push_back(request);
        } else {
            // The cast rounds down, so 0.4 ms left would become 0 and make the loop spin; adding 1
            // makes the poll last until the deadline has passed.
            const long left =
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                1;
            *waitMs = std::min(*waitMs, left);
        }
    }
}

// Each round takes over posted work, lets curl run, collects finished and expired transfers,
// delivers notes and then sleeps. The curl calls that can invoke OnHeader or OnBody are made
// without the mutex, because those callbacks lock it themselves and it is not recursive.
void Loop(Engine* engine) {
    for (;;) {
        std::vector<std::shared_ptr<Object>> add, remove, resume;
        {
            std::lock_guard<std::mutex> lock(engine->mutex);
            if (engine->stop) return;
            // Swapping empties the shared lists in one short lock, and the local copies keep the
            // requests alive while they are worked on.
            add.swap(engine->toAdd);
            remove.swap(engine->toRemove);
            resume.swap(engine->toResume);
        }
        for (auto& request : remove) {
            curl_multi_remove_handle(engine->multi, request->easy);
            std::lock_guard<std::mutex> lock(engine->mutex);
            request->inMulti = false;
            std::erase(engine->active, request);
        }
        for (auto& request : add) {
            {
                std::lock_guard<std::mutex> lock(engine->mutex);
                // CloseHandle saw inMulti still false for such a request and posted no removal, so
                // it must not be added now.
                if (!engine->live.count(request.get())) continue;  // closed before it started
                request->start = request->lastActivity = Clock::now();
                request->inMulti = true;
                engine->active.push_back(request);
            }
            curl_multi_add_handle(engine->multi, request->easy);
        }
        for (auto& request : resume) {
            bool go;
            {
                std::lock_guard<std::mutex> lock(engine->mutex);
                // The same request may be listed twice, or have finished meanwhile; the flags make
                // the extra entry do nothing.
                go = request->inMulti && request->paused;
                if (go) {
                    // Cleared before curl_easy_pause, because that call can run OnBody at once and
                    // OnBody may set the flag again.
                    request->paused = false;
                    request->lastActivity = Clock::now();
                }
            }
            if (go) curl_easy_pause(request->easy, CURLPAUSE_CONT);
        }

        int running = 0;
        curl_multi_perform(engine->multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(engine->multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Object* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            // Copied now because msg is no longer valid once its easy handle has been removed.
            const CURLcode code = msg->data.result;
            std::shared_ptr<Object> request;
            {
                std::lock_guard<std::mutex> lock(engine->mutex);
                // raw is only compared, not dereferenced; the shared pointer found in active is
                // what keeps the request alive through Finish.
                auto it = std::find_if(engine->active.begin(), engine->active.end(),
                                       [raw](const auto& r) { return r.get() == raw; });
                if (it != engine->active.end()) {
                    request = *it;
                    engine->active.erase(it);
                }
            }
            curl_multi_remove_handle(engine->multi, msg->easy_handle);
            if (request) Finish(engine, request, ErrorForCode(code));
        }

        // Upper bound for one sleep in milliseconds; CollectTimeouts lowers it to the nearest
        // deadline.
        long waitMs = 1000;
        std::vector<std::shared_ptr<Object>> expired;
        std::vector<Note> notes;
        {
            std::lock_guard<std::mutex> lock(engine->mutex);
            CollectTimeouts(engine, Clock::now(), &expired, &waitMs);
            // Erased after the collection, since CollectTimeouts is iterating over active while it
            // fills expired.
            for (auto& request : expired) std::erase(engine->active, request);
        }
        for (auto& request : expired) {
            curl_multi_remove_handle(engine->multi, request->easy);
            Finish(engine, request, ERR_TIMEOUT);
        }
        {
            std::lock_guard<std::mutex> lock(engine->mutex);
            notes.swap(engine->notes);
        }
        // Delivered in the order queued and without the mutex, so a callback may read, send or
        // close handles.
        for (auto& note : notes) {
            const void* info = nullptr;
            uint32_t infoLength = 0;
            if (note.status == STATUS_RESPONSE_RECEIVED) {
                // The info pointer refers into the note and is valid only during the callback.
                // Statuses outside these two branches carry no info.
                info = &note.count;
                infoLength = sizeof note.count;
            } else if (note.status == STATUS_REQUEST_COMPLETE || note.status == STATUS_HANDLE_CREATED) {
                info = &note.result;
                infoLength = sizeof note.result;
            }
            note.callback(note.target.get(), note.context, note.status, info, infoLength);
        }
        if (!notes.empty()) continue;  // the callbacks may have posted work
        long timeout = 0;
        curl_multi_timeout(engine->multi, &timeout);
        // curl returns -1 when it has no timer. If curl asks for 5000 ms and waitMs is 1000, the
        // sleep is 1000 ms.
        if (timeout < 0 || timeout > waitMs) timeout = waitMs;
        curl_multi_poll(engine->multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
}

// Keeps line breaks and other control characters out of text that ends up in a request line or
// header. Tab is refused too, while bytes from 0x80 up pass; semicolon also refuses ';', which
// separates cookies.
bool HasControl(const char* text, bool semicolon) {
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || (semicolon && c == ';')) return true;
    }
    return false;
}

std::shared_ptr<Object> NewObject(Object::Kind kind) {
    auto object = std::make_shared<Object>();
    object->kind = kind;
    return object;
}

}  // namespace

uint32_t LastError() { return t_lastError; }

Handle Open(const char* userAgent, uint32_t accessType, uint32_t flags) {
    if (accessType != ACCESS_PRECONFIG && accessType != ACCESS_DIRECT) return FailNull(ERR_INVALID_PARAMETER);
    if (!(flags & FLAG_ASYNC))
        return FailNull(ERR_INVALID_PARAMETER);  // only the asynchronous mode is served
    Engine* engine = GetEngine();
    if (!engine) return FailNull(ERR_INTERNAL);
    auto session = NewObject(Object::SESSION);
    session->agent = userAgent ? userAgent : "";
    session->access = accessType;
    std::lock_guard<std::mutex> lock(engine->mutex);
    // The engine may be shutting down at process exit; a session opened then would not be served.
    if (!engine->running) return FailNull(ERR_INTERNAL);
    engine->live[session.get()] = session;
    return session.get();
}

bool SetStatusCallback(Handle session, StatusCallback callback) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto object = Find(engine, session, Object::SESSION);
    if (!object) return Fail(ERR_INVALID_HANDLE);
    // Applies to notes queued from now on; those already queued keep the previous callback.
    object->callback = callback;
    return true;
}

void SetCertificateAuthorities(const std::string& caFile) {
    Engine* engine = GetEngine();
    if (!engine) return;
    std::lock_guard<std::mutex> lock(engine->mutex);
    // Read when a request is sent, so requests already sent keep their setting.
    engine->caFile = caFile;
}

bool CrackUrl(const char* url, size_t maxPart, UrlParts* out) {
    if (!url || !out) return Fail(ERR_INVALID_PARAMETER);
    const std::string text(url);
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return Fail(ERR_INVALID_URL);
    }
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return Fail(ERR_UNRECOGNIZED_SCHEME);
    const std::string scheme = text.substr(0, sep);
    UrlParts parts;
    if (EqualNoCase(scheme, "http")) {
        parts.scheme = SCHEME_HTTP;
        parts.port = 80;
    } else if (EqualNoCase(scheme, "https")) {
        parts.scheme = SCHEME_HTTPS;
        parts.port = 443;
    } else {
        return Fail(ERR_UNRECOGNIZED_SCHEME);
    }
    const size_t authorityStart = sep + 3;
    // The authority ends at the first of these characters, so a query may follow the host
    // directly, without a slash.
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    // User names and passwords in the URL are not supported.
    if (authority.find('@') != std::string::npos) return Fail(ERR_INVALID_URL);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return Fail(ERR_INVALID_URL);
        // The brackets are dropped; SendRequest puts them back when the host contains a colon.
        parts.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return Fail(ERR_INVALID_URL);
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        // Without a colon, substr receives npos and takes the whole authority. An empty port, as
        // in "host:", keeps the scheme's default.
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (parts.host.empty()) return Fail(ERR_INVALID_URL);
    if (!portText.empty()) {
        // Five digits give at most 99999, which cannot overflow port; the range check below then
        // rejects values above 65535.
        if (portText.size() > 5) return Fail(ERR_INVALID_URL);
        uint32_t port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return Fail(ERR_INVALID_URL);
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) return Fail(ERR_INVALID_URL);
        parts.port = static_cast<uint16_t>(port);
    }
    parts.path = text.substr(authorityEnd);
    const size_t fragment = parts.path.find('#');
    // The fragment is for the client alone and is not sent to a server.
    if (fragment != std::string::npos) parts.path.resize(fragment);
    if (parts.path.empty() || parts.path[0] != '/') parts.path.insert(0, "/");
    // maxPart counts characters without a terminator, and a part of exactly that length is
    // accepted.
    if (parts.host.size() > maxPart || parts.path.size() > maxPart) return Fail(ERR_INSUFFICIENT_BUFFER);
    *out = std::move(parts);
    return true;
}

Handle Connect(Handle session, const char* host, uint16_t port, uint32_t service, uint32_t flags,
               uintptr_t context) {
    (void)flags;
    Engine* engine = GetEngine();
    if (!engine) return FailNull(ERR_INTERNAL);
    // The host later goes into the URL as given, so control characters are refused here.
    if (service != SERVICE_HTTP || !host || !*host || HasControl(host, false)) {
        return FailNull(ERR_INVALID_PARAMETER);
    }
    auto connection = NewObject(Object::CONNECTION);
    StatusCallback callback;
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        auto owner = Find(engine, session, Object::SESSION);
        if (!owner) return FailNull(ERR_INVALID_HANDLE);
        connection->parent = owner;
        connection->session = owner;
        connection->context = context;
        connection->host = host;
        connection->port = port;
        // Both registrations happen under one lock, which keeps the rule that a listed child is
        // also in live.
        owner->children.push_back(connection.get());
        engine->live[connection.get()] = connection;
        callback = owner->callback;
    }
    // The creation notice is given on the calling thread, before the handle is returned, and
    // outside the mutex so that the callback may use the API.
    if (callback) {
        AsyncResult created{reinterpret_cast<uintptr_t>(connection.get()), ERR_NONE};
        callback(connection.get(), context, STATUS_HANDLE_CREATED, &created, sizeof created);
    }
    return connection.get();
}

bool SetOption(Handle connection, uint32_t option, uint32_t value) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto object = Find(engine, connection, Object::CONNECTION);
    if (!object) return Fail(ERR_INVALID_HANDLE);
    // The connect time-out is read when a request is sent. The receive time-out is read in each
    // loop round and so also affects transfers already running.
    if (option == OPTION_CONNECT_TIMEOUT) {
        object->connectTimeoutMs = value;
    } else if (option == OPTION_RECEIVE_TIMEOUT) {
        object->receiveTimeoutMs = value;
    } else {
        return Fail(ERR_INVALID_PARAMETER);
    }
    return true;
}

Handle OpenRequest(Handle connection, const char* verb, const char* path, uint32_t flags, uintptr_t context) {
    Engine* engine = GetEngine();
    if (!engine) return FailNull(ERR_INTERNAL);
    if (!verb || !*verb || !path || !*path || HasControl(path, false)) return FailNull(ERR_INVALID_PARAMETER);
    // Only the characters HTTP allows in a method name pass, which keeps spaces and line breaks
    // out of the request line.
    for (const char* p = verb; *p; ++p) {
        const char c = *p;
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-.^_`|~", c)) {
            return FailNull(ERR_INVALID_PARAMETER);
        }
    }
    auto request = NewObject(Object::REQUEST);
    StatusCallback callback;
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        auto owner = Find(engine, connection, Object::CONNECTION);
        if (!owner) return FailNull(ERR_INVALID_HANDLE);
        request->parent = owner;
        // Taken from the connection, so the request reaches the callback and agent without walking
        // up the tree.
        request->session = owner->session;
        request->context = context;
        request->verb = verb;
        request->path = path;
        request->flags = flags;
        owner->children.push_back(request.get());
        engine->live[request.get()] = request;
        callback = owner->session->callback;
    }
    if (callback) {
        AsyncResult created{reinterpret_cast<uintptr_t>(request.get()), ERR_NONE};
        callback(request.get(), context, STATUS_HANDLE_CREATED, &created, sizeof created);
    }
    return request.get();
}

// Builds the curl transfer and posts it to the loop. A successful start returns false with
// ERR_IO_PENDING, and the result arrives later as STATUS_REQUEST_COMPLETE. Failures before the
// handle is stored leave the state IDLE, so the call may be repeated.
bool SendRequest(Handle request, const char* headers, const void* body, uint32_t bodyLength) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    if (!self) return Fail(ERR_INVALID_HANDLE);
    if (self->state != Object::IDLE) return Fail(ERR_INCORRECT_HANDLE_STATE);
    const Object& connection = *self->parent;

    // A header name with nothing after the colon makes curl leave that header out, so a body is
    // sent without waiting for a 100 answer.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    const std::string block = headers ? headers : "";
    size_t at = 0;
    // Splits the block at CRLF: "A: 1\r\nB: 2\r\n" yields lines at 0 and 6 and stops at 12. A last
    // line without CRLF is accepted as well.
    while (list && at < block.size()) {
        size_t end = block.find("\r\n", at);
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(at, end - at);
        at = end + 2;
        if (line.empty()) continue;
        // A lone CR or LF survives the split and is refused here, as is a line that has no colon.
        if (HasControl(line.c_str(), false) || line.find(':') == std::string::npos) {
            curl_slist_free_all(list);
            return Fail(ERR_INVALID_PARAMETER);
        }
        curl_slist* grown = curl_slist_append(list, line.c_str());
        // A failed append leaves the old list with the caller, so it is freed here; the null list
        // then ends the loop and leads to the out-of-memory return.
        if (!grown) curl_slist_free_all(list);
        list = grown;
    }
    CURL* easy = list ? curl_easy_init() : nullptr;
    if (!easy) {
        if (list) curl_slist_free_all(list);
        return Fail(ERR_NOT_ENOUGH_MEMORY);
    }
    self->easy = easy;
    self->headerList = list;

    const bool secure = (self->flags & FLAG_SECURE) != 0;
    const bool ipv6 = connection.host.find(':') != std::string::npos;
    const std::string url = std::string(secure ? "https://" : "http://") + (ipv6 ? "[" : "") +
                            connection.host + (ipv6 ? "]" : "") + ":" + std::to_string(connection.port) +
                            self->path;
    // curl copies string options such as this one, so the local url may go out of scope; the
    // header list is not copied.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Lets the loop find the request again from a finished easy handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, self.get());
    // Stops curl from using signals for time-outs, which do not work well in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, self->session->agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, self.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, self.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!engine->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, engine->caFile.c_str());
    const uint32_t connectTimeout =
        connection.connectTimeoutMs ? connection.connectTimeoutMs : kDefaultTimeoutMs;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout));
    if (self->session->access == ACCESS_DIRECT) curl_easy_setopt(easy, CURLOPT_PROXY, "");

    if (body) {
        // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once;
        // otherwise curl would take the length up to the first zero byte. The caller's body is
        // free for reuse after this call.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, static_cast<const char*>(body));
        // Body data makes curl use POST, so other verbs have to be named.
        if (self->verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, self->verb.c_str());
    } else if (self->verb == "HEAD") {
        // Tells curl not to wait for a body that a HEAD answer does not contain.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (self->verb != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, self->verb.c_str());
    }
    auto jar = engine->cookies.find(connection.host);
    if (jar != engine->cookies.end()) {
        std::string cookie;
        // Joins the cookies in name order, for example "a=1; b=2".
        for (auto& [name, data] : jar->second) cookie += (cookie.empty() ? "" : "; ") + name + "=" + data;
        curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.c_str());
    }

    self->state = Object::SENT;
    engine->toAdd.push_back(self);
    Wake(engine);
    return Fail(ERR_IO_PENDING);
}

bool QueryStatusCode(Handle request, uint32_t* status) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    if (!self) return Fail(ERR_INVALID_HANDLE);
    // A request that failed before a status line arrived is DONE with statusCode 0 and is refused
    // as well.
    if (self->state == Object::IDLE || self->state == Object::SENT || !self->statusCode) {
        return Fail(ERR_INCORRECT_HANDLE_STATE);
    }
    *status = self->statusCode;
    return true;
}

bool QueryHeader(Handle request, const char* name, char* buffer, uint32_t size) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    if (!self) return Fail(ERR_INVALID_HANDLE);
    if (self->state == Object::IDLE || self->state == Object::SENT) return Fail(ERR_INCORRECT_HANDLE_STATE);
    // The first header with this name wins; repeated ones are not joined.
    for (auto& header : self->headers) {
        if (!EqualNoCase(header.first, name)) continue;
        // The terminator needs room too: a five-character value requires size 6. The buffer is
        // untouched on failure.
        if (header.second.size() + 1 > size) return Fail(ERR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, header.second.c_str(), header.second.size() + 1);
        return true;
    }
    return Fail(ERR_HEADER_NOT_FOUND);
}

// Has three outcomes: bytes already held are copied at once and true is returned, an ended
// transfer reports 0 bytes or its error, and otherwise the buffer is registered and the call
// returns false with ERR_IO_PENDING.
bool ReadFile(Handle request, void* buffer, uint32_t size, uint32_t* read) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    if (!buffer || !read || size == 0) return Fail(ERR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto self = Find(engine, request, Object::REQUEST);
    if (!self) return Fail(ERR_INVALID_HANDLE);
    // Only one read may wait at a time.
    if (self->state == Object::IDLE || self->state == Object::SENT || self->readBuffer) {
        return Fail(ERR_INCORRECT_HANDLE_STATE);
    }
    const size_t held = self->body.size() - self->bodyOffset;
    if (held > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(held, size));
        std::memcpy(buffer, self->body.data() + self->bodyOffset, n);
        self->bodyOffset += n;
        *read = n;
        // An immediate read announces its bytes but queues no STATUS_REQUEST_COMPLETE, since the
        // return value already says that it is done.
        Queue(engine, self, STATUS_RESPONSE_RECEIVED, {}, n);
        // With 70000 bytes held, reading 4000 leaves 66000 and the transfer stays paused; another
        // 4000 leaves 62000, below 65536, and it resumes.
        if (self->paused && self->body.size() - self->bodyOffset < kBodyLimit)
            engine->toResume.push_back(self);
        Wake(engine);
        return true;
    }
    if (self->state == Object::DONE) {
        if (self->endError) return Fail(self->endError);
        *read = 0;
        return true;
    }
    self->readBuffer = buffer;
    self->readSize = size;
    self->readOut = read;
    // The receive time-out counts from here, so time spent between reads is not held against the
    // server.
    self->lastActivity = Clock::now();
    // An earlier resume may still be waiting for the loop; a second entry is harmless because the
    // loop checks paused.
    if (self->paused) engine->toResume.push_back(self);
    Wake(engine);
    return Fail(ERR_IO_PENDING);
}

bool SetCookie(const char* url, const char* name, const char* data) {
    UrlParts parts;
    // CrackUrl has already set the error. The limit of 4096 applies to host and path separately.
    if (!CrackUrl(url, 4096, &parts)) return false;
    if (!name || !*name || !data || HasControl(name, true) || HasControl(data, true) ||
        std::strchr(name, '=')) {
        return Fail(ERR_INVALID_PARAMETER);
    }
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    // Cookies are kept by host alone, without port, scheme or path, and the host must match the
    // text given to Connect exactly. A cookie of the same name is replaced, and requests already
    // sent are not affected.
    engine->cookies[parts.host][name] = data;
    return true;
}

// Closes a handle with everything below it. Objects leave live at once, while transfers are taken
// out of curl later by the loop.
bool CloseHandle(Handle handle) {
    Engine* engine = GetEngine();
    if (!engine) return Fail(ERR_INTERNAL);
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto it = engine->live.find(handle);
    if (it == engine->live.end()) return Fail(ERR_INVALID_HANDLE);
    // Children first, depth first, so that each HANDLE_CLOSING is the last word of its handle.
    std::vector<std::shared_ptr<Object>> order;
    std::vector<std::shared_ptr<Object>> stack{it->second};
    // For session S with connections A and B and request r under A, the walk gives S, B, A, r, and
    // the reversal gives r, A, B, S.
    while (!stack.empty()) {
        auto object = stack.back();
        stack.pop_back();
        order.push_back(object);
        for (Object* child : object->children) stack.push_back(engine->live[child]);
    }
    std::reverse(order.begin(), order.end());
    for (auto& object : order) {
        if (object->kind == Object::REQUEST) {
            // Drops a pending read without completing it. Reads are filled under this same mutex,
            // so the caller's buffer is not written after CloseHandle returns.
            object->readBuffer = nullptr;
            // Only the loop may take the handle out of curl; the entry in toRemove keeps the
            // object and its easy handle alive until then.
            if (object->inMulti) engine->toRemove.push_back(object);
        }
        if (object->parent) std::erase(object->parent->children, object.get());
        object->children.clear();
        // order still holds a reference, so the object outlives its removal from live and can be
        // passed to Queue.
        engine->live.erase(object.get());
        Queue(engine, object, STATUS_HANDLE_CLOSING);
    }
    Wake(engine);
    return true;
}

}  // namespace platform::inet
