"""python3's zlib and hashlib as the peer of the I/O stack's tests.

  io_peer.py sums FILE                         crc32=<hex> md5=<hex> of the whole file
  io_peer.py blob OUT PREFIX SIZE CHUNK        PREFIX bytes of filler, SIZE data bytes, then one MD5 digest
                                               per CHUNK bytes of the data
  io_peer.py digests FILE OFFSET SIZE CHUNK    digests=<hex> of the chunks of FILE[OFFSET:OFFSET+SIZE]"""

import hashlib
import sys
import zlib


def digests(data: bytes, chunk: int) -> bytes:
    return b"".join(hashlib.md5(data[i:i + chunk]).digest() for i in range(0, len(data), chunk))


def main():
    command = sys.argv[1]
    if command == "sums":
        data = open(sys.argv[2], "rb").read()
        print("crc32=%08x" % zlib.crc32(data))
        print("md5=%s" % hashlib.md5(data).hexdigest())
    elif command == "blob":
        out, prefix, size, chunk = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        data = bytes(((i * 7) ^ (i >> 9)) & 0xFF for i in range(size))
        open(out, "wb").write(b"\xA5" * prefix + data + digests(data, chunk))
    elif command == "digests":
        path, offset, size, chunk = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        data = open(path, "rb").read()[offset:offset + size]
        print("digests=%s" % digests(data, chunk).hex())
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
