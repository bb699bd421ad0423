/*
 * Starts real server programs on loopback ports, so that tests talk to them over sockets. The
 * constructors that start a Process take a port from FreePort, put its configuration, pipe or logs
 * into a temporary folder, and return once the port accepts connections or throw with the
 * program's log; the CDN servers are started and stopped through a script instead. What a server
 * saw is read back from files it writes, so the readers must cope with a log that lags behind the
 * answers. For access logs they send a request of their own and wait until its line appears.
 */
#include "testkit/peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

const char* const kNginx = "/usr/sbin/nginx";
// The target of the requests that make sure the access log holds every request answered before them.
const std::string kBarrierPrefix = "/.access-log-barrier-";
const std::string kCdnTools = std::string(VORN_TESTKIT_SOURCE_DIR) + "/tools/cdn";

// Turns an exception from ReadFile into an empty text: callers poll for a log that may not be
// there yet, or build an error message, where a second exception would hide the first failure. An
// absent file and an empty one look the same to them.
std::string ReadIfPresent(const std::string& path) {
    try {
        return ReadFile(path);
    } catch (...) {
        return "";
    }
}

// nginx logs a request only after its response went out, so a client that has its answer may read the log
// before the line is there. nginx's one worker handles a request sent now after it has logged every
// request answered before: once such a barrier request is in the log, so are they. The caller sends the
// request for NextBarrier's target; LogLinesUpTo gives the log's lines without the barriers' once the
// barrier's line is there and at least expected lines are (or after 10 s). The target ends each line.
std::string NextBarrier(unsigned* count) { return kBarrierPrefix + std::to_string(++*count); }

// Reads the whole log afresh every 5 ms until both conditions hold. When the 10 s run out it
// returns the lines it has and reports nothing, so a caller sees a missing request as a missing
// line.
std::vector<std::string> LogLinesUpTo(const std::string& logPath, const std::string& barrier,
                                      size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<std::string> lines;
        bool seen = false;
        std::istringstream in(ReadIfPresent(logPath));
        for (std::string line; std::getline(in, line);) {
            // The target is what follows the last blank, whatever fields come before it: "7 1 404
            // GET /.access-log-barrier-2" gives "/.access-log-barrier-2". A log format read
            // through here must therefore end with the target.
            const size_t space = line.find_last_of(' ');
            const std::string target = space == std::string::npos ? line : line.substr(space + 1);
            // The prefix drops the barriers of earlier calls as well, so they never count towards
            // expected. Seen needs the exact target of this call; an older barrier would end the
            // wait before the newest lines are there.
            if (target.rfind(kBarrierPrefix, 0) != 0)
                lines.push_back(line);
            else if (target == barrier)
                seen = true;
        }
        if ((seen && lines.size() >= expected) || std::chrono::steady_clock::now() >= deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// The byte at position p is (7p + 3) mod 256, so the expected content of a range can be made
// without the whole file: PatternBytes(3, 2) gives 17, 24, 31. The pattern repeats after 256
// bytes, so a range shifted by a multiple of 256 cannot be told from the right one.
std::string PatternBytes(uint64_t size, uint64_t offset) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((offset + i) * 7 + 3) & 0xff);
    return bytes;
}

// For set-up steps without which the test makes no sense: a status other than 0, including the -1
// of a command that could not run, throws. The message names the first two words of the command
// and holds its output. The text returned on success mixes standard output and standard error, as
// Run collects them.
std::string MustRun(const std::vector<std::string>& argv) {
    const CommandResult result = Run(argv);
    if (result.status != 0) {
        std::string command = argv.empty() ? "" : argv[0];
        if (argv.size() > 1) command += " " + argv[1];
        throw std::runtime_error("command failed: " + command + "\n" + result.output);
    }
    return result.output;
}

