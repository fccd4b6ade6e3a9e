#pragma once

#include "core/Data.h"
#include "nufft/RadialGriddingLUT.h"
#include "nufft/RadialGriddingMultiLUT.h"

#include <vector>

// Radial gridding: class-wide settings, Kaiser-Bessel table builders, density
// compensation, roll-off correction, and gridding / ungridding over tables.
// Static members only; nothing instantiates it.
//
// Geometry (shared by every builder). Sample j of a spoke of nRead samples at
// angle theta sits at radius r = readoutShift - nRead/2 + j - d(theta) with the
// gradient-delay shift d = shiftX cos^2(theta) + shiftY sin^2(theta), and on the
// oversampled grid of G = gridSize(nRead) cells (always even) at
//   row    u = c + s * r * sin(theta)
//   column v = c - s * r * cos(theta)              (c = G/2, s = gridScale(nRead)),
// s = G / nRead being the effective oversampling, so that one image pixel is
// FOV / nRead whatever rounding made G.
// Tables built with noShift = false swap the grid halves, so the k-space centre
// lands in cell (0, 0) as an uncentred FFT expects.
//
// With these tables the multi-frame model computes, for image pixel (x, y) of an
// N x N image (N = round(reconOS * nRead)) and density-compensation mode 0,
//   k[s] = (1/nRead) * sum_{x,y} img[x,y] * exp(+2 pi i ((x - xc) kx + (y - yc) ky)),
//   kx = -(1 / nRead) r cos(theta),  ky = +(1 / nRead) r sin(theta)  (cycles/pixel),
// where xc = yc = G/2 - trunc(G/2 - N/2) (N/2 for even G and N). The column
// index runs along image x (the fastest dimension), the row index along y.
class RadialGridding2D {
public:
    // ---- class-wide settings (one set per process) ----
    static int m_winwid;        // kernel width W in grid cells (6)
    static float m_gridOS;      // gridding oversampling
    static float m_reconOS;     // image oversampling, never above m_gridOS
    static float m_readoutShift; // sample j lies at j - nRead/2 + m_readoutShift
    static float m_shiftX;      // gradient-delay shift at angle 0 (samples)
    static float m_shiftY;      // gradient-delay shift at angle pi/2 (samples)
    static int m_dcfMode;       // 0 ordinary, 1 square-root ramp (compatibility), 2 post-compensation
    static Data m_dcfPostComp;  // post-compensation image of mode 2 (nothing fills it)

    static float getGridOSFactor();
    // Side G of the oversampled grid for spokes of nRead samples:
    // round(gridOS * nRead), raised to the next even number. The half swap of
    // the tables and the (-1)^(x+y) centring of the FFT are half-period shifts
    // only on an even grid, so every table, roll-off map, work buffer and FFT
    // plan takes its size from here (the image size round(reconOS * nRead)
    // is not affected). Sample coordinates scale with gridScale(nRead).
    static int gridSize(int nRead);
    // Grid cells per k-space sample step, G / nRead: the effective
    // oversampling that keeps the image pixel at FOV / nRead when G is not
    // exactly gridOS * nRead (1.5 x 250 -> 376, 1.5 x 31 -> 48). Where G
    // equals the single-precision product gridOS * nRead it is gridOS itself,
    // so tables on such grids are as they always were.
    static double gridScale(int nRead);
    static float getReconOSFactor();
    // Stores both factors; a factor that is <= 0 or not finite is refused with
    // one line on standard error and the previous values stay. reconOS above
    // gridOS is clamped to gridOS (with its message).
    static void setOSFactors(float gridOS, float reconOS);
    static void setShiftCorrection(float shiftX, float shiftY);
    static double getKBShapeFactor(float W, float);

    // One-dimensional Kaiser-Bessel weight of a cell at distance delta (cells)
    // from the sample coordinate on a grid of G cells: (G/W) I0(beta sqrt(1 - (2 delta/W)^2))
    // for delta <= W/2, else 0; beta = 2.34 W. The square-root argument is
    // clamped at 0, so a distance that passes the in-kernel test by rounding
    // gives the edge value instead of NaN.
    static double kernelWeight(float delta, float G);

    // ---- table builders ----
    // Single-frame Kaiser-Bessel table. dcf null: the angle-aware density
    // compensation is computed (and released) here. Zero spokes give a built,
    // empty table. Angles that are not finite or exceed 1e6 in magnitude leave
    // the table unbuilt (one message).
    static void computeGriddingLUT_KB(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles, bool noShift,
                                      float* dcf);
    // One table per frame, built by a thread team over contiguous blocks of frames.
    static void computeGriddingLUT_KB(RadialGriddingMultiLUT& luts, int nRead, std::vector<int>& spokesPerFrame,
                                      std::vector<float*>& anglesPerFrame, bool noShift, int kwicAperture);
    static void computeGriddingLUT_GAKWIC(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles,
                                          int kwicAperture, bool noShift);
    static void computeGriddingLUT_Gauss(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles);

    // KWIC ring list [0, min(aperture, n), Fibonacci numbers ..., n].
    static std::vector<int> kwicRings(int nSpokes, int kwicAperture);

    // ---- density compensation (arrays of nSpokes * nRead floats, spoke-major,
    //      from MallocProxy; the caller releases them; null on refusal) ----
    static float* calcDensityCompensation(int nRead, int nSpokes);
    static float* calcDensityCompensation_gdcRamp(int nRead, int nSpokes, float* angles);
    static float* calcDensityCompensation(int nRead, int nSpokes, float* angles);
    static float* calcDensityCompensation_KWIC(int nRead, int nSpokes, float* angles, std::vector<int>& rings);
    static void applyPreWeighting(Data& kspace, float* angles);

    // ---- roll-off correction ----
    // Image side round(reconOS * nRead) of the class-wide factor (product in
    // single precision, as the models take it), in 64 bits for the memory
    // estimates; 0 when not positive.
    static int64_t imageSize(int nRead);
    // Bytes computeRolloffMap_KB holds at its peak: the image-sized map and
    // the G x G temporary it is computed in.
    static int64_t rolloffBytes(int nRead);
    static void computeRolloffMap_KB(Data& out, int nRead, bool);
    static void computeRolloffMap_KBFT(Data& out, int n);
    static void computeRolloffMap_GaussFT(Data& out, int n);
    static void computeRolloffMap_Gauss(Data& out, int n);
    static void applyRolloff_LUT(Data* rolloff, Data* image);

    // ---- gridding and ungridding over a table (current slices) ----
    static void performGridding_LUT(RadialGriddingLUT& lut, Data* kspace, Data* grid, bool useDcf);
    static void performUngridding_LUT(RadialGriddingLUT& lut, Data* grid, Data* kspace);
    static void performGridding_LUT_MultiT(RadialGriddingMultiLUT& luts, Data* kspace, Data* grid, int frame,
                                           bool useDcf);
    static void performUngridding_LUT_MultiT(RadialGriddingMultiLUT& luts, Data* grid, Data* kspace, int frame);

    // ---- Bessel function I0 (no stage calls these; the builders use GSL) ----
    static double BesselI0(double x);
};

// Modified Bessel function of the first kind, order 0.
double I0(double x);
