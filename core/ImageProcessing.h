#ifndef TRELK_CORE_IMAGEPROCESSING_H
#define TRELK_CORE_IMAGEPROCESSING_H

#include "core/Data.h"

#include <complex>

// Direction of a finite difference (finiteDiff).
//   GRAD_X, GRAD_Y: periodic backward differences in the current slice,
//     d(x, y) = s(x, y) - s(x - 1 mod L0, y)  (resp. y - 1 mod L1);
//   GRAD_PAR: d[0] = 0, d[t] = s[t] - s[t - 1] over the frames (partitions);
//   GRAD_PAR_FWD: d[t] = s[t] - s[t + 1], d[L3 - 1] = 0.
// Any other value writes nothing.
enum GRADIENT_DIRECTION { GRAD_X = 0, GRAD_Y = 1, GRAD_PAR = 3, GRAD_PAR_FWD = 4 };

// Static operations on Data arrays: reorientation, finite differences, norms,
// value statistics and a few window filters. No state, no locks: calls on
// different arrays may run concurrently. Every operand needs a buffer; no
// operation changes the cursor, lengths, mask or description of an operand
// (interpolate2DGaussian replaces the array, as it says).
//
// Notation: L0..L3 the lengths through getLen; the current slice is the L0*L1
// plane at the view's cursor; v(z) the real part, imaginary part or
// magnitude of z as COMPLEX_MODE selects.
class ImageProcessing {
public:
    // --- reorientation --------------------------------------------------------
    // Each selected slice (every channel / partition, or the current one)
    // becomes its transpose laid out with L1 samples per row; the lengths
    // stay, so for square slices (x, y) and (y, x) swap.
    static void transpose(Data& data, bool allCha, bool allPar);
    // Mirrors the selected slices along DIM_X or DIM_Y; DIM_CHA and DIM_PAR
    // print a message and change nothing.
    static void flipDim(Data::Dim dim, Data& data, bool allCha, bool allPar);
    // Mirrors the selected slices along DIM_X or DIM_Y about their centre
    // pixel c = (L + 1) / 2 (L / 2 for even L), where an FFT image holds the
    // k-space origin: index i goes to (2c - i) mod L, so the centre pixel
    // stays where it is (flipDim moves it to L - 1 - c). DIM_CHA and DIM_PAR
    // print a message and change nothing.
    static void mirrorAboutCentre(Data::Dim dim, Data& data, bool allCha, bool allPar);

    // --- norms ------------------------------------------------------------------
    // Single-precision sum of (re^2 + im^2) over the current channel of the
    // current partition, or of every partition (allPar), in storage order.
    static float L2squared(Data* data, bool allPar);
    // Each sample z of the current slice becomes (sqrt(|z|), 0).
    static void sqrRoot(Data* data);
    // dst.re := (src.re^2 + src.im^2) + dst.re over the current slices.
    static void addSquared(Data* dst, Data* src);

    // --- statistics ---------------------------------------------------------------
    // Min and max of v(z) over columns x0..x1, rows y0..y1 (inclusive; a
    // negative end means the last) of the current slice or of every slice.
    // NaN never replaces an output. A window outside the slice is refused.
    static void findWindowMinMax(Data* data, float* min, float* max, COMPLEX_MODE mode, bool sliceOnly,
                                 int x0, int x1, int y0, int y1);
    // Min and max of v(z) over the current slice or the whole buffer; a NaN
    // result prints a warning.
    static void findMinMax(Data* data, float* min, float* max, COMPLEX_MODE mode, bool sliceOnly);
    // The value at fraction p (p > 1 means percent) of the ascending order of
    // the non-NaN values v(z), z over the current slice or the whole buffer:
    // element min(floor(n' p), n' - 1) of the n' non-NaN values; NaN when
    // there are none. CPLX_ABS and CPLX_REAL only (CPLX_IMAG returns 0).
    static float findPercentile(Data* data, float p, COMPLEX_MODE mode, bool sliceOnly);

    // --- differences ----------------------------------------------------------------
    // Finite difference of src into dst (different arrays) as dir says; the
    // partition directions treat both arrays as L3 frames of L0*L1 samples
    // from the start of their buffers (single-channel series).
    static void finiteDiff(Data& src, Data& dst, GRADIENT_DIRECTION dir);
    // d[t] = s[t] - s[q(t)] per frame, q(t) the real part of element t of the
    // predecessor list (L0*L1 entries, one per partition of src).
    static void finiteDiffX(Data& src, Data& dst, Data& predecessors);

    // --- filters ---------------------------------------------------------------------
    // No non-local-means filter is built in: prints a message, copies the
    // first width*height input plane and returns 0.
    static int NLMfilter(float* input, float* output, float h, float sigma, int width, int height,
                         int channels);
    // Single-precision sum of (a[i] - b[i])^2 over the 2n interleaved floats.
    static float diffL2squared(const std::complex<float>* a, const std::complex<float>* b, long n);
    // The same over the current slices; -1 when their sizes differ.
    static float diffL2squared(const Data& a, const Data& b);
    // Complex soft thresholding over every partition at the current channels:
    // z -> z/|z| (|z| - lambda) where |z| > lambda, else 0. dst may be src.
    static void shrinkage(Data* dst, Data* src, float lambda);
    // Resamples the current partition of every channel by fx, fy with a 7x7
    // Gaussian (sigma^2 = 1/2) into a new buffer of floor(L0 fx) x floor(L1 fy)
    // x L2 x 1 samples; the old buffer (from MallocProxy) is released and the
    // view takes the new one (no mask, partition 0, channel kept).
    static void interpolate2DGaussian(Data& data, float fx, float fy);
    // Real (CPLX_REAL), imaginary (CPLX_IMAG) or magnitude (CPLX_ABS) of the
    // current slice into output[0 .. L0 L1 - 1].
    static void data2float(Data* data, float* output, COMPLEX_MODE mode);
    // Tukey (tapered cosine) window of length W with flat part F, centred in
    // each row of the current slice; samples outside the window become 0.
    // Needs 0 <= F < W and W > 1.
    static void applyTukeyFilter1D(Data* data, float W, float F);
    // Radial raised-cosine weight about (L0/2, L1/2) on the current slice:
    // 0 up to radius a/2 - b, rising to 1 at a/2 (highPass), or one minus
    // that (low-pass).
    static void applyTukeyFilter(Data* data, int a, int b, bool highPass);
    // Weight atan(100 (R - rho)/R)/pi + 0.5 about the slice centre: about 1
    // inside radius R, 0.5 at R, about 0 outside. R must be positive.
    static void applyCutoffFilter(Data* data, int R);
    // The same with R = r truncated, or floor(L0 / 2) for r = 0.
    static void applyCutoffFilter(Data* data, float r);
};

#endif
