// Helpers shared by the file API's sources: error reports of the file layer and its memory blocks.
#pragma once

#include <cstdint>

#include "base/File.h"

namespace Quillmar::File::detail {

// Stores code and adds an error record of the file layer's category with the formatted text.
void Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Zero-filled block from the base library's allocator; FreeBlock returns it.
void* AllocateZeroed(uint64_t size);
void FreeBlock(void* block);

}  // namespace Quillmar::File::detail
