// Archives for tests, written by grv_archive.py (VORN_GRV_ARCHIVE names it) from a JSON description.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/api/ZFile.h"
#include "base/Memory.h"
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

// A file of the archives (or of archive, when not 0) read whole; "<failed>" when it cannot be.
inline std::string Load(const char* name, ZFileArchiveHandle archive, bool* ok = nullptr) {
    void* buffer = nullptr;
    uint32_t size = 0;
    const bool loaded = ZFileLoadFile(name, &buffer, archive, &size, 1);
    if (ok) *ok = loaded;
    if (!loaded) return "<failed>";
    EXPECT_EQ(static_cast<char*>(buffer)[size], 0) << "the extra byte is zero";
    std::string text(static_cast<char*>(buffer), size);
    Quillmar::Memory::Free(buffer);
    return text;
}

// An open archive, closed on scope exit.
struct Archive {
    ZFileArchiveHandle handle = 0;
    Archive() = default;
    Archive(const std::string& path, uint32_t priority = 1, uint32_t flags = 0x800) {
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), priority, flags, &handle)) << path;
    }
    ~Archive() {
        if (handle) {
            EXPECT_TRUE(ZFileCloseArchive(handle));
        }
    }
};

}  // namespace grvtest
