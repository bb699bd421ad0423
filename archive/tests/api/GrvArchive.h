// Archives for tests, written by grv_archive.py (VORN_GRV_ARCHIVE names it) from a JSON description.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace grvtest {

// Writes the archive that description describes (see grv_archive.py) as name in dir and gives its path;
// file i's content lies beside it as <path>.i.
inline std::string Generate(const testkit::TempDir& dir, const std::string& name,
                            const std::string& description) {
    const std::string descPath = dir / (name + ".json");
    testkit::WriteFile(descPath, description);
    const std::string out = dir / name;
    auto run = testkit::Run({testkit::Python(), VORN_GRV_ARCHIVE, descPath, out});
    EXPECT_EQ(run.status, 0) << run.output;
    return out;
}

}  // namespace grvtest
