/*
 * Checks the angle tables that RadialTrajectory::computeAngles writes for each radial ordering
 * against closed forms computed in double. A helper fills a float array with a sentinel, calls the
 * routine with its stdout captured and returns the array, so every test can spot positions the
 * routine left unwritten. Cases cover golden-angle reduction, alternating and interleaved
 * orderings, bit-reversed interleave starts, tails that the interleave or block pattern cannot
 * reach, the odd-count warning of the block ordering, sorted variants and inputs that must write
 * nothing.
 */
#include "nufft/RadialTrajectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// kGolden is pi times (sqrt 5 - 1)/2, about 1.9416 rad, so four steps (about 7.766) pass 2 pi and
// must be reduced.
const double kPi = 3.141592653589793;
const double kGolden = kPi * (std::sqrt(5.0) - 1.0) / 2.0;
// Sentinel stored before each call; a position still equal to it afterwards was never written.
const float kGarbage = -1234.5f;

std::vector<float> angles(RADIAL_TRAJECTORY_2D type, int n)
{
    // At least one element, so data() points at storage even for n = 0 and the empty-array test
    // can read a[0].
    std::vector<float> a(n > 0 ? n : 1, kGarbage);
    // Output is captured only to keep the test log quiet; its text is discarded.
    testing::internal::CaptureStdout();
    RadialTrajectory::computeAngles(a.data(), n, type);
    testing::internal::GetCapturedStdout();
    return a;
}

struct OrderingCase {
    const char* name;
    RADIAL_TRAJECTORY_2D type;
    int n;
    std::vector<double> expected; // closed form in double; compared as float
};

TEST(RadialTrajectory, OrderingsMatchClosedForms)
{
    const double g = kGolden;
    // For n = 16 there are 8 interleaves of 2 spokes, so the second spoke of an interleave sits
    // pi/2 after the first; in the alternating variant the odd interleaves are also shifted by pi.
    const double step2 = kPi / 2; // n = 16, eight interleaves of 2
    // The golden case wraps its fifth value: 4g is about 7.766, so 4g - 2 pi is about 1.483; the
    // half-step case visits 0 and pi before the midpoints pi/2 and 3 pi/2.
    const std::vector<OrderingCase> cases = {
        {"golden n=5", RT2D_GOLDEN, 5, {0, g, 2 * g, 3 * g, 4 * g - 2 * kPi}},
        {"golden alt n=2", RT2D_GOLDEN_ALT, 2, {0, g + kPi}},
        {"interleaved8 alt n=16", RT2D_INTERLEAVED8_ALT, 16,
         {0, step2, kPi / 16 + kPi, kPi / 16 + step2 + kPi, kPi / 8, kPi / 8 + step2, 3 * kPi / 16 + kPi,
          3 * kPi / 16 + step2 + kPi, kPi / 4, kPi / 4 + step2, 5 * kPi / 16 + kPi, 5 * kPi / 16 + step2 + kPi,
          3 * kPi / 8, 3 * kPi / 8 + step2, 7 * kPi / 16 + kPi, 7 * kPi / 16 + step2 + kPi}},
        {"interleaved8 n=8", RT2D_INTERLEAVED8, 8,
         {0, kPi / 8, kPi / 4, 3 * kPi / 8, kPi / 2, 5 * kPi / 8, 3 * kPi / 4, 7 * kPi / 8}},
        {"linear n=4", RT2D_LINEAR, 4, {0, kPi / 4, kPi / 2, 3 * kPi / 4}},
        {"halfstep n=4", RT2D_HALFSTEP_2PI, 4, {0, kPi, kPi / 2, 3 * kPi / 2}},
    };
    for (const OrderingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> a = angles(c.type, c.n);
        // Guards against a case whose expected list disagrees with its n, which would otherwise
        // read past either vector.
        ASSERT_EQ((int)c.expected.size(), c.n);
        for (int i = 0; i < c.n; ++i)
            EXPECT_FLOAT_EQ(a[i], (float)c.expected[i]) << "position " << i;
    }
}

TEST(RadialTrajectory, GoldenAngleIsReducedAndStoredAsFloat)
{
    // Large n: every value is k*g reduced into [0, 2 pi], rounded once to float.
    const int n = 1000;
    const std::vector<float> a = angles(RT2D_GOLDEN, n);
    for (int k = 0; k < n; ++k) {
        // fmod in double gives the reduced reference; 2e-6 allows for rounding values up to 2 pi
        // to float.
        const double exact = std::fmod(k * kGolden, 2 * kPi);
        EXPECT_NEAR(a[k], exact, 2e-6) << k;
        EXPECT_GE(a[k], 0.0f);
        EXPECT_LE(a[k], (float)(2 * kPi));
    }
}

TEST(RadialTrajectory, SinglePrecisionAlternatingLinear)
{
    const std::vector<float> a = angles(RT2D_LINEAR_ALT, 4);
    const float s = (float)(kPi / 4);
    EXPECT_EQ(a[0], 0.0f);
    // The odd spokes add pi as the float 3.1415927f, so exact equality holds only if the sum is
    // formed in single precision.
    EXPECT_EQ(a[1], s + 3.1415927f);
    EXPECT_EQ(a[2], 2.0f * s);
    EXPECT_EQ(a[3], 3.0f * s + 3.1415927f);
}

