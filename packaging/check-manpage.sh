#!/usr/bin/env bash
# Checks that a man page tells the same story as its program's help: the same
# synopsis, and each option of the help documented, none extra. With a bash
# completion file, its option words must be the same set too.
# Usage: check-manpage.sh <program> <page.1> [<completion>]
# Updater shows its full help with -X 1 -h, option lines indented five spaces
# ("-x <arg> - text", "-H or -h - text") and the usage lines starting "Updater <";
# the other tools print "Usage: NAME ..." (continued on indented lines) and
# option lines indented two spaces ("  --name ARG   text") with --help.
set -euo pipefail
program=$1 page=$2 completion=${3:-}
name=$(basename "$program")

if [ "$name" = Updater ]; then
  help=$("$program" -X 1 -h 2>&1 || true)
  help_opts=$(sed -n 's/^     \(-[-A-Za-z]*\)\( or \(-[-A-Za-z]*\)\)\{0,1\} .*/\1 \3/p' <<<"$help")
  help_syn=$(sed -n '/^Updater </,/^$/p' <<<"$help" | head -n 20 | awk 'NF==0{exit} {print}')
else
  help=$("$program" --help 2>&1 || true)
  help_opts=$(sed -n 's/^  \(-[-A-Za-z]*\)\( .*\)\{0,1\}$/\1/p' <<<"$help")
  help_syn=$(awk 'NR==1 && sub(/^Usage: /, "") { print; more = 1; next } more && /^ / { print; next } { exit }' <<<"$help")
fi
help_opts=$(tr ' ' '\n' <<<"$help_opts" | sed '/^$/d' | sort -u)

# Each .TP entry of the page names its option(s) in the line after it; the
# EXAMPLES and FILES entries are not options.
page_opts=$(awk '/^\.SH/ { skip = ($2 == "EXAMPLES" || $2 == "FILES") } !skip && tp { print; tp = 0 }
  !skip && /^\.TP/ { tp = 1 }' "$page" | grep '^\.B' |
  sed 's/^\.B[IR]* *//; s/\\-/-/g; s/"[^"]*"//g; s/,/ /g' | tr ' ' '\n' | grep '^-' | sort -u)

status=0
if [ -z "$help_opts" ]; then echo "no options found in the help of $program"; exit 1; fi
missing=$(comm -23 <(echo "$help_opts") <(echo "$page_opts"))
extra=$(comm -13 <(echo "$help_opts") <(echo "$page_opts"))
[ -n "$missing" ] && { echo "in the help but not in the man page:" $missing; status=1; }
[ -n "$extra" ] && { echo "in the man page but not in the help:" $extra; status=1; }

if [ -n "$completion" ]; then
  # The word list of the compgen that offers options, on one line or several.
  words=$(perl -0ne "print \"\$1\\n\" while /compgen -W '(-[^']*)'/g" "$completion" |
    tr ' \t' '\n\n' | grep '^-' | sort -u)
  words_expected=$(printf '%s\n' $help_opts --help | sort -u)
  if [ "$words" != "$words_expected" ]; then
    echo "completion options differ from the help:"
    diff <(echo "$words_expected") <(echo "$words") || true
    status=1
  fi
fi

# The synopsis: the help's usage lines against the page's SYNOPSIS, spaces folded.
fold() { tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//; s/ >/>/g; s/< /</g'; }
help_syn=$(fold <<<"$help_syn")
page_syn=$(nroff -man -rLL=3000n "$page" 2>/dev/null | sed 's/.\x08//g' |
  sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | sed '1d;$d' | fold)
if [ -z "$help_syn" ] || [ "$help_syn" != "$page_syn" ]; then
  printf 'synopsis differs:\n  help: %s\n  page: %s\n' "$help_syn" "$page_syn"
  status=1
fi
exit $status
