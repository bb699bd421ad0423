// Helpers of the TLS tests: a test CA with certificates made by the openssl command, and TLS peers
// (openssl s_server, nginx) started on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace tlstest {

inline void MustRun(const std::vector<std::string>& argv) {
    testkit::CommandResult result = testkit::Run(argv);
    if (result.status != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + "\n" + result.output);
}

struct CertFiles {
    std::string cert;
    std::string key;
};

// Two CAs (the tests trust only the first) and server certificates issued by them.
class TestPKI {
public:
    TestPKI() {
        caFile = MakeCA("ca");
        otherCaFile = MakeCA("other-ca");
        localhost = Issue("localhost", "DNS:localhost,IP:127.0.0.1", "ca");
        fallback = Issue("default.test", "DNS:default.test", "ca");
        untrusted = Issue("localhost-untrusted", "DNS:localhost,IP:127.0.0.1", "other-ca");
    }

    const std::string& Dir() const { return m_dir.Path(); }

    std::string caFile;       // the trusted CA
    std::string otherCaFile;  // a CA the tests never trust
    CertFiles localhost;      // localhost and 127.0.0.1, from the trusted CA
    CertFiles fallback;       // default.test, from the trusted CA
    CertFiles untrusted;      // localhost, from the other CA

private:
    std::string MakeCA(const std::string& name) {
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

    CertFiles Issue(const std::string& name, const std::string& altNames, const std::string& ca) {
        const std::string key = m_dir / (name + ".key"), csr = m_dir / (name + ".csr"),
                          cert = m_dir / (name + ".pem"), ext = m_dir / (name + ".ext");
        testkit::WriteFile(
            ext, "subjectAltName=" + altNames + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=" + name});
        MustRun({"openssl", "x509", "-req", "-in", csr, "-CA", m_dir / (ca + ".pem"), "-CAkey",
                 m_dir / (ca + ".key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
        return {cert, key};
    }

    testkit::TempDir m_dir;
};

// openssl s_server on a free port: what arrives from the client goes to a file, and what the test writes
// into Input() goes to the client.
class SServer {
public:
    explicit SServer(const CertFiles& cert, const std::vector<std::string>& extra = {}) {
        port = testkit::FreePort();
        const std::string fifo = m_dir / "input";
        outputPath = m_dir / "output";
        if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        std::string command = "exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                              " -cert '" + cert.cert + "' -key '" + cert.key + "'";
        for (const std::string& arg : extra) command += " '" + arg + "'";
        command += " < '" + fifo + "' > '" + outputPath + "'";
        m_process =
            std::make_unique<testkit::Process>(std::vector<std::string>{"sh", "-c", command}, m_dir / "log");
        // The write end opens once the server has opened its end.
        for (int i = 0; i < 1000 && m_input < 0; ++i) {
            m_input = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_input < 0) usleep(10000);
        }
        if (m_input >= 0) fcntl(m_input, F_SETFL, 0);
        if (m_input < 0 || !testkit::WaitForPort(port))
            throw std::runtime_error("openssl s_server did not start: " + testkit::ReadFile(m_dir / "log"));
    }
    ~SServer() {
        if (m_input >= 0) close(m_input);
    }

    // Blocks until the server has taken everything.
    void Write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(m_input, data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("s_server input closed");
            done += size_t(n);
        }
    }
    // Ends the server: the client sees its TCP connection close without a close_notify.
    void Stop() { m_process->Stop(); }
    std::string Output() const { return testkit::ReadFile(outputPath); }
    std::string Log() const { return testkit::ReadFile(m_dir / "log"); }

    uint16_t port = 0;
    std::string outputPath;

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::Process> m_process;
    int m_input = -1;
};

// nginx serving files over TLS on a free port, keep-alive on; files go under Root().
class TLSNginx {
public:
    explicit TLSNginx(const CertFiles& cert) {
        port = testkit::FreePort();
        const std::string dir = m_dir.Path();
        MustRun({"mkdir", "-p", dir + "/www", dir + "/tmp", dir + "/logs"});
        testkit::WriteFile(dir + "/nginx.conf",
                           "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
                               "/nginx.pid;\nerror_log " + dir +
                               "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                               "  access_log off;\n  client_body_temp_path " +
                               dir +
                               "/tmp;\n"
                               "  proxy_temp_path " +
                               dir + "/tmp;\n  fastcgi_temp_path " + dir +
                               "/tmp;\n"
                               "  uwsgi_temp_path " +
                               dir + "/tmp;\n  scgi_temp_path " + dir +
                               "/tmp;\n"
                               "  keepalive_timeout 60s;\n  keepalive_requests 1000;\n"
                               "  server {\n    listen 127.0.0.1:" +
                               std::to_string(port) +
                               " ssl;\n"
                               "    server_name localhost;\n    ssl_certificate " +
                               cert.cert +
                               ";\n"
                               "    ssl_certificate_key " +
                               cert.key + ";\n    root " + dir + "/www;\n  }\n}\n");
        m_process = std::make_unique<testkit::Process>(
            std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                                     dir + "/logs/error.log"},
            dir + "/logs/stdout.log");
        if (!testkit::WaitForPort(port))
            throw std::runtime_error("nginx did not start: " + testkit::ReadFile(dir + "/logs/error.log"));
    }

    std::string Root() const { return m_dir / "www"; }

    uint16_t port = 0;

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::Process> m_process;
};

}  // namespace tlstest
