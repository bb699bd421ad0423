// The four-part file version of an executable. Our ELF executables carry it in a note (name
// "Quillmar", type 1, four little-endian 32-bit numbers) that cmake/VornVersionNote.cmake adds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr char kVersionNoteName[] = "Quillmar";
constexpr uint32_t kVersionNoteType = 1;

// parts = major, minor, build part, revision part; false (parts untouched) when the file is not an
// ELF file with the note.
bool ReadVersionNote(const char* path, int32_t parts[4]);
// The same over a file's bytes in memory.
bool ReadVersionNoteFromBytes(const void* data, size_t size, int32_t parts[4]);

}  // namespace platform
