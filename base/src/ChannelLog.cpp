/*
 * Writes formatted messages to per-channel log files, kept in a fixed set of reusable slots. A
 * message takes the lock, which on first use also creates the state and a background thread, then
 * finds or opens its file, writes a header where one is due and adds the escaped text. The thread
 * closes files that were open or unused too long; the next message reopens them. Time limits, open
 * mode and headers that a channel leaves unset come from channel 0. One re-entrant lock guards the
 * shared state, and the slot and record helpers expect their caller to hold it.
 */
#include "base/ChannelLog.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/File.h"
#include "base/LogSink.h"
#include "base/Thread.h"
#include "base/Time.h"
#include "base/Using.h"
#include "platform/process.h"

namespace Quillmar::Log {
namespace {

constexpr int kDefaultChannels = 6;
constexpr uint32_t kFlushPassMs = 5000;
constexpr auto kFlushSleep = std::chrono::milliseconds(100);
constexpr uint32_t kFlushStackSize = 65536;
constexpr size_t kMaxExpandedPath = 1004;
constexpr size_t kMaxFolderPart = 512;
constexpr const char* kRule = "#-----------------------------------------------------------\n";

// Cut to 32 bits, the count wraps after about 49.7 days; code that uses it must subtract two
// readings, not compare them.
uint32_t SystemMonotonicMs() { return static_cast<uint32_t>(Time::MonotonicMilliseconds()); }

struct LogState {
    int32_t m_running = 0;  // 0 not started, 1 running, -1 shut down
    int64_t m_startTime = 0;
    FileSlot m_slots[kFileSlotCount];
    std::deque<ChannelSettings> m_channels;  // a deque, so records stay put as it grows
    Thread::ThreadRecord* m_flushThread = nullptr;
    // The _any variant is needed because std::condition_variable can't wait on a recursive mutex.
    std::condition_variable_any m_wake;
};

// The lock is re-entrant so that a header function or a folder creation may log again.
constinit std::recursive_mutex s_lock;
LogState* s_state = nullptr;
// Kept apart from s_state, which is null both before first use and after shutdown; without it a
// late message would start the log again.
bool s_shutDown = false;
Clock s_clock{&Time::Now, &SystemMonotonicMs};

struct Calendar {
    int year, month, day, hour, minute, second, tenThousandths;
};

// Keeps four decimals of the second: 123,456,789 ns becomes 1234.
Calendar CalendarOf(int64_t time) {
    Time::CalendarTime parts;
    Time::ToCalendar(&parts, time);
    return {parts.year,
            parts.month,
            parts.day,
            parts.hour,
            parts.minute,
            parts.second,
            parts.nanosecond / 100000};
}

std::string ComputerName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0 || !name[0]) return "<unknown>";
    // gethostname may leave a name that was cut without a terminator.
    name[sizeof name - 1] = '\0';
    return name;
}

