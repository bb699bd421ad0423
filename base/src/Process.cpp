#include "base/Process.h"

#include <string>

#include "platform/process.h"

namespace Quillmar::Process {

void GetArguments(ArgumentList& list) {
    std::vector<std::string> args;
    if (!platform::ReadOwnArguments(args)) return;
    // Appending may move the storage: pointers are rebuilt from offsets once it is complete.
    std::vector<size_t> offsets;
    for (char* p : list.m_argv) offsets.push_back(static_cast<size_t>(p - list.m_storage.data()));
    for (const std::string& arg : args) {
        offsets.push_back(list.m_storage.size());
        size_t keep = arg.size() < kMaxArgumentBytes ? arg.size() : kMaxArgumentBytes;
        list.m_storage.insert(list.m_storage.end(), arg.begin(), arg.begin() + static_cast<ptrdiff_t>(keep));
        list.m_storage.push_back('\0');
    }
    list.m_argv.clear();
    for (size_t offset : offsets) list.m_argv.push_back(list.m_storage.data() + offset);
}

}  // namespace Quillmar::Process
