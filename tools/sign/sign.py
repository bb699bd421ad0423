#!/usr/bin/python3
"""Signs our executables: appends the signature table that the code-signature check reads.

The table holds entries of an 8-byte header (length with the header, revision, type; little-endian)
followed by their bytes, each starting on an 8-byte boundary of the table, then a 16-byte trailer
(magic, table length, zero). Type 2 is a detached CMS SignedData (DER) over every byte before the
table, made by `openssl cms`; type 5 is embedded data. Signing a file that has a table replaces it.

  sign.py sign --key K --cert C [--chain P] [--embed FILE] [--no-signature] INPUT OUTPUT
  sign.py ca DIR                      a test CA: DIR/ca.key, DIR/ca.pem
  sign.py cert DIR NAME [--org O] [--ca-dir D] [--usage codeSigning|emailProtection|none]
                                      DIR/NAME.key and DIR/NAME.pem issued by the CA in D (default DIR)
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = b"QMRSIGT1"
TRAILER = 16
ENTRY_SIGNED_DATA = 2
ENTRY_EMBEDDED_DATA = 5


def openssl(*args):
    result = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
    return result.stdout


def strip_table(data):
    """The bytes before an existing signature table."""
    if len(data) >= TRAILER and data[-TRAILER:-8] == MAGIC:
        size, zero = struct.unpack("<II", data[-8:])
        if zero == 0 and size <= len(data) - TRAILER:
            return data[: len(data) - TRAILER - size]
    return data


def entry(kind, payload):
    raw = struct.pack("<IHH", 8 + len(payload), 0x0200, kind) + payload
    return raw + b"\0" * (-len(raw) % 8)


def cmd_sign(args):
    with open(args.input, "rb") as f:
        content = strip_table(f.read())
    entries = b""
    if not args.no_signature:
        with tempfile.TemporaryDirectory() as work:
            body = os.path.join(work, "content")
            with open(body, "wb") as f:
                f.write(content)
            command = ["cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER",
                       "-signer", args.cert, "-inkey", args.key, "-in", body]
            if args.chain:
                command += ["-certfile", args.chain]
            entries += entry(ENTRY_SIGNED_DATA, openssl(*command))
    if args.embed:
        with open(args.embed, "rb") as f:
            entries += entry(ENTRY_EMBEDDED_DATA, f.read())
    out = content + entries + MAGIC + struct.pack("<II", len(entries), 0)
    temporary = args.output + ".signing"
    with open(temporary, "wb") as f:
        f.write(out)
    os.chmod(temporary, os.stat(args.input).st_mode & 0o7777)
    os.replace(temporary, args.output)


def cmd_ca(args):
    os.makedirs(args.dir, exist_ok=True)
    key, pem = os.path.join(args.dir, "ca.key"), os.path.join(args.dir, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", pem, "-days", "2",
            "-subj", "/O=Test Signing Root/CN=Test Code Signing CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")


def cmd_cert(args):
    ca = args.ca_dir or args.dir
    key, csr, pem = (os.path.join(args.dir, args.name + ext) for ext in (".key", ".csr", ".pem"))
    subject = ("/O=%s" % args.org if args.org else "") + "/CN=%s" % args.name
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
    with tempfile.NamedTemporaryFile("w", suffix=".ext", delete=False) as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n")
        if args.usage != "none":
            ext.write("extendedKeyUsage=%s\n" % args.usage)
    try:
        openssl("x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"), "-CAkey",
                os.path.join(ca, "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                "-days", "2", "-extfile", ext.name, "-out", pem)
    finally:
        os.unlink(ext.name)
        os.unlink(csr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    sign = sub.add_parser("sign")
    sign.add_argument("--key")
    sign.add_argument("--cert")
    sign.add_argument("--chain")
    sign.add_argument("--embed")
    sign.add_argument("--no-signature", action="store_true")
    sign.add_argument("input")
    sign.add_argument("output")
    ca = sub.add_parser("ca")
    ca.add_argument("dir")
    cert = sub.add_parser("cert")
    cert.add_argument("dir")
    cert.add_argument("name")
    cert.add_argument("--org")
    cert.add_argument("--ca-dir")
    cert.add_argument("--usage", default="codeSigning")
    args = parser.parse_args()
    if args.command == "sign":
        if not args.no_signature and not (args.key and args.cert):
            parser.error("sign needs --key and --cert (or --no-signature)")
        cmd_sign(args)
    elif args.command == "ca":
        cmd_ca(args)
    else:
        cmd_cert(args)


if __name__ == "__main__":
    main()
