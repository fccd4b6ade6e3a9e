#!/usr/bin/env bash
# Whole-run comparison of our compressed-sensing reconstruction with the
# `pics` command of the general-purpose open-source toolbox of the Debian
# package `bart` (its command-line program only; not a dependency of the
# project: `apt-get install bart` for this script), on one simulated dynamic
# measurement: the dynamic phantom (tests/reference/DynamicPhantom), exact
# non-uniform DFT, 256 readout samples incl. 2x oversampling, 8 coils, 30
# frames x 21 golden-angle spokes, 2 slices, 1 % noise.
#
# Ours: TrelkR on the array-file input (Input.SourceType 1, golden angle),
# Reconstruction.RecoAlgo 1 with the default optimiser and weights, everything
# else from config/default.ini, System.MaxThreads = all cores; the whole run
# (calibrations, coil compression, reconstruction, result and DICOM files).
# Theirs: per slice, ESPIRiT maps (`nufft -i` to a 24 x 24 image, `fft`,
# `resize`, `ecalib -m1`) and `pics` with temporal total variation
# (-R T:1024:0:w, default iterations) on a 128 x 128 matrix, OMP_NUM_THREADS =
# all cores; w is the best of a small sweep on slice 0 (CS_WEIGHTS), and the
# time counted is that of the maps and of the chosen weight's runs.
# Error: NRMSE of the magnitude images to the phantom after one least-squares
# scale per slice (bench/cs_compare.cpp).
#
# CS_PROFILE=1 (with `perf` installed) runs ours once more under a sampling
# profiler and prints where the time went: gridding, FFT, the model's copies
# and products, data-fidelity sums, temporal TV, optimiser vector work, file
# I/O, calibrations, OpenMP waits.
#
# Usage: bench/compare_cs.sh [build-dir]   (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)

if ! command -v bart > /dev/null 2>&1; then
  echo "compare_cs.sh: the 'bart' command is not installed (apt-get install bart); comparison skipped"
  exit 0
fi
cmake --build "$BUILD" --target bench_cs_compare TrelkR -j"$(nproc)" > /dev/null
TOOL="$BUILD/bench/bench_cs_compare"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
THREADS=$(nproc)
WEIGHTS=${CS_WEIGHTS:-0.002 0.005 0.01 0.02}
if [ -z "${DCMDICTPATH:-}" ]; then
  for d in /usr/share/libdcmtk*/dicom.dic; do
    if [ -r "$d" ]; then export DCMDICTPATH=$d; break; fi
  done
fi

echo "simulating the measurement (exact non-uniform DFT)..."
"$TOOL" simulate "$WORK" > /dev/null

# Runs a command under GNU time; appends "wall_s peak_kB cpu_s" to file $1.
# Returns the command's status.
timed() {
  local out=$1 status=0
  shift
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/.t" "$@" > /dev/null 2>> "$WORK/stderr.log" || status=$?
  awk '!/^Command/ { printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$WORK/.t" >> "$out"
  return $status
}
sum_wall() { awk '{ w += $1; c += $3; if ($2 > m) m = $2 } END { printf "%.2f %d %.2f\n", w, m, c }' "$1"; }

echo "running TrelkR (all $THREADS threads)..."
cat > "$WORK/over.ini" << INI
[Input]
SourceType=1
[Reconstruction]
RecoAlgo=1
[Preprocessing]
RadialTrajectory=1
[System]
MaxThreads=$THREADS
AutoMaxThreads=false
INI
"$ROOT/scripts/ini-merge.sh" "$ROOT/config/default.ini" "$WORK/over.ini" > "$WORK/cs.ini"
mkdir -p "$WORK/dicom" "$WORK/tmp"
timed "$WORK/ours.t" "$BUILD/TrelkR" "$WORK/meas.data" "$WORK/cs.ini" "$WORK/dicom" "$WORK/tmp" ||
  echo "compare_cs.sh: TrelkR ended with an error (see the table)"
