// Whether the current user may read, write and execute a file or folder, and the repair of a path
// that it may not use. Repairs grant the current user only (the owner's bits), never a group or the
// world, and never follow a link.
#pragma once

namespace Quillmar::File {

// True when path itself is a symbolic link.
bool IsSymbolicLink(const char* path);

namespace Win32 {

// False for a missing path and for a link.
bool CheckAccess(const char* path);
// Runs the repair ladder: grant, test; reset, grant, test; reset, test. True when the path is usable
// at the end.
bool RepairAccess(const char* path);
// The ladder's steps. Without inherited access lists, resetting puts the owner's bits back to those a
// new entry has, which is what granting gives, so the later steps only try again.
bool GrantFullAccess(const char* path);
bool ResetAccess(const char* path);

}  // namespace Win32

}  // namespace Quillmar::File
