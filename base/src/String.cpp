// Bounded copies, searches, path texts and digest texts.
#include "base/String.h"

#include <cstring>

#include "base/Path.h"
#include "platform/ascii.h"

namespace Quillmar::String {

namespace {

using Path::IsSeparator;

const char kHexDigits[] = "0123456789ABCDEF";

// Other characters count as 0, so malformed text decodes to zero digits instead of failing.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Bounded copy that maps each character; the copy stops one short of a full buffer.
template <typename Map>
void CopyMapped(const char* src, char* dst, size_t dstSize, Map map) {
    if (!dst || dstSize < 1) return;
    size_t i = 0;
    if (src) {
        for (; i + 1 < dstSize && src[i]; ++i) dst[i] = map(src[i]);
    }
    // Reached with i at 0 when src is null, so a usable buffer still ends up as an empty string.
    // Reading and writing go by the same index, which lets NormalizeSlashes run with src equal to
    // dst.
    dst[i] = '\0';
}

const char kAppsDir[] = "/Apps/Lumenhall/";

}  // namespace

// Returns the number of characters written, not the source length: "abcdef" into 4 bytes stores
// "abc" and returns 3.
size_t Copy(char* dst, const char* src, size_t dstSize) {
    if (!dst || dstSize == 0) return 0;
    size_t i = 0;
    if (src) {
        for (; i + 1 < dstSize && src[i]; ++i) dst[i] = src[i];
    }
    dst[i] = '\0';
    return i;
}

size_t Append(char* dst, const char* src, size_t dstSize) {
    if (!dst || dstSize == 0) return 0;
    // The search for the terminator stays within the buffer. A buffer without one is left
    // untouched and reported as full by returning dstSize.
    const void* nul = std::memchr(dst, '\0', dstSize);
    if (!nul) return dstSize;
    size_t len = static_cast<const char*>(nul) - dst;
    if (!src) return len;
    // Copy gets only the space left. With "ab" in a 5-byte buffer, appending "cdef" passes 3
    // bytes, stores "cd" and returns 4.
    return len + Copy(dst + len, src, dstSize - len);
}

void ToLower(char* s) {
    if (!s) return;
    for (; *s; ++s) *s = platform::LowerAscii(*s);
}

const char* FindAnyOf(const char* s, const char* set, size_t maxLen) {
    if (!s || !set || !*set || maxLen < 1) return nullptr;
    // Stopping at the NUL matters beyond the bound: strchr would also match the terminator of set.
    for (size_t i = 0; i < maxLen && s[i]; ++i) {
        if (std::strchr(set, s[i])) return s + i;
    }
    return nullptr;
}

// An empty or null sub matches at the start. Otherwise the whole match must fit in the first
// maxLen characters: "cd" in "abcd" with maxLen 3 is not found.
const char* Find(const char* s, const char* sub, size_t maxLen) {
    if (!s) return nullptr;
    if (!sub || !*sub) return s;
    size_t subLen = std::strlen(sub);
    for (size_t i = 0; i + subLen <= maxLen && s[i]; ++i) {
        if (std::strncmp(s + i, sub, subLen) == 0) return s + i;
    }
    return nullptr;
}

void* MemCopy(void* dst, const void* src, size_t size) {
    const char* d = static_cast<const char*>(dst);
    const char* s = static_cast<const char*>(src);
    // memcpy is undefined for overlapping ranges, so those go to memmove. Ranges that merely touch
    // do not count as overlapping.
    if ((d < s + size && s < d + size)) return std::memmove(dst, src, size);
    return std::memcpy(dst, src, size);
}

// The first separator met decides the kind for the whole path, so "a/b\c" becomes "a/b/c" and
// "a\b/c" becomes "a\b\c".
char* NormalizeSlashes(const char* src, char* dst, size_t dstSize) {
    if (!dst || dstSize < 1) return nullptr;
    char kind = 0;
    CopyMapped(src, dst, dstSize, [&kind](char c) {
        if (!IsSeparator(c)) return c;
        if (!kind) kind = c;
        return kind;
    });
    return dst;
}

void CopyWithSlashes(const char* src, char* dst, size_t dstSize) {
    CopyMapped(src, dst, dstSize, [](char c) { return c == '\\' ? '/' : c; });
}

void CopyWithBackslashes(const char* src, char* dst, size_t dstSize) {
    CopyMapped(src, dst, dstSize, [](char c) { return c == '/' ? '\\' : c; });
}

namespace {

// JoinPath's rules, with the separator a first part without any gets.
char* JoinInto(char* dst, size_t dstSize, const char* first, const char* second, char noSeparator) {
    if (!dst || dstSize == 0) return dst;
    Copy(dst, first, dstSize);
    // An empty first part gets no separator, which keeps the result relative. Passing 0 makes
    // AddTrailingSeparator reuse the first separator kind in dst; noSeparator applies only when
    // there is none, so JoinPath turns "a" and "b" into "a\b".
    if (*dst) AddTrailingSeparator(dst, dstSize, FindAnyOf(dst, "/\\", dstSize) ? 0 : noSeparator);
    if (second) {
        while (IsSeparator(*second)) ++second;
        Append(dst, second, dstSize);
    }
    // The second part may bring the other kind of separator, so the joined text is unified in
    // place at the end.
    NormalizeSlashes(dst, dst, dstSize);
    return dst;
}

}  // namespace

char* JoinPath(char* dst, size_t dstSize, const char* first, const char* second) {
    return JoinInto(dst, dstSize, first, second, '\\');
}

// The directory keeps its trailing separator: "a/b/c.txt" gives "a/b/" and "c.txt". Without a
// separator the directory is empty and the whole path is the name.
void SplitPath(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize) {
    if (!path) path = "";
    const char* last = FindLastSeparator(path, SIZE_MAX);
    size_t dirLen = last ? static_cast<size_t>(last - path) + 1 : 0;
    if (dir && dirSize > 0) {
        // Cuts the directory to leave room for the terminator; the name still starts after the
        // full directory length.
        size_t n = dirLen < dirSize - 1 ? dirLen : dirSize - 1;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    Copy(name, path + dirLen, nameSize);
}

const char* FindFileName(const char* path) {
    if (!path) return "";
    const char* last = FindLastSeparator(path, SIZE_MAX);
    return last ? last + 1 : path;
}

const char* FindExtension(const char* path, int skipDot) {
    if (!path) return "";
    // Looking only in the file name keeps dots in directories out: "a.b/c" has no extension, while
    // "x.tar.gz" yields ".gz", or "gz" when skipDot is 1.
    const char* name = FindFileName(path);
    const char* dot = std::strrchr(name, '.');
    // Points at the terminator, so callers get an empty string inside path and not null.
    if (!dot) return name + std::strlen(name);
    return skipDot == 1 ? dot + 1 : dot;
}

// Callers pass SIZE_MAX when the terminator alone should end the scan.
const char* FindLastSeparator(const char* s, size_t maxLen) {
    if (!s) return nullptr;
    const char* last = nullptr;
    for (size_t i = 0; i < maxLen && s[i]; ++i) {
        if (IsSeparator(s[i])) last = s + i;
    }
    return last;
}

void AddTrailingSeparator(char* path, size_t pathSize, char separator) {
    if (!path || pathSize < 2) return;
    if (!separator) {
        const char* first = FindAnyOf(path, "/\\", pathSize);
        separator = first ? *first : '\\';
    }
    size_t len = strnlen(path, pathSize);
    if (len > 0 && len < pathSize && IsSeparator(path[len - 1])) {
        // A trailing separator of the other kind is replaced in place.
        path[len - 1] = separator;
        return;
    }
    // A full buffer gives up its last character for the separator: "abc" in 4 bytes becomes "ab"
    // plus the separator.
    size_t at = len < pathSize - 2 ? len : pathSize - 2;
    path[at] = separator;
    path[at + 1] = '\0';
}

// Removes one separator at most, so a path that is just "/" becomes empty.
void RemoveTrailingSeparator(char* path) {
    if (!path) return;
    size_t len = std::strlen(path);
    if (len > 0 && IsSeparator(path[len - 1])) path[len - 1] = '\0';
}

const char* FindPlatformAppsDir(const char* path) {
    if (!path) return nullptr;
    const size_t len = sizeof(kAppsDir) - 1;
    for (const char* p = path; *p; ++p) {
        // The pattern includes its closing separator, so a path that ends at the directory name
        // does not match here. Case is ignored.
        if (platform::StartsWithNoCase(p, std::string_view(kAppsDir, len))) return p;
    }
    return nullptr;
}

const char* FindLastPlatformAppsDir(const char* path) {
    if (!path) return nullptr;
    const size_t len = sizeof(kAppsDir) - 2;  // without the trailing separator
    size_t pathLen = std::strlen(path);
    if (pathLen < len) return nullptr;
    // Walks from the last position where the pattern fits down to 0. Testing before the decrement
    // lets index 0 be visited without the unsigned counter wrapping: a 20-character path starts at
    // 5, as the pattern has 15 characters.
    for (size_t i = pathLen - len + 1; i-- > 0;) {
        if (platform::StartsWithNoCase(path + i, std::string_view(kAppsDir, len))) return path + i;
    }
    return nullptr;
}

bool DigestToHex(const uint8_t digest[16], char out[33]) {
    for (int i = 0; i < 16; ++i) {
        // High half first: byte 0x4F becomes '4' then 'F'.
        out[2 * i] = kHexDigits[digest[i] >> 4];
        out[2 * i + 1] = kHexDigits[digest[i] & 15];
    }
    out[32] = '\0';
    return true;
}

uint8_t* HexToDigest(uint8_t digest[16], const char hex[32]) {
    // A shorter text reads as if padded with zeros: nothing past its NUL is read.
    int nibbles[32] = {};
    for (int i = 0; i < 32 && hex[i]; ++i) nibbles[i] = HexValue(static_cast<unsigned char>(hex[i]));
    // Each pair forms one byte, so "A5" gives 10 * 16 + 5 = 165.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
    return digest;
}

std::string UrlEscape(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        // Without the unsigned conversion, bytes above 127 could be negative and index kHex out of
        // range.
        const unsigned char c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += byte;
        } else {
            out += '%';
            // A space becomes "%20". Slashes are escaped too, so this suits a single component and
            // not a whole URL.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace Quillmar::String

namespace Quillmar::Path {

std::string Join(const std::string& first, const std::string& second) {
    // Room for both parts, the separator between them and the terminator: nothing is cut.
    std::string joined(first.size() + second.size() + 2, '\0');
    String::JoinInto(joined.data(), joined.size(), first.c_str(), second.c_str(), '/');
    // Drops the unused tail, since skipped separators leave the text shorter than the buffer; "a"
    // and "/b" use 3 of their 5 bytes.
    joined.resize(std::strlen(joined.c_str()));
    return joined;
}

}  // namespace Quillmar::Path