ours_err=()
for s in 0 1; do
  f=$(ls "$WORK"/tmp/*slc0$s*.reco.data 2> /dev/null | head -n 1 || true)
  ours_err+=("$( [ -n "$f" ] && "$TOOL" score $s "$f" || echo n/a)")
done

if [ "${CS_PROFILE:-0}" = 1 ] && command -v perf > /dev/null 2>&1; then
  echo "profiling TrelkR..."
  rm -rf "$WORK/tmp" "$WORK/dicom"
  mkdir -p "$WORK/dicom" "$WORK/tmp"
  perf record -F 499 -o "$WORK/perf.data" -- "$BUILD/TrelkR" "$WORK/meas.data" "$WORK/cs.ini" "$WORK/dicom" \
    "$WORK/tmp" > "$WORK/profile.log" 2>&1 || true
  echo "share of the samples of the whole run (all threads):"
  perf report -i "$WORK/perf.data" --stdio --no-children --sort dso,sym 2> /dev/null | awk '
    /^#/ || NF < 4 { next }
    {
      p = $1; sub(/%/, "", p); dso = $2; sym = ""
      for (i = 4; i <= NF; ++i) sym = sym " " $i
      c = "other"
      if (sym ~ /performUngridding|performGridding/) c = "gridding to and from the spokes"
      else if (dso ~ /fftw/ || sym ~ /FFTShift|FourierWrapper/) c = "FFT (with its centring modulation)"
      else if (sym ~ /transform(Forward|Adjoint)_omp|SetSub|MulSlice|mem(set|move|cpy)/) c = "model: zero-pad, crop, coil and roll-off products"
      else if (sym ~ /DataFid/) c = "data-fidelity residuals and sums"
      else if (sym ~ /TemporalTV|TemporalDiff/) c = "temporal TV"
      else if (sym ~ /cg_|CgDescent|[Ll][Bb][Ff][Gg][Ss]|NlCg|walkViews|Optimizer/) c = "optimiser vector work"
      else if (sym ~ /DataIO|Dicom|dcm|Dcm/ || dso ~ /dcmtk|libdcm|libof/) c = "file I/O (array files, DICOM)"
      else if (sym ~ /Coil|Channel|Noise|Sense|Compression|Eigen/ || dso ~ /openblas|lapack/) c = "calibrations"
      else if (dso ~ /gomp/) c = "OpenMP runtime (waits, barriers)"
      else if (sym ~ /malloc|free|memalign|_int_/) c = "allocation"
      else if (dso ~ /kernel/) c = "kernel"
      t[c] += p
    }
    END { for (c in t) printf "  %6.1f %%  %s\n", t[c], c }' | sort -rn
  grep -E "Reco finished after" "$WORK/profile.log" || true
fi

echo "running bart: ESPIRiT maps per slice..."
export OMP_NUM_THREADS=$THREADS
cd "$WORK"
for s in 0 1; do
  timed bart.t bart nufft -i -d24:24:1 trajcal kcal_$s lowres_$s
  timed bart.t bart fft -u 3 lowres_$s lowk_$s
  timed bart.t bart resize -c 0 128 1 128 lowk_$s calib_$s
  timed bart.t bart ecalib -m1 calib_$s sens_$s
done
best=""
best_err=""
for w in $WEIGHTS; do
  echo "running bart pics on slice 0, weight $w..."
  rm -f "pics_$w.t"
  timed "pics_$w.t" bart pics -d0 -R T:1024:0:"$w" -t traj ksp_0 sens_0 rec0_$w
  e=$("$TOOL" score 0 rec0_$w)
  echo "  NRMSE $e, $(awk '{ print $1 }' "pics_$w.t") s"
  if [ -z "$best" ] || awk -v a="$e" -v b="$best_err" 'BEGIN { exit !(a < b) }'; then
    best=$w
    best_err=$e
  fi
done
echo "running bart pics on slice 1, weight $best..."
cat "pics_$best.t" >> bart.t
timed bart.t bart pics -d0 -R T:1024:0:"$best" -t traj ksp_1 sens_1 rec1_$best
bart_err=("$best_err" "$("$TOOL" score 1 rec1_$best)")

read -r o_wall o_peak o_cpu < <(sum_wall ours.t)
read -r b_wall b_peak b_cpu < <(sum_wall bart.t)
printf '\n%-40s %14s %14s\n' "" "TrelkR" "bart pics"
printf '%-40s %14s %14s\n' "wall time, both slices (s)" "$o_wall" "$b_wall"
printf '%-40s %14s %14s\n' "CPU time (s)" "$o_cpu" "$b_cpu"
printf '%-40s %14s %14s\n' "cores busy on average" "$(awk -v c="$o_cpu" -v w="$o_wall" 'BEGIN { printf "%.1f", c / w }')" \
  "$(awk -v c="$b_cpu" -v w="$b_wall" 'BEGIN { printf "%.1f", c / w }')"
printf '%-40s %14s %14s\n' "peak memory of one process (MB)" "$((o_peak / 1024))" "$((b_peak / 1024))"
printf '%-40s %14s %14s\n' "NRMSE slice 0" "${ours_err[0]}" "${bart_err[0]}"
printf '%-40s %14s %14s\n' "NRMSE slice 1" "${ours_err[1]}" "${bart_err[1]}"
printf '%-40s %14s %14s\n' "regularisation weight" "default" "$best"
printf '\nwall-time ratio bart / TrelkR: %s (target: at least 5 at an equal or lower error)\n' \
  "$(awk -v a="$b_wall" -v b="$o_wall" 'BEGIN { printf "%.2f", a / b }')"