// Uses malloc because the copies are released with std::free, header texts in WriteHeader and
// folders in Shutdown. Returns null when memory runs out.
char* Duplicate(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string ExecutableFolder() {
    const std::string folder = platform::OwnExecutablePath();
    if (folder.empty()) return "./";
    return folder.substr(0, folder.rfind('/') + 1);
}

ChannelSettings DefaultRecord() {
    ChannelSettings record{};
    record.m_openMode = "a";
    record.m_header = &FormatStartHeader;
    record.m_dayHeader = &FormatDayHeader;
    record.m_maxOpenMs = 30000;
    record.m_maxIdleMs = 15000;
    record.m_directory = Duplicate(ExecutableFolder());
    return record;
}

// The first call sets up channel 0 as the source of defaults and channels 1 to 4 as copies of it;
// records added later start zeroed and fall back to channel 0.
void EnsureChannels(LogState* state, int channel) {
    if (state->m_channels.empty()) {
        state->m_channels.resize(kDefaultChannels);
        state->m_channels[0] = DefaultRecord();
        const char* folder = state->m_channels[0].m_directory ? state->m_channels[0].m_directory : "";
        for (int i = 1; i <= 4; ++i) {
            state->m_channels[i] = state->m_channels[0];
            // Each record needs its own copy of the folder, since Shutdown frees every record's
            // pointer.
            state->m_channels[i].m_directory = Duplicate(folder);
        }
        state->m_channels[1].m_maxOpenMs = 1;
        state->m_channels[2].m_maxOpenMs = 1;
        state->m_channels[3].m_disabled = true;
    }
    // Never fewer than the six default records: channel 2 asks for 6, channel 9 for 10.
    size_t wanted = static_cast<size_t>(std::max(channel, kDefaultChannels - 1)) + 1;
    if (state->m_channels.size() < wanted) state->m_channels.resize(wanted, ChannelSettings{});
}

const ChannelSettings& Record(int channel) { return s_state->m_channels[static_cast<size_t>(channel)]; }
const ChannelSettings& Defaults() { return s_state->m_channels[0]; }

// Zero means "use channel 0's limit", so the shortest limit a channel can set is 1 ms.
uint32_t MaxOpenMs(int channel) {
    return Record(channel).m_maxOpenMs ? Record(channel).m_maxOpenMs : Defaults().m_maxOpenMs;
}
uint32_t MaxIdleMs(int channel) {
    return Record(channel).m_maxIdleMs ? Record(channel).m_maxIdleMs : Defaults().m_maxIdleMs;
}
const char* OpenMode(int channel) {
    return Record(channel).m_openMode ? Record(channel).m_openMode : Defaults().m_openMode;
}
HeaderFunction StartHeader(int channel) {
    return Record(channel).m_header ? Record(channel).m_header : Defaults().m_header;
}
HeaderFunction DayHeader(int channel) {
    return Record(channel).m_dayHeader ? Record(channel).m_dayHeader : Defaults().m_dayHeader;
}

// Leaves the name and the header flag in the slot, so the same file can be reopened later without
// a second start header. Closing the file also gives up its flock.
void CloseSlot(FileSlot& slot) {
    if (!slot.m_file) return;
    fclose(slot.m_file);
    slot.m_file = nullptr;
}

// Takes ownership of the text the header function returns, which must therefore come from malloc;
// null writes nothing.
void WriteHeader(FILE* file, HeaderFunction header) {
    if (!header) return;
    if (char* text = header()) {
        fputs(text, file);
        std::free(text);
    }
}

// Looks for a slot with this name, then for one never used, and last recycles the least recently
// used, taking a closed one before it closes an open one. The name is matched as passed, whatever
// the channel.
FileSlot& FindFileSlot(const char* fileName) {
    FileSlot* slots = s_state->m_slots;
    for (FileSlot& slot : s_state->m_slots) {
        if (!slot.m_name.empty() && slot.m_name == fileName) return slot;
    }
    for (FileSlot& slot : s_state->m_slots) {
        if (slot.m_name.empty()) return slot;
    }
    FileSlot* closed = nullptr;
    FileSlot* open = nullptr;
    for (int i = 0; i < kFileSlotCount; ++i) {
        FileSlot*& best = slots[i].m_file ? open : closed;
        // Ages in wrapping millisecond time, so the oldest use has the largest age.
        uint32_t now = s_clock.m_monotonicMs();
        // Unsigned subtraction stays right across the wrap: a last use at 0xFFFFFFFB seen at time
        // 5 is 10 ms old.
        if (!best || now - slots[i].m_lastUseMs > now - best->m_lastUseMs) best = &slots[i];
    }
    FileSlot& chosen = closed ? *closed : *open;
    CloseSlot(chosen);
    return chosen;
}

// "%Y" is the start date, "%T" the start date and time, "%%" one '%'; any other '%' pair is dropped.
std::string ExpandName(const std::string& name) {
    // The start time doesn't change while the log runs, so a reopened file gets the same name. A
    // start at 2024-03-07 09:05:02 gives 240307 and 240307-090502.
    Calendar start = CalendarOf(s_state->m_startTime);
    char date[32];
    char dateTime[32];
    snprintf(date, sizeof date, "%02d%02d%02d", start.year % 100, start.month, start.day);
    snprintf(dateTime, sizeof dateTime, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
             start.hour, start.minute, start.second);
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        if (++i >= name.size()) break;
        if (name[i] == 'Y') out += date;
        if (name[i] == 'T') out += dateTime;
        if (name[i] == '%') out += '%';
    }
    return out;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Splits the name into folder and file, puts the channel's folder before a relative one, creates
// the result and expands '%' pairs in the file part only. With default folder "/srv/app/", channel
// folder "logs" and name "net\a.log" the path is "/srv/app/logs/net/a.log".
std::string BuildFilePath(int channel, const char* fileName) {
    std::string name(fileName);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    size_t split = name.rfind('/');
    std::string folderPart = split == std::string::npos ? "" : name.substr(0, split);
    std::string filePart = split == std::string::npos ? name : name.substr(split + 1);
    std::string prefix;
    if (!IsAbsolute(folderPart)) {
        const char* defaults = Defaults().m_directory ? Defaults().m_directory : "";
        const char* own = channel == 0 ? nullptr : Record(channel).m_directory;
        if (!own) {
            prefix = defaults;
        } else if (IsAbsolute(defaults) && !IsAbsolute(own)) {
            prefix =
                std::string(defaults).substr(0, kMaxFolderPart) + std::string(own).substr(0, kMaxFolderPart);
        } else {
            prefix = own;
        }
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    }
    std::string folder = prefix + folderPart;
    if (!folder.empty()) {
        if (folder.back() != '/') folder += '/';
        File::CreateDirectory(folder.c_str(), false);
    }
    std::string path = folder + ExpandName(filePart);
    if (path.size() > kMaxExpandedPath) path.resize(kMaxExpandedPath);
    return path;
}

uint32_t FlushThread(void*) {
    uint32_t lastPass = s_clock.m_monotonicMs();
    std::unique_lock<std::recursive_mutex> lock(s_lock);
    while (s_state && s_state->m_running >= 1) {
        // Waiting gives up the lock so that messages can be written meanwhile. That works because
        // this thread holds the recursive lock just once here.
        s_state->m_wake.wait_for(lock, kFlushSleep);
        // Shutdown may have begun during the wait, so the state is checked again before it is
        // used.
        if (!s_state || s_state->m_running < 1) break;
        uint32_t now = s_clock.m_monotonicMs();
        if (now - lastPass > kFlushPassMs) {
            CloseIdleFiles(false);
            lastPass = now;
        }
    }
    return 0;
}

// The log ends when nothing uses it any more; until then it needs the clocks, its flush thread's
// module and the file API that makes its folders.
struct LogModule {
    LogModule() : m_use("Quillmar::Log", &Shutdown) {
        for (const char* used : {"Quillmar::Time", "Quillmar::Thread", "Quillmar::File"}) {
            Using::AddDependency("Quillmar::Log", used);
        }
    }
    Using::ModuleUse m_use;
};
LogModule s_module;

}  // namespace

