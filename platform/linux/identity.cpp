/*
 * Produces random UUID text and maps Linux user ids to SID-style strings, where a process's id
 * comes from its /proc status text and the caller's own from geteuid.
 */
#include "platform/identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/socket_owner.h"

namespace platform {

std::string CreateUuidText() {
    uint8_t bytes[16];
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from done until all 16 are filled.
    while (done < sizeof bytes) {
        ssize_t got = getrandom(bytes + done, sizeof bytes - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return "";
        done += static_cast<size_t>(got);
    }
    // Sets the version 4 and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the
    // next line.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

namespace {

std::string SidOf(unsigned long uid) { return "S-1-22-1-" + std::to_string(uid); }

}  // namespace

std::string CurrentUserSid() { return SidOf(geteuid()); }

bool GetProcessUserSid(int pid, std::string* sid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in.is_open()) return false;
    std::ostringstream status;
    status << in.rdbuf();
    const std::string text = status.str();
    uint32_t real = 0, effective = 0;
    // On failure *sid stays untouched.
    if (!ParseStatusUids(text.data(), text.size(), &real, &effective)) return false;
    *sid = SidOf(effective);
    return true;
}

}  // namespace platform
