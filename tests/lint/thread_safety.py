#!/usr/bin/env python3
"""Compiles every product source with clang's thread-safety analysis as errors.

Usage: thread_safety.py <build dir with compile_commands.json> <source dir> [source ...]
(the optional sources, relative to the source dir, narrow the pass to them)

Each C++ source of core/, cli/, service/ and app/linux/ is checked with
clang++ -fsyntax-only -Wthread-safety -Werror=thread-safety, using the include
paths and defines of its entry in compile_commands.json (the GCC build's own
warnings are left to that build). A probe with one unguarded access must fail
first, so a pass can never come from annotations that expand to nothing.
Exit 0: clean; 1: findings (printed); 77: no clang on this computer.
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

PRODUCT_DIRS = ("core/", "cli/", "service/", "app/linux/")
CLANG_NAMES = ("clang++", "clang++-14", "clang++-15", "clang++-16")
ANALYSIS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]


def find_clang():
    for name in CLANG_NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


def clang_args(entry):
    """The entry's compile arguments without compiler, output and GCC-only flags."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith(("-fsanitize", "-fno-sanitize")):
            continue
        if a == entry["file"] or os.path.join(entry["directory"], a) == entry["file"]:
            continue
        out.append(a)
    return out


def check(clang, entry):
    cmd = [clang] + clang_args(entry) + ANALYSIS + [entry["file"]]
    r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stdout + r.stderr


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build, source = (os.path.realpath(p) for p in sys.argv[1:3])
    only = set(sys.argv[3:])
    clang = find_clang()
    if clang is None:
        print("SKIP: no clang++ found (scripts/setup.sh installs it)")
        return 77
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)

    entries = []
    for e in db:
        rel = os.path.relpath(os.path.realpath(e["file"]), source)
        if rel.startswith(PRODUCT_DIRS) and rel.endswith(".cpp") and (not only or rel in only):
            entries.append(e)
    if not entries:
        print("no product sources in %s/compile_commands.json" % build)
        return 1

    # The probe: an unguarded write to a GUARDED_BY member must be reported.
    probe = dict(entries[0])
    probe["file"] = os.path.join(source, "tests/lint/thread_safety_probe.cpp")
    _, rc, text = check(clang, probe)
    if rc == 0 or "-Wthread-safety" not in text:
        print("the analysis did not report the probe's unguarded access:\n" + text)
        return 1

    failed = []
    jobs = max(1, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for name, rc, text in pool.map(lambda e: check(clang, e), entries):
            if rc != 0:
                failed.append(name)
                sys.stdout.write(text)
    print("%s: %d product sources, %d with findings" % (os.path.basename(clang), len(entries),
                                                         len(failed)))
    for name in failed:
        print("  " + os.path.relpath(name, source))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
