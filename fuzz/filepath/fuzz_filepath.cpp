// Path texts and file names from outside: the path rules and the wildcard matcher must neither crash
// nor take unbounded time, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/File.h"
#include "base/Wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string first = input.substr(0, split);
    std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
    second = second.substr(0, second.find('\0'));

    Quillmar::String::MatchWildcard(first.c_str(), second.c_str());
    Quillmar::File::GetRootLengthWindows(first.c_str());
    Quillmar::File::IsAbsolutePathWindows(first.c_str());
    char full[Quillmar::File::kMaxPath];
    Quillmar::File::MakeAbsolutePath(first.c_str(), full, sizeof full);
    char small[16];
    Quillmar::File::MakeAbsolutePath(second.c_str(), small, sizeof small);
    return 0;
}
