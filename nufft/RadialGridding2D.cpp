/*
 * Turns radial k-space trajectories into sparse tables of entries (sample index, grid cell, kernel
 * weight, density weight) and applies them: performGridding_LUT scatters the current k-space slice
 * onto a Cartesian grid, and performUngridding_LUT gathers it back, each in one pass over the
 * entries. Builders exist for a Kaiser-Bessel kernel on the oversampled, half-swapped grid, for a
 * KWIC variant that skips central samples of later spoke rings, for many frames at once in
 * parallel threads, and for a Gaussian kernel on an nRead x nRead grid. Density weights come from
 * angular gaps between spokes or from radial ramps, and the roll-off maps divide out the kernel's
 * image-space apodisation. Everything reads the class-wide static settings (window width,
 * oversampling factors, readout and delay shifts, density mode), so these must be set before a
 * table or map is built; the appliers read the density mode again when they run.
 */
#include "nufft/RadialGridding2D.h"

#include "core/ByteCount.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/ComplexOperations.h"

#include <gsl/gsl_complex.h>
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_sf_bessel.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>

// Kernel window width W in grid cells: kernelWeight is non-zero only within W/2 of a sample, and W
// is also passed to lut.alloc when the table block is sized.
int RadialGridding2D::m_winwid = 6;
// Grid oversampling: G is nRead * m_gridOS rounded up to even. m_reconOS sizes the roll-off map
// and is kept at or below m_gridOS.
float RadialGridding2D::m_gridOS = 1.0f;
float RadialGridding2D::m_reconOS = 1.0f;
// Readout shift: sample j sits at radius j - nRead/2 + shift. With 0.5 and nRead = 4 the radii are
// -1.5, -0.5, 0.5 and 1.5, symmetric about the centre with none at zero.
float RadialGridding2D::m_readoutShift = 0.5f;
// Gradient-delay shifts along x and y. spokeGeometry combines them per spoke angle, and the result
// is subtracted from every radius.
float RadialGridding2D::m_shiftX = 0.0f;
float RadialGridding2D::m_shiftY = 0.0f;
// Density mode: 0 multiplies each entry's dcf during gridding. 1 uses square-root weights with the
// extra factor h, and applies dcf in ungridding too. 2 multiplies the finished grid by
// m_dcfPostComp.
int RadialGridding2D::m_dcfMode = 0;
// Post-compensation array of mode 2, multiplied onto the whole grid by Data::Mul after plain
// gridding.
Data RadialGridding2D::m_dcfPostComp;

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
// Largest angle magnitude accepted: the reduction below subtracts pi step by
// step, so this bounds its work; real trajectories stay within a few 2 pi.
const double kMaxAngle = 1e6;

// The buffer is not cleared here; each caller writes or fills every value it later reads and
// releases the buffer with MallocProxy::free_memory_default.
float* allocFloats(size_t n)
{
    // At least one float, so that a valid result is never null.
    return static_cast<float*>(MallocProxy::allocate_memory_default((unsigned long)(std::max<size_t>(n, 1) * sizeof(float))));
}

// With no spokes no angles are needed, so a null pointer passes. Otherwise a null pointer, or the
// first angle that is NaN, infinite or beyond ±1e6, is refused with one message, and the builders
// then leave the table unbuilt.
bool validAngles(const char* who, int nSpokes, const float* angles)
{
    if (nSpokes <= 0)
        return true;
    if (angles == nullptr) {
        std::cerr << who << ": no spoke angles given" << std::endl;
        return false;
    }
    for (int i = 0; i < nSpokes; ++i) {
        if (!std::isfinite(angles[i]) || std::fabs((double)angles[i]) > kMaxAngle) {
            std::cerr << who << ": angle of spoke " << i << " (" << angles[i]
                      << ") is not finite or exceeds 1e6 rad, refused" << std::endl;
            return false;
        }
    }
    return true;
}

