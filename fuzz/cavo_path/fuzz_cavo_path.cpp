// Tree paths and native path combining over names taken from manifests and listings: the text form of a
// parsed path parses back to the same path, and a combined path never leaves its base. The work list's
// check of a manifest's names: a name it accepts leads strictly below the folder it is combined with, and
// whole components decide, so that accepted names joined stay accepted and a refused one stays refused
// with more after it.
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

    const auto confined = [](const std::string& name) {
        return cavo::Path::IsConfinedName(name.data(), name.size());
    };
    const bool accepted = confined(input);
    if (accepted) {
        if (input.find('\0') != std::string::npos) Fail("a name holding a NUL is accepted", text);
        if (cavo::PathOps::Combine(out, kBase, input.c_str()) != nullptr &&
            (std::strncmp(out, "/base/dir/", 10) != 0 || std::strlen(out) <= 10))
            Fail("an accepted name does not lead below its folder", text);
        if (!confined(input + "/" + input) || !confined(input + "\\" + input))
            Fail("accepted names joined are refused", text);
    } else if (confined(input + "/x")) {
        Fail("a refused name is accepted with more after it", text);
    }
    for (const char* tail : {"/", "\\", "/.", "/..", "//x"})
        if (confined(input + tail)) Fail("a name with an empty, \".\" or \"..\" component is accepted", text);
    return 0;
}
