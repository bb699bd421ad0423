// The archive library's failure records and debug lines: the text formatted into the buffer size the
// error chain's readers expect, recorded in the archive category on the calling thread, or written to the
// debug output.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/Debug.h"
#include "base/Error.h"
#include "base/String.h"

namespace System_Grevo {

__attribute__((format(printf, 2, 3))) inline void SetArchiveError(int32_t code, const char* format, ...) {
    char text[Quillmar::String::kPrintfBufferSize];
    va_list args;
    va_start(args, format);
    Quillmar::String::VPrintf(text, sizeof(text), format, args);
    va_end(args);
    Quillmar::Error::SetError(code, text, Quillmar::Error::CATEGORY_ARCHIVE);
}

__attribute__((format(printf, 1, 2))) inline void ArchiveDebugLine(const char* format, ...) {
    char text[Quillmar::String::kPrintfBufferSize];
    va_list args;
    va_start(args, format);
    Quillmar::String::VPrintf(text, sizeof(text), format, args);
    va_end(args);
    Quillmar::Debug::OutputText(text);
}

}  // namespace System_Grevo
