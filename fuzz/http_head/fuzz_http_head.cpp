// Response heads from the network: finding the end of a head, parsing it, and the field, range and
// transfer-coding helpers on arbitrary values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtl/http_header.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Runs on the head alone and again on the whole input, which may have no end of head or have body
// bytes after it.
void CheckHead(const char* data, size_t size) {
    vtl::HTTPResponseHeader head(data, size);
    if (head.m_statusCode == vtl::HTTP_NONE) return;
    Check(head.m_statusCode >= 100 && head.m_statusCode <= 599);
    Check(head.m_transferCodingCount <= 4);
    if (head.m_statusCode == vtl::HTTP_206_Partial_Content) {
        Check(head.m_contentLength >= 1);
        // The last byte's position, start + length - 1, must fit in 64 bits. Written as a
        // subtraction, the check cannot wrap itself, but it relies on the length being at least 1,
        // as checked just before.
        Check(head.m_contentLength - 1 <= UINT64_MAX - head.m_rangeStart);
        // Amounts to length <= total: 100 of 100 passes, 101 of 100 aborts.
        Check(head.m_contentLength - 1 < head.m_totalLength);
    }
    for (const char* name :
         {"Content-Length", "Transfer-Encoding", "Content-Range", "Location", "Connection"}) {
        if (const char* value = head.FindField(name)) Check(std::strlen(value) < head.m_size + 1u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    int length = vtl::HTTPResponseHeader::GetHeaderLength(data, size);
    // Both sides are made signed, since -1 compared with a size_t would turn into a huge value and
    // fail.
    Check(length >= -1 && static_cast<long>(length) <= static_cast<long>(size));
    if (length > 0) CheckHead(data, static_cast<size_t>(length));
    CheckHead(data, size);

    // The helpers on the input as one NUL-terminated value.
    std::string value(data, size);
    // The parser is not told the array's capacity, so its count is checked against these four
    // slots afterwards.
    uint32_t codings[4];
    uint32_t count = 0;
    if (vtl::HTTPParseTransferEncoding(value.c_str(), codings, &count)) Check(count <= 4);
    uint64_t first = 0, last = 0, complete = 0;
    vtl::HTTPParseContentRange(value.c_str(), &first, &last, &complete);
    vtl::HTTPTransferCodingFromString(value.c_str());

    std::string copy(data, size);
    // Normalising works in place, hence the copy; the text may shrink but not grow, and is cut to
    // the new length before the NUL goes on.
    size_t normalized = vtl::HTTPNormalizeHeader(copy.data(), copy.size());
    Check(normalized <= size);
    copy.resize(normalized);
    copy.push_back('\0');
    vtl::HTTPFindHeaderField(copy.data(), normalized, "Content-Length");
    return 0;
}
