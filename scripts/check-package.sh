#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree with dpkg-buildpackage
# and checks them as a maintainer would: lintian at pedantic level with
# warnings as failures, every file where it belongs, full hardening on every
# binary, and the packages extracted into a throwaway root used for real (the
# programs run, the examples build against libcorelatch-dev alone and run).
# Usage: scripts/check-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
# grep -q ends at its first match, and the writer of a long pipe may then die of
# SIGPIPE, which pipefail counts as the pipe failing: read it all, then look.
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }

# The tree as git sees it (committed or not, ignored files left out), so no
# build folder or earlier package run leaks in.
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src" 2>/dev/null ||
  fail "cannot copy the tree"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$work/src")
fi
log=$work/build.log
(cd "$work/src" && env "${launcher[@]}" DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc >"$log" 2>&1) || { tail -n 60 "$log"; fail "dpkg-buildpackage failed"; }
changes=$(ls "$work"/corelatch_*.changes)

# Each package holds what it is for; a file in the wrong one is a failure.
contents() { dpkg-deb -c "$work/$1"_*.deb | awk '{ print $6 }' | sed 's|^\./|/|'; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect() {  # package pattern...
  local package=$1 list; shift
  list=$(contents "$package")
  for wanted in "$@"; do grep -Eq "^$wanted$" <<<"$list" || fail "$package lacks $wanted"; done
}
expect libcorelatch2 "/usr/lib/$multiarch/libcorelatch\.so\.2" "/usr/lib/$multiarch/libcorelatch\.so\.2\.[0-9.]+"
expect libcorelatch-dev "/usr/lib/$multiarch/libcorelatch\.so" /usr/include/corelatch/aLink.h \
  "/usr/lib/$multiarch/pkgconfig/corelatch\.pc" "/usr/lib/$multiarch/cmake/CoreLatch/CoreLatchConfig\.cmake"
expect corelatch-updater /usr/bin/Updater /usr/bin/corelatch-serve /usr/lib/udev/rules.d/60-corelatch.rules \
  /usr/share/man/man1/Updater.1.gz /usr/share/man/man1/corelatch-serve.1.gz \
  /usr/share/bash-completion/completions/Updater /usr/share/bash-completion/completions/corelatch-serve \
  /usr/share/corelatch/schemas/update.schema.json
expect corelatch-tools /usr/bin/corelatch-sim /usr/bin/corelatch-update-server \
  /usr/share/man/man1/corelatch-sim.1.gz /usr/share/man/man1/corelatch-update-server.1.gz \
  /lib/systemd/system/corelatch-update-server.service
pydir=/usr/lib/python3/dist-packages/corelatch
expect python3-corelatch "$pydir/__init__\.py" "$pydir/_corelatch\.cpython-[0-9]+-$multiarch\.so" \
  "$pydir/_corelatch\.pyi" "$pydir/py\.typed"
if contents python3-corelatch | holds 'libcorelatch\|/usr/include\|/usr/bin'; then
  fail "python3-corelatch holds files of other packages"
fi
dpkg-deb -f "$work"/python3-corelatch_*.deb Depends | holds 'libcorelatch2' ||
  fail "python3-corelatch does not depend on libcorelatch2"
dpkg-deb -f "$work"/python3-corelatch_*.deb Depends | holds 'python3' ||
  fail "python3-corelatch does not depend on python3"
for package in corelatch-updater corelatch-tools; do
  if contents $package | holds 'libcorelatch\|/usr/include'; then fail "$package holds library files"; fi
done
dpkg-deb --ctrl-tarfile "$work"/corelatch-updater_*.deb | tar -xO ./postinst | holds 'udevadm trigger' ||
  fail "corelatch-updater does not apply its udev rule on install"
dpkg-deb -f "$work"/libcorelatch2_*.deb Multi-Arch | holds -x same || fail "libcorelatch2 is not Multi-Arch: same"
dpkg-deb --ctrl-tarfile "$work"/libcorelatch2_*.deb | tar -xO ./symbols | holds '@CORELATCH_2' ||
  fail "libcorelatch2 has no symbols file with versioned symbols"

echo "--- lintian"
lintian -I -E --pedantic --fail-on warning --tag-display-limit 0 "$changes" 2>&1 |
  grep -v 'running with root privileges' || true
lintian -I -E --pedantic --fail-on warning "$changes" >/dev/null 2>&1 || fail "lintian reports warnings or errors"

# Everything is extracted into one root, as if installed there.
root=$work/root
for deb in "$work"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$root"
done

echo "--- hardening"
while IFS= read -r file; do
  headers=$(readelf -lW "$file") dynamic=$(readelf -dW "$file") symbols=$(readelf --dyn-syms -W "$file")
  grep -q GNU_RELRO <<<"$headers" || fail "$file: no RELRO"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$file: no BIND_NOW (partial RELRO)"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$file: not built with the stack protector"
  grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$symbols" || fail "$file: no fortified functions"
  grep -q 'DYN' <<<"$(readelf -hW "$file")" || fail "$file: not position-independent"
  echo "$(basename "$file"): position-independent, full RELRO, stack protector, fortified"
done < <(find "$root/usr/bin" "$root/usr/lib" -type f \( -perm -u+x -o -name '*.so.*' -o -name '*.so' \) -exec sh -c \
  'head -c 4 "$1" | grep -q ELF' _ {} \; -print)

echo "--- the extracted root"
libdir=$root/usr/lib/$multiarch
LD_LIBRARY_PATH=$libdir "$root/usr/bin/Updater" -h >/dev/null 2>&1 || fail "the packaged Updater does not run"
LD_LIBRARY_PATH=$libdir "$root/usr/bin/corelatch-sim" --help >/dev/null || fail "the packaged corelatch-sim does not run"
LD_LIBRARY_PATH=$libdir "$root/usr/bin/corelatch-update-server" --help >/dev/null ||
  fail "the packaged corelatch-update-server does not run"
# The Python module from the root alone: it loads the root's library and reads
# a BIRD file that is not one with a one-line error.
echo "not a BIRD file" >"$work/bad.bird"
PYTHONPATH=$root$pydir/.. LD_LIBRARY_PATH=$libdir /usr/bin/python3 -c '
import sys, corelatch
assert corelatch.__file__.startswith(sys.argv[1]), corelatch.__file__
assert callable(corelatch.SystemClass.get_serial_number) and corelatch.Timeout.code == 18
try:
    corelatch.check_bird(sys.argv[2])
    sys.exit("a bad BIRD file was taken")
except corelatch.BirdFileError as e:
    assert "\n" not in str(e)
' "$root" "$work/bad.bird" || fail "the packaged Python module does not import and work"
PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
  scripts/check-examples.sh "$work" "$libdir" "$root/usr/bin/corelatch-sim" "$root/usr"
echo "--- Debian packages fine: $(cd "$work" && ls ./*.deb | grep -v dbgsym | xargs -n1 basename | tr '\n' ' ')"
