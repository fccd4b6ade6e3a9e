#!/usr/bin/env bash
# Runs one radial trajectory (N0 = 256, 28 frames x 21 golden-angle spokes with
# gradient-delay shifts, 12 channels) through our multi-frame model and through
# the NUFFT of the general-purpose open-source toolbox of the Debian package
# `bart` (its command-line program only; not a dependency of the project:
# `apt-get install bart` for this script), and prints both forward + adjoint
# times and both errors against the exact non-uniform DFT side by side.
#
# Our model: grid oversampling 1.5, Kaiser-Bessel width 6, tables built once
# (build time printed separately). The external tool runs with its defaults;
# its times include reading and writing its files, so the time of a plain
# copy of the same files is printed as well and subtracted in the corrected
# ratio. Errors are on frame 0, channel 0; the external tool's outputs are
# compared after the best complex scale (its normalisation differs).
#
# Usage: bench/compare_nufft.sh [build-dir]   (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}

if ! command -v bart > /dev/null 2>&1; then
  echo "compare_nufft.sh: the 'bart' command is not installed (apt-get install bart); comparison skipped"
  exit 0
fi
cmake --build "$BUILD" --target bench_nufft_compare -j4 > /dev/null
TOOL="$BUILD/bench/bench_nufft_compare"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
THREADS=$(nproc)

echo "preparing trajectory and data, running our model..."
"$TOOL" prepare "$WORK" 2> /dev/null > "$WORK/ours.txt"

# Seconds taken by a command (output discarded).
seconds() {
  local s e
  s=$(date +%s%N)
  "$@" > /dev/null 2>&1
  e=$(date +%s%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", (e - s) / 1e9 }'
}

echo "running bart nufft (forward and adjoint, OMP_NUM_THREADS=$THREADS)..."
cd "$WORK"
export OMP_NUM_THREADS=$THREADS
t_fwd=$(seconds bart nufft traj coilimg ext_k)
t_adj=$(seconds bart nufft -a -d 256:256:1 traj ext_k ext_adj)
t_io=$(awk -v a="$(seconds bart scale 1 coilimg io_img)" -v b="$(seconds bart scale 1 ext_k io_k)" \
  'BEGIN { printf "%.4f", a + b }')
"$TOOL" errors "$WORK" > "$WORK/ext.txt"

val() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ours_1=$(val ours_fwdadj_1thread_s ours.txt)
ours_n=$(val "ours_fwdadj_${THREADS}threads_s" ours.txt)
ext=$(awk -v a="$t_fwd" -v b="$t_adj" 'BEGIN { printf "%.4f", a + b }')
ext_c=$(awk -v a="$ext" -v b="$t_io" 'BEGIN { printf "%.4f", a - b }')
jobs=$((28 * 12))

printf '\n%-40s %14s %14s\n' "" "ours" "bart nufft"
printf '%-40s %14s %14s\n' "forward + adjoint, all threads (s)" "$ours_n" "$ext"
printf '%-40s %14s %14s\n' "  minus file copy time (s)" "-" "$ext_c"
printf '%-40s %14s %14s\n' "forward + adjoint, 1 thread (s)" "$ours_1" "-"
printf '%-40s %14s %14s\n' "per frame and channel, all threads (ms)" \
  "$(awk -v t="$ours_n" -v j=$jobs 'BEGIN { printf "%.3f", 1000 * t / j }')" \
  "$(awk -v t="$ext" -v j=$jobs 'BEGIN { printf "%.3f", 1000 * t / j }')"
printf '%-40s %14s %14s\n' "relative error, forward" "$(val ours_err_forward ours.txt)" "$(val ext_err_forward ext.txt)"
printf '%-40s %14s %14s\n' "relative error, adjoint" "$(val ours_err_adjoint ours.txt)" "$(val ext_err_adjoint ext.txt)"
printf '%-40s %14s\n' "our table build (s, once per run)" "$(val ours_build_s ours.txt)"
printf '\ntime ratio bart / ours (all threads): %s (after subtracting file copies: %s)\n' \
  "$(awk -v a="$ext" -v b="$ours_n" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v a="$ext_c" -v b="$ours_n" 'BEGIN { printf "%.2f", a / b }')"
