#!/usr/bin/env bash
# Runs a command and checks its exit status and what it printed (stdout and
# stderr): the whole output must match the extended regex ('^$': nothing).
# Usage: expect.sh STATUS REGEX COMMAND...
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 STATUS REGEX COMMAND..." >&2; exit 2; }
want=$1 regex=$2
shift 2
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" != "$want" ]; then
  echo "expect: exit status $status, wanted $want" >&2
  exit 1
fi
if ! [[ $out =~ $regex ]]; then
  echo "expect: output does not match: $regex" >&2
  exit 1
fi
