/*
 * Tests CoilSenseACCIntACC coil-sensitivity estimation on the calibtest phantom. fillKspace
 * Fourier-transforms coil-weighted object images channel by channel. estimate sets a 2 x 2 patch
 * and a square reference block, then calls init and estimateProfile, which overwrite the buffer
 * with maps. checkMaps compares every pixel's channel vector with the true coils. Further tests
 * cover the output-partition view, kernel weights and node positions, clamped or empty reference
 * blocks, and the two alternative normalisations; every run follows setPatchSizeColLin,
 * setRefColLin, init, then estimateProfile.
 */
#include "preprocessing/CoilSenseIntACC.h"

#include "core/FourierWrapper.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace calibtest;

namespace
{
// Multi-channel centred k-space of coil-weighted images, one partition.
void fillKspace(Owned& o, int nCha, bool constantCoils)
{
    // Each channel is filled as image data and transformed in place right after setCha(c) selects
    // it. The current channel is reset to 0 at the end.
    for (int c = 0; c < nCha; ++c) {
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) {
                // With constantCoils every coil is sampled at the grid centre, so each channel's
                // sensitivity is a single complex constant.
                const std::complex<double> s = constantCoils ? coil(c, nCha, kN / 2, kN / 2) : coil(c, nCha, x, y);
                o.at(x, y, c, 0) = cf(s * object(x, y));
            }
        o.d.setCha(c);
        FourierWrapper::fft2(o.d, o.d, true, true);
    }
    o.d.setCha(0);
}

// Input and output are the same Data, so the estimated maps replace the k-space in o. The captured
// stdout and stderr text is returned for message checks.
std::string estimate(Owned& o, int ref)
{
    CoilSenseACCIntACC sense;
    sense.setPatchSizeColLin(2, 2);
    sense.setRefColLin(ref, ref);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sense.init(&o.d, &o.d);
    EXPECT_TRUE(sense.estimateProfile());
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

// Per-pixel checks shared by the map tests: unit norm, real positive channel
// sum, and (inside radius rIn) |<map, truth>| close to 1.
void checkMaps(Owned& o, int nCha, bool constantCoils, double rIn, double minCorrelation)
{
    // worst keeps the smallest normalised correlation found inside radius rIn.
    double worst = 1.0;
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
            double norm = 0.0, truthNorm = 0.0;
            std::complex<double> sum = 0.0, corr = 0.0;
            for (int c = 0; c < nCha; ++c) {
                const std::complex<double> m(o.at(x, y, c, 0));
                const std::complex<double> t = constantCoils ? coil(c, nCha, kN / 2, kN / 2) : coil(c, nCha, x, y);
                norm += std::norm(m);
                truthNorm += std::norm(t);
                sum += m;
                corr += std::conj(m) * t;
            }
            // ASSERT in this void helper returns on the first failing pixel, so one bad pixel is
            // not reported thousands of times.
            ASSERT_NEAR(norm, 1.0, 1e-5) << x << "," << y;
            ASSERT_GT(sum.real(), 0.0);
            // The phase is fixed so that the channel sum is real and positive at every pixel.
            ASSERT_NEAR(sum.imag(), 0.0, 1e-5);
            const double dx = x - kN / 2, dy = y - kN / 2;
            if (dx * dx + dy * dy <= rIn * rIn)
                worst = std::min(worst, std::abs(corr) / std::sqrt(truthNorm));
        }
    EXPECT_GT(worst, minCorrelation);
}
} // namespace

TEST(CoilSenseACCIntACC, RecoversSmoothCoilMaps)
{
    for (int ref : {16, 24}) {
        SCOPED_TRACE(ref);
        const int C = 6;
        Owned k(kN, kN, C, 1);
        fillKspace(k, C, false);
        estimate(k, ref);
        // Radius 17 stays inside the object disk of radius 22, away from its edge and the empty
        // background.
        checkMaps(k, C, false, 17.0, 0.99);
    }
}

