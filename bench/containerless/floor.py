#!/usr/bin/python3
"""The download-and-decode floor of a published build: decodes every file of the build from the archives and
loose objects that curl fetched into DIR, with zlib for 'Z' frames ('N' frames are copied; '4' frames are
left to the download alone, python3 has no block decoder that takes their form), and checks each MD5.

  floor.py BUILD_JSON DIR"""

import hashlib
import json
import os
import struct
import sys
import zlib


def decode(container: bytes) -> bytes:
    header_size = struct.unpack(">I", container[4:8])[0]
    count = int.from_bytes(container[9:12], "big")
    at, out = header_size, []
    for i in range(count):
        encoded, _ = struct.unpack(">II", container[12 + 24 * i:20 + 24 * i])
        body = container[at:at + encoded]
        at += encoded
        if body[:1] == b"Z":
            out.append(zlib.decompress(body[1:]))
        elif body[:1] == b"N":
            out.append(body[1:])
        else:
            return b""
    return b"".join(out)


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        record = json.load(f)
    folder = sys.argv[2]
    opened = {}
    for entry in record["entries"].values():
        name = entry.get("archive", entry["ekey"])
        if name not in opened:
            with open(os.path.join(folder, name), "rb") as f:
                opened[name] = f.read()
        data = opened[name]
        offset = entry.get("offset", 0)
        plain = decode(data[offset:offset + entry["esize"]])
        if entry["frames"] != "4" and hashlib.md5(plain).hexdigest() != entry["ckey"]:
            print(f"bad content: {entry}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
