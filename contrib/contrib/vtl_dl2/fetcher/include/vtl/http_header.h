// The HTTP/1.1 wire format of the fetcher: request heads written into a growable buffer, the end of a
// response head found in received bytes, and a response head parsed into the few fields the fetcher acts on
// (status, Content-Length, Transfer-Encoding, Content-Range). No input or output, no locks; network thread.
//
// Field names and the "bytes" range unit match without regard to case; numbers that overflow 64 bits, and two
// Content-Length fields with different values, make the head unacceptable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vtl/url.h"

namespace vtl {

// A status code 0..599; 0 (HTTP_NONE) marks a head without a valid status line or one not acceptable.
enum HTTPStatus : uint32_t {
    HTTP_NONE = 0,
    HTTP_100_Continue = 100,
    HTTP_200_OK = 200,
    HTTP_204_No_Content = 204,
    HTTP_206_Partial_Content = 206,
    HTTP_300_Multiple_Choices = 300,
    HTTP_301_Moved_Permanently = 301,
    HTTP_302_Found = 302,
    HTTP_303_See_Other = 303,
    HTTP_304_Not_Modified = 304,
    HTTP_305_Use_Proxy = 305,
    HTTP_307_Temporary_Redirect = 307,
    HTTP_400_Bad_Request = 400,
    HTTP_401_Unauthorized = 401,
    HTTP_403_Forbidden = 403,
    HTTP_404_Not_Found = 404,
    HTTP_416_Request_Range_Not_Satisfiable = 416,
    HTTP_500_Internal_Server_Error = 500,
    HTTP_502_Bad_Gateway = 502,
    HTTP_503_Service_Unavailable = 503,
    HTTP_504_Gateway_Timeout = 504,
    HTTP_505_HTTP_Version_Not_Supported = 505,
};

// Names of the codes 0..599: "HTTP_NONE", "HTTP_200_OK", ..., "HTTP_<n>" for codes without a name.
extern const std::array<const char*, 600> HTTPStatusNames;
// HTTPStatusNames[status], or "HTTP_<unknown>" for a value of 600 or more.
const char* HTTPStatusToString(uint32_t status);

enum HTTPTransferCoding : uint32_t {
    HTTP_TRANSFER_NONE = 0,  // none, or a coding that is not supported
    HTTP_TRANSFER_CHUNKED = 1,
    HTTP_TRANSFER_IDENTITY = 2,
    HTTP_TRANSFER_GZIP = 3,
    HTTP_TRANSFER_COMPRESS = 4,
    HTTP_TRANSFER_DEFLATE = 5,
};

// The largest response head the request flow accepts; a longer one is a protocol error.
inline constexpr size_t kHTTPMaxResponseHeaderSize = 64 * 1024;

// One request head: request line, Host line, fields in the order added, empty line. Reused per request;
// the text (not NUL-terminated) is the m_headerSize bytes at m_header once Close has run.
class HTTPRequestHeader {
public:
    HTTPRequestHeader() = default;
    HTTPRequestHeader(const HTTPRequestHeader&) = delete;
    HTTPRequestHeader& operator=(const HTTPRequestHeader&) = delete;

    // Starts over with "<method> <target> HTTP/1.1" and "Host: <host>[:<port>]". The target is the path and
    // query ("/" when the URL has no path), or with absoluteForm (a proxy request) the whole URL without user
    // information and fragment.
    void Init(const char* method, const URL& url, bool absoluteForm);
    // "<name>: <value>" CR LF. Not after Close.
    void AddField(const char* name, const char* value);
    // "Range: bytes=<offset>-".
    void AddRangeFrom(uint64_t offset);
    // "Range: bytes=<offset>-<offset + size - 1>"; size is at least 1, and a range past the largest
    // offset ends there.
    void AddRange(uint64_t offset, uint64_t size);
    // Grows the text by n bytes and returns where they start, for the caller to fill.
    char* Reserve(size_t n);
    // Appends the empty line once.
    void Close();

    const char* Data() const noexcept { return m_header; }
    uint32_t Size() const noexcept { return m_headerSize; }
    bool IsClosed() const noexcept { return m_closed; }

    static constexpr uint32_t kFixedSize = 256;

    char m_fixedBuffer[kFixedSize];
    std::unique_ptr<char[]> m_dynamicBuffer;
    uint32_t m_dynamicBufferSize = 0;
    char* m_header = m_fixedBuffer;
    uint32_t m_headerSize = 0;
    bool m_closed = false;
};

// An owned copy of one received response head, normalised in place and interpreted at construction.
// m_statusCode == HTTP_NONE means the head is not acceptable (a protocol error for the request flow).
class HTTPResponseHeader {
public:
    HTTPResponseHeader() = default;
    // Copies exactly size bytes (what GetHeaderLength returned) and parses them; size 0 gives an empty,
    // invalid record.
    HTTPResponseHeader(const char* data, size_t size);
    HTTPResponseHeader(HTTPResponseHeader&& other) noexcept { *this = std::move(other); }
    HTTPResponseHeader& operator=(HTTPResponseHeader&& other) noexcept;

    // 0 while data holds no complete head, -1 when it does but its status line is invalid, else the length
    // of the head including its final empty line.
    static int GetHeaderLength(const char* data, size_t size);

    // The value of the first field with that name in the normalised head, or null.
    const char* FindField(const char* name) const;

    std::unique_ptr<char[]> m_data;  // the normalised head, followed by one NUL of our own
    uint32_t m_size = 0;
    uint32_t m_version[2] = {0, 0};
    uint32_t m_statusCode = HTTP_NONE;
    uint32_t m_transferCodings[4] = {0, 0, 0, 0};  // to undo, in the order the server applied them
    uint32_t m_transferCodingCount = 0;
    uint64_t m_contentLength = UINT64_MAX;  // all ones: delimited by the chunked coding or the connection end
    uint64_t m_rangeStart = 0;              // resource offset of the first body byte
    uint64_t m_totalLength = UINT64_MAX;    // size of the whole resource when told, 0 for other statuses
    // Why a head with a valid status line was refused (m_statusCode stays HTTP_NONE); null otherwise.
    const char* m_refusal = nullptr;

private:
    void Parse();
    // A later Content-Length field whose value differs from first's (or either is not a number).
    bool HasConflictingLength(const char* first) const;
};

// Length of the status line including its line end, 0 when invalid; version and status stored on success.
size_t HTTPParseStatusLine(const char* data, size_t size, uint32_t version[2], uint32_t* status);
// Rewrites a head into NUL-terminated lines (CR LF to NUL, folded lines joined by one blank, trailing
// white space dropped) and returns its new length; a valid head then ends with two NULs.
size_t HTTPNormalizeHeader(char* head, size_t size);
// The value of the first field named name (any case) in a normalised head of size bytes, or null. The value
// runs to the line's NUL, so the head must hold a NUL at or after its end.
const char* HTTPFindHeaderField(const char* head, size_t size, const char* name);
// Splits a Transfer-Encoding value into at most four codings; an unknown or overlong token gives the single
// entry HTTP_TRANSFER_NONE; a fifth known token is false. A null value is true with no codings.
bool HTTPParseTransferEncoding(const char* value, uint32_t codings[4], uint32_t* count);
// The coding of a wire token (any case) or of its enumerator name; HTTP_TRANSFER_NONE for anything else.
HTTPTransferCoding HTTPTransferCodingFromString(const char* token);
// "bytes <first>-<last>/<complete or *>"; "*" as complete stores all ones.
bool HTTPParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* complete);

}  // namespace vtl