void SetClock(const Clock& clock) {
    std::lock_guard<std::recursive_mutex> lock(s_lock);
    s_clock = clock;
}

// The caller frees the text. Before the log has started there is no start time yet, and the
// current time stands in.
char* FormatStartHeader() {
    int64_t startTime = s_state ? s_state->m_startTime : s_clock.m_now();
    Calendar c = CalendarOf(startTime);
    char text[512];
    snprintf(text, sizeof text,
             "\n%s# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s", kRule, c.year,
             c.month, c.day, c.hour, c.minute, c.second, c.tenThousandths, ComputerName().c_str(), kRule);
    return Duplicate(text);
}

char* FormatDayHeader() {
    Calendar c = CalendarOf(s_clock.m_now());
    char text[512];
    snprintf(text, sizeof text, "\n%s# %04d-%02d-%02d\n# system: %s\n%s", kRule, c.year, c.month, c.day,
             ComputerName().c_str(), kRule);
    return Duplicate(text);
}

// On true the caller holds the lock and must call ReleaseLock once; on false nothing is held. It
// also makes sure that the channel's record exists, which Record relies on.
bool AcquireLock(int channel) {
    if (channel < 0) return false;
    s_lock.lock();
    if (s_shutDown) {
        s_lock.unlock();
        return false;
    }
    if (!s_state) {
        s_state = new LogState;
        s_state->m_startTime = s_clock.m_now();
        s_state->m_running = 1;
        // The new thread needs s_lock before it looks at the state, so it waits until the lock is
        // released.
        Thread::Create(&FlushThread, nullptr, &s_state->m_flushThread, "Quillmar Log Thread",
                       kFlushStackSize);
    }
    EnsureChannels(s_state, channel);
    return true;
}

void ReleaseLock() { s_lock.unlock(); }

// Disabling channel 0 silences every channel. A channel without a record yet counts as disabled,
// which is why Printf calls AcquireLock first.
bool IsEnabled(int channel) {
    std::lock_guard<std::recursive_mutex> lock(s_lock);
    if (!s_state || channel < 0 || static_cast<size_t>(channel) >= s_state->m_channels.size()) return false;
    return !Record(channel).m_disabled && !Defaults().m_disabled;
}

// The pointer outlives the lock: growing the deque doesn't move records, so it holds until
// Shutdown deletes the state.
ChannelSettings* GetChannelSettings(int channel) {
    if (!AcquireLock(channel)) return nullptr;
    ChannelSettings* record = &s_state->m_channels[static_cast<size_t>(channel)];
    ReleaseLock();
    return record;
}

const FileSlot* GetFileSlots() { return s_state ? s_state->m_slots : nullptr; }

void Printf(int channel, const char* fileName, const char* format, ...) {
    if (!AcquireLock(channel)) return;
    if (IsEnabled(channel)) {
        va_list args;
        va_start(args, format);
        VPrintf(channel, fileName, format, args);
        va_end(args);
    }
    ReleaseLock();
}

