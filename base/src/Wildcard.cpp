#include "base/Wildcard.h"

#include "platform/ascii.h"

namespace Quillmar::String {
namespace {

bool SameChar(char a, char b) { return platform::LowerAscii(a) == platform::LowerAscii(b); }

}  // namespace

// Greedy matching with one resume point: on a mismatch after a '*', that star takes one more text
// character and the rest of the pattern is tried again. Only the latest star matters, because an
// earlier star can absorb whatever a later one would, so the result equals that of full backtracking.
bool MatchWildcard(const char* text, const char* pattern) {
    if (!text) text = "";
    if (!pattern) pattern = "";
    const char* t = text;
    const char* p = pattern;
    const char* starPattern = nullptr;  // pattern position just after the latest run of '*'
    const char* starText = nullptr;     // text position that run is tried from next

    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return true;
            starPattern = p;
            starText = t;
            continue;
        }
        if (*p == '\0' && *t == '\0') return true;
        bool matched = false;
        const char* next = p;
        if (*p != '\0' && *t != '\0') {
            if (*p == '?') {
                matched = true;
                next = p + 1;
            } else {
                char literal = *p;
                next = p + 1;
                if (literal == '\\' && p[1] != '\0') {
                    literal = p[1];
                    next = p + 2;
                }
                matched = SameChar(*t, literal);
            }
        }
        if (matched) {
            p = next;
            ++t;
            continue;
        }
        if (!starPattern || *starText == '\0') return false;
        p = starPattern;
        t = ++starText;
    }
}

}  // namespace Quillmar::String
