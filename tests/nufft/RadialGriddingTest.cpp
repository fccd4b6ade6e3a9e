/*
 * Tests for the static RadialGridding2D routines: oversampling settings, the Kaiser-Bessel kernel
 * against std::cyl_bessel_i, the density compensation variants, table builders (single-frame,
 * multi-frame, KWIC, Gaussian), table application in both directions, and roll-off maps. The
 * settings are class-wide statics, so tests that change them hold a GriddingSettingsGuard.
 * Diagnostics are checked by capturing stdout or stderr through gtest's internal capture. Returned
 * blocks are released with MallocProxy::free_memory_default and tables with clearAll.
 */
#include "nufft/GriddingTestUtil.h"
#include "nufft/RadialGridding2D.h"
#include "reference/InnerProduct.h"

#include <gtest/gtest.h>
#include <numa.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kPi = 3.141592653589793;

// Density compensation for nRead samples on each of angles.size() spokes. The const_cast only
// matches the non-const parameter type, and the caller frees the result with
// MallocProxy::free_memory_default.
float* dcfOf(int nRead, const std::vector<float>& angles)
{
    return RadialGridding2D::calcDensityCompensation(nRead, (int)angles.size(), const_cast<float*>(angles.data()));
}

// ---------------------------------------------------------------------------
// Settings and kernel
// ---------------------------------------------------------------------------

TEST(RadialGriddingSettings, OversamplingFactorsAreClampedOrRefused)
{
    GriddingSettingsGuard guard;
    // A valid pair first, so the refused calls below have known factors to leave alone.
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    testing::internal::CaptureStderr();
    // reconOS 2 exceeds gridOS 1.5. The call prints the message, but both factors are then
    // expected at 1.5, so gridOS is taken and reconOS is lowered to it.
    RadialGridding2D::setOSFactors(1.5f, 2.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("reconOS must be smaller or equal to gridOS!"),
              std::string::npos);
    EXPECT_EQ(RadialGridding2D::getGridOSFactor(), 1.5f);
    EXPECT_EQ(RadialGridding2D::getReconOSFactor(), 1.5f);

    const float inf = std::numeric_limits<float>::infinity();
    // Zero, negative, NaN and infinite factors. Each must be refused with exactly one stderr line,
    // counted by newlines, and leave both factors at 1.5.
    const float bad[][2] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {2.0f, 0.0f}, {NAN, 1.0f}, {2.0f, NAN}, {inf, 1.0f}};
    for (const auto& b : bad) {
        testing::internal::CaptureStderr();
        RadialGridding2D::setOSFactors(b[0], b[1]);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << b[0] << " " << b[1];
        EXPECT_EQ(RadialGridding2D::getGridOSFactor(), 1.5f);
        EXPECT_EQ(RadialGridding2D::getReconOSFactor(), 1.5f);
    }
}

TEST(RadialGriddingKernel, MatchesBesselI0)
{
    const float G = 64.0f;
    // The width-6 shape factor is rounded to float before use, so the reference rounds 2.34 x 6
    // the same way to stay within 2e-6.
    const double beta = (double)(float)(2.34 * 6);
    const float deltas[] = {0.0f, 0.25f, 1.0f, 1.7f, 2.5f, 2.99f, 3.0f};
    for (float d : deltas) {
        // t = 2d/W with W = 6, so d = 1.5 gives t = 0.5 and the reference (G/6) I0(beta
        // sqrt(0.75)).
        const double t = 2.0 * d / 6.0;
        const double ref = (G / 6.0) * std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - t * t));
        EXPECT_NEAR(RadialGridding2D::kernelWeight(d, G) / ref, 1.0, 2e-6) << d;
    }
    EXPECT_FLOAT_EQ((float)RadialGridding2D::kernelWeight(3.0f, G), G / 6.0f); // edge: I0(0) = 1
    // Past the half width 3 the weight is exactly zero, not the Bessel formula with a negative
    // radicand.
    EXPECT_EQ(RadialGridding2D::kernelWeight(3.001f, G), 0.0);
    EXPECT_EQ(RadialGridding2D::kernelWeight(10.0f, G), 0.0);
    EXPECT_DOUBLE_EQ(RadialGridding2D::getKBShapeFactor(6.0f, 0.0f), 2.34 * 6.0);
    // The free I0 must match std::cyl_bessel_i to 1e-14 up to x = 30, while the class's BesselI0
    // is only held to 1e-6.
    EXPECT_EQ(I0(0.0), 1.0);
    EXPECT_EQ(RadialGridding2D::BesselI0(0.0), 1.0);
    for (double x : {0.5, 3.0, 8.5, 14.04, 30.0})
        EXPECT_NEAR(I0(x) / std::cyl_bessel_i(0.0, x), 1.0, 1e-14) << x;
    EXPECT_NEAR(RadialGridding2D::BesselI0(2.0) / std::cyl_bessel_i(0.0, 2.0), 1.0, 1e-6);
}

TEST(RadialGriddingKernel, DistanceJustAboveHalfWidthGivesNoNaN)
{
    // On a grid of 10 cells the in-kernel test delta/G <= W/(2G) passes in
    // single precision for the float just above 3, where 1 - (2 delta/W)^2 < 0.
    const float G = 10.0f;
    // The ASSERT confirms that in float d/G does not exceed 6/(2G), so this distance is taken as
    // inside the kernel.
    const float d = std::nextafter(3.0f, 4.0f);
    ASSERT_LE(d / G, 6.0f / (2.0f * G));
    const double w = RadialGridding2D::kernelWeight(d, G);
    EXPECT_TRUE(std::isfinite(w));
    // The expected weight equals the value at d = 3, so the negative radicand must behave like
    // zero rather than produce NaN.
    EXPECT_FLOAT_EQ((float)w, G / 6.0f);
}

// ---------------------------------------------------------------------------
// Density compensation
// ---------------------------------------------------------------------------

