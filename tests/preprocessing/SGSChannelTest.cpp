#include "core/MallocProxy.h"
#include "preprocessing/SGSHelper.h"

#include "CalibTestUtil.h"
#include "SGSTestUtil.h"

#include <gtest/gtest.h>

using namespace calibtest;
using namespace sgstest;

namespace
{
// Channel c of a signal: amplitude[c] sin(2 pi f t) plus small noise, n
// spokes over T seconds.
void fillBreathing(Owned& s, float f, float T, const std::vector<float>& amplitude, unsigned seed)
{
    const int n = static_cast<int>(s.d.getLen(Data::DIM_Y));
    std::mt19937 g(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t c = 0; c < amplitude.size(); ++c)
        for (int j = 0; j < n; ++j)
            s.at(0, j, static_cast<long>(c), 0) =
                cf(amplitude[c] * std::sin(2.0f * static_cast<float>(M_PI) * f * j * T / n) + noise(g), 0.0f);
}

std::string select(Owned& s, float T, int* best)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SGSHelper::selectBestSGS_ftPeak(s.d, best, T, false);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}
}  // namespace

// Band and skipped spokes: 1000 spokes over 125 s search 9 ... 126 and skip 8;
// 1200 over 240 s search 19 ... 241 and skip 5.
TEST(SGSChannel, SearchBandFromSpokeRate)
{
    struct Case {
        int n;
        float T;
        int skip, lo, hi;
    } cases[] = {{1000, 125.0f, 8, 9, 126}, {1200, 240.0f, 5, 19, 241}};
    for (const Case& c : cases) {
        Owned s(1, c.n, 1, 1);
        fillBreathing(s, 0.3f, c.T, {1.0f}, 1);
        int best = -1;
        const std::string out = select(s, c.T, &best);
        EXPECT_EQ(intAfter(out, "ignoring "), c.skip);
        EXPECT_EQ(intAfter(out, "Searching in FT samples "), c.lo);
        EXPECT_EQ(intAfter(out, std::to_string(c.lo) + " to "), c.hi);
        EXPECT_EQ(best, 0);
    }
}

// Below about two spokes per second the band's upper end (T + 1) passes the
// spectrum (n/2 - 1 bins above its centre): it is clamped, the peak is found.
TEST(SGSChannel, BandClampedToTheSpectrumAtLowSpokeRates)
{
    const int n = 300;
    const float T = 400.0f;  // 0.75 spokes per second
    Owned s(1, n, 2, 1);
    fillBreathing(s, 0.1f, T, {0.2f, 1.0f}, 2);
    int best = -1;
    const std::string out = select(s, T, &best);
    EXPECT_EQ(intAfter(out, "Searching in FT samples 32 to "), n / 2 - 1);
    EXPECT_EQ(best, 1);
    EXPECT_NEAR(intAfter(out, "peak at sample "), 40, 1);  // 0.1 Hz over 400 s
}

// A dead channel (all zero, no norm) never becomes or stays the choice; of
// two identical channels the later one wins.
TEST(SGSChannel, DeadChannelSkippedAndEqualScoresGoToTheLater)
{
    const int n = 1000;
    const float T = 125.0f;
    {
        Owned s(1, n, 3, 1);
        fillBreathing(s, 0.3f, T, {0.0f, 1.0f, 0.5f}, 3);
        for (int j = 0; j < n; ++j) s.at(0, j, 0, 0) = cf(0, 0);
        int best = -1;
        select(s, T, &best);
        EXPECT_EQ(best, 1);
    }
    {
        Owned s(1, n, 3, 1);
        fillBreathing(s, 0.3f, T, {1.0f, 1.0f, 0.0f}, 4);
        for (int j = 0; j < n; ++j) {
            s.at(0, j, 1, 0) = s.at(0, j, 0, 0);
            s.at(0, j, 2, 0) = cf(0, 0);
        }
        int best = -1;
        select(s, T, &best);
        EXPECT_EQ(best, 1);
    }
    {
        Owned s(1, n, 2, 1);  // nothing but dead channels
        int best = -1;
        select(s, T, &best);
        EXPECT_EQ(best, 0);
    }
}

