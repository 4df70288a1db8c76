#!/usr/bin/python3
"""Keeps every core that tests, benchmarks and `make run` start offline.

The core's default network options ask public STUN servers and the
machine's gateway for a port mapping. Tests must never start a core with
them, so this check fails the test run when one could:

  C++ under tests/ and bench/: options come only from
    tests/support/offline_options.h. Refused: openApp(dir, {}),
    newEngine({}, ...), AppOptions{} / EngineOptions{} (or ()), and a
    variable of either type built with its defaults. A line that only
    looks at the defaults and never starts the core carries the marker
    "offline-lint: defaults looked at, never started".
  Shell under tests/, bench/ and scripts/: every `qlm ... run` and every
    start of the desktop program passes --stun "" (or a lab's own servers
    as "$variable") and --no-port-map. An end-to-end test (tests/e2e/)
    may leave port mapping on for a `qlm run` started in one of its lab's
    namespaces (ip netns exec "$p..."): its gateway is the lab's router.
  Python under tests/: every command list that starts the desktop program
    ([PROGRAM, ...]) or `qlm run` ("run") includes *OFFLINE, and OFFLINE
    holds "--stun", "" and "--no-port-map".

    offline_lint.py SOURCE_DIR

It first checks itself against a table of small cases, so a broken rule
cannot pass silently.
"""
import os
import re
import sys
import tempfile

MARKER = "offline-lint: defaults looked at, never started"
OPTION_TYPES = r"(?:AppOptions|EngineOptions)"
TEMPORARY = re.compile(r"\b" + OPTION_TYPES + r"\s*(?:\{\s*\}|\(\s*\))")
DEFAULT_VARIABLE = re.compile(r"\b" + OPTION_TYPES + r"\s+[A-Za-z_]\w*\s*(?:;|\{\s*\}|\(\s*\)\s*;|=\s*\{\s*\})")
CALL = re.compile(r"\b(openApp|newEngine)\s*\(")
# A program named by a quoted variable: "$qlm", "$bin", "$dir/cli/qlm".
SHELL_PROGRAM = re.compile(r'"\$\{?[A-Za-z_]\w*\}?(/[^"\s]*)?"')
SHELL_END = re.compile(r"[&|;<>`]")
# No STUN server, or the servers a lab test set up in its own namespaces,
# named through a shell variable ("$stun").
STUN_NONE = re.compile(r"""(?:^|\s)--stun(?:\s+|=)(?:""|''|"\$\w+")(?=\s|$)""")
PORT_MAP_OFF = re.compile(r"(?:^|\s)--no-port-map(?=\s|$)")
# A line that runs its command in a namespace of the lab (netlab.sh names
# them "$p..."), through `ip netns exec` or `nsenter --net=/run/netns/...`,
# after any variable assignments.
LAB_NETNS = re.compile(
    r'\s*(?:\w+=\S*\s+)*(?:ip netns exec "|nsenter --net="/run/netns/)(?:\$p(?=[$"])|\$\{p\})[^"\s]*"\s')


