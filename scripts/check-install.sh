#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it the way another project
# would: every installed header compiles on its own, the examples build against
# the tree through pkg-config and through find_package(CoreLatch), and each
# example runs against the device simulator on loopback.
# Usage: scripts/check-install.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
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

echo "--- examples through pkg-config"
PKG_CONFIG_PATH=$pcdir make -s -C examples OUT="$work/pc"
echo "--- examples through find_package(CoreLatch)"
cmake -S examples -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null

# The simulator of one device on a free loopback port, with a firmware version
# the examples must report.
firmware=2.7.19
"$build/bin/corelatch-sim" --tcp 0 --firmware "$firmware" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^tcp .* \([0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
[ -n "$port" ] || fail "corelatch-sim did not start: $(cat "$work/sim.out")"

# Every example takes the device's address and port; examples/expected/<name>
# holds a pattern its output must match.
for source in examples/*.c examples/*.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "${source%.*}")
  for variant in pc cm; do
    out=$(LD_LIBRARY_PATH=$([ $variant = pc ] && echo "$lib") timeout 60 \
      "$work/$variant/$name" 127.0.0.1 "$port" 2>&1) || fail "$name ($variant) failed: $out"
    pattern_file=examples/expected/$name
    if [ -f "$pattern_file" ]; then
      pattern=$(sed "s/@FIRMWARE@/$firmware/g" "$pattern_file")
      grep -Eq "$pattern" <<<"$out" || fail "$name ($variant) printed '$out', not /$pattern/"
    fi
    echo "$name ($variant): $out"
  done
done
echo "--- install tree and examples fine"
