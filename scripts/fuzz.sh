#!/usr/bin/env bash
# Builds the raw-file reader's libFuzzer target with clang (stand-alone CMake
# project under tests/interchange/fuzz) and runs it for $FUZZ_SECONDS seconds
# (default 60) from a seed corpus of synthetic files in both layouts; then the
# DICOM head and .data reader targets for half that time each.
# Exits non-zero when the fuzzer reports a finding (crash, sanitizer report,
# timeout or oversized allocation); the reproducer is left in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
BUILD="$ROOT/build-fuzz"

cmake -S "$ROOT/tests/interchange/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

SEEDS="$BUILD/seeds"
CORPUS="$BUILD/corpus"
mkdir -p "$SEEDS" "$CORPUS"
W="$BUILD/fuzz_seed_writer"
"$W" "$SEEDS/vd.dat" --layout vd --cols 8 --channels 2 --spokes 3 --partitions 2 --prepshots 2
"$W" "$SEEDS/vb.dat" --layout vb --cols 8 --channels 2 --spokes 3 --partitions 2 --prepshots 2
"$W" "$SEEDS/vd_outer.dat" --layout vd --cols 4 --channels 3 --spokes 2 --partitions 3 --order outer \
  --sync-packets 1 --repetitions 2 --par-oversampled 4 --images-per-slab 3
"$W" "$SEEDS/vb_cart.dat" --layout vb --cols 4 --channels 1 --spokes 4 --partitions 1 --cartesian
"$W" "$SEEDS/vd_prescan.dat" --layout vd --cols 4 --channels 2 --spokes 2 --partitions 1 --prescan

cd "$BUILD"
echo "fuzz.sh: running the raw-file reader fuzzer for ${SECONDS_TO_RUN} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_meas_reader "$CORPUS" "$SEEDS" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 \
  -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1

# Foreign .dcm files in the DICOM directory are outside input too: fuzz the
# look that decides them for half the time, from two small files (explicit VR
# little endian with a sequence before the UIDs, and implicit VR).
HSEEDS="$BUILD/head-seeds"
mkdir -p "$HSEEDS" "$BUILD/head-corpus"
preamble() { head -c 128 /dev/zero; printf 'DICM'; }
{ preamble
  printf '\x02\x00\x10\x00UI\x14\x001.2.840.10008.1.2.1\x00'
  printf '\x08\x00\x06\x00SQ\x00\x00\xff\xff\xff\xff\xfe\xff\x00\xe0\x0c\x00\x00\x00\x08\x00\x00\x01SH\x04\x00ABCD\xfe\xff\xdd\xe0\x00\x00\x00\x00'
  printf '\x08\x00\x16\x00UI\x1a\x001.2.840.10008.5.1.4.1.1.4\x00'
  printf '\x08\x00\x18\x00UI\x04\x001.2\x00'
} > "$HSEEDS/explicit.dcm"
{ preamble
  printf '\x02\x00\x10\x00UI\x12\x001.2.840.10008.1.2\x00'
  printf '\x08\x00\x16\x00\x1a\x00\x00\x001.2.840.10008.5.1.4.1.1.4\x00'
  printf '\x08\x00\x18\x00\x04\x00\x00\x001.2\x00'
} > "$HSEEDS/implicit.dcm"
echo "fuzz.sh: running the DICOM head fuzzer for $((SECONDS_TO_RUN / 2)) s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_dicom_head "$BUILD/head-corpus" "$HSEEDS" -max_total_time="$((SECONDS_TO_RUN / 2))" \
  -max_len=4096 -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=1024 -print_final_stats=1

# The .data array-file reader takes outside input as well (a user may hand the
# program a .data file): fuzz it for half the time from its seed files.
DBUILD="$ROOT/build-fuzz-dataio"
cmake -S "$ROOT/tests/core/fuzz" -B "$DBUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$DBUILD" -j"$(nproc)"
mkdir -p "$DBUILD/corpus"
cd "$DBUILD"
echo "fuzz.sh: running the .data reader fuzzer for $((SECONDS_TO_RUN / 2)) s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_dataio "$DBUILD/corpus" "$ROOT/tests/core/fuzz/seeds" -max_total_time="$((SECONDS_TO_RUN / 2))" \
  -max_len=4096 -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=1024 -print_final_stats=1
