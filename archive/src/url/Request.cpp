// The request engine: SendRequest opens and sends on the caller's thread, the status callback follows
// the request's handles, and a pool worker reads the answer and closes the connection, whose closing
// notification completes the request.
#include "archive/url/Request.h"

#include <cstring>

#include "base/String.h"
#include "base/Thread.h"

namespace Quillmar::URL {

namespace inet = platform::inet;

namespace {

constexpr uint32_t kReadBufferSize = 16416;

// The record travels through the handles as a plain number, and OnInternetStatus turns it back
// into a pointer.
uintptr_t AsContext(RequestContext* context) { return reinterpret_cast<uintptr_t>(context); }

// Accepts the characters HTTP allows in a header name, so a space or a colon is refused. The loop
// uses unsigned char because std::isalnum must not be given a negative value.
bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
    }
    return true;
}

// A line break would end the header line and begin another, and a zero byte would cut the block
// short, since SendRequest passes it on as a C string. An empty value is accepted.
bool IsFieldValue(const std::string& text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool IsStatus2xx(uint32_t status) { return status >= 200 && status <= 299; }

// The end of a request whose connection was opened. It runs once for a record, from the closing
// notification of the connection, and deletes the record, so nothing may use the context
// afterwards.
void Complete(RequestContext* context) {
    context->m_dataReceived.Set();
    context->m_readComplete.Set();
    if (!context->m_abandoned.load()) {
        uint32_t result = context->m_result.load();
        IUrlCallback& cb = *context->m_callback;
        // A length of 0 means that none is known. With 1000 bytes announced and 900 read, a result
        // of URL_OK becomes URL_ERR_TRUNCATED, while an earlier error keeps its own code.
        if (context->m_contentLength != 0 && context->m_contentLength != context->m_bytesRead &&
            result == URL_OK && cb.IsStrictLength()) {
            result = URL_ERR_TRUNCATED;
        }
        cb.OnComplete(result);
    }
    delete context;
}

// The request has been sent: the reader takes over. When no worker can be had, the request still ends.
void StartReader(RequestContext* context) {
    // Set before the worker exists, so that notifications arriving from now on are taken as
    // belonging to the read.
    context->m_phase = PHASE_READ;
    Thread::ThreadRecord* task = nullptr;
    if (Thread::CreateInPool(nullptr, ReadResponse, context, &task)) {
        // The worker may already have finished and the record be gone, so only the task is touched
        // here.
        Thread::Release(task);
        return;
    }
    context->m_result = URL_ERR_FAILED;
    inet::CloseHandle(context->m_connection.load());
}

// Sending failed with handles open: their closing notification frees the record, and cb hears nothing.
bool Abandon(RequestContext* context) {
    // Set before the close, because the closing notification reads it to decide whether cb is
    // told.
    context->m_abandoned = true;
    inet::CloseHandle(context->m_connection.load());
    return false;
}

}  // namespace

uint32_t ResultForSendError(uint32_t error) {
    switch (error) {
        case inet::ERR_TIMEOUT:
            return URL_ERR_TIMEOUT;
        case inet::ERR_NAME_NOT_RESOLVED:
            return URL_ERR_RESOLVE;
        case inet::ERR_CANNOT_CONNECT:
            return URL_ERR_CONNECT;
        default:
            return URL_ERR_FAILED;
    }
}

// Called for statuses outside 200 to 299, including the 0 that stands for a status that could not
// be read. That 0, like 500, ends as URL_ERR_FAILED.
uint32_t ResultForStatus(uint32_t status) {
    switch (status) {
        case 304:
            return URL_NOT_MODIFIED;
        case 400:
            return URL_ERR_BAD_REQUEST;
        case 403:
            return URL_ERR_FORBIDDEN;
        case 404:
            return URL_ERR_NOT_FOUND;
        default:
            return URL_ERR_FAILED;
    }
}

