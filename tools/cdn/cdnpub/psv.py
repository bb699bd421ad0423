"""Pipe-separated tables: a typed header line, optional '##' key lines, comments and one row per line."""

from dataclasses import dataclass, field
from typing import List, Sequence, Tuple


@dataclass
class Column:
    name: str
    type: str  # STRING, DEC or HEX, any letter case
    width: int = 0


@dataclass
class Table:
    columns: List[Column]
    rows: List[Sequence[str]] = field(default_factory=list)
    # '##' key lines written after the header line: (key, [values]).
    keys: List[Tuple[str, List[str]]] = field(default_factory=list)
    # Comment lines (without the leading '#') written after the header line.
    comments: List[str] = field(default_factory=list)
    line_end: str = "\n"
    # Extra text between cells, to show that readers trim it.
    cell_padding: str = ""

    def add_row(self, *cells: str) -> None:
        if len(cells) != len(self.columns):
            raise ValueError(f"row has {len(cells)} cells, table has {len(self.columns)} columns")
        self.rows.append(tuple(str(c) for c in cells))

    def header_line(self) -> str:
        return "|".join(f"{c.name}!{c.type}:{c.width}" for c in self.columns)

    def render(self) -> str:
        out = [self.header_line()]
        out += [f"## {key} = {' '.join(values)}".rstrip() for key, values in self.keys]
        out += [f"#{text}" for text in self.comments]
        sep = f"{self.cell_padding}|{self.cell_padding}"
        out += [sep.join(row) for row in self.rows]
        return "".join(line + self.line_end for line in out)


def versions_table(rows: Sequence[dict], line_end: str = "\n") -> Table:
    """The patch service's version table, one row per region."""
    table = Table(
        columns=[
            Column("Region", "STRING", 0),
            Column("BuildConfig", "HEX", 16),
            Column("CDNConfig", "HEX", 16),
            Column("KeyRing", "HEX", 16),
            Column("BuildId", "DEC", 4),
            Column("VersionsName", "String", 0),
            Column("ProductConfig", "HEX", 16),
        ],
        line_end=line_end,
    )
    for r in rows:
        table.add_row(r["Region"], r["BuildConfig"], r["CDNConfig"], r.get("KeyRing", ""),
                      r.get("BuildId", ""), r.get("VersionsName", ""), r.get("ProductConfig", ""))
    return table


def cdns_table(rows: Sequence[dict], line_end: str = "\n") -> Table:
    """The patch service's CDN table, one row per region."""
    table = Table(
        columns=[
            Column("Name", "STRING", 0),
            Column("Path", "STRING", 0),
            Column("Hosts", "STRING", 0),
            Column("Servers", "STRING", 0),
            Column("ConfigPath", "STRING", 0),
        ],
        line_end=line_end,
    )
    for r in rows:
        table.add_row(r["Name"], r["Path"], " ".join(r.get("Hosts", [])), " ".join(r.get("Servers", [])),
                      r.get("ConfigPath", ""))
    return table

