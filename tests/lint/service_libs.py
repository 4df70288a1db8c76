#!/usr/bin/env python3
"""Shows that quillmoor-service takes no TLS or HTTP client library from the core.

Usage: service_libs.py SERVICE_BINARY

The service links only the base and proto layers of the core, and its
outbound clients are its own on OpenSSL, so its TLS is OpenSSL's alone.
Fails when `readelf -d` lists libgnutls or libsoup among the program's
NEEDED libraries, when `ldd` (every library the loader maps) lists
libgnutls or libsoup at all (naming the library that brings it in), or
when `readelf --dyn-syms` shows the program calling a gnutls_ or soup_
function (which would mean core code that uses them was linked in).
One carrier is allowed: libldap, which libpq links for its LDAP look-up
of connection services and which Debian builds on GnuTLS. The service
never makes an LDAP look-up, libpq's own TLS is OpenSSL's, and the checks
of NEEDED libraries and called functions still hold, so GnuTLS is then
mapped but never used. Any other library that brings libgnutls or libsoup
in is still a finding, and so is libgnutls reached through libldap when
the program does not load libpq.
A listing without libc is taken as a parse failure, so a broken check
cannot pass silently.
Exit 0: clean; 1: findings (printed); 77: no readelf or ldd here.
"""
import re
import shutil
import subprocess
import sys

REFUSED_LIBS = ("libgnutls", "libsoup")
REFUSED_SYMBOLS = ("gnutls_", "soup_")
# (carrier prefix, the library that must load it): see the docstring.
ALLOWED_CARRIERS = (("libldap", "libpq"),)


def readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True).stdout


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    if not shutil.which("readelf") or not shutil.which("ldd"):
        print("readelf or ldd is not installed: skipped")
        return 77
    binary = argv[1]
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", binary))
    ldd = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    loaded = dict(re.findall(r"^\s*(\S+\.so\S*) => (\S+)", ldd, flags=re.M))
    if not any(n.startswith("libc.so") for n in needed) or "libc.so.6" not in loaded:
        print(f"no libc among the libraries of {binary}: the listing was not understood: {needed}")
        return 1
    problems = [f"{binary} needs {n}" for n in needed if n.startswith(REFUSED_LIBS)]
    carried = set()
    for name, path in sorted(loaded.items()):
        for lib in re.findall(r"Shared library: \[([^\]]+)\]", readelf("-d", path)):
            if not lib.startswith(REFUSED_LIBS):
                continue
            if lib.startswith("libgnutls") and any(
                name.startswith(c) and any(n.startswith(user) for n in loaded) for c, user in ALLOWED_CARRIERS
            ):
                carried.add(lib)
                continue
            problems.append(f"{binary} loads {name}, which needs {lib}")
    problems += [
        f"{binary} loads {n}" for n in loaded if n.startswith(REFUSED_LIBS) and n not in carried
    ]
    for line in readelf("--dyn-syms", "--wide", binary).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND" and fields[7].startswith(REFUSED_SYMBOLS):
            problems.append(f"{binary} calls {fields[7]}")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"{binary} needs: {', '.join(needed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
