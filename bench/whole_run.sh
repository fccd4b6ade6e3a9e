#!/usr/bin/env bash
# Whole run of the program on a mid-size synthetic measurement: the dynamic
# phantom written by trelk_write_raw (256 readout samples incl. 2x
# oversampling, 12 coils, 8 partitions, 600 golden-angle spokes, 1 % noise) in
# the multi-measurement raw format, reconstructed from the raw file to DICOM
# with compressed sensing (Reconstruction.RecoAlgo 1, defaults otherwise,
# System.MaxThreads = all cores). Prints wall time, CPU time and the peak
# resident memory of the process (GNU time).
#
# Usage: bench/whole_run.sh [build-dir]   (default: build)
# Environment: WHOLE_RUN_ARGS replaces the writer's size options.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SIZE=${WHOLE_RUN_ARGS:---cols 256 --channels 12 --partitions 8 --spokes 600}
cmake --build "$BUILD" --target TrelkR trelk_write_raw -j"$(nproc)" > /dev/null
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
THREADS=$(nproc)
if [ -z "${DCMDICTPATH:-}" ]; then
  for d in /usr/share/libdcmtk*/dicom.dic; do
    if [ -r "$d" ]; then export DCMDICTPATH=$d; break; fi
  done
fi

echo "writing the measurement ($SIZE)..."
# shellcheck disable=SC2086
"$BUILD/tests/trelk_write_raw" "$WORK/meas_MID00002_FID00002_bench.dat" --samples dynamic $SIZE --noise 0.01
cat > "$WORK/over.ini" << INI
[Reconstruction]
RecoAlgo=1
[System]
MaxThreads=$THREADS
AutoMaxThreads=false
INI
"$ROOT/scripts/ini-merge.sh" "$ROOT/config/default.ini" "$WORK/over.ini" > "$WORK/run.ini"
mkdir -p "$WORK/dicom" "$WORK/tmp"
echo "running TrelkR ($THREADS threads)..."
status=0
/usr/bin/time -f "%e %M %U %S" -o "$WORK/time.txt" "$BUILD/TrelkR" "$WORK/meas_MID00002_FID00002_bench.dat" \
  "$WORK/run.ini" "$WORK/dicom" "$WORK/tmp" > "$WORK/log.txt" 2>&1 || status=$?
read -r wall peak user sys < <(grep -v "^Command" "$WORK/time.txt")
grep -E "Reco finished after|Computing coil profiles took" "$WORK/log.txt" || true
printf 'exit status %s; wall %s s; CPU %.1f s (%.1f cores busy); peak memory %d MB; %d DICOM files\n' \
  "$status" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
  "$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { print (u + s) / w }')" "$((peak / 1024))" \
  "$(find "$WORK/dicom" -name '*.dcm' | wc -l)"
[ "$status" -eq 0 ] || tail -n 5 "$WORK/log.txt"
