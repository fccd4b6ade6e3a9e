#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite twice: a
# normal optimised build, then a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/install-deps.sh

# A test whose tool (pydicom, dciodvfy, storescu, storescp) is missing fails
# here instead of skipping: a skip would pass without checking anything.
export TRELK_REQUIRE_TEST_TOOLS=1

echo "=== normal build ==="
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_BUILD_BENCH=ON
cmake --build "$ROOT/build" -j"$JOBS"
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" --timeout 900)

echo "=== sanitizer build (ASan + UBSan) ==="
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELK_SANITIZE=ON -DTRELK_BUILD_BENCH=OFF
cmake --build "$ROOT/build-asan" -j"$JOBS"
(cd "$ROOT/build-asan" && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$JOBS" --timeout 1800)

# Bounded fuzzing of the outside-input readers, where a fuzz script exists.
if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzzing ==="
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh
fi
echo "test.sh: all suites passed"
