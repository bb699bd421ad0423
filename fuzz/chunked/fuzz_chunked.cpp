// Chunked bodies from the network, fed to the decoder in pieces of varying size with a varying output area,
// checked against a plain whole-input decoder of the same format. The decoder never stalls: unless it
// failed or finished, it consumes every byte it is given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vtl/http_chunked.h"
#include "vtl/util.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

enum class Status { kOk, kFail, kAmbiguous };

struct Result {
    Status status = Status::kOk;
    bool done = false;
    std::string output;
};

// A size line: blanks, leading zeros, at most 16 hex digits, blanks, then nothing or ";" and extensions.
bool ParseSizeLine(const std::string& line, uint64_t* size, bool* last) {
    size_t i = 0;
    while (i < line.size() && vtl::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && line[i] == '0') ++i;
    uint64_t value = 0;
    int digits = 0;
    for (; i < line.size() && vtl::IsHexDigit(static_cast<unsigned char>(line[i])); ++i) {
        if (++digits > 16) return false;
        value = value * 16 + static_cast<uint64_t>(vtl::HexDigitValue(static_cast<unsigned char>(line[i])));
    }
    while (i < line.size() && vtl::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i < line.size() && line[i] != ';') return false;
    *size = value;
    *last = digits == 0;
    return true;
}

Result Reference(const std::string& s) {
    constexpr size_t kLineLimit = vtl::HTTPChunkedDecoder::kBufferSize;
    Result r;
    auto fail = [&r] {
        r.status = Status::kFail;
        return r;
    };
    size_t p = 0;
    for (;;) {
        size_t lf = s.find('\n', p);
        if (lf == std::string::npos) return s.size() - p >= kLineLimit ? fail() : r;
        if (lf - p + 1 > kLineLimit) return fail();
        uint64_t size = 0;
        bool last = false;
        if (!ParseSizeLine(s.substr(p, lf - p), &size, &last)) return fail();
        p = lf + 1;
        if (last) break;
        size_t available = s.size() - p;
        if (available < size) {
            r.output += s.substr(p);
            return r;
        }
        r.output += s.substr(p, size);
        p += size;
        if (p == s.size()) return r;
        if (s[p] == '\r') {
            if (++p == s.size()) return r;
            if (s[p] != '\n') return fail();
        } else if (s[p] != '\n') {
            return fail();
        }
        ++p;
        // More line ends right here read as an error or as the last chunk, depending on where the input
        // was split.
        if (p < s.size() && (s[p] == '\r' || s[p] == '\n')) {
            r.status = Status::kAmbiguous;
            return r;
        }
    }
    // Trailer lines up to an empty one.
    for (;;) {
        size_t lf = s.find('\n', p);
        std::string line = s.substr(p, lf == std::string::npos ? std::string::npos : lf - p);
        if (line.find("\r\r") != std::string::npos) return fail();
        if (lf == std::string::npos) return r;
        if (line.empty() || line == "\r") {
            r.done = true;
            return r;
        }
        p = lf + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t area = (data[0] & 0x80) ? 1024 : size_t{1} + (data[0] & 0x3f);
    uint32_t seed = data[1];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    vtl::HTTPChunkedDecoder decoder;
    std::vector<uint8_t> out(area);
    std::string buffered;
    std::string output;
    bool failed = false;
    for (size_t at = 0; at < body.size() && !failed && !decoder.IsFinished();) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 16;
        buffered += body.substr(at, piece);
        at += piece;
        for (;;) {
            size_t inSize = buffered.size();
            size_t outSize = out.size();
            bool ok = decoder.Decode(reinterpret_cast<const uint8_t*>(buffered.data()), &inSize, out.data(),
                                     &outSize, false);
            Check(inSize <= buffered.size() && outSize <= out.size());
            output.append(reinterpret_cast<const char*>(out.data()), outSize);
            buffered.erase(0, inSize);
            if (!ok) {
                failed = true;
                break;
            }
            if (decoder.IsFinished() || (inSize == 0 && outSize == 0)) break;
        }
        if (!failed && !decoder.IsFinished()) Check(buffered.empty());
    }

    Result expected = Reference(body);
    if (expected.status == Status::kAmbiguous) return 0;
    Check(failed == (expected.status == Status::kFail));
    if (failed) return 0;
    Check(decoder.IsDone() == expected.done);
    Check(output == expected.output);
    return 0;
}
