"""The install manifest: every file of a build with its content key, size and tags, in the binary form
(big-endian numbers) and in the pipe-separated form."""

import struct
from dataclasses import dataclass, field
from typing import Dict, List, Sequence

from . import keys, psv

INCLUSION_FIRST_ID = 1
INCLUSION_LAST_ID = 16383
EXCLUSION_FIRST_ID = 16384
EXCLUSION_LAST_ID = 32767


@dataclass
class TagGroup:
    name: str
    kind: str  # "inclusion" or "exclusion"
    tags: List[str]


@dataclass
class Entry:
    name: str
    content: bytes = b""
    tags: List[str] = field(default_factory=list)
    key: bytes = b""  # defaults to the MD5 of the content
    size: int = -1  # defaults to the content's length

    def ckey(self) -> bytes:
        return self.key or keys.content_key(self.content)

    def csize(self) -> int:
        return len(self.content) if self.size < 0 else self.size


@dataclass
class Manifest:
    groups: List[TagGroup]
    entries: List[Entry]
    key_size: int = 16

    def group_ids(self) -> Dict[str, int]:
        """Inclusion groups 1, 2, ... and exclusion groups 16384, ... in order of definition."""
        ids, inclusion, exclusion = {}, INCLUSION_FIRST_ID, EXCLUSION_FIRST_ID
        for g in self.groups:
            if g.kind == "inclusion":
                ids[g.name], inclusion = inclusion, inclusion + 1
            elif g.kind == "exclusion":
                ids[g.name], exclusion = exclusion, exclusion + 1
            else:
                raise ValueError(f"unknown group kind {g.kind!r}")
        return ids

    def tag_order(self) -> List[tuple]:
        """(tag, group) in the order of the tag records: groups as defined, names sorted bytewise."""
        return [(t, g) for g in self.groups for t in sorted(set(g.tags), key=lambda s: s.encode())]

    def entry_tags(self, entry: Entry) -> set:
        """The entry's tags plus, for every inclusion group it names none of, all of that group's tags."""
        named = set(entry.tags)
        known = {t for g in self.groups for t in g.tags}
        unknown = named - known
        if unknown:
            raise ValueError(f"entry {entry.name!r} names unknown tags {sorted(unknown)}")
        result = set(named)
        for g in self.groups:
            if g.kind == "inclusion" and not named & set(g.tags):
                result |= set(g.tags)
        return result

    def bitmap(self, tag: str) -> bytes:
        bits = bytearray((len(self.entries) + 7) // 8)
        for i, entry in enumerate(self.entries):
            if tag in self.entry_tags(entry):
                bits[i // 8] |= 0x80 >> (i % 8)
        return bytes(bits)

    def to_binary(self) -> bytes:
        order = self.tag_order()
        ids = self.group_ids()
        out = bytearray(b"IN")
        out += struct.pack(">BBHI", 1, self.key_size, len(order), len(self.entries))
        for tag, group in order:
            out += tag.encode() + b"\0" + struct.pack(">H", ids[group.name]) + self.bitmap(tag)
        for entry in self.entries:
            key = entry.ckey()
            if len(key) != self.key_size:
                raise ValueError(f"key of {entry.name!r} has {len(key)} bytes, manifest declares {self.key_size}")
            out += entry.name.encode() + b"\0" + key + struct.pack(">I", entry.csize())
        return bytes(out)

    def to_psv(self, line_end: str = "\n") -> str:
        """The pipe-separated form; its '##' lines follow the header line, which readers need first."""
        table = psv.Table(
            columns=[psv.Column("CKey", "HEX", 16), psv.Column("CSize", "DEC", 8),
                     psv.Column("EKey", "HEX", 16), psv.Column("ESize", "DEC", 8),
                     psv.Column("Tags", "STRING", 0), psv.Column("Install", "STRING", 0)],
            line_end=line_end)
        for g in self.groups:
            word = "group" if g.kind == "inclusion" else "exgroup"
            table.keys.append((f"tag-{word}-{g.name}", list(g.tags)))
        table.keys.append(("num-entries", [str(len(self.entries))]))
        for entry in self.entries:
            table.add_row(entry.ckey().hex(), str(entry.csize()), "", "", " ".join(entry.tags), entry.name)
        return table.render()


def from_spec(spec: dict) -> Manifest:
    groups = [TagGroup(g["name"], g.get("kind", "inclusion"), list(g["tags"])) for g in spec.get("groups", [])]
    entries = []
    for e in spec.get("entries", []):
        entries.append(Entry(name=e["name"], content=e.get("content", "").encode(), tags=list(e.get("tags", [])),
                             key=bytes.fromhex(e["key"]) if "key" in e else b"", size=e.get("size", -1)))
    return Manifest(groups=groups, entries=entries, key_size=spec.get("key_size", 16))


def selected(manifest: Manifest, clauses: Sequence[Sequence[str]]) -> List[int]:
    """The entries a tag query selects, computed from the query rules independently of any bitmap code:
    clauses are alternatives; within one, every group must agree."""
    chosen = []
    for i, entry in enumerate(manifest.entries):
        tags = manifest.entry_tags(entry)
        for clause in clauses:
            wanted = set(clause)
            ok = True
            for g in manifest.groups:
                group_tags = set(g.tags)
                if g.kind == "exclusion":
                    ok = ok and not (tags & (group_tags - wanted))
                elif wanted & group_tags:
                    ok = ok and bool(tags & wanted & group_tags)
                else:
                    ok = ok and group_tags <= tags
            if ok:
                chosen.append(i)
                break
    return chosen


def parse_query(manifest: Manifest, text: str) -> List[List[str]]:
    """Clauses split at ':', terms at blanks or ',', alternatives at '?': the first alternative that is a
    tag wins; a term ending in '?' may match nothing. Raises KeyError for a term that names no tag."""
    known = {t for g in manifest.groups for t in g.tags}
    clauses = []
    for clause_text in text.split(":"):
        terms = [t for t in clause_text.replace(",", " ").split() if t]
        if not terms:
            continue
        clause = []
        for term in terms:
            match = next((a for a in term.split("?") if a in known), None)
            if match is not None:
                clause.append(match)
            elif not term.endswith("?"):
                raise KeyError(term.split("?")[-1])
        clauses.append(clause)
    return clauses or [[]]


def query_bitmap(manifest: Manifest, text: str) -> bytes:
    bits = bytearray((len(manifest.entries) + 7) // 8)
    for i in selected(manifest, parse_query(manifest, text)):
        bits[i // 8] |= 0x80 >> (i % 8)
    return bytes(bits)
