// Tag queries over a fixed tag set of inclusion and exclusion groups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cavo/contract.h"
#include "cavo/psvreaderwriter.h"
#include "cavo/tags.h"

namespace {

// Builds one tag set over 13 entries, on the first input only, then parses each input as a query
// against it and evaluates those that parse.
struct Fixture {
    cavo::TagSet set;
    Fixture() {
        cavo::PSVHeader header;
        header.ParseLine("## tag-group-os = Windows OSX");
        header.ParseLine("## tag-group-lang = enUS deDE frFR");
        header.ParseLine("## tag-exgroup-opt = Volatile Debug");
        header.ParseLine("## num-entries = 13");
        set.InitFromHeader(header);
        for (uint32_t i = 0; i < 13; ++i) {
            for (uint32_t id = 0; id < set.GetNumTags(); ++id) {
                // Shifts the pattern by tag id, so neighbouring tags differ: id 0 gets entries 0,
                // 3, 6, 9, 12 and id 1 gets 2, 5, 8, 11.
                if ((i + id) % 3 == 0) set.GetTag(id).SetEntry(i);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char*>(data), size);
    cavo::TagQuery query;
    if (fixture.set.ParseQuery(text.c_str(), query)) {
        // One bit per entry: 13 entries fit in 2 bytes, and more than 16 would need a larger
        // buffer.
        uint8_t result[2];
        fixture.set.EvaluateQuery(query, result, fixture.set.GetNumEntries());
    }
    return 0;
}