// Waits in up to 200 rounds of 50 ms, about 10 s, and looks between them whether the process still
// runs. A peer that ends at once, say on a bad configuration, is thus reported without waiting out
// the time, with its log in the exception.
void AwaitPeer(Process& process, uint16_t port, const std::string& name, const std::string& logPath) {
    for (int i = 0; i < 200 && process.Running(); ++i) {
        if (WaitForPort(port, std::chrono::milliseconds(50))) return;
    }
    throw std::runtime_error(name + " did not start on 127.0.0.1:" + std::to_string(port) + ":\n" +
                             ReadIfPresent(logPath));
}

// The CAs come first because Issue signs with the key files that MakeCA leaves in m_dir. The
// untrusted certificate carries the same alternative names as the localhost one, so a client that
// refuses it does so for its issuer and not for a name mismatch.
TestPKI::TestPKI() {
    caFile = MakeCA("ca");
    otherCaFile = MakeCA("other-ca");
    localhost = Issue("localhost", "DNS:localhost,IP:127.0.0.1", "ca");
    fallback = Issue("default.test", "DNS:default.test", "ca");
    untrusted = Issue("localhost-untrusted", "DNS:localhost,IP:127.0.0.1", "other-ca");
}

// Makes a self-signed CA as NAME.key and NAME.pem; Issue finds both by that name. With -nodes the
// key is stored unencrypted, so that later openssl calls do not ask for a passphrase.
std::string TestPKI::MakeCA(const std::string& name) {
    MustRun({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             m_dir / (name + ".key"),
             "-out",
             m_dir / (name + ".pem"),
             "-days",
             "2",
             "-subj",
             "/CN=" + name,
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"});
    return m_dir / (name + ".pem");
}

// Makes a key and a signing request, then has the CA sign it. The name serves as common name and
// as file name, so two certificates in one folder need different names, even when their
// alternative names are equal.
CertFiles TestPKI::Issue(const std::string& name, const std::string& altNames, const std::string& ca) {
    const std::string key = m_dir / (name + ".key"), csr = m_dir / (name + ".csr"),
                      cert = m_dir / (name + ".pem"), ext = m_dir / (name + ".ext");
    // The extensions go in through a file given to the signing step, because openssl x509 -req
    // does not by itself take them over from the request.
    WriteFile(ext,
              "subjectAltName=" + altNames + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + name});
    MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", m_dir / (ca + ".pem"), "-CAkey",
             m_dir / (ca + ".key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
    return {cert, key};
}

namespace {

// Gives the delegating constructor one expression to pass on, since it cannot fill in the options
// before it delegates.
NginxOptions WithConfig(const std::string& extraServerConfig) {
    NginxOptions options;
    options.extraServerConfig = extraServerConfig;
    return options;
}

// Stores the address of cert, not a copy. That holds because the constructor which receives the
// options reads the paths before it returns and keeps nothing but whether TLS is on.
NginxOptions WithTls(const CertFiles& cert) {
    NginxOptions options;
    options.tls = &cert;
    return options;
}

}  // namespace

NginxPeer::NginxPeer(const std::string& extraServerConfig) : NginxPeer(WithConfig(extraServerConfig)) {}

NginxPeer::NginxPeer(const CertFiles& tlsCert) : NginxPeer(WithTls(tlsCert)) {}

NginxPeer::NginxPeer(const NginxOptions& options) : m_tls(options.tls != nullptr) {
    struct stat st;
    // Checked first, so that a machine without nginx gets this message rather than a start that
    // times out.
    if (stat(kNginx, &st) != 0)
        throw std::runtime_error("nginx is not installed (scripts/setup installs it)");
    const std::string dir = m_dir.Path();
    // nginx makes the body, proxy and other temporary folders below tmp itself at start, but not
    // their parent.
    std::filesystem::create_directories(dir + "/root");
    std::filesystem::create_directories(dir + "/tmp");
    m_port = FreePort();
    std::ostringstream conf;
    // Without daemon and master process, nginx stays the very process that Process started, so
    // stopping that PID stops the server, and one process handles and logs the requests, which the
    // barrier in AccessLog relies on. The log format has the five fields AccessLog parses, in that
    // order, with the target last for LogLinesUpTo.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format peer '$connection $connection_requests $status $request_method $request_uri';\n"
         << "  access_log " << dir << "/access.log peer;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n"
         << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_timeout 60;\n  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << (m_tls ? " ssl" : "") << ";\n"
         << "    server_name localhost;\n"
         << "    root " << dir << "/root;\n";
    if (m_tls)
        conf << "    ssl_certificate " << options.tls->cert << ";\n"
             << "    ssl_certificate_key " << options.tls->key << ";\n";
    if (!options.limitRate.empty()) conf << "    limit_rate " << options.limitRate << ";\n";
    // The caller's text lands inside the server block, so it may hold location blocks and override
    // settings of the http level such as keepalive_timeout. Repeating a directive of this block
    // such as root makes nginx refuse the configuration as a duplicate.
    conf << options.extraServerConfig << "\n"
         << "  }\n}\n";
    WriteFile(dir + "/nginx.conf", conf.str());
    const std::string log = dir + "/stderr.log";
    // The -e option names the error log on the command line because nginx opens one before it has
    // read the configuration; otherwise it would try its built-in path, which an ordinary user may
    // not write.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
        log);
    try {
        AwaitPeer(*m_process, m_port, "nginx", log);
    } catch (const std::runtime_error& e) {
        // AwaitPeer's message holds what nginx wrote to standard error; the reason for a failure
        // may stand in the error log alone, so that is added before the folder goes.
        throw std::runtime_error(e.what() + ReadIfPresent(dir + "/error.log"));
    }
}

// Stops nginx before the members are destroyed, so it no longer uses its folder when that is
// removed, whatever order the members are declared in.
NginxPeer::~NginxPeer() {
    if (m_process) m_process->Stop();
}

// nginx looks files up as requests come in, so a file may be added while it runs. The answer is
// the target to give to Url.
std::string NginxPeer::AddPatternFile(const std::string& name, uint64_t size) const {
    WriteFile(Root() + "/" + name, PatternBytes(size));
    return "/" + name;
}

std::string NginxPeer::Url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

// Sends the barrier on a connection of its own, so the connection numbers of entries may have
// gaps: compare them for equality rather than expecting consecutive values. The -k is there
// because this object does not know the CA of its certificate. The result of curl is ignored; if
// the barrier never arrives, the lines found after the wait are still returned.
std::vector<NginxPeer::LogEntry> NginxPeer::AccessLog(size_t expected) const {
    const std::string barrier = NextBarrier(&m_barriers);
    Run({"curl", "-s", "-k", "--max-time", "10", "-o", "/dev/null", Url(barrier)});
    std::vector<LogEntry> entries;
    for (const std::string& line : LogLinesUpTo(m_dir / "access.log", barrier, expected)) {
        std::istringstream fields(line);
        LogEntry e;
        // A line that does not yield all five fields is left out.
        if (fields >> e.connection >> e.connectionRequests >> e.status >> e.method >> e.target)
            entries.push_back(e);
    }
    return entries;
}

// The server's standard input is a FIFO whose write end this object holds, so Write can send data
// to the connected client at a chosen moment; what the client sends ends up in the output file.
SServer::SServer(const CertFiles& cert, const std::vector<std::string>& extra) {
    port = FreePort();
    const std::string fifo = m_dir / "input";
    outputPath = m_dir / "output";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // With exec the shell is replaced by openssl, so the PID that Process holds is the server's
    // and signals reach it. The paths and extra arguments stand in single quotes and must not
    // contain one themselves.
    std::string command = "exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert '" + cert.cert + "' -key '" + cert.key + "'";
    for (const std::string& arg : extra) command += " '" + arg + "'";
    command += " < '" + fifo + "' > '" + outputPath + "'";
    m_process = std::make_unique<Process>(std::vector<std::string>{"sh", "-c", command}, m_dir / "log");
    // The write end opens once the server has opened its end.
    for (int i = 0; i < 1000 && m_input < 0; ++i) {
        // A non-blocking open for writing fails while the FIFO has no reader, so it can be retried
        // for about 10 s, where a blocking one would hang if the shell never got that far. The
        // shell's open in turn waits for this one, so openssl starts only after it succeeds and
        // the port is checked later. O_CLOEXEC keeps the write end out of programs started
        // afterwards, which would otherwise hold the server's input open.
        m_input = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_input < 0) usleep(10000);
    }
    // Back to blocking mode, so that a write to a full FIFO waits for the server instead of
    // failing.
    if (m_input >= 0) fcntl(m_input, F_SETFL, 0);
    if (m_input < 0 || !WaitForPort(port))
        throw std::runtime_error("openssl s_server did not start: " + ReadIfPresent(m_dir / "log"));
}

