"""Writes GRV archives for the archive API's tests and benchmark from a JSON description, from its own
reading of the format (hashes and cipher from the format fixtures, constants from the library's header).

  grv_archive.py DESCRIPTION.json OUT

Writes the archive to OUT and the content of file i of the description to OUT.i. With no files and
"listfile": false it writes a seed for the writer's tests: a header over an empty hash table and no block
table (at least 44 bytes, so a hashCount of 4 or more for version 0).

The description: {"version": 0|1|3, "sectorShift": 3, "prefix": bytes of other data before the archive,
"userData": true for a user-data header in front, "hashCount": power of two, "listfile": true,
"extended": true for HET/BET tables (v3), "compressTables": true ("badTableType": true names no compression in the hash table's first byte;
"hashCountClaim": N puts N in the header's hash-table count), "rawChunk": N for per-chunk MD5 digests (v3), "sectorDump": path, "files": [{"name", "text" or
"hex" or ("size", "seed", "random") or "zeros" (a count) or "fromFile", "form": "stored"|"zlib"|"single",
"compression": "sparse-zlib" for the zero-run coder under zlib (else zlib alone), "encrypt", "adjusted", "checksums",
"locale", "platform", "deleted", "badChecksum", "badTable", "oversizedSector", "badChunk", "flags" (more block
flags), "fileSize" and "md5" (hex) in place of the content's, "filePos" and "storedSize" in place of the entry's, "patchHeader": true or {"size", "badDigest"} to store
the content as patch data behind a patch header}], "attributes": true for an "(attributes)" file with the CRC32
and MD5 columns}."""

import hashlib
import json
import os
import random
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grv_fixtures as fx  # noqa: E402

EXISTS, COMPRESSED, ENCRYPTED, ADJUSTED = 0x80000000, 0x200, 0x10000, 0x20000
SINGLE, DELETED, CHECKSUMS = 0x01000000, 0x02000000, 0x04000000


SECTOR_DUMP = None  # with "sectorDump", every zlib sector's stream, each behind its 32-bit length


