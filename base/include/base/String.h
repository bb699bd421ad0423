// The base library's string toolkit: bounded copies into caller buffers, the formatted print over the
// library's own conversion engine, UTF-8/UTF-16 conversion, path-text helpers and digest texts.
//
// Every destination is a pointer and a size that includes the terminating NUL (wide functions: 16-bit
// units). Whenever the destination is valid and its size is at least 1 the result is NUL-terminated;
// truncation is silent. A null source counts as an empty string unless a function says otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/InlineArray.h"

namespace Quillmar::String {

// Bounded copies and searches.

// Copies at most dstSize - 1 characters and the NUL; returns the number copied (0 for a null dst or size 0).
size_t Copy(char* dst, const char* src, size_t dstSize);
// Appends src after the text in dst, up to dstSize - 1 characters in all; returns the new length.
// A dst without a NUL within dstSize is left alone and dstSize is returned.
size_t Append(char* dst, const char* src, size_t dstSize);
// Lower-cases the ASCII letters in place (platform::LowerAscii); other bytes stay.
void ToLower(char* s);
// First character among the first maxLen of s that occurs in set; null when none.
const char* FindAnyOf(const char* s, const char* set, size_t maxLen);
// First occurrence of sub lying wholly within the first maxLen characters of s; s when sub is empty.
const char* Find(const char* s, const char* sub, size_t maxLen);
// memcpy, or memmove when the ranges overlap.
void* MemCopy(void* dst, const void* src, size_t size);

// Formatted print.
//
// Conversions: c C d i o u x X (int, or 64-bit after "ll" or "I64"), e E f F g G (double), p P s S
// (pointer), and "%%". Flags ' ', '#', '+', '-', '0', width and precision; "n$" picks the argument
// position (1..64). Any other size prefix or conversion ("%ld", "%hd", "%zu", "%*d", "%n" ...) fails.
// %S takes a NUL-terminated UTF-16 text (const uint16_t*), %C one UTF-16 unit; both are written as UTF-8.
// %P is %p with upper-case digits. A failure leaves dst empty and returns 0. A width or precision
// above INT_MAX, or a whole text longer than INT_MAX characters, leaves dst empty and returns -1, as the
// C library's snprintf refuses them.
//
//   Printf(buf, 4, "%d items", 3)            => "3 i", 3
//   Printf(buf, n, "%2$s=%1$d", 5, "x")      => "x=5"
//   Printf(buf, n, "%I64d", int64_t(5e9))    => "5000000000"
int Printf(char* dst, size_t dstSize, const char* fmt, ...);
int VPrintf(char* dst, size_t dstSize, const char* fmt, va_list args);
// The engine behind both; returns the number of characters written (or -1, as above).
int PrintfEngine(char* dst, size_t dstSize, const char* fmt, va_list args);
// Printf into a caller's buffer of kPrintfBufferSize characters (archive, patch, storage, crash code).
constexpr size_t kPrintfBufferSize = 1024;
//   char text[kPrintfBufferSize]; Printf(text, "%d.%d", 1, 16)  => text, holding "1.16"
template <size_t N>
requires(N == kPrintfBufferSize) char* Printf(char (&buffer)[N], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    VPrintf(buffer, N, fmt, args);
    va_end(args);
    return buffer;
}

// Text encodings.
//
// Utf8ToUtf16: 0 when src was converted through its NUL (stored); 1 when dst had no room for the next
// character (dst is then not terminated). A truncated or invalid sequence becomes U+FFFD and never
// reads past the NUL; overlong forms and values above U+10FFFF are invalid. Encoded surrogates decode
// to their own value, so the output of Utf16ToUtf8 comes back unchanged.
int Utf8ToUtf16(uint16_t* dst, size_t dstCount, const char* src);
// Utf16ToUtf8: srcCount -1 means up to the NUL. 0: converted through the NUL (stored); 1: no room for
// a one-byte character or the NUL; 2..4: no room for a character of that many bytes; -1: a counted
// source ended without a NUL (none stored). Unpaired surrogates are written as their own 3-byte form.
// written, when given, receives the bytes stored (the NUL included for result 0).
int Utf16ToUtf8(char* dst, size_t dstSize, const uint16_t* src, ptrdiff_t srcCount, int* written);
// Text from the system's code page. Here the system's texts are UTF-8, so this is a copy that replaces
// invalid sequences with U+FFFD.
void AnsiToUtf8(char* dst, size_t dstSize, const char* text);

// A UTF-16 copy of a UTF-8 text for wide system calls: up to 300 units inline, more on the heap.
class WideBuffer : public Util::InlineArray_T<uint16_t, 300> {
public:
    explicit WideBuffer(const char* utf8);
};

// Paths: a separator is '/' or '\\'. These are pure text functions with the Windows rules.
//
//   NormalizeSlashes("a/b\\c")              => "a/b/c"
//   JoinPath("C:\\a", "/b/c")               => "C:\\a\\b\\c"
//   JoinPath("", "/b")                      => "b"
//   AddTrailingSeparator("dir/", '\\')      => "dir\\"
//   FindExtension("a.b/c", 0)               => "" (the NUL)
//   FindExtension("c.tar.gz", 1)            => "gz"

// Every separator after the first takes the kind of the first one; src and dst may be the same.
char* NormalizeSlashes(const char* src, char* dst, size_t dstSize);
// Bounded copies that turn every '\\' into '/' (or every '/' into '\\').
void CopyWithSlashes(const char* src, char* dst, size_t dstSize);
void CopyWithBackslashes(const char* src, char* dst, size_t dstSize);
char* JoinPath(char* dst, size_t dstSize, const char* first, const char* second);
// dir gets the path through its last separator, name the rest; either may be null.
void SplitPath(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize);
const char* FindFileName(const char* path);
const char* FindExtension(const char* path, int skipDot);
const char* FindLastSeparator(const char* s, size_t maxLen);
// separator 0: the first separator in path, or '\\' when it has none. A full buffer loses its last
// character to the separator.
void AddTrailingSeparator(char* path, size_t pathSize, char separator);
void RemoveTrailingSeparator(char* path);
// Where path continues with "/Apps/Lumenhall/" (first) or "/Apps/Lumenhall" (last), ignoring case.
const char* FindPlatformAppsDir(const char* path);
const char* FindLastPlatformAppsDir(const char* path);

// Digests: 16 bytes as 32 upper-case hexadecimal digits and back (other characters read as 0).
bool DigestToHex(const uint8_t digest[16], char out[33]);
uint8_t* HexToDigest(uint8_t digest[16], const char hex[32]);

// text percent-encoded for one path segment or query value of a URL: every byte but the unreserved
// A-Z a-z 0-9 - . _ ~ becomes '%' and two upper-case hexadecimal digits (a blank %20, never '+').
//   UrlEscape("a b/c") => "a%20b%2Fc"   UrlEscape("../x") => "..%2Fx"   UrlEscape("\xC3\xA9") => "%C3%A9"
std::string UrlEscape(std::string_view text);

}  // namespace Quillmar::String
