// The system's asynchronous HTTP client in the shape the URL client expects: sessions with a status
// callback, connections, requests, header queries and pulled body reads, each completion announced
// through the callback. Built over one event-loop thread that owns every transfer.
//
// Notifications reach the status callback on the loop thread, except HANDLE_CREATED, which Connect and
// OpenRequest deliver on the calling thread before they return. HANDLE_CLOSING is the last notification
// of a handle; the requests of a connection close before the connection itself.
#pragma once

#include <cstdint>
#include <string>

namespace platform::inet {

// libcurl's process-wide start-up, done once for every part of the program that uses libcurl (this client,
// the Agent transport, analytics); false when it failed. It is never undone: other users may still run.
bool StartCurl();

struct Object;
using Handle = Object*;

enum : uint32_t { ACCESS_PRECONFIG = 0, ACCESS_DIRECT = 1 };

enum : uint32_t {
    FLAG_NO_UI = 0x00000200,
    FLAG_SECURE = 0x00800000,
    FLAG_NO_CACHE_WRITE = 0x04000000,
    FLAG_ASYNC = 0x10000000,
    FLAG_RELOAD = 0x80000000,
};

enum : uint32_t { SERVICE_HTTP = 3 };
enum : uint32_t { OPTION_CONNECT_TIMEOUT = 2, OPTION_RECEIVE_TIMEOUT = 6 };
enum : uint32_t { SCHEME_HTTP = 3, SCHEME_HTTPS = 4 };

enum Status : uint32_t {
    STATUS_RECEIVING_RESPONSE = 40,
    STATUS_RESPONSE_RECEIVED = 41,  // info: uint32 byte count
    STATUS_CONNECTION_CLOSED = 51,
    STATUS_HANDLE_CREATED = 60,  // info: AsyncResult with the handle
    STATUS_HANDLE_CLOSING = 70,
    STATUS_REQUEST_COMPLETE = 100,  // info: AsyncResult
};

enum Error : uint32_t {
    ERR_NONE = 0,
    ERR_INVALID_HANDLE = 6,
    ERR_NOT_ENOUGH_MEMORY = 8,
    ERR_INVALID_PARAMETER = 87,
    ERR_INSUFFICIENT_BUFFER = 122,
    ERR_IO_PENDING = 997,
    ERR_TIMEOUT = 12002,
    ERR_INTERNAL = 12004,
    ERR_INVALID_URL = 12005,
    ERR_UNRECOGNIZED_SCHEME = 12006,
    ERR_NAME_NOT_RESOLVED = 12007,
    ERR_INCORRECT_HANDLE_STATE = 12019,
    ERR_CANNOT_CONNECT = 12029,
    ERR_CONNECTION_ABORTED = 12030,
    ERR_CONNECTION_RESET = 12031,
    ERR_INVALID_CA = 12045,
    ERR_HEADER_NOT_FOUND = 12150,
    ERR_INVALID_SERVER_RESPONSE = 12152,
    ERR_SECURE_FAILURE = 12175,
};

struct AsyncResult {
    uintptr_t result;  // a handle (HANDLE_CREATED) or 1/0 for success/failure (REQUEST_COMPLETE)
    uint32_t error;    // 0 or an Error
};

using StatusCallback = void (*)(Handle handle, uintptr_t context, uint32_t status, const void* info,
                                uint32_t infoLength);

// The Error of the calling thread's last failing call.
uint32_t LastError();

Handle Open(const char* userAgent, uint32_t accessType, uint32_t flags);
// False when the handle is not an open session.
bool SetStatusCallback(Handle session, StatusCallback callback);

// Trust anchors of every later TLS request: a PEM file of CA certificates (empty: the system's store).
// Peer and host name are always verified.
void SetCertificateAuthorities(const std::string& caFile);

struct UrlParts {
    uint32_t scheme = 0;  // SCHEME_HTTP or SCHEME_HTTPS
    std::string host;
    uint16_t port = 0;  // the scheme's default when the URL names none
    std::string path;   // path and query, "/" at least
};
// Splits an absolute http or https URL; false (ERR_INVALID_URL, ERR_UNRECOGNIZED_SCHEME or
// ERR_INSUFFICIENT_BUFFER when host or path exceed maxPart characters) otherwise. User information,
// control characters and blanks are refused.
//   "http://h:8080/a?b" => {SCHEME_HTTP, "h", 8080, "/a?b"};  "HTTPS://[::1]" => {SCHEME_HTTPS, "::1", 443,
//   "/"}
bool CrackUrl(const char* url, size_t maxPart, UrlParts* out);

Handle Connect(Handle session, const char* host, uint16_t port, uint32_t service, uint32_t flags,
               uintptr_t context);
// Time-outs in milliseconds: CONNECT covers connecting and the TLS handshake, RECEIVE the silence
// allowed while an answer or body bytes are awaited.
bool SetOption(Handle connection, uint32_t option, uint32_t value);
Handle OpenRequest(Handle connection, const char* verb, const char* path, uint32_t flags, uintptr_t context);
// headers: "Name: value\r\n" lines. Accepted requests answer false with ERR_IO_PENDING; their end of
// the header exchange is a REQUEST_COMPLETE whose error tells how it went. Redirects are not followed.
bool SendRequest(Handle request, const char* headers, const void* body, uint32_t bodyLength);

// The final response's status code, and the first value of a header (false with ERR_HEADER_NOT_FOUND
// when it has none, ERR_INSUFFICIENT_BUFFER when the value does not fit with its NUL).
bool QueryStatusCode(Handle request, uint32_t* status);
bool QueryHeader(Handle request, const char* name, char* buffer, uint32_t size);

// Body bytes into buffer. True when the read is already done (*read 0 = end of the body); false with
// ERR_IO_PENDING when it completes later with REQUEST_COMPLETE (buffer and *read filled before it, an
// error in the AsyncResult when the body failed); other errors fail at once. Every read that gives
// bytes is followed by a RESPONSE_RECEIVED with the count, so a reader may wait for one.
bool ReadFile(Handle request, void* buffer, uint32_t size, uint32_t* read);

// A cookie sent with every later request to the URL's host. Names and data with control characters
// or ';' are refused.
bool SetCookie(const char* url, const char* name, const char* data);

// Closes the handle and its children; false with ERR_INVALID_HANDLE for a handle that is not open.
bool CloseHandle(Handle handle);

}  // namespace platform::inet
