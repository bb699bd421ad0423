#!/usr/bin/python3
"""HTTP peer for what a stock web server will not do: chunked bodies written in chosen pieces, endless
heads, redirect loops, lower-case field names, unsupported transfer codings, HTTP/1.0 answers and a server
that never answers. Listens on 127.0.0.1 only. Each request is logged as "<connection> <method> <target>".

Body bytes are the pattern byte i = (i * 7 + 3) & 0xff, so that tests can compute what they expect.

Routes (query parameters in brackets):
  /chunked [size, chunk, piece, at, ext]  chunked body of size pattern bytes in chunks of `chunk` bytes; the
                                          response is written in pieces of `piece` bytes or split at the
                                          offsets `at` (comma list), with a short pause between pieces
  /lower   [size]                         "content-length" in lower case
  /gzip    [size]                         Transfer-Encoding: gzip, then the connection closes
  /endless                                a head that never ends
  /loop    [n]                            302 to /loop?n=<n+1>, for ever
  /redirect [to]                          301 to the URL `to`
  /http10  [size, keepalive]              an HTTP/1.0 answer, with "Connection: keep-alive" when keepalive=1;
                                          the connection stays open either way
  /silent                                 reads the request and never answers
"""

import argparse
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tools",
                                "testkit"))
import peer_common  # noqa: E402

PAUSE = 0.001


class Handler(peer_common.Handler):
    def send_pieces(self, data, piece=0, at=()):
        cuts = sorted(set(a for a in at if 0 < a < len(data)))
        if piece > 0:
            cuts = list(range(piece, len(data), piece))
        start = 0
        for cut in cuts + [len(data)]:
            self.request.sendall(data[start:cut])
            start = cut
            if cut != len(data):
                time.sleep(PAUSE)

    def handle(self):
        try:
            while True:
                head = self.read_head()
                if head is None:
                    return
                method, target = head.split("\r\n", 1)[0].split(" ")[:2]
                self.log(method, target)
                url = urllib.parse.urlsplit(target)
                query = dict(urllib.parse.parse_qsl(url.query))
                if not self.respond(method, url.path, query):
                    return
        except (ConnectionError, BrokenPipeError):
            return

    # Returns False when the connection is to be closed.
    def respond(self, method, path, q):
        size = int(q.get("size", "0"))
        body = peer_common.pattern(size) if method != "HEAD" else b""
        if path == "/chunked":
            chunk = max(1, int(q.get("chunk", "16")))
            ext = q.get("ext", "")
            data = bytearray(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for start in range(0, size, chunk):
                part = body[start:start + chunk]
                data += b"%x%s\r\n" % (len(part), (";" + ext).encode() if ext else b"")
                data += part + b"\r\n"
            data += b"0\r\n\r\n"
            at = [int(a) for a in q.get("at", "").split(",") if a]
            self.send_pieces(bytes(data), int(q.get("piece", "0")), at)
            return True
        if path == "/lower":
            self.request.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % size + body)
            return True
        if path == "/gzip":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + body)
            return False
        if path == "/endless":
            self.request.sendall(b"HTTP/1.1 200 OK\r\n")
            line = b"X-Pad: " + b"a" * 1000 + b"\r\n"
            while True:
                self.request.sendall(line * 16)
        if path == "/loop":
            n = int(q.get("n", "0")) + 1
            host = "127.0.0.1:%d" % self.server.server_address[1]
            self.request.sendall(
                b"HTTP/1.1 302 Found\r\nLocation: http://%s/loop?n=%d\r\nContent-Length: 0\r\n\r\n"
                % (host.encode(), n))
            return True
        if path == "/redirect":
            self.request.sendall(b"HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                                 % q.get("to", "/").encode())
            return True
        if path == "/http10":
            keep = b"Connection: keep-alive\r\n" if q.get("keepalive") == "1" else b""
            self.request.sendall(b"HTTP/1.0 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (keep, size) + body)
            return True
        if path == "/silent":
            while self.request.recv(65536):
                pass
            return False
        self.request.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = peer_common.make_server(Handler, args.port, args.log)
    server.serve_forever()


if __name__ == "__main__":
    main()
