/*
 * Finds a four-number version in the note sections of a little-endian ELF image, on disk or in
 * memory. Each entry point wraps its source in a ReadFunction for FindVersionNote, which checks
 * the identification bytes and picks the 32-bit or 64-bit layout. ReadSections then walks the
 * section table and hands the note bytes to FindInNotes. Offsets and sizes come from the image, so
 * they are checked against its size before use. The caller's parts change only on success.
 */
#include "platform/fileversion.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"
#include "platform/confined_folder.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// Section tables and notes larger than this are not ours.
constexpr uint64_t kMaxSectionCount = 65535;
constexpr uint64_t kMaxNoteBytes = 1 << 20;

// Looks through one note section's bytes for the version note.
bool FindInNotes(const std::string& notes, int32_t parts[4]) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(notes.data());
    size_t position = 0;
    // A note starts with 12 bytes: name size, descriptor size and type. position never passes the
    // end, so the subtraction cannot wrap.
    while (notes.size() - position >= 12) {
        uint64_t nameSize = detail::LoadLe32(p + position), descSize = detail::LoadLe32(p + position + 4);
        uint32_t type = detail::LoadLe32(p + position + 8);
        // Name and descriptor are padded to four bytes, so a size of 5 takes 8. In 64 bits a size
        // near the 32-bit limit does not wrap to 0.
        uint64_t nameSpace = (nameSize + 3) & ~uint64_t(3), descSpace = (descSize + 3) & ~uint64_t(3);
        // A note that claims more than the section holds ends the search, as the start of the next
        // one is unknown.
        if (nameSpace + descSpace > notes.size() - position - 12) return false;
        const char* name = notes.data() + position + 12;
        const unsigned char* desc = p + position + 12 + nameSpace;
        // The sizes are compared before the bytes, which keeps memcmp within the name.
        if (type == kVersionNoteType && nameSize == sizeof kVersionNoteName &&
            std::memcmp(name, kVersionNoteName, sizeof kVersionNoteName) == 0 && descSize == 16) {
            for (int i = 0; i < 4; ++i) parts[i] = static_cast<int32_t>(detail::LoadLe32(desc + 4 * i));
            return true;
        }
        position += 12 + nameSpace + descSpace;
    }
    return false;
}

// Reads exactly size bytes at offset of the file.
using ReadFunction = std::function<bool(void* buffer, size_t size, uint64_t offset)>;

template <typename Ehdr, typename Shdr>
bool ReadSections(const ReadFunction& readAt, uint64_t fileSize, int32_t parts[4]) {
    Ehdr header;
    if (!readAt(&header, sizeof header, 0)) return false;
    // The table is read straight into an array of Shdr, so the file's entry size must equal the
    // structure's.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxSectionCount)
        return false;
    uint64_t tableSize = uint64_t(header.e_shnum) * sizeof(Shdr);
    // Subtracting after the first test avoids e_shoff + tableSize, which could wrap for a huge
    // offset.
    if (header.e_shoff > fileSize || tableSize > fileSize - header.e_shoff) return false;
    std::vector<Shdr> sections(header.e_shnum);
    if (!readAt(sections.data(), tableSize, header.e_shoff)) return false;
    for (const Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE || section.sh_size > kMaxNoteBytes) continue;
        // A section reaching beyond the file is skipped and later ones are still tried, whereas a
        // failed read below ends the search.
        if (section.sh_offset > fileSize || section.sh_size > fileSize - section.sh_offset) continue;
        std::string notes(section.sh_size, '\0');
        if (!readAt(notes.data(), notes.size(), section.sh_offset)) return false;
        if (FindInNotes(notes, parts)) return true;
    }
    return false;
}

bool FindVersionNote(const ReadFunction& readAt, uint64_t fileSize, int32_t parts[4]) {
    unsigned char ident[EI_NIDENT];
    if (fileSize < sizeof ident || !readAt(ident, sizeof ident, 0)) return false;
    // Header fields are used as they lie in memory, so big-endian images are refused.
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return false;
    // Filled first in place of parts, so a failed search leaves the caller's array untouched.
    int32_t found[4];
    bool ok = false;
    if (ident[EI_CLASS] == ELFCLASS64 && fileSize >= sizeof(Elf64_Ehdr))
        ok = ReadSections<Elf64_Ehdr, Elf64_Shdr>(readAt, fileSize, found);
    else if (ident[EI_CLASS] == ELFCLASS32 && fileSize >= sizeof(Elf32_Ehdr))
        ok = ReadSections<Elf32_Ehdr, Elf32_Shdr>(readAt, fileSize, found);
    if (ok) std::memcpy(parts, found, sizeof found);
    return ok;
}

}  // namespace

bool ReadVersionNote(const char* path, int32_t parts[4]) {
    // A FIFO or a device is refused at once, never waited on.
    UniqueFd owned(OpenFile(path, O_RDONLY, 0));
    if (!owned) return false;
    const int fd = owned.Get();
    struct stat info;
    // Only a regular file has an st_size that can serve as the limit for the offset checks.
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
           FindVersionNote([fd](void* buffer, size_t size,
                                uint64_t offset) { return detail::ReadFullyAt(fd, buffer, size, offset); },
                           static_cast<uint64_t>(info.st_size), parts);
}

bool ReadVersionNoteFromBytes(const void* data, size_t size, int32_t parts[4]) {
    const char* bytes = static_cast<const char*>(data);
    return FindVersionNote(
        [bytes, size](void* buffer, size_t count, uint64_t offset) {
            // Testing offset first keeps size - offset from wrapping. With size 100 and offset 90,
            // a count of 20 exceeds the remaining 10 and is refused.
            if (offset > size || count > size - offset) return false;
            std::memcpy(buffer, bytes + offset, count);
            return true;
        },
        size, parts);
}

}  // namespace platform
