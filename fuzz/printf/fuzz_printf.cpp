// The formatting engine against the C library's snprintf. The input is read as a format built from
// pieces (text, "%%" and conversions with flags, width, precision and size prefix) over a fixed list of
// 64 arguments whose types repeat int, 64-bit, double, text; the engine's own "I64" is given to the C
// library as "ll". Wherever both format the conversions, the engine writes the same characters into the
// same room and returns what it wrote, or -1 where the C library refuses; every call returns soon. The
// engine's %S, %C and %P, which the C library reads otherwise, and "%llc" (a wide character to it) are
// not asked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "base/String.h"
#include "fuzz_input.h"

namespace {

constexpr int kSlots = 64;

const std::string kLong(300, 'L');
const char* const kTexts[] = {"", "a", "text!", "\xc3\xa9t\xc3\xa9", nullptr, kLong.c_str()};

struct Arguments {
    int ints[kSlots / 4] = {};
    long long longs[kSlots / 4] = {};
    double doubles[kSlots / 4] = {};
    const char* texts[kSlots / 4] = {};

    template <size_t I>
    auto Slot() const {
        if constexpr (I % 4 == 0) return ints[I / 4];
        if constexpr (I % 4 == 1) return longs[I / 4];
        if constexpr (I % 4 == 2) return doubles[I / 4];
        if constexpr (I % 4 == 3) return texts[I / 4];
    }
};

template <size_t... I>
int Engine(char* dst, size_t size, const char* fmt, const Arguments& a, std::index_sequence<I...>) {
    return Quillmar::String::Printf(dst, size, fmt, a.Slot<I>()...);
}

template <size_t... I>
int Library(char* dst, size_t size, const char* fmt, const Arguments& a, std::index_sequence<I...>) {
    return std::snprintf(dst, size, fmt, a.Slot<I>()...);
}

// What a format holds: a width or precision that the C library pads out character by character beyond
// a few pages (left to the engine alone), or one past INT_MAX, which it refuses at once, but only
// without positions: with them it takes such a value for none at all. The engine refuses it either way.
struct Reach {
    bool large = false;
    bool huge = false;
};

// A width or precision: none, small, a few pages, large or beyond INT_MAX (as up to 25 digits).
std::string Number(fuzz::Input& in, Reach* reach) {
    const uint8_t mode = in.Byte() % 8;
    if (mode < 3) return "";
    if (mode < 6) return std::to_string(in.Byte());
    if (mode == 6) return std::to_string(in.Number(2));
    if (in.Byte() % 2) {
        reach->large = true;
        return std::to_string(65536 + in.Number(4) % (2147483647ull - 65535));
    }
    reach->huge = true;
    std::string digits = "2147483648";
    for (int extra = in.Byte() % 16; extra > 0; --extra)
        digits.push_back(static_cast<char>('0' + in.Byte() % 10));
    return digits;
}

void Fail(const char* what, const std::string& fmt, size_t size) {
    std::fprintf(stderr, "%s: format '%s' into %zu\n", what, fmt.c_str(), size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const bool positional = in.Byte() % 2;
    const size_t room = 1 + in.Number(2) % 2048;
    Arguments args;
    bool used[kSlots] = {};
    std::string ours, theirs;
    int conversions = 0, highest = 0;
    Reach reach;
    while (!in.Empty() && conversions < 70) {
        const uint8_t kind = in.Byte() % 8;
        if (kind == 0) {
            for (int n = in.Byte() % 8; n > 0; --n) {
                char c = static_cast<char>(in.Byte());
                if (c == '%' || c == '\0') c = '_';
                ours += c, theirs += c;
            }
            continue;
        }
        if (kind == 1) {
            ours += "%%", theirs += "%%";
            ++conversions;
            continue;
        }
        // Sequential: the next argument; positional: one used before or the next, so that none is skipped.
        const int position = positional ? 1 + in.Byte() % (highest + 1) : highest + 1;
        if (position > kSlots) break;
        ++conversions;
        if (position > highest) highest = position;
        std::string spec = "%";
        if (positional) spec += std::to_string(position) + "$";
        for (int n = in.Byte() % 4; n > 0; --n) spec += "-+ #0"[in.Byte() % 5];
        spec += Number(in, &reach);
        if (in.Byte() % 2) spec += "." + Number(in, &reach);
        const int slot = position - 1;
        const bool fresh = !used[slot];
        used[slot] = true;
        std::string prefix, conversion;
        switch (slot % 4) {
            case 0:
                conversion = "diouxXc"[in.Byte() % 7];
                if (fresh) args.ints[slot / 4] = static_cast<int>(in.Number(4));
                break;
            case 1:
                prefix = in.Byte() % 2 ? "ll" : "I64";
                conversion = "diouxX"[in.Byte() % 6];
                if (fresh) args.longs[slot / 4] = static_cast<long long>(in.Number(8));
                break;
            case 2: {
                conversion = "eEfFgG"[in.Byte() % 6];
                const uint64_t bits = in.Number(8);
                if (fresh) std::memcpy(&args.doubles[slot / 4], &bits, sizeof bits);
                break;
            }
            default:
                conversion = "sp"[in.Byte() % 2];
                if (fresh) args.texts[slot / 4] = kTexts[in.Byte() % std::size(kTexts)];
                break;
        }
        ours += spec + prefix + conversion;
        theirs += spec + (prefix.empty() ? "" : "ll") + conversion;
    }

    const auto slots = std::make_index_sequence<kSlots>();
    std::string buffer(room, '\x7f');
    const int written = Engine(buffer.data(), room, ours.c_str(), args, slots);
    if (written < -1 || written >= static_cast<int>(room)) Fail("result out of range", ours, room);
    if (buffer[written < 0 ? 0 : written] != '\0') Fail("not terminated where the result says", ours, room);
    if (written == -1 && buffer[0] != '\0') Fail("a refusal leaves text", ours, room);
    if (conversions > 64) {
        if (written > 0) Fail("more than 64 conversions formatted", ours, room);
        return 0;
    }
    if (reach.huge && written != -1) Fail("a width or precision past INT_MAX is not refused", ours, room);
    if (reach.large || (reach.huge && positional)) return 0;

    std::string reference(room, '\x7f');
    const int full = Library(reference.data(), room, theirs.c_str(), args, slots);
    if (full < 0) {
        if (written != -1) Fail("the C library refuses, the engine does not", ours, room);
        return 0;
    }
    const int expected = full < static_cast<int>(room) ? full : static_cast<int>(room) - 1;
    if (written != expected) Fail("another length than the C library's", ours, room);
    if (std::memcmp(buffer.data(), reference.data(), static_cast<size_t>(expected)) != 0)
        Fail("other characters than the C library's", ours, room);
    return 0;
}
