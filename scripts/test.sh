#!/usr/bin/env bash
# The whole test suite: a normal build (warnings are errors), an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded suites,
# a short run of every fuzz target, the installed tree with the examples built
# against it, and the Debian package checked by lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Line tables only: stack traces and sanitizer reports keep file and line, and
# the builds skip the full debug information that costs a third of the
# optimised compile time.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

build_suite() {  # build-dir build-target cmake-args...
  local dir=$1 target=$2; shift 2
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DCL_WERROR=ON "${lines_only[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}
test_suite() {  # build-dir ctest-args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure "$@"
}
# Most tests wait on simulated devices and servers rather than compute, so
# twice as many run as there are processors; the tests that need processors
# of their own say so (PROCESSORS), and nothing shares a fixed port. The
# ThreadSanitizer's tests compute several times more and run one per processor.
test_jobs=$((2 * jobs))

build_suite build all -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The package builds from a copy of the tree while the normal suite runs, at a
# lower priority: the build computes while the tests mostly wait.
package_log=$(mktemp)
nice -n 10 scripts/check-package.sh >"$package_log" 2>&1 &
package=$!
trap 'kill "$package" 2>/dev/null || true; rm -f "$package_log"' EXIT
test_suite build -j "$test_jobs" --no-tests=error
echo "=== install tree and examples"
scripts/check-install.sh build
echo "=== Debian package"
package_status=0
wait "$package" || package_status=$?
cat "$package_log"
[ "$package_status" -eq 0 ] || exit "$package_status"
build_suite build-asan test_programs -DCMAKE_BUILD_TYPE=Debug "-DCL_SANITIZE=address,undefined"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  test_suite build-asan -j "$test_jobs" --no-tests=error
build_suite build-tsan tsan_test_programs -DCMAKE_BUILD_TYPE=Debug -DCL_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  test_suite build-tsan -j "$jobs" -L tsan --no-tests=error
scripts/fuzz-smoke.sh
echo "=== all tests passed"
