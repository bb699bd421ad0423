#include "PermissionRepair.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Storage.h"
#include "platform/ascii.h"
#include "platform/confined_folder.h"
#include "platform/file_access.h"
#include "platform/unique_fd.h"

namespace {

using platform::UniqueFd;

std::string JoinEntry(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (!name.empty()) {
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
        path += name;
    }
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Repairs the access of the entry that fd holds when it needs it (or always, with force); true when it was
// repaired. An entry of another user is never changed: when it needs repair, that is a failed fix.
bool RepairEntryAccess(PermissionRepairContext* context, int fd, const std::string& path, const char* what) {
    if (!context->force && platform::CheckFileAccessAt(fd)) return false;
    platform::EntryStatus status;
    const bool ours = platform::GetEntryStatusAt(fd, &status) && status.ours;
    if (ours && platform::GrantOwnerAccessAt(fd) == 0 && platform::CheckFileAccessAt(fd)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Successfully repaired the " << what << " permissions of '" << path << "'";
        return true;
    }
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Failed to fix the " << what << " permissions of '" << path << "'";
    context->succeeded = false;
    return false;
}

void RepairFileAttributes(PermissionRepairContext* context, int fd, const std::string& path) {
    platform::EntryStatus status;
    if (!platform::GetEntryStatusAt(fd, &status)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to get the file info of '" << path << "'";
        return;
    }
    if (status.writable) return;
    if (platform::MakeWritableAt(fd) == 0) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Successfully set the file attributes of '" << path << "'";
    } else {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Failed to set the file attributes of '" << path << "'";
        context->succeeded = false;
    }
}

// Visits the entry name of the folder held by folder. The entry is held by its own descriptor, opened
// without following a link, and every check and change acts on that descriptor; a folder is entered
// through it, never by its path again. Links, and what is neither a file nor a folder, are left alone.
void VisitEntry(PermissionRepairContext* context, int folder, const std::string& name, const std::string& path) {
    platform::EntryStatus status;
    const UniqueFd entry(platform::HoldEntryIn(folder, name.c_str(), &status));
    if (!entry) return;  // gone during the walk, a link, or neither a file nor a folder
    const bool isFolder = status.folder;
    if (!isFolder && context->skipFile(name.c_str())) return;
    if (!isFolder) {
        RepairEntryAccess(context, entry.Get(), path, "file");
        RepairFileAttributes(context, entry.Get(), path);
        return;
    }
    const bool repaired = RepairEntryAccess(context, entry.Get(), path, "folder");
    if (context->depth == 0 && !repaired) return;
    std::vector<std::string> names;
    if (!platform::ListFolder(entry.Get(), &names)) return;
    const int32_t saved = context->depth;
    context->depth = repaired || saved == -1 ? -1 : saved - 1;
    // Every entry is visited, whatever became of the others.
    for (const std::string& child : names) VisitEntry(context, entry.Get(), child, JoinEntry(path, child));
    context->depth = saved;
}

}  // namespace

bool DefaultRepairFilter(const char* name) {
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot) return false;
    const char* extension = dot + 1;
    return platform::EqualNoCase(extension, "DS_Store") || platform::EqualNoCase(extension, "log") ||
           (Quillmar::Storage::IsStreamingActive && platform::EqualNoCase(extension, "lock"));
}

bool RepairPermissions(const std::string& path, int depth, bool force,
                       const std::function<bool(const char*)>& skipFile) {
    PermissionRepairContext context;
    context.depth = depth;
    context.force = force;
    context.skipFile = skipFile ? skipFile : DefaultRepairFilter;
    // The walk starts at the folder holding path, opened without following a link on the way (beneath
    // its confined folder when it lies in one); the streaming layer holds no files of these folders. The path
    // is taken by its text ("x/.." is the working folder, "." itself).
    const std::string whole = JoinEntry(path, "");
    if (whole.empty()) return context.succeeded;
    const std::string lexical = platform::confined::Lexical(whole.c_str());
    const size_t slash = lexical.find_last_of("/\\");
    const std::string name = lexical.empty()               ? std::string(".")
                             : slash == std::string::npos ? lexical
                                                          : lexical.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : lexical.substr(0, slash);
    if (name.empty()) return context.succeeded;
    std::string why;
    const UniqueFd folder(platform::OpenFolder(parent, O_PATH, &why));
    if (!folder) {
        // A folder above it that another user may change: nothing below it is touched.
        if (errno == EPERM) {
            VORN_LOG(GetMainLogSource(), vorn::log::Error)
                << "Failed to fix the folder permissions of '" << whole << "': " << why;
            context.succeeded = false;
        }
        return context.succeeded;
    }
    VisitEntry(&context, folder.Get(), name, whole);
    return context.succeeded;
}
