#!/usr/bin/python3
"""Reads the built-in text tables with struct alone, as a second reader beside the program's.

  read_text_tables.py <STRINGS.BIN> <error blob>...

Prints one tab-separated line per fact: records, aliases, fonts, every locale's text of every id, and every
error table's text of every code in every locale of its directory.
"""
import struct
import sys


def cstr(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8")


def strings(data):
    magic, version, langid_at, native_at, font_at, ids, nrec, nalias = struct.unpack_from("<4sIIIIIHH", data, 0)
    assert magic == b"Str\0" and version == 1
    records = [struct.unpack_from("<I5s3sBBBB", data, 28 + 16 * i) for i in range(nrec)]
    alias_at = 28 + 16 * nrec
    id_at = alias_at + 8 * nalias
    names = [cstr(data, struct.unpack_from("<H", data, id_at + 2 * i)[0]) for i in range(ids)]

    langids = []
    pos = langid_at
    for _ in range(sum(r[5] for r in records)):
        text = cstr(data, pos)
        langids.append(int(text, 16))
        pos += len(text.encode()) + 1
    natives = []
    pos = native_at
    for _ in records:
        text = cstr(data, pos)
        natives.append(text)
        pos += len(text.encode()) + 1

    for (block, name, region, comma, first, count, _), native in zip(records, natives):
        name = name.rstrip(b"\0").decode()
        ids_text = ",".join("%04x" % v for v in langids[first:first + count])
        print("\t".join(["record", name, region.rstrip(b"\0").decode(), str(comma), ids_text, native]))
        for index, sid in enumerate(names):
            offset = struct.unpack_from("<H", data, block + 2 * index)[0]
            print("\t".join(["string", name, sid, cstr(data, block + offset)]))
    for i in range(nalias):
        pair = data[alias_at + 8 * i:alias_at + 8 * i + 8].decode()
        print("\t".join(["alias", pair[:4], pair[4:]]))
    pos = font_at
    while True:
        locale = cstr(data, pos)
        pos += len(locale.encode()) + 1
        if not locale:
            break
        faces = []
        while True:
            face = cstr(data, pos)
            pos += len(face.encode()) + 1
            if not face:
                break
            faces.append(face)
        print("\t".join(["font", locale, "|".join(faces)]))


def errors(data):
    category, nloc, nids = struct.unpack_from("<4sII", data, 0)
    category = category.rstrip(b"\0").decode()
    codes = struct.unpack_from("<%dI" % nids, data, 12)
    directory = 12 + 4 * nids
    for i in range(nloc):
        locale = data[directory + 8 * i:directory + 8 * i + 4].decode()
        block = struct.unpack_from("<I", data, directory + 8 * i + 4)[0]
        for index, code in enumerate(codes):
            offset = struct.unpack_from("<I", data, block + 4 * index)[0]
            print("\t".join(["error", category, locale, str(code), cstr(data, block + offset)]))


def main(argv):
    with open(argv[1], "rb") as f:
        strings(f.read())
    for path in argv[2:]:
        with open(path, "rb") as f:
            errors(f.read())


if __name__ == "__main__":
    main(sys.argv)
