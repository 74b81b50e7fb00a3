#!/usr/bin/env bash
# Builds the examples the way another project would, through pkg-config and
# through find_package(CoreLatch), and runs each against the device simulator
# on loopback; examples/expected/<name> holds a pattern its output must match.
# Usage: scripts/check-examples.sh <work-dir> <library-dir> <simulator> <cmake-prefix>
# with PKG_CONFIG_PATH (and PKG_CONFIG_SYSROOT_DIR) set for pkg-config to find
# corelatch.pc; <library-dir> is where the programs find libcorelatch at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1 lib=$2 sim=$3 prefix=$4
sim_pid=""
cleanup() { if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
fail() { echo "check-examples: $*" >&2; exit 1; }

echo "--- examples through pkg-config"
make -s -C examples OUT="$work/pc"
echo "--- examples through find_package(CoreLatch)"
cmake -S examples -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null

# One device on a free loopback port, with a firmware version the examples
# must report.
firmware=2.7.19
LD_LIBRARY_PATH=$lib "$sim" --tcp 0 --firmware "$firmware" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^tcp .* \([0-9]*\)$/\1/p' "$work/sim.out" | head -n 1)
[ -n "$port" ] || fail "corelatch-sim did not start: $(cat "$work/sim.out")"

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
