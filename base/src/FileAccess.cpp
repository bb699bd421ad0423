/*
 * Puts null checks before the platform's link and permission calls, and stores the OS error of a
 * failed grant for the thread. RepairAccess tries a grant followed by a check up to twice, with a
 * reset after each miss, and ends on a plain check.
 */
#include "base/FileAccess.h"

#include "base/Error.h"
#include "platform/file_access.h"

namespace Quillmar::File {

bool IsSymbolicLink(const char* path) { return path && platform::IsSymbolicLink(path); }

namespace Win32 {

bool CheckAccess(const char* path) { return path && platform::CheckFileAccess(path); }

bool GrantFullAccess(const char* path) {
    if (!path) return false;
    int error = platform::GrantOwnerAccess(path);
    if (error) Error::StoreOsError(static_cast<uint32_t>(error));
    return error == 0;
}

bool ResetAccess(const char* path) { return GrantFullAccess(path); }

bool RepairAccess(const char* path) {
    if (GrantFullAccess(path) && CheckAccess(path)) return true;
    ResetAccess(path);
    if (GrantFullAccess(path) && CheckAccess(path)) return true;
    ResetAccess(path);
    return CheckAccess(path);
}

}  // namespace Win32

}  // namespace Quillmar::File
