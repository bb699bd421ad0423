// The repair of file and folder permissions under the folders the bootstrapper writes to: whatever the
// current user may not read, write and enter gets the owner's access back, and read-only files become
// writable. The walk holds each entry by a descriptor opened without following a link, checks and changes
// that descriptor and enters folders through it, so it never leaves the folder it was given, however its
// entries are swapped meanwhile. Links are left alone, and so is every entry of another user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct PermissionRepairContext {
    int32_t depth = 0;                               // folder levels still to descend; 0 none, -1 unlimited
    bool force = false;                              // repair even where the access check passes
    bool succeeded = true;                           // false once any fix has failed
    std::function<bool(const char* name)> skipFile;  // true for files to leave alone
};

// Repairs path and, down to depth, the tree below it; below a folder that needed repair the whole tree
// is walked. An empty skipFile means DefaultRepairFilter. True when every fix succeeded.
bool RepairPermissions(const std::string& path, int depth, bool force,
                       const std::function<bool(const char*)>& skipFile);
// True for the extensions "DS_Store" and "log", and "lock" while the streaming storage is active (any case).
bool DefaultRepairFilter(const char* name);
