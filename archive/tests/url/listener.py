"""A loopback peer of the URL client tests: silent (accepts, never answers), record (answers 200) or
stall (answers a head and part of the body, then falls silent)."""
import socket
import sys
import threading

port, mode = int(sys.argv[1]), sys.argv[2]
log = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()
held = []


def serve(conn):
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        with lock:
            with open(log, "ab") as f:
                f.write(head + b"\r\n\r\n\x00")
        if mode == "stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"s" * 10)
            with lock:
                held.append(conn)
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(64)
while True:
    conn, _ = server.accept()
    if mode == "silent":
        held.append(conn)
    else:
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
