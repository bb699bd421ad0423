// Helpers shared by the file API's sources: the thread's error state as the file layer reports into it.
#pragma once

#include <cstdint>

#include "base/File.h"

namespace Quillmar::File::detail {

constexpr int32_t kErrorCategory = 1;

void StoreCode(int32_t code);
void StoreOsError(uint32_t osError);
// Stores code and adds an error record of the file layer's category with the formatted text.
void Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Zero-filled block from the base library's allocator; FreeBlock returns it.
void* AllocateZeroed(uint64_t size);
void FreeBlock(void* block);

}  // namespace Quillmar::File::detail

namespace Quillmar::File::detail {

// The process-wide registry of open records, reported at shutdown.
bool RegisterOpen(StreamRecord* file);
bool UnregisterOpen(StreamRecord* file);
// Writes one "Leaked" line per record still open to the debug output; true when none is open.
bool ReportLeaks();
void EndRegistry();

}  // namespace Quillmar::File::detail

namespace Quillmar::File::detail {

// The calling thread's last stored code and newest error text, as the layer left them.
int32_t CurrentCode();
uint32_t CurrentOsError();
const char* CurrentText();

}  // namespace Quillmar::File::detail