// Angular neighbourhood of the first n spokes (n >= 1): angles reduced below pi
// by repeated subtraction, stable sort, duplicate counts and the gaps to the
// previous and next distinct angle (wrapping at pi). Results in acquisition order.
void angularGaps(int n, const float* angles, std::vector<double>& prev, std::vector<double>& next,
                 std::vector<int>& dup)
{
    // Only angles at or above pi are brought down, by whole multiples of pi; 4.0 becomes 0.858.
    // Angles below pi, negative ones included, keep their value.
    std::vector<double> red(n);
    for (int i = 0; i < n; ++i) {
        double a = angles[i];
        while (a >= kPi)
            a -= kPi;
        red[i] = a;
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps acquisition order among equal angles, so each run of equal reduced
    // angles is contiguous in order and is counted as one group below.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return red[a] < red[b]; });

    dup.assign(n, 1);
    // Each member of a run of equal angles gets the run length: reduced angles 0.1, 0.1, 0.5 give
    // dup 2, 2, 1.
    for (int k = 0; k < n;) {
        int e = k + 1;
        while (e < n && red[order[e]] == red[order[k]])
            ++e;
        for (int q = k; q < e; ++q)
            dup[order[q]] = e - k;
        k = e;
    }

    prev.assign(n, 0.0);
    next.assign(n, 0.0);
    // Spokes at theta and theta + pi cover the same line, so the gap past the largest angle wraps
    // to the smallest plus pi: angles 0.1 and 3.0 give |0.1 + 3.1416 - 3.0| = 0.2416. A single
    // spoke gets pi, which is then both of its gaps.
    const double wrap = std::fabs(red[order[0]] + kPi - red[order[n - 1]]);
    prev[order[0]] = wrap;
    for (int k = 1; k < n; ++k) {
        const double d = std::fabs(red[order[k]] - red[order[k - 1]]);
        // A duplicate (gap 0) takes its predecessor's gap in sorted order, so every member of a
        // run gets the gap to the previous distinct angle: sorted 0.1, 0.5, 0.5 give prev = wrap,
        // 0.4, 0.4.
        prev[order[k]] = d != 0.0 ? d : prev[order[k - 1]];
    }
    next[order[n - 1]] = wrap;
    for (int k = n - 2; k >= 0; --k) {
        const double d = std::fabs(red[order[k + 1]] - red[order[k]]);
        // The same runs from the top down for next: a run takes the gap to the following distinct
        // angle, and the largest angle takes the wrap gap.
        next[order[k]] = d != 0.0 ? d : next[order[k + 1]];
    }
}

// Gradient-delay shift of a spoke: shiftX cos^2(theta) + shiftY sin^2(theta),
// with cos(2 theta) taken in double from the single-precision 2 theta.
struct SpokeGeometry {
    // Sine and cosine of the spoke angle, in float as the sample coordinates use them.
    float sn;
    float cs;
    // Delay shift d, subtracted from the radius of every sample on the spoke.
    double d;
};

SpokeGeometry spokeGeometry(float theta)
{
    SpokeGeometry s;
    s.sn = std::sin(theta);
    s.cs = std::cos(theta);
    // θ = 0 gives d = shiftX and θ = π/2 gives d = shiftY; equal shifts give that shift at every
    // angle.
    const double cos2 = std::cos((double)(2.0f * theta));
    s.d = 0.5 * ((1.0 + cos2) * RadialGridding2D::m_shiftX + (1.0 - cos2) * RadialGridding2D::m_shiftY);
    return s;
}

// Cell index of a (possibly out-of-period) row or column k on a grid of G
// cells: brought into 0 .. G-1, then (unless noShift) half-swapped around c so
// that the k-space centre lands at 0. The result always lies in 0 .. G-1, also
// for odd G, where the swap k + c can reach G.
inline int cellIndex(long k, int G, float c, bool noShift)
{
    // k % G keeps the sign of k, so a negative k is lifted by G: with G = 8, k = -1 gives 7 and k
    // = 17 gives 1.
    long m = k % G;
    if (m < 0)
        m += G;
    // With G = 8 and c = 4 the half swap sends 4 to 0, 7 to 3 and 2 to 6. For even G with c = G/2
    // it maps 0 .. G-1 onto itself one to one.
    if (!noShift) {
        const float mf = (float)m;
        m = (long)(mf >= c ? mf - c : mf + c);
        m %= G;
        if (m < 0)
            m += G;
    }
    return (int)m;
}

// Appends the table entries of one sample at grid coordinates (u, v): every
// cell within the kernel half-width W/2 in both directions, rows ascending,
// columns ascending, weight wu * wv (double, stored as float). Kernel scale
// uses Gk (the grid size as the builder computed it), indices wrap on Gi.
void appendSample(RadialGriddingLUTEntry* entries, long& count, int sampleIdx, float u, float v, float Gk, int Gi,
                  float c, bool noShift, float dcf)
{
    // Coordinates from broken settings (infinite shifts) give no entries
    // instead of undefined integer conversions.
    if (!(std::fabs(u) < 1e8f) || !(std::fabs(v) < 1e8f))
        return;
    // Candidates span the half-width W/2 around the sample, widened by two cells on each side.
    // kernelWeight is zero beyond W/2, so the extra cells add no entries: with u = 10.3 and W = 6,
    // rows 5 .. 15 are tried and rows 8 .. 13 get weights.
    const int W = RadialGridding2D::m_winwid;
    const long l0 = (long)std::round((double)u - W / 2.0) - 2;
    const long l1 = (long)std::round((double)u + W / 2.0) + 2;
    const long m0 = (long)std::round((double)v - W / 2.0) - 2;
    const long m1 = (long)std::round((double)v + W / 2.0) + 2;

    // Column weights once per sample (the same values for every row).
    double wcol[64];
    int ccol[64];
    // The column span is about W + 5 cells (11 for W = 6); the cap at 64 keeps it within the stack
    // arrays.
    const long nCols = std::min<long>(m1 - m0 + 1, 64);
    for (long q = 0; q < nCols; ++q) {
        const long m = m0 + q;
        wcol[q] = RadialGridding2D::kernelWeight(std::fabs((float)m - v), Gk);
        // Zero-weight columns get index 0, which is never used because the inner loop skips them.
        ccol[q] = wcol[q] != 0.0 ? cellIndex(m, Gi, c, noShift) : 0;
    }
    // Rows outside the kernel are skipped before any column work. At most W + 1 rows and W + 1
    // columns lie within W/2, so one sample adds at most (W + 1)² entries, all consecutive, which
    // keeps the table in sample order.
    for (long l = l0; l <= l1; ++l) {
        const double wu = RadialGridding2D::kernelWeight(std::fabs((float)l - u), Gk);
        if (wu == 0.0)
            continue;
        const int row = cellIndex(l, Gi, c, noShift);
        for (long q = 0; q < nCols; ++q) {
            const double w = wu * wcol[q];
            if (w == 0.0)
                continue;
            // The block that lut.alloc reserved for this window width and sample count must have
            // room for every entry appended; count is the running position in it.
            RadialGriddingLUTEntry& e = entries[count++];
            e.sampleIdx = sampleIdx;
            // Row-major cell index: with Gi = 8, row 3 and column 6 give 30. It stays below Gi²
            // because cellIndex keeps both indices in 0 .. Gi-1.
            e.gridIdx = row * Gi + ccol[q];
            e.weight = (float)w;
            e.dcf = dcf;
        }
    }
}

// Shared guard of the builders: sample and grid indices must fit in 32 bits.
bool tableSizeOk(const char* who, int nRead, int nSpokes, int G)
{
    // Indices are stored as int, so both products must stay at or below INT_MAX. 512 samples with
    // 5,000,000 spokes (2.56e9 samples) are refused. G up to 46340 is accepted; 46341² =
    // 2,147,488,281 is not.
    if ((int64_t)nRead * (int64_t)nSpokes > (int64_t)INT_MAX || (int64_t)G * (int64_t)G > (int64_t)INT_MAX ||
        G <= 0) {
        std::cerr << who << ": table size out of range (" << nRead << " samples x " << nSpokes
                  << " spokes, grid " << G << ")" << std::endl;
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

float RadialGridding2D::getGridOSFactor() { return m_gridOS; }

int RadialGridding2D::gridSize(int nRead)
{
    // The product is taken in float, then rounded to a whole cell count.
    const float g = std::round(nRead * m_gridOS);
    // Sizes far beyond any table are passed on as such for the callers'
    // range checks, without an undefined conversion.
    if (!(std::fabs(g) < 1e9f))
        return g > 0.0f ? INT_MAX : INT_MIN;
    long G = (long)g;
    // An odd count is raised by one so that the centre G/2 is a whole cell: nRead = 93 with
    // m_gridOS = 0.5 gives 46.5, rounded to 47, returned as 48, while 256 with 1.5 gives 384.
    if (G % 2 != 0)
        ++G;
    return (int)G;
}

double RadialGridding2D::gridScale(int nRead)
{
    const int G = gridSize(nRead);
    // The scale is the oversampling factor itself unless rounding to even changed G. Then it is G
    // / nRead, so the trajectory spans the grid actually built: nRead = 93 with factor 0.5 gives G
    // = 48 and scale 48/93 = 0.516.
    if (nRead <= 0 || (float)G == nRead * m_gridOS)
        return m_gridOS;
    return (double)G / nRead;
}

float RadialGridding2D::getReconOSFactor() { return m_reconOS; }

void RadialGridding2D::setOSFactors(float gridOS, float reconOS)
{
    // Invalid factors leave both settings as they are. Tables and roll-off maps read the factors
    // when they are built, so ones built earlier keep their old sizes.
    if (!std::isfinite(gridOS) || !std::isfinite(reconOS) || gridOS <= 0.0f || reconOS <= 0.0f) {
        std::cerr << "RadialGridding2D::setOSFactors(): oversampling factors must be finite and > 0 (got " << gridOS
                  << ", " << reconOS << "), keeping " << m_gridOS << ", " << m_reconOS << std::endl;
        return;
    }
    m_gridOS = gridOS;
    m_reconOS = reconOS;
    // A reconOS above gridOS is clamped: (1.5, 2.0) leaves both at 1.5, with a message.
    if (gridOS < reconOS) {
        std::cerr << "RadialGridding2D::setOSFactors(): reconOS must be smaller or equal to gridOS!" << std::endl;
        m_reconOS = m_gridOS;
    }
}

void RadialGridding2D::setShiftCorrection(float shiftX, float shiftY)
{
    // spokeGeometry reads these for every table and ramp built afterwards; tables already built
    // keep their shifts.
    m_shiftX = shiftX;
    m_shiftY = shiftY;
}

// The same beta = 2.34 W that kernelWeight and the roll-off maps use; the second argument is not
// used.
double RadialGridding2D::getKBShapeFactor(float W, float) { return 2.34 * W; }

double RadialGridding2D::kernelWeight(float delta, float G)
{
    const int W = m_winwid;
    const float beta = (float)(2.34 * W);
    // Zero beyond the half-width W/2. The comparison is written so that a NaN delta also gives
    // zero.
    if (!(delta / G <= (float)W / (2.0f * G)))
        return 0.0;
    const float t = 2.0f * delta / (float)W;
    // Rounding can push 1 - t² slightly below zero at the window edge, so it is clamped to keep
    // the square root real. With W = 6, beta is 14.04: delta = 0 gives (G/6) I0(14.04), and delta
    // = 3 gives (G/6) I0(0) = G/6.
    float arg = 1.0f - t * t;
    if (arg < 0.0f)
        arg = 0.0f;
    return (double)(G / (float)W) * gsl_sf_bessel_I0((double)(beta * std::sqrt(arg)));
}

// ---------------------------------------------------------------------------
// Table builders
// ---------------------------------------------------------------------------

void RadialGridding2D::computeGriddingLUT_KB(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles,
                                             bool noShift, float* dcf)
{
    static const char* who = "RadialGridding2D::computeGriddingLUT_KB";
    // Cleared first, so every return before the build leaves the table as clearAll left it. Only
    // the empty case and a completed build set m_built.
    lut.clearAll();
    if (nRead <= 0 || nSpokes <= 0) {
        // A frame without spokes (gating can produce one): a valid empty table.
        lut.m_built = true;
        return;
    }
    const int G = gridSize(nRead);
    const float Gf = (float)G;
    if (!tableSizeOk(who, nRead, nSpokes, G) || !validAngles(who, nSpokes, angles))
        return;
    // Without a given dcf, the angular-gap weights are computed here and freed at the end. A given
    // dcf must hold nRead * nSpokes values in sample order and stays the caller's.
    float* ownDcf = nullptr;
    if (dcf == nullptr) {
        ownDcf = calcDensityCompensation(nRead, nSpokes, angles);
        if (ownDcf == nullptr)
            return;
        dcf = ownDcf;
    }
    // G is even, so c is exactly G/2: with G = 8 the k-space centre sits at row and column 4, and
    // cellIndex swaps it to 0 unless noShift.
    const float c = (float)std::round(0.5 * Gf);
    const double os = gridScale(nRead);
    // A failed block allocation leaves the table unbuilt; an own dcf is still freed below.
    if (lut.alloc(m_winwid, nRead * nSpokes)) {
        long count = 0;
        for (int i = 0; i < nSpokes; ++i) {
            const SpokeGeometry s = spokeGeometry(angles[i]);
            for (int j = 0; j < nRead; ++j) {
                // Radius of sample j along the spoke, minus the delay shift; u and v rotate it by
                // the spoke angle and move it to the centre. With nRead = 4, shift 0.5, d = 0,
                // gridOS 2 (G = 8, c = 4) and θ = 0, sample 0 has r = -1.5, u = 4 and v = 4 + 2 ·
                // 1.5 = 7.
                const double r = (double)m_readoutShift - 0.5 * nRead + j - s.d;
                const float u = (float)(os * r * s.sn) + c;
                const float v = (float)(-os * r * s.cs) + c;
                // Sample index i * nRead + j is the sample's place in a k-space slice of nRead
                // samples per spoke, with spokes one after another.
                appendSample(lut.m_entries, count, i * nRead + j, u, v, Gf, G, c, noShift, dcf[i * nRead + j]);
            }
        }
        lut.m_count = count;
        lut.m_built = true;
    }
    if (ownDcf != nullptr)
        MallocProxy::free_memory_default(ownDcf);
}

// Ring boundaries are 0, the aperture (at most nSpokes), then Fibonacci numbers above the last
// boundary, with the last one capped at nSpokes. 20 spokes with aperture 3 give 0, 3, 5, 8, 13,
// 20; an aperture at or above nSpokes gives just 0, nSpokes.
std::vector<int> RadialGridding2D::kwicRings(int nSpokes, int kwicAperture)
{
    std::vector<int> rings;
    rings.push_back(0);
    rings.push_back(std::min(kwicAperture, nSpokes));
    int f1 = 2, f2 = 3; // Fibonacci numbers 2, 3, 5, 8, ...
    while (rings.back() < nSpokes) {
        // Advances to the first Fibonacci number above the last boundary, so the boundaries
        // strictly increase.
        while (f1 <= rings.back()) {
            const int f = f1 + f2;
            f1 = f2;
            f2 = f;
        }
        rings.push_back(std::min(f1, nSpokes));
    }
    return rings;
}

void RadialGridding2D::computeGriddingLUT_GAKWIC(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles,
                                                 int kwicAperture, bool noShift)
{
    static const char* who = "RadialGridding2D::computeGriddingLUT_GAKWIC";
    lut.clearAll();
    if (nRead <= 0 || nSpokes <= 0) {
        lut.m_built = true;
        return;
    }
    // Grid size, centre and sample scale of the buffers' grid, as in the
    // Kaiser-Bessel builder: a centre off G/2 (an unrounded gridOS * nRead
    // such as 46.5) would shift the spectrum and make the half swap fold two
    // cells onto one.
    const int G = gridSize(nRead);
    if (!tableSizeOk(who, nRead, nSpokes, G) || !validAngles(who, nSpokes, angles))
        return;
    const float Gp = (float)G;
    const float cp = 0.5f * Gp;
    const double os = gridScale(nRead);
    // Rings split the spokes into runs rings[k] .. rings[k+1]-1. The KWIC weights use the same
    // rings, so the samples skipped below are the ones that get no weight there.
    std::vector<int> rings = kwicRings(nSpokes, kwicAperture);
    float* dcf = calcDensityCompensation_KWIC(nRead, nSpokes, angles, rings);
    if (dcf == nullptr)
        return;
    if (lut.alloc(m_winwid, nRead * nSpokes)) {
        long count = 0;
        for (size_t k = 0; k + 1 < rings.size(); ++k) {
            // Spokes of a ring starting at rings[k] skip their central 2 rho samples, with rho =
            // floor(rings[k] / pi). With nRead = 256 and a ring from spoke 13, rho = 4, so j jumps
            // from 124 to 132 and samples 124 .. 131 give no entries. The first ring (start 0)
            // skips none.
            const int rho = (int)std::floor(rings[k] / kPi);
            const int skipAt = (int)((float)(nRead / 2) - (float)rho);
            for (int i = rings[k]; i < rings[k + 1]; ++i) {
                const SpokeGeometry s = spokeGeometry(angles[i]);
                for (int j = 0; j < nRead; ++j) {
                    if (j == skipAt && rho > 0)
                        j += 2 * rho;
                    // A skip that runs past the end ends the spoke.
                    if (j >= nRead)
                        break;
                    const double r = (double)m_readoutShift - 0.5 * nRead + j - s.d;
                    const float u = (float)(os * r * s.sn) + cp;
                    const float v = (float)(-os * r * s.cs) + cp;
                    appendSample(lut.m_entries, count, i * nRead + j, u, v, Gp, G, cp, noShift, dcf[i * nRead + j]);
                }
            }
        }
        lut.m_count = count;
        lut.m_built = true;
    }
    // The KWIC weights are always computed here, so they are freed whether or not the block was
    // allocated.
    MallocProxy::free_memory_default(dcf);
}

void RadialGridding2D::computeGriddingLUT_KB(RadialGriddingMultiLUT& luts, int nRead, std::vector<int>& spokesPerFrame,
                                             std::vector<float*>& anglesPerFrame, bool noShift, int kwicAperture)
{
    // Old tables are released before the vector is resized to one table per frame. A frame without
    // spokes gets a valid empty table.
    for (RadialGriddingLUT& lut : luts)
        lut.clearAll();
    luts.clear();
    const int F = (int)spokesPerFrame.size();
    luts.resize(F);
    // Every frame needs an entry in the angle lists; with fewer entries, all tables stay unbuilt.
    if (anglesPerFrame.size() < (size_t)F) {
        std::cerr << "RadialGridding2D::computeGriddingLUT_KB: " << anglesPerFrame.size() << " angle lists for " << F
                  << " frames, no table built" << std::endl;
        return;
    }

    // Mode 1: one square-root ramp over all spokes of all frames, so that the
    // ramp's normalisation is common to every frame.
    float* ramp = nullptr;
    std::vector<int64_t> offset(F, 0);
    if (m_dcfMode == 1) {
        std::cout << "RadialGridding2D::computeGriddingLUT_KB: Using sqrt-dcf" << std::endl;
        std::vector<float> all;
        int64_t total = 0;
        for (int f = 0; f < F; ++f) {
            // offset[f] is frame f's first sample in the joint ramp: spokes {10, 0, 12} with nRead
            // = 256 give offsets 0, 2560, 2560 and 22 spokes in all.
            offset[f] = total * nRead;
            const int n = std::max(spokesPerFrame[f], 0);
            // A frame with spokes but no angle list contributes NaN angles, so the ramp is refused
            // and no table is built.
            if (n > 0 && anglesPerFrame[f] != nullptr)
                all.insert(all.end(), anglesPerFrame[f], anglesPerFrame[f] + n);
            else if (n > 0)
                all.insert(all.end(), (size_t)n, std::nanf("")); // refused below
            total += n;
        }
        // The joint spoke count must fit the int that the ramp builder takes.
        if (total > INT_MAX) {
            std::cerr << "RadialGridding2D::computeGriddingLUT_KB: too many spokes (" << total << "), no table built"
                      << std::endl;
            return;
        }
        ramp = calcDensityCompensation_gdcRamp(nRead, (int)total, all.data());
        // Without a ramp (refused angles or no memory), every table stays unbuilt.
        if (ramp == nullptr)
            return;
    }

    if (F > 0) {
        // No more threads than frames, and at least one.
        const int team = std::max(1, std::min(F, ThreadingHelper::getMaxThreads()));
#pragma omp parallel num_threads(team)
        {
            // Split by the team the run time actually gave, so that no frame
            // is left unbuilt when it gives fewer threads than asked.
            const int nt = omp_get_num_threads();
            const int t = omp_get_thread_num();
            // Ceiling split into contiguous runs: 10 frames on 4 threads give 0-2, 3-5, 6-8 and 9.
            // Each frame is built by exactly one thread into a table that the resize above already
            // placed, and the threads only read the class-wide settings.
            const int chunk = (F + nt - 1) / nt;
            const int end = std::min((t + 1) * chunk, F);
            for (int f = t * chunk; f < end; ++f) {
                // With an aperture, the KWIC builder runs with its own weights and the joint ramp
                // is not passed on. Otherwise each frame takes its slice of the ramp in mode 1, or
                // computes angular-gap weights.
                if (kwicAperture > 0)
                    computeGriddingLUT_GAKWIC(luts[f], nRead, spokesPerFrame[f], anglesPerFrame[f], kwicAperture,
                                              noShift);
                else
                    computeGriddingLUT_KB(luts[f], nRead, spokesPerFrame[f], anglesPerFrame[f], noShift,
                                          ramp != nullptr ? ramp + offset[f] : nullptr);
            }
        }
    }

    // Entries of all frames, counted at 24 bytes each for the memory log; unbuilt tables add
    // nothing.
    int64_t entries = 0;
    for (const RadialGriddingLUT& lut : luts)
        entries += lut.m_count;
    if (ramp != nullptr)
        MallocProxy::free_memory_default(ramp);
    MallocProxy::trackMemoryAdd("RadialGridding2D", (long)(24 * entries));
    std::cout << "RadialGridding2D: " << F << " KB LUTs computed (total memory: " << (int64_t)((24 * entries) >> 20)
              << " MB, " << entries << " entries)." << std::endl;
}

void RadialGridding2D::computeGriddingLUT_Gauss(RadialGriddingLUT& lut, int nRead, int nSpokes, float* angles)
{
    static const char* who = "RadialGridding2D::computeGriddingLUT_Gauss";
    lut.clearAll();
    if (nRead <= 0 || nSpokes <= 0) {
        lut.m_built = true;
        return;
    }
    // This grid is nRead x nRead, without oversampling, half swap or delay shift, so the grid size
    // given to the guard is nRead.
    if (!tableSizeOk(who, nRead, nSpokes, nRead) || !validAngles(who, nSpokes, angles))
        return;
    float* dcf = calcDensityCompensation(nRead, nSpokes, angles);
    if (dcf == nullptr)
        return;
    // Width 7: rows and columns lround(u - 3) .. lround(u + 3) number at most 7 each, so a sample
    // adds at most 49 entries; u = 10.4 gives rows 7 .. 13.
    if (lut.alloc(7, nRead * nSpokes)) {
        long count = 0;
        const float half = 0.5f * nRead;
        for (int i = 0; i < nSpokes; ++i) {
            const float sn = std::sin(angles[i]), cs = std::cos(angles[i]);
            for (int j = 0; j < nRead; ++j) {
                // Sample positions are centred at nRead/2, without the grid scale.
                const float r = m_readoutShift - half + j;
                const float u = r * sn + half;
                const float v = -r * cs + half;
                for (long l = std::lround(u - 3.0f); l <= std::lround(u + 3.0f); ++l) {
                    for (long m = std::lround(v - 3.0f); m <= std::lround(v + 3.0f); ++m) {
                        // Distances are truncated to whole cells before the Gaussian of width 0.7
                        // is applied. m - v = -0.6 counts as 0 and gives factor 1; 1.6 counts as 1
                        // and gives exp(-0.5 (1/0.7)²) = 0.36.
                        const float a = (float)std::labs((long)((float)m - v));
                        const float b = (float)std::labs((long)((float)l - u));
                        const float w = (float)std::exp(-0.5 * std::pow(a / 0.7f, 2)) *
                                        (float)std::exp(-0.5 * std::pow(b / 0.7f, 2));
                        // Skips weights that underflow to zero or are NaN.
                        if (!(w > 0.0f))
                            continue;
                        RadialGriddingLUTEntry& e = lut.m_entries[count++];
                        e.sampleIdx = i * nRead + j;
                        // Both indices wrap modulo nRead, with no swap, and are combined
                        // row-major.
                        e.gridIdx = cellIndex(l, nRead, 0.0f, true) * nRead + cellIndex(m, nRead, 0.0f, true);
                        e.weight = w;
                        e.dcf = dcf[i * nRead + j];
                    }
                }
            }
        }
        lut.m_count = count;
        lut.m_built = true;
    }
    MallocProxy::free_memory_default(dcf);
}

// ---------------------------------------------------------------------------
// Density compensation
// ---------------------------------------------------------------------------

float* RadialGridding2D::calcDensityCompensation(int nRead, int nSpokes)
{
    // Negative sizes count as zero, as in each of the weight functions here.
    nRead = std::max(nRead, 0);
    nSpokes = std::max(nSpokes, 0);
    float* out = allocFloats((size_t)nRead * nSpokes);
    if (out == nullptr)
        return nullptr;
    // Ramp 2|r| / rmax, where rmax is the radius of sample 0. nRead = 4 with shift 0.5 gives rmax
    // = 1.5 and weights 2, 0.667, 0.667, 2 on every spoke. When rmax is 0 (nRead = 1 with shift
    // 0.5), all weights are 0.
    const float rmax = std::fabs(0.0f - 0.5f * nRead + m_readoutShift);
    for (int i = 0; i < nSpokes; ++i)
        for (int j = 0; j < nRead; ++j)
            out[(size_t)i * nRead + j] =
                rmax != 0.0f ? (float)(2.0 * std::fabs(j - 0.5 * nRead + m_readoutShift) / rmax) : 0.0f;
    return out;
}

float* RadialGridding2D::calcDensityCompensation_gdcRamp(int nRead, int nSpokes, float* angles)
{
    nRead = std::max(nRead, 0);
    nSpokes = std::max(nSpokes, 0);
    // Angles are checked only when given; a refused list gives no ramp.
    if (angles != nullptr && !validAngles("RadialGridding2D::calcDensityCompensation_gdcRamp", nSpokes, angles))
        return nullptr;
    float* out = allocFloats((size_t)nRead * nSpokes);
    if (out == nullptr)
        return nullptr;
    // Without angles, and so without delay shifts, the ramp is normalised by s, its value at j =
    // 0. nRead = 4 with shift 0.5 gives h = 2 and s = 0.75, so the weight is 2 at j = 0 and 2
    // sqrt(1/3) = 1.155 at j = 2.
    if (angles == nullptr) {
        std::cout << "Warning: computing densityComp_gdcRamp without angles?!" << std::endl;
        const int h = nRead / 2;
        const float s = h > 0 ? std::fabs((float)(-h) + m_readoutShift) / h : 0.0f;
        for (int i = 0; i < nSpokes; ++i)
            for (int j = 0; j < nRead; ++j)
                out[(size_t)i * nRead + j] =
                    s > 0.0f ? 2.0f * std::sqrt((std::fabs((float)(j - h) + m_readoutShift) / h) / s) : 0.0f;
        return out;
    }
    // As sin² + cos² = 1, q is |r| / nRead, and the angle enters only through the delay shift d.
    // The largest q must be known before any weight is set, hence the two passes.
    float qmax = 0.0f;
    for (int i = 0; i < nSpokes; ++i) {
        const SpokeGeometry g = spokeGeometry(angles[i]);
        for (int j = 0; j < nRead; ++j) {
            const double r = (double)m_readoutShift - 0.5 * nRead + j - g.d;
            const double a = r * g.sn / nRead, b = r * g.cs / nRead;
            const float q = std::sqrt((float)(a * a + b * b));
            out[(size_t)i * nRead + j] = q;
            qmax = std::max(qmax, q);
        }
    }
    const size_t n = (size_t)nRead * nSpokes;
    // sqrt(2 q / qmax) puts the outermost sample at sqrt(2): nRead = 4, shift 0.5 and d = 0 give
    // 1.414, 0.816, 0.816, 1.414.
    for (size_t k = 0; k < n; ++k)
        out[k] = qmax > 0.0f ? std::sqrt(2.0f * out[k] / qmax) : 0.0f;
    return out;
}

float* RadialGridding2D::calcDensityCompensation(int nRead, int nSpokes, float* angles)
{
    nRead = std::max(nRead, 0);
    nSpokes = std::max(nSpokes, 0);
    if (!validAngles("RadialGridding2D::calcDensityCompensation", nSpokes, angles))
        return nullptr;
    float* out = allocFloats((size_t)nRead * nSpokes);
    // With no spokes or no samples, the one-float buffer is returned unfilled, with nothing in it
    // to read.
    if (out == nullptr || nSpokes == 0 || nRead == 0)
        return out;

    std::vector<double> prev, next;
    std::vector<int> dup;
    angularGaps(nSpokes, angles, prev, next, dup);
    const float twoPiF = 6.2831855f;
    for (int i = 0; i < nSpokes; ++i) {
        // a2 is the previous gap of the next spoke in acquisition order. When either gap reaches 2
        // pi, g is the smaller of the two, at most 2 pi in single precision; otherwise g is the
        // mean of this spoke's gaps to its neighbouring distinct angles.
        const double a = prev[i], a2 = prev[(i + 1) % nSpokes];
        float g;
        if (a >= kTwoPi || a2 >= kTwoPi)
            g = (float)std::min(std::min(a, a2), (double)twoPiF);
        else
            g = (float)((prev[i] + next[i]) / 2.0);
        // A sample at the centre (radius below 0.25) gets pi / (2 nSpokes), shared among
        // duplicates; other samples get radius × g / dup. Four spokes at 0, pi/4, pi/2, 3pi/4 have
        // every gap equal to pi/4, the wrap gap too. With nRead = 4 and shift 0.5 the weights are
        // 1.178, 0.393, 0.393, 1.178; with shift 0, sample 2 is the centre and gets pi/8 = 0.393.
        const float centre = (float)((kPi / (2.0 * nSpokes)) / dup[i]);
        for (int j = 0; j < nRead; ++j) {
            const float rho = std::fabs((float)j - 0.5f * nRead + m_readoutShift);
            float v = rho < 0.25f ? centre : rho * g / (float)dup[i];
            // Mode 1 takes square roots of these weights.
            if (m_dcfMode == 1)
                v = std::sqrt(v);
            out[(size_t)i * nRead + j] = v;
        }
    }
    return out;
}

float* RadialGridding2D::calcDensityCompensation_KWIC(int nRead, int nSpokes, float* angles, std::vector<int>& rings)
{
    nRead = std::max(nRead, 0);
    nSpokes = std::max(nSpokes, 0);
    if (!validAngles("RadialGridding2D::calcDensityCompensation_KWIC", nSpokes, angles))
        return nullptr;
    float* out = allocFloats((size_t)nRead * nSpokes);
    if (out == nullptr)
        return nullptr;
    // Zeroed first, so every sample that no ring reaches keeps weight 0.
    std::fill(out, out + (size_t)nRead * nSpokes, 0.0f);

    const double half = 0.5 * nRead;
    std::vector<double> prev, next;
    std::vector<int> dup;
    for (size_t k = 1; k < rings.size(); ++k) {
        // Boundary k weighs the first rings[k] spokes over the annulus from floor(rings[k-1]/pi)
        // to floor(rings[k]/pi) samples around the centre. The last boundary covers everything
        // outside its inner band. Gaps are taken among those spokes only.
        const int n = std::min(rings[k], nSpokes);
        if (n <= 0)
            continue;
        angularGaps(n, angles, prev, next, dup);
        const int e = (int)std::floor(rings[k - 1] / kPi);
        const int o = (int)std::floor(n / kPi);
        const bool last = k + 1 == rings.size();
        const int lower = last ? 0 : (int)(half - o);
        const int upper = last ? nRead : (int)(o + half);
        const int exLo = (int)(half - e), exHi = (int)(e + half);
        for (int i = 0; i < n; ++i) {
            const float g = (float)((prev[i] + next[i]) / 2.0);
            // With nRead = 256 and rings 0, 3, 5, 8, 13, 20, the boundary at 13 gives samples 124,
            // 125, 130 and 131 to spokes 0 .. 12. The last boundary gives every sample but 124 ..
            // 131 to all 20 spokes, so spokes 13 .. 19 keep 0 exactly where the KWIC builder skips
            // them.
            for (int j = std::max(lower, 0); j < std::min(upper, nRead); ++j) {
                if (j >= exLo && j < exHi)
                    continue;
                const float rho = std::fabs((float)j - 0.5f * nRead + m_readoutShift);
                // Radii from 0.25 up to 0.5 get 0. The centre gets pi / (2n), shared among
                // duplicates.
                float v = 0.0f;
                if (rho < 0.25f)
                    v = (float)((kPi / (2.0 * n)) / dup[i]);
                else if (rho >= 0.5f)
                    v = rho * g / (float)dup[i];
                out[(size_t)i * nRead + j] = v;
            }
        }
    }
    return out;
}

void RadialGridding2D::applyPreWeighting(Data& kspace, float* angles)
{
    std::cout << "Applying radial pre-weighting to data." << std::endl;
    if (angles == nullptr)
        std::cerr << "Warning: applyPreWeighting without angles?" << std::endl;
    // The four lengths are samples X, spokes Y, channels and partitions; one ramp of X × Y weights
    // serves every channel and partition slice.
    const long L0 = kspace.getLen(Data::DIM_X), L1 = kspace.getLen(Data::DIM_Y);
    const long L2 = kspace.getLen(Data::DIM_CHA), L3 = kspace.getLen(Data::DIM_PAR);
    if (L0 > INT_MAX || L1 > INT_MAX) {
        std::cerr << "RadialGridding2D::applyPreWeighting: k-space too large" << std::endl;
        return;
    }
    // Refused angles or lack of memory leave the data unweighted; null angles give the angle-free
    // ramp.
    float* ramp = calcDensityCompensation_gdcRamp((int)L0, (int)L1, angles);
    if (ramp == nullptr)
        return;
    if (kspace.m_data != nullptr) {
        const size_t slice = (size_t)L0 * (size_t)L1;
        for (long p = 0; p < L3; ++p)
            for (long c = 0; c < L2; ++c) {
                // Channel slices lie one after another, with partitions outside them: slice (c, p)
                // starts at (c + p × channels) × X × Y.
                std::complex<float>* s = kspace.m_data + (size_t)c * slice + (size_t)p * slice * (size_t)L2;
                for (size_t i = 0; i < slice; ++i)
                    s[i] = std::complex<float>(s[i].real() * ramp[i], s[i].imag() * ramp[i]);
            }
    }
    MallocProxy::free_memory_default(ramp);
}

// ---------------------------------------------------------------------------
// Roll-off correction
// ---------------------------------------------------------------------------

int64_t RadialGridding2D::imageSize(int nRead)
{
    // In single precision, as the models size their images.
    const float n = std::round(nRead * m_reconOS);
    // NaN or non-positive sizes give 0.
    if (!(n > 0.0f))
        return 0;
    // Beyond any buffer: the estimates saturate on it.
    return n < 1e15f ? (int64_t)n : (int64_t)1e15;
}

int64_t RadialGridding2D::rolloffBytes(int nRead)
{
    // Room for the n × n map and the G × G temporary of computeRolloffMap_KB: nRead = 256, gridOS
    // 2 and reconOS 1 give 256² × 8 + 512² × 8 = 2,621,440 bytes.
    const int64_t n = imageSize(nRead);
    const int64_t G = gridSize(nRead);
    const int64_t c = (int64_t)sizeof(std::complex<float>);
    return ByteCount().add(n, n, c).add(G, G, c).bytes();
}

void RadialGridding2D::computeRolloffMap_KB(Data& out, int nRead, bool)
{
    const int W = m_winwid;
    const int n = (int)std::round(nRead * m_reconOS);
    const int G = gridSize(nRead);
    DataHelper::allocate(out, n, n, 1, 1);
    Data tmp;
    DataHelper::allocate(tmp, G, G, 1, 1);
    const double beta = 2.34 * W;
    std::cout << "shape factor: " << beta << std::endl;
    std::cout << "Gridding shift: " << m_shiftX << "," << m_shiftY << "; RO shift: " << m_readoutShift << std::endl;
    // Without either buffer there is no map. tmp's buffer is released explicitly here and at the
    // end.
    if (out.m_data == nullptr || tmp.m_data == nullptr) {
        MallocProxy::free_memory_default(tmp.m_data);
        return;
    }

    // The kernel sampled on the oversampled grid, centred at G/2; its discrete
    // transform is the apodisation that gridding puts on the image.
    std::vector<double> k(G);
    for (int t = 0; t < G; ++t) {
        const double delta = std::fabs(t - 0.5 * G);
        // Only cells within W/2 of the centre are non-zero: G = 512 and W = 6 give t = 253 .. 259.
        k[t] = delta / G > (double)W / (2.0 * G)
                   ? 0.0
                   : ((double)G / W) * gsl_sf_bessel_I0(beta * std::sqrt(std::max(0.0, 1.0 - std::pow(2.0 * delta / W, 2))));
    }
    // The kernel is separable, so the G × G sample is the outer product k[i] k[j].
    for (int i = 0; i < G; ++i)
        for (int j = 0; j < G; ++j)
            tmp.m_data[(size_t)j + (size_t)G * i] = std::complex<float>((float)(k[i] * k[j]), 0.0f);
    FourierWrapper::fft2(tmp, tmp, true, true);
    const size_t total = (size_t)G * G;
    for (size_t s = 0; s < total; ++s) {
        // The map is 1 / (nRead × real part) of the transform; divide of 1 by a real a gives 1/a
        // up to rounding, negative a included. A zero is replaced by 1 / G², with a warning.
        const float a = (float)nRead * tmp.m_data[s].real();
        float v;
        if (a != 0.0f) {
            v = ComplexOperations::divide(std::complex<float>(1.0f, 0.0f), std::complex<float>(a, 0.0f)).real();
        } else {
            std::cerr << "Warning: singularity in rolloff map." << std::endl;
            v = 1.0f / ((float)G * (float)G);
        }
        tmp.m_data[s] = std::complex<float>(v, 0.0f);
    }
    // Only the n × n block that SetSub takes from the G × G map is kept.
    Data::SetSub(out, tmp, n, n, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    MallocProxy::free_memory_default(tmp.m_data);
    out.setDescription("roll-off map");
}

void RadialGridding2D::computeRolloffMap_KBFT(Data& out, int n)
{
    DataHelper::allocate(out, n, n, 1, 1);
    MallocProxy::trackMemoryAdd("Roll-off", (long)n * n * 8);
    std::cout << "Gridding shift: " << m_shiftX << "," << m_shiftY << "; RO shift: " << m_readoutShift << std::endl;
    if (out.m_data == nullptr)
        return;
    const int W = m_winwid;
    const double beta = 2.34 * W;
    // sin(sqrt(x^2 - beta^2)) / sqrt(x^2 - beta^2), complex for |x| < beta.
    auto s = [&](float x) {
        // For x² < beta² the root is imaginary, i|z|, and sin(i|z|)/(i|z|) = sinh|z|/|z|, so the
        // result stays real on both sides of |x| = beta.
        const gsl_complex z = gsl_complex_sqrt(gsl_complex_rect((double)x * x - beta * beta, 0.0));
        const gsl_complex q = gsl_complex_div(gsl_complex_sin(z), z);
        return std::complex<float>((float)GSL_REAL(q), (float)GSL_IMAG(q));
    };
    std::vector<std::complex<float>> sv(n);
    for (int t = 0; t < n; ++t)
        sv[t] = s((float)((t - (n - 1) / 2.0) * W * kPi / (n * m_reconOS)));
    // Map = gridOS / (s_i s_j), the reciprocal of the separable kernel transform scaled by the
    // grid oversampling.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            out.m_data[(size_t)j + (size_t)n * i] =
                ComplexOperations::divide(std::complex<float>(m_gridOS, 0.0f), sv[i] * sv[j]);
    out.setDescription("roll-off map");
}

void RadialGridding2D::computeRolloffMap_GaussFT(Data& out, int n)
{
    DataHelper::allocate(out, n, n, 1, 1);
    if (out.m_data == nullptr)
        return;
    std::vector<float> e(n);
    for (int k = 0; k < n; ++k) {
        // t runs from -0.35 to 0.35 across the map (n = 1 gives -0.35). The corner value is 1 /
        // exp(-0.06125)² = 1.130; the middle is near 1.
        const float t = 0.7f * (float)(n > 1 ? (double)k / (n - 1) - 0.5 : -0.5);
        e[k] = std::exp(-0.5f * t * t);
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float p = e[i] * e[j];
            // A product of 0 gives 1 instead of an infinite weight.
            out.m_data[(size_t)j + (size_t)n * i] = std::complex<float>(p != 0.0f ? 1.0f / p : 1.0f, 0.0f);
        }
}

void RadialGridding2D::computeRolloffMap_Gauss(Data& out, int n)
{
    DataHelper::allocate(out, n, n, 1, 1);
    if (out.m_data == nullptr)
        return;
    // A Gaussian of width 0.7 cells centred at h = n/2, transformed in place. The map is 1 / (n ×
    // real part), or 1/n where that part is 0.
    const int h = n / 2;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float a = (float)std::exp(-0.5 * std::pow((j - h) / 0.7f, 2));
            const float b = (float)std::exp(-0.5 * std::pow((i - h) / 0.7f, 2));
            out.m_data[(size_t)j + (size_t)n * i] = std::complex<float>(a * b, 0.0f);
        }
    FourierWrapper::fft2(out, out, true, true);
    const size_t total = (size_t)n * n;
    for (size_t s = 0; s < total; ++s) {
        const float a = (float)n * out.m_data[s].real();
        float v;
        if (a != 0.0f) {
            v = ComplexOperations::divide(std::complex<float>(1.0f, 0.0f), std::complex<float>(a, 0.0f)).real();
        } else {
            std::cerr << "Warning: singularity in rolloff map." << std::endl;
            v = 1.0f / (float)n;
        }
        out.m_data[s] = std::complex<float>(v, 0.0f);
    }
}

void RadialGridding2D::applyRolloff_LUT(Data* rolloff, Data* image)
{
    Data::MulSlice(*image, *image, *rolloff, false);
}

// ---------------------------------------------------------------------------
// Gridding and ungridding
// ---------------------------------------------------------------------------

namespace {
// Zeroes the current slice of a view (L0 * L1 samples); false without a buffer.
bool zeroSlice(Data* d)
{
    // Without a buffer the callers return without touching any output.
    if (d == nullptr || d->m_data == nullptr)
        return false;
    std::complex<float>* s = d->data(-1, -1);
    std::memset(static_cast<void*>(s), 0, sizeof(std::complex<float>) * (size_t)d->getLen(Data::DIM_X) *
                                              (size_t)d->getLen(Data::DIM_Y));
    return true;
}
} // namespace

void RadialGridding2D::performGridding_LUT(RadialGriddingLUT& lut, Data* kspace, Data* grid, bool useDcf)
{
    // grid[g] = sum over entries e with e.gridIdx = g of k[e.sampleIdx] * e.weight
    //           (* e.dcf in modes 0 and 1 with useDcf, * h in mode 1),
    // over the current slices; one pass in table order, no kernel evaluation.
    if (!lut.m_built)
        std::cerr << "RadialGridding2D::performGridding_LUT: Warning: Gridding LUT empty!" << std::endl;
    // The grid is zeroed before accumulation. With no grid nothing is written; with no k-space the
    // grid stays zero. An unbuilt table is only warned about, and the pass runs on with whatever
    // count it holds.
    if (!zeroSlice(grid) || kspace == nullptr || kspace->m_data == nullptr)
        return;
    const long n = lut.m_count;
    if (n == 0 || lut.m_entries == nullptr)
        return;
    const RadialGriddingLUTEntry* __restrict e = lut.m_entries;
    // Complex values are read as interleaved float pairs, real part at 2s and imaginary part at 2s
    // + 1. The restrict qualifiers require k-space and grid to be different buffers.
    const float* __restrict k = reinterpret_cast<const float*>(kspace->data(-1, -1));
    float* __restrict g = reinterpret_cast<float*>(grid->data(-1, -1));

    const int mode = m_dcfMode;
    // One thread works in table order, so entries that add to the same cell never collide.
    if (useDcf && mode == 0) {
        for (long i = 0; i < n; ++i) {
            const size_t s = 2 * (size_t)e[i].sampleIdx, q = 2 * (size_t)e[i].gridIdx;
            const float w = e[i].weight, d = e[i].dcf;
            g[q] += k[s] * w * d;
            g[q + 1] += k[s + 1] * w * d;
        }
    } else if (useDcf && mode == 1) {
        const long L0 = kspace->getLen(Data::DIM_X), L1 = kspace->getLen(Data::DIM_Y);
        // Mode 1 scale h = (L0/2)(pi/2)/L1: 256 samples and 402 spokes give 128 × 1.5708 / 402 =
        // 0.500.
        const float h = (float)((double)(L0 / 2) * (kPi / 2.0) / (double)L1);
        for (long i = 0; i < n; ++i) {
            const size_t s = 2 * (size_t)e[i].sampleIdx, q = 2 * (size_t)e[i].gridIdx;
            const float w = e[i].weight, d = e[i].dcf;
            g[q] += k[s] * w * d * h;
            g[q + 1] += k[s + 1] * w * d * h;
        }
    } else {
        for (long i = 0; i < n; ++i) {
            const size_t s = 2 * (size_t)e[i].sampleIdx, q = 2 * (size_t)e[i].gridIdx;
            const float w = e[i].weight;
            g[q] += k[s] * w;
            g[q + 1] += k[s + 1] * w;
        }
        // Mode 2 grids without dcf, then multiplies the whole grid by m_dcfPostComp. Any other
        // mode, or useDcf false, grids without density weights.
        if (useDcf && mode == 2)
            Data::Mul(*grid, *grid, m_dcfPostComp);
    }
}

void RadialGridding2D::performUngridding_LUT(RadialGriddingLUT& lut, Data* grid, Data* kspace)
{
    // k[s] = sum over entries e with e.sampleIdx = s of grid[e.gridIdx] * e.weight
    //        (* e.dcf in mode 1; other modes than 0 and 1 leave k zero).
    // Entries are in sample order, so k is written almost sequentially.
    if (!lut.m_built)
        std::cerr << "RadialGridding2D::performUngridding_LUT: Warning: Gridding LUT empty!" << std::endl;
    if (!zeroSlice(kspace) || grid == nullptr || grid->m_data == nullptr)
        return;
    const long n = lut.m_count;
    if (n == 0 || lut.m_entries == nullptr)
        return;
    const RadialGriddingLUTEntry* __restrict e = lut.m_entries;
    const float* __restrict g = reinterpret_cast<const float*>(grid->data(-1, -1));
    float* __restrict k = reinterpret_cast<float*>(kspace->data(-1, -1));

    // Mode 0 is the transpose of plain gridding, with kernel weights only. Mode 1 adds the dcf but
    // not h.
    if (m_dcfMode == 0) {
        for (long i = 0; i < n; ++i) {
            const size_t s = 2 * (size_t)e[i].sampleIdx, q = 2 * (size_t)e[i].gridIdx;
            const float w = e[i].weight;
            k[s] += g[q] * w;
            k[s + 1] += g[q + 1] * w;
        }
    } else if (m_dcfMode == 1) {
        for (long i = 0; i < n; ++i) {
            const size_t s = 2 * (size_t)e[i].sampleIdx, q = 2 * (size_t)e[i].gridIdx;
            const float w = e[i].weight, d = e[i].dcf;
            k[s] += g[q] * w * d;
            k[s + 1] += g[q + 1] * w * d;
        }
    }
}

void RadialGridding2D::performGridding_LUT_MultiT(RadialGriddingMultiLUT& luts, Data* kspace, Data* grid, int frame,
                                                  bool useDcf)
{
    // frame must index a table in luts; that table's entries decide which k-space samples are
    // read.
    performGridding_LUT(luts[frame], kspace, grid, useDcf);
}

void RadialGridding2D::performUngridding_LUT_MultiT(RadialGriddingMultiLUT& luts, Data* grid, Data* kspace, int frame)
{
    performUngridding_LUT(luts[frame], grid, kspace);
}

// ---------------------------------------------------------------------------
// Bessel function I0
// ---------------------------------------------------------------------------

double RadialGridding2D::BesselI0(double x)
{
    // x = 0 is answered at once with I0(0) = 1. Elsewhere the value is the ratio -P(y) / Q(y) in y
    // = x², so it is even in x.
    if (x == 0.0)
        return 1.0;
    const double y = x * x;
    // P(y), highest power first, by Horner's rule.
    static const double coeff[15] = {2.10580722890567e-23, 3.80715242345326e-20, 4.794402575483e-17,
                                     4.35125971262668e-14, 3.0093112711296e-11,  1.60224679395361e-8,
                                     6.54858370096785e-6,  0.00202591084143397,  0.463076284721,
                                     75.4337328948189,     8307.92541809429,     571661.130563785,
                                     21641557.2361227,     356644482.244025,     1440482982.27235};
    double p = coeff[0];
    for (int i = 1; i < 15; ++i)
        p = p * y + coeff[i];
    // Q(y) as a cubic, evaluated by Horner's rule.
    const double q = ((y - 3076.46912682801) * y + 3476263.32405882) * y - 1440482982.27235;
    return -p / q;
}

double I0(double x)
{
    // Power series sum_k ((x/2)^2)^k / (k!)^2: all terms positive, so the sum
    // converges to full double precision for every finite x below overflow.
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    // Stops once a term falls below 1e-17 of the sum, and after at most 999 terms: x = 2 gives q =
    // 1 and 1 + 1 + 1/4 + 1/36 + ... = 2.2796.
    for (int k = 1; k < 1000; ++k) {
        term *= q / ((double)k * k);
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}
