// Who serves a local port: the process holding the socket that accepts TCP connections to
// 127.0.0.1:port, and whether a process runs a given program file. Lets a client make sure the peer
// that answered is the program it checked and launched.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// True when process pid holds the listening socket that takes connections to 127.0.0.1:port (one
// bound to 127.0.0.1, else one bound to every address). False when there is none, it is another
// process's, or the processes cannot be inspected.
bool LoopbackListenerHeldBy(uint16_t port, int32_t pid);

// True when process pid runs the program file at path (the same file, not merely the same name), or a
// sealed copy of it (a memory file that can no longer change, holding the file's bytes).
bool ProcessRunsFile(int32_t pid, const std::string& path);

}  // namespace platform
