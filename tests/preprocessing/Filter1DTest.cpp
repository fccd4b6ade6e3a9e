/*
 * Tests Filter1D. computeFilterTukey fills a window vector of a given length from exactly two
 * parameters, the window length and the taper. applyFilter multiplies the current channel of the
 * current partition, or of every partition, by that window along x. Invalid parameters or an
 * unknown type make applyFilter fail with an exact stderr message and leave the data unchanged.
 */
#include "preprocessing/Filter1D.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace calibtest;

TEST(Filter1D, TukeyWindowOf256In512Samples)
{
    std::vector<float> w;
    // Parameters {256, 4}: a 256-sample window centred in 512 samples, with 4-sample tapers.
    ASSERT_TRUE(Filter1D::computeFilterTukey(w, 512, {256.0f, 4.0f}));
    ASSERT_EQ(w.size(), 512u);
    const float rise[4] = {0.09622f, 0.34784f, 0.65802f, 0.90739f};
    // The expected samples are zero through 128, a rise at 129..132, ones at 133..378, the
    // mirrored fall at 379..382, and zeros again from 384.
    for (int i = 0; i <= 128; ++i)
        EXPECT_EQ(w[i], 0.0f) << i;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(w[129 + i], rise[i], 1e-5) << 129 + i;
        EXPECT_NEAR(w[382 - i], rise[i], 1e-5) << 382 - i;
    }
    for (int i = 133; i <= 378; ++i)
        EXPECT_EQ(w[i], 1.0f) << i;
    // Sample 383 sits at the formula's zero, so only a rounding residue below 1e-11 is allowed
    // rather than exact 0.
    EXPECT_LT(std::fabs(w[383]), 1e-11f);
    for (int i = 384; i < 512; ++i)
        EXPECT_EQ(w[i], 0.0f) << i;
}

TEST(Filter1D, OddWindowKeepsItsLastSample)
{
    struct Case
    {
        long L0;
        std::vector<float> params;
        std::vector<float> expected;
    };
    const Case cases[] = {
        // The last sample inside the odd window (e = a - 0.5) takes the falling
        // formula's value beyond its zero.
        {10, {5.0f, 1.0f}, {0, 0, 0, 0.2222f, 0.9904f, 0.9904f, 0.2222f, 0.2222f, 0, 0}},
        // Overlapping flanks (alpha > 1): the rising formula wins.
        {6, {4.0f, 2.0f}, {0, 0, 0.4132f, 0.9698f, 0, 0}},
        // A window as long as the line: flanks of one sample.
        {8, {8.0f, 0.0f}, {0, 1, 1, 1, 1, 1, 1, 0}},
    };
    for (const Case& k : cases) {
        std::vector<float> w;
        ASSERT_TRUE(Filter1D::computeFilterTukey(w, k.L0, k.params));
        ASSERT_EQ(w.size(), k.expected.size());
        for (size_t i = 0; i < w.size(); ++i)
            EXPECT_NEAR(w[i], k.expected[i], 1e-4) << "L0 " << k.L0 << " sample " << i;
    }
}

TEST(Filter1D, AppliesToCurrentChannelInSelectedPartitions)
{
    for (bool all : {false, true}) {
        // 8 x 3 samples, 2 channels and 3 partitions, with channel 1 and partition 1 selected
        // before the call.
        Owned d(8, 3, 2, 3);
        d.d.preset(2.0f, -1.0f);
        d.d.setCha(1);
        d.d.setPar(1);
        std::vector<float> w;
        // The reference window is computed with the same parameters applyFilter receives.
        Filter1D::computeFilterTukey(w, 8, {6.0f, 1.0f});
        ASSERT_TRUE(Filter1D::applyFilter(d.d, Filter1D::FILTER_TUKEY, {6.0f, 1.0f}, all));
        EXPECT_EQ(d.d.m_cha, 1);
        EXPECT_EQ(d.d.m_par, 1);
        // The current channel, partition and slice pointer must point at (1, 1) after the call.
        EXPECT_EQ(d.d.m_slice, d.d.data(1, 1));
        for (long p = 0; p < 3; ++p)
            for (long c = 0; c < 2; ++c)
                for (long y = 0; y < 3; ++y)
                    for (long x = 0; x < 8; ++x) {
                        const bool filtered = c == 1 && (all || p == 1);
                        // The window is real, so both the real and imaginary parts are scaled by
                        // the same w[x].
                        const cf expected = filtered ? cf(2.0f * w[x], -1.0f * w[x]) : cf(2.0f, -1.0f);
                        ASSERT_EQ(d.at(x, y, c, p), expected) << all << " " << x << y << c << p;
                    }
    }
}

TEST(Filter1D, UndefinedWindowsAreRefused)
{
    struct Case
    {
        const char* name;
        int type;
        std::vector<float> params;
        const char* err;
    };
    // Type 1 reaches the Tukey parameter checks, and each case expects its exact stderr line. A
    // zero length or a negative taper is refused, as are one or three parameters.
    const Case cases[] = {
        {"one parameter", 1, {256.0f}, "Filter1D::computeFilterTukey(): invalid number of parameters\n"},
        {"three parameters", 1, {256.0f, 4.0f, 1.0f}, "Filter1D::computeFilterTukey(): invalid number of parameters\n"},
        {"type 0", 0, {256.0f, 4.0f}, "Filter1D::applyFilter: unknown filter type 0 - data left unchanged\n"},
        {"type 2", 2, {256.0f, 4.0f}, "Filter1D::applyFilter: unknown filter type 2 - data left unchanged\n"},
        {"zero length", 1, {0.0f, 4.0f}, "Filter1D::computeFilterTukey(): invalid parameters (length 0, taper 4)\n"},
        {"no taper", 1, {16.0f, -1.0f}, "Filter1D::computeFilterTukey(): invalid parameters (length 16, taper -1)\n"},
    };
    for (const Case& k : cases) {
        Owned d(16, 2, 1, 2);
        d.d.preset(1.0f, 1.0f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Filter1D::applyFilter(d.d, static_cast<Filter1D::FILTER_1D>(k.type), k.params, true)) << k.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err) << k.name;
        // A refusal must leave every sample at its preset value of 1 + 1i, in both partitions.
        for (long i = 0; i < d.size(); ++i)
            ASSERT_EQ(d.d.m_data[i], cf(1.0f, 1.0f)) << k.name;
    }
}
