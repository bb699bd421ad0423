#include "PermissionRepair.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>

#include "base/File.h"
#include "base/FileAccess.h"
#include "base/Log.h"
#include "base/Storage.h"

namespace {

using Quillmar::File::DirEntry;

std::string JoinEntry(const char* folder, const char* name) {
    std::string path = folder ? folder : "";
    if (name && *name) {
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
        path += name;
    }
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Below the streaming layer, the entry must still be what the enumeration said, and not a link.
bool StillOfItsKind(const std::string& path, bool folder) {
    if (Quillmar::File::IsSymbolicLink(path.c_str())) return false;
    Quillmar::File::LayerRef below;
    Quillmar::File::GetStackBelowStreaming(&below);
    int type = Quillmar::File::GetFileTypeInStack(below, path.c_str());
    return type == (folder ? Quillmar::File::FILE_TYPE_DIRECTORY : Quillmar::File::FILE_TYPE_FILE);
}

// Repairs the entry's access when it needs it (or always, with force); true when it was repaired.
bool RepairEntryAccess(PermissionRepairContext* context, const std::string& path, const char* what) {
    if (!context->force && Quillmar::File::Win32::CheckAccess(path.c_str())) return false;
    if (Quillmar::File::Win32::RepairAccess(path.c_str())) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Successfully repaired the " << what << " permissions of '" << path << "'";
        return true;
    }
    VORN_LOG(GetMainLogSource(), vorn::log::Error)
        << "Failed to fix the " << what << " permissions of '" << path << "'";
    context->succeeded = false;
    return false;
}

void RepairFileAttributes(PermissionRepairContext* context, const std::string& path) {
    Quillmar::File::FileInfo info;
    if (!Quillmar::File::GetFileInfo(path.c_str(), &info)) {
        VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to get the file info of '" << path << "'";
        return;
    }
    if (!(info.m_attributes & Quillmar::File::ATTRIBUTE_READONLY)) return;
    if (Quillmar::File::SetNormalAttributes(path.c_str())) {
        VORN_LOG(GetMainLogSource(), vorn::log::Info)
            << "Successfully set the file attributes of '" << path << "'";
    } else {
        VORN_LOG(GetMainLogSource(), vorn::log::Error)
            << "Failed to set the file attributes of '" << path << "'";
        context->succeeded = false;
    }
}

bool VisitEntry(const DirEntry& entry) {
    auto* context = static_cast<PermissionRepairContext*>(entry.m_user);
    // Built whole, never cut: a shortened path would name another entry.
    std::string path = JoinEntry(entry.m_directory, entry.m_name);
    if (!entry.m_isDirectory && context->skipFile(entry.m_name)) return true;
    if (!StillOfItsKind(path, entry.m_isDirectory)) return true;
    if (!entry.m_isDirectory) {
        RepairEntryAccess(context, path, "file");
        RepairFileAttributes(context, path);
        return true;
    }
    bool repaired = RepairEntryAccess(context, path, "folder");
    if (context->depth == 0 && !repaired) return true;
    int32_t saved = context->depth;
    context->depth = repaired || saved == -1 ? -1 : saved - 1;
    Quillmar::File::EnumerateDirectory(path.c_str(), context, &VisitEntry, false);
    context->depth = saved;
    return true;  // every entry is visited, whatever became of this one
}

}  // namespace

bool DefaultRepairFilter(const char* name) {
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot) return false;
    const char* extension = dot + 1;
    return boost::algorithm::iequals(extension, "DS_Store") || boost::algorithm::iequals(extension, "log") ||
           (Quillmar::Storage::IsStreamingActive && boost::algorithm::iequals(extension, "lock"));
}

bool RepairPermissions(const std::string& path, int depth, bool force,
                       const std::function<bool(const char*)>& skipFile) {
    PermissionRepairContext context;
    context.depth = depth;
    context.force = force;
    context.skipFile = skipFile ? skipFile : DefaultRepairFilter;
    bool folder = Quillmar::File::GetFileType(path.c_str()) == Quillmar::File::FILE_TYPE_DIRECTORY;
    VisitEntry(DirEntry{path.c_str(), "", &context, folder});
    return context.succeeded;
}
