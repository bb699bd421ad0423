// The messages logged while an object of this kind lives, from any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"

class LogCapture {
public:
    LogCapture() : m_state(std::make_shared<State>()) { Attach(); }
    // Listens again after the framework was shut down (which deleted the sink), keeping the lines so far.
    void Attach() { vorn::log::SinkRegistry::Instance().Add(new Sink(m_state)); }
    // Ends the log framework, which deletes the sink.
    ~LogCapture() {
        vorn::log::EnableThreadTracking();
        vorn::log::Shutdown();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->lines;
    }
    bool Has(const std::string& line) const {
        std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    class Sink : public vorn::log::Sink {
    public:
        explicit Sink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(const vorn::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->lines.push_back(entry.m_message);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
};
