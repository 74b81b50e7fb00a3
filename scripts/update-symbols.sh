#!/usr/bin/env bash
# Rewrites debian/libcorelatch2.symbols from a built library after a deliberate
# change of the exported interface: symbols already listed keep the version
# that brought them, new ones get the project's version, gone ones go (which
# breaks the ABI: the SONAME must change with them). C++ symbols are listed
# demangled, with 32-bit variants where a 64-bit integer appears.
# Usage: scripts/update-symbols.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
version=$(sed -n 's/^project(CoreLatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
readelf --dyn-syms -W "$build/lib/libcorelatch.so" |
  awk '$5 != "LOCAL" && $7 != "UND" && $8 ~ /@@?CORELATCH_2$/ { sub(/@@?CORELATCH_2$/, "", $8); print $8 }' |
  sort -u | python3 -c '
import subprocess, sys, re
version, path = sys.argv[1], "debian/libcorelatch2.symbols"
old = {}
for line in open(path).read().splitlines()[2:]:
    m = re.match(r"^ (\(\S+\))?\"?(.*?)@CORELATCH_2\"? (\S+)$", line)
    if m: old[m.group(2)] = m.group(3)
names = sys.stdin.read().split()
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
# The version node itself is a symbol of the library too.
rows = {" CORELATCH_2@CORELATCH_2 %s" % old.get("CORELATCH_2", version)}
for name, text in zip(names, demangled):
    if not name.startswith("_Z"):
        rows.add(" %s@CORELATCH_2 %s" % (name, old.get(name, version)))
    elif "unsigned long" in text:
        v = old.get(text, version)
        rows.add(" (c++|arch-bits=64)\"%s@CORELATCH_2\" %s" % (text, v))
        rows.add(" (c++|arch-bits=32)\"%s@CORELATCH_2\" %s" % (text.replace("unsigned long", "unsigned long long"), v))
    else:
        rows.add(" (c++)\"%s@CORELATCH_2\" %s" % (text, old.get(text, version)))
head = "libcorelatch.so.2 libcorelatch2 #MINVER#\n* Build-Depends-Package: libcorelatch-dev\n"
open(path, "w").write(head + "\n".join(sorted(rows)) + "\n")
print("%s: %d entries" % (path, len(rows)))
' "$version"
