#include "platform/folder_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/unique_fd.h"

namespace platform {

bool OnlyOwnersCanChange(const std::string& path, uint32_t uid) {
    if (path.empty() || path[0] != '/') return false;
    // Each component is opened beneath the one held before it, so the walk sees one chain of folders
    // whatever is renamed meanwhile.
    UniqueFd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    for (size_t at = 0;;) {
        struct stat info;
        if (fstat(folder.Get(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (info.st_uid != uid && info.st_uid != 0) return false;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
        while (at < path.size() && path[at] == '/') ++at;
        if (at == path.size()) return true;
        const size_t end = path.find('/', at);
        const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (name == "." || name == "..") return false;
        UniqueFd next(openat(folder.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return false;
        folder = std::move(next);
        at = end == std::string::npos ? path.size() : end;
    }
}

}  // namespace platform
