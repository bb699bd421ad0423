// Outside text through the number and hex readers and into diagnostics lines and rings: the readers must
// agree with a reference reading, hex must round-trip, and formatting must stay within its buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtl/diag.h"
#include "vtl/util.h"

namespace {

// Reference: the digits' value, or "no number" when it does not fit in 64 bits.
bool ReferenceDecimal(const std::string& text, uint64_t* value, size_t* consumed) {
    unsigned __int128 v = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > UINT64_MAX) {
            *value = 0;
            *consumed = 0;
            return false;
        }
        ++i;
    }
    *value = static_cast<uint64_t>(v);
    *consumed = i;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    uint64_t value = 0, expected = 0;
    size_t expectedConsumed = 0;
    ReferenceDecimal(text, &expected, &expectedConsumed);
    size_t consumed = vtl::ParseDecimalN(&value, text.data(), text.size());
    if (consumed != expectedConsumed || value != expected) std::abort();
    consumed = vtl::ParseDecimal(&value, text.c_str());
    // The NUL-terminated form stops at an embedded NUL, which is never a digit.
    if (consumed != expectedConsumed || value != expected) std::abort();

    const char* begin = text.data();
    const char* even = begin + (text.size() & ~size_t{1});
    std::string bytes(text.size() / 2, '\0');
    size_t n = vtl::HexToBytes(begin, reinterpret_cast<uint8_t*>(bytes.data()), even);
    if (vtl::IsHexString(begin, even)) {
        if (n * 2 != static_cast<size_t>(even - begin)) std::abort();
        std::string hex(n * 2, '\0');
        vtl::BytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), n, hex.data());
        for (size_t i = 0; i < hex.size(); ++i) {
            if (vtl::HexDigitValue(static_cast<unsigned char>(hex[i])) !=
                vtl::HexDigitValue(static_cast<unsigned char>(text[i])))
                std::abort();
        }
    } else if (n != 0) {
        std::abort();
    }

    // The text as a format and as an argument.
    char line[64];
    vtl::diag::Formatter f(line, sizeof line, text.c_str());
    f.PutString(text.c_str()).PutInt(-7).PutUInt64(value).PutDouble(1.25).PutStringField({"k", text.c_str()});
    f.Finish();
    if (!std::memchr(line, '\0', sizeof line)) std::abort();

    static vtl::diag::LineRing ring;
    ring.Append(text.c_str());
    if (ring.Size() > vtl::diag::LineRing::kCapacity) std::abort();
    return 0;
}
