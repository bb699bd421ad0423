// Peer programs that several libraries' tests start: a recording HTTP listener standing in for a
// collector, and tinyproxy as the user's proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

struct CapturedRequest {
    std::string method;
    std::string target;  // as the request line gave it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without regard to case); empty when there is none.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

// Records every request and answers 200 with an empty body; a stalled one reads the request and never
// answers. A request is recorded before its answer leaves, so once the client has its answer the record
// is there.
class CaptureServer {
public:
    explicit CaptureServer(bool stall = false);
    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;
    std::vector<CapturedRequest> Requests() const;
    // Waits until at least count requests are recorded (for peers that never answer).
    bool WaitForRequests(size_t count) const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

// protoc's text form of a protobuf body: message is the full type name, protoFile the schema file in
// protoDir. protoc's warnings are dropped; a failure gives "protoc failed: " and its output.
std::string ProtocDecode(const std::string& protoDir, const std::string& protoFile,
                         const std::string& message, const std::string& body);

// tinyproxy on a free port with a generated configuration; its log names every request it forwarded.
class TinyProxy {
public:
    TinyProxy();
    std::string Log() const;
    uint16_t port = 0;

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_process;
};

}  // namespace testkit