TEST(RadialGriddingDcf, AngleAwareValuesForSmallCases)
{
    GriddingSettingsGuard guard;
    // Shift 0.5 puts the 4 samples at radii -1.5, -0.5, 0.5, 1.5, whose magnitudes are rho below.
    // Each expected value is rho_j times the spoke's gap over its duplicate count.
    RadialGridding2D::m_readoutShift = 0.5f;
    RadialGridding2D::m_dcfMode = 0;
    struct Case {
        const char* name;
        std::vector<float> angles;
        std::vector<double> gapOverDup; // g_i / dup_i per spoke
    };
    const float p = (float)kPi;
    // In every case the per-spoke factors add up to π. For example, the two spokes at π/2 split
    // their π/2 gap into π/4 each, and π/2 + 2π is reduced to π/2 before gaps are taken.
    const std::vector<Case> cases = {
        {"four even spokes", {0.0f, p / 4, p / 2, 3 * p / 4}, {kPi / 4, kPi / 4, kPi / 4, kPi / 4}},
        {"duplicate pair", {0.0f, p / 2, p / 2}, {kPi / 2, kPi / 4, kPi / 4}},
        {"pi equals 0", {p, 0.0f}, {kPi / 2, kPi / 2}},
        {"reduced beyond 2 pi", {0.0f, p / 2 + 2 * p}, {kPi / 2, kPi / 2}},
    };
    const double rho[4] = {1.5, 0.5, 0.5, 1.5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float* dcf = dcfOf(4, c.angles);
        ASSERT_NE(dcf, nullptr);
        for (size_t i = 0; i < c.angles.size(); ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(dcf[i * 4 + j], rho[j] * c.gapOverDup[i], 2e-6) << i << "," << j;
        MallocProxy::free_memory_default(dcf);
    }
}

TEST(RadialGriddingDcf, SumIsDiscAreaAndModeOneTakesSquareRoots)
{
    GriddingSettingsGuard guard;
    // With shift 0.5 the |r| values of one spoke sum to nRead²/4 and the gaps sum to π, so the
    // array sums to the disc area π nRead²/4, e.g. 64π for nRead 16.
    RadialGridding2D::m_readoutShift = 0.5f;
    for (int nRead : {16, 64}) {
        const std::vector<float> a = goldenAngles(13);
        RadialGridding2D::m_dcfMode = 0;
        float* dcf = dcfOf(nRead, a);
        double sum = 0.0;
        for (size_t i = 0; i < a.size() * nRead; ++i)
            sum += dcf[i];
        EXPECT_NEAR(sum / (kPi * nRead * nRead / 4.0), 1.0, 1e-5) << nRead;

        // Mode 1 must give the element-wise square root of the mode 0 values to float equality.
        RadialGridding2D::m_dcfMode = 1;
        float* root = dcfOf(nRead, a);
        for (size_t i = 0; i < a.size() * nRead; ++i)
            EXPECT_FLOAT_EQ(root[i], std::sqrt(dcf[i]));
        MallocProxy::free_memory_default(dcf);
        MallocProxy::free_memory_default(root);
    }
}

TEST(RadialGriddingDcf, CentreSampleSharesTheCentralDisc)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::m_readoutShift = 0.0f; // sample nRead/2 at radius 0
    const std::vector<float> a = goldenAngles(5);
    float* dcf = dcfOf(8, a);
    // Each of the 5 spokes gets π/10 at the centre sample even though its radius is 0, so the five
    // copies add up to π/2 instead of the zero a pure |r| ramp would give.
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(dcf[i * 8 + 4], (float)(kPi / (2.0 * 5)));
    MallocProxy::free_memory_default(dcf);
}

TEST(RadialGriddingDcf, ZeroSpokesAndBadAnglesAreHandled)
{
    GriddingSettingsGuard guard;
    // Zero spokes: a valid (empty) array, no division by zero.
    float* none = RadialGridding2D::calcDensityCompensation(16, 0, nullptr);
    EXPECT_NE(none, nullptr);
    MallocProxy::free_memory_default(none);
    // The gdcRamp variant must also return a freeable block for zero spokes.
    float* ramp = RadialGridding2D::calcDensityCompensation_gdcRamp(16, 0, nullptr);
    EXPECT_NE(ramp, nullptr);
    MallocProxy::free_memory_default(ramp);

    // Not finite or huge: refused with one line (and no endless reduction).
    const float bad[] = {NAN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         1.0e7f, -2.0e6f};
    // For each bad value at spoke 3, the plain DCF returns null and names the spoke on stderr. The
    // KWIC and gdcRamp variants must return null for the same angles; their messages are
    // discarded.
    for (float b : bad) {
        std::vector<float> a = goldenAngles(5);
        a[3] = b;
        testing::internal::CaptureStderr();
        float* dcf = dcfOf(8, a);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dcf, nullptr) << b;
        EXPECT_NE(err.find("spoke 3"), std::string::npos) << err;
        // Boundaries 0 and 5 put all 5 spokes in one ring, the same form kwicRings returns.
        std::vector<int> rings = {0, 5};
        testing::internal::CaptureStderr();
        EXPECT_EQ(RadialGridding2D::calcDensityCompensation_KWIC(8, 5, a.data(), rings), nullptr);
        EXPECT_EQ(RadialGridding2D::calcDensityCompensation_gdcRamp(8, 5, a.data()), nullptr);
        testing::internal::GetCapturedStderr();
    }
    // 1e6 itself is accepted and reduced by repeated subtraction.
    std::vector<float> a = goldenAngles(3);
    // 1e6 is accepted while -2e6 and 1e7 above are refused, so the limit on |angle| lies between
    // those magnitudes.
    a[0] = 1.0e6f;
    float* dcf = dcfOf(8, a);
    EXPECT_NE(dcf, nullptr);
    MallocProxy::free_memory_default(dcf);
}

