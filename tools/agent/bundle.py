#!/usr/bin/python3
"""Makes the unsigned Agent.exe: the launcher's bytes, the stand-in's source, then a trailer (the magic
"QMRAGPY1" and the source's length as 8 little-endian bytes). Sign the result like any executable.

  bundle.py LAUNCHER SOURCE OUTPUT
"""
import os
import struct
import sys


def main():
    launcher, source, output = sys.argv[1:4]
    with open(launcher, "rb") as f:
        program = f.read()
    with open(source, "rb") as f:
        code = f.read()
    temporary = output + ".bundling"
    with open(temporary, "wb") as f:
        f.write(program + code + b"QMRAGPY1" + struct.pack("<Q", len(code)))
    os.chmod(temporary, 0o755)
    os.replace(temporary, output)


if __name__ == "__main__":
    main()
