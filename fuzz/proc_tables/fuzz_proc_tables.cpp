// The readers of the kernel's process and socket tables that the Agent check relies on: a row of the
// TCP tables, the uids of a status text and the parent of a stat text. Whatever the text, a row
// read has addresses of 8 or 32 hex digits of the same kind, and nothing is read beyond the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/socket_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read past the end is seen.
    std::vector<char> text(data, data + size);
    platform::TcpTableRow row;
    if (platform::ParseTcpTableRow(text.data(), text.size(), &row)) {
        const size_t local = std::strlen(row.localAddress), remote = std::strlen(row.remoteAddress);
        if ((local != 8 && local != 32) || local != remote) std::abort();
    }
    uint32_t real = 0, effective = 0;
    platform::ParseStatusUids(text.data(), text.size(), &real, &effective);
    int32_t parent = 0;
    if (platform::ParseStatParentPid(text.data(), text.size(), &parent) && parent < 0) std::abort();
    return 0;
}