TEST(RadialGriddingDcf, RampsWithAndWithoutAngles)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::m_readoutShift = 0.5f;
    // No delay correction, so the radii are exactly ±0.5 and ±1.5.
    RadialGridding2D::setShiftCorrection(0.0f, 0.0f);
    testing::internal::CaptureStdout();
    // Without angles the ramp is 2 sqrt(|r| / max|r|): 2 at the edge radius 1.5 and 2/√3 at radius
    // 0.5. A warning goes to stdout.
    float* r = RadialGridding2D::calcDensityCompensation_gdcRamp(4, 1, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning: computing densityComp_gdcRamp without angles?!"),
              std::string::npos);
    const float expected[4] = {2.0f, 2.0f / std::sqrt(3.0f), 2.0f / std::sqrt(3.0f), 2.0f};
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(r[j], expected[j], 1e-6);
    MallocProxy::free_memory_default(r);

    // With angles and no delay: sqrt(2 |r| / max |r|), the edge about sqrt 2.
    const std::vector<float> a = goldenAngles(3);
    float* g = RadialGridding2D::calcDensityCompensation_gdcRamp(4, 3, const_cast<float*>(a.data()));
    const double rr[4] = {1.5, 0.5, 0.5, 1.5};
    // The same 4 values must repeat on all 3 spokes, so this ramp depends on the radius only, not
    // on the angle values.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(g[i * 4 + j], std::sqrt(2.0 * rr[j] / 1.5), 1e-6);
    MallocProxy::free_memory_default(g);
}

