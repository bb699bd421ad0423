// The process services of the base library: the program's own arguments, and (below) finding, launching
// and watching programs and checking their code signatures.
#pragma once

#include <cstddef>
#include <vector>

namespace Quillmar::Process {

constexpr size_t kMaxArgumentBytes = 1023;

// m_argv points into m_storage, which holds the NUL-terminated UTF-8 arguments one after the other.
struct ArgumentList {
    std::vector<char*> m_argv;
    std::vector<char> m_storage;
};

// Appends the process's own arguments (argv[0] first), each cut to kMaxArgumentBytes bytes; the list
// stays as it was when they cannot be read.
void GetArguments(ArgumentList& list);

}  // namespace Quillmar::Process