def strip_cpp(text):
    """The text without comments and string or character literals; line
    breaks are kept so that line numbers stay right."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            j = text.find(close, i + m.end())
            j = n if j < 0 else j + len(close)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(text, open_paren):
    """The top-level arguments of the call whose "(" is at open_paren."""
    depth, args, start = 0, [], open_paren + 1
    for i in range(open_paren, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                return [a.strip() for a in args]
        elif c == "," and depth == 1:
            args.append(text[start:i])
            start = i + 1
    return []


def check_cpp(path, text):
    problems = []
    raw_lines = text.split("\n")
    code = strip_cpp(text)
    exempt = {i + 1 for i, line in enumerate(raw_lines) if MARKER in line}
    if path.replace(os.sep, "/").endswith("tests/support/offline_options.h"):
        return problems

    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    def report(pos, what):
        line = line_of(pos)
        if line not in exempt:
            problems.append("%s:%d: %s" % (path, line, what))

    for m in CALL.finditer(code):
        args = call_arguments(code, m.end() - 1)
        index = 1 if m.group(1) == "openApp" else 0
        if len(args) > index and re.fullmatch(r"\{\s*\}", args[index]):
            report(m.start(), "%s with default options; use testing::offlineOptions()" % m.group(1))
    for m in TEMPORARY.finditer(code):
        report(m.start(), "default-built options; start from testing::offlineOptions()")
    for m in DEFAULT_VARIABLE.finditer(code):
        report(m.start(), "default-built options; start from testing::offlineOptions()")
    return problems


def shell_lines(text):
    """Logical lines (continuations joined) with their first line number;
    comment lines left out."""
    number, pending, first = 0, "", 0
    for line in text.split("\n"):
        number += 1
        if not pending:
            first = number
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        whole = pending + line
        pending = ""
        if not whole.lstrip().startswith("#"):
            yield first, whole


def check_shell(path, text):
    problems = []
    for number, line in shell_lines(text):
        in_lab = path.startswith("tests/e2e/") and LAB_NETNS.match(line)
        for m in SHELL_PROGRAM.finditer(line):
            rest = line[m.end():]
            end = SHELL_END.search(rest)
            command = rest[:end.start()] if end else rest
            before = line[:m.start()].split()
            # The desktop program by its path, unless the path is only
            # tested ([ -x PATH ]); qlm by its "run" command.
            desktop = (m.group(1) or "").endswith("/quillmoor") and not (before and before[-1].startswith("-"))
            if not desktop and "run" not in command.split():
                continue
            if not (STUN_NONE.search(command) and (PORT_MAP_OFF.search(command) or (in_lab and not desktop))):
                what = "the desktop program" if desktop else "qlm run"
                problems.append('%s:%d: %s without --stun "" --no-port-map' % (path, number, what))
                break  # one report per line
    return problems


def list_literal(text, open_bracket):
    depth = 0
    for i in range(open_bracket, len(text)):
        if text[i] == "[":
            depth += 1
        elif text[i] == "]":
            depth -= 1
            if depth == 0:
                return text[open_bracket:i + 1]
    return text[open_bracket:]


def check_python(path, text):
    problems = []
    starts = False
    for m in re.finditer(r"\[", text):
        lit = list_literal(text, m.start())
        inner = lit[1:]
        if not (re.match(r"\s*PROGRAM\b", inner) or re.search(r"""(?:^|[\[,]\s*)["']run["']\s*[,\]]""", lit)):
            continue
        starts = True
        if "*OFFLINE" not in lit:
            problems.append("%s:%d: a program started without *OFFLINE" % (path, text.count("\n", 0, m.start()) + 1))
    if starts:
        d = re.search(r"^OFFLINE\s*=\s*(\[[^\]]*\])", text, re.M)
        if not d or not re.search(r"""["']--stun["']\s*,\s*(?:""|'')""", d.group(1)) or \
                not re.search(r"""["']--no-port-map["']""", d.group(1)):
            problems.append('%s: OFFLINE must hold "--stun", "" and "--no-port-map"' % path)
    return problems


CHECKERS = {".cpp": check_cpp, ".h": check_cpp, ".cc": check_cpp, ".hpp": check_cpp,
            ".sh": check_shell, ".py": check_python}
ROOTS = {".cpp": ("tests", "bench"), ".h": ("tests", "bench"), ".cc": ("tests", "bench"),
         ".hpp": ("tests", "bench"), ".sh": ("tests", "bench", "scripts"), ".py": ("tests", "bench", "scripts")}


def check_file(path, rel):
    ext = os.path.splitext(path)[1]
    if ext not in CHECKERS or rel.split("/")[0] not in ROOTS[ext]:
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return CHECKERS[ext](rel, f.read())


def scan(source):
    problems, counted = [], {}
    for top in ("tests", "bench", "scripts"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(source, top)):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, source).replace(os.sep, "/")
                if rel == "tests/support/offline_lint.py":  # its own cases
                    continue
                found = check_file(path, rel)
                if found is None:
                    continue
                counted[os.path.splitext(name)[1]] = counted.get(os.path.splitext(name)[1], 0) + 1
                problems += found
    return problems, counted


# (file, text, whether the check must refuse it)
SELF_CASES = [
    ("tests/a_test.cpp", "auto app = openApp(d.path(), {});", True),
    ("tests/a_test.cpp", "auto app = openApp(d.path(),\n    { });", True),
    ("tests/a_test.cpp", "auto app = openApp(d.path(), AppOptions{});", True),
    ("tests/a_test.cpp", "auto app = openApp(d.path(), qlm::AppOptions());", True),
    ("tests/a_test.cpp", "AppOptions o;\no.ServiceURL = \"x\";\nopenApp(d, o);", True),
    ("tests/a_test.cpp", "EngineOptions o{};", True),
    ("tests/a_test.cpp", "EngineOptions o = {};", True),
    ("bench/b.cpp", "auto e = Engine::newEngine({}, cfg);", True),
    ("tests/a_test.cpp", "auto app = openApp(d.path(), testing::offlineOptions());", False),
    ("tests/a_test.cpp", "AppOptions o = testing::offlineOptions();\nopenApp(d, o);", False),
    ("tests/a_test.cpp", "void f(const EngineOptions& o, AppOptions p);", False),
    ("tests/a_test.cpp", "// openApp(d, {}) in a comment\nconst char* s = \"AppOptions o;\";", False),
    ("tests/a_test.cpp", "auto a = openApp(d, AppOptions{});  // " + MARKER, False),
    ("tests/support/offline_options.h", "AppOptions o;", False),
    ("tests/x.sh", '"$qlm" --data "$tmp/d" run --any-ports >"$tmp/out" &', True),
    ("tests/x.sh", '"$bin" --data "$d" run --stun "" \\\n  --udp-port -1 &', True),
    ("scripts/run.sh", '"$dir/app/linux/quillmoor" --service "$url" &', True),
    ("tests/x.sh", '"$@" "$qlm" --data "$d" run --stun "" \\\n  --no-port-map >"$d.out" 2>&1 &', False),
    ("scripts/run.sh", '"$dir/app/linux/quillmoor" --service "$url" --stun "" --no-port-map &', False),
    ("tests/e2e/x.sh", 'ip netns exec "$p$h" "$qlm" --data "$d" run --stun "$stun" --no-port-map &', False),
    ("tests/e2e/x.sh", '"$qlm" --data "$d" run --stun stun.example:3478 --no-port-map &', True),
    ("tests/e2e/x.sh", 'ip netns exec "$p$h" "$qlm" --data "$d" run --stun "$stun" &', False),
    ("tests/e2e/x.sh", 'ip netns exec "$p$h" "$qlm" --data "$d" run --stun stun.example:3478 &', True),
    ("tests/e2e/x.sh", 'ip netns exec "${p}home1" "$qlm" --data "$d" run --stun "$stun" &', False),
    ("tests/e2e/x.sh", 'ip netns exec "$pub" "$qlm" --data "$d" run --stun "$stun" &', True),
    ("tests/e2e/x.sh", '"$qlm" --data "$d" run --stun "$stun" &', True),
    ("tests/e2e/x.sh", 'ip netns exec host "$qlm" --data "$d" run --stun "$stun" &', True),
    ("tests/e2e/x.sh", 'X=1 nsenter --net="/run/netns/${p}${n}" "$qlm" --data "$d" run --stun "$stun" &', False),
    ("tests/e2e/x.sh", 'nsenter --net="/run/netns/host" "$qlm" --data "$d" run --stun "$stun" &', True),
    ("tests/x.sh", 'ip netns exec "$p$h" "$qlm" --data "$d" run --stun "$stun" &', True),
    ("scripts/run.sh", 'if [ -x "$dir/app/linux/quillmoor" ]; then', False),
    ("tests/x.sh", '"$qlm" --data "$d" snapshot >/dev/null', False),
    ("tests/x.sh", 'fail "qlm run did not start: $(cat "$tmp/out")"', False),
    ("tests/x.sh", '# "$qlm" run is started below', False),
    ("tests/x.py", 'OFFLINE = ["--stun", "", "--no-port-map"]\nsubprocess.Popen([PROGRAM, *args])', True),
    ("tests/x.py", 'OFFLINE = ["--stun", "", "--no-port-map"]\nsubprocess.Popen(qlm + ["run", "--any-ports"])', True),
    ("tests/x.py", 'OFFLINE = ["--stun", ""]\nsubprocess.Popen([PROGRAM, *OFFLINE])', True),
    ("tests/x.py", 'OFFLINE = ["--stun", "", "--no-port-map"]\nsubprocess.Popen([PROGRAM, *OFFLINE, *args])\n'
     'subprocess.Popen(qlm + ["run", *OFFLINE])', False),
    ("tests/x.py", 'subprocess.run(["ip", "link", "set", "lo", "up"])', False),
]


def self_check():
    wrong = []
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text, refuse in SELF_CASES:
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text + "\n")
            found = check_file(path, rel)
            if bool(found) != refuse:
                wrong.append("%s %r: %s" % ("missed" if refuse else "refused", text, found))
            os.remove(path)
    return wrong


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    wrong = self_check()
    if wrong:
        print("offline_lint: the check itself is wrong:\n  " + "\n  ".join(wrong))
        return 1
    problems, counted = scan(sys.argv[1])
    missing = [ext for ext in (".cpp", ".h", ".sh", ".py") if not counted.get(ext)]
    if missing or not os.path.exists(os.path.join(sys.argv[1], "tests/support/offline_options.h")):
        print("offline_lint: %s is not the source tree (no %s files)" % (sys.argv[1], ", ".join(missing) or ".h"))
        return 1
    if problems:
        print("A core may start with the default network options (public STUN servers, port mapping):")
        print("\n".join("  " + p for p in problems))
        return 1
    print("offline_lint: %s checked" % ", ".join("%d %s" % (counted[e], e) for e in sorted(counted)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
