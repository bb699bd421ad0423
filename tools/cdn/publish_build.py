#!/usr/bin/python3
"""Publishes a whole build from a folder of files into a CDN tree that a web server can serve as it stands.

  publish_build.py --files DIR --out ROOT --name NAME [--previous ROOT/builds/OLD/build.json] [options]

Writes below ROOT/<path>/: the build and CDN configurations ("config"), the encoding table, the install
manifest, the archives with their indexes and group index, and loose files ("data"), the patch manifest, the
patch archive and loose patches made with bsdiff from the previous build's files ("patch"). Below
ROOT/builds/NAME/: the patch service's "versions" and "cdns" texts, the product configuration as "blob/game"
with its digest in "blobs", "keyring" (enciphered frames only) and build.json, the record that a later update
build reads as --previous and that tests read for the keys and the place of every object. The product
configuration (JSON: install tags and update method) is also stored by its key below ROOT/<config path>/,
which the CDN table names as ConfigPath and the versions row as ProductConfig. The keys a client needs are
printed as name=value lines. Tables with several rows are written by publish.py tables.

With --scutelle NAME every object below ROOT/<path>/ is enciphered by a Scutelle key written to
ROOT/builds/<build>/NAME.sk: the key bytes and the first 4 bytes of their MD5. The keystream of an object is
Salsa20 under that key with the last 8 bytes of the object's key (its file name) as nonce, from its first byte,
as the client deciphers every piece it downloads by its offset in the whole object."""

import argparse
import fnmatch
import hashlib
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import frames  # noqa: E402
from Cryptodome.Cipher import Salsa20  # noqa: E402
from cdnpub import archive_index, config, encoding, install, keys, patch_manifest, psv, zbsdiff  # noqa: E402

DEFAULT_GROUPS = [{"name": "Platform", "kind": "inclusion", "tags": ["Linux", "Windows"]},
                  {"name": "Special", "kind": "exclusion", "tags": ["Volatile"]}]
DEFAULT_QUERY = "Linux Volatile"
KEY_NAME = bytes.fromhex("a1b2c3d4e5f60718")


def write(path: str, data) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def list_files(folder: str):
    """Relative '/'-separated names of the regular files below folder, sorted bytewise."""
    names = []
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in files:
            full = os.path.join(base, name)
            if os.path.isfile(full) and not os.path.islink(full):
                names.append(os.path.relpath(full, folder).replace(os.sep, "/"))
    return sorted(names, key=lambda n: n.encode())


