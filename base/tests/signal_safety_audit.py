#!/usr/bin/env python3
"""Checks that the crash handler reaches no call that is unsafe inside a signal handler.

Compiles the crash reporter's translation units with the compiler's call-graph output (-fcallgraph-info),
joins the graphs, walks every function reachable from the signal handlers (and from the functions the
handler calls through a pointer, named below), and fails when a reached function that none of these units
defines is not on the list of async-signal-safe calls.

    signal_safety_audit.py --cxx g++ [-I DIR]... SOURCE...
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# Where the walk starts: the handlers the kernel calls, and every function the handler reaches only
# through a pointer (its handler table, the crash callbacks, the writer's virtual functions, visitors,
# the memory reader, the dump helper's entry).
ROOTS = [
    "platform::crash::(anonymous namespace)::OnCrashSignal(",
    "platform::crash::(anonymous namespace)::OnCaptureSignal(",
    "Quillmar::Debug::(anonymous namespace)::OnCrash(",
    "Quillmar::Debug::(anonymous namespace)::OnNestedCrash(",
    "Quillmar::Debug::(anonymous namespace)::AlwaysReport(",
    "Quillmar::Debug::(anonymous namespace)::WriteTextReport(",
    "Quillmar::Debug::(anonymous namespace)::WriteMinidumpEntry(",
    "Quillmar::Debug::(anonymous namespace)::LaunchReporter(",
    "Quillmar::Debug::(anonymous namespace)::AppendModuleLine(",
    "Quillmar::Debug::(anonymous namespace)::WriteModuleLine(",
    "Quillmar::Debug::(anonymous namespace)::VisitPlatformModule(",
    "Quillmar::Debug::InspectorReport::Write(",
    "Quillmar::Debug::InspectorReport::WriteText(",
    "Quillmar::Debug::IsThreadStartAddress(",
    "platform::crash::ReadMemory(",
    "platform::crash::(anonymous namespace)::AddModule(",
    "platform::crash::(anonymous namespace)::CollectModule(",
    "platform::crash::(anonymous namespace)::HelperMain(",
    "Quillmar::Time::(anonymous namespace)::SystemCounter(",
]

# Reached in the graph but not at run time, and why.
NEVER_AT_A_CRASH = {
    # The set-up of the platform layer: InstallCrashSignals runs it before any handler is installed, and
    # the accessors the report calls return at once afterwards.
    "platform::crash::(anonymous namespace)::Prepare(":
        "done at set-up",
    # Floating point: no format of the crash reporter's units has a floating-point conversion (checked).
    "Quillmar::String::(anonymous namespace)::FormatFloat(":
        "no floating-point conversion in the handler's formats",
}

# Calls allowed in one function only, and why.
ALLOWED_IN = {
    # The clock's calibration, a function-local static: InstallCrashHandler reads the clock before any
    # handler is installed, so at a crash the guard is only read.
    "Quillmar::Time::(anonymous namespace)::Current(":
        {"__cxa_guard_acquire", "__cxa_guard_release", "__cxa_guard_abort"},
}

# Calls that are safe inside a signal handler: the POSIX list of async-signal-safe functions, the
# system-call wrappers of this platform that make one system call and nothing else, the compiler's
# helpers, and the sanitizers' checks of instrumented builds.
SAFE = {
    # POSIX async-signal-safe functions
    "write", "read", "open", "openat", "close", "fstat", "fcntl", "mkdirat", "pipe", "pipe2", "sigaction",
    "sigemptyset", "sigfillset", "sigprocmask", "pthread_sigmask", "nanosleep", "pause", "getpid",
    "clock_gettime", "uname", "_exit", "execve", "fexecve", "geteuid", "memcpy", "memmove", "memset", "memcmp",
    "memchr", "strlen", "strcmp", "strncmp", "strchr", "strrchr", "strcpy", "strncpy", "strnlen",
    "__errno_location",
    # one system call each
    "syscall", "mmap", "mmap64", "munmap", "mprotect", "clone", "prctl", "ptrace",
    # SIGRTMIN: reads a value the C library fixed at start-up
    "__libc_current_sigrtmin",
    # the stack protector's end of a process
    "__stack_chk_fail",
    # libunwind's local unwinder, which documents itself as async-signal-safe
    "_Ux86_64_getcontext", "_ULx86_64_init_local", "_ULx86_64_init_local2", "_ULx86_64_step",
    "_ULx86_64_get_reg",
    # the compiler's helpers: 128-bit division, and the clean-up of a C++ exception, which nothing the
    # handler calls throws
    "__udivti3", "_Unwind_Resume",
}
SAFE_PREFIXES = ("__builtin_", "__asan_", "__ubsan_", "__sanitizer_", "__tsan_")


def parse(path):
    """(labels of defined functions, labels of all nodes, edges) of one .ci file."""
    defined, labels, edges = set(), {}, []
    node = re.compile(r'node: \{ title: "([^"]*)" label: "((?:[^"\\]|\\.)*)"(.*)\}')
    edge = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = node.match(line)
            if m:
                title, label, rest = m.groups()
                labels[title] = label.split("\\n")[0]
                if "shape : ellipse" not in rest:
                    defined.add(title)
                continue
            m = edge.match(line)
            if m:
                edges.append(m.groups())
    return defined, labels, edges


def compile_one(cxx, includes, source, out_dir):
    base = os.path.join(out_dir, os.path.basename(source))
    command = [cxx, "-std=c++20", "-O1", "-fcallgraph-info", "-w", "-c", source, "-o", base + ".o"]
    command += ["-I" + d for d in includes]
    subprocess.run(command, check=True)
    return base + ".ci"


def plain(name):
    """A function's name without its parameters."""
    return name.replace("(anonymous namespace)", "{anonymous}").split("(")[0].lstrip("*")


