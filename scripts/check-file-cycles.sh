#!/usr/bin/env bash
# Fails when two source files call each other: file A uses a symbol file B
# defines and B uses one A defines. Reads the compiled objects' symbol tables
# (nm), so calls through headers' inline functions and templates, which every
# object defines weakly, do not count.
# Usage: scripts/check-file-cycles.sh OBJECT-DIR [NAME-REGEX]
#   Only the sources whose file names match the extended regex (all by default)
#   are looked at, e.g. '^a(Link|Packet|Stream)' for the link engine.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 OBJECT-DIR [NAME-REGEX]" >&2; exit 2; }
[ -d "$1" ] || { echo "no such folder: $1" >&2; exit 2; }
pattern=${2:-.}
objects=$(find "$1" -name '*.o' | sort)
[ -n "$objects" ] || { echo "no objects under $1" >&2; exit 2; }
for o in $objects; do
  name=$(basename "$o" .o)
  [[ $name =~ $pattern ]] || continue
  nm --defined-only -g "$o" | awk -v f="$name" '$2 ~ /^[TDBR]$/ { print "D", f, $3 }'
  nm -u "$o" | awk -v f="$name" '$1 == "U" { print "U", f, $2 }'
done | awk '
  $1 == "D" { owner[$3] = $2; next }
  { used[NR] = $2 " " $3 }
  END {
    for (i in used) {
      split(used[i], u, " ")
      if ((u[2] in owner) && owner[u[2]] != u[1]) edge[u[1] " " owner[u[2]]] = u[2]
    }
    bad = 0
    for (e in edge) {
      split(e, p, " ")
      back = p[2] " " p[1]
      if ((back in edge) && p[1] < p[2]) {
        printf "cycle: %s calls %s (%s), %s calls %s (%s)\n", p[1], p[2], edge[e], p[2], p[1], edge[back]
        bad = 1
      }
    }
    exit bad
  }'
