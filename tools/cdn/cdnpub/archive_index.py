"""Archive indexes: for each encoded key of an archive, the size and offset of its data; and the group index
that merges the indexes of many archives, the archive's number above the offset."""

import hashlib
import random
import struct

FOOTER_SIZE = 20


def write_index(entries, key_size=16, size_bytes=4, offset_bytes=4, block_kb=4, hash_size=8) -> bytes:
    """entries: [(key, size, offset)], written in ascending key order (equal keys keep their order)."""
    block = block_kb * 1024
    entry_bytes = key_size + size_bytes + offset_bytes
    per_block = block // entry_bytes
    entries = sorted(entries, key=lambda e: e[0])
    blocks, last_keys = [], []
    for start in range(0, len(entries), per_block):
        chunk = entries[start:start + per_block]
        data = b"".join(k + s.to_bytes(size_bytes, "big") + o.to_bytes(offset_bytes, "big") for k, s, o in chunk)
        blocks.append(data + bytes(block - len(data)))
        last_keys.append(chunk[-1][0])
    toc = b"".join(last_keys) + b"".join(hashlib.md5(b).digest()[:hash_size] for b in blocks)
    footer = bytearray(struct.pack("<BBBBBBBBI", 1, 0, 0, block_kb, offset_bytes, size_bytes, key_size, hash_size,
                                   len(entries)) + bytes(8))
    footer[12:20] = hashlib.md5(bytes(footer)).digest()[:8]
    return b"".join(blocks) + toc + hashlib.md5(toc).digest()[:hash_size] + bytes(footer)


def index_key(data: bytes) -> bytes:
    hash_size = data[-FOOTER_SIZE + 7]
    return hashlib.md5(data[-(hash_size + FOOTER_SIZE):]).digest()


def write_group(archives, key_size=16) -> bytes:
    """archives: [(entries, size_bytes, offset_bytes)] in list order; equal keys keep the earliest archive."""
    width = max(a[2] for a in archives)
    merged = []
    for number, (entries, _, _) in enumerate(archives):
        merged += [(k, s, (number << (8 * width)) + o, number) for k, s, o in entries]
    merged.sort(key=lambda e: (e[0], e[3]))
    extra = 1 if len(archives) <= 256 else 2
    return write_index([(k, s, o) for k, s, o, _ in merged], key_size, max(a[1] for a in archives), width + extra,
                       4, 8)


def generate(count: int, seed: int, entries=(1, 40), shared=0, key_size=16, size_bytes=4, offset_bytes=4):
    """count archives of random keys; `shared` keys are put in several archives each."""
    rng = random.Random(seed)
    archives = []
    common = [rng.randbytes(key_size) for _ in range(shared)]
    for _ in range(count):
        n = rng.randint(*entries)
        keys = [rng.randbytes(key_size) for _ in range(n)] + [k for k in common if rng.random() < 0.3]
        offset, listed = 0, []
        for key in keys:
            size = rng.randrange(1, 1 << min(8 * size_bytes, 24))
            listed.append((key, size, offset))
            offset = min(offset + size, (1 << (8 * offset_bytes)) - 1)
        archives.append(listed)
    return archives