SServer::~SServer() {
    if (m_input >= 0) close(m_input);
}

// A single write may take part of the data, so it goes on from where the last one ended until
// everything is in the FIFO.
void SServer::Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(m_input, data.data() + done, data.size() - done);
        if (n <= 0) throw std::runtime_error("s_server input closed");
        done += size_t(n);
    }
}

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
    m_port = FreePort();
    std::vector<std::string> argv = {Python(), script, "--port", std::to_string(m_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = m_dir / "server.log";
    m_process = std::make_unique<Process>(argv, log);
    AwaitPeer(*m_process, m_port, std::filesystem::path(script).filename().string(), log);
}

PythonPeer::~PythonPeer() {
    if (m_process) m_process->Stop();
}

CannedPeer::CannedPeer(const std::string& response) {
    WriteFile(m_dir / "response", response);
    m_port = FreePort();
    // The request head is read to its blank line first, so that the close is a clean one.
    const std::string script = "sed -u '/^\\r*$/q' >/dev/null; cat '" + (m_dir / "response") + "'";
    const std::string log = m_dir / "socat.log";
    // The fork option gives each connection a child that runs the script with the socket as its
    // input and output. Without it socat would serve one connection and end, and AwaitPeer's probe
    // would use that one up. The reuseaddr option is needed because FreePort still holds the port.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"socat",
                                 "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "SYSTEM:" + script},
        log);
    AwaitPeer(*m_process, m_port, "socat", log);
}

