// Error reports and memory blocks of the file API, through the base library's error state and allocator.
#include <cstdarg>
#include <cstdio>

#include "FileInternal.h"
#include "base/Error.h"
#include "base/Memory.h"

namespace Quillmar::File::detail {

void Fail(int32_t code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Error::StoreCode(code);
    Error::SetError(code, text, Error::CATEGORY_FILE);
}

void* AllocateZeroed(uint64_t size) { return Memory::AllocateEx(size, Memory::FLAG_ZERO, ""); }
void FreeBlock(void* block) { Memory::Free(block); }

}  // namespace Quillmar::File::detail
