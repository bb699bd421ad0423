"""Messages of the named pipes, for the stand-in Agent and the test peers: each a 4-byte little-endian
length, then that many bytes."""
import struct


def read_exactly(conn, n):
    """n bytes from conn, or None when it closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    """The next message, or None when the peer closes before a whole one came."""
    head = read_exactly(conn, 4)
    if head is None:
        return None
    return read_exactly(conn, struct.unpack("<I", head)[0])


def send_message(conn, body):
    conn.sendall(struct.pack("<I", len(body)) + body)