std::string CannedPeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// The path of the request log is taken from m_dir while m_peer is initialised, so m_dir must be
// declared before m_peer.
HttpPeer::HttpPeer(const std::string& mode, uint64_t size)
    : m_peer(std::make_unique<PythonPeer>(VORN_TESTKIT_SOURCE_DIR "/tools/testkit/http_peer.py",
                                          std::vector<std::string>{"--mode", mode, "--size", std::to_string(size),
                                                                   "--log", m_dir / "requests"})) {}

// Each request in the log ends with a NUL, since a request may itself span lines. Text after the
// last NUL is left out as incomplete: "a", NUL, "b", NUL, "c" gives "a" and "b". A log file that
// does not exist yet means no requests.
std::vector<std::string> HttpPeer::Requests() const {
    std::vector<std::string> requests;
    const std::string file = m_dir / "requests";
    if (!std::filesystem::exists(file)) return requests;
    const std::string text = ReadFile(file);
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        requests.push_back(text.substr(start, end - start));
    return requests;
}

FaultPeer::FaultPeer(uint64_t size)
    : m_peer(std::make_unique<PythonPeer>(VORN_TESTKIT_SOURCE_DIR "/tools/testkit/fault_server.py",
                                          std::vector<std::string>{"--size", std::to_string(size), "--log",
                                                                   m_logDir / "requests.log"})) {}

// The log is read as pairs separated by white space, so a target must not contain a blank. Reading
// ends at the first pair that does not parse.
std::vector<FaultPeer::LogEntry> FaultPeer::RequestLog() const {
    std::vector<LogEntry> entries;
    std::istringstream in(ReadFile(m_logDir / "requests.log"));
    LogEntry e;
    while (in >> e.connection >> e.target) entries.push_back(e);
    return entries;
}

std::string PythonPeer::Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

// Names may contain folders, which are made as needed. Files already below root that the map does
// not name stay there.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, data);
    }
}

