#!/usr/bin/python3
"""Makes the unsigned Agent.exe: the launcher's bytes, a zip archive that python3 runs (the stand-in as
its __main__.py, beside the modules it imports), then a trailer (the magic "QMRAGPY1" and the archive's
length as 8 little-endian bytes). Sign the result like any executable.

  bundle.py LAUNCHER OUTPUT MAIN [MODULE...]
"""
import io
import os
import struct
import sys
import zipfile


def main():
    launcher, output, source = sys.argv[1:4]
    modules = sys.argv[4:]
    with open(launcher, "rb") as f:
        program = f.read()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(source, "__main__.py")
        for module in modules:
            z.write(module, os.path.basename(module))
    code = archive.getvalue()
    temporary = output + ".bundling"
    with open(temporary, "wb") as f:
        f.write(program + code + b"QMRAGPY1" + struct.pack("<Q", len(code)))
    os.chmod(temporary, 0o755)
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
