// The file-version note of an ELF executable, read from hostile section tables and notes.
#include <cstddef>
#include <cstdint>

#include "platform/fileversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t parts[4] = {};
    platform::ReadVersionNoteFromBytes(data, size, parts);
    return 0;
}