// The CA is made before the start command, which is given its folder, and the ports go to the
// script as one list such as "8001,8002". MustRun returns when the script does, so the servers run
// on without a Process object and must be ended through the state folder. AccessLog uses the first
// URL, so servers must be at least 1.
Cdn::Cdn(bool tls, const std::string& rate, int servers) : m_tls(tls) {
    if (tls) MustRun({"sh", kCdnTools + "/serve.sh", "ca", m_dir / "ca"});
    std::string ports;
    for (int i = 0; i < servers; ++i) {
        m_ports.push_back(FreePort());
        if (i != 0) ports += ",";
        ports += std::to_string(m_ports.back());
    }
    std::vector<std::string> argv = {"sh", kCdnTools + "/serve.sh", "start", m_dir / "state", Root(), ports};
    std::filesystem::create_directories(Root());
    if (tls) argv.insert(argv.end(), {"--tls", m_dir / "ca"});
    if (!rate.empty()) argv.insert(argv.end(), {"--rate", rate});
    MustRun(argv);
}

// Uses Run rather than MustRun, because an exception leaving a destructor would end the test
// program. The stop command needs the state folder, which still exists here since members are
// destroyed after this body.
Cdn::~Cdn() { Run({"sh", kCdnTools + "/serve.sh", "stop", m_dir / "state"}); }

std::vector<std::string> Cdn::Urls() const {
    std::vector<std::string> urls;
    for (uint16_t port : m_ports)
        urls.push_back(std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/");
    return urls;
}

// Writes the files to a folder named after the build and has the publishing tool put them into the
// served tree. Publishing the same name again reuses that folder, so files of the earlier call
// that are not named again remain in it.
std::map<std::string, std::string> Cdn::Publish(const std::string& name,
                                                const std::map<std::string, std::string>& files,
                                                std::vector<std::string> options) {
    const std::string folder = m_dir / ("files-" + name);
    WriteTree(folder, files);
    std::vector<std::string> argv = {Python(),  kCdnTools + "/publish_build.py",
                                     "--files", folder,
                                     "--out",   Root(),
                                     "--name",  name,
                                     "--tag",   "cache/*=Volatile"};
    // The CDN table names the servers that serve the tree unless the caller names its own.
    if (std::find(options.begin(), options.end(), "--host") == options.end()) {
        for (uint16_t port : m_ports)
            argv.insert(argv.end(), {"--host", "127.0.0.1:" + std::to_string(port)});
    }
    if (m_tls) argv.push_back("--tls");
    argv.insert(argv.end(), options.begin(), options.end());
    // The tool reports its results as name=value lines. The two entries added here replace any it
    // printed under the same names: the folder of the input files and the path of the build's
    // record.
    auto keys = ParseKeyValueLines(MustRun(argv));
    keys["files"] = folder;
    keys["record"] = Root() + "/builds/" + name + "/build.json";
    return keys;
}

// Writes into the same builds folder that Publish uses for that name, from a JSON specification
// passed on unread.
void Cdn::PublishTables(const std::string& name, const std::string& specJson) {
    const std::string spec = m_dir / ("tables-" + name + ".json");
    WriteFile(spec, specJson);
    MustRun(
        {Python(), kCdnTools + "/publish.py", "--out", Root() + "/builds/" + name, "tables", "--spec", spec});
}

std::vector<std::string> Cdn::AccessLog() const {
    const std::string barrier = NextBarrier(&m_barriers);
    std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null"};
    if (m_tls) curl.insert(curl.end(), {"--cacert", CaFile()});
    curl.push_back(Urls()[0] + barrier.substr(1));
    MustRun(curl);
    return LogLinesUpTo(m_dir / "state/access.log", barrier, 0);
}

// Adds up the byte counts of the requests whose URI contains uriPart. With the lines "206 100
// /data/a" and "200 50 /data/b", "/data/" gives 150 and "/data/a" gives 100. Each call sends a new
// barrier request first.
uint64_t Cdn::BytesSent(const std::string& uriPart) const {
    uint64_t total = 0;
    for (const std::string& line : AccessLog()) {
        std::istringstream fields(line);
        std::string status, bytes, uri;
        fields >> status >> bytes >> uri;
        if (uri.find(uriPart) != std::string::npos) total += std::stoull(bytes);
    }
    return total;
}

namespace {

// Reads two digits per byte, so "4865" becomes "He"; an odd last digit is ignored.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Compares without regard to case, as HTTP header names require. The casts matter because
// std::tolower is undefined for the negative values a plain char can have.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Gives the first header of that name. A missing header and an empty one both give an empty text;
// HeaderCount tells them apart, and also shows a header sent twice.
std::string CapturedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (SameText(key, name)) return value;
    return "";
}

size_t CapturedRequest::HeaderCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& header : headers) count += SameText(header.first, name);
    return count;
}