TEST(RadialGriddingDcf, PreWeightingMultipliesEverySliceByTheRamp)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::m_readoutShift = 0.5f;
    OwnedData k(4, 2, 3, 2);
    // 48 samples over four dimensions, all (1, -2), so every scaled value is predictable.
    k.d.preset(1.0f, -2.0f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RadialGridding2D::applyPreWeighting(k.d, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Applying radial pre-weighting to data."), std::string::npos);
    EXPECT_NE(err.find("Warning: applyPreWeighting without angles?"), std::string::npos);
    const float ramp[4] = {2.0f, 2.0f / std::sqrt(3.0f), 2.0f / std::sqrt(3.0f), 2.0f};
    // Element i sits at readout position i % 4. Every spoke, channel and partition must therefore
    // be scaled by the angleless ramp, in both the real and the imaginary part.
    for (size_t i = 0; i < k.size(); ++i) {
        EXPECT_NEAR(k.d.m_data[i].real(), ramp[i % 4], 1e-6) << i;
        EXPECT_NEAR(k.d.m_data[i].imag(), -2.0f * ramp[i % 4], 2e-6) << i;
    }
}

TEST(RadialGriddingDcf, KwicRingsFollowFibonacci)
{
    // Boundaries start at 0 and the aperture, then step through consecutive Fibonacci numbers
    // until the spoke count closes the list: 13, 21, 34, then 40 where 55 would exceed it.
    EXPECT_EQ(RadialGridding2D::kwicRings(40, 13), (std::vector<int>{0, 13, 21, 34, 40}));
    EXPECT_EQ(RadialGridding2D::kwicRings(21, 21), (std::vector<int>{0, 21}));
    EXPECT_EQ(RadialGridding2D::kwicRings(10, 2), (std::vector<int>{0, 2, 3, 5, 8, 10}));
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

TEST(RadialGriddingLUTBuild, CentreSampleAndSpokeGeometry)
{
    GriddingSettingsGuard guard;
    // gridOS 2 gives a 16-cell grid for 8 samples, with centre cell c = 8.
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    RadialGridding2D::m_readoutShift = 0.0f; // sample 4 of 8 at r = 0
    RadialGridding2D::setShiftCorrection(0.0f, 0.0f);
    const int nRead = 8, G = 16, c = 8;
    std::vector<float> a = {0.0f};

    for (bool noShift : {false, true}) {
        RadialGriddingLUT lut;
        RadialGridding2D::computeGriddingLUT_KB(lut, nRead, 1, a.data(), noShift, nullptr);
        ASSERT_TRUE(lut.m_built);
        // The centre sample lies exactly on a cell: 7 x 7 entries, the heaviest
        // at cell (0, 0) (shifted) or (c, c) (centred).
        long n = 0;
        const RadialGriddingLUTEntry* best = nullptr;
        for (long i = 0; i < lut.m_count; ++i) {
            const RadialGriddingLUTEntry& e = lut.m_entries[i];
            if (e.sampleIdx != 4)
                continue;
            ++n;
            if (best == nullptr || e.weight > best->weight)
                best = &e;
        }
        EXPECT_EQ(n, 49);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->gridIdx, noShift ? c * G + c : 0);
        lut.clearAll();
    }

    // Angle 0 moves along the columns only; the delay at angle 0 is shiftX,
    // at pi/2 shiftY (same spoke shift -> same table).
    RadialGridding2D::setShiftCorrection(1.0f, 0.0f);
    RadialGriddingLUT a0;
    RadialGridding2D::computeGriddingLUT_KB(a0, nRead, 1, a.data(), true, nullptr);
    // gridIdx / G is the row. For spokes along the columns it must stay within the kernel half
    // width 3 of row c = 8.
    for (long i = 0; i < a0.m_count; ++i)
        EXPECT_NEAR(a0.m_entries[i].gridIdx / G, c, 3);
    RadialGridding2D::setShiftCorrection(0.0f, 1.0f);
    std::vector<float> b = {(float)(kPi / 2)};
    RadialGriddingLUT b0;
    RadialGridding2D::computeGriddingLUT_KB(b0, nRead, 1, b.data(), true, nullptr);
    // The same radial shift at 0 and pi/2 gives the same weight per sample
    // (up to the kernel's edge cells, which float cos(pi/2) moves in or out).
    for (int j = 0; j < nRead; ++j) {
        // Summing the weights of sample j in each table shows the same radial shift at both angles
        // if the sums agree within 1e-4.
        double sa = 0, sb = 0;
        for (long i = 0; i < a0.m_count; ++i)
            if (a0.m_entries[i].sampleIdx == j)
                sa += a0.m_entries[i].weight;
        for (long i = 0; i < b0.m_count; ++i)
            if (b0.m_entries[i].sampleIdx == j)
                sb += b0.m_entries[i].weight;
        EXPECT_NEAR(sa / sb, 1.0, 1e-4) << j;
    }
    a0.clearAll();
    b0.clearAll();
    b0.clearAll(); // second release finds no block
    EXPECT_EQ(b0.m_entries, nullptr);
}

TEST(RadialGriddingLUTBuild, NeverMoreThan49EntriesPerSample)
{
    GriddingSettingsGuard guard;
    // Oversampling 1.5 and non-zero delays put most samples between cells.
    RadialGridding2D::setOSFactors(1.5f, 1.0f);
    RadialGridding2D::setShiftCorrection(0.3f, -0.7f);
    const std::vector<float> a = goldenAngles(17);
    RadialGriddingLUT lut;
    RadialGridding2D::computeGriddingLUT_KB(lut, 24, 17, const_cast<float*>(a.data()), false, nullptr);
    std::vector<int> perSample(24 * 17, 0);
    for (long i = 0; i < lut.m_count; ++i)
        ++perSample[lut.m_entries[i].sampleIdx];
    // A kernel of half width 3 covers 6 cells on an axis where the sample lies between cells and 7
    // where it lies on one, so each sample has 36 to 49 entries.
    for (int n : perSample) {
        EXPECT_GE(n, 36);
        EXPECT_LE(n, 49);
    }
    lut.clearAll();
}

TEST(RadialGriddingLUTBuild, GaussianTableOnTheUnoversampledGrid)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::m_readoutShift = 0.5f;
    std::vector<float> a = {0.0f, 1.0f};
    RadialGriddingLUT lut;
    // A Gauss table for 8 samples on 2 spokes. The index bounds below require an 8 x 8 grid of 64
    // cells.
    RadialGridding2D::computeGriddingLUT_Gauss(lut, 8, 2, a.data());
    ASSERT_TRUE(lut.m_built);
    std::vector<int> perSample(16, 0);
    bool found = false;
    for (long i = 0; i < lut.m_count; ++i) {
        const RadialGriddingLUTEntry& e = lut.m_entries[i];
        ASSERT_GE(e.gridIdx, 0);
        ASSERT_LT(e.gridIdx, 64);
        ASSERT_LE(++perSample[e.sampleIdx], 64); // the block holds 64 per sample
        // Sample 4 of spoke 0 lies at row 4, column 3.5: cell (4, 4) has
        // truncated distances 0 and 0, weight 1.
        if (e.sampleIdx == 4 && e.gridIdx == 4 * 8 + 4) {
            EXPECT_FLOAT_EQ(e.weight, 1.0f);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    lut.clearAll();
}

// ---------------------------------------------------------------------------
// Gridding and ungridding
// ---------------------------------------------------------------------------

// A hand-built table of given entries, as if a builder had made it.
struct HandTable {
    // Allocates room with alloc(1, n), copies the entries verbatim and marks the table built, so
    // the apply routines can run on known weights. The destructor releases the table with
    // clearAll.
    RadialGriddingLUT lut;
    explicit HandTable(const std::vector<RadialGriddingLUTEntry>& e)
    {
        lut.alloc(1, (int)e.size());
        std::memcpy(lut.m_entries, e.data(), e.size() * sizeof(RadialGriddingLUTEntry));
        lut.m_count = (long)e.size();
        lut.m_built = true;
    }
    ~HandTable() { lut.clearAll(); }
};

TEST(RadialGriddingApply, OneEntryTableInModesZeroAndOne)
{
    GriddingSettingsGuard guard;
    // One entry maps sample 5 to grid cell 7 with weight 2 and a fourth value 0.5. k is 256 x 402
    // and the grid is 4 x 4.
    HandTable t({{5, 7, 2.0f, 0.5f}});
    OwnedData k(256, 402), g(4, 4);
    const std::complex<float> k5(1.5f, -2.0f), g7(0.25f, 3.0f);
    k.d.m_data[5] = k5;

    struct Case {
        int mode;
        bool useDcf;
        std::complex<float> grid7; // expected grid[7]
        std::complex<float> k5;    // expected ungridded k[5]
    };
    // h is the scale the mode 1 dcf case is expected to apply: 128 (π/2) / 402 for this 256 x 402
    // k buffer.
    const float h = (float)(128 * (kPi / 2) / 402);
    // In gridding, mode 0 with dcf leaves k5 unscaled and without dcf multiplies it by the weight
    // 2. In ungridding, mode 0 applies the weight 2 and mode 1 applies the weight times 0.5.
    const Case cases[] = {
        {0, true, k5 * 1.0f, 2.0f * g7},
        {0, false, k5 * 2.0f, 2.0f * g7},
        {1, true, k5 * 1.0f * h, 2.0f * 0.5f * g7},
        {1, false, k5 * 2.0f, 2.0f * 0.5f * g7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.useDcf ? " dcf" : ""));
        RadialGridding2D::m_dcfMode = c.mode;
        // The grid is preset to 9, so zeros in every other cell show that gridding overwrites the
        // whole output, not only cell 7.
        g.d.preset(9.0f, 9.0f);
        RadialGridding2D::performGridding_LUT(t.lut, &k.d, &g.d, c.useDcf);
        for (int i = 0; i < 16; ++i) {
            if (i == 7) {
                EXPECT_NEAR(g.d.m_data[i].real(), c.grid7.real(), 1e-5);
                EXPECT_NEAR(g.d.m_data[i].imag(), c.grid7.imag(), 1e-5);
            } else {
                EXPECT_EQ(g.d.m_data[i], std::complex<float>(0.0f, 0.0f)) << i;
            }
        }
        g.d.preset(0.0f, 0.0f);
        g.d.m_data[7] = g7;
        // k is preset to 9, so zeros at samples 4 and 6 show that ungridding clears its output
        // rather than adding to it.
        k.d.preset(9.0f, 9.0f);
        RadialGridding2D::performUngridding_LUT(t.lut, &g.d, &k.d);
        EXPECT_EQ(k.d.m_data[5], c.k5);
        EXPECT_EQ(k.d.m_data[4], std::complex<float>(0.0f, 0.0f));
        EXPECT_EQ(k.d.m_data[6], std::complex<float>(0.0f, 0.0f));
        // Restores the single input sample for the next case.
        k.d.preset(0.0f, 0.0f);
        k.d.m_data[5] = k5;
    }
}

TEST(RadialGriddingApply, EntriesAccumulate)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::m_dcfMode = 0;
    // Entries are (sample 0 to cell 3, w 1), (1 to 3, w 2) and (1 to 2, w 4). Gridding k = (1, 10)
    // gives cell 3 = 1 + 20 = 21 and cell 2 = 40. Ungridding cells (1, 100) gives k0 = 100 and k1
    // = 2·100 + 4·1 = 204.
    HandTable t({{0, 3, 1.0f, 1.0f}, {1, 3, 2.0f, 1.0f}, {1, 2, 4.0f, 1.0f}});
    OwnedData k(2, 1), g(2, 2);
    k.d.m_data[0] = 1.0f;
    k.d.m_data[1] = 10.0f;
    RadialGridding2D::performGridding_LUT(t.lut, &k.d, &g.d, false);
    EXPECT_EQ(g.d.m_data[3], std::complex<float>(21.0f, 0.0f));
    EXPECT_EQ(g.d.m_data[2], std::complex<float>(40.0f, 0.0f));
    g.d.m_data[2] = 1.0f;
    g.d.m_data[3] = 100.0f;
    RadialGridding2D::performUngridding_LUT(t.lut, &g.d, &k.d);
    EXPECT_EQ(k.d.m_data[0], std::complex<float>(100.0f, 0.0f));
    EXPECT_EQ(k.d.m_data[1], std::complex<float>(204.0f, 0.0f));
}

