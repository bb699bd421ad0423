// Whether the current user may use a file or folder fully, and the repair of the owner's permission
// bits. Links are never followed: a link is neither accessible nor repaired. An entry of another user is
// never changed, also when running as root.
#pragma once

#include <string>
#include <vector>

namespace platform {

// True when the current user may read, write and enter the folder, or read and write the file (and
// run it when it is a program, that is when any execute bit is set). False for a link or a missing path.
bool CheckFileAccess(const std::string& path);
// Adds the owner bits that CheckFileAccess asks for; never a group or world bit. 0, or an errno value
// (ELOOP for a link, EPERM for an entry of another user).
int GrantOwnerAccess(const std::string& path);
// True when path itself is a symbolic link.
bool IsSymbolicLink(const std::string& path);

// The same for the file or folder held by fd (an O_PATH descriptor will do): what fd holds is what is
// checked and changed, whatever its name names by now.
bool CheckFileAccessAt(int fd);
int GrantOwnerAccessAt(int fd);
// Adds the owner's write bit to a file that has no write bit at all (a read-only file made writable). 0,
// or an errno value (EPERM for an entry of another user).
int MakeWritableAt(int fd);

// What a repair goes by, of the entry a descriptor holds.
struct EntryStatus {
    bool folder = false;    // else a regular file (HoldEntryIn) or whatever else it is
    bool ours = false;      // owned by the effective user
    bool writable = false;  // some write bit is set, anyone's
};
// The status of what fd holds (an O_PATH descriptor will do); false with errno.
bool GetEntryStatusAt(int fd, EntryStatus* status);
// The entry name (one component) of the folder held by folder, held by an O_PATH descriptor without
// following a link, when it is a regular file or a folder; status receives its status. The descriptor, or
// -1 with errno (ELOOP for a link, ENXIO for anything else).
int HoldEntryIn(int folder, const char* name, EntryStatus* status);

// The update writes files without execute permission: the programs among the files below folder (ELF
// images) are made runnable for whoever may read them, as the platform runs any installed program. The tree
// is walked from descriptors opened without following a link; each file's magic is read from its own
// descriptor and its mode changed through it, so a link, a FIFO or a file swapped in meanwhile is left
// alone. The paths of the programs whose mode could not be changed.
std::vector<std::string> MarkProgramsExecutable(const std::string& folder);

}  // namespace platform
