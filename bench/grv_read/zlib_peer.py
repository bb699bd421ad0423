"""Inflates every zlib stream of a sector dump (each behind its 32-bit length) with python3's zlib."""
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
at = total = 0
while at < len(data):
    (length,) = struct.unpack_from("<I", data, at)
    total += len(zlib.decompress(data[at + 4:at + 4 + length]))
    at += 4 + length
print(total)
