#!/usr/bin/python3
"""Publishes content-system fixtures into a folder.

  publish.py --out DIR tables  --spec tables.json    versions and cdns tables
  publish.py --out DIR install --spec manifest.json [--query TEXT ...]
                                                     binary and pipe-separated install manifest, and the
                                                     selection bitmap of each query (expected.txt)
  publish.py --out DIR build   --spec build.json     a whole plain-data build: files, install manifest,
                                                     build and CDN configurations, tables, build.txt

Specs are JSON; see the functions below for their fields."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cdnpub import config, install, keys, psv  # noqa: E402


def write(path: str, data) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode, **({} if mode == "wb" else {"newline": ""})) as f:
        f.write(data)


def store(root: str, area: str, data: bytes) -> bytes:
    """Stores data under its key's server path in area ('config' or 'data'); returns the key."""
    key = keys.content_key(data)
    write(os.path.join(root, area, keys.cdn_path(key)), data)
    return key


def style(spec: dict, table: psv.Table) -> psv.Table:
    table.line_end = "\r\n" if spec.get("crlf") else "\n"
    table.comments = list(spec.get("comments", []))
    table.keys = [(k, list(v)) for k, v in spec.get("keys", [])]
    table.cell_padding = spec.get("padding", "")
    return table


def cmd_tables(out: str, spec: dict) -> None:
    """{"versions": [{"Region":..., "BuildConfig": hex, ...}], "cdns": [{"Name":..., "Hosts": [...]}],
    "crlf": bool, "comments": [text], "keys": [[key, [values]]], "padding": text}"""
    if "versions" in spec:
        write(os.path.join(out, "versions"), style(spec, psv.versions_table(spec["versions"])).render())
    if "cdns" in spec:
        write(os.path.join(out, "cdns"), style(spec, psv.cdns_table(spec["cdns"])).render())


def cmd_install(out: str, spec: dict, queries) -> int:
    """{"key_size": 16, "groups": [{"name", "kind", "tags"}], "entries": [{"name", "content", "tags"}]}"""
    manifest = install.from_spec(spec)
    write(os.path.join(out, "install"), manifest.to_binary())
    write(os.path.join(out, "install.psv"), manifest.to_psv())
    lines = []
    for text in queries:
        try:
            lines.append(f"{install.query_bitmap(manifest, text).hex()}\t{text}\n")
        except KeyError as e:
            lines.append(f"unknown:{e.args[0]}\t{text}\n")
    write(os.path.join(out, "expected.txt"), "".join(lines))
    return 0


def cmd_build(out: str, spec: dict) -> None:
    """{"region": "eu", "path": "tpr/game", "hosts": [...], "servers": [...], "build_id": n, "version": text,
    "groups": [...], "entries": [...], "archives": [hex...], "archive_index_sizes": [n...],
    "build_config": [[name, [fields]]], "cdn_config": [[name, [fields]]]}: the install files are stored as
    plain data; the extra configuration lines follow the generated ones."""
    manifest = install.from_spec(spec)
    for entry in manifest.entries:
        store(out, "data", entry.content)
    manifest_bytes = manifest.to_binary()
    install_key = store(out, "data", manifest_bytes)
    root_key = keys.content_key(spec.get("root", "root").encode())
    build_text = config.build_config(root_key, (install_key, install_key), (len(manifest_bytes),) * 2,
                                     extra=[(n, v) for n, v in spec.get("build_config", [])])
    build_key = store(out, "config", build_text.encode())
    archives = [bytes.fromhex(a) for a in spec.get("archives", [])] or [keys.content_key(b"archive")]
    cdn_text = config.cdn_config(archives, spec.get("archive_index_sizes", []),
                                 extra=[(n, v) for n, v in spec.get("cdn_config", [])])
    cdn_key = store(out, "config", cdn_text.encode())
    region = spec.get("region", "eu")
    cmd_tables(out, {
        "versions": [{"Region": region, "BuildConfig": build_key.hex(), "CDNConfig": cdn_key.hex(),
                      "BuildId": str(spec.get("build_id", 1)), "VersionsName": spec.get("version", "1.0")}],
        "cdns": [{"Name": region, "Path": spec.get("path", "tpr/game"), "Hosts": spec.get("hosts", ["127.0.0.1"]),
                  "Servers": spec.get("servers", []), "ConfigPath": spec.get("config_path", "")}],
    })
    summary = {"build_config": build_key.hex(), "cdn_config": cdn_key.hex(), "install": install_key.hex(),
               "install_size": str(len(manifest_bytes)), "root": root_key.hex(), "entries": str(len(manifest.entries))}
    write(os.path.join(out, "build.txt"), "".join(f"{k}={v}\n" for k, v in summary.items()))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="folder to write into")
    parser.add_argument("command", choices=["tables", "install", "build"])
    parser.add_argument("--spec", required=True, help="JSON description of what to publish")
    parser.add_argument("--query", action="append", default=[], help="tag query to evaluate (install)")
    args = parser.parse_args(argv)
    with open(args.spec, encoding="utf-8") as f:
        spec = json.load(f)
    os.makedirs(args.out, exist_ok=True)
    try:
        if args.command == "tables":
            cmd_tables(args.out, spec)
        elif args.command == "install":
            cmd_install(args.out, spec, args.query)
        else:
            cmd_build(args.out, spec)
    except (KeyError, ValueError) as e:
        print(f"publish: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
