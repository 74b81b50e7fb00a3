#!/usr/bin/env bash
# Fails when source files call each other round: file A uses a symbol file B
# defines and B uses one A defines, or a longer loop (A calls B, B calls C, C
# calls A). Reads the compiled objects' symbol tables (nm), so calls through
# headers' inline functions and templates, which every object defines weakly,
# do not count.
# Usage: scripts/check-file-cycles.sh OBJECT-DIR [NAME-REGEX]
#        scripts/check-file-cycles.sh OBJECT-FILE...
#   A folder: every object under it, or only those of the sources whose file
#   names match the extended regex, e.g. '^a(Link|Packet|Stream)'. Object
#   files: exactly those, e.g. a target's list from the build, which leaves
#   out the stale objects of sources since renamed that a folder still holds.
#   A source is named by its path below the folder (or below the objects'
#   common folder), so two files of one name in different folders stay apart.
set -euo pipefail
usage() {
  echo "usage: $0 OBJECT-DIR [NAME-REGEX] | $0 OBJECT-FILE..." >&2
  exit 2
}
[ $# -ge 1 ] || usage
pattern=.
if [ -d "$1" ]; then
  [ $# -le 2 ] || usage
  root=${1%/}
  pattern=${2:-.}
  mapfile -t objects < <(find "$root" -name '*.o' | sort)
  [ ${#objects[@]} -gt 0 ] || { echo "no objects under $1" >&2; exit 2; }
else
  objects=("$@")
  for o in "${objects[@]}"; do
    [ -f "$o" ] || { echo "no such object file: $o" >&2; exit 2; }
  done
  root=$(dirname "${objects[0]}")
  for o in "${objects[@]}"; do
    while [ "$root" != / ] && [[ $o != "$root"/* ]]; do root=$(dirname "$root"); done
  done
fi
prefix="${root%/}/"

# "D file symbol" for what a file defines, "U file symbol" for what it uses.
for o in "${objects[@]}"; do
  name=${o#"$prefix"}
  name=${name%.o}
  [[ ${name##*/} =~ $pattern ]] || continue
  # nm's own one-line reason when the file is no object.
  symbols=$(nm "$o" 2>&1) || { echo "$symbols" >&2; exit 2; }
  awk -v f="$name" 'NF == 3 && $2 ~ /^[TDBR]$/ { print "D", f, $3 } NF == 2 && $1 == "U" { print "U", f, $2 }' \
    <<<"$symbols"
done | awk '
  # "A B symbol": A calls B through the symbol (once all owners are known).
  $1 == "D" { owner[$3] = $2; next }
  { user[++uses] = $2; used[uses] = $3 }
  END {
    for (i = 1; i <= uses; i++)
      if ((used[i] in owner) && owner[used[i]] != user[i]) print user[i], owner[used[i]], used[i]
  }
' | sort -k1,1 -k2,2 -k3,3 | awk '
  !(($1 " " $2) in via) {
    if (!($1 in n)) callers[++count] = $1
    via[$1 " " $2] = $3
    out[$1, ++n[$1]] = $2
  }
  function report(from, to,   k, text) {
    text = "cycle:"
    for (k = from; k <= to; k++)
      text = text sprintf("%s %s calls %s (%s)", k > from ? "," : "", path[k], path[k < to ? k + 1 : from],
                          via[path[k] " " path[k < to ? k + 1 : from]])
    print text
    bad = 1
  }
  # Depth first: an edge back to a file on the path closes a loop. Calls that
  # go round always leave such an edge, so any loop fails the check; every
  # two-file one is reported (below), of the longer ones those the search
  # closes.
  function visit(v,   i, w, k) {
    state[v] = 1
    path[++depth] = v
    for (i = 1; i <= n[v]; i++) {
      w = out[v, i]
      if (!(w in state)) {
        visit(w)
      } else if (state[w] == 1) {
        for (k = depth; path[k] != w; k--) continue
        if (depth - k >= 2) report(k, depth)
      }
    }
    depth--
    state[v] = 2
  }
  END {
    for (e in via) {
      split(e, p, " ")
      if (((p[2] " " p[1]) in via) && p[1] < p[2]) {
        depth = 2; path[1] = p[1]; path[2] = p[2]
        report(1, 2)
      }
    }
    depth = 0
    for (i = 1; i <= count; i++)
      if (!(callers[i] in state)) visit(callers[i])
    exit bad
  }' | sort | c++filt