def content(f):
    if f.get("deleted"):
        return b""
    if "text" in f:
        return f["text"].encode()
    if "fromFile" in f:
        return open(f["fromFile"], "rb").read()
    if "hex" in f:
        return bytes.fromhex(f["hex"])
    if "zeros" in f:
        return bytes(f["zeros"])
    rng = random.Random(f.get("seed", 1))
    if f.get("random"):
        return rng.randbytes(f["size"])
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"\x00" * 7, rng.randbytes(5)]
    return b"".join(rng.choices(words, k=f["size"] // 4 + 1))[:f["size"]]


def file_key(name, flags, pos, size):
    key = fx.hash_string(name.replace("/", "\\").split("\\")[-1], 3)
    if flags & ADJUSTED:
        key = ((key + pos) & fx.M) ^ size
    return key


def sparse(data):
    """The zero-run coder: the size big-endian, then records of 1-128 literal bytes or 3-130 zeros."""
    out = bytearray(struct.pack(">I", len(data)))

    def literal(start, end):
        for i in range(start, end, 128):
            piece = data[i:min(end, i + 128)]
            out.append(0x80 | (len(piece) - 1))
            out.extend(piece)

    at = 0
    for run in re.finditer(b"\x00{3,}", data):
        literal(at, run.start())
        zeros = run.end() - run.start()
        while zeros > 133:
            out.append(0x7F)
            zeros -= 130
        if zeros > 130:
            out.append(0x00)
            zeros -= 3
        out.append(zeros - 3)
        at = run.end()
    literal(at, len(data))
    return bytes(out)


def pack(data, compression=None):
    if compression == "sparse-zlib":
        packed = b"\x22" + zlib.compress(sparse(data), 9)
    else:
        packed = b"\x02" + zlib.compress(data, 6)
    return packed if len(packed) < len(data) else data


def stored_form(f, data, pos, sector_size):
    """The stored bytes and flags of one file placed at archive-relative position pos."""
    form = f.get("form", "stored")
    if f.get("deleted"):
        return b"", EXISTS | DELETED
    flags = EXISTS
    if f.get("encrypt"):
        flags |= ENCRYPTED | (ADJUSTED if f.get("adjusted") else 0)
    key = file_key(f["name"], flags, pos, len(data))
    if form == "stored":
        return data, flags
    flags |= COMPRESSED
    if form == "single":
        unit = pack(data, f.get("compression"))
        if flags & ENCRYPTED:
            unit = fx.encrypt(unit, key)
        return unit, flags | SINGLE
    count = (len(data) - 1) // sector_size + 1
    sums = f.get("checksums", False)
    words = count + (2 if sums else 1)
    sectors = []
    for i in range(count):
        s = pack(data[i * sector_size:(i + 1) * sector_size], f.get("compression"))
        sectors.append(s)
        if SECTOR_DUMP is not None and s[:1] == b"\x02" and len(s) < min(sector_size, len(data) - i * sector_size):
            SECTOR_DUMP.write(struct.pack("<I", len(s) - 1) + s[1:])
    offsets = [4 * words]
    for s in sectors:
        offsets.append(offsets[-1] + len(s))
    tail = b""
    if sums:
        flags |= CHECKSUMS
        values = []
        for i, s in enumerate(sectors):
            v = zlib.adler32(s, 0) or 0xFFFFFFFF
            if f.get("badChecksum") and i == count - 1:
                v ^= 1
            values.append(v)
        tail = pack(struct.pack("<%dI" % count, *values))
        offsets.append(offsets[-1] + len(tail))
    if f.get("badTable"):
        offsets[2] = offsets[1]
    if f.get("oversizedSector"):
        # Sector 0 claims more stored bytes than it expands to; the table stays ordered.
        offsets[1] = offsets[0] + sector_size + 4
        assert offsets[1] < offsets[2]
    table = struct.pack("<%dI" % len(offsets), *offsets)
    if flags & ENCRYPTED:
        table = fx.encrypt(table, (key - 1) & fx.M)
        sectors = [fx.encrypt(s, (key + i) & fx.M) for i, s in enumerate(sectors)]
    return table + b"".join(sectors) + tail, flags


def patch_header(f, data):
    """The 28 bytes in front of a patch file's stored data: 28, 0x80000000, the patch data's size and MD5."""
    options = f.get("patchHeader")
    if not options:
        return b""
    options = options if isinstance(options, dict) else {}
    digest = bytearray(hashlib.md5(data).digest())
    if options.get("badDigest"):
        digest[0] ^= 1
    return struct.pack("<III", 28, 0x80000000, options.get("size", len(data))) + bytes(digest)


def attributes(files):
    """Version 100, CRC32 and MD5 columns for the files and the attributes file itself (left zero)."""
    crcs = [zlib.crc32(content(f)) for f in files] + [0]
    md5s = [bytes.fromhex(f["md5"]) if "md5" in f else hashlib.md5(content(f)).digest() for f in files]
    return struct.pack("<II", 100, 0x5) + struct.pack("<%dI" % len(crcs), *crcs) + b"".join(md5s) + bytes(16)


def build(desc):
    version = desc.get("version", 1)
    header_size = {0: 32, 1: 44}.get(version, 208)
    shift = desc.get("sectorShift", 3)
    sector_size = 512 << shift
    files = list(desc["files"])
    if desc.get("listfile", True):
        names = []
        for f in files:
            if f["name"] not in names:
                names.append(f["name"])
        files.append({"name": "(listfile)", "text": "".join(n + "\r\n" for n in names)})
    if desc.get("attributes"):
        files.append({"name": "(attributes)", "hex": attributes(files).hex()})
    body = bytearray()
    blocks = []
    raw_chunk = desc.get("rawChunk", 0) if version >= 3 else 0
    for f in files:
        data = content(f)
        pos = header_size + len(body)
        header = patch_header(f, data)
        stored, flags = stored_form(f, data, pos + len(header), sector_size)
        stored = header + stored
        body += stored
        if raw_chunk and stored:
            # Each chunk of the stored data has its MD5 right behind the data.
            body += b"".join(hashlib.md5(stored[i:i + raw_chunk]).digest() for i in range(0, len(stored), raw_chunk))
            if f.get("badChunk"):
                body[len(body) - 1] ^= 1
        size = 0 if f.get("deleted") else f.get("fileSize", len(data))
        blocks.append((f.get("filePos", pos), f.get("storedSize", len(stored)), size, flags | f.get("flags", 0)))
    hash_count = desc.get("hashCount", 16)
    while hash_count < len(files):
        hash_count *= 2
    slots = [None] * hash_count
    for index, f in enumerate(files):
        slot = fx.hash_string(f["name"], 0) & (hash_count - 1)
        while slots[slot] is not None:
            slot = (slot + 1) & (hash_count - 1)
        slots[slot] = struct.pack("<IIHBBI", fx.hash_string(f["name"], 1), fx.hash_string(f["name"], 2),
                                  f.get("locale", 0), f.get("platform", 0), 0, index)
    empty = struct.pack("<IIHBBI", fx.M, fx.M, 0xFFFF, 0xFF, 0xFF, fx.M)
    hash_plain = b"".join(s or empty for s in slots)
    # The classic table holds 32 bits of each field; wider overrides reach only the BET table.
    block_plain = b"".join(struct.pack("<4I", p & fx.M, c & fx.M, s & fx.M, fl) for p, c, s, fl in blocks)

    def classic(plain, key, bad_type=False):
        packed = pack(plain) if desc.get("compressTables") else plain
        if bad_type:
            packed = b"\x11" + packed[1:]
        return fx.encrypt(packed, key)

    hash_stored = classic(hash_plain, fx.C["kHashTableKey"], desc.get("badTableType", False))
    block_stored = classic(block_plain, fx.C["kBlockTableKey"])
    hash_pos = header_size + len(body)
    block_pos = hash_pos + len(hash_stored)
    tail = bytearray(hash_stored + block_stored)
    het_pos = bet_pos = 0
    het_stored = bet_stored = b""
    if version >= 3 and desc.get("extended"):
        names = [f["name"] for f in files]
        dicts = [{"filePos": p, "compressedSize": c, "fileSize": s, "flags": fl} for p, c, s, fl in blocks]
        het_stored = fx.het_table(names, desc.get("compressTables", False))
        if desc.get("badHet"):
            het_stored = b"XXX\x1a" + het_stored[4:]
        bet_stored = fx.bet_table(names, dicts, desc.get("compressTables", False))
        het_pos = header_size + len(body) + len(tail)
        tail += het_stored
        bet_pos = header_size + len(body) + len(tail)
        tail += bet_stored
    archive_size = header_size + len(body) + len(tail)
    header = struct.pack("<3I2H4I", 0x1A565247, header_size, archive_size, version, shift, hash_pos, block_pos,
                         desc.get("hashCountClaim", hash_count), len(blocks))
    if version >= 1:
        header += struct.pack("<QHH", 0, 0, 0)
    if version >= 3:
        header += struct.pack("<QQQ", archive_size, bet_pos, het_pos)
        header += struct.pack("<5QI", len(hash_stored), len(block_stored), 0, len(het_stored), len(bet_stored),
                              raw_chunk)
        for stored in (block_stored, hash_stored, b"", bet_stored, het_stored):
            header += hashlib.md5(stored).digest() if raw_chunk and stored else bytes(16)
        header += hashlib.md5(header).digest()
        if desc.get("badHeaderDigest"):
            header = header[:-1] + bytes([header[-1] ^ 1])
    assert len(header) == header_size
    archive = header + bytes(body) + bytes(tail)
    front = b"\xEE" * desc.get("prefix", 0)
    if desc.get("userData"):
        user = b"user data"
        front += struct.pack("<3I", 0x1B565247, len(user), 0x200) + user
        front += bytes(0x200 - 12 - len(user))
    return front + archive


def main():
    global SECTOR_DUMP
    desc = json.load(open(sys.argv[1]))
    if desc.get("sectorDump"):
        SECTOR_DUMP = open(desc["sectorDump"], "wb")
    with open(sys.argv[2], "wb") as out:
        out.write(build(desc))
    if SECTOR_DUMP is not None:
        SECTOR_DUMP.close()
    # Each file's content beside the archive, for the tests to compare with.
    for i, f in enumerate(desc["files"]):
        with open("%s.%d" % (sys.argv[2], i), "wb") as out:
            out.write(content(f))


if __name__ == "__main__":
    main()
