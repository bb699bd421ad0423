/*
 * Turns streamed log lines into entries and hands them to the registered sinks. An EntryStream
 * fills in source, time, level and context when built, collects the text, and dispatches the entry
 * from its destructor through the one shared SinkRegistry. With thread tracking on, each thread's
 * context carries over from one entry to the next. Time and thread texts live in buffers owned by
 * each thread.
 */
#include "base/Log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iomanip>
#include <memory>

#include "base/Thread.h"
#include "base/Time.h"

namespace vorn::log {

namespace {

std::atomic<bool> g_threadTracking{false};
std::atomic<SinkRegistry*> g_registry{nullptr};
std::mutex g_registryGuard;  // constant-initialised, so safe for the first lines of any thread

template <size_t N>
struct ArrayWrapper {
    char m_text[N] = {};
};

thread_local std::unique_ptr<ThreadState> t_state;
thread_local std::unique_ptr<ArrayWrapper<27>> t_timeText;
thread_local std::unique_ptr<ArrayWrapper<65>> t_threadText;

// Cuts at the first embedded NUL: a five-character "ab\0cd" becomes "ab".
std::string UpToNul(const std::string& text) { return text.substr(0, std::strlen(text.c_str())); }

// Longer text is cut to N - 1 characters. The pointer is valid until the buffer is reset, but the
// next call for the same buffer on this thread overwrites its text.
template <size_t N>
const char* Store(std::unique_ptr<ArrayWrapper<N>>& buffer, const std::string& text) {
    if (!buffer) buffer.reset(new ArrayWrapper<N>);
    size_t length = std::min(text.size(), N - 1);
    std::memcpy(buffer->m_text, text.data(), length);
    buffer->m_text[length] = '\0';
    return buffer->m_text;
}

}  // namespace

Entry::Entry() : m_thread(GetThreadText()) {}

Entry::Entry(const Entry& other)
    : m_source(UpToNul(other.m_source)),
      m_time(UpToNul(other.m_time)),
      m_level(other.m_level),
      m_file(UpToNul(other.m_file)),
      m_line(other.m_line),
      m_message(UpToNul(other.m_message)),
      m_context(other.m_context),
      m_thread(UpToNul(other.m_thread)) {}

// Assigning an entry to itself works, since UpToNul returns a new string before the old one is
// replaced.
Entry& Entry::operator=(const Entry& other) {
    m_source = UpToNul(other.m_source);
    m_time = UpToNul(other.m_time);
    m_level = other.m_level;
    m_file = UpToNul(other.m_file);
    m_line = other.m_line;
    m_message = UpToNul(other.m_message);
    m_context = other.m_context;
    m_thread = UpToNul(other.m_thread);
    return *this;
}

ThreadState* GetThreadState() {
    if (!t_state) t_state.reset(new ThreadState);
    return t_state.get();
}

// setw lasts for one value and is repeated, while fill persists and is restored at the end.
// Nanoseconds are cut to microseconds: 5000000 prints as 005000. With a four-digit year the text
// has 26 characters, which fills the 27-byte time buffer with its NUL.
void FormatTime(std::ostream& out, int64_t time) {
    Quillmar::Time::CalendarTime c;
    Quillmar::Time::ToCalendar(&c, time);
    char fill = out.fill('0');
    out << std::setw(4) << c.year << '-' << std::setw(2) << c.month << '-' << std::setw(2) << c.day << ' '
        << std::setw(2) << c.hour << ':' << std::setw(2) << c.minute << ':' << std::setw(2) << c.second << '.'
        << std::setw(6) << c.nanosecond / 1000;
    out.fill(fill);
}

const char* GetTimeText() {
    std::ostringstream text;
    FormatTime(text, Quillmar::Time::Now());
    return Store(t_timeText, text.str());
}

const char* GetThreadText() {
    std::ostringstream text;
    text << std::hex << Quillmar::Thread::CurrentThreadId();
    return Store(t_threadText, text.str());
}

// The flag is read once, so the destructor uses the same choice even if tracking is switched
// meanwhile.
EntryStream::EntryStream(const Source& source, int level)
    : m_threadState(g_threadTracking.load() ? GetThreadState() : nullptr) {
    m_entry.m_source = source.m_name;
    m_entry.m_time = GetTimeText();
    m_entry.m_level = level;
    m_entry.m_context = m_threadState ? m_threadState->m_context : source.m_context;
}

EntryStream::~EntryStream() {
    m_entry.m_message = UpToNul(m_stream.str());
    SinkRegistry::Instance().Dispatch(m_entry);
    if (m_threadState) m_threadState->m_context = m_entry.m_context;
}

LogMutex* CreateLogMutex() { return new LogMutex; }

SinkRegistry::SinkRegistry() : m_mutex(CreateLogMutex()) {}

// The second check under the guard stops two threads that both saw null from each creating a
// registry.
SinkRegistry& SinkRegistry::Instance() {
    if (SinkRegistry* registry = g_registry.load(std::memory_order_acquire)) return *registry;
    std::lock_guard<std::mutex> guard(g_registryGuard);
    if (!g_registry.load()) g_registry.store(new SinkRegistry, std::memory_order_release);
    return *g_registry.load();
}

// The registry owns its sinks, so they must come from new. Each is stopped before it is deleted.
SinkRegistry::~SinkRegistry() {
    m_mutex->Lock();
    for (Sink* sink : m_sinks) {
        sink->Stop();
        delete sink;
    }
    m_sinks.clear();
    m_mutex->Unlock();
    delete m_mutex;
}

// A sink already listed is ignored; a second entry would receive each line twice and be deleted
// twice.
void SinkRegistry::Add(Sink* sink) {
    m_mutex->Lock();
    bool listed = false;
    for (Sink* s : m_sinks) listed = listed || s == sink;
    if (!listed) m_sinks.push_back(sink);
    m_mutex->Unlock();
}

void SinkRegistry::Dispatch(const Entry& entry) {
    m_mutex->Lock();
    // Unlocks before passing the exception on, or the next Dispatch would find the mutex still
    // held. Sinks after the failing one miss this entry.
    try {
        for (Sink* sink : m_sinks) sink->Submit(entry);
    } catch (...) {
        m_mutex->Unlock();
        throw;
    }
    m_mutex->Unlock();
}

void EnableThreadTracking() { g_threadTracking = true; }

void Shutdown() {
    // The exchange lets only one caller delete the registry, and only if tracking was on. A later
    // Instance call creates a new one without sinks.
    if (g_threadTracking.exchange(false)) {
        std::lock_guard<std::mutex> guard(g_registryGuard);
        delete g_registry.exchange(nullptr);
    }
    // These resets free the calling thread's buffers only; other threads keep theirs until they
    // exit.
    t_timeText.reset();
    t_threadText.reset();
    t_state.reset();
}

}  // namespace vorn::log

// Built on the first call, which the language makes safe between threads.
vorn::log::Source& GetMainLogSource() {
    static vorn::log::Source source("Main");
    return source;
}
