"""Re-packs a bsdiff 4.0 patch ("BSDIFF40", three bzip2 blocks) as the client's "ZBSDIFF1" patch: the same
header fields and control data, each block a zlib stream instead."""

import bz2
import zlib

HEADER = 32


def read_offset(data: bytes) -> int:
    value = int.from_bytes(data[:8], "little")
    magnitude = value & ((1 << 63) - 1)
    return -magnitude if value >> 63 else magnitude


def write_offset(value: int) -> bytes:
    magnitude = -value if value < 0 else value
    return (magnitude | ((1 << 63) if value < 0 else 0)).to_bytes(8, "little")


def unpack(patch: bytes):
    """The control, diff and extra blocks of a bsdiff 4.0 patch, decompressed, and the new file's size."""
    if len(patch) < HEADER or patch[:8] != b"BSDIFF40":
        raise ValueError("not a bsdiff 4.0 patch")
    control_len, diff_len, new_size = (read_offset(patch[i:i + 8]) for i in (8, 16, 24))
    if control_len < 0 or diff_len < 0 or new_size < 0 or HEADER + control_len + diff_len > len(patch):
        raise ValueError("corrupt bsdiff 4.0 header")
    control = bz2.decompress(patch[HEADER:HEADER + control_len])
    diff = bz2.decompress(patch[HEADER + control_len:HEADER + control_len + diff_len])
    extra = bz2.decompress(patch[HEADER + control_len + diff_len:])
    return control, diff, extra, new_size


def control_triplets(control: bytes):
    """The (add, extra, seek) triplets of a decompressed control block."""
    return [tuple(read_offset(control[i + j:i + j + 8]) for j in (0, 8, 16)) for i in range(0, len(control), 24)]


def convert(patch: bytes, level: int = 9) -> bytes:
    control, diff, extra, new_size = unpack(patch)
    blocks = [zlib.compress(b, level) for b in (control, diff, extra)]
    return (b"ZBSDIFF1" + write_offset(len(blocks[0])) + write_offset(len(blocks[1])) + write_offset(new_size) +
            b"".join(blocks))


def triplets(zpatch: bytes):
    """The control triplets of a converted patch, for tests that look for backward seeks."""
    control_len = read_offset(zpatch[8:16])
    return control_triplets(zlib.decompress(zpatch[HEADER:HEADER + control_len]))
