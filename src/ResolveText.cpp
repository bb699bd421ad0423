/*
 * Strips the braces from a key and follows the resource map until an entry is plain text, which is
 * returned, or a key has no entry, which goes to the string table.
 */
#include "ResolveText.h"

#include "Settings.h"
#include "StringTable.h"

namespace Bootstrapper {

std::string ResolveText(Settings& settings, const std::string& in) {
    std::string text = in;
    for (int depth = 0;; ++depth) {
        // A bare "{}" has no key inside and counts as plain text.
        if (text.size() <= 2 || text.front() != '{' || text.back() != '}') return text;
        std::string key = text.substr(1, text.size() - 2);
        if (depth == kMaxResourceMapDepth || !settings.RemapResourceId(key)) return LookupString(key);
        text = key;
    }
}

std::string ResolveText(const std::string& in) { return ResolveText(GetSettings(), in); }

}  // namespace Bootstrapper
