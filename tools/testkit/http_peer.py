#!/usr/bin/python3
"""A misbehaving HTTP peer on 127.0.0.1 for the tests, in one of these modes:
  answer      answers every request 200 with the pattern bytes (byte i is (i * 7 + 3) & 0xff) of --size
              bytes, whatever Range asks (no body for HEAD)
  silent      accepts connections and never reads or answers
  stall       reads each request and never answers
  stall-body  answers a head of 100 body bytes and sends 10 of them ('s'), then nothing
With --log FILE each request head is appended to FILE, followed by a NUL. Prints nothing; stops on SIGTERM.

  http_peer.py --port N --mode MODE [--size N] [--log FILE]
"""
import argparse
import socketserver
import threading


def pattern(size):
    return bytes(((i * 7 + 3) & 0xFF) for i in range(size))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server, conn = self.server, self.request
        if server.mode == "silent":
            server.held.append(conn)
            threading.Event().wait()
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            if server.log:
                with server.lock, open(server.log, "ab") as f:
                    f.write(head + b"\r\n\r\n\x00")
            if server.mode == "stall":
                while conn.recv(65536):
                    pass
                return
            if server.mode == "stall-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"s" * 10)
                threading.Event().wait()
            method = head.split(b" ", 1)[0]
            reply = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                     % len(server.body))
            conn.sendall(reply + (server.body if method != b"HEAD" else b""))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["answer", "silent", "stall", "stall-body"], required=True)
    parser.add_argument("--size", type=int, default=2)
    parser.add_argument("--log")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.mode, server.log, server.body = args.mode, args.log, pattern(args.size)
    server.lock, server.held = threading.Lock(), []
    server.serve_forever()


if __name__ == "__main__":
    main()
