// A process's memory map as the kernel lists it (/proc/PID/maps) and the ELF files mapped in it, read
// and parsed into buffers reserved beforehand: the crash reporter uses these inside a signal handler, so
// nothing here allocates and every call is a plain system call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash::maps {

struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint64_t inode;
    uint32_t device;  // major << 12 | minor, as the kernel prints them
    bool readable;
    bool writable;
    bool executable;
    const char* path;  // into the parsed text, not terminated; empty for anonymous memory
    uint32_t pathLength;
};

// Parses the line at *cursor and moves past it; false at the end of the text. A line that does not
// parse is skipped.
bool NextMapping(const char** cursor, const char* end, Mapping* out);

// The device as Mapping::device holds it: from the numbers of a maps line, and from a stat's st_dev.
uint32_t DeviceNumber(uint64_t major, uint64_t minor);
uint32_t DeviceNumberOf(uint64_t device);

// Reads the file at path whole into buffer (at most size - 1 bytes, then a NUL); returns the length, 0
// when it cannot be read.
size_t ReadFileInto(const char* path, char* buffer, size_t size);

// "/proc/PID/NAME" into out (64 bytes).
void ProcPath(char* out, int pid, const char* name);

// The kernel ids of the threads of process pid, at most maxIds of them; returns the count.
int ListTasks(int pid, uint32_t* ids, int maxIds);

// Fault-safe memory read: false, with nothing promised about out, when any byte cannot be read.
using MemoryReader = bool (*)(uint64_t address, void* out, size_t size);

struct Module {
    uint64_t base;  // where its lowest loaded segment lies
    uint64_t size;  // its loaded segments' extent
    uint64_t bias;  // added to an address of the file's own numbering gives the address in memory
    uint64_t inode;
    uint32_t device;
    const char* path;  // into the parsed text, not terminated
    uint32_t pathLength;
    uint8_t buildId[64];
    uint32_t buildIdSize;
};

// Calls visit for each ELF file of the map (the file mapped from offset 0 whose first bytes in memory
// are an ELF header), in address order, until it answers false; the headers and notes are read from
// memory through read.
void ForEachModule(const char* text, size_t size, MemoryReader read, bool (*visit)(const Module&, void*),
                   void* context);

}  // namespace platform::crash::maps
