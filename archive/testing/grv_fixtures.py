"""Writes small GRV archives for the archive library's tests, from its own reading of the format, with the
format constants taken from the library's constants header.

  grv_fixtures.py archive OUT --version V [--compress] [--hi-block] [--raw-chunk N]

--raw-chunk sets a v3 header's chunk size and with it the table digests (no file chunk digests follow).

Prints what the reader must find, as name=value lines: header fields, and one entry.N line per file
("name|locale|platform|blockIndex|filePos|compressedSize|fileSize|flags|betIndex")."""

import argparse
import hashlib
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CONSTANTS_HEADER = os.path.join(HERE, "..", "include", "archive", "format", "GrvConstants.h")
M = 0xFFFFFFFF


def load_constants(path=CONSTANTS_HEADER):
    text = open(path, encoding="utf-8").read()
    found = {name: int(value, 0) for name, value in
             re.findall(r"constexpr\s+uint32_t\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", text)}
    wanted = ["kCryptSeed", "kCryptMultiplier", "kCryptIncrement", "kCryptModulus", "kHashSeed1", "kHashSeed2",
              "kCipherConstant", "kHashTableKey", "kBlockTableKey"]
    missing = [w for w in wanted if w not in found]
    if missing:
        raise SystemExit("constants missing from %s: %s" % (path, ", ".join(missing)))
    return found


C = load_constants()


def make_crypt_table():
    value = C["kCryptSeed"]
    table = [0] * 0x500
    for i in range(256):
        for j in range(5):
            value = (value * C["kCryptMultiplier"] + C["kCryptIncrement"]) % C["kCryptModulus"]
            high = (value & 0xFFFF) << 16
            value = (value * C["kCryptMultiplier"] + C["kCryptIncrement"]) % C["kCryptModulus"]
            table[j * 0x100 + i] = high | (value & 0xFFFF)
    return table


CRYPT = make_crypt_table()


def hash_string(name: str, kind: int) -> int:
    seed1, seed2 = C["kHashSeed1"], C["kHashSeed2"]
    for ch in name.encode():
        c = ord("\\") if ch == ord("/") else (ch - 32 if ord("a") <= ch <= ord("z") else ch)
        seed1 = (CRYPT[kind * 0x100 + c] ^ (seed1 + seed2)) & M
        seed2 = (c + seed1 + seed2 + (seed2 << 5) + 3) & M
    return seed1


def encrypt(data: bytes, key: int) -> bytes:
    out = bytearray(data)
    seed2 = C["kHashSeed2"]
    for i in range(0, len(data) - len(data) % 4, 4):
        seed2 = (seed2 + CRYPT[0x400 + (key & 0xFF)]) & M
        plain = struct.unpack_from("<I", data, i)[0]
        struct.pack_into("<I", out, i, plain ^ ((key + seed2) & M))
        key = ((((~key) << 21) + C["kCipherConstant"]) & M) | (key >> 11)
        seed2 = (plain + seed2 + (seed2 << 5) + 3) & M
    return bytes(out)


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def hashlittle2(data: bytes, primary: int, secondary: int):
    """lookup3's hashlittle2; returns (c, b)."""
    a = b = c = (0xDEADBEEF + len(data) + primary) & M
    c = (c + secondary) & M
    i = 0
    while len(data) - i > 12:
        x, y, z = struct.unpack_from("<3I", data, i)
        a, b, c = (a + x) & M, (b + y) & M, (c + z) & M
        a = (a - c) & M; a ^= _rot(c, 4); c = (c + b) & M
        b = (b - a) & M; b ^= _rot(a, 6); a = (a + c) & M
        c = (c - b) & M; c ^= _rot(b, 8); b = (b + a) & M
        a = (a - c) & M; a ^= _rot(c, 16); c = (c + b) & M
        b = (b - a) & M; b ^= _rot(a, 19); a = (a + c) & M
        c = (c - b) & M; c ^= _rot(b, 4); b = (b + a) & M
        i += 12
    tail = data[i:]
    if not tail:
        return c, b
    x, y, z = struct.unpack("<3I", tail + bytes(12 - len(tail)))
    a, b, c = (a + x) & M, (b + y) & M, (c + z) & M
    c ^= b; c = (c - _rot(b, 14)) & M
    a ^= c; a = (a - _rot(c, 11)) & M
    b ^= a; b = (b - _rot(a, 25)) & M
    c ^= b; c = (c - _rot(b, 16)) & M
    a ^= c; a = (a - _rot(c, 4)) & M
    b ^= a; b = (b - _rot(a, 14)) & M
    c ^= b; c = (c - _rot(b, 24)) & M
    return c, b


