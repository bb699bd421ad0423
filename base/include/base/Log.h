// The application log's front end: named sources, six levels, the stack object that composes one line
// and commits it, and the process-wide sink list. Every line is written synchronously on the committing
// thread, under the sink registry's lock (m_mutex), which guards m_sinks.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::log {

// The letter of a level is its character in "NDIWEF".
enum Level : int { Noise = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// A named source; a static object that is never destroyed.
class Source {
public:
    explicit Source(const char* name) : m_name(name) {}
    // The lowest level written: Debug for every source, so Noise lines are never formed.
    int GetLevel() const { return Debug; }

    const char* m_name;
    int m_resolved = 0;
    int m_context = 0;
};

// One committed line.
struct Entry {
    Entry();
    Entry(const Entry& other);
    Entry& operator=(const Entry& other);

    std::string m_source;
    std::string m_time;  // UTC time the line was opened, 26 characters
    int m_level = 0;
    std::string m_file;
    int m_line = 0;
    std::string m_message;
    int m_context = 0;
    std::string m_thread;  // lower-case hexadecimal thread id of the opening thread
};

struct ThreadState {
    int m_context = 0;
};

// Per-thread objects, made on first use and deleted when their thread ends.
ThreadState* GetThreadState();
// The current time as FormatTime writes it; valid until this thread formats its next time text.
const char* GetTimeText();
// The calling thread's id in lower-case hexadecimal; valid until this thread formats its next one.
const char* GetThreadText();
// A Quillmar::Time::Now value as "2018-08-31 12:34:56.789123" (UTC, microseconds truncated).
void FormatTime(std::ostream& out, int64_t time);

// One line at one call site: stream the message in; the destructor commits it.
class EntryStream {
public:
    EntryStream(const Source& source, int level);
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    template <typename T>
    EntryStream& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    EntryStream& operator<<(const char* value) {
        m_stream << (value ? value : "(null)");
        return *this;
    }
    EntryStream& operator<<(char* value) { return *this << static_cast<const char*>(value); }

private:
    ThreadState* m_threadState;
    Entry m_entry;
    std::ostringstream m_stream;
};

// The framework's lock interface.
class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

class LogMutex : public Mutex {
public:
    void Lock() override { m_mutex.lock(); }
    void Unlock() override { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

LogMutex* CreateLogMutex();

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // The registry hands every committed line to this operation.
    virtual void Submit(const Entry& entry) { Write(entry); }
};

// The process-wide sink list; owns its sinks.
class SinkRegistry {
public:
    static SinkRegistry& Instance();
    ~SinkRegistry();

    // Appends sink unless it is already listed; the registry owns it from then on.
    void Add(Sink* sink);
    void Dispatch(const Entry& entry);

private:
    SinkRegistry();

    std::vector<Sink*> m_sinks;
    LogMutex* m_mutex;
};

// Turns thread tracking on (OpenLogFile does).
void EnableThreadTracking();
// Ends the framework: when a log file was opened, stops and deletes every sink and the registry; in
// every case releases the calling thread's per-thread objects. A later line starts an empty registry.
void Shutdown();

}  // namespace vorn::log

// The "Main" source, shared by every component without a source of its own.
vorn::log::Source& GetMainLogSource();

// The call-site protocol: a line below the source's level costs one test and forms nothing.
#define VORN_LOG(source, level)          \
    if ((source).GetLevel() > (level)) { \
    } else                               \
        ::vorn::log::EntryStream((source), (level))