TEST(RadialGriddingApply, GriddingIsTheTransposeOfUngridding)
{
    GriddingSettingsGuard guard;
    // Mode 0 with dcf off makes both directions use the plain weights, so they must be exact
    // adjoints.
    RadialGridding2D::m_dcfMode = 0;
    RadialGridding2D::setShiftCorrection(0.4f, -0.3f);
    struct Case {
        int nRead;
        float gridOS;
        int spokes;
    };
    // The readout counts make nRead x gridOS even and whole (64), odd (45) and not whole (37.5).
    for (const Case& c : {Case{32, 2.0f, 11}, Case{30, 1.5f, 7}, Case{25, 1.5f, 5}}) {
        SCOPED_TRACE(c.nRead);
        RadialGridding2D::setOSFactors(c.gridOS, 1.0f);
        const int G = RadialGridding2D::gridSize(c.nRead);
        const std::vector<float> a = goldenAngles(c.spokes);
        RadialGriddingLUT lut;
        RadialGridding2D::computeGriddingLUT_KB(lut, c.nRead, c.spokes, const_cast<float*>(a.data()), false, nullptr);
        OwnedData k(c.nRead, c.spokes), g(G, G), gk(G, G), ug(c.nRead, c.spokes);
        k.randomise(1);
        g.randomise(2);
        RadialGridding2D::performGridding_LUT(lut, &k.d, &gk.d, false);
        RadialGridding2D::performUngridding_LUT(lut, &g.d, &ug.d);
        // <ungrid(g), k> must equal <g, grid(k)> up to float rounding, measured by
        // adjointMismatch.
        const std::complex<double> lhs = innerProduct(ug.d.m_data, k.d.m_data, k.size());
        const std::complex<double> rhs = innerProduct(g.d.m_data, gk.d.m_data, g.size());
        EXPECT_LT(adjointMismatch(lhs, rhs), 1e-5) << lhs << " vs " << rhs;
        lut.clearAll();
    }
}

// ---------------------------------------------------------------------------
// Multi-frame builder
// ---------------------------------------------------------------------------

struct FrameSet {
    std::vector<std::vector<float>> angles;
    std::vector<int> spokes;
    std::vector<float*> ptrs;
    // Frame f's angles continue the sequence where frame f-1 stopped, so no two frames share an
    // angle index. ptrs is filled only after angles is complete.
    explicit FrameSet(const std::vector<int>& counts)
    {
        int first = 0;
        for (int n : counts) {
            angles.push_back(goldenAngles(n, first));
            spokes.push_back(n);
            first += n;
        }
        for (auto& a : angles)
            ptrs.push_back(a.data());
    }
};

bool sameTables(const RadialGriddingMultiLUT& a, const RadialGriddingMultiLUT& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t f = 0; f < a.size(); ++f) {
        // Counts and built flags are compared first, then the entries byte by byte, which catches
        // weights differing in their last bit.
        if (a[f].m_count != b[f].m_count || a[f].m_built != b[f].m_built)
            return false;
        if (a[f].m_count > 0 &&
            std::memcmp(a[f].m_entries, b[f].m_entries, a[f].m_count * sizeof(RadialGriddingLUTEntry)) != 0)
            return false;
    }
    return true;
}