def het_hash(name: str) -> int:
    folded = name.replace("/", "\\").encode()
    folded = bytes(ch + 32 if ord("A") <= ch <= ord("Z") else ch for ch in folded)[:259]
    c, b = hashlittle2(folded, 2, 1)
    return (b << 32) | c


def bit_length(n: int) -> int:
    return n.bit_length()


class Bits:
    def __init__(self, size):
        self.data = bytearray(size)

    def put(self, pos, width, value):
        for i in range(width):
            if (value >> i) & 1:
                self.data[(pos + i) // 8] |= 1 << ((pos + i) % 8)


def wrap(signature: bytes, data: bytes, key: int, compress: bool) -> bytes:
    body = data
    if compress:
        packed = b"\x02" + zlib.compress(data, 9)
        if len(packed) < len(data):
            body = packed
    return signature + struct.pack("<II", 1, len(data)) + encrypt(body, key)


def het_table(names, compress):
    n = len(names)
    total = n * 100 // 75
    index_bits = bit_length(n)
    index_bytes = (total * index_bits + 7) // 8
    hashes = bytearray(total)
    index = Bits(index_bytes)
    for bet_index, name in enumerate(names):
        h = het_hash(name) | (1 << 63)
        slot = h % total
        while hashes[slot]:
            slot = (slot + 1) % total
        hashes[slot] = (h >> 56) & 0xFF
        index.put(slot * index_bits, index_bits, bet_index)
    data = struct.pack("<8I", 32 + total + index_bytes, n, total, 64, index_bits, 0, index_bits, index_bytes)
    return wrap(b"HET\x1a", data + bytes(hashes) + bytes(index.data), C["kHashTableKey"], compress)


def bet_table(names, blocks, compress):
    n = len(names)
    flag_words = sorted(set(b["flags"] for b in blocks))
    widths = [bit_length(max(b["filePos"] for b in blocks)), bit_length(max(b["fileSize"] for b in blocks)),
              bit_length(max(b["compressedSize"] for b in blocks)), bit_length(len(flag_words) - 1), 0]
    positions = [sum(widths[:i]) for i in range(5)]
    entry_bits = sum(widths)
    entries = Bits((n * entry_bits + 7) // 8)
    for i, b in enumerate(blocks):
        values = [b["filePos"], b["fileSize"], b["compressedSize"], flag_words.index(b["flags"]), 0]
        for k in range(5):
            entries.put(i * entry_bits + positions[k], widths[k], values[k])
    hash_bytes = (n * 56 + 7) // 8
    name_hashes = Bits(hash_bytes)
    for i, name in enumerate(names):
        name_hashes.put(i * 56, 56, (het_hash(name) | (1 << 63)) & ((1 << 56) - 1))
    size = 76 + 4 * len(flag_words) + len(entries.data) + hash_bytes
    header = struct.pack("<19I", size, n, 0x800, entry_bits, *positions, *widths, 56, 0, 56, hash_bytes,
                         len(flag_words))
    data = header + struct.pack("<%dI" % len(flag_words), *flag_words) + bytes(entries.data) + bytes(name_hashes.data)
    return wrap(b"BET\x1a", data, C["kBlockTableKey"], compress)


FILES = [
    # name, locale, platform, content
    ("readme.txt", 0, 0, b"the neutral readme\n"),
    ("readme.txt", 0x407, 0, b"die deutsche Datei\n"),
    ("Data\\Setup\\Agent.exe", 0, 0, b"\x4d\x5a" + bytes(range(200))),
    ("ProductLocale.txt", 0, 0, b"enUS"),
    ("(listfile)", 0, 0, b"readme.txt\r\nData\\Setup\\Agent.exe\r\nProductLocale.txt\r\n"),
]


def build(version, compress, hi_block, raw_chunk):
    header_size = {0: 32, 1: 44, 2: 68}.get(version, 208)
    body = bytearray()
    blocks = []
    for name, locale, platform, content in FILES:
        pos = header_size + len(body)
        body += content
        blocks.append({"filePos": pos, "compressedSize": len(content), "fileSize": len(content),
                       "flags": 0x80000000 | (0x01000000 if name == "(listfile)" else 0)})
    hash_count = 16
    slots = [None] * hash_count
    for index, (name, locale, platform, _) in enumerate(FILES):
        slot = hash_string(name, 0) & (hash_count - 1)
        while slots[slot] is not None:
            slot = (slot + 1) & (hash_count - 1)
        slots[slot] = (hash_string(name, 1), hash_string(name, 2), locale, platform, index)
    hash_plain = b"".join(struct.pack("<IIHBBI", *s[:4], 0, s[4]) if s else struct.pack("<IIHBBI", M, M, 0xFFFF, 0xFF, 0xFF, M)
                          for s in slots)
    block_plain = b"".join(struct.pack("<4I", b["filePos"] & M, b["compressedSize"], b["fileSize"], b["flags"])
                           for b in blocks)

    def classic(plain, key):
        body_ = plain
        if compress:
            packed = b"\x02" + zlib.compress(plain, 9)
            if len(packed) < len(plain):
                body_ = packed
        return encrypt(body_, key)

    hash_stored = classic(hash_plain, C["kHashTableKey"])
    block_stored = classic(block_plain, C["kBlockTableKey"])
    hash_pos = header_size + len(body)
    block_pos = hash_pos + len(hash_stored)
    tail = bytearray(hash_stored + block_stored)
    hi_pos = 0
    hi_stored = b""
    if hi_block and version >= 1:
        hi_pos = block_pos + len(block_stored)
        hi_stored = b"".join(struct.pack("<H", b["filePos"] >> 32) for b in blocks)
        tail += hi_stored
    het_stored = bet_stored = b""
    het_pos = bet_pos = 0
    if version >= 2:
        names = [f[0] for f in FILES]
        # One HET/BET entry per distinct name: the later block of a name stands for it.
        het_names, het_blocks = [], []
        for i, name in enumerate(names):
            if name in het_names:
                het_blocks[het_names.index(name)] = blocks[i]
            else:
                het_names.append(name)
                het_blocks.append(blocks[i])
        het_stored = het_table(het_names, compress)
        bet_stored = bet_table(het_names, het_blocks, compress)
        het_pos = header_size + len(body) + len(tail)
        tail += het_stored
        bet_pos = header_size + len(body) + len(tail)
        tail += bet_stored
    archive_size = header_size + len(body) + len(tail)
    header = struct.pack("<3I2H4I", 0x1A565247, header_size, archive_size & M, version, 3, hash_pos, block_pos,
                         hash_count, len(blocks))
    if version >= 1:
        header += struct.pack("<QHH", hi_pos, 0, 0)
    if version >= 2:
        header += struct.pack("<QQQ", archive_size, bet_pos, het_pos)
    if version >= 3:
        header += struct.pack("<5QI", len(hash_stored), len(block_stored), len(hi_stored), len(het_stored),
                              len(bet_stored), raw_chunk)
        for stored in (block_stored, hash_stored, hi_stored, bet_stored, het_stored):
            header += hashlib.md5(stored).digest() if raw_chunk else bytes(16)
        header += hashlib.md5(header).digest()
    assert len(header) == header_size, (len(header), header_size)
    image = header + body + tail

    # Below version 3 the reader derives the size from the tables' ends.
    derived_size = archive_size
    if version < 3:
        end = block_pos + 16 * len(blocks)
        derived_size = hi_pos + 2 * len(blocks) if hi_pos else end if end <= M and end < archive_size else archive_size
    facts = {
        "headerSize": header_size, "archiveSize": derived_size, "hashTablePos": hash_pos, "blockTablePos": block_pos,
        "hashTableSize": len(hash_stored), "blockTableSize": len(block_stored), "hiBlockTablePos": hi_pos,
        "hetTablePos": het_pos, "betTablePos": bet_pos, "hetTableSize": len(het_stored),
        "betTableSize": len(bet_stored), "hashTableCount": hash_count, "blockTableCount": len(blocks),
    }
    lines = ["%s=%d" % kv for kv in facts.items()]
    seen = []
    for i, (name, locale, platform, _) in enumerate(FILES):
        if name not in seen:
            seen.append(name)
        b = blocks[i]
        lines.append("entry.%d=%s|%d|%d|%d|%d|%d|%d|%d|%d" % (i, name, locale, platform, i, b["filePos"],
                                                            b["compressedSize"], b["fileSize"], b["flags"],
                                                            seen.index(name)))
    for name in ("", "readme.txt", "Data/Setup/Agent.exe"):
        for kind in range(4):
            lines.append("hash.%d.%s=%d" % (kind, name, hash_string(name, kind)))
        lines.append("het.%s=%d" % (name, het_hash(name)))
    return image, lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["archive"])
    parser.add_argument("out")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--compress", action="store_true")
    parser.add_argument("--hi-block", action="store_true")
    parser.add_argument("--raw-chunk", type=int, default=0)
    args = parser.parse_args()
    image, lines = build(args.version, args.compress, args.hi_block, args.raw_chunk)
    with open(args.out, "wb") as f:
        f.write(image)
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
