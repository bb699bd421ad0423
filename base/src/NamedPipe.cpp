/*
 * Runs the client side of a named pipe, with a Dispatcher supplying the settings and requests and
 * taking the replies. It connects once, sets the limits, then alternates between writing one
 * request and reading its whole reply until the dispatcher asks it to stop. A failed connection,
 * write or read ends the run with -1.
 */
#include "base/NamedPipe.h"

#include <cerrno>
#include <stdexcept>

#include "base/String.h"
#include "platform/named_pipe.h"

namespace Quillmar::NamedPipe {

int RunClient(Dispatcher* d) { return RunClient(d, kBusyWaitMs); }

int RunClient(Dispatcher* d, uint32_t busyWaitMs) {
    const char* name = d->GetPipeName();
    uint16_t wide[kMaxPipeName];
    if (String::Utf8ToUtf16(wide, kMaxPipeName, name) != 0) {
        d->Log("Unable to convert pipename (%s) to wide character string.\n", name);
        throw std::runtime_error("failed to convert char to wchar string");
    }
    platform::PipeClient pipe;
    bool open = false;
    while (!open && d->ShouldContinue()) {
        // The first try does not wait; only a busy pipe, reported as EAGAIN, earns a second try of
        // up to busyWaitMs.
        int error = pipe.Connect(name, 0, d->GetServerProcessId());
        if (error == EAGAIN) {
            error = pipe.Connect(name, busyWaitMs, d->GetServerProcessId());
            if (error == ETIMEDOUT) {
                d->Log("Could not open pipe (%s): 20 second wait timed out.\n", name);
                d->OnOpenFailed(error);
                return -1;
            }
        }
        if (error) {
            d->Log("Could not open pipe (%s). Last error: %d\n", name, error);
            d->OnOpenFailed(error);
            return -1;
        }
        open = true;
    }
    // Reached unopened only when the dispatcher stopped the run before connecting; OnOpenFailed is
    // not called then.
    if (!open) return -1;
    pipe.KeepWholeReplies(d->KeepsWholeReplies());
    pipe.SetLimits(d->GetTimeoutMs(), d->GetMaxReplySize());
    std::string buffer(kReadBufferSize, '\0');
    while (d->ShouldContinue()) {
        std::string request;
        d->GetRequest(request);
        if (int error = pipe.WriteMessage(request.data(), request.size())) {
            d->Log("Write to pipe (%s) failed. Last error: %d\n", name, error);
            return -1;
        }
        bool more = true;
        while (more) {
            size_t got = 0;
            if (int error = pipe.ReadMessage(buffer.data(), buffer.size(), &got, &more)) {
                if (error == EMSGSIZE) d->OnReplyRefused();
                d->Log("Read from pipe (%s) failed. Last error: %d\n", name, error);
                return -1;
            }
            // A long reply arrives in pieces of at most kReadBufferSize bytes, and the last
            // argument is true for the final one. ShouldContinue is not asked between pieces.
            d->OnRead(buffer.data(), static_cast<uint32_t>(got), !more);
        }
    }
    return 0;
}

}  // namespace Quillmar::NamedPipe
