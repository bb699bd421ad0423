// Identities the system hands out: new UUIDs, and the user a process runs as in the security-identifier
// text form.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A new random (version 4) UUID as 36 lower-case characters with hyphens; empty when the system's
// random source fails.
std::string CreateUuidText();

// The effective user of process pid as "S-1-22-1-" followed by the uid; false when the process does
// not exist or cannot be asked.
bool GetProcessUserSid(int pid, std::string* sid);
// The same for the calling process.
std::string CurrentUserSid();

}  // namespace platform
