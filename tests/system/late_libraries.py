#!/usr/bin/env python3
"""Checks that the program starts without the libraries it loads only when a feature needs them.

Usage: late_libraries.py <built program>

Neither the program's own NEEDED entries (readelf -d) nor the libraries the loader maps for it at
start (ldd) may name one of LATE. Exits 0 when none does, 77 when readelf or ldd is missing.
"""
import re
import shutil
import subprocess
import sys

SKIPPED = 77

# Library name stems (the part before ".so") loaded at the first use of what needs them.
LATE = (
    "libssh",  # SSH to devices
    "libcrypto",  # libssh's crypto library
    "libpython3.11",  # the embedded interpreter, loaded by its start
)

NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]")
LDD_NAME = re.compile(r"^\s*(\S+)")


def stem(library):
    return library.split(".so", 1)[0]


def late_among(names):
    return sorted({name for name in names if stem(name) in LATE})


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise SystemExit("FAILED: %s: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    for tool in ("readelf", "ldd"):
        if shutil.which(tool) is None:
            print("late_libraries skipped: %s not found" % tool)
            return SKIPPED
    needed = NEEDED.findall(run(["readelf", "-d", "-W", program]))
    if not needed:
        print("FAILED: readelf shows no NEEDED entries of %s" % program)
        return 1
    mapped = [m.group(1) for m in map(LDD_NAME.match, run(["ldd", program]).splitlines()) if m]
    failures = []
    for name in late_among(needed):
        failures.append("%s is among the program's NEEDED entries" % name)
    for name in late_among(mapped):
        failures.append("%s is mapped at start (ldd)" % name)
    for failure in failures:
        print("FAILED: " + failure)
    if failures:
        return 1
    print("none of %s is loaded at start (%d NEEDED entries, %d mapped)"
          % (", ".join(LATE), len(needed), len(mapped)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
