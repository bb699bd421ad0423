/*
 * Decides whether anyone besides root and one given uid can change a folder, from its owner, mode
 * bits and POSIX access list. WhoElseCanChange judges one held folder and returns a phrase naming
 * the other writer, or an empty string; it consults the access list only when the mode bits leave
 * the question open. OnlyOwnersCanChange applies it to each folder from the root down to the path,
 * because a writer higher up could replace what lies below.
 */
#include "platform/folder_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr char kAccessListAttribute[] = "system.posix_acl_access";
constexpr uint32_t kAccessListVersion = 2;
constexpr uint16_t kTagUserObject = 0x01, kTagUser = 0x02, kTagGroupObject = 0x04, kTagGroup = 0x08,
                   kTagMask = 0x10, kTagOther = 0x20;
constexpr uint16_t kPermissionWrite = 0x02;

// Builds the value from the highest byte down, so it depends on neither host byte order nor
// alignment: 02 00 00 00 gives 2.
uint32_t Little(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// The access list of the folder fd holds (an O_PATH descriptor too); empty where it has none or its file
// system keeps none. False when it cannot be read.
bool ReadAccessList(int fd, std::vector<uint8_t>* out) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const auto get = [&](void* buffer, size_t size) {
        ssize_t got = ::fgetxattr(fd, kAccessListAttribute, buffer, size);
        // fgetxattr refuses an O_PATH descriptor with EBADF; the /proc name then reaches the same
        // folder.
        if (got < 0 && errno == EBADF) got = ::getxattr(name, kAccessListAttribute, buffer, size);
        return got;
    };
    out->clear();
    // The list may grow between asking its size and reading it: asked again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A size of 0 asks for the length without copying anything.
        ssize_t size = get(nullptr, 0);
        if (size > 0) {
            out->resize(static_cast<size_t>(size));
            size = get(out->data(), out->size());
        }
        if (size >= 0) {
            // The list may have shrunk since its length was asked, so the buffer is cut to what
            // was read.
            out->resize(static_cast<size_t>(size));
            return true;
        }
        if (errno == ENODATA || errno == ENOTSUP) {
            out->clear();
            return true;
        }
        // ERANGE means that the list outgrew the buffer, so the length is asked again; other
        // errors end the attempt.
        if (errno != ERANGE) return false;
    }
    return false;
}

}  // namespace

AccessListVerdict FindAccessListWriter(const uint8_t* data, size_t size, uint32_t trusted,
                                       AccessListWriter* writer) {
    if (size == 0) return ACCESS_LIST_NO_OTHER_WRITER;
    // The layout is a 4-byte version, then 8-byte entries of tag (2), permissions (2) and id (4).
    // A list of 28 bytes thus has (28 - 4) / 8 = 3 entries.
    if (size < 4 || (size - 4) % 8 != 0 || Little(data, 4) != kAccessListVersion)
        return ACCESS_LIST_UNREADABLE;
    const size_t entries = (size - 4) / 8;
    // Without a mask nothing narrows the named entries.
    uint32_t mask = kPermissionWrite;
    // The mask may stand after the entries it narrows, so a first pass finds it and also refuses
    // unknown tags.
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = data + 4 + 8 * i;
        const uint32_t tag = Little(entry, 2);
        if (tag != kTagUserObject && tag != kTagUser && tag != kTagGroupObject && tag != kTagGroup &&
            tag != kTagMask && tag != kTagOther)
            return ACCESS_LIST_UNREADABLE;
        if (tag == kTagMask) mask = Little(entry + 2, 2);
    }
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = data + 4 + 8 * i;
        const uint32_t tag = Little(entry, 2), permissions = Little(entry + 2, 2), id = Little(entry + 4, 4);
        // An entry with read and write (6) under a read-only mask (4) gives 6 & 4 & 2 = 0 and is
        // no writer.
        if (!(permissions & mask & kPermissionWrite)) continue;
        // Only named users and groups are judged here; the owner, owning group and others are
        // covered by the mode bits in WhoElseCanChange. Uid 0, the trusted uid and gid 0 do not
        // count as others.
        if ((tag == kTagUser && id != 0 && id != trusted) || (tag == kTagGroup && id != 0)) {
            writer->group = tag == kTagGroup;
            writer->id = id;
            return ACCESS_LIST_OTHER_WRITER;
        }
    }
    return ACCESS_LIST_NO_OTHER_WRITER;
}

std::string WhoElseCanChange(int fd, uint32_t trusted, bool rootGroupTrusted) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return "cannot be inspected";
    const bool ownerTrusted = info.st_uid == 0 || info.st_uid == trusted;
    // With the sticky bit, entries can be renamed or removed only by their owner, the folder's
    // owner or root, so a shared folder such as /tmp passes.
    if ((info.st_mode & S_ISVTX) && ownerTrusted) return "";
    // An owner can change the mode at will, so a foreign owner counts as a writer whatever the
    // bits say.
    if (!ownerTrusted) return "is writable by uid " + std::to_string(info.st_uid);
    if (info.st_mode & S_IWOTH) return "is writable by every user";
    // When a list exists, the group bits show its mask. Without group write no named entry can
    // write either, and the list need not be read.
    if (!(info.st_mode & S_IWGRP)) return "";
    if (!rootGroupTrusted || info.st_gid != 0) return "is writable by gid " + std::to_string(info.st_gid);
    // With an access list the group bits are its mask: a user or group the list names may be the writer.
    std::vector<uint8_t> list;
    AccessListWriter writer;
    // A list that cannot be read or parsed is reported as a finding, never taken for an empty one.
    switch (ReadAccessList(fd, &list) ? FindAccessListWriter(list.data(), list.size(), trusted, &writer)
                                      : ACCESS_LIST_UNREADABLE) {
        case ACCESS_LIST_NO_OTHER_WRITER:
            return "";
        case ACCESS_LIST_OTHER_WRITER:
            return std::string("is writable by ") + (writer.group ? "gid " : "uid ") +
                   std::to_string(writer.id);
        default:
            return "has an access list that cannot be read";
    }
}

bool OnlyOwnersCanChange(const std::string& path, uint32_t uid) {
    if (path.empty() || path[0] != '/') return false;
    // Each component is opened beneath the one held before it, so the walk sees one chain of folders
    // whatever is renamed meanwhile.
    UniqueFd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    for (size_t at = 0;;) {
        struct stat info;
        if (fstat(folder.Get(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        // Passing false for rootGroupTrusted makes group write fail even for gid 0, unless the
        // sticky rule lets the folder pass.
        if (!WhoElseCanChange(folder.Get(), uid, false).empty()) return false;
        while (at < path.size() && path[at] == '/') ++at;
        // Reached after the last folder was checked. Repeated and trailing slashes are skipped, so
        // "/a//b/" checks "/", "/a" and "/a/b".
        if (at == path.size()) return true;
        const size_t end = path.find('/', at);
        const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Refused because ".." would leave the chain of folders already checked.
        if (name == "." || name == "..") return false;
        // A component that is a symbolic link fails to open, so a path that goes through a link is
        // refused.
        UniqueFd next(openat(folder.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return false;
        folder = std::move(next);
        at = end == std::string::npos ? path.size() : end;
    }
}

}  // namespace platform
