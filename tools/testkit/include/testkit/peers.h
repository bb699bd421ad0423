// Peers the tests start on 127.0.0.1 with a free port and stop with the object: nginx (plain or TLS with
// the test CA, extra configuration, access log, rate limit), openssl s_server, python3 scripts, and the
// content publisher's served tree. A peer that cannot start throws with its log, so the test fails with a
// clear message instead of passing. Also a peer that answers every request with the same bytes, the bytes
// the peers serve and their MD5 text, a recording HTTP listener standing in for a collector, tinyproxy as
// the user's proxy, and protoc's decoding of a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

// The body bytes the peers serve: byte i is ((offset + i) * 7 + 3) & 0xff.
std::string PatternBytes(uint64_t size, uint64_t offset = 0);

// The lower-case hexadecimal MD5 of data, from OpenSSL (a peer of the project's own MD5).
std::string Md5Hex(const void* data, size_t size);
inline std::string Md5Hex(const std::string& data) { return Md5Hex(data.data(), data.size()); }

// Runs the command and throws with its output when it fails; returns the output.
std::string MustRun(const std::vector<std::string>& argv);

// Waits for a started peer's port; a peer that exits or never listens throws with its log.
void AwaitPeer(Process& process, uint16_t port, const std::string& name, const std::string& logPath);

struct CertFiles {
    std::string cert;
    std::string key;
};

// Two CAs made by the openssl command (the tests trust only the first) and server certificates issued by
// them.
class TestPKI {
public:
    TestPKI();

    const std::string& Dir() const { return m_dir.Path(); }

    std::string caFile;       // the trusted CA
    std::string otherCaFile;  // a CA the tests never trust
    CertFiles localhost;      // localhost and 127.0.0.1, from the trusted CA
    CertFiles fallback;       // default.test, from the trusted CA
    CertFiles untrusted;      // localhost, from the other CA

private:
    std::string MakeCA(const std::string& name);
    CertFiles Issue(const std::string& name, const std::string& altNames, const std::string& ca);

    TempDir m_dir;
};

struct NginxOptions {
    std::string extraServerConfig;   // goes into the server block as it stands (locations, return rules)
    const CertFiles* tls = nullptr;  // serves TLS with this certificate when set
    std::string limitRate;           // nginx limit_rate per response ("200k"); empty: unlimited
};

// nginx (master_process off, daemon off) serving a root folder with keep-alive and sendfile. Its access log
// has one line per request: "<connection> <connection_requests> <status> <method> <request_uri>".
class NginxPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;
        uint64_t connectionRequests = 0;  // the request's place on its connection, from 1
        int status = 0;
        std::string method;
        std::string target;
    };

    explicit NginxPeer(const NginxOptions& options = {});
    explicit NginxPeer(const std::string& extraServerConfig);
    // TLS with this certificate.
    explicit NginxPeer(const CertFiles& tlsCert);
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    uint16_t Port() const { return m_port; }
    // The served folder; put files there before requesting them.
    std::string Root() const { return m_dir / "root"; }
    // Writes a file of the pattern bytes under the root and returns its path from the root ("/<name>").
    std::string AddPatternFile(const std::string& name, uint64_t size) const;
    // "http://127.0.0.1:<port><path>" ("https" for a TLS peer).
    std::string Url(const std::string& path) const;
    // The access log's entries, each request answered so far among them; with expected > 0 this also waits
    // (up to 10 s) for that many entries, for requests still under way.
    std::vector<LogEntry> AccessLog(size_t expected = 0) const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    bool m_tls = false;
    std::unique_ptr<Process> m_process;
    mutable unsigned m_barriers = 0;
};

// openssl s_server on a free port: what arrives from the client goes to a file, and what the test writes
// into it with Write goes to the client.
class SServer {
public:
    explicit SServer(const CertFiles& cert, const std::vector<std::string>& extra = {});
    ~SServer();
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    // Blocks until the server has taken everything.
    void Write(const std::string& data);
    // Ends the server: the client sees its TCP connection close without a close_notify.
    void Stop() { m_process->Stop(); }
    std::string Output() const { return ReadFile(outputPath); }
    std::string Log() const { return ReadFile(m_dir / "log"); }

    uint16_t port = 0;
    std::string outputPath;

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_process;
    int m_input = -1;
};

