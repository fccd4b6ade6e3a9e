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
# Reconstruction.RecoAlgo 1 with the default optimiser, weights and
# schedule, System.MaxThreads = all cores, noise normalisation instead of
# whitening (Preprocessing.NoiseDecorrelationMode 1: the simulated noise is
# white, and the whitening calibrates from the readout ends, which here also
# carry the phantom's signal; its channel mixing leaves the whitened coil
# sum-of-squares as shading in the images, NRMSE about 0.10); run with the
# default 32 and with 64 optimiser iterations (CS_ITERATIONS); the whole run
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
ITERATIONS=${CS_ITERATIONS:-32 64}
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

# Our run with I optimiser iterations: files in $WORK/ours$I, times in
# ours$I.t, NRMSE per slice in ours$I.err.
run_ours() {
  local it=$1 dir="$WORK/ours$1"
  cat > "$WORK/over$it.ini" << INI
[Input]
SourceType=1
[Reconstruction]
RecoAlgo=1
[Preprocessing]
RadialTrajectory=1
NoiseDecorrelationMode=1
[System]
MaxThreads=$THREADS
AutoMaxThreads=false
[CgTrelk]
Iterations=$it
INI
  "$ROOT/scripts/ini-merge.sh" "$ROOT/config/default.ini" "$WORK/over$it.ini" > "$WORK/cs$it.ini"
  rm -rf "$dir"
  mkdir -p "$dir/dicom" "$dir/tmp"
  timed "$WORK/ours$it.t" "$BUILD/TrelkR" "$WORK/meas.data" "$WORK/cs$it.ini" "$dir/dicom" "$dir/tmp" ||
    echo "compare_cs.sh: TrelkR ended with an error (see the table)"
  : > "$WORK/ours$it.err"
  for s in 0 1; do
    local f
    f=$(ls "$dir"/tmp/*slc0$s*.reco.data 2> /dev/null | head -n 1 || true)
    { [ -n "$f" ] && "$TOOL" score $s "$f" || echo n/a; } >> "$WORK/ours$it.err"
  done
}
for it in $ITERATIONS; do
  echo "running TrelkR, $it iterations (all $THREADS threads)..."
  run_ours "$it"
done
set -- $ITERATIONS
PROFILE_INI="$WORK/cs$1.ini"

if [ "${CS_PROFILE:-0}" = 1 ] && command -v perf > /dev/null 2>&1; then
  echo "profiling TrelkR..."
  rm -rf "$WORK/tmp" "$WORK/dicom"
  mkdir -p "$WORK/dicom" "$WORK/tmp"
  perf record -F 499 -o "$WORK/perf.data" -- "$BUILD/TrelkR" "$WORK/meas.data" "$PROFILE_INI" "$WORK/dicom" \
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
      else if (sym ~ /transform(Forward|Adjoint)_omp|(forward|adjoint)Frame|SetSub|MulSlice|mem(set|move|cpy)/) c = "model: zero-pad, crop, coil and roll-off products"
      else if (sym ~ /bessel|computeGriddingLUT|kernelWeight|DensityCompensation/) c = "gridding tables (built once)"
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

read -r b_wall b_peak b_cpu < <(sum_wall bart.t)
row() { # label, format per column (ours... then bart)
  printf '%-34s' "$1"
  shift
  printf ' %14s' "$@"
  printf '\n'
}
hdr=() wall=() cpu=() busy=() peak=() e0=() e1=()
for it in $ITERATIONS; do
  read -r w p c < <(sum_wall "ours$it.t")
  hdr+=("TrelkR $it it.") wall+=("$w") cpu+=("$c") peak+=("$((p / 1024))")
  busy+=("$(awk -v c="$c" -v w="$w" 'BEGIN { printf "%.1f", c / w }')")
  e0+=("$(sed -n 1p "ours$it.err")") e1+=("$(sed -n 2p "ours$it.err")")
done
echo
row "" "${hdr[@]}" "bart pics"
row "wall time, both slices (s)" "${wall[@]}" "$b_wall"
row "CPU time (s)" "${cpu[@]}" "$b_cpu"
row "cores busy on average" "${busy[@]}" "$(awk -v c="$b_cpu" -v w="$b_wall" 'BEGIN { printf "%.1f", c / w }')"
row "peak memory of one process (MB)" "${peak[@]}" "$((b_peak / 1024))"
row "NRMSE slice 0" "${e0[@]}" "${bart_err[0]}"
row "NRMSE slice 1" "${e1[@]}" "${bart_err[1]}"
row "wall-time ratio bart / TrelkR" $(for w in "${wall[@]}"; do awk -v a="$b_wall" -v b="$w" 'BEGIN { printf "%.2f ", a / b }'; done) "1"
echo "bart regularisation weight: $best (of $WEIGHTS); ours: default schedule"
echo "target: TrelkR at least 5 times faster than bart pics at an equal or lower error"
