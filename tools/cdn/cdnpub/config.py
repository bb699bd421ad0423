"""Configuration texts: one 'name = value' per line, values made of fields separated by blanks."""

from typing import List, Sequence, Tuple, Union

Value = Union[str, int, bytes, Sequence[Union[str, int, bytes]]]


def _field(value) -> str:
    if isinstance(value, bytes):
        return value.hex()
    return str(value)


def render(entries: Sequence[Tuple[str, Value]], comment: str = "", line_end: str = "\n") -> str:
    lines: List[str] = []
    if comment:
        lines.append(f"# {comment}")
    for name, value in entries:
        if isinstance(value, (list, tuple)):
            text = " ".join(_field(v) for v in value)
        else:
            text = _field(value)
        lines.append(f"{name} = {text}".rstrip())
    return "".join(line + line_end for line in lines)


def build_config(root: bytes, install: Tuple[bytes, bytes], install_size: Tuple[int, int],
                 encoding: Sequence[bytes] = (), encoding_size: Sequence[int] = (),
                 extra: Sequence[Tuple[str, Value]] = ()) -> str:
    """A build configuration; without encoding keys the build is in plain-data mode."""
    entries: List[Tuple[str, Value]] = [("root", root), ("install", list(install)),
                                        ("install-size", list(install_size))]
    if encoding:
        entries += [("encoding", list(encoding)), ("encoding-size", list(encoding_size))]
    entries += list(extra)
    return render(entries, comment="Build Configuration")


def cdn_config(archives: Sequence[bytes], index_sizes: Sequence[int] = (),
               extra: Sequence[Tuple[str, Value]] = ()) -> str:
    entries: List[Tuple[str, Value]] = [("archives", list(archives))]
    if index_sizes:
        entries.append(("archives-index-size", list(index_sizes)))
    entries += list(extra)
    return render(entries, comment="CDN Configuration")
