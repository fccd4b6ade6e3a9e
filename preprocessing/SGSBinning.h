#ifndef TRELK_PREPROCESSING_SGSBINNING_H
#define TRELK_PREPROCESSING_SGSBINNING_H

// Orientation and binning of a breathing curve: a plain float array of n
// values in spoke order.
//
// Window size from an argument f: w = trunc(n f) (product in float) for
// f <= 1, else trunc(f); clamped to 1 ... n for n >= 1.
//
// Sorting is ascending and stable (equal values keep spoke order).
//
// The order-fixing functions negate the curve in place when its most visited
// position lies in the upper half of the values. The binning functions return
// a new array of n floats (at least one float for n = 0) from MallocProxy,
// entry i belonging to spoke i; the caller releases it with
// MallocProxy::free_memory_default.
//
// Stable-window codes: -1 below the window, 0 inside (the first w such values
// in spoke order), 1 above, 2 inside after w values got 0 (ties at a bound).
class SGSBinning {
public:
    // Sample skewness of v[start ... n-1] in float; NaN for an empty range.
    static float fixSgsOrder_skew(float* v, int n, int start);
    // Skewness vote over chunks of `step` values from `start` (a chunk's first
    // index must lie below n - step); negates all n values when more chunks
    // are negatively skewed. step <= 0 gives no chunk. True when negated.
    static bool fixSgsOrder_multi_skew(float* v, int n, int start, int step);
    // Negates all n values when the densest window of w values sits at a rank
    // position of 0.5 or above. True when negated.
    static bool fixSgsOrder(float* v, int n, float f);
    // Codes of the first narrowest window of w sorted values; its bounds and
    // mean go to lo, hi and mean when given.
    static float* getStableBinning(float* v, int n, float f, float* lo, float* hi, float* mean);
    // Codes of the first window of w sorted values closest (least squares) to
    // 0.5 target.
    static float* getNearestStableBinning(float* v, int n, float f, float target);
    // 0 for the w lowest values, 1 for all others.
    static float* getFirstConstantBin(float* v, int n, float f);
    // Bin number 0 ... nBins-1 by rank; bin 0 takes the remainder. With
    // nBins = n the result is every spoke's rank. n = 0 or nBins <= 0 assign
    // nothing (the entries are 0).
    static float* getIntegerUniformBinning(float* v, int n, int nBins);
    // The uniform bins mapped onto [-1, 1]; nBins = 1 maps to 0.
    static float* getNormalizedUniformBinning(float* v, int n, int nBins);
    // Writes the values one per line; a file that does not open is skipped.
    static void dumpFloats(const char* name, float* v, int n);

    // The window size of f for n values (see above).
    static int windowSize(int n, float f);
};

#endif
