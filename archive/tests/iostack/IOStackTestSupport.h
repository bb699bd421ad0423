// Helpers of the I/O stack's tests: pattern bytes, a file's bytes, a stack opened with a request, and
// the layers a flag word builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/iostack/IOStack.h"
#include "testkit/testkit.h"

namespace iostacktest {

using namespace System_Grevo;
using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

inline Bytes FileBytes(const std::string& path) {
    const std::string s = testkit::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

inline IOStackHandle OpenStack(uint32_t flags, const char* path, uint32_t mode,
                               const BlockEntry* entry = nullptr, void* buffer = nullptr) {
    IORequest request{};
    request.path = path;
    request.name = path;
    request.flags = mode;
    request.entry = entry;
    request.buffer = buffer;
    IOStackHandle out;
    EXPECT_TRUE(OpenOnStack(flags, &request, &out));
    return out;
}

// From the top of the stack.
inline std::vector<uint32_t> Layers(uint32_t flags) {
    uint32_t layers[16];
    const uint32_t n = DescribeStack(IOStackManager::GetStack(flags), layers, 16);
    return std::vector<uint32_t>(layers, layers + std::min<uint32_t>(n, 16));
}

}  // namespace iostacktest
