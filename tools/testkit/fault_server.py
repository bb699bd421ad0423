#!/usr/bin/python3
"""An HTTP/1.1 server on 127.0.0.1 that misbehaves on purpose, for the fetcher's and the downloader's tests.

Every path /<fault>/<name> serves --size pattern bytes (byte i is (i * 7 + 3) & 0xff), honouring
"Range: bytes=a-b" and "bytes=a-" with a 206 unless the fault says otherwise:
  wrong-offset     for a ranged request, a 206 whose range starts 10 bytes after the one asked for
  short            the head promises the range, half of it is sent, then the connection closes
  reset            half of the range, then the connection is reset
  full-after-fail  the first request of a path is answered as "short"; later ones get 200 and the whole
                   body, whatever Range asks
  interim          "103 Early Hints" before the real answer
  switch           "101 Switching Protocols" and nothing else
  excess           the right answer followed by bytes that answer nothing
  trickle          the right answer, the body 100 bytes at a time with 20 ms between pieces
  two-lengths      a 200 with two different Content-Length fields
  signed-length    a 200 whose Content-Length is "+<length>"
  bad-location     a 301 whose Location has no host
Each request is logged as "<connection> <method> <target>" to --log. Stops on SIGTERM."""

import argparse
import re
import socket
import struct
import time

import peer_common


class Handler(peer_common.Handler):
    def handle(self):
        try:
            while True:
                head = self.read_head()
                if head is None or not self.respond(head):
                    return
        except (ConnectionError, BrokenPipeError):
            return

    def first_request(self, target):
        with self.server.lock:
            seen = target in self.server.seen
            self.server.seen.add(target)
        self.log(target)
        return not seen

    # Returns False when the connection is to be closed.
    def respond(self, head):
        lines = head.split("\r\n")
        method, target = lines[0].split(" ")[:2]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        fault = target.split("/")[1] if target.count("/") >= 2 else ""
        first = self.first_request(target)
        body = self.server.body
        total = len(body)
        start, end = 0, total
        ranged = False
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", fields.get("range", ""))
        if match:
            ranged = True
            start = int(match.group(1))
            end = min(total, int(match.group(2)) + 1) if match.group(2) else total
        send = self.request.sendall

        def answer(offset, stop, status_range=True):
            part = body[offset:stop]
            if status_range:
                return (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                        b"Content-Length: %d\r\n\r\n" % (offset, stop - 1, total, len(part))), part
            return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(part), part

        if fault == "full-after-fail":
            fault = "short" if first else "full"
        if fault == "full":
            reply, part = answer(0, total, False)
            send(reply + (part if method == "GET" else b""))
            return True
        if fault == "wrong-offset" and ranged:
            reply, part = answer(min(start + 10, end - 1), end)
            send(reply + part)
            return True
        if fault == "switch":
            send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n")
            return False
        if fault == "two-lengths":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Length: %d\r\n\r\n" % (total, total + 1))
            return False
        if fault == "signed-length":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: +%d\r\n\r\n" % total + body)
            return False
        if fault == "bad-location":
            send(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http:///nowhere\r\nContent-Length: 0\r\n\r\n")
            return True

        reply, part = answer(start, end, ranged)
        if method != "GET":
            part = b""
        if fault == "interim":
            send(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            time.sleep(0.01)
            send(reply + part)
            return True
        if fault in ("short", "reset"):
            send(reply + part[:len(part) // 2])
            if fault == "reset":
                # Closed here, before the server's own shutdown could send an orderly end first.
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.request.close()
            return False
        if fault == "excess":
            send(reply + part + b"HTTP/1.1 200 OK\r\nX-Unasked: yes\r\n\r\n")
            return True
        if fault == "trickle":
            send(reply)
            for at in range(0, len(part), 100):
                send(part[at:at + 100])
                time.sleep(0.02)
            return True
        send(reply + part)
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = peer_common.make_server(Handler, args.port, args.log)
    server.seen = set()
    server.body = peer_common.pattern(args.size)
    server.serve_forever()


if __name__ == "__main__":
    main()
