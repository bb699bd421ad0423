// The lines of the application's log that tests look at: a sink that keeps every entry it is given, from any
// thread, while the object lives.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"

namespace basetest {

class LogCapture {
public:
    LogCapture() : m_state(std::make_shared<State>()) { Attach(); }
    // Ends the log framework, which deletes the sink, so that the next test starts with a fresh one.
    ~LogCapture() {
        if (m_shutDown) {
            vorn::log::EnableThreadTracking();
            vorn::log::Shutdown();
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // One capture for the whole test program, for suites whose threads log past a test's end; the framework
    // is never shut down under it.
    static LogCapture& Global() {
        static LogCapture* capture = new LogCapture(false);
        return *capture;
    }

    // Listens again after the framework was shut down (which deleted the sink), keeping the lines so far.
    void Attach() { vorn::log::SinkRegistry::Instance().Add(new Sink(m_state)); }

    std::vector<vorn::log::Entry> Entries() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->entries;
    }
    // The entries so far, which the capture then forgets.
    std::vector<vorn::log::Entry> Take() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return std::move(m_state->entries);
    }
    void Clear() { Take(); }

    // The messages alone.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const vorn::log::Entry& e : Entries()) out.push_back(e.m_message);
        return out;
    }
    // The messages, a line each.
    std::string Text() const {
        std::string out;
        for (const vorn::log::Entry& e : Entries()) out += e.m_message + "\n";
        return out;
    }
    bool Has(const std::string& message) const {
        std::vector<std::string> messages = Lines();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // "<level letter> [<source>] <message>", as the log file shows an entry.
    static std::string Line(const vorn::log::Entry& e) {
        return std::string(1, "NDIWEF"[e.m_level]) + " [" + e.m_source + "] " + e.m_message;
    }
    std::vector<std::string> FormattedLines() const {
        std::vector<std::string> out;
        for (const vorn::log::Entry& e : Entries()) out.push_back(Line(e));
        return out;
    }
    // The lines so far, which the capture then forgets.
    std::vector<std::string> TakeFormattedLines() {
        std::vector<std::string> out;
        for (const vorn::log::Entry& e : Take()) out.push_back(Line(e));
        return out;
    }
    bool HasLine(const std::string& line) const {
        std::vector<std::string> lines = FormattedLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t CountLinesFrom(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& l : FormattedLines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    explicit LogCapture(bool shutDown) : m_state(std::make_shared<State>()), m_shutDown(shutDown) { Attach(); }

    struct State {
        mutable std::mutex mutex;
        std::vector<vorn::log::Entry> entries;
    };
    class Sink : public vorn::log::Sink {
    public:
        explicit Sink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(const vorn::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->entries.push_back(entry);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
    bool m_shutDown = true;
};

}  // namespace basetest
