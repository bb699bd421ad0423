/*
 * Walks the text of a maps listing and, for each line that begins an ELF file, works out where the
 * image lies in memory, its build-id and whether it was loaded to run. ForEachModule drives this:
 * NextMapping yields one parsed line, ReadImage follows the ELF headers through the caller's
 * reader, and FindBuildId searches the notes. ReadFileInto, ProcPath and ListTasks fetch text and
 * thread ids from /proc through RawSyscall. No state is kept between calls, and the paths handed
 * out point into the listing, which must outlive them.
 */
#include "process_maps.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "raw_syscall.h"

namespace platform::crash::maps {

namespace {

// Both limits size stack arrays in ReadImage: 64 program headers of 56 bytes take 3584 bytes, the
// notes 4096. Raising them costs stack, which may be short in a signal handler. Headers past the
// 64th are ignored.
constexpr int kMaxProgramHeaders = 64;
constexpr size_t kMaxNotes = 4096;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A run of hexadecimal digits at p; false when there is none.
bool Hex(const char** p, const char* end, uint64_t* out) {
    uint64_t value = 0;
    const char* q = *p;
    for (; q < end && HexDigit(*q) >= 0; ++q) value = value << 4 | static_cast<uint64_t>(HexDigit(*q));
    if (q == *p) return false;
    *p = q;
    *out = value;
    return true;
}

bool Decimal(const char** p, const char* end, uint64_t* out) {
    uint64_t value = 0;
    const char* q = *p;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) value = value * 10 + static_cast<uint64_t>(*q - '0');
    if (q == *p) return false;
    *p = q;
    *out = value;
    return true;
}

bool Expect(const char** p, const char* end, char c) {
    if (*p >= end || **p != c) return false;
    ++*p;
    return true;
}

void SkipBlanks(const char** p, const char* end) {
    while (*p < end && (**p == ' ' || **p == '\t')) ++*p;
}

// Takes the fields in the order of "00400000-0040b000 r-xp 00001000 08:01 1234 /bin/x". out is
// filled along the way, so after false it may hold part of a line. The path is the whole rest of
// the line, blanks inside it included.
bool ParseLine(const char* p, const char* end, Mapping* out) {
    uint64_t major = 0, minor = 0;
    // Four permission characters must be there before p[0] to p[2] are read; the fourth, private
    // or shared, is skipped unread.
    if (!Hex(&p, end, &out->start) || !Expect(&p, end, '-') || !Hex(&p, end, &out->end) ||
        !Expect(&p, end, ' ') || end - p < 4)
        return false;
    out->readable = p[0] == 'r';
    out->writable = p[1] == 'w';
    out->executable = p[2] == 'x';
    p += 4;
    SkipBlanks(&p, end);
    if (!Hex(&p, end, &out->offset)) return false;
    SkipBlanks(&p, end);
    if (!Hex(&p, end, &major) || !Expect(&p, end, ':') || !Hex(&p, end, &minor)) return false;
    SkipBlanks(&p, end);
    if (!Decimal(&p, end, &out->inode)) return false;
    SkipBlanks(&p, end);
    out->device = DeviceNumber(major, minor);
    out->path = p;
    out->pathLength = static_cast<uint32_t>(end - p);
    return out->end > out->start;
}

struct NoteHeader {
    uint32_t nameSize;
    uint32_t descSize;
    uint32_t type;
};

// The GNU build-id among the notes of one segment.
void FindBuildId(const uint8_t* notes, size_t size, Module* out) {
    size_t at = 0;
    while (at + sizeof(NoteHeader) <= size) {
        NoteHeader header;
        std::memcpy(&header, notes + at, sizeof header);
        const size_t name = at + sizeof header;
        // Name and description are each padded to 4 bytes: for a note at 0 with a 4-byte name and
        // a 20-byte description, name is 12, desc 16 and next 36.
        const size_t desc = name + ((static_cast<size_t>(header.nameSize) + 3) & ~size_t(3));
        const size_t next = desc + ((static_cast<size_t>(header.descSize) + 3) & ~size_t(3));
        // A note reaching past size, as the last may when ReadImage cuts a segment at kMaxNotes,
        // ends the search before its bytes are touched.
        if (next > size || next <= at) return;
        // The 4 counts the NUL of "GNU". A description larger than buildId is passed over, not
        // cut.
        if (header.type == NT_GNU_BUILD_ID && header.nameSize == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0 && header.descSize <= sizeof out->buildId) {
            std::memcpy(out->buildId, notes + desc, header.descSize);
            out->buildIdSize = header.descSize;
            return;
        }
        at = next;
    }
}

// The loaded extent and the notes of the ELF image whose first page is mapped at start.
bool ReadImage(uint64_t start, MemoryReader read, Module* out) {
    Elf64_Ehdr header;
    if (!read(start, &header, sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0)
        return false;
    Elf64_Phdr segments[kMaxProgramHeaders];
    const int count = header.e_phnum < kMaxProgramHeaders ? header.e_phnum : kMaxProgramHeaders;
    if (!read(start + header.e_phoff, segments, sizeof(Elf64_Phdr) * static_cast<size_t>(count)))
        return false;
    // These starting values make an image without PT_LOAD segments fail the high <= low test.
    uint64_t low = ~0ull, high = 0;
    for (int i = 0; i < count; ++i) {
        if (segments[i].p_type != PT_LOAD) continue;
        if (segments[i].p_vaddr < low) low = segments[i].p_vaddr;
        if (segments[i].p_vaddr + segments[i].p_memsz > high)
            high = segments[i].p_vaddr + segments[i].p_memsz;
    }
    if (high <= low) return false;
    // The first page of the file is where the lowest segment's page begins.
    out->bias = start - (low & ~uint64_t(0xfff));
    // A lowest p_vaddr of 0x400000 mapped at 0x400000 gives bias 0; a lowest p_vaddr of 0 gives a
    // bias equal to start.
    out->base = out->bias + low;
    out->size = high - low;
    // ForEachModule reuses one Module, so the last image's size must go; the loop below also takes
    // 0 as not found yet. An image without a build-id still succeeds.
    out->buildIdSize = 0;
    uint8_t notes[kMaxNotes];
    for (int i = 0; i < count && out->buildIdSize == 0; ++i) {
        if (segments[i].p_type != PT_NOTE) continue;
        const size_t size = segments[i].p_memsz < sizeof notes ? segments[i].p_memsz : sizeof notes;
        if (read(out->bias + segments[i].p_vaddr, notes, size)) FindBuildId(notes, size, out);
    }
    return true;
}

}  // namespace

bool NextMapping(const char** cursor, const char* end, Mapping* out) {
    while (*cursor < end) {
        const char* line = *cursor;
        const char* stop = line;
        while (stop < end && *stop != '\n') ++stop;
        *cursor = stop < end ? stop + 1 : end;
        if (ParseLine(line, stop, out)) return true;
    }
    return false;
}

size_t ReadFileInto(const char* path, char* buffer, size_t size) {
    if (size == 0) return 0;
    const long fd = RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    size_t used = 0;
    if (fd >= 0) {
        // One read may return only part of a /proc file, so reading goes on until 0, an error or a
        // full buffer. What came before an error is kept.
        while (used + 1 < size) {
            const long n = RawSyscall(SYS_read, fd, reinterpret_cast<long>(buffer + used),
                                      static_cast<long>(size - 1 - used));
            if (n == -EINTR) continue;
            if (n <= 0) break;
            used += static_cast<size_t>(n);
        }
        RawSyscall(SYS_close, fd);
    }
    buffer[used] = 0;
    return used;
}

// Device 08:01 becomes 8 << 12 | 1 = 0x8001.
uint32_t DeviceNumber(uint64_t major, uint64_t minor) { return static_cast<uint32_t>(major << 12 | minor); }

uint32_t DeviceNumberOf(uint64_t device) { return DeviceNumber(major(device), minor(device)); }

void ProcPath(char* out, int pid, const char* name) {
    char digits[16];
    int n = 0;
    unsigned value = static_cast<unsigned>(pid);
    // Digits come out last first, 42 as '2' then '4', and are copied in reverse below; the do loop
    // gives 0 its one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 15);
    size_t at = 0;
    for (const char* p = "/proc/"; *p; ++p) out[at++] = *p;
    while (n > 0) out[at++] = digits[--n];
    out[at++] = '/';
    for (const char* p = name; *p && at + 1 < 64; ++p) out[at++] = *p;
    out[at] = 0;
}

int ListTasks(int pid, uint32_t* ids, int maxIds) {
    char path[64];
    ProcPath(path, pid, "task");
    const long fd =
        RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    // Aligned because the entries are read in place as dirent64, which begins with 64-bit fields.
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = RawSyscall(SYS_getdents64, fd, reinterpret_cast<long>(buffer), sizeof buffer);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            // Advanced before the name is looked at, so the continue for "." and ".." still moves
            // on.
            offset += entry->d_reclen;
            uint32_t id = 0;
            const char* p = entry->d_name;
            if (*p < '0' || *p > '9') continue;
            for (; *p >= '0' && *p <= '9'; ++p) id = id * 10 + static_cast<uint32_t>(*p - '0');
            if (count < maxIds) ids[count++] = id;
        }
    }
    RawSyscall(SYS_close, fd);
    return count;
}

void ForEachModule(const char* text, size_t size, MemoryReader read, bool (*visit)(const Module&, void*),
                   void* context) {
    const char* cursor = text;
    const char* end = text + size;
    Mapping mapping;
    Module module;
    while (NextMapping(&cursor, end, &mapping)) {
        if (mapping.offset != 0 || mapping.pathLength == 0 || mapping.path[0] != '/' || !mapping.readable)
            continue;
        if (!ReadImage(mapping.start, read, &module)) continue;
        // Loaded, not only mapped to be read: code of the same file follows within its extent.
        bool runs = mapping.executable;
        // The look-ahead has its own cursor, so the outer loop still visits the lines it passes.
        const char* ahead = cursor;
        maps::Mapping next;
        while (!runs && NextMapping(&ahead, end, &next) && next.start < module.base + module.size)
            runs = next.executable && next.inode == mapping.inode && next.device == mapping.device;
        if (!runs) continue;
        module.inode = mapping.inode;
        module.device = mapping.device;
        module.path = mapping.path;
        module.pathLength = mapping.pathLength;
        // module is overwritten by the next image, so visit must copy whatever it wants to keep.
        if (!visit(module, context)) return;
    }
}

}  // namespace platform::crash::maps