class Publisher:
    def __init__(self, args):
        self.args = args
        self.root = os.path.join(args.out, args.path.strip("/"))
        self.key = bytes.fromhex(args.key) if args.key else None
        self.kinds = args.frames.split(",")
        if not self.kinds or any(k not in ("N", "Z", "4") for k in self.kinds):
            raise ValueError(f"frame types must be N, Z or 4: {args.frames!r}")
        self.especs = ["b:{*=%s}" % self.kinds[0].lower()]
        if args.scutelle and (not args.scutelle.replace("-", "").replace("_", "").isalnum()):
            raise ValueError(f"a Scutelle key name is letters, digits, '-' and '_': {args.scutelle!r}")
        self.scutelle = os.urandom(args.scutelle_size) if args.scutelle else None
        self.renames = dict(r.split("=", 1) for r in args.entry_name)

    def frame_list(self, size: int, cipher: bool, kind: str):
        """One frame per frame_size bytes; enciphered around the frame type when asked."""
        count = max(1, -(-size // self.args.frame_size))
        out = []
        for i in range(count):
            inner = {"type": kind}
            frame = inner
            if self.key is not None and cipher:
                iv = hashlib.md5(i.to_bytes(4, "big")).digest()[:8]
                frame = {"type": "E", "key_name": KEY_NAME.hex(), "key": self.key.hex(), "iv": iv.hex(),
                         "cipher": "S", "inner": inner}
            if i != count - 1:
                frame = dict(frame, size=self.args.frame_size)
            out.append(frame)
        return out

    def encode(self, data: bytes, cipher: bool = False, number: int = 0):
        """(encoded bytes, encoded key); the frame types take turns by number. Only the build's files are
        enciphered, never its table or manifest."""
        kind = self.kinds[number % len(self.kinds)]
        encoded, _, ekey = frames.encode_container(True, self.frame_list(len(data), cipher, kind), data)
        return encoded, ekey

    def store(self, area: str, key: bytes, data: bytes, suffix: str = "") -> None:
        if self.scutelle is not None and data:
            data = Salsa20.new(key=self.scutelle, nonce=key[-8:]).encrypt(data)
        write(os.path.join(self.root, area, keys.cdn_path(key) + suffix), data)

    def archives(self, area: str, blobs):
        """blobs: [(ekey, data)] packed into archives of at most archive_size bytes. Returns the archive keys,
        their index sizes, the group key and size, and {ekey: (archive key, offset)}."""
        packs, current, size = [], [], 0
        for ekey, data in blobs:
            if current and size + len(data) > self.args.archive_size:
                packs.append(current)
                current, size = [], 0
            current.append((ekey, data))
            size += len(data)
        if current:
            packs.append(current)
        archive_keys, index_sizes, places, listed = [], [], {}, []
        for pack in packs:
            entries, offset = [], 0
            for ekey, data in pack:
                entries.append((ekey, len(data), offset))
                offset += len(data)
            index = archive_index.write_index(entries)
            key = archive_index.index_key(index)
            self.store(area, key, b"".join(d for _, d in pack))
            self.store(area, key, index, ".index")
            archive_keys.append(key)
            index_sizes.append(len(index))
            listed.append((entries, 4, 4))
            for ekey, length, offset in entries:
                places.setdefault(ekey, (key, offset))
        group_key, group_size = b"", 0
        if listed:
            group = archive_index.write_group(listed)
            group_key = archive_index.index_key(group)
            group_size = len(group)
            self.store(area, group_key, group, ".index")
        return archive_keys, index_sizes, group_key, group_size, places

    def tags_of(self, name: str):
        return [tag for pattern, tag in self.args.tag if fnmatch.fnmatchcase(name, pattern)]

    def patches(self, previous, table, entries):
        """Patches from the previous build's files (same name, or --patch-from) to the changed files.
        Returns the patch manifest records and [(patch key, data)]."""
        pairs = {e.name: e.name for e in entries}
        for rule in self.args.patch_from:
            new, old = rule.split("=", 1)
            pairs[new] = old
        records, blobs = [], []
        with tempfile.TemporaryDirectory() as scratch:
            for entry in entries:
                old_name = pairs.get(entry.name)
                old = previous["entries"].get(old_name) if old_name else None
                if old is None or old["ckey"] == entry.ckey().hex():
                    continue
                old_path = os.path.join(previous["files_dir"], old_name)
                if not os.path.isfile(old_path):
                    continue
                new_path = os.path.join(self.args.files, entry.name)
                patch_path = os.path.join(scratch, "patch")
                subprocess.run(["bsdiff", old_path, new_path, patch_path], check=True)
                with open(patch_path, "rb") as f:
                    data = zbsdiff.convert(f.read())
                if len(data) >= entry.csize():
                    continue
                key = keys.content_key(data)
                blobs.append((key, data))
                records.append((entry.ckey(), entry.csize(),
                                [(bytes.fromhex(old["ekey"]), old["csize"], key, len(data), 0)]))
        return records, blobs

    def product_config(self) -> bytes:
        """The product configuration the update client reads: its install tags and update method."""
        tags = self.args.config_tag if self.args.config_tag else self.args.query.split()
        document = {"all": {"config": {"update_method": self.args.update_method}},
                    "platform": {"win": {"config": {"tags": tags}}}}
        return (json.dumps(document, indent=1, ensure_ascii=False) + "\n").encode()

    def run(self) -> dict:
        args = self.args
        groups = json.loads(args.groups) if args.groups else DEFAULT_GROUPS
        manifest = install.Manifest(groups=[install.TagGroup(g["name"], g["kind"], g["tags"]) for g in groups],
                                    entries=[])
        table = encoding.Table(especs=self.especs, own_espec=self.especs[0].encode())
        blobs, loose, record_entries = [], [], {}
        for number, name in enumerate(list_files(args.files)):
            with open(os.path.join(args.files, name), "rb") as f:
                data = f.read()
            entry = install.Entry(name=self.renames.get(name, name), content=data, tags=self.tags_of(name))
            manifest.entries.append(entry)
            encoded, ekey = self.encode(data, cipher=True, number=number)
            table.add(entry.ckey(), len(data), [(ekey, 0, len(encoded))])
            is_loose = args.loose_every > 0 and number % args.loose_every == args.loose_every - 1
            (loose if is_loose else blobs).append((ekey, encoded))
            record_entries[name] = {"ckey": entry.ckey().hex(), "csize": len(data), "ekey": ekey.hex(),
                                    "esize": len(encoded), "loose": is_loose,
                                    "frames": self.kinds[number % len(self.kinds)]}
        if loose and not blobs:
            # A CDN configuration lists at least one archive.
            blobs.append(loose.pop())
            record_entries[next(reversed(record_entries))]["loose"] = False
        for ekey, encoded in loose:
            self.store("data", ekey, encoded)
        archive_keys, index_sizes, group_key, group_size, places = self.archives("data", blobs)
        for info in record_entries.values():
            place = places.get(bytes.fromhex(info["ekey"]))
            if place is not None:
                info["archive"], info["offset"] = place[0].hex(), place[1]

        manifest_bytes = manifest.to_binary()
        manifest_ckey = keys.content_key(manifest_bytes)
        manifest_encoded, manifest_ekey = self.encode(manifest_bytes)
        table.add(manifest_ckey, len(manifest_bytes), [(manifest_ekey, 0, len(manifest_encoded))])
        self.store("data", manifest_ekey, manifest_encoded)

        extra_build = [("build-name", args.name)]
        cdn_extra = [("archive-group", group_key), ("archive-group-index-size", group_size)]
        patch_records = []
        if args.previous:
            with open(args.previous, encoding="utf-8") as f:
                previous = json.load(f)
            patch_records, patch_blobs = self.patches(previous, table, manifest.entries)
            if args.no_patch_archives:
                loose_patches = patch_blobs
            else:
                loose_patches = patch_blobs[::2] if args.loose_patches else []
            for key, data in loose_patches:
                self.store("patch", key, data)
            packed = [b for b in patch_blobs if b not in loose_patches]
            if packed:
                keys_, sizes, pgroup, pgroup_size, _ = self.archives("patch", packed)
                cdn_extra += [("patch-archives", keys_), ("patch-archives-index-size", sizes),
                              ("patch-archive-group", pgroup), ("patch-archive-group-index-size", pgroup_size)]
            if patch_records:
                data, layout, _ = patch_manifest.write(patch_records)
                pm_key = hashlib.md5(data[:layout[0][0]]).digest()
                self.store("patch", pm_key, data)
                extra_build += [("patch", [pm_key]), ("patch-size", [len(data)])]

        table_bytes = table.to_bytes()
        table_ckey = keys.content_key(table_bytes)
        table_encoded, table_ekey = self.encode(table_bytes)
        self.store("data", table_ekey, table_encoded)

        root_key = keys.content_key(f"root {args.name}".encode())
        build_text = config.build_config(root_key, (manifest_ckey, manifest_ekey),
                                         (len(manifest_bytes), len(manifest_encoded)), (table_ckey, table_ekey),
                                         (len(table_bytes), len(table_encoded)), extra=extra_build)
        build_key = keys.content_key(build_text.encode())
        self.store("config", build_key, build_text.encode())
        cdn_text = config.cdn_config(archive_keys, index_sizes, extra=cdn_extra)
        cdn_key = keys.content_key(cdn_text.encode())
        self.store("config", cdn_key, cdn_text.encode())

        out = os.path.join(args.out, "builds", args.name)
        keyring = "" if self.key is None else f"key-{KEY_NAME.hex()} = {self.key.hex()}\n"
        if keyring:
            write(os.path.join(out, "keyring"), keyring)
        scutelle_dir = ""
        if self.scutelle is not None:
            scutelle_dir = out
            write(os.path.join(out, args.scutelle + ".sk"), self.scutelle + hashlib.md5(self.scutelle).digest()[:4])
        product_config = self.product_config()
        product_key = keys.content_key(product_config)
        write(os.path.join(args.out, args.config_path.strip("/"), keys.cdn_path(product_key)), product_config)
        write(os.path.join(out, "blob", "game"), product_config)
        write(os.path.join(out, "blobs"), blobs_text(product_key))
        hosts = args.host or ["127.0.0.1"]
        scheme = "https" if args.tls else "http"
        write(os.path.join(out, "versions"), psv.versions_table([{
            "Region": args.region, "BuildConfig": build_key.hex(), "CDNConfig": cdn_key.hex(),
            "BuildId": str(args.build_id), "VersionsName": args.name,
            "ProductConfig": product_key.hex()}]).render())
        write(os.path.join(out, "cdns"), psv.cdns_table([{
            "Name": args.region, "Path": args.path, "Hosts": hosts,
            "Servers": [f"{scheme}://{h}/" for h in hosts], "ConfigPath": args.config_path}]).render())
        record = {"name": args.name, "files_dir": os.path.abspath(args.files), "cdn_path": args.path,
                  "build_config": build_key.hex(), "cdn_config": cdn_key.hex(), "tags": args.query,
                  "keyring": keyring, "scutelle": args.scutelle or "", "scutelle_dir": scutelle_dir,
                  "encoding": [table_ckey.hex(), table_ekey.hex()],
                  "install": [manifest_ckey.hex(), manifest_ekey.hex()], "archives": [k.hex() for k in archive_keys],
                  "patches": len(patch_records), "entries": record_entries,
                  "product_config": product_key.hex(), "config_path": args.config_path}
        write(os.path.join(out, "build.json"), json.dumps(record, indent=1, sort_keys=True) + "\n")
        return record


def blobs_text(game_digest: bytes) -> str:
    """The patch service's list of blob digests: the "all" row names the install blob (none here) and the game
    blob, the product configuration."""
    return "Region!STRING:0|InstallBlobMD5!HEX:16|GameBlobMD5!HEX:16\n" f"all||{game_digest.hex()}\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", required=True, help="folder of the build's files")
    parser.add_argument("--out", required=True, help="root of the served tree")
    parser.add_argument("--name", required=True, help="name of the build (a folder below ROOT/builds)")
    parser.add_argument("--previous", help="build.json of the build that updates start from (patches)")
    parser.add_argument("--path", default="tpr/game", help="CDN path below the root")
    parser.add_argument("--host", action="append", help="host[:port] of the CDN entry (repeatable)")
    parser.add_argument("--region", default="eu")
    parser.add_argument("--build-id", type=int, default=1)
    parser.add_argument("--frames", default="Z", help="frame type of the files: N, Z or 4, or a list (Z,4) "
                        "whose types the files take in turns")
    parser.add_argument("--frame-size", type=int, default=256 * 1024, help="decoded bytes per frame")
    parser.add_argument("--key", help="hex key (16 bytes): encipher the frames of every file, write the key ring")
    parser.add_argument("--scutelle", metavar="NAME", help="encipher every CDN object with a new Scutelle key "
                        "written as NAME.sk beside build.json; NAME goes in the installation's \"Scutelle\" column")
    parser.add_argument("--scutelle-size", type=int, choices=(16, 32), default=16, help="Scutelle key bytes")
    parser.add_argument("--archive-size", type=int, default=64 << 20, help="largest archive in bytes")
    parser.add_argument("--loose-every", type=int, default=0, help="every Nth file is stored loose")
    parser.add_argument("--loose-patches", action="store_true", help="every second patch is stored loose")
    parser.add_argument("--no-patch-archives", action="store_true",
                        help="every patch is stored loose and the CDN configuration lists no patch archive")
    parser.add_argument("--patch-from", action="append", default=[], help="NEW=OLD: patch NEW from OLD")
    parser.add_argument("--entry-name", action="append", default=[],
                        help="FILE=NAME: the install manifest names FILE as NAME (any text, for refused names)")
    parser.add_argument("--tag", action="append", default=[], type=lambda t: tuple(t.split("=", 1)),
                        help="GLOB=TAG: files matching GLOB carry TAG (repeatable)")
    parser.add_argument("--groups", help="JSON list of tag groups {name, kind, tags}")
    parser.add_argument("--query", default=DEFAULT_QUERY, help="tag query of the installation")
    parser.add_argument("--config-path", default="tpr/configs/data",
                        help="folder below the root of the product configuration, the CDN table's ConfigPath")
    parser.add_argument("--config-tag", action="append", default=[],
                        help="install tag of the product configuration (repeatable); default: the query's tags")
    parser.add_argument("--update-method", default="containerless_hqvm",
                        help="update method of the product configuration")
    parser.add_argument("--tls", action="store_true", help="the tree is served over TLS: \"https://\" servers")
    args = parser.parse_args(argv)
    try:
        record = Publisher(args).run()
    except (KeyError, ValueError, OSError, subprocess.CalledProcessError) as e:
        print(f"publish_build: {e}", file=sys.stderr)
        return 1
    for name in ("build_config", "cdn_config", "cdn_path", "tags", "product_config", "config_path"):
        print(f"{name}={record[name]}")
    if record["scutelle"]:
        print(f"scutelle={record['scutelle']}")
        print(f"scutelle_dir={record['scutelle_dir']}")
    if record["keyring"]:
        print(f"keyring={os.path.join(args.out, 'builds', args.name, 'keyring')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
