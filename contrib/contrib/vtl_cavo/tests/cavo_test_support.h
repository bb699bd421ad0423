// Shared helpers of the content-library tests: the fixture publisher.
#pragma once

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace cavo_test {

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
