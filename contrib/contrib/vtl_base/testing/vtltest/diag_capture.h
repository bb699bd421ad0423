// The lines of the vtl diagnostics hub that tests look at (target vtl_base_testing): a listener that keeps
// every line it is given, from any thread, while the object lives. It takes what any listener takes, the
// lines from info up, of one channel ("analytic" for analytic events) or of all.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vtl/diag.h"

namespace vtltest {

class DiagCapture {
public:
    struct Line {
        int level;
        std::string channel;  // "global" for a line without a subsystem
        std::string text;
    };

    // channel: only that channel's lines; null: every channel's.
    explicit DiagCapture(const char* channel = nullptr) { vtl::diag::AddListener(this, channel, &OnLine); }
    ~DiagCapture() { vtl::diag::RemoveListener(this, nullptr); }
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    std::vector<Line> Entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The texts alone, in order.
    std::vector<std::string> Lines() const {
        std::vector<std::string> texts;
        for (const Line& line : Entries()) texts.push_back(line.text);
        return texts;
    }
    // The texts that contain text, of channel when one is given.
    std::vector<std::string> Matching(const std::string& text, const char* channel = nullptr) const {
        std::vector<std::string> found;
        for (const Line& line : Entries())
            if ((!channel || line.channel == channel) && line.text.find(text) != std::string::npos)
                found.push_back(line.text);
        return found;
    }
    int Count(const std::string& text) const { return static_cast<int>(Matching(text).size()); }
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    // The texts, a line each.
    std::string All() const {
        std::string all;
        for (const Line& line : Entries()) all += line.text + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // Called with the hub's lock held: it only takes its own.
    static void OnLine(void* context, int level, const char* channel, const char* text) {
        auto* self = static_cast<DiagCapture*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back({level, channel ? channel : "", text ? text : ""});
    }

    mutable std::mutex m_mutex;  // guards m_lines: written by the hub's writers, read by the test
    std::vector<Line> m_lines;
};

}  // namespace vtltest
