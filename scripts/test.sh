#!/usr/bin/env bash
# Builds Tamrel with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; with
# TAMREL_TSAN=1, also the servers' concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Relative paths in the compiler cache, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
build=${TAMREL_TEST_BUILD_DIR:-build-test}
jobs=${TAMREL_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMREL_SANITIZE=ON -DTAMREL_BENCH=OFF \
  -DTAMREL_WARNINGS_AS_ERRORS="${TAMREL_WARNINGS_AS_ERRORS:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
(
  cd "$build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest -j "$jobs" --output-on-failure "$@"
)
# With TAMREL_TSAN=1 (as in CI), the servers' concurrency tests run again under ThreadSanitizer,
# from a build of their own that holds only what they need.
if [[ ${TAMREL_TSAN:-0} == 1 ]]; then
  tsan_build=${TAMREL_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMREL_TSAN=ON -DTAMREL_BENCH=OFF \
    -DTAMREL_WARNINGS_AS_ERRORS="${TAMREL_WARNINGS_AS_ERRORS:-ON}" >/dev/null
  cmake --build "$tsan_build" -j "$jobs" --target tamrel_tsan_tests
  cd "$tsan_build"
  ctest --output-on-failure -L tsan
fi