TEST(CoilSenseACCIntACC, NodePhasesDoNotCancelInTheInterpolation)
{
    // Spatially constant coils under an object with its own phase: every
    // low-resolution eigenvector is the same vector up to the solver's
    // arbitrary phase, and every full-resolution pixel must come out as that
    // vector, normalised and phase-fixed, not a partly cancelled mixture.
    const int C = 4;
    Owned k(kN, kN, C, 1);
    fillKspace(k, C, true);
    estimate(k, 12);
    // A radius of 1000 covers the whole 64 x 64 grid, so background pixels must match too.
    checkMaps(k, C, true, 1000.0, 1.0 - 1e-4);
}

TEST(CoilSenseACCIntACC, OneChannelGivesOnes)
{
    Owned k(kN, kN, 1, 1);
    fillKspace(k, 1, false);
    estimate(k, 16);
    // With one channel, unit norm plus a real positive sum leaves only the value 1 + 0i.
    for (long i = 0; i < k.size(); ++i) {
        ASSERT_NEAR(k.d.m_data[i].real(), 1.0f, 1e-5);
        ASSERT_NEAR(k.d.m_data[i].imag(), 0.0f, 1e-5);
    }
}

TEST(CoilSenseACCIntACC, WritesOnlyTheOutputsCurrentPartition)
{
    // The driver hands each partition as its own view; here the output is a
    // different partition of a larger buffer than the input.
    const int C = 3;
    Owned in(kN, kN, C, 1);
    fillKspace(in, C, false);
    // The output has 3 partitions preset to 5 + 5i, and setPar(1) selects the middle one.
    // Partitions 0 and 2 must come back untouched, and partition 1 must have unit norm at each
    // pixel.
    Owned out(kN, kN, C, 3);
    out.d.preset(5.0f, 5.0f);
    out.d.setPar(1);
    CoilSenseACCIntACC sense;
    sense.setPatchSizeColLin(2, 2);
    sense.setRefColLin(16, 16);
    testing::internal::CaptureStdout();
    sense.init(&in.d, &out.d);
    EXPECT_TRUE(sense.estimateProfile());
    testing::internal::GetCapturedStdout();
    for (int p : {0, 2})
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < kN * kN; ++i)
                ASSERT_EQ(out.at(i % kN, i / kN, c, p), cf(5.0f, 5.0f));
    for (int i = 0; i < kN * kN; ++i) {
        float q = 0.0f;
        for (int c = 0; c < C; ++c)
            q += std::norm(out.at(i % kN, i / kN, c, 1));
        ASSERT_NEAR(q, 1.0f, 1e-5);
    }
}

TEST(CoilSenseACCIntACC, KernelWeightsAndNodePositions)
{
    CoilSenseACCIntACC sense;
    ASSERT_EQ(sense.kernel().size(), 1u);
    // Weights follow exp(-2 (rc^2 + rl^2)), with r = offset / half-size and r = 1 where a
    // half-size is 0. For the default, both ratios are 1, giving exp(-4).
    EXPECT_FLOAT_EQ(sense.kernel()[0][0], std::exp(-4.0f)); // a zero half-size counts as ratio 1
    sense.setPatchSizeColLin(2, 2);
    ASSERT_EQ(sense.kernel().size(), 5u);
    EXPECT_FLOAT_EQ(sense.kernel()[2][2], 1.0f);
    EXPECT_FLOAT_EQ(sense.kernel()[0][0], std::exp(-4.0f));
    // For half-sizes (2, 2), index [3][2] is offset (1, 0), so 2 * (1/4) = 0.5; [4][1] is offset
    // (2, -1), so 2 * (1 + 1/4) = 2.5.
    EXPECT_FLOAT_EQ(sense.kernel()[3][2], std::exp(-0.5f));
    EXPECT_FLOAT_EQ(sense.kernel()[4][1], std::exp(-2.5f));
    sense.setPatchSizeColLin(1, 0);
    ASSERT_EQ(sense.kernel().size(), 3u);
    ASSERT_EQ(sense.kernel()[0].size(), 1u);
    // The outer index follows the first argument, of half-size 1. At [1][0] the outer offset is 0,
    // but the zero inner half-size still adds 2.
    EXPECT_FLOAT_EQ(sense.kernel()[1][0], std::exp(-2.0f));
    EXPECT_FLOAT_EQ(sense.kernel()[2][0], std::exp(-4.0f));

    const std::vector<long> X = CoilSenseACCIntACC::nodePositions(256, 24);
    // 24 intervals give 25 nodes, with the last node at the full length 256.
    ASSERT_EQ(X.size(), 25u);
    const long expected[] = {0, 11, 22};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(X[i], expected[i]);
    EXPECT_EQ(X[23], 246);
    EXPECT_EQ(X[24], 256);
}

