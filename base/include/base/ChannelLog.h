// The printf-style channel file log: formatted text written to named files on numbered channels,
// with a header per run, a UTC time stamp per write and a background thread that closes idle files.
// All state is owned by the module and guarded by its one lock; Printf holds it for a whole write.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Quillmar::Log {

// Returns a header text allocated with malloc; the log frees it with free.
using HeaderFunction = char* (*)();

// One record per channel. Zero or null fields take the value of channel 0's record.
struct ChannelSettings {
    const char* m_openMode;      // fopen mode; "a" in channel 0
    HeaderFunction m_header;     // written the first time a file slot is used in the run
    HeaderFunction m_dayHeader;  // written when a slot that wrote its header opens a new file
    bool m_disabled;
    bool m_noTimestamp;
    uint32_t m_maxOpenMs;  // longest time a file stays open
    uint32_t m_maxIdleMs;  // longest time a file stays open without a write
    char* m_directory;     // owned (malloc); folder for relative names, '/' separators
};

constexpr int kFileSlotCount = 16;
constexpr int kReservedChannel = 4;  // for a text callback this program never installs: dropped

struct FileSlot {
    std::string m_name;  // the name the caller used; empty for a free slot
    std::string m_path;  // the resolved path
    FILE* m_file = nullptr;
    int m_channel = 0;
    uint32_t m_openTimeMs = 0;
    uint32_t m_lastUseMs = 0;
    bool m_headerWritten = false;
};

// The clocks the log reads: wall time in nanoseconds since 2000-01-01 UTC and monotonic milliseconds.
struct Clock {
    int64_t (*m_now)();
    uint32_t (*m_monotonicMs)();
};
// Replaces the clocks (tests); the defaults read the system's clocks.
void SetClock(const Clock& clock);

void Printf(int channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Enters the log's lock, starting the log on first use; false once the log is shut down.
bool AcquireLock(int channel);
void ReleaseLock();
bool IsEnabled(int channel);
// Called with the lock held.
void VPrintf(int channel, const char* fileName, const char* format, va_list args);
FILE* OpenChannelFile(int channel, const char* fileName);
void CloseIdleFiles(bool closeAll);
// The record of channel, created on demand; read and change it only with the lock held.
ChannelSettings* GetChannelSettings(int channel);
// The slots, for inspection with the lock held.
const FileSlot* GetFileSlots();
// Stops the flush thread and closes every file; later writes are dropped.
void Shutdown();

char* FormatStartHeader();
char* FormatDayHeader();

}  // namespace Quillmar::Log
