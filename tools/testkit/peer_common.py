"""What the fetcher tests' python3 HTTP peers share: the pattern body, the connection numbering, reading a
request head, the request log and the server on 127.0.0.1."""

import socket
import socketserver
import threading


def pattern(size):
    """Byte i is (i * 7 + 3) & 0xff, so that tests can compute what they expect."""
    return bytes((i * 7 + 3) & 0xFF for i in range(size))


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.server.lock:
            self.server.connections += 1
            self.connection_id = self.server.connections
        self.pending = b""

    def read_head(self):
        """The next request head, or None when the peer closed first."""
        while b"\r\n\r\n" not in self.pending:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def log(self, *words):
        """One log line: this connection's number, then the words."""
        with self.server.lock:
            with open(self.server.log_path, "a") as log:
                log.write(" ".join([str(self.connection_id)] + [str(w) for w in words]) + "\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(handler, port, log_path):
    """A server on 127.0.0.1:port with an empty log at log_path."""
    server = Server(("127.0.0.1", port), handler)
    server.lock = threading.Lock()
    server.connections = 0
    server.log_path = log_path
    open(log_path, "w").close()
    return server
