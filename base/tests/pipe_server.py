#!/usr/bin/python3
"""A named-pipe server for the tests: a local stream socket speaking length-prefixed messages.

usage: pipe_server.py SOCKET MODE READY_FILE
MODE
  serve     answer each request: "N" -> N pattern bytes (byte i is i % 251), "nul:N" -> N pattern bytes and
            a NUL, "cut" -> a header of 10 bytes and 3 of them, then close; "close" -> close, no reply
  busy:MS   keep the only queue place taken for MS milliseconds (-1: for ever), then serve
READY_FILE is written once the socket listens.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "testkit"))
from pipe_messages import read_message, send_message  # noqa: E402


def pattern(n):
    return bytes(i % 251 for i in range(n))


def serve_connection(conn):
    while True:
        body = read_message(conn)
        if body is None:
            return
        text = body.decode()
        if text == "close":
            return
        if text == "cut":
            conn.sendall(struct.pack("<I", 10) + b"abc")
            return
        reply = pattern(int(text[4:])) + b"\0" if text.startswith("nul:") else pattern(int(text))
        send_message(conn, reply)


def main():
    path, mode, ready = sys.argv[1:4]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    filler = None
    if mode.startswith("busy:"):
        server.listen(0)
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.connect(path)
    else:
        server.listen(8)
    with open(ready, "w") as f:
        f.write("ready\n")
    if filler is not None:
        delay = int(mode[5:])
        if delay < 0:
            while True:
                time.sleep(60)
        time.sleep(delay / 1000.0)
        first, _ = server.accept()
        first.close()
        filler.close()
    while True:
        conn, _ = server.accept()
        with conn:
            serve_connection(conn)


if __name__ == "__main__":
    main()