TEST(RadialGriddingMultiLUTBuild, SameTablesWithOneThreadAndMany)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(1.5f, 1.0f);
    RadialGridding2D::setShiftCorrection(0.2f, 0.5f);
    for (int mode : {0, 1}) {
        for (int kwic : {0, 5}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " kwic " + std::to_string(kwic));
            RadialGridding2D::m_dcfMode = mode;
            // Frame sizes include an empty frame and odd sizes (13, 3, 9) among many 8s.
            FrameSet fs({8, 13, 0, 8, 5, 8, 8, 8, 8, 8, 8, 8, 3, 8, 8, 8, 8, 8, 8, 9});
            RadialGriddingMultiLUT many, one;
            testing::internal::CaptureStdout();
            RadialGridding2D::computeGriddingLUT_KB(many, 16, fs.spokes, fs.ptrs, false, kwic);
            // A nested region gets a team of one thread whatever it asks for:
            // every frame must still be built.
            const int levels = omp_get_max_active_levels();
            // Limiting active levels to 1 inside a 2-thread region makes any parallel region the
            // builder opens run on one thread. The previous limit is restored right after.
            omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
            {
#pragma omp single
                RadialGridding2D::computeGriddingLUT_KB(one, 16, fs.spokes, fs.ptrs, false, kwic);
            }
            omp_set_max_active_levels(levels);
            testing::internal::GetCapturedStdout();
            // Every frame must be built, and a table must be empty exactly when its frame has no
            // spokes.
            for (size_t f = 0; f < one.size(); ++f) {
                EXPECT_TRUE(one[f].m_built) << f;
                EXPECT_EQ(one[f].m_count == 0, fs.spokes[f] == 0) << f;
            }
            // The thread count must not change any table, byte for byte.
            EXPECT_TRUE(sameTables(many, one));
        }
    }
}

