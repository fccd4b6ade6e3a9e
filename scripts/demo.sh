#!/usr/bin/env bash
# The demo: installs the dependencies, builds the program and the synthetic
# raw-file writer, writes a synthetic golden-angle measurement and reconstructs
# it into demo-out/, then lists what it wrote.
#
# The measurement (generated, never stored): a dynamic phantom of ellipses
# whose intensities follow contrast-enhancement curves (an artery with a sharp
# first pass, an organ, a kidney, a lesion that washes in and out, a static
# body and spine), seen by 8 receive coils with smooth complex sensitivity
# maps; 2 slices, 420 golden-angle spokes of 256 readout samples (base
# resolution 128, readout oversampling 2), 1 % noise; the exact k-space of the
# ellipses, written in the scanner's multi-measurement raw format.
# The run: config/default.ini with the settings of config/demo.ini (compressed
# sensing with temporal total variation), 20 frames of 21 spokes per slice.
#
# Usage: bash scripts/demo.sh
# Environment: BUILD_DIR (default build), DEMO_OUT (default demo-out),
#              DEMO_SKIP_INSTALL=1 to skip the package check.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
OUT=${DEMO_OUT:-$ROOT/demo-out}

if [ "${DEMO_SKIP_INSTALL:-0}" != 1 ]; then
  bash "$ROOT/scripts/install-deps.sh"
fi

echo "=== building TrelkR and the measurement writer ==="
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target TrelkR trelk_write_raw > "$BUILD/demo-build.log" 2>&1 ||
  { tail -n 30 "$BUILD/demo-build.log"; exit 1; }

# The DICOM writer needs the toolkit's data dictionary.
if [ -z "${DCMDICTPATH:-}" ]; then
  for d in /usr/share/libdcmtk*/dicom.dic; do
    if [ -r "$d" ]; then export DCMDICTPATH=$d; break; fi
  done
fi

rm -rf "$OUT"
mkdir -p "$OUT/dicom" "$OUT/tmp"
MEAS="$OUT/meas_MID00001_FID00001_demo.dat"
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

echo "=== writing the synthetic measurement ==="
t0=$(now)
"$BUILD/tests/trelk_write_raw" "$MEAS" --samples dynamic --cols 256 --channels 8 --partitions 2 \
  --spokes 420 --noise 0.01
t1=$(now)

echo "=== reconstructing (log: $OUT/TrelkR.log) ==="
"$ROOT/scripts/ini-merge.sh" "$ROOT/config/default.ini" "$ROOT/config/demo.ini" > "$OUT/demo.ini"
status=0
"$BUILD/TrelkR" "$MEAS" "$OUT/demo.ini" "$OUT/dicom" "$OUT/tmp" > "$OUT/TrelkR.log" 2>&1 || status=$?
t2=$(now)

echo
echo "measurement: $MEAS ($(du -h "$MEAS" | cut -f1)), written in $(secs "$t0" "$t1") s"
echo "settings:    $OUT/demo.ini (config/default.ini + config/demo.ini)"
echo "TrelkR:      exit status $status after $(secs "$t1" "$t2") s on $(nproc) cores"
mapfile -t files < <(find "$OUT/dicom" -name '*.dcm' | sort)
echo "DICOM:       ${#files[@]} files in $OUT/dicom ($(du -sh "$OUT/dicom" | cut -f1))"
if [ ${#files[@]} -gt 0 ]; then
  echo "series (number, description, images):"
  for f in "${files[@]}"; do
    dcmdump -q +P 0020,0011 +P 0008,103e "$f" 2>/dev/null |
      sed -E 's/.*\[([^]]*)\].*/\1/' | paste -sd'|' -
  done | sort | uniq -c | awk '{ n = $1; $1 = ""; sub(/^ /, ""); split($0, p, "|");
                                 printf "  %6s  %-50s %d\n", p[1], p[2], n }' | sort -n > "$OUT/series.txt"
  # Long lists: the first three series and the last one.
  awk -v n="$(wc -l < "$OUT/series.txt")" 'NR <= 3 || NR == n { print; next } NR == 4 { print "     ...  (" n - 4 " more)" }' \
    "$OUT/series.txt"
fi
echo "intermediate and result files: $OUT/tmp (series list: $OUT/series.txt)"
if [ "$status" -ne 0 ]; then
  echo "TrelkR did not deliver; the end of its log:"
  tail -n 15 "$OUT/TrelkR.log"
fi
exit "$status"
