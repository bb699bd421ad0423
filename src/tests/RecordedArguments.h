// The arguments a launched stand-in wrote to its record file, one a line.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

// Waits (up to ten seconds) for the record, which the stand-in writes whole, then reads and removes it.
inline std::vector<std::string> TakeRecordedArguments(const std::string& record) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> lines;
    const std::string text = std::filesystem::exists(record) ? testkit::ReadFile(record) : "";
    std::filesystem::remove(record);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}