TEST(SGSChannel, SgsToFloatTakesRealPartsOfOneOrAllChannels)
{
    Owned s(1, 3, 2, 1);
    for (int i = 0; i < 6; ++i) s.d.m_data[i] = cf(float(i), 10.0f + i);
    s.d.setCha(1);
    float* one = SGSHelper::sgs2float(s.d, false);
    float* all = SGSHelper::sgs2float(s.d, true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(one[i], 3.0f + i);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(all[i], float(i));
    MallocProxy::free_memory_default(one);
    MallocProxy::free_memory_default(all);
}

// A sine of period 40 over several periods: maxima at the crests, minima at
// the troughs, alternating, the first being a maximum (position 0 when the
// curve starts at a crest and falls).
TEST(SGSChannel, PeakDetectionFindsCrestsAndTroughs)
{
    for (int phase : {0, 10}) {
        const int n = 200;
        Owned s(1, n, 1, 1);
        for (int j = 0; j < n; ++j)
            s.at(0, j, 0, 0) = cf(std::cos(2.0f * static_cast<float>(M_PI) * (j + phase) / 40.0f), 0.0f);
        std::vector<int> mins, maxs;
        SGSHelper::peakdet(s.d, 0.25f, mins, maxs);
        // Crests at 40k - phase, troughs at 40k + 20 - phase; the phase-10
        // curve starts by falling, so its first maximum is position 0. A last
        // extremum needs the later swing to be confirmed.
        const std::vector<int> expMax = phase == 0 ? std::vector<int>{0, 40, 80, 120, 160}
                                                   : std::vector<int>{0, 30, 70, 110, 150, 190};
        const std::vector<int> expMin = phase == 0 ? std::vector<int>{20, 60, 100, 140, 180}
                                                   : std::vector<int>{10, 50, 90, 130, 170};
        EXPECT_EQ(maxs, expMax) << phase;
        EXPECT_EQ(mins, expMin) << phase;
    }
}

// Every detected trough becomes exactly 0 and every crest exactly 1, whatever
// the drift of the amplitude and offset.
TEST(SGSChannel, CycleNormalisationMapsTroughsToZeroAndCrestsToOne)
{
    const int n = 400;
    Owned s(1, n, 1, 1);
    for (int j = 0; j < n; ++j) {
        const float t = static_cast<float>(j);
        s.at(0, j, 0, 0) = cf((1.0f + t / 200.0f) * std::sin(2.0f * static_cast<float>(M_PI) * t / 50.0f) + 0.01f * t, 0.0f);
    }
    std::vector<int> mins, maxs;
    SGSHelper::peakdet(s.d, 0.25f, mins, maxs);
    ASSERT_GE(mins.size(), 5u);
    testing::internal::CaptureStdout();
    SGSHelper::doRespCycleNormalization(s.d);
    testing::internal::GetCapturedStdout();
    for (int m : mins) EXPECT_EQ(s.at(0, m, 0, 0), cf(0.0f, 0.0f)) << m;
    for (int m : maxs) EXPECT_EQ(s.at(0, m, 0, 0).real(), 1.0f) << m;
    // Between the first and last extremum every value lies in [0, 1].
    for (int j = std::min(mins.front(), maxs.front()); j <= std::max(mins.back(), maxs.back()); ++j) {
        EXPECT_GE(s.at(0, j, 0, 0).real(), -1e-6f) << j;
        EXPECT_LE(s.at(0, j, 0, 0).real(), 1.0f + 1e-6f) << j;
    }
}

// Flat and monotone curves have no cycle: left unchanged, no crash.
TEST(SGSChannel, CycleFunctionsLeaveCurvesWithoutCyclesUnchanged)
{
    const int n = 64;
    for (int shape = 0; shape < 3; ++shape) {
        Owned s(1, n, 1, 1);
        for (int j = 0; j < n; ++j)
            s.at(0, j, 0, 0) = cf(shape == 0 ? 1.0f : (shape == 1 ? float(j) : -float(j * j)), 0.0f);
        const std::vector<cf> before = s.copy();
        testing::internal::CaptureStdout();
        SGSHelper::doRespCycleNormalization(s.d);
        SGSHelper::doHysteresisSeparation(s.d);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.copy(), before) << shape;
    }
}
