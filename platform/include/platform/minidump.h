// The crash's memory dump, in the standard minidump layout (little-endian; header "MDMP", version
// 0xA793, a stream directory): system information, every thread with its registers and stack, the mapped
// ELF files with their build-ids, the memory around the registers, the exception, a text of the caller's
// and the process's memory map and status.
//
// The dump is written from inside the crash handler the way a crashing process can: a helper process
// that shares the address space is started at the crash, stops the other threads with ptrace, reads
// their registers, writes the file with write(2) from buffers reserved by PrepareMinidump and ends,
// while the crashing thread waits for it. Nothing is allocated and only async-signal-safe system calls
// are made once the crash has begun.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash {

struct CrashEvent;

constexpr int kMaxDumpThreads = 512;
constexpr int kMaxLackingListed = 64;

// Reserves the helper's stack and the dump's buffers and notes the system's description. Once, at
// set-up; false when the memory could not be had (no dump is then written).
bool PrepareMinidump();

struct MinidumpResult {
    bool m_written = false;                      // the file was created and written whole
    int m_threads = 0;                           // threads in the dump, the crashing one included
    int m_lackingCount = 0;                      // threads of the process that the dump lacks
    uint32_t m_lacking[kMaxLackingListed] = {};  // the first of them
    int m_lackingError = 0;                      // why: the errno of the first refused stop
};

// Signal-safe. Creates name in directory (a new file, never through a link; readable by its owner only)
// and writes the dump of the crash of event into it, with userText (userTextSize bytes, its NUL
// included) as the 0x1000 stream. False when the file could not be created or written.
bool WriteMinidump(int directory, const char* name, const CrashEvent* event, const char* userText,
                   size_t userTextSize, MinidumpResult* result);

}  // namespace platform::crash
