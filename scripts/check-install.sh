#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it the way another project
# would: every installed header compiles on its own, and the examples build
# against the tree and run (scripts/check-examples.sh).
# Usage: scripts/check-install.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include/corelatch
[ -f "$include/aLink.h" ] || fail "no public headers under $include"
private=$(find "$include" -name '*_private.h' -o -name internal)
[ -z "$private" ] || fail "private headers installed: $private"
for header in "$include"/*.h; do
  name=$(basename "$header")
  echo "#include <$name>" | c++ -std=c++17 -fsyntax-only -I"$include" -x c++ - ||
    fail "$name does not compile on its own (does it include a header that is not installed?)"
  case $name in a*.h)
    echo "#include <$name>" | cc -std=c11 -fsyntax-only -I"$include" -x c - || fail "$name is not C" ;;
  esac
done
pcdir=$(dirname "$(find "$prefix" -name corelatch.pc)")
lib=$(dirname "$(find "$prefix" -name 'libcorelatch.so.*' | head -n 1)")
soname=$(readelf -d "$lib"/libcorelatch.so | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ -e "$lib/$soname" ] || fail "libcorelatch.so has no SONAME link (SONAME: '$soname')"
"$prefix/bin/Updater" -h >/dev/null 2>&1 || fail "the installed Updater does not run"
"$prefix/bin/corelatch-serve" --help >/dev/null || fail "the installed corelatch-serve does not run"

PKG_CONFIG_PATH=$pcdir scripts/check-examples.sh "$work" "$lib" "$build/bin/corelatch-sim" "$prefix"
echo "--- install tree and examples fine"
