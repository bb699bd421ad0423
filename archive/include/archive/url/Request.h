// The request engine behind SendRequest: the process's two sessions, the record that the sending
// thread, the status callback and the reading worker share, and the pieces each of them runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/url/UrlClient.h"
#include "base/Lock.h"
#include "platform/internet.h"

namespace Quillmar::URL {

enum Phase : uint32_t { PHASE_CONNECT = 0, PHASE_SEND = 1, PHASE_READ = 2 };

// One request. Freed by the completion step on the connection's closing notification, or by
// SendRequest when nothing was opened. m_done and m_result are written by the status callback and
// the reader, hence atomic; the events reset themselves when a wait returns.
struct RequestContext {
    platform::inet::Handle m_session = nullptr;
    std::atomic<platform::inet::Handle> m_connection{nullptr};
    std::atomic<platform::inet::Handle> m_request{nullptr};
    Lock::Event m_connectCreated;
    Lock::Event m_requestCreated;
    Lock::Event m_readComplete;
    Lock::Event m_dataReceived;
    std::atomic<uint32_t> m_phase{PHASE_CONNECT};
    std::atomic<bool> m_done{false};
    bool m_responseNotified = false;       // status callback only
    uint32_t m_asyncError = 0;             // written before the reader starts
    std::atomic<uint32_t> m_readError{0};  // error of the last asynchronous read
    std::atomic<uint32_t> m_result{URL_OK};
    uint64_t m_contentLength = 0;  // reader only
    uint64_t m_bytesRead = 0;      // reader only
    // Sending failed after a handle was opened: the closing notification frees the record unheard.
    std::atomic<bool> m_abandoned{false};
    std::shared_ptr<IUrlCallback> m_callback;
};

// The user agent of every session ("Quillmar Web Client").
extern const std::string g_webClientName;

// The session of the access type, opened on first use; null when it cannot be opened.
platform::inet::Handle GetInternetSession(const char* userAgent, uint8_t accessType);

void OnInternetStatus(platform::inet::Handle handle, uintptr_t context, uint32_t status, const void* info,
                      uint32_t infoLength);

uint32_t ReadResponse(void* context);

// The extra request headers of cb: CRLF lines of Content-Type, Range and cb's headers in key order.
// False when the range is reversed, a name or value holds CR, LF or NUL (or a name is not a token),
// or the block would exceed kMaxHeaderBlock characters. The transport adds Content-Length.
constexpr size_t kMaxHeaderBlock = 1023;
bool BuildHeaderBlock(IUrlCallback& cb, std::string* block);

// The result for an error that came with the completion of the send.
uint32_t ResultForSendError(uint32_t error);
// The result for a non-2xx status.
uint32_t ResultForStatus(uint32_t status);
// A Content-Length value: digits only, at most 19 of them; false otherwise.
bool ParseContentLength(const char* text, uint64_t* value);

}  // namespace Quillmar::URL
