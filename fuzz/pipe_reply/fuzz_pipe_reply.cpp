// The named-pipe client's reader of length-prefixed replies, fed by a server end in this process that
// sends the input and hangs up: every reply is handed over in pieces no larger than the buffer, never
// beyond what was sent, and the stream's end is an error, not a hang.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named_pipe.h"

namespace {

std::string g_folder;
std::string g_socket;

void RemoveFolder() {
    unlink(g_socket.c_str());
    rmdir(g_folder.c_str());
}

int Listener() {
    static int listener = [] {
        char folder[] = "/tmp/fuzz-pipe-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("XDG_RUNTIME_DIR", folder, 1);
        std::string path;
        if (!platform::PipeSocketPath("fuzz", &path)) std::abort();
        g_folder = folder;
        g_socket = path;
        std::atexit(RemoveFolder);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0) {
            std::abort();
        }
        return fd;
    }();
    return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;  // what the socket takes without a reader
    int listener = Listener();
    platform::PipeClient client;
    if (client.Connect("fuzz", 0, 0) != 0) std::abort();
    int server = accept(listener, nullptr, nullptr);
    if (server < 0) std::abort();
    size_t sent = 0;
    while (sent < size) {
        ssize_t put = send(server, data + sent, size - sent, MSG_NOSIGNAL);
        if (put <= 0) std::abort();
        sent += static_cast<size_t>(put);
    }
    close(server);
    char buffer[64];
    size_t delivered = 0;
    while (true) {
        size_t got = 0;
        bool more = false;
        if (client.ReadMessage(buffer, sizeof buffer, &got, &more) != 0) break;
        delivered += got;
        if (got > sizeof buffer || delivered > size) std::abort();
    }
    return 0;
}
