#!/usr/bin/env python3
"""Keeps the layers of the core true: no include points upwards or sideways.

Usage: include_rule.py SOURCE_DIR

Reads every #include "core/..." in the C++ sources of core/, service/, cli/
and app/ and fails, naming file and line, when the included header lies in a
layer that the including file may not use:

  core/base     base
  core/proto    base, proto
  core/link     base, proto, link
  core/sync     base, proto, link, sync
  core/wan      base, proto, link, wan
  core/account  base, proto, link, account
  core/app      any layer of the core
  service/      base, proto
  cli/, app/    any layer of the core

A folder of core/ without a rule here fails too, so a new layer gets one.
ALLOWED lists single known exceptions, each with its reason; an exception
that no longer occurs fails the check, so it is removed with the include.
The rule first checks itself against a table of small cases, so a broken
rule cannot pass silently. Exit 0: clean; 1: findings (printed).
"""
import os
import re
import sys

ANY_CORE = frozenset({"base", "proto", "link", "sync", "wan", "account", "app"})
MAY_INCLUDE = {
    "core/base": frozenset({"base"}),
    "core/proto": frozenset({"base", "proto"}),
    "core/link": frozenset({"base", "proto", "link"}),
    "core/sync": frozenset({"base", "proto", "link", "sync"}),
    "core/wan": frozenset({"base", "proto", "link", "wan"}),
    "core/account": frozenset({"base", "proto", "link", "account"}),
    "core/app": ANY_CORE,
    "service": frozenset({"base", "proto"}),
    "cli": ANY_CORE,
    "app": ANY_CORE,
}
CHECKED_DIRS = ("core", "service", "cli", "app")
SOURCE_SUFFIXES = (".h", ".cpp", ".cc", ".hpp", ".inc")

# (including file, included header): why it is allowed for now.
ALLOWED = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*"(core/[^"]+)"')


def owner(path):
    """The rule key of a source path relative to the source dir, or None."""
    parts = path.split("/")
    if parts[0] == "core":
        return "core/" + parts[1] if len(parts) > 2 else None
    return parts[0] if parts[0] in MAY_INCLUDE else None


def layer_of(header):
    """The core layer a header such as core/link/tls_session.h lies in."""
    parts = header.split("/")
    return parts[1] if len(parts) > 2 else ""


def findings_in(path, text, used_exceptions):
    """The rule breaks of one file's text, as "path:line: ..." lines."""
    out = []
    key = owner(path)
    if key is None:
        return out
    if key not in MAY_INCLUDE:
        return [f"{path}:1: no layer rule for {key} (add it to {os.path.basename(__file__)})"]
    allowed = MAY_INCLUDE[key]
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        header = m.group(1)
        if layer_of(header) in allowed:
            continue
        if (path, header) in ALLOWED:
            used_exceptions.add((path, header))
            continue
        out.append(f'{path}:{number}: includes "{header}": {key} may include only '
                   f"core/{{{', '.join(sorted(allowed))}}}")
    return out


def self_test():
    """Fails loudly when the rule no longer tells a good include from a bad one."""
    cases = [
        ("core/base/a.cpp", '#include "core/base/b.h"', True),
        ("core/base/a.cpp", '#include "core/proto/b.h"', False),
        ("core/proto/a.h", '#include "core/base/b.h"\n#include "core/proto/c.h"', True),
        ("core/proto/a.h", '#include "core/link/b.h"', False),
        ("core/link/a.h", '#include "core/proto/device.h"', True),
        ("core/link/a.h", '#include "core/app/identity.h"', False),
        ("core/sync/a.h", '#include "core/link/msg.h"', True),
        ("core/sync/a.h", '#include "core/app/config.h"', False),
        ("core/sync/a.h", '#include "core/account/hub.h"', False),
        ("core/account/a.cpp", '#include "core/sync/folder.h"', False),
        ("core/account/a.cpp", '  #  include "core/app/app.h"', False),
        ("core/app/a.cpp", '#include "core/account/hub.h"\n#include "core/sync/pull.h"', True),
        ("service/a.cpp", '#include "core/proto/labels.h"', True),
        ("service/a.cpp", '#include "core/link/identity.h"', False),
        ("cli/a.cpp", '#include "core/app/app.h"', True),
        ("app/linux/a.cpp", '#include "core/app/app.h"', True),
        ("core/wan/a.cpp", '#include "core/link/link.h"', True),
        ("core/wan/a.cpp", '#include "core/sync/folder.h"', False),
        ("core/link/a.cpp", '#include "core/wan/udp_socket.h"', False),
        ("core/newlayer/a.cpp", '#include "core/base/log.h"', False),
        ("core/link/a.cpp", '// #include "core/app/app.h" is not an include', True),
    ]
    bad = []
    for path, text, ok in cases:
        got = not findings_in(path, text, set())
        if got != ok:
            bad.append(f"self-test: {path} with {text!r} should {'pass' if ok else 'fail'}")
    return bad


def sources(root):
    for top in CHECKED_DIRS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(d, f)
                    yield os.path.relpath(full, root), full


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    problems = self_test()
    if problems:
        print("\n".join(problems))
        return 1
    used = set()
    count = 0
    for rel, full in sources(root):
        with open(full, encoding="utf-8", errors="replace") as f:
            problems += findings_in(rel, f.read(), used)
        count += 1
    for (path, header), why in sorted(ALLOWED.items()):
        if (path, header) not in used:
            problems.append(f'{path}: the exception for "{header}" ({why}) is no longer needed; '
                            "remove it from ALLOWED")
    if problems:
        print("\n".join(problems))
        print(f"include rule: {len(problems)} finding(s) in {count} files")
        return 1
    print(f"include rule: {count} files follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
