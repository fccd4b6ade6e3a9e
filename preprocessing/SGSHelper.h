#ifndef TRELK_PREPROCESSING_SGSHELPER_H
#define TRELK_PREPROCESSING_SGSHELPER_H

#include "core/Data.h"

#include <vector>

// How filter1Dft extends a signal before its FFT convolution.
enum FILT1D_BOUNDARY {
    FILT1D_MIRROR = 0,  // to a multiple of 16 plus half that on each side, mirrored ends
    FILT1D_WRAP = 1     // to a multiple of 16 only; circular convolution
    // any other value: as FILT1D_MIRROR, but the pads stay zero
};

// Static operations on self-gating signals: one value per spoke (L1) and
// channel (L2) in a Data of one column (L0 = 1) and one partition; the
// information sits in the real parts.
//
// Filters: a Gaussian kernel, a zero-phase FFT convolution, the angle-sorted
// Gaussian high-pass, a box low-pass and a running-mean subtraction.
// Breathing curves: channel choice by the strongest spectral peak in the
// respiratory band, conversion to plain floats, hysteresis peak detection and
// cycle-by-cycle normalisation.
//
// No state: every temporary buffer comes from MallocProxy and is released
// before the call returns, so calls on different signals may run in parallel.
class SGSHelper {
public:
    // --- filters ------------------------------------------------------------
    // n taps of exp(-0.5 (i - n/2)^2 / sigma^2), normalised to a float sum of 1;
    // the peak sits at index n/2.
    static void computeGaussKernel(float* kernel, int n, float sigma);
    // Zero-phase filter of the current (channel, partition) slice of `in` into
    // that of `out` (may be the same view): the N samples are padded to M
    // samples as `boundary` says, and convolved circularly over the M samples
    // with the filter whose spectrum is |DFT(kernel placed at offset pre)|, so
    // the kernel's phase (its position) does not matter. The kernel holds N
    // taps. More than one column is refused.
    static void filter1Dft(Data& in, Data& out, float* kernel, int boundary);
    // Gaussian high-pass (sigma = sqrt(width) samples) of every channel along
    // the spokes ordered by angle (stable). width <= 0 does nothing.
    static void applyAngularFilter(Data& signal, float* angles, float width);
    // Zero-phase box low-pass of `width` samples of every channel, mirrored
    // ends. width >= N (or below 1) is refused.
    static void applyMeanFilter(Data& signal, int width);
    // Subtracts from every sample the mean of the w = min(width, N - 2 margin)
    // samples around it; the windows stay `margin` samples away from both ends.
    // Every channel, or only the current one. w <= 3 is skipped.
    static void runningAvgFilt(Data& signal, int width, int margin, bool allChannels);
    // Rescales each channel so that the chosen value spans 0 ... 1, from the
    // min/max of the whole slice (first, last < 0) or of rows first ... last.
    // A channel without spread (max == min) is left as it is.
    static void normalizeSignals(Data& signal, COMPLEX_MODE mode, int first, int last);
    // Negates the channels whose rank centroid exceeds 0.55.
    static void correctSignalOrientation(Data& signal, bool allChannels);
    // Text file: "1", "1", count, then the values each followed by a blank.
    static void saveGating(const char* fileName, float* values, int count);

    // --- breathing curves -----------------------------------------------------
    // Stores the channel with the strongest normalised spectral peak in the
    // band of 1/12 Hz ... 1 Hz (clamped to the spectrum) over the noise above
    // it. T is the scan time covered by the N spokes. A channel without
    // signal (norm 0 or a score that is not a number) is never chosen; with
    // no usable channel at all, 0 is stored.
    static void selectBestSGS_ftPeak(Data& signal, int* bestChannel, float T, bool normalize);
    // Channel and partition of the largest spectral magnitude in the band.
    static void selectBestSGS_ftPeakSimple(Data& signal, int* channel, int* partition, float T,
                                           bool normalize);
    // New float array (MallocProxy; the caller releases it): the real parts of
    // the current slice (L1 values) or of all L1 * L2 values.
    static float* sgs2float(Data& signal, bool allChannels);
    // Hysteresis peak detector with threshold delta * (p95 - p5) over the
    // current slice; appends minima and maxima positions (alternating, the
    // first detection being a maximum).
    static void peakdet(Data& signal, float delta, std::vector<int>& minima, std::vector<int>& maxima);
    // Rescales the current channel cycle by cycle: troughs to 0, crests to 1.
    // A curve without a detected minimum and maximum stays unchanged.
    static void doRespCycleNormalization(Data& signal);
    // Rising phases to negative, falling phases to positive values scaled by
    // the curve's range. Same condition as doRespCycleNormalization.
    static void doHysteresisSeparation(Data& signal);

private:
    // Shared walk of the two cycle functions: mode 0 normalises, 1 separates.
    static void walkCycles(Data& signal, int mode, const char* warning);
};

#endif
