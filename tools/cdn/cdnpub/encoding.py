"""Encoding tables: content keys to encoded keys and sizes, encoded keys to their sizes and encoding texts.

Pages of both kinds are fixed-size, listed in an index of their first keys and MD5s; all numbers big-endian."""

import hashlib
import random
import struct


class Table:
    def __init__(self, ckey_size=16, ekey_size=16, cpage_kb=4, epage_kb=4, especs=None, own_espec=b""):
        self.ckey_size = ckey_size
        self.ekey_size = ekey_size
        self.cpage_kb = cpage_kb
        self.epage_kb = epage_kb
        self.especs = list(especs or ["n"])
        self.own_espec = own_espec
        self.files = []   # (ckey, content size, [ekey, ...])
        self.encoded = {}  # ekey -> (espec number, encoded size)
        self.pages = []    # ("c" | "e", index, offset, size), filled by to_bytes

    def add(self, ckey: bytes, size: int, ekeys):
        """ekeys: [(ekey, espec number, encoded size)]."""
        self.files.append((ckey, size, [e[0] for e in ekeys]))
        for ekey, espec, esize in ekeys:
            self.encoded[ekey] = (espec, esize)

    @staticmethod
    def _pack_pages(entries, page_size, terminator):
        """entries: sorted (key, bytes). Returns [(first key, page bytes)]."""
        pages = []
        current, first = bytearray(), None
        for key, data in entries:
            if len(data) > page_size:
                raise ValueError("entry larger than a page")
            if len(current) + len(data) > page_size:
                pages.append((first, terminator(current, page_size)))
                current, first = bytearray(), None
            if first is None:
                first = key
            current += data
        if first is not None:
            pages.append((first, terminator(current, page_size)))
        return pages

    def to_bytes(self) -> bytes:
        cpage, epage = self.cpage_kb * 1024, self.epage_kb * 1024

        def cterm(page, size):
            return bytes(page) + bytes(size - len(page))

        entry = self.ekey_size + 9

        def eterm(page, size):
            out = bytearray(page) + bytes(size - len(page))
            if size - len(page) >= entry:
                at = len(page) + self.ekey_size
                out[at:at + 4] = b"\xff\xff\xff\xff"
            return bytes(out)

        centries = []
        for ckey, size, ekeys in sorted(self.files, key=lambda f: f[0]):
            data = bytes([len(ekeys)]) + size.to_bytes(5, "big") + ckey + b"".join(ekeys)
            centries.append((ckey, data))
        eentries = []
        for ekey in sorted(self.encoded):
            espec, esize = self.encoded[ekey]
            eentries.append((ekey, ekey + struct.pack(">I", espec) + esize.to_bytes(5, "big")))
        cpages = self._pack_pages(centries, cpage, cterm) or [(bytes(self.ckey_size), bytes(cpage))]
        epages = self._pack_pages(eentries, epage, eterm) or [(bytes(self.ekey_size), eterm(b"", epage))]
        espec_block = b"".join(s.encode() + b"\0" for s in self.especs)
        header = b"EN" + struct.pack(">BBBHHIIBI", 1, self.ckey_size, self.ekey_size, self.cpage_kb,
                                      self.epage_kb, len(cpages), len(epages), 0, len(espec_block))
        out = bytearray(header + espec_block)
        for first, page in cpages:
            out += first + hashlib.md5(page).digest()
        for i, (_, page) in enumerate(cpages):
            self.pages.append(("c", i, len(out), len(page)))
            out += page
        for first, page in epages:
            out += first + hashlib.md5(page).digest()
        for i, (_, page) in enumerate(epages):
            self.pages.append(("e", i, len(out), len(page)))
            out += page
        return bytes(out + self.own_espec)


def generate(count: int, seed: int, ckey_size=16, ekey_size=16, **kwargs) -> Table:
    """count files with 1 to 3 encoded keys each, over a few encoding texts."""
    rng = random.Random(seed)
    table = Table(ckey_size, ekey_size, especs=kwargs.pop("especs", ["n", "z", "b:{16K*=z,*=n}"]), **kwargs)
    for _ in range(count):
        ckey = rng.randbytes(ckey_size)
        ekeys = [(rng.randbytes(ekey_size), rng.randrange(len(table.especs)), rng.randrange(1, 1 << 40))
                 for _ in range(rng.randint(1, 3))]
        table.add(ckey, rng.randrange(0, 1 << 40), ekeys)
    return table


def listing(table: Table, table_bytes: bytes) -> str:
    """Lines the tests read: the table's own key, every file, every encoded key and every page."""
    lines = [f"table {hashlib.md5(table_bytes).hexdigest()} {len(table_bytes)}"]
    for ckey, size, ekeys in table.files:
        lines.append(f"c {ckey.hex()} {size} " + " ".join(e.hex() for e in ekeys))
    for ekey, (espec, esize) in table.encoded.items():
        lines.append(f"e {ekey.hex()} {esize} {table.especs[espec]}")
    for kind, index, offset, size in table.pages:
        lines.append(f"page {kind} {index} {offset} {size}")
    return "\n".join(lines) + "\n"
