#!/usr/bin/python3
"""A test peer on 127.0.0.1 for the downloader: serves the pattern bytes (byte i is (i * 7 + 3) & 0xff) of
--size bytes at any path, in one of these modes:
  ignore-range  always 200 with the whole body, whatever Range asks
  stall         reads the request and never answers
Prints nothing; stops on SIGTERM."""
import argparse
import socketserver


def pattern(size):
    return bytes(((i * 7 + 3) & 0xFF) for i in range(size))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            if self.server.mode == "stall":
                while conn.recv(65536):
                    pass
                return
            method = head.split(b" ", 1)[0]
            body = self.server.body
            reply = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                     % len(body))
            conn.sendall(reply + (body if method == b"GET" else b""))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--mode", choices=["ignore-range", "stall"], required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.mode = args.mode
    server.body = pattern(args.size)
    server.serve_forever()


if __name__ == "__main__":
    main()
