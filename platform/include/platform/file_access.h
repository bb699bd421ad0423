// Whether the current user may use a file or folder fully, and the repair of the owner's permission
// bits. Links are never followed: a link is neither accessible nor repaired.
#pragma once

#include <string>

namespace platform {

// True when the current user may read, write and enter the folder, or read and write the file (and
// run it when it is a program, that is when any execute bit is set). False for a link or a missing path.
bool CheckFileAccess(const std::string& path);
// Adds the owner bits that CheckFileAccess asks for; never a group or world bit. 0, or an errno value
// (ELOOP for a link, EPERM for an entry of another user when not running as root).
int GrantOwnerAccess(const std::string& path);
// True when path itself is a symbolic link.
bool IsSymbolicLink(const std::string& path);

}  // namespace platform
