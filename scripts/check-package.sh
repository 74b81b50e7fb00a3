#!/usr/bin/env bash
# Builds the Debian package from a configured build and checks it: it holds the
# files a user and a builder need, and lintian finds no errors in it.
# Usage: scripts/check-package.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/corelatch-updater_*.deb
log=$(cmake --build "$build" --target package 2>&1) || fail "the package target failed:
$log"
deb=$(ls "$build"/corelatch-updater_*.deb)

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
for wanted in /usr/bin/Updater /usr/bin/corelatch-serve '/usr/lib/.*libcorelatch\.so\.[0-9]+$' '/usr/lib/.*libcorelatch\.so$' \
    /usr/include/corelatch/aLink.h '/usr/lib/.*pkgconfig/corelatch\.pc' \
    '/usr/lib/.*cmake/CoreLatch/CoreLatchConfig\.cmake' /usr/lib/udev/rules.d/60-corelatch.rules \
    /usr/share/man/man1/Updater.1.gz /usr/share/man/man1/corelatch-serve.1.gz /usr/share/bash-completion/completions/Updater \
    /usr/share/bash-completion/completions/corelatch-serve \
    /usr/share/doc/corelatch-updater/copyright /usr/share/doc/corelatch-updater/schemas/update.schema.json; do
  grep -Eq "^$wanted$" <<<"$contents" || fail "$deb lacks $wanted"
done

# Errors fail the build; warnings and notes are shown for the record.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "--- $(basename "$deb"): contents and lintian fine"
