#!/usr/bin/python3
"""Times a fresh install of a build of many small files as a whole process through cdn_install, beside curl
fetching the same bytes as one file from the same server, and prints min/median/max of each and of their
ratio, with the wall time each file costs beyond the one-file fetch.

  small_files.py --tool BUILD/tools/cdn_install/cdn_install [--tool OTHER]... [--files N] [--file-size BYTES]
                 [--loose-every N] [--rounds R] [--work DIR]

The build (N files of --file-size bytes, 100 to a folder, 'Z' and '4' frames, every tenth file a loose
object unless --loose-every says otherwise) is published with tools/cdn/publish_build.py and served by
tools/cdn/serve.sh on 127.0.0.1. Each round runs every --tool and curl once, in an order rotated from round
to round, each into an empty folder after sync; the install's standard output is discarded. --work keeps
the published build for later runs. Run it offline (scripts/offline.sh): it talks only to 127.0.0.1."""

import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_files(folder: str, count: int, size: int, everything: str) -> None:
    """Half random bytes, half words, so that each file compresses to about two thirds; all of them also
    one after the other in everything."""
    rng = random.Random(7)
    words = b"abcdefgh"
    with open(everything, "wb") as whole:
        for i in range(count):
            half = size // 2
            data = rng.randbytes(half) + bytes(words[b & 7] for b in rng.randbytes(size - half))
            folder_of = os.path.join(folder, "d%d" % (i // 100))
            if i % 100 == 0:
                os.makedirs(folder_of, exist_ok=True)
            with open(os.path.join(folder_of, "f%d.bin" % i), "wb") as f:
                f.write(data)
            whole.write(data)


def timed(argv, out=subprocess.DEVNULL):
    """Wall and CPU seconds (user + system) of one run of argv, which must succeed."""
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=out, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], status, err))
    return wall, usage.ru_utime + usage.ru_stime


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, action="append",
                        help="a cdn_install binary (repeatable: each is timed in every round)")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--file-size", type=int, default=(256 << 20) // 100000 + 1)
    parser.add_argument("--loose-every", type=int, default=10, help="every Nth file a loose object (0: none)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", help="folder for the build and the runs (default: a fresh temporary one)")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="small_files.")
    os.makedirs(work, exist_ok=True)
    root = os.path.join(work, "root")
    if not os.path.exists(os.path.join(root, "all.bin")):
        files = os.path.join(work, "files")
        shutil.rmtree(files, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(files)
        write_files(files, args.files, args.file_size, os.path.join(work, "all.bin"))
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools/cdn/publish_build.py"), "--files", files,
                        "--out", root, "--name", "small", "--frames", "Z,4",
                        "--loose-every", str(args.loose_every)], check=True, stdout=subprocess.DEVNULL)
        os.rename(os.path.join(work, "all.bin"), os.path.join(root, "all.bin"))
        shutil.rmtree(files)
    port = free_port()
    state = os.path.join(work, "state")
    serve = os.path.join(SOURCE, "tools/cdn/serve.sh")
    subprocess.run(["sh", serve, "start", state, root, str(port)], check=True)
    url = "http://127.0.0.1:%d/" % port
    names = ["install %d" % i if len(args.tool) > 1 else "install" for i in range(len(args.tool))]
    wall = {name: [] for name in names + ["curl"]}
    cpu = {name: [] for name in names + ["curl"]}
    try:
        for r in range(args.rounds):
            target = os.path.join(work, "install")
            fetched = os.path.join(work, "fetched")
            runs = {name: [tool, "--build", os.path.join(root, "builds/small"), "--install", target,
                           "--server", url] for name, tool in zip(names, args.tool)}
            runs["curl"] = ["curl", "-s", "-S", "-f", "-o", os.path.join(fetched, "all.bin"), url + "all.bin"]
            order = names + ["curl"]
            shift = r % len(order)
            for name in order[shift:] + order[:shift]:
                for folder in (target, fetched):
                    shutil.rmtree(folder, ignore_errors=True)
                    os.makedirs(folder)
                w, c = timed(runs[name])
                wall[name].append(w)
                cpu[name].append(c)
        for folder in ("install", "fetched"):
            shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
    finally:
        subprocess.run(["sh", serve, "stop", state])
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    print("%d files of %d bytes, %d rounds (min / median / max)" % (args.files, args.file_size, args.rounds))
    print("  curl, one file    %s s" % spread(wall["curl"]))
    for name, tool in zip(names, args.tool):
        print("  %s: %s" % (name, tool))
        ratio = [i / c for i, c in zip(wall[name], wall["curl"])]
        beyond = [(i - c) * 1e6 / args.files for i, c in zip(wall[name], wall["curl"])]
        print("    wall            %s s (cpu %s s)" % (spread(wall[name]), spread(cpu[name])))
        print("    / curl          %s" % spread(ratio))
        print("    beyond curl     %s us a file" % spread(beyond))
    print("  load              %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
