"""Patch manifests: per target file, the patches from older files; a head (checked by its MD5, which is the
manifest's key) with a table of pages, and pages of file records ended by a zero byte."""

import hashlib
import random
import struct


def record_bytes(target, size, patches) -> bytes:
    out = bytearray([len(patches)]) + target + size.to_bytes(5, "big")
    for base, base_size, patch, patch_size, ordinal in patches:
        out += base + base_size.to_bytes(5, "big") + patch + struct.pack(">IB", patch_size, ordinal)
    return bytes(out)


def write(records, c=16, o=16, p=16, exponent=12, version=2, flags=0, extended=None, per_page=None):
    """records: [(target key, size, [(base key, base size, patch key, patch size, ordinal)])], sorted by
    target key here. extended: (ckey, okey, first, second, text) sets flag bit 1.
    Returns (bytes, [(page offset, page length, [record index])])."""
    block = 1 << exponent
    records = sorted(records, key=lambda r: r[0])
    pages, current, members = [], bytearray(), []
    for i, rec in enumerate(records):
        data = record_bytes(*rec)
        if members and (len(current) + len(data) > block or (per_page and len(members) == per_page)):
            pages.append((current, members))
            current, members = bytearray(), []
        current += data
        members.append(i)
    if members:
        pages.append((current, members))
    pages = [(bytes(d) + (b"\0" if len(d) < block else b""), m) for d, m in pages]
    ext = b""
    if extended is not None:
        ckey, okey, first, second, text = extended
        flags |= 2
        ext = ckey + okey + struct.pack(">IIB", first, second, len(text)) + text
    head_size = 10 + len(ext) + len(pages) * (c + 20)
    header = b"PA" + struct.pack(">BBBBBHB", version, c, o, p, exponent, len(pages), flags)
    table, layout, offset = bytearray(), [], head_size
    for data, members in pages:
        table += records[members[-1]][0] + hashlib.md5(data).digest() + struct.pack(">I", offset)
        layout.append((offset, len(data), members))
        offset += len(data)
    head = header + ext + bytes(table)
    return head + b"".join(d for d, _ in pages), layout, records


def generate(count: int, seed: int, c=16, p=16, patch_counts=None):
    """count records of 1 to 4 patches each, or of patch_counts[i] patches."""
    rng = random.Random(seed)
    records = []
    for i in range(count):
        n = patch_counts[i] if patch_counts else rng.randint(1, 4)
        patches = [(rng.randbytes(c), rng.randrange(1 << 40), rng.randbytes(p), rng.randrange(1 << 32),
                    rng.randrange(256)) for _ in range(n)]
        records.append((rng.randbytes(c), rng.randrange(1 << 40), patches))
    return records
