// Shared helpers of the content-library tests: captured diagnostics lines and the fixture publisher.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "vtl/diag.h"

namespace cavo_test {

// Collects the diagnostics lines written while it lives (info level and up).
class DiagCapture {
public:
    DiagCapture() { vtl::diag::AddListener(this, nullptr, &DiagCapture::OnLine); }
    ~DiagCapture() { vtl::diag::RemoveListener(this, nullptr); }
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    bool Contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const std::string& line : m_lines) all += line + "\n";
        return all;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static void OnLine(void* context, int, const char*, const char* text) {
        auto* self = static_cast<DiagCapture*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(text);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Runs the publisher with a JSON spec in a fresh folder; the folder holds what it wrote.
class Published {
public:
    Published(const std::string& command, const std::string& specJson,
              const std::vector<std::string>& extra = {}) {
        const std::string spec = m_dir / "spec.json";
        testkit::WriteFile(spec, specJson);
        std::vector<std::string> argv = {testkit::Python(),
                                         std::string(VORN_SOURCE_DIR) + "/tools/cdn/publish.py",
                                         "--out",
                                         m_dir.Path() + "/out",
                                         command,
                                         "--spec",
                                         spec};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_result = testkit::Run(argv);
    }

    bool Ok() const { return m_result.status == 0; }
    const std::string& Output() const { return m_result.output; }
    std::string Path(const std::string& name) const { return m_dir.Path() + "/out/" + name; }
    std::string Read(const std::string& name) const { return testkit::ReadFile(Path(name)); }

private:
    testkit::TempDir m_dir;
    testkit::CommandResult m_result;
};

}  // namespace cavo_test