def demangle_all(titles):
    """title -> the function's demangled name (a local one's title starts with its file)."""
    titles = sorted(titles)
    symbols = [t.rsplit(":", 1)[-1] for t in titles]
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=True)
    return dict(zip(titles, out.stdout.split("\n")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cxx", required=True)
    parser.add_argument("-I", dest="includes", action="append", default=[])
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()

    # The formats of the handler's units: none may convert floating point.
    float_conversion = re.compile(r'"[^"\n]*%[-+ #0-9.]*[eEfFgGaA][^"\n]*"')
    for source in args.sources:
        with open(source, encoding="utf-8") as f:
            text = f.read()
        if "PrintfEngine" not in source and float_conversion.search(text):
            print(f"{source}: a floating-point conversion in a format: {float_conversion.search(text).group(0)}")
            return 1

    with tempfile.TemporaryDirectory() as out_dir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            graphs = list(pool.map(lambda s: compile_one(args.cxx, args.includes, s, out_dir), args.sources))
        defined, labels, edges = set(), {}, {}
        for ci in graphs:
            d, l, e = parse(ci)
            defined |= d
            labels.update({k: v for k, v in l.items() if k not in labels or k in d})
            for source, target in e:
                edges.setdefault(source, set()).add(target)

    names = demangle_all(set(labels) | {t for targets in edges.values() for t in targets})

    def find(prefix):
        found = [t for t in defined if names[t].startswith(prefix)]
        if not found:
            print(f"no function matches {prefix!r}")
            sys.exit(1)
        return found

    pruned = {t for prefix in NEVER_AT_A_CRASH for t in find(prefix)}
    todo = [t for prefix in ROOTS for t in find(prefix)]
    reached, via = set(todo), {t: None for t in todo}
    while todo:
        current = todo.pop()
        if current in pruned:
            continue
        for target in edges.get(current, ()):
            if target not in reached:
                reached.add(target)
                via[target] = current
                todo.append(target)

    unsafe = []
    for title in sorted(reached):
        if title in defined or title == "__indirect_call":
            continue
        name = plain(names[title])
        if name in SAFE or name.startswith(SAFE_PREFIXES):
            continue
        caller = names[via[title]]
        if any(caller.startswith(f) and name in allowed for f, allowed in ALLOWED_IN.items()):
            continue
        chain, step = [], via[title]
        while step is not None:
            chain.append(names[step])
            step = via[step]
        unsafe.append(f"{name}\n    reached from " + "\n    <- ".join(chain))
    functions = len([t for t in reached if t in defined])
    if unsafe:
        print("calls that are not async-signal-safe, reachable from the crash handler:")
        print("\n".join(unsafe))
        return 1
    externals = sorted({plain(names[t]) for t in reached if t not in defined and t != "__indirect_call"})
    print(f"{functions} functions reachable from the crash handler; the calls they make outside: {', '.join(externals)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
