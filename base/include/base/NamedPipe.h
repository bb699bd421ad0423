// The named-pipe client: request/reply exchanges over one pipe in message mode, driven by a dispatcher
// that names the pipe, supplies the requests, takes the replies and says when to stop. Blocking, on the
// calling thread; the dispatcher is called on that thread only.
#pragma once

#include <cstdint>
#include <string>

namespace Quillmar::NamedPipe {

// Replies are handed over in pieces of at most this many bytes.
constexpr uint32_t kReadBufferSize = 16384;
// How long a busy pipe is waited for.
constexpr uint32_t kBusyWaitMs = 20000;
// Longest pipe name, in UTF-16 units with the terminator.
constexpr int kMaxPipeName = 260;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of the reply; complete is false while the message goes on. The caller joins the pieces.
    virtual void OnRead(const char* data, uint32_t size, bool complete) = 0;
    virtual void GetRequest(std::string& out) = 0;
    // False ends the exchange.
    virtual bool ShouldContinue() = 0;
    // UTF-8.
    virtual const char* GetPipeName() = 0;
    virtual void Log(const char* /*format*/, ...) __attribute__((format(printf, 2, 3))) {}
    // The process id of the server when the caller launched it; a server of another process is then
    // refused. 0: any server of the current user.
    virtual int GetServerProcessId() { return 0; }
    // True: replies reach OnRead with every byte, a trailing NUL included (the pipe drops it otherwise).
    virtual bool KeepsWholeReplies() { return false; }
    // How long the exchange may take once the pipe is open, in milliseconds; 0: no limit.
    virtual uint32_t GetTimeoutMs() { return 0; }
    // The longest reply taken, in bytes; a longer one fails the exchange before it is read. 0: no limit.
    virtual uint32_t GetMaxReplySize() { return 0; }
    // A reply longer than GetMaxReplySize came and was refused; the exchange fails next.
    virtual void OnReplyRefused() {}
    // The pipe could not be opened, for this errno value (EACCES: its server failed the check); the
    // exchange fails next.
    virtual void OnOpenFailed(int /*error*/) {}
};

// 0 when the exchange ended because ShouldContinue answered false, -1 on any failure (one line through
// the dispatcher's Log). Throws std::runtime_error "failed to convert char to wchar string" for a pipe
// name that does not fit.
int RunClient(Dispatcher* d);
// RunClient with another wait for a busy pipe.
int RunClient(Dispatcher* d, uint32_t busyWaitMs);

}  // namespace Quillmar::NamedPipe