TEST(CoilSenseACCIntACC, DegenerateInputsGiveFiniteMaps)
{
    struct Case
    {
        const char* name;
        int ref;
        bool zero;
        const char* message;
        int clamped;
    };
    // The reference size is clamped into [2, 64]. Zero k-space keeps size 16 but sets every
    // sensitivity to exactly zero.
    const Case cases[] = {
        {"reference 0", 0, false, "reference block 0 x 0 clamped to 2 x 2", 2},
        {"reference 1", 1, false, "reference block 1 x 1 clamped to 2 x 2", 2},
        {"reference beyond the grid", 500, false, "reference block 500 x 500 clamped to 64 x 64", 64},
        {"zero k-space", 16, true, "reference block has no energy - sensitivities set to zero", 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int C = 3;
        Owned d(kN, kN, C, 1);
        if (!k.zero)
            fillKspace(d, C, false);
        CoilSenseACCIntACC sense;
        sense.setPatchSizeColLin(2, 2);
        sense.setRefColLin(k.ref, k.ref);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sense.init(&d.d, &d.d);
        const bool ok = sense.estimateProfile();
        const std::string msg = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok);
        EXPECT_NE(msg.find(k.message), std::string::npos) << msg;
        // refCol reports the reference size after clamping.
        EXPECT_EQ(sense.refCol(), k.clamped);
        for (long i = 0; i < d.size(); ++i) {
            ASSERT_TRUE(std::isfinite(d.d.m_data[i].real()) && std::isfinite(d.d.m_data[i].imag())) << i;
            if (k.zero) {
                ASSERT_EQ(d.d.m_data[i], cf(0.0f, 0.0f));
            }
        }
    }
}

TEST(CoilSenseACCIntACC, AlternativeNormalisations)
{
    // normalizePerPixel2: largest magnitude in the patch-trimmed window
    // becomes 1; normalizePerPixel3: every value times (sum_c |S_c|)^2.
    const int C = 2;
    // An 8 x 6 grid with two channels holds x + y + c + i.
    Owned d(8, 6, C, 1);
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x)
                d.at(x, y, c, 0) = cf(float(x + y + c), 1.0f);
    d.at(0, 0, 1, 0) = cf(100.0f, 0.0f); // outside the window: ignored
    const std::vector<cf> before = d.copy();
    CoilSenseACCIntACC sense;
    sense.setPatchSizeColLin(1, 1);
    sense.setRefColLin(4, 4);
    testing::internal::CaptureStdout();
    sense.init(&d.d, &d.d);
    testing::internal::GetCapturedStdout();
    // Every value, including those outside the window, is divided by the largest magnitude inside
    // the window.
    sense.normalizePerPixel2();
    // Window columns 1 .. 6, lines 1 .. 4: the largest is |(6 + 4 + 1, 1)|.
    const float m = std::abs(cf(11.0f, 1.0f));
    for (long i = 0; i < d.size(); ++i)
        ASSERT_LT(std::abs(d.d.m_data[i] - before[i] / m), 1e-6f) << i;

    std::vector<cf> mid = d.copy();
    sense.normalizePerPixel3();
    // Each channel plane holds 8 * 6 = 48 samples, so channel c of pixel i is at c*48 + i. The
    // tolerance grows with the factor t^2.
    for (int i = 0; i < 48; ++i) {
        const float t = std::abs(mid[i]) + std::abs(mid[48 + i]);
        for (int c = 0; c < C; ++c)
            ASSERT_LT(std::abs(d.d.m_data[c * 48 + i] - mid[c * 48 + i] * (t * t)), 1e-4f * (1 + t * t)) << i;
    }
}