// Call it between AcquireLock for this channel and ReleaseLock. It doesn't check whether the
// channel is enabled; Printf does that.
void VPrintf(int channel, const char* fileName, const char* format, va_list args) {
    if (channel == kReservedChannel || !s_state || !fileName || !format) return;
    FILE* file = OpenChannelFile(channel, fileName);
    if (!file) return;
    if (!Record(channel).m_noTimestamp && !Defaults().m_noTimestamp) {
        Calendar c = CalendarOf(s_clock.m_now());
        fprintf(file, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second, c.tenThousandths);
    }
    // The text comes from outside (file names, URLs, server texts): escaped as the application log's
    // lines are, but for the line end that closes it.
    va_list measure;
    // A va_list can be walked only once, so the length is measured on a copy and args is kept for
    // the real formatting.
    va_copy(measure, args);
    const int size = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (size > 0) {
        std::string text(static_cast<size_t>(size) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(size));
        size_t end = text.size();
        // Only a closing "\n" or "\r\n" stays outside the escaping: for "done\r\n" end goes from 6
        // to 4, and "\r\n" is added back unescaped. A final '\r' alone is escaped with the text.
        if (end > 0 && text[end - 1] == '\n') --end;
        if (end > 0 && end < text.size() && text[end - 1] == '\r') --end;
        std::string line;
        vorn::log::AppendEscaped(line, std::string_view(text).substr(0, end));
        line.append(text, end, std::string::npos);
        fwrite(line.data(), 1, line.size(), file);
    }
    fflush(file);
    // Idle time counts from the last message, not from the opening.
    for (FileSlot& slot : s_state->m_slots) {
        if (slot.m_file == file) slot.m_lastUseMs = s_clock.m_monotonicMs();
    }
}

// Needs the lock held. The slot gets its name before the open, but m_file only once the file is
// open and locked, so after a failure the next message tries again.
FILE* OpenChannelFile(int channel, const char* fileName) {
    if (!s_state || !fileName) return nullptr;
    FileSlot& slot = FindFileSlot(fileName);
    if (slot.m_file) return slot.m_file;
    slot.m_path = BuildFilePath(channel, fileName);
    slot.m_name = fileName;
    slot.m_channel = channel;
    slot.m_openTimeMs = slot.m_lastUseMs = s_clock.m_monotonicMs();
    const char* mode = OpenMode(channel);
    bool existed = true;
    // Must be asked before the open, because append mode creates a missing file.
    if (mode[0] == 'a') existed = access(slot.m_path.c_str(), F_OK) == 0;
    FILE* file = File::OpenStream(slot.m_path.c_str(), mode);
    if (!file) return nullptr;
    // Other readers are welcome, another writer of the same file is not.
    if (flock(fileno(file), LOCK_EX | LOCK_NB) != 0) {
        fclose(file);
        return nullptr;
    }
    slot.m_file = file;
    // The first opening through a slot writes the start header; a later one writes the day header
    // only if the file had gone in the meantime.
    if (!slot.m_headerWritten) {
        WriteHeader(file, StartHeader(channel));
        slot.m_headerWritten = true;
    } else if (!existed) {
        WriteHeader(file, DayHeader(channel));
    }
    return file;
}

// A file over its open limit is closed even while in use. With channel 0's initial limits that is
// more than 30000 ms after opening or 15000 ms after the last message, noticed at the next pass of
// the flush thread.
void CloseIdleFiles(bool closeAll) {
    std::lock_guard<std::recursive_mutex> lock(s_lock);
    if (!s_state) return;
    uint32_t now = s_clock.m_monotonicMs();
    for (FileSlot& slot : s_state->m_slots) {
        if (!slot.m_file) continue;
        if (closeAll || now - slot.m_openTimeMs > MaxOpenMs(slot.m_channel) ||
            now - slot.m_lastUseMs > MaxIdleMs(slot.m_channel)) {
            CloseSlot(slot);
        }
    }
}

void Shutdown() {
    std::unique_lock<std::recursive_mutex> lock(s_lock);
    // Set before the early return, so a log that was never used can't start afterwards either.
    s_shutDown = true;
    if (!s_state || s_state->m_running != 1) return;
    s_state->m_running = -1;
    s_state->m_wake.notify_all();
    Thread::ThreadRecord* flushThread = s_state->m_flushThread;
    s_state->m_flushThread = nullptr;
    // The flush thread must take the lock again to see that m_running has changed; waiting for it
    // with the lock held would never end. New messages are already refused by s_shutDown.
    lock.unlock();
    if (flushThread) {
        Thread::Wait(flushThread);
        Thread::Release(flushThread);
    }
    lock.lock();
    // Only now, with the thread gone, can the files be closed and the state deleted.
    for (FileSlot& slot : s_state->m_slots) CloseSlot(slot);
    for (ChannelSettings& record : s_state->m_channels) std::free(record.m_directory);
    delete s_state;
    s_state = nullptr;
}

}  // namespace Quillmar::Log
