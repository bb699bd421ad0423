// The file phase's set of names fetched ahead, driven by lines of the input ("a" adds the rest of the
// line, "r" removes a name added before, anything else asks): every answer is what a plain list of the
// names gives, where a name meets one held when it is the same path in any case, or one lies inside
// the other by whole components.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cavo/containerlessupdate_worklist.h"
#include "platform/ascii.h"

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    return platform::LowerAscii(std::string(a)) == platform::LowerAscii(std::string(b));
}

// Whether inner is outer or lies inside it.
bool Within(std::string_view inner, std::string_view outer) {
    return inner.size() >= outer.size() && SameNoCase(inner.substr(0, outer.size()), outer) &&
           (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool Meets(const std::vector<std::string>& held, const std::string& name) {
    for (const std::string& h : held)
        if (Within(name, h) || Within(h, name)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    cavo::EntryNameSet set;
    std::vector<std::string> held;
    for (size_t at = 0; at < input.size();) {
        size_t stop = input.find('\n', at);
        if (stop == std::string_view::npos) stop = input.size();
        const char op = input[at];
        const std::string name(input.substr(at + 1, stop - at - (stop > at ? 1 : 0)));
        at = stop + 1;
        if (op == 'a') {
            set.Add(name);
            held.push_back(name);
        } else if (op == 'r') {
            for (auto h = held.begin(); h != held.end(); ++h) {
                if (!SameNoCase(*h, name)) continue;
                set.Remove(name);
                held.erase(h);
                break;
            }
        }
        if (set.Meets(name) != Meets(held, name)) {
            std::fprintf(stderr, "'%s' against %zu names held: another answer\n", name.c_str(), held.size());
            std::abort();
        }
    }
    return 0;
}
