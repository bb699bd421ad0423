// The certificate-table reader over hostile program files (PE tables and appended signature tables),
// and Base64 over what it found.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateTable.h"

// Reads the whole input as a program file, then checks that each entry found lies within the input
// and encodes to exactly the expected Base64 length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream log;
    Bootstrapper::CertificateTableReader reader(&log);
    reader.ReadFromStream(in);
    for (const Bootstrapper::CertificateEntry& entry : reader.m_entries) {
        if (entry.data.size() != entry.size || entry.fileOffset + entry.size > size) __builtin_trap();
        // Four characters for each started group of three bytes, so 4 bytes need 8. No room is
        // left for a terminator.
        std::vector<char> text(4 * ((entry.data.size() + 2) / 3));
        uint32_t length = static_cast<uint32_t>(text.size());
        // The length goes in as the capacity and must come back unchanged.
        if (!Bootstrapper::Base64Encode(text.data(), &length,
                                        reinterpret_cast<const uint8_t*>(entry.data.data()), entry.size) ||
            length != text.size())
            __builtin_trap();
    }
    return 0;
}
