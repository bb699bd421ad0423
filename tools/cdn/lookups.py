#!/usr/bin/python3
"""Writes the lookup structures of a build: encoding tables, archive indexes and patch manifests, and
converts bsdiff 4.0 patches to the zlib form that the client applies.

  lookups.py --out DIR encoding --spec table.json     DIR/encoding and DIR/encoding.txt
  lookups.py --out DIR archives --spec archives.json  DIR/<key>.index per archive and DIR/archives.txt
  lookups.py --out DIR patches  --spec manifest.json  DIR/manifest and DIR/manifest.txt
  lookups.py zbsdiff IN OUT                           re-packs a bsdiff 4.0 patch with zlib streams

Specs are JSON; see the functions below for their fields."""

import argparse
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cdnpub import archive_index, encoding, patch_manifest  # noqa: E402


def write(path: str, data) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def cmd_encoding(out: str, spec: dict) -> None:
    """{"count": n, "seed": s, "ckey_size": 16, "ekey_size": 16, "cpage_kb": 4, "epage_kb": 4,
    "especs": [text], "own_espec": text, "files": [{"ckey": hex, "size": n,
    "ekeys": [[hex, espec number, encoded size]]}]}: generated files first, then the listed ones."""
    sizes = {k: spec[k] for k in ("ckey_size", "ekey_size", "cpage_kb", "epage_kb", "especs") if k in spec}
    table = encoding.generate(spec.get("count", 0), spec.get("seed", 1), own_espec=spec.get("own_espec", "").encode(),
                              **sizes)
    for f in spec.get("files", []):
        table.add(bytes.fromhex(f["ckey"]), f["size"], [(bytes.fromhex(e), n, s) for e, n, s in f["ekeys"]])
    data = table.to_bytes()
    write(os.path.join(out, "encoding"), data)
    write(os.path.join(out, "encoding.txt"), encoding.listing(table, data))


def cmd_archives(out: str, spec: dict) -> None:
    """{"count": n, "seed": s, "entries": [min, max], "shared": n, "key_size": 16, "size_bytes": 4,
    "offset_bytes": 4, "block_kb": 4, "hash_size": 8}: one index per archive in DIR, the group index in
    DIR/group, and archives.txt: "archive <number> <index key> <entries>", "entry <number> <key> <offset>
    <size>", "group <group key>"."""
    widths = {"key_size": spec.get("key_size", 16), "size_bytes": spec.get("size_bytes", 4),
              "offset_bytes": spec.get("offset_bytes", 4)}
    archives = archive_index.generate(spec.get("count", 1), spec.get("seed", 1), tuple(spec.get("entries", [1, 40])),
                                      spec.get("shared", 0), **widths)
    lines = []
    for number, entries in enumerate(archives):
        data = archive_index.write_index(entries, widths["key_size"], widths["size_bytes"], widths["offset_bytes"],
                                         spec.get("block_kb", 4), spec.get("hash_size", 8))
        key = archive_index.index_key(data)
        write(os.path.join(out, key.hex() + ".index"), data)
        lines.append(f"archive {number} {key.hex()} {len(entries)}")
        lines += [f"entry {number} {k.hex()} {o} {s}" for k, s, o in entries]
    group = archive_index.write_group([(e, widths["size_bytes"], widths["offset_bytes"]) for e in archives],
                                      widths["key_size"])
    group_key = archive_index.index_key(group)
    write(os.path.join(out, "group", group_key.hex() + ".index"), group)
    lines.append(f"group {group_key.hex()}")
    write(os.path.join(out, "archives.txt"), "\n".join(lines) + "\n")


def cmd_patches(out: str, spec: dict) -> None:
    """{"count": n, "seed": s, "c": 16, "o": 16, "p": 16, "exponent": 12, "version": 2, "flags": 0,
    "per_page": n, "patch_counts": [n per record], "extended": {"ckey": hex, "okey": hex, "first": n, "second": n, "text": text}}: DIR/manifest
    and manifest.txt: "manifest <key> <head size>", "page <offset> <length> <records>", "record <target>
    <size>" and its "patch <base> <base size> <patch key> <patch size> <ordinal>" lines, in walk order."""
    c, p = spec.get("c", 16), spec.get("p", 16)
    ext = spec.get("extended")
    extended = None if ext is None else (bytes.fromhex(ext["ckey"]), bytes.fromhex(ext["okey"]), ext["first"],
                                         ext["second"], ext["text"].encode())
    data, layout, records = patch_manifest.write(patch_manifest.generate(spec.get("count", 10), spec.get("seed", 1),
                                                                         c, p, spec.get("patch_counts")),
                                                 c, spec.get("o", 16), p, spec.get("exponent", 12),
                                                 spec.get("version", 2), spec.get("flags", 0), extended,
                                                 spec.get("per_page"))
    head_size = layout[0][0]
    lines = [f"manifest {hashlib.md5(data[:head_size]).hexdigest()} {head_size}"]
    for offset, length, members in layout:
        lines.append(f"page {offset} {length} {len(members)}")
        for i in members:
            target, size, patches = records[i]
            lines.append(f"record {target.hex()} {size}")
            lines += [f"patch {b.hex()} {bs} {k.hex()} {ks} {n}" for b, bs, k, ks, n in patches]
    write(os.path.join(out, "manifest"), data)
    write(os.path.join(out, "manifest.txt"), "\n".join(lines) + "\n")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", help="folder to write into")
    parser.add_argument("command", choices=["encoding", "archives", "patches", "zbsdiff"])
    parser.add_argument("--spec", help="JSON description of what to write")
    parser.add_argument("files", nargs="*", help="zbsdiff: input and output patch")
    args = parser.parse_args(argv)
    try:
        if args.command == "zbsdiff":
            from cdnpub import zbsdiff
            if len(args.files) != 2:
                raise ValueError("zbsdiff needs an input and an output file")
            with open(args.files[0], "rb") as f:
                converted = zbsdiff.convert(f.read())
            write(args.files[1], converted)
            return 0
        with open(args.spec, encoding="utf-8") as f:
            spec = json.load(f)
        os.makedirs(args.out, exist_ok=True)
        if args.command == "encoding":
            cmd_encoding(args.out, spec)
        elif args.command == "archives":
            cmd_archives(args.out, spec)
        else:
            cmd_patches(args.out, spec)
    except (KeyError, ValueError, TypeError) as e:
        print(f"lookups: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
