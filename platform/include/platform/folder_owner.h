// Who can change what a folder's path names: the owners of the folder and of every folder above it.
// Lets a program running as root take a folder from beside itself only when no other user could have
// put it there or could swap it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// True when path (absolute) and every folder above it are real folders (no link) owned by uid or by
// root, and none of them can be written by another user: no group or world write bit, except on a
// sticky folder, where others may add names of their own but not replace this one. False otherwise,
// and when a component cannot be inspected.
//   /opt/Game/Apps/Lumenhall, all root's, 0755   => true for uid 0
//   /tmp/x (x root's, /tmp sticky 1777)          => true for uid 0
//   /home/u/Downloads/Apps/Lumenhall (u's)       => false for uid 0
bool OnlyOwnersCanChange(const std::string& path, uint32_t uid);

// Why a user other than trusted and root could change what the folder held by fd holds (rename an entry
// away and put another in its place), or "" when none can. A sticky folder of root's or trusted's lets
// others add names of their own only, so none can. Otherwise: a folder of another user; one writable by
// others; one writable by its group, unless rootGroupTrusted and the group is root's and its access list
// names no other user or group that may write. The reason reads after the folder's name:
//   "is writable by uid 1000", "is writable by gid 100", "is writable by every user"
std::string WhoElseCanChange(int fd, uint32_t trusted, bool rootGroupTrusted);

// A user or group that a folder's access list lets write.
struct AccessListWriter {
    bool group = false;  // id names a group, else a user
    uint32_t id = 0;
};

enum AccessListVerdict {
    ACCESS_LIST_NO_OTHER_WRITER,  // nobody but the owner, root, trusted and root's group may write
    ACCESS_LIST_OTHER_WRITER,     // *writer may write
    ACCESS_LIST_UNREADABLE,       // data is no access list
};

// Reads an access list in the form the kernel gives out as the attribute "system.posix_acl_access": a
// 32-bit version (2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all little-endian.
// A named user (other than root and trusted) or a named group (other than root's) may write when its entry
// grants write and so does the mask, if there is one. data may hold anything: nothing is read beyond size.
AccessListVerdict FindAccessListWriter(const uint8_t* data, size_t size, uint32_t trusted,
                                       AccessListWriter* writer);

}  // namespace platform
