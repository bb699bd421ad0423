#!/usr/bin/python3
"""Peers for the transport tests; each records what it was sent, byte for byte, and answers as told.

  peer.py http PORT LOG [--drop N] [--status S] [--body TEXT | --body-file PATH] [--answer HOW]
               [--acceptor UID:DELAY] [--busy SECONDS]
      HTTP on 127.0.0.1:PORT. Appends each request (head and body, hex) as a JSON line to LOG. The first
      N connections are closed without an answer; the others get status S (200) with body TEXT (or the
      bytes of the file PATH).
  peer.py pipe SOCKET LOG REPLY [--answer HOW] [--acceptor UID:DELAY] [--busy SECONDS]
      One named pipe (length-prefixed messages) at SOCKET. Appends each message (hex) to LOG and answers
      it with the bytes of REPLY as one message: hex, or "@" and a file that holds them.
  --acceptor: the listening process never accepts; a child of it does, as user UID (changed to when it
      is not ours), DELAY seconds after each connection arrived, and serves the connection as above.
  --busy: the listening process takes no connection until SECONDS after the first one arrived (as a
      server busy with other work), then takes them as they come.
  HOW, in place of the answer: "silent" (none, the connection kept open), "endless" (a body that never
  ends, as fast as it is taken; over the pipe announced as 4 GiB), "trickle" (one byte every 10 ms;
  over the pipe a reply of 100,000 bytes), "huge" (a body announced as 1.5 GB, then trickled), "late:SECONDS" (the answer after that long).
"""
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "testkit"))
from pipe_messages import read_message, send_message  # noqa: E402


LOGS = {}


def record(log, **entry):
    # An acceptor opens it before it changes its user, which may not be allowed to open it by then.
    if log not in LOGS:
        LOGS[log] = open(log, "a")
    LOGS[log].write(json.dumps(entry) + "\n")
    LOGS[log].flush()


def accept_from(server, acceptor, busy=None):
    """The connections to serve, one at a time. With an acceptor ("UID:DELAY") the listening process
    waits for ever while a child of it takes them, as that user and late; busy (seconds) holds back the
    first one taken."""
    if busy is not None:
        select.select([server], [], [])
        time.sleep(float(busy))
    if acceptor is None:
        while True:
            yield server.accept()[0]
    uid, delay = acceptor.split(":")
    if os.fork() != 0:
        while True:
            time.sleep(3600)
    parent = os.getppid()
    if int(uid) != os.geteuid():
        os.setgroups([])
        os.setgid(int(uid))
        os.setuid(int(uid))
    server.settimeout(0.2)
    while os.getppid() == parent:
        try:
            time.sleep(float(delay))
            conn = server.accept()[0]
        except socket.timeout:
            continue
        conn.settimeout(None)
        yield conn


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def answer_otherwise(conn, how, head, pipe=False):
    """Answers as HOW says, in place of the usual answer; False when HOW is the usual answer."""
    if how is None:
        return False
    if how.startswith("late:"):
        time.sleep(float(how[5:]))
        return False
    if how == "silent":
        time.sleep(3600)
        return True
    try:
        if how == "huge":
            conn.sendall(struct.pack("<I", 1500000000) + b"\xc8\0\0\0" if pipe else
                         head + b"Content-Length: 1500000000\r\n\r\n")
        elif not pipe:
            conn.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
        elif how in ("endless", "trickle"):
            conn.sendall(struct.pack("<I", 0xFFFFFFFF if how == "endless" else 100000) + b"\xc8\0\0\0")
        piece = b"x" * 65536 if how == "endless" else b"x"
        while True:
            conn.sendall(piece if pipe or how == "huge" else b"%x\r\n%s\r\n" % (len(piece), piece))
            if how != "endless":
                time.sleep(0.01)
    except OSError:
        return True


def serve_http(port, log, args):
    drop, status, body, how, acceptor, busy = 0, 200, b"", None, None, None
    i = 0
    while i < len(args):
        if args[i] == "--drop":
            drop = int(args[i + 1])
        elif args[i] == "--status":
            status = int(args[i + 1])
        elif args[i] == "--body":
            body = args[i + 1].encode()
        elif args[i] == "--body-file":
            with open(args[i + 1], "rb") as f:
                body = f.read()
        elif args[i] == "--answer":
            how = args[i + 1]
        elif args[i] == "--acceptor":
            acceptor = args[i + 1]
        elif args[i] == "--busy":
            busy = args[i + 1]
        i += 2
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    if acceptor is not None:
        LOGS[log] = open(log, "a")
    for conn in accept_from(server, acceptor, busy):
        with conn:
            head, data = read_request(conn)
            if head is None:
                continue
            record(log, head=head.hex(), body=data.hex())
            if drop > 0:
                drop -= 1
                continue
            if answer_otherwise(conn, how, b"HTTP/1.1 %d X\r\n" % status):
                continue
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
                         + body)


def serve_pipe(path, log, reply_hex, how, acceptor, busy):
    if reply_hex.startswith("@"):
        with open(reply_hex[1:], "rb") as f:
            reply = f.read()
    else:
        reply = bytes.fromhex(reply_hex)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    # The socket file appears when bound, but connects are refused until it listens: the test waits for the
    # file, so it is put in place only once listening.
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".binding")
    server.listen(4)
    if acceptor is not None:
        LOGS[log] = open(log, "a")
    os.rename(path + ".binding", path)
    for conn in accept_from(server, acceptor, busy):
        with conn:
            while True:
                message = read_message(conn)
                if message is None:
                    break
                record(log, message=message.hex())
                if answer_otherwise(conn, how, b"", pipe=True):
                    break
                send_message(conn, reply)


def main():
    if sys.argv[1] == "http":
        serve_http(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
    else:
        options = dict(zip(sys.argv[5::2], sys.argv[6::2]))
        serve_pipe(sys.argv[2], sys.argv[3], sys.argv[4], options.get("--answer"), options.get("--acceptor"),
                   options.get("--busy"))


if __name__ == "__main__":
    main()
