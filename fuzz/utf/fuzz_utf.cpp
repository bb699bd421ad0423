// The UTF-8 and UTF-16 converters on arbitrary bytes: no read past a NUL or a count, every result
// within its documented set, and UTF-16 -> UTF-8 -> UTF-16 the identity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/String.h"

using namespace Quillmar::String;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As UTF-8: the bytes up to the first NUL, in a buffer that ends exactly at its NUL.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    size_t length = std::strlen(text.data());
    std::vector<uint16_t> wide(length + 1);
    Check(Utf8ToUtf16(wide.data(), wide.size(), text.data()) == 0);  // one unit per byte at most
    size_t units = 0;
    while (wide[units]) ++units;

    std::vector<char> back(3 * units + 1);
    int written = 0;
    Check(Utf16ToUtf8(back.data(), back.size(), wide.data(), -1, &written) == 0);
    Check(static_cast<size_t>(written) == std::strlen(back.data()) + 1);
    std::vector<uint16_t> again(units + 1);
    Check(Utf8ToUtf16(again.data(), again.size(), back.data()) == 0);
    Check(std::memcmp(again.data(), wide.data(), (units + 1) * sizeof(uint16_t)) == 0);

    // Too small a destination: a refusal, never an overrun.
    if (units > 0) {
        std::vector<uint16_t> small(units);
        Check(Utf8ToUtf16(small.data(), small.size(), text.data()) == 1);
    }

    // As counted UTF-16 in odd-sized room.
    size_t count = size / 2;
    std::vector<uint16_t> source(count);
    if (count) std::memcpy(source.data(), data, count * 2);
    size_t room = size ? data[0] % 16 : 0;
    std::vector<char> out(room);
    int result = Utf16ToUtf8(room ? out.data() : nullptr, room, source.data(), static_cast<ptrdiff_t>(count),
                             &written);
    Check(result >= -1 && result <= 4);
    Check(written >= 0 && static_cast<size_t>(written) <= room);

    // And through the formatting engine's wide conversion.
    std::vector<uint16_t> terminated(source);
    terminated.push_back(0);
    char formatted[64];
    Printf(formatted, sizeof(formatted), "%-7.9S|%S", terminated.data(), terminated.data());
    Check(std::strlen(formatted) < sizeof(formatted));
    return 0;
}