// Takes decimal digits alone, without sign or spaces, and writes value only on success.
bool ParseContentLength(const char* text, uint64_t* value) {
    if (!text || !*text) return false;
    uint64_t n = 0;
    size_t digits = 0;
    for (const char* p = text; *p; ++p) {
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so n cannot
        // overflow. Leading zeros count as digits too.
        if (*p < '0' || *p > '9' || ++digits > 19) return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    *value = n;
    return true;
}

// Builds the block in a local string and hands it over only when all parts are valid, so block is
// unchanged on failure.
bool BuildHeaderBlock(IUrlCallback& cb, std::string* block) {
    std::string out;
    if (cb.GetPostData()) {
        const char* type = cb.GetContentType();
        const std::string value = type ? type : "text/html";
        if (!IsFieldValue(value)) return false;
        out += "Content-Type: " + value + "\r\n";
    }
    const Range* range = cb.GetRange();
    // A range of -1 to -1 means the whole file and adds no header. Both ends are included, so 0 to
    // 499 asks for the first 500 bytes.
    if (range && !(range->first == -1 && range->last == -1)) {
        if (range->first > range->last) return false;
        char line[96];
        String::Printf(line, sizeof line, "Range: bytes=%lld-%lld\r\n", static_cast<long long>(range->first),
                       static_cast<long long>(range->last));
        out += line;
    }
    if (const auto* headers = cb.GetHeaders()) {
        for (const auto& [name, value] : *headers) {
            if (!IsToken(name) || !IsFieldValue(value)) return false;
            out += name + ": " + value + "\r\n";
        }
    }
    if (out.size() > kMaxHeaderBlock) return false;
    *block = std::move(out);
    return true;
}

// True means that the request is under way and cb will hear how it ends, even when no reader could
// be started. False means that cb does not hear of it.
bool SendRequest(const char* url, const std::shared_ptr<IUrlCallback>& cb) {
    if (!url || !*url || !cb) return false;
    inet::UrlParts parts;
    if (!inet::CrackUrl(url, 1023, &parts)) return false;

    std::string headers;
    // Checked before anything is opened, so refused headers need no cleanup.
    if (!BuildHeaderBlock(*cb, &headers)) return false;
    const Cookie* cookie = cb->GetCookie();
    const bool setCookie = cookie && cookie->name && *cookie->name && cookie->data;

    // Until a connection exists, this function deletes the record on failure. After that the
    // closing notification does, by way of Complete.
    auto* context = new RequestContext;
    context->m_callback = cb;
    context->m_session = GetInternetSession(g_webClientName.c_str(), cb->GetAccessType());
    if (!context->m_session) {
        delete context;
        return false;
    }

    context->m_phase = PHASE_CONNECT;
    inet::Handle connection = inet::Connect(context->m_session, parts.host.c_str(), parts.port,
                                            inet::SERVICE_HTTP, 0, AsContext(context));
    if (!connection) {
        delete context;
        return false;
    }
    context->m_connection = connection;
    const uint32_t timeout = cb->GetTimeout();
    // The phase moves on before anything can fail, so that the closing notification frees the record.
    context->m_phase = PHASE_SEND;
    if (!inet::SetOption(connection, inet::OPTION_CONNECT_TIMEOUT, timeout) ||
        !inet::SetOption(connection, inet::OPTION_RECEIVE_TIMEOUT, timeout)) {
        return Abandon(context);
    }

    uint32_t flags = inet::FLAG_RELOAD | inet::FLAG_NO_CACHE_WRITE | inet::FLAG_NO_UI;
    if (parts.scheme == inet::SCHEME_HTTPS) flags |= inet::FLAG_SECURE;
    const char* verb = cb->GetVerb();
    inet::Handle request =
        inet::OpenRequest(connection, verb ? verb : "GET", parts.path.c_str(), flags, AsContext(context));
    if (!request) return Abandon(context);
    context->m_request = request;

    if (setCookie && !inet::SetCookie(url, cookie->name, cookie->data)) return Abandon(context);

    const char* body = cb->GetPostData();
    // The body is a C string and ends at its first zero byte.
    const uint32_t bodyLength = body ? static_cast<uint32_t>(std::strlen(body)) : 0;
    // From here on the record may be gone at any moment: the request can complete on other threads.
    if (inet::SendRequest(request, headers.c_str(), body, bodyLength)) {
        StartReader(context);
    } else if (inet::LastError() != inet::ERR_IO_PENDING) {
        return Abandon(context);
    }
    // Waits on the caller's callback and not through the record, which may be deleted by now.
    if (cb->IsBlocking()) cb->Wait();
    return true;
}

// Moves a request along by its phase, since the same status means different things while
// connecting, sending and reading. It can run on other threads than SendRequest, so it works
// through the record's fields and events.
void OnInternetStatus(inet::Handle handle, uintptr_t contextValue, uint32_t status, const void* info,
                      uint32_t infoLength) {
    auto* context = reinterpret_cast<RequestContext*>(contextValue);
    if (!context) return;
    const uint32_t phase = context->m_phase.load();
    // Stays null when the information is too short to hold a result, and the cases below must
    // allow for that.
    const auto* result =
        infoLength >= sizeof(inet::AsyncResult) ? static_cast<const inet::AsyncResult*>(info) : nullptr;
    switch (status) {
        case inet::STATUS_HANDLE_CREATED: {
            if (!result) return;
            auto created = reinterpret_cast<inet::Handle>(result->result);
            if (phase == PHASE_CONNECT) {
                context->m_connection = created;
                context->m_connectCreated.Set();
            } else {
                context->m_request = created;
                context->m_requestCreated.Set();
            }
            return;
        }
        case inet::STATUS_HANDLE_CLOSING:
            // The request handle closes as well and carries the same context; acting on it too
            // would complete the record twice.
            if (handle != context->m_connection.load()) return;
            if (context->m_abandoned.load()) {
                Complete(context);
            } else if (phase == PHASE_CONNECT) {
                // SendRequest still owns the record in this phase and deletes it itself.
                context->m_done = true;
            } else {
                Complete(context);
            }
            return;
        case inet::STATUS_RECEIVING_RESPONSE:
            // The status can come several times, but the callback is told once.
            if (phase == PHASE_CONNECT || context->m_responseNotified) return;
            context->m_callback->OnReceivingResponse();
            context->m_responseNotified = true;
            return;
        case inet::STATUS_RESPONSE_RECEIVED:
            if (phase == PHASE_CONNECT) return;
            context->m_dataReceived.Set();
            if (infoLength >= sizeof(uint32_t) && *static_cast<const uint32_t*>(info) == 0)
                context->m_done = true;
            return;
        case inet::STATUS_CONNECTION_CLOSED:
            // Wakes a reader that waits for data which will no longer come.
            if (phase == PHASE_READ) context->m_dataReceived.Set();
            return;
        case inet::STATUS_REQUEST_COMPLETE:
            if (phase == PHASE_SEND) {
                // Stored before the reader starts, since ReadResponse looks at it first. A missing
                // result counts as an error here.
                context->m_asyncError = result ? result->error : inet::ERR_INTERNAL;
                StartReader(context);
            } else if (phase == PHASE_READ) {
                // The error must be in place before the event wakes the reader.
                context->m_readError = result ? result->error : inet::ERR_NONE;
                context->m_readComplete.Set();
            }
            return;
        default:
            return;
    }
}

// Reports the status, then the length, then the body, and leaves the result in the record for
// Complete. Each path ends at the close below, which is what brings about the completion.
uint32_t ReadResponse(void* param) {
    auto* context = static_cast<RequestContext*>(param);
    IUrlCallback& cb = *context->m_callback;
    const inet::Handle request = context->m_request.load();
    // Both outlive the closing of the connection, which is what ends a read still pending.
    uint8_t buffer[kReadBufferSize];
    uint32_t got = 0;

    // Lets the callback end the request from outside. The waits below are short so that this is
    // asked again and again.
    auto stopped = [&] {
        if (!cb.IsDone()) return false;
        context->m_result = URL_STOPPED;
        context->m_done = true;
        return true;
    };

    if (context->m_asyncError != 0) {
        context->m_result = ResultForSendError(context->m_asyncError);
    } else {
        uint32_t status = 0;
        // A status that cannot be read becomes 0, which takes the error branch.
        if (!inet::QueryStatusCode(request, &status)) status = 0;
        cb.SetStatusCode(status);
        if (!IsStatus2xx(status)) {
            context->m_result = ResultForStatus(status);
        } else {
            char text[256];
            uint64_t length = 0;
            if (inet::QueryHeader(request, "Content-Length", text, sizeof text) &&
                ParseContentLength(text, &length)) {
                context->m_contentLength = length;
                cb.OnContentLength(length);
            }
            if (!cb.IsStrictLength()) {
                context->m_contentLength = 0;
            } else {
                while (!context->m_done.load()) {
                    got = 0;
                    if (!inet::ReadFile(request, buffer, sizeof buffer, &got)) {
                        // A pending read is no failure: the buffer and got are filled later, and
                        // STATUS_REQUEST_COMPLETE sets the event.
                        if (inet::LastError() != inet::ERR_IO_PENDING) {
                            context->m_result = URL_ERR_FAILED;
                            break;
                        }
                        bool stop = false;
                        while (!context->m_readComplete.Wait(100)) {
                            if ((stop = stopped())) break;
                        }
                        if (stop) break;
                        // A body that failed on the way must not pass for one that ended.
                        if (context->m_readError.load() != 0) {
                            context->m_result = URL_ERR_FAILED;
                            break;
                        }
                    }
                    if (!context->m_done.load()) {
                        // A read that succeeds with no bytes marks the end of the body.
                        if (got == 0) {
                            context->m_done = true;
                        } else {
                            while (!context->m_dataReceived.Wait(10)) {
                                if (stopped()) break;
                            }
                        }
                    }
                    if (got > 0) {
                        if (!context->m_done.load() && !cb.OnData(buffer, got)) {
                            context->m_result = URL_ERR_WRITE;
                            context->m_done = true;
                        }
                        stopped();
                        // Complete compares this sum with the announced length.
                        context->m_bytesRead += got;
                    }
                }
            }
        }
    }
    // The closing notification deletes the record, so the context must not be used after this
    // call.
    inet::CloseHandle(context->m_connection.load());
    return 0;
}

}  // namespace Quillmar::URL
