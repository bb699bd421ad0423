/*
 * Works on path text alone and does not ask the file system, so links play no part. A path is
 * rewritten in its own buffer, where '\' becomes '/' and the text can only shrink. Joining copies
 * the base into the caller's buffer, normalises it, appends the relative part and normalises again
 * from the joint on. The two passes differ in whether a leading ".." may stay. After a failure the
 * buffer may hold partly rewritten text.
 */
#include "cavo/pathops.h"

#include <cstring>

#include "cavo/log.h"

namespace cavo {
namespace PathOps {
namespace {

constexpr const char* kCategory = "PathOps";

// Removes count characters at position from the NUL-terminated text of length *length.
void Erase(char* text, size_t* length, size_t position, size_t count) {
    // The extra 1 moves the terminating NUL along; position + count must not exceed *length, or
    // the unsigned size wraps.
    std::memmove(text + position, text + position + count, *length - position - count + 1);
    *length -= count;
}

enum class ParentResult { kNone, kResolved, kKept, kFailed };

// Resolves the first ".." component against the component before it.
ParentResult ResolveFirstParent(char* path, size_t* length, bool allowLeadingParent) {
    size_t previousStart = 0;
    bool havePrevious = false;
    size_t start = path[0] == '/' ? 1 : 0;
    // start may equal *length, as for "/" alone; the component is then empty and the loop ends
    // below.
    while (start <= *length) {
        size_t end = start;
        while (end < *length && path[end] != '/') ++end;
        if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') {
            if (havePrevious) {
                // The component before, "/..", and the '/' after it.
                size_t count = end - previousStart;
                // In "a/b/../c" previousStart is 2 and end is 6, so 4 + 1 characters go and "a/c"
                // remains.
                if (end < *length) ++count;
                Erase(path, length, previousStart, count);
                return ParentResult::kResolved;
            }
            // Only a relative path can keep its leading ".."; in "/.." start is 1, which fails
            // even when the flag is set.
            if (allowLeadingParent && start == 0) return ParentResult::kKept;
            CAVO_LOG(LOG_ERROR, kCategory, ".. is the leading path component: %s", path);
            return ParentResult::kFailed;
        }
        if (end >= *length) break;
        if (end > start) {
            previousStart = start;
            havePrevious = true;
        }
        start = end + 1;
    }
    return ParentResult::kNone;
}

}  // namespace

char* Normalize(char* path, bool allowLeadingParent) {
    // Null comes back as null here, so a null result means failure only for a non-null path.
    if (path == nullptr || path[0] == '\0') return path;
    size_t length = std::strlen(path);
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '\\') path[i] = '/';
    }
    // One removal can expose another: "a/b/.." resolves to "a/", whose trailing '/' goes in the
    // next round.
    bool changed = true;
    while (changed) {
        changed = false;
        if (length > 1 && path[length - 1] == '/') {
            path[--length] = '\0';
            changed = true;
        }
        if (length > 2 && path[length - 2] == '/' && path[length - 1] == '.') {
            length -= 2;
            path[length] = '\0';
            changed = true;
        }
        for (size_t i = 0; i + 1 < length;) {
            if (path[i] == '/' && path[i + 1] == '/') {
                // i stays put after a removal, so "///" shrinks to a single '/'.
                Erase(path, &length, i, 1);
                changed = true;
            } else {
                ++i;
            }
        }
        for (size_t i = 0; i + 2 < length;) {
            if (path[i] == '/' && path[i + 1] == '.' && path[i + 2] == '/') {
                Erase(path, &length, i, 2);
                changed = true;
            } else {
                ++i;
            }
        }
        switch (ResolveFirstParent(path, &length, allowLeadingParent)) {
            case ParentResult::kFailed:
                return nullptr;
            case ParentResult::kResolved:
                changed = true;
                break;
            case ParentResult::kNone:
            case ParentResult::kKept:
                break;
        }
        if (length >= 2 && path[0] == '.' && path[1] == '/') {
            Erase(path, &length, 0, 2);
            changed = true;
        }
        if (length == 1 && path[0] == '.') {
            path[0] = '\0';
            break;
        }
        if (length == 2 && path[0] == '/' && path[1] == '.') {
            path[1] = '\0';
            break;
        }
    }
    return path;
}

char* Combine(char* out, const char* base, const char* relative) {
    if (out == nullptr) return nullptr;
    if (base == nullptr) base = "";
    if (relative == nullptr) relative = "";
    const size_t baseLength = std::strlen(base);
    const size_t relativeLength = std::strlen(relative);
    // Counts the NUL and, below, a separator: "/data" with "a/b" needs 5 + 1 + 3 + 1 = 10.
    // Normalising only shortens, so this bound holds throughout.
    size_t total = baseLength + 1 + relativeLength;
    if (baseLength != 0 && base[baseLength - 1] != '/') ++total;
    if (total > kMaxPath) {
        CAVO_LOG(LOG_ERROR, kCategory, "Maximum path length exceeded: %d > %d", total, kMaxPath);
        return nullptr;
    }
    // Tested before normalisation, hence both kinds of slash.
    if (relative[0] == '/' || relative[0] == '\\' ||
        (relativeLength > 2 && relative[1] == ':' && (relative[2] == '/' || relative[2] == '\\'))) {
        CAVO_LOG(LOG_ERROR, kCategory, "path is not absolute path: %s", relative);
        return nullptr;
    }
    std::memcpy(out, base, baseLength + 1);
    if (Normalize(out, true) == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "basepath normalization failed: %s", base);
        return nullptr;
    }
    if (relativeLength == 0) return out;
    size_t length = std::strlen(out);
    // For "/data" the joint is 5, the index of the added '/'. After an empty base or "/" no
    // separator is added, and the tail starts with the relative text itself.
    const size_t joint = length;
    if (length != 0 && !(length == 1 && out[0] == '/')) out[length++] = '/';
    std::memcpy(out + length, relative, relativeLength + 1);
    // From the joint on, the text is normalised as if it were absolute, so no ".." can climb past it.
    if (Normalize(out + joint, false) == nullptr) {
        CAVO_LOG(LOG_ERROR, kCategory, "path normalization failed: %s", out + joint);
        return nullptr;
    }
    // A relative "." leaves the tail as "/", giving "/data/", so that slash is cut here.
    length = std::strlen(out);
    // A lone "/" is the root and stays.
    if (length > 1 && out[length - 1] == '/') out[length - 1] = '\0';
    return out;
}

}  // namespace PathOps
}  // namespace cavo