// A python3 script run as "<script> --port <free port> <args...>" with its own temporary folder (Dir(),
// for logs the script is told to write there); its output goes to Dir()/server.log.
class PythonPeer {
public:
    explicit PythonPeer(const std::string& script, const std::vector<std::string>& args = {});
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    uint16_t Port() const { return m_port; }
    const TempDir& Dir() const { return m_dir; }
    // "http://127.0.0.1:<port><pathAndQuery>".
    std::string Url(const std::string& pathAndQuery) const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

// socat on a free port: for each connection it reads the request's head to its blank line, answers with
// the bytes of response as they stand and closes.
class CannedPeer {
public:
    explicit CannedPeer(const std::string& response);
    CannedPeer(const CannedPeer&) = delete;
    CannedPeer& operator=(const CannedPeer&) = delete;

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

// tools/testkit/http_peer.py: an HTTP peer that answers with pattern bytes of the given size, never
// answers, or stalls, as the mode ("answer", "silent", "stall", "stall-body") says, and keeps each request
// head it reads.
class HttpPeer {
public:
    explicit HttpPeer(const std::string& mode, uint64_t size = 2);

    uint16_t Port() const { return m_peer->Port(); }
    std::string Url(const std::string& pathAndQuery) const { return m_peer->Url(pathAndQuery); }
    // The request heads read so far, in order.
    std::vector<std::string> Requests() const;

private:
    TempDir m_dir;
    std::unique_ptr<PythonPeer> m_peer;
};

// tools/testkit/fault_server.py: an HTTP peer that misbehaves on purpose. /<fault>/<name> serves size
// pattern bytes with that fault (see the script for the faults); it logs each request with its connection.
class FaultPeer {
public:
    struct LogEntry {
        uint64_t connection = 0;  // from 1, in the order the server accepted them
        std::string target;
    };

    explicit FaultPeer(uint64_t size = 100000);

    uint16_t Port() const { return m_peer->Port(); }
    // "http://127.0.0.1:<port>/<fault>/" for a server URL, or with name appended for one resource.
    std::string Url(const std::string& fault, const std::string& name = "") const {
        return m_peer->Url("/" + fault + "/" + name);
    }
    std::vector<LogEntry> RequestLog() const;

private:
    TempDir m_logDir;
    std::unique_ptr<PythonPeer> m_peer;
};

// A served CDN tree: builds published into it by tools/cdn/publish_build.py, nginx started by
// tools/cdn/serve.sh and stopped with the object.
class Cdn {
public:
    // servers: how many ports serve the tree, each a server of its own to the client; rate: nginx
    // limit_rate per response, empty for none.
    explicit Cdn(bool tls = false, const std::string& rate = "", int servers = 1);
    ~Cdn();
    Cdn(const Cdn&) = delete;
    Cdn& operator=(const Cdn&) = delete;

    std::string Root() const { return m_dir / "root"; }
    std::string CaFile() const { return m_dir / "ca/ca.pem"; }
    std::vector<std::string> Urls() const;

    // Publishes files (name => bytes) as build name with the publisher's options; returns the publisher's
    // name=value lines plus "files" (the published folder) and "record" (the build's record file). The CDN
    // table's servers are this tree's (over TLS when it is served so) unless options name a "--host".
    // The patch service of the build is Urls()[0] + "builds/" + name.
    std::map<std::string, std::string> Publish(const std::string& name,
                                               const std::map<std::string, std::string>& files,
                                               std::vector<std::string> options = {});

    // Rewrites the patch service's tables of build name from a tools/cdn/publish.py "tables" spec (JSON:
    // "versions" and/or "cdns" rows), for tables with several rows or rows the publisher does not write.
    void PublishTables(const std::string& name, const std::string& specJson);

    // Request lines "<status> <bytes> <uri>" of the access log, each request answered so far among them.
    std::vector<std::string> AccessLog() const;
    // The bytes sent for requests whose URI contains uriPart.
    uint64_t BytesSent(const std::string& uriPart) const;

    TempDir m_dir;

private:
    bool m_tls;
    std::vector<uint16_t> m_ports;
    mutable unsigned m_barriers = 0;
};

// Writes files (a '/'-separated name => bytes) below root, making the folders on the way.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files);

// A recording HTTP listener standing in for a collector.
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
// answers, a redirecting one answers 302 to "/moved" (and 200 there).
// answers. A request is recorded before its answer leaves, so once the client has its answer the record
// is there.
class CaptureServer {
public:
    enum Mode { ANSWER, STALL, REDIRECT };
    explicit CaptureServer(Mode mode = ANSWER);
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
    // extraConfig: more lines of tinyproxy's configuration ("ConnectPort 1" refuses every other CONNECT).
    explicit TinyProxy(const std::string& extraConfig = "");
    std::string Log() const;
    uint16_t port = 0;

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_process;
};

}  // namespace testkit
