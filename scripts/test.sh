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

run_suite() {  # build-dir build-target cmake-args... -- ctest-args...
  local dir=$1 target=$2; shift 2
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DCL_WERROR=ON "${lines_only[@]}" "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

run_suite build all -DCMAKE_BUILD_TYPE=RelWithDebInfo -- --no-tests=error
echo "=== install tree and examples"
scripts/check-install.sh build
echo "=== Debian package"
scripts/check-package.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan test_programs -DCMAKE_BUILD_TYPE=Debug "-DCL_SANITIZE=address,undefined"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan tsan_test_programs -DCMAKE_BUILD_TYPE=Debug -DCL_SANITIZE=thread -- -L tsan --no-tests=error
scripts/fuzz-smoke.sh
echo "=== all tests passed"
