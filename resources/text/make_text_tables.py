#!/usr/bin/python3
"""Compiles the UTF-8 text tables into the program's binary tables.

  make_text_tables.py strings <locales.json> <strings.json> <out STRINGS.BIN>
  make_text_tables.py errors <category> <errors.json> <out blob>

A text missing in a locale takes the enUS text. Every locale's text must take the same printf arguments
(string table) or the same placeholders (error tables) as the enUS text; the build fails otherwise.
"""
import json
import re
import struct
import sys

# The error tables' directory, in order; enGB answers with the enUS block and ptPT with the ptBR block.
ERROR_LOCALES = ["deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR",
                 "ptPT", "ruRU", "thTH", "zhCN", "zhTW"]
ERROR_SHARED = {"enGB": "enUS", "ptPT": "ptBR"}

CONVERSION = re.compile(r"%(?:%|[-+ #0]*\d*(?:\.\d+)?(?:ll|I64)?[a-zA-Z])")
PLACEHOLDER = re.compile(r"\{[a-z_]+\}")


class TableError(Exception):
    pass


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def pick(texts, locale, what):
    if "enUS" not in texts:
        raise TableError(f"{what}: no enUS text")
    return texts.get(locale, texts["enUS"])


def check_same(pattern, english, text, what):
    if sorted(pattern.findall(english)) != sorted(pattern.findall(text)):
        raise TableError(f"{what}: {text!r} does not take the arguments of {english!r}")


def cstr(text):
    data = text.encode("utf-8")
    if b"\0" in data:
        raise TableError(f"{text!r} holds a zero byte")
    return data + b"\0"


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def text_block(texts, offset_format):
    """An offset array (one entry per text) followed by the zero-terminated texts."""
    width = struct.calcsize("<" + offset_format)
    offsets = []
    body = b""
    start = width * len(texts)
    for text in texts:
        offsets.append(start + len(body))
        body += cstr(text)
    limit = 0xFFFF if offset_format == "H" else 0xFFFFFFFF
    if offsets and max(offsets) > limit:
        raise TableError("a text block is too large for its offsets")
    return struct.pack("<%d%s" % (len(offsets), offset_format), *offsets) + body


def make_strings(locales_doc, strings_doc):
    records = locales_doc["records"]
    aliases = locales_doc["aliases"]
    ids = sorted(strings_doc, key=lambda s: s.encode("ascii"))
    names = [r["name"] for r in records]
    for name in names + [a for pair in aliases.items() for a in pair]:
        if len(name) != 4 or not name.isascii():
            raise TableError(f"locale name {name!r} is not four ASCII letters")

    head_size = 28 + 16 * len(records) + 8 * len(aliases) + 2 * len(ids)
    id_names = b""
    id_offsets = []
    for sid in ids:
        id_offsets.append(head_size + len(id_names))
        id_names += cstr(sid)
    if id_offsets and max(id_offsets) > 0xFFFF:
        raise TableError("the id names lie beyond 64 KiB")

    body = bytearray()
    position = head_size + len(id_names)
    block_offsets = []
    for record in records:
        texts = []
        for sid in ids:
            english = strings_doc[sid]["enUS"]
            text = pick(strings_doc[sid], record["name"], sid)
            check_same(CONVERSION, english, text, f"{sid} in {record['name']}")
            texts.append(text)
        padding = -position % 4
        body += b"\0" * padding
        position += padding
        block_offsets.append(position)
        block = text_block(texts, "H")
        body += block
        position += len(block)

    langid_block = b""
    first = 0
    firsts = []
    for record in records:
        firsts.append(first)
        for langid in record["langids"]:
            value = int(langid, 16)
            if not 0 <= value <= 0xFFFF:
                raise TableError(f"language id {langid} of {record['name']} is out of range")
            langid_block += cstr("0x%04x" % value)
        first += len(record["langids"])
    if first > 255:
        raise TableError("more language ids than a record's index can reach")
    native_block = b"".join(cstr(r["native"]) for r in records)
    font_block = b""
    for record in records:
        if record.get("fonts"):
            font_block += cstr(record["name"]) + b"".join(cstr(f) for f in record["fonts"]) + b"\0"
    font_block += b"\0"

    langid_offset = position
    native_offset = langid_offset + len(langid_block)
    font_offset = native_offset + len(native_block)

    out = bytearray(b"Str\0")
    out += struct.pack("<IIIIIHH", 1, langid_offset, native_offset, font_offset, len(ids), len(records),
                       len(aliases))
    for record, block, first_id in zip(records, block_offsets, firsts):
        region = record.get("region", "").encode("ascii")
        if len(region) not in (0, 2):
            raise TableError(f"region of {record['name']} is not two letters")
        out += struct.pack("<I5s3sBBBB", block, record["name"].encode("ascii"), region,
                           1 if record["decimal_comma"] else 0, first_id, len(record["langids"]), 0)
    for alias, target in aliases.items():
        out += (alias + target).encode("ascii")
    out += struct.pack("<%dH" % len(ids), *id_offsets)
    out += id_names
    out += body
    out += langid_block + native_block + font_block
    return bytes(pad4(bytes(out)))


def make_errors(category, errors_doc):
    codes = sorted(int(c) for c in errors_doc)
    blocks = {}
    out_blocks = bytearray()
    head_size = 12 + 4 * len(codes) + 8 * len(ERROR_LOCALES)
    directory = []
    for locale in ERROR_LOCALES:
        owner = ERROR_SHARED.get(locale, locale)
        if owner not in blocks:
            texts = []
            for code in codes:
                entry = errors_doc[str(code)]
                english = entry["enUS"]
                text = pick(entry, owner, f"{category} {code}")
                check_same(PLACEHOLDER, english, text, f"{category} {code} in {owner}")
                texts.append(text)
            out_blocks += b"\0" * (-(head_size + len(out_blocks)) % 4)
            blocks[owner] = head_size + len(out_blocks)
            out_blocks += text_block(texts, "I")
        directory.append((locale, blocks[owner]))
    cat = category.encode("ascii")
    if len(cat) != 3:
        raise TableError(f"category {category!r} is not three letters")
    out = bytearray(cat + b"\0")
    out += struct.pack("<II", len(ERROR_LOCALES), len(codes))
    out += struct.pack("<%dI" % len(codes), *codes)
    for locale, offset in directory:
        out += locale.encode("ascii") + struct.pack("<I", offset)
    out += out_blocks
    return bytes(pad4(bytes(out)))


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "strings":
            data = make_strings(load(argv[2]), load(argv[3]))
            target = argv[4]
        elif len(argv) == 5 and argv[1] == "errors":
            data = make_errors(argv[2], load(argv[3]))
            target = argv[4]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (TableError, KeyError, ValueError, OSError) as e:
        print(f"make_text_tables: {e}", file=sys.stderr)
        return 1
    with open(target, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
