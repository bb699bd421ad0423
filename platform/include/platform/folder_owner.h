// Who can change what a folder's path names: the owners of the folder and of every folder above it.
// Lets a program running as root take a folder from beside itself only when no other user could have
// put it there or could swap it.
#pragma once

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

}  // namespace platform