TEST(RadialGriddingMultiLUTBuild, EmptyFrameZeroesOutputSilently)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    RadialGridding2D::m_dcfMode = 0;
    // Three frames, the middle one empty.
    FrameSet fs({3, 0, 2});
    RadialGriddingMultiLUT luts;
    testing::internal::CaptureStdout();
    RadialGridding2D::computeGriddingLUT_KB(luts, 8, fs.spokes, fs.ptrs, false, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(luts.size(), 3u);
    EXPECT_TRUE(luts[1].m_built);
    EXPECT_EQ(luts[1].m_count, 0);

    OwnedData k(8, 3), g(16, 16);
    k.d.preset(1.0f, 1.0f);
    g.d.preset(7.0f, 7.0f);
    testing::internal::CaptureStderr();
    // Called with 1 as the fourth argument, both calls must overwrite the presets 7 and 1 with all
    // zeros and write nothing to stderr.
    RadialGridding2D::performGridding_LUT_MultiT(luts, &k.d, &g.d, 1, true);
    RadialGridding2D::performUngridding_LUT_MultiT(luts, &g.d, &k.d, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (size_t i = 0; i < g.size(); ++i)
        ASSERT_EQ(g.d.m_data[i], std::complex<float>(0.0f, 0.0f));
    for (size_t i = 0; i < k.size(); ++i)
        ASSERT_EQ(k.d.m_data[i], std::complex<float>(0.0f, 0.0f));

    // A table that was never built warns, and still leaves no stale samples.
    RadialGriddingLUT never;
    g.d.preset(7.0f, 7.0f);
    testing::internal::CaptureStderr();
    RadialGridding2D::performGridding_LUT(never, &k.d, &g.d, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RadialGridding2D::performGridding_LUT: Warning: Gridding LUT empty!\n");
    EXPECT_EQ(g.d.m_data[0], std::complex<float>(0.0f, 0.0f));
    k.d.preset(7.0f, 7.0f);
    testing::internal::CaptureStderr();
    RadialGridding2D::performUngridding_LUT(never, &g.d, &k.d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RadialGridding2D::performUngridding_LUT: Warning: Gridding LUT empty!\n");
    EXPECT_EQ(k.d.m_data[0], std::complex<float>(0.0f, 0.0f));
}

TEST(RadialGriddingMultiLUTBuild, FullApertureKwicTableIsTheKaiserBesselTableAlsoOnARaisedGrid)
{
    // With the aperture equal to the spoke count every sample is kept and
    // the KWIC table must address the same cells with the same weights as
    // the Kaiser-Bessel table, also where 1.5 x nRead is odd (30 -> grid 46)
    // or not whole (31 -> 46.5 -> grid 48, centre 24).
    GriddingSettingsGuard guard;
    // Oversampling 1.5 and non-zero delays make the comparison cover off-cell samples.
    RadialGridding2D::setOSFactors(1.5f, 1.0f);
    RadialGridding2D::setShiftCorrection(0.3f, -0.2f);
    RadialGridding2D::m_dcfMode = 0;
    for (int nRead : {32, 30, 31}) {
        SCOPED_TRACE(nRead);
        std::vector<float> a = goldenAngles(7);
        RadialGriddingLUT kb, kwic;
        RadialGridding2D::computeGriddingLUT_KB(kb, nRead, 7, a.data(), false, nullptr);
        // An aperture of 7 equals the 7 spokes. The tables must agree entry by entry, in the same
        // order, to exact float equality.
        RadialGridding2D::computeGriddingLUT_GAKWIC(kwic, nRead, 7, a.data(), 7, false);
        ASSERT_EQ(kwic.m_count, kb.m_count);
        for (long i = 0; i < kb.m_count; ++i) {
            ASSERT_EQ(kwic.m_entries[i].sampleIdx, kb.m_entries[i].sampleIdx) << i;
            ASSERT_EQ(kwic.m_entries[i].gridIdx, kb.m_entries[i].gridIdx) << i;
            ASSERT_EQ(kwic.m_entries[i].weight, kb.m_entries[i].weight) << i;
        }
    }
}

TEST(RadialGriddingMultiLUTBuild, BadAnglesLeaveTheTableUnbuilt)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    std::vector<float> a = goldenAngles(4);
    // A NaN at spoke 2 must be refused by the table builder as well.
    a[2] = NAN;
    RadialGriddingLUT lut;
    testing::internal::CaptureStderr();
    RadialGridding2D::computeGriddingLUT_KB(lut, 8, 4, a.data(), false, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("spoke 2"), std::string::npos);
    // The refusal leaves the table unbuilt with no entry block.
    EXPECT_FALSE(lut.m_built);
    EXPECT_EQ(lut.m_entries, nullptr);
}

// Allocation hook that fails every request.
void* failingAlloc(unsigned long) { return nullptr; }

TEST(RadialGriddingLUTBuild, FailedAllocationIsReportedAndNotWrittenThrough)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    if (numa_available() >= 0) {
        // The NUMA allocator cannot be made to fail with a small block; ask
        // for far more than any machine has (size computed in 64 bits).
        MallocProxy::AllocFunction prev = MallocProxy::setAllocFunction(failingAlloc);
        RadialGriddingLUT huge;
        testing::internal::CaptureStderr();
        const bool ok = huge.alloc(6, 2000000000);
        const std::string err = testing::internal::GetCapturedStderr();
        MallocProxy::setAllocFunction(prev);
        // If the allocator accepted the huge request, the failure path cannot be reached here, so
        // the block is released and the test is skipped.
        if (ok) {
            huge.clearAll();
            GTEST_SKIP() << "the NUMA allocator reserved 1.5 TB lazily; allocation failure not reachable here";
        }
        // rfind at position 0 checks that stderr starts with the critical error text.
        EXPECT_EQ(err.rfind("Critical Error: Failed to allocate ", 0), 0u) << err;
        EXPECT_NE(err.find(" MB for gridding LUT!"), std::string::npos) << err;
        EXPECT_EQ(huge.m_entries, nullptr);
        return;
    }
    // Without NUMA the hook alone makes the builder's allocation fail. It is restored right after
    // the call so later code allocates through the previous function.
    MallocProxy::AllocFunction prev = MallocProxy::setAllocFunction(failingAlloc);
    const std::vector<float> a = goldenAngles(3);
    RadialGriddingLUT lut;
    testing::internal::CaptureStderr();
    RadialGridding2D::computeGriddingLUT_KB(lut, 8, 3, const_cast<float*>(a.data()), false, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    MallocProxy::setAllocFunction(prev);
    // The builder must report the failure on stderr and leave the table unbuilt with no entries.
    EXPECT_FALSE(lut.m_built);
    EXPECT_EQ(lut.m_entries, nullptr);
    EXPECT_FALSE(err.empty());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Roll-off map and the geometry convention (both need the FFT)
// ---------------------------------------------------------------------------

TEST(RadialGriddingRolloff, MapIsTheInverseCosineSumOfTheKernel)
{
    // The sampled kernel is non-zero on the 7 cells G/2-3 .. G/2+3, so its
    // centred discrete transform at cell q is (1/G) K(qx) K(qy) with
    // K(q) = sum_{d=-3..3} k(d) cos(2 pi d (q - G/2) / G).
    GriddingSettingsGuard guard;
    struct Case {
        int nRead;
        float gridOS, reconOS;
    };
    for (const Case& c : {Case{16, 2.0f, 1.0f}, Case{16, 1.5f, 1.0f}, Case{12, 1.0f, 1.0f}, Case{16, 2.0f, 1.5f}}) {
        SCOPED_TRACE(std::to_string(c.nRead) + " " + std::to_string(c.gridOS) + " " + std::to_string(c.reconOS));
        RadialGridding2D::setOSFactors(c.gridOS, c.reconOS);
        // n is the reconstructed image size, e.g. 24 for 16 samples with reconOS 1.5.
        const int G = RadialGridding2D::gridSize(c.nRead), n = (int)std::round(c.nRead * c.reconOS);
        // off is the first grid cell of the centred n-pixel crop. A 32-cell grid with n = 16 gives
        // off = 8, so pixel x maps to cell x + 8.
        const int off = (int)(G / 2.0 - n / 2.0);
        const double beta = 2.34 * 6;
        auto K = [&](int q) {
            double s = 0.0;
            for (int d = -3; d <= 3; ++d) {
                const double t = 2.0 * std::abs(d) / 6.0;
                s += (G / 6.0) * std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - t * t)) *
                     std::cos(2.0 * kPi * d * (q - G / 2.0) / G);
            }
            return s;
        };
        Data map;
        testing::internal::CaptureStdout();
        RadialGridding2D::computeRolloffMap_KB(map, c.nRead, false);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(map.getLen(Data::DIM_X), n);
        ASSERT_EQ(map.getLen(Data::DIM_Y), n);
        EXPECT_STREQ(map.getDescription(), "roll-off map");
        double worst = 0.0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // The expected map value is the reciprocal of nRead K(x+off) K(y+off) / G, with a
                // zero imaginary part.
                const double ref = 1.0 / (c.nRead * K(x + off) * K(y + off) / G);
                const std::complex<float> v = map.m_data[x + n * y];
                worst = std::max(worst, std::abs(v.real() / ref - 1.0));
                EXPECT_EQ(v.imag(), 0.0f);
            }
        EXPECT_LT(worst, 1e-5);
        MallocProxy::free_memory_default(map.m_data);
    }
}