TEST(RadialTrajectory, BitReversedInterleaves)
{
    const std::vector<float> a = angles(RT2D_INTERLEAVED16_BITREV, 32);
    // m = 2, step pi/2: interleave j starts at rev(j)/16 * pi/2.
    const int rev[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int j = 0; j < 16; ++j) {
        // With rev[1] = 8, interleave 1 starts at 8/16 * pi/2 = pi/4, which the last check
        // restates.
        EXPECT_FLOAT_EQ(a[2 * j], (float)(rev[j] * 0.0625 * kPi / 2)) << j;
        EXPECT_FLOAT_EQ(a[2 * j + 1], (float)(kPi / 2 + rev[j] * 0.0625 * kPi / 2)) << j;
    }
    EXPECT_FLOAT_EQ(a[2], (float)(kPi / 4));
}

TEST(RadialTrajectory, UnreachedPositionsGetTheLinearOrdering)
{
    // n not a multiple of the interleave or block count: no position may keep
    // whatever the array held before.
    struct Tail {
        RADIAL_TRAJECTORY_2D type;
        int n;
        // First position past the last full interleave or block; from there on the expected angle
        // is i * pi / n.
        int firstTail;
    };
    // Example: interleaved8 with n = 13 fills one spoke per interleave, positions 0 to 7, leaving
    // 8 to 12; bit-reversed with n = 7 fills no full interleave, so all seven positions are tail.
    const Tail tails[] = {{RT2D_INTERLEAVED8_ALT, 20, 16}, {RT2D_INTERLEAVED8, 13, 8},
                          {RT2D_INTERLEAVED16_BITREV, 40, 32}, {RT2D_INTERLEAVED16_BITREV, 7, 0},
                          {RT2D_LIVEVIEW, 22, 20}, {RT2D_INTERLEAVED8_ALT, 3, 0}};
    for (const Tail& t : tails) {
        SCOPED_TRACE(std::to_string(t.type) + " n=" + std::to_string(t.n));
        const std::vector<float> a = angles(t.type, t.n);
        for (int i = 0; i < t.n; ++i)
            EXPECT_NE(a[i], kGarbage) << i;
        for (int i = t.firstTail; i < t.n; ++i)
            EXPECT_FLOAT_EQ(a[i], (float)(i * kPi / t.n)) << i;
    }
}

TEST(RadialTrajectory, BlockOrderingWarnsOnOddCount)
{
    testing::internal::CaptureStderr();
    const std::vector<float> a = angles(RT2D_LIVEVIEW, 21);
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning must appear on stderr, yet the angles are still computed.
    EXPECT_NE(err.find("expecting even number of nAngles for LiveView data."), std::string::npos);
    // e = 4, h = 2, step = pi/21, g = 10 step: block 0 starts at 0 and at 5 step + pi.
    const double step = kPi / 21;
    // With h = 2 the two spokes of a half are 10 steps apart; position 20, after five blocks of
    // four, is tail.
    const float gstep = (float)(10 * step);
    EXPECT_FLOAT_EQ(a[0], 0.0f);
    EXPECT_FLOAT_EQ(a[1], gstep);
    EXPECT_FLOAT_EQ(a[2], (float)(5 * step + kPi));
    // block 1 (odd): first half at (1 + 5) step, second half at step + pi.
    EXPECT_FLOAT_EQ(a[4], (float)(6 * step));
    EXPECT_FLOAT_EQ(a[6], (float)(step + kPi));
    EXPECT_FLOAT_EQ(a[20], (float)(20 * kPi / 21));
}

TEST(RadialTrajectory, SortedOrderingsAscendAndCollapseDuplicates)
{
    const std::vector<float> golden = angles(RT2D_GOLDEN, 50);
    const std::vector<float> sorted = angles(RT2D_GOLDEN_SORTED, 50);
    std::vector<float> ref = golden;
    std::sort(ref.begin(), ref.end());
    // Sorting must be the only difference: the same float values as the golden ordering,
    // ascending.
    EXPECT_EQ(sorted, ref);

    // Interleaved with n = 16 has 16 distinct values: sorted ascending.
    const std::vector<float> s8 = angles(RT2D_INTERLEAVED8_ALT_SORTED, 16);
    // Strict ascent also proves the 16 values are distinct.
    for (int i = 1; i < 16; ++i)
        EXPECT_LT(s8[i - 1], s8[i]);
}

TEST(RadialTrajectory, UnknownTypeAndEmptyArrayWriteNothing)
{
    // An enum value outside the handled orderings: no position may change.
    const std::vector<float> a = angles((RADIAL_TRAJECTORY_2D)11, 4);
    for (float v : a)
        EXPECT_EQ(v, kGarbage);
    // n = 0 with a one-element buffer: the routine must not write even position 0.
    const std::vector<float> b = angles(RT2D_LINEAR_ALT, 0);
    EXPECT_EQ(b[0], kGarbage);
}

} // namespace
