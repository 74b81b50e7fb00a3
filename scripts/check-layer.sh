#!/usr/bin/env bash
# Compiles one-line files with a target's include flags: the header the target
# may include must compile (so that the flags are right), the one it may not
# must be missing. A failing check names the arrow that broke.
# Usage: scripts/check-layer.sh <c++ compiler> <allowed header> <forbidden header> <-I flags>...
set -euo pipefail
compiler=$1 allowed=$2 forbidden=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
compile() {
  local header=$1
  shift
  echo "#include \"$header\"" | "$compiler" -std=c++17 -fsyntax-only "$@" -x c++ - 2>"$out"
}
if ! compile "$allowed" "$@"; then
  echo "check-layer: $allowed does not compile with the target's flags:" >&2
  cat "$out" >&2
  exit 1
fi
if compile "$forbidden" "$@"; then
  echo "check-layer: $forbidden is reachable, but the target may not use it" >&2
  exit 1
fi
grep -q "$forbidden: No such file" "$out" || {
  echo "check-layer: $forbidden failed for another reason than being out of reach:" >&2
  cat "$out" >&2
  exit 1
}
echo "$allowed reachable, $forbidden out of reach"
