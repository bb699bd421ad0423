// The reader of a folder's access list, which comes from the file system: whatever the bytes, a writer it
// names is a named user other than root and the trusted one, or a named group other than root's; only whole
// lists are read as lists; and nothing is read beyond the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/folder_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the trusted user; the rest is the list, as an exact copy so that a read
    // past its end is seen.
    const uint32_t trusted =
        data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    const std::vector<uint8_t> list(data + 4, data + size);
    platform::AccessListWriter writer;
    const platform::AccessListVerdict verdict =
        platform::FindAccessListWriter(list.data(), list.size(), trusted, &writer);
    if (verdict == platform::ACCESS_LIST_OTHER_WRITER &&
        (writer.id == 0 || (!writer.group && writer.id == trusted)))
        std::abort();
    if (verdict != platform::ACCESS_LIST_UNREADABLE && !list.empty() && (list.size() - 4) % 8 != 0)
        std::abort();
    return 0;
}
