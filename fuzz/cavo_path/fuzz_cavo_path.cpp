// Tree paths and native path combining over names taken from manifests and listings: the text form of a
// parsed path parses back to the same path, and a combined path never leaves its base.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cavo/contract.h"
#include "cavo/path.h"
#include "cavo/pathops.h"

namespace {

void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: '%s'\n", what, text.c_str());
    std::abort();
}

bool SameComponents(const cavo::Path& a, const cavo::Path& b) {
    if (a.NumComponents() != b.NumComponents()) return false;
    for (uint32_t i = 0; i < a.NumComponents(); ++i) {
        if (a.ComponentLength(i) != b.ComponentLength(i) ||
            a.ComponentSeparator(i) != b.ComponentSeparator(i) ||
            std::memcmp(a.ComponentData(i), b.ComponentData(i), a.ComponentLength(i)) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string text = input.substr(0, input.find('\0'));

    cavo::Path path(text.c_str());
    const std::string printed = path.ToString();
    if (path.IsValid() && path.NumComponents() != 0 && path.ComponentLength(0) != 0) {
        if (!SameComponents(path, cavo::Path(printed.c_str()))) Fail("text form does not parse back", text);
    }
    cavo::Path joined = cavo::Path::Join(path, path);
    if (joined.IsValid()) joined.ToString();

    static const char kBase[] = "/base/dir";
    char out[cavo::PathOps::kMaxPath];
    if (cavo::PathOps::Combine(out, kBase, text.c_str()) != nullptr) {
        const std::string combined = out;
        if (combined.compare(0, sizeof(kBase) - 1, kBase) != 0 ||
            (combined.size() > sizeof(kBase) - 1 && combined[sizeof(kBase) - 1] != '/')) {
            Fail("combined path leaves its base", text);
        }
        if (combined.find("/../") != std::string::npos ||
            combined.compare(combined.size() >= 3 ? combined.size() - 3 : 0, 3, "/..") == 0) {
            Fail("combined path keeps a parent step", text);
        }
    }
    return 0;
}