TEST(RadialGriddingRolloff, AnalyticAndGaussianMapsFollowTheirClosedForms)
{
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    const int n = 9; // odd: the centre sample sits at x = 0
    const double beta = 2.34 * 6;
    Data kbft, gft, gfft;
    testing::internal::CaptureStdout();
    RadialGridding2D::computeRolloffMap_KBFT(kbft, n);
    testing::internal::GetCapturedStdout();
    RadialGridding2D::computeRolloffMap_GaussFT(gft, n);
    RadialGridding2D::computeRolloffMap_Gauss(gfft, n);

    // KBFT: gridOS / s(x_i) s(x_j), s(0) = sinh(beta) / beta.
    const double s0 = std::sinh(beta) / beta;
    // Index 4 + 9·4 is the centre pixel of the 9 x 9 map.
    EXPECT_NEAR(kbft.m_data[4 + n * 4].real() / (2.0 / (s0 * s0)), 1.0, 1e-5);
    EXPECT_STREQ(kbft.getDescription(), "roll-off map");
    // GaussFT: 1 / (e_i e_j), e_k = exp(-t_k^2 / 2), t_k = 0.7 (k / (n-1) - 1/2).
    for (int i : {0, 4, 8})
        for (int j : {0, 3, 8}) {
            // t runs from -0.35 at k = 0 to 0.35 at k = 8, so the corner (0, 0) expects exp(0.35²)
            // ≈ 1.130.
            const double ti = 0.7 * (i / 8.0 - 0.5), tj = 0.7 * (j / 8.0 - 0.5);
            EXPECT_NEAR(gft.m_data[j + n * i].real(), std::exp(0.5 * (ti * ti + tj * tj)), 1e-5);
        }
    // FFT-based Gaussian: 1 / (n Re(v)) with v the centred unitary 2-D DFT of
    // the separable Gaussian g_t = exp(-((t - n/2) / 0.7)^2 / 2), computed here
    // directly: v(qx, qy) = A(qx) A(qy) / n, A(q) = (-1)^q sum_t (-1)^t g_t e^{-2 pi i t q / n}.
    auto A = [&](int q) {
        std::complex<double> a = 0.0;
        for (int t = 0; t < n; ++t) {
            const double g = std::exp(-0.5 * std::pow((t - n / 2) / 0.7, 2));
            // The factor (-1)^(t+q) centres both the input and its spectrum. n/2 is the integer 4
            // here.
            a += ((t + q) % 2 ? -1.0 : 1.0) * g * std::polar(1.0, -2.0 * kPi * t * q / n);
        }
        return a;
    };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double v = (A(x) * A(y)).real() / n;
            EXPECT_NEAR(gfft.m_data[x + n * y].real() * (n * v), 1.0, 1e-4) << x << "," << y;
            EXPECT_EQ(gfft.m_data[x + n * y].imag(), 0.0f);
        }
    for (Data* d : {&kbft, &gft, &gfft})
        MallocProxy::free_memory_default(d->m_data);
}

TEST(RadialGriddingRolloff, UngriddingAPointSourceSpectrumGivesItsExponential)
{
    // The grid holds the uncentred spectrum of a unit pixel at (x0, y0) of an
    // N x N image padded to G x G (the multi-frame convention: k-space centre
    // at cell (0, 0)). Ungridding then gives, after roll-off and the factor N0,
    //   exp(+2 pi i ((x0 - xc) kx + (y0 - yc) ky)),
    //   kx = -(1/N0) r cos(theta), ky = +(1/N0) r sin(theta),
    //   r = readoutShift - N0/2 + j - (shiftX cos^2 + shiftY sin^2).
    GriddingSettingsGuard guard;
    RadialGridding2D::setOSFactors(2.0f, 1.0f);
    RadialGridding2D::setShiftCorrection(0.3f, -0.2f);
    RadialGridding2D::m_readoutShift = 0.5f;
    RadialGridding2D::m_dcfMode = 0;
    const int N0 = 32, G = 64, N = 32, spokes = 9;
    // off = (int)(64/2 - 32/2) = 16, so xc = 32 - 16 = 16, the image centre in padded coordinates.
    const double xc = G / 2 - (int)(G / 2.0 - N / 2.0);
    const std::vector<float> a = goldenAngles(spokes);
    RadialGriddingLUT lut;
    RadialGridding2D::computeGriddingLUT_KB(lut, N0, spokes, const_cast<float*>(a.data()), false, nullptr);
    Data roll;
    testing::internal::CaptureStdout();
    RadialGridding2D::computeRolloffMap_KB(roll, N0, false);
    testing::internal::GetCapturedStdout();

    // Centre, interior and edge pixels, including the corner (0, 0) and the last column x = 31.
    const int pixels[][2] = {{16, 16}, {20, 9}, {0, 0}, {31, 5}, {3, 28}};
    for (const auto& px : pixels) {
        const int x0 = px[0], y0 = px[1];
        OwnedData g(G, G), k(N0, spokes);
        for (int row = 0; row < G; ++row)
            for (int col = 0; col < G; ++col) {
                // fx and fy are signed frequencies with 0 at cell 0: cells 0..31 map to 0..31 and
                // cells 32..63 to -32..-1.
                const int fy = row < G / 2 ? row : row - G, fx = col < G / 2 ? col : col - G;
                const double ph = 2.0 * kPi * (fx * (x0 - xc) + fy * (y0 - xc)) / G;
                g.d.m_data[col + G * row] = std::complex<float>((float)(std::cos(ph) / G), (float)(std::sin(ph) / G));
            }
        RadialGridding2D::performUngridding_LUT(lut, &g.d, &k.d);
        // The roll-off value at the pixel's own position in the N x N map.
        const double r0 = roll.m_data[x0 + N * y0].real();
        double worst = 0.0;
        for (int i = 0; i < spokes; ++i) {
            const double th = a[i];
            // Radial delay for angle th, 0.3 cos² - 0.2 sin², from the shifts set above.
            const double d = 0.3 * std::cos(th) * std::cos(th) - 0.2 * std::sin(th) * std::sin(th);
            for (int j = 0; j < N0; ++j) {
                const double r = 0.5 - N0 / 2.0 + j - d;
                const double kx = -r * std::cos(th) / N0, ky = r * std::sin(th) / N0;
                const double ph = 2.0 * kPi * ((x0 - xc) * kx + (y0 - xc) * ky);
                const std::complex<double> ref(std::cos(ph), std::sin(ph));
                // Scaling by N0 and the roll-off value should turn each sample into the
                // unit-modulus exponential; 5e-4 bounds the worst absolute deviation.
                const std::complex<double> got = std::complex<double>(k.d.m_data[j + N0 * i]) * (N0 * r0);
                worst = std::max(worst, std::abs(got - ref));
            }
        }
        EXPECT_LT(worst, 5e-4) << "pixel " << x0 << "," << y0;
    }
    lut.clearAll();
    MallocProxy::free_memory_default(roll.m_data);
}

} // namespace
