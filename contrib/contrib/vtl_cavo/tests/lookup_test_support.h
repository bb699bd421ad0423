// Helpers of the lookup-structure tests: the lookups publisher, listings it writes, and a handler that
// counts the queries it serves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cavo/key.h"
#include "cavo/memorybufferhandler.h"
#include "testkit/testkit.h"

namespace lookup_test {

// The count returned by FromHex is dropped, so text that it refuses, such as an odd number of
// digits, gives an empty key and no error.
inline cavo::Key KeyFromHex(const std::string& hex) {
    cavo::Key key;
    key.FromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    return key;
}

// Splits each line at whitespace and skips blank lines, so an index into the result need not match
// the line number in the file. A file that cannot be opened gives an empty list.
inline std::vector<std::vector<std::string>> ReadListing(const std::string& path) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) fields.push_back(word);
        if (!fields.empty()) lines.push_back(fields);
    }
    return lines;
}

// Runs tools/cdn/lookups.py with a JSON spec in a fresh folder.
class Lookups {
public:
    // Output goes to a subfolder, apart from the spec. A constructor cannot use the ASSERT macros,
    // so after a failed run the test is marked as failed but goes on with this object.
    Lookups(const std::string& command, const std::string& specJson) {
        const std::string spec = m_dir / "spec.json";
        testkit::WriteFile(spec, specJson);
        m_result = testkit::Run(
            {testkit::Python(), Script(), "--out", m_dir.Path() + "/out", command, "--spec", spec});
        EXPECT_EQ(m_result.status, 0) << m_result.output;
    }
    static std::string Script() { return std::string(VORN_SOURCE_DIR) + "/tools/cdn/lookups.py"; }

    std::string Path(const std::string& name) const { return m_dir.Path() + "/out/" + name; }
    std::string Read(const std::string& name) const { return testkit::ReadFile(Path(name)); }
    const std::string& Dir() const { return m_dir.Path(); }

private:
    testkit::TempDir m_dir;
    testkit::CommandResult m_result;
};

// The extra byte keeps the request above zero, for which malloc may return null. The copy must be
// released with free.
inline uint8_t* MallocCopy(const std::string& bytes) {
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// A memory handler that counts the queries it serves, by their option bits.
class CountingHandler : public cavo::MemoryBufferHandler {
public:
    explicit CountingHandler(const std::string& bytes)
        : cavo::MemoryBufferHandler(MallocCopy(bytes), bytes.size()) {}

    // Counts first and then lets the base class answer, so results are unchanged. A query with bit
    // 0x80 set raises both counters, which makes PageReads a subset of Queries.
    void Execute(cavo::QueryResult* result, const cavo::QueryParams& params) override {
        m_queries.fetch_add(1);
        if (params.options & 0x80) m_pageReads.fetch_add(1);
        cavo::MemoryBufferHandler::Execute(result, params);
    }
    uint32_t PageReads() const { return m_pageReads.load(); }
    uint32_t Queries() const { return m_queries.load(); }

private:
    // Atomic, so that queries from several threads are counted without loss.
    std::atomic<uint32_t> m_pageReads{0};
    std::atomic<uint32_t> m_queries{0};
};

}  // namespace lookup_test