CaptureServer::CaptureServer(Mode mode) {
    m_port = FreePort();
    std::vector<std::string> argv = {Python(), VORN_TESTKIT_SOURCE_DIR "/tools/testkit/capture_server.py",
                                     std::to_string(m_port), m_dir / "requests"};
    // ANSWER is the script's behaviour without an option, so only the other two modes add one,
    // after the two positional arguments.
    if (mode != ANSWER) argv.push_back(mode == STALL ? "--stall" : "--redirect");
    m_process = std::make_unique<Process>(argv, m_dir / "log");
    if (!WaitForPort(m_port))
        throw std::runtime_error("capture server did not start: " + ReadFile(m_dir / "log"));
}

std::string CaptureServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// The record has one line per request with fields separated by tabs: method, target, headers in
// hex and body in hex. The hex form keeps line breaks and tabs inside headers or body from being
// taken for separators.
std::vector<CapturedRequest> CaptureServer::Requests() const {
    std::vector<CapturedRequest> requests;
    std::istringstream lines(ReadFile(m_dir / "requests"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) fields.push_back(field);
        if (fields.size() < 3) continue;
        CapturedRequest request;
        request.method = fields[0];
        request.target = fields[1];
        std::istringstream headerLines(FromHex(fields[2]));
        std::string header;
        while (std::getline(headerLines, header)) {
            // Splits at the first ": ", so a value may contain another one; lines without it are
            // left out.
            const size_t colon = header.find(": ");
            if (colon != std::string::npos)
                request.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
        }
        // std::getline yields no field after a trailing tab, so a request with an empty body
        // arrives with three fields and keeps its empty body.
        if (fields.size() > 3) request.body = FromHex(fields[3]);
        requests.push_back(std::move(request));
    }
    return requests;
}

// Reads the record again every 10 ms and is content with more than count requests; after 20 s it
// gives up and answers false.
bool CaptureServer::WaitForRequests(size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Answers a failure as text instead of throwing, so it shows up where the caller compares the
// decoded message. Standard error is dropped because Run would mix protoc's warnings into that
// message. The paths stand in single quotes and must not contain one.
std::string ProtocDecode(const std::string& protoDir, const std::string& protoFile,
                         const std::string& message, const std::string& body) {
    TempDir dir;
    WriteFile(dir / "body", body);
    // protoc reads the message from its standard input only.
    CommandResult result = Run({"sh", "-c",
                                "protoc --decode=" + message + " -I '" + protoDir + "' '" + protoDir + "/" +
                                    protoFile + "' < '" + dir / "body" + "' 2>/dev/null"});
    if (result.status != 0) return "protoc failed: " + result.output;
    return result.output;
}

TinyProxy::TinyProxy(const std::string& extraConfig) {
    port = FreePort();
    WriteFile(m_dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                            "MaxClients 10\nDisableViaHeader Yes\nLogLevel Info\n" +
                                            extraConfig + "\n");
    // With -d tinyproxy stays in the foreground, so Process holds the PID of the proxy itself and
    // what it prints lands in the file that Log reads.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir / "tinyproxy.conf"}, m_dir / "log");
    if (!WaitForPort(port)) throw std::runtime_error("tinyproxy did not start: " + Log());
}

std::string TinyProxy::Log() const { return ReadFile(m_dir / "log"); }

}  // namespace testkit
