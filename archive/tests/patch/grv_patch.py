"""Turns a patch made by bsdiff 4.0 (bzip2 blocks, 64-bit offsets) into the archive library's patch forms:
the "BSDIFF40" payload with raw blocks and 32-bit sign-magnitude numbers, carried by a legacy or a chunked
patch, raw or run-length encoded.

  grv_patch.py FORM OLD BSDIFF OUT [NEW]
  FORM: payload | legacy-bsdp | legacy-bsd0 | v2-bsdp | v2-bsd0
  NEW: the target, whose digest a chunked patch then carries (zero without it)"""

import hashlib
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "cdn"))
from cdnpub import zbsdiff  # noqa: E402


def sign_magnitude(value: int) -> bytes:
    magnitude = -value if value < 0 else value
    if magnitude >= 1 << 31:
        raise ValueError("%d does not fit a 32-bit sign-magnitude number" % value)
    return struct.pack("<I", magnitude | ((1 << 31) if value < 0 else 0))


def payload(bsdiff: bytes) -> bytes:
    control, diff, extra, new_size = zbsdiff.unpack(bsdiff)
    triples = b"".join(b"".join(sign_magnitude(v) for v in t) for t in zbsdiff.control_triplets(control))
    header = b"BSDIFF40" + b"".join(sign_magnitude(v) + bytes(4) for v in (len(triples), len(diff), new_size))
    return header + triples + diff + extra


def run_length(data: bytes, bias: int) -> bytes:
    out = bytearray(struct.pack("<I", len(data) + bias))
    i = 0
    while i < len(data):
        zeros = 0
        while i + zeros < len(data) and data[i + zeros] == 0 and zeros < 128:
            zeros += 1
        if zeros >= 2:
            out.append(zeros - 1)
            i += zeros
            continue
        start = i
        while i < len(data) and i - start < 128 and not (data[i] == 0 and i + 1 < len(data) and data[i + 1] == 0):
            i += 1
        out.append(0x80 | (i - start - 1))
        out += data[start:i]
    return bytes(out)


def legacy(code: int, body: bytes, old: bytes, target_size: int) -> bytes:
    return struct.pack("<HBBIIIII", 24, 4, code, zlib.crc32(old), len(old), target_size, 0, 0) + body


def chunked(tag: bytes, body: bytes, old: bytes, new_md5: bytes, target_size: int) -> bytes:
    xfrm = b"XFRM" + struct.pack("<I", 12 + len(body)) + tag + body
    md5 = b"MD5_" + struct.pack("<I", 40) + hashlib.md5(old).digest() + new_md5
    ptch = b"PTCH" + struct.pack("<III", 16 + len(md5) + len(xfrm), len(old), target_size)
    return ptch + md5 + xfrm


def main():
    form, old_path, bsdiff_path, out_path = sys.argv[1:5]
    old = open(old_path, "rb").read()
    raw = open(bsdiff_path, "rb").read()
    body = payload(raw)
    target_size = zbsdiff.unpack(raw)[3]
    # The chunked patch carries the target's digest; the patch objects never read it, the delta layer does.
    new_md5 = hashlib.md5(open(sys.argv[5], "rb").read()).digest() if len(sys.argv) > 5 else bytes(16)
    forms = {
        "payload": lambda: body,
        "legacy-bsdp": lambda: legacy(2, body, old, target_size),
        "legacy-bsd0": lambda: legacy(4, run_length(body, 24), old, target_size),
        "v2-bsdp": lambda: chunked(b"BSDP", body, old, new_md5, target_size),
        "v2-bsd0": lambda: chunked(b"BSD0", run_length(body, 0), old, new_md5, target_size),
    }
    open(out_path, "wb").write(forms[form]())


if __name__ == "__main__":
    main()
