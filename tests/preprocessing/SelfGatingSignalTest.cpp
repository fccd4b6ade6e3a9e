#include "core/MallocProxy.h"
#include "preprocessing/SGSBinning.h"
#include "preprocessing/SGSHelper.h"
#include "preprocessing/kCenterParSGSExtractor.h"
#include "reference/Correlation.h"

#include "CalibTestUtil.h"
#include "SGSTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace calibtest;
using namespace sgstest;

namespace
{
const int kCols = 8;


std::vector<double> ranks(const std::vector<double>& v)
{
    std::vector<int> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (size_t k = 0; k < order.size(); ++k) r[order[k]] = static_cast<double>(k);
    return r;
}

// Spoke j of channel c carries centre[c][j]/3 in the three samples around
// the k-space centre (L0/2 - 1 ... L0/2 + 1) and unrelated values elsewhere.
void writeCentres(Owned& k, const std::vector<std::vector<float>>& centre, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    for (size_t c = 0; c < centre.size(); ++c)
        for (size_t j = 0; j < centre[c].size(); ++j)
            for (int x = 0; x < kCols; ++x) {
                const bool mid = x >= kCols / 2 - 1 && x <= kCols / 2 + 1;
                k.at(x, static_cast<long>(j), static_cast<long>(c), 0) = mid ? cf(centre[c][j] / 3.0f, u(g)) : cf(u(g), u(g));
            }
}
}  // namespace

// The end-to-end case: 1000 golden-angle spokes over 200 s (5 per second),
// breathing at 0.25 Hz with the bulk of the time at end-expiration, seen
// inverted and weakly in channel 0, inverted and strongly in channel 1, an
// angle-dependent term in both, a noise channel and a dead channel.
TEST(SelfGatingSignal, BreathingRecoveredFromKSpaceCentres)
{
    const int n = 1000, C = 4;
    const float T = 200.0f, f = 0.25f;
    const std::vector<float> angles = goldenAngles(n);
    std::vector<double> breath(n), angular(n);
    std::vector<std::vector<float>> centre(C, std::vector<float>(n, 0.0f));
    std::vector<std::vector<float>> centreNoAngle(C, std::vector<float>(n, 0.0f));
    std::mt19937 g(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int j = 0; j < n; ++j) {
        const double t = j * T / n;
        breath[j] = std::pow(std::sin(M_PI * f * t), 4.0);  // 0 at end-expiration, 1 at inspiration
        angular[j] = 2.0 * std::cos(angles[j]) + 1.5 * std::sin(2.0 * angles[j]);
        const float e0 = 0.02f * noise(g), e1 = 0.02f * noise(g);
        centreNoAngle[0][j] = static_cast<float>(-0.3 * breath[j]) + e0;
        centreNoAngle[1][j] = static_cast<float>(-1.0 * breath[j]) + e1;
        centre[0][j] = centreNoAngle[0][j] + static_cast<float>(angular[j]);
        centre[1][j] = centreNoAngle[1][j] + static_cast<float>(angular[j]);
        centre[2][j] = centreNoAngle[2][j] = noise(g);
    }
    Owned k(kCols, n, C, 1), kNoAngle(kCols, n, C, 1);
    writeCentres(k, centre, 1);
    writeCentres(kNoAngle, centreNoAngle, 1);

    Data S, S0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        std::vector<float> a = angles;
        kCenterParSGSExtractor ex(k.d, a.data(), T);
        ex.getSGS(S, 8, 0.5f, 50);
        kCenterParSGSExtractor ex0(kNoAngle.d, a.data(), T);
        ex0.getSGS(S0, 8, 0.5f, 50);
    }
    int best = -1;
    SGSHelper::selectBestSGS_ftPeak(S, &best, T, false);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(S.getLen(Data::DIM_Y), n);
    ASSERT_EQ(S.getLen(Data::DIM_CHA), C);

    // The angular term is removed: the signal correlates with the angle term
    // far less than the raw centres do, and follows the angle-free extraction.
    std::vector<double> s1(n), s1ref(n), raw1(n);
    for (int j = 0; j < n; ++j) {
        s1[j] = S.m_data[n + j].real();
        s1ref[j] = S0.m_data[n + j].real();
        raw1[j] = centre[1][j];
    }
    EXPECT_GT(std::fabs(correlation(raw1, angular)), 0.8);
    EXPECT_LT(std::fabs(correlation(s1, angular)), 0.1);
    EXPECT_GT(correlation(s1, s1ref), 0.9);

    // Channel 1, with the breathing peak within a bin of 0.25 Hz x 200 s = 50.
    EXPECT_EQ(best, 1) << out;
    EXPECT_NEAR(intAfter(out, "peak at sample "), 50, 1) << out;

    // Orientation: the curve is seen inverted, so it is flipped.
    S.setCha(best);
    float* v = SGSHelper::sgs2float(S, false);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SGSBinning::fixSgsOrder(v, n, 0.4f));
    testing::internal::GetCapturedStdout();
    std::vector<double> curve(v, v + n);
    EXPECT_GT(correlation(curve, breath), 0.9);

    // Ranks follow the breathing position; the stable 40 % window holds
    // end-expiration spokes.
    float* idx = SGSBinning::getIntegerUniformBinning(v, n, n);
    std::vector<double> rankOfSpoke(idx, idx + n);
    EXPECT_GT(correlation(rankOfSpoke, ranks(breath)), 0.9);
    std::vector<double> sortedRanks = rankOfSpoke;
    std::sort(sortedRanks.begin(), sortedRanks.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(sortedRanks[i], i);  // a permutation
    float* codes = SGSBinning::getStableBinning(v, n, 0.4f, nullptr, nullptr, nullptr);
    int accepted = 0, expiration = 0;
    for (int j = 0; j < n; ++j)
        if (codes[j] == 0.0f) {
            ++accepted;
            expiration += breath[j] < 0.25;
        }
    EXPECT_EQ(accepted, 400);
    EXPECT_GT(expiration, 0.85 * accepted);

    MallocProxy::free_memory_default(codes);
    MallocProxy::free_memory_default(idx);
    MallocProxy::free_memory_default(v);
    MallocProxy::free_memory_default(S.m_data);
    MallocProxy::free_memory_default(S0.m_data);
}

// 1000 spokes over 125 s: gating (8, 0.5, 50) is the angular high-pass of
// width 125, a 4-spoke box and a 400-spoke running mean with margins of 8;
// bolus (8, 5, 0) a 40-spoke box and no running mean. Angles are wrapped into
// [0, 2 pi) first, so whole turns added to them change nothing.
TEST(SelfGatingSignal, ExtractionFilterWidthsFromSpokeRate)
{
    const int n = 1000, C = 2;
    const float T = 125.0f;
    Owned k(kCols, n, C, 1);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (long i = 0; i < k.size(); ++i) k.d.m_data[i] = cf(u(g), u(g));
    // Golden-angle order kept clear of 0 and 2 pi, where a rounding of the
    // added turns could move a spoke across the wrap.
    std::vector<float> angles(n);
    for (int j = 0; j < n; ++j) angles[j] = 0.01f + 6.2f * static_cast<float>(std::fmod(j * 0.6180339887498949, 1.0));
    std::vector<float> turned(n);
    for (int j = 0; j < n; ++j) turned[j] = angles[j] + static_cast<float>(2.0 * M_PI) * ((j % 5) - 2);

    struct Case {
        float mean, running;
        int width, runWidth;
    } cases[] = {{0.5f, 50.0f, 4, 400}, {5.0f, 0.0f, 40, 0}, {0.1f, 0.0f, 4, 0}};
    for (const Case& c : cases) {
        Data S;
        std::vector<float> a = turned;
        kCenterParSGSExtractor ex(k.d, a.data(), T);
        ex.getSGS(S, 8, c.mean, c.running);

        Owned ref(1, n, C, 1);
        kCenterParSGSExtractor::reduceSGS_window(k.d, ref.d);
        std::vector<float> wrapped = angles;
        SGSHelper::applyAngularFilter(ref.d, wrapped.data(), n / 8.0f);
        for (long i = 0; i < ref.size(); ++i) ref.d.m_data[i] = cf(ref.d.m_data[i].real(), 0.0f);
        SGSHelper::applyMeanFilter(ref.d, c.width);
        testing::internal::CaptureStdout();
        if (c.runWidth) SGSHelper::runningAvgFilt(ref.d, c.runWidth, 8, true);
        testing::internal::GetCapturedStdout();
        for (long i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(std::abs(S.m_data[i] - ref.d.m_data[i]), 0.0, 1e-4) << c.width << " " << i;
        MallocProxy::free_memory_default(S.m_data);
    }
}

// A scan time of 0 gives no spokes per second: refused with a message, the
// output holds zeros.
TEST(SelfGatingSignal, ZeroScanTimeRefused)
{
    const int n = 64;
    Owned k(kCols, n, 2, 1);
    for (long i = 0; i < k.size(); ++i) k.d.m_data[i] = cf(1.0f, 0.0f);
    std::vector<float> a = goldenAngles(n);
    kCenterParSGSExtractor ex(k.d, a.data(), 0.0f);
    Data S;
    testing::internal::CaptureStderr();
    ex.getSGS(S, 8, 0.5f, 50);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not positive"), std::string::npos);
    ASSERT_TRUE(S.m_data);
    for (long i = 0; i < 2 * n; ++i) EXPECT_EQ(S.m_data[i], cf(0, 0));
    MallocProxy::free_memory_default(S.m_data);
}

TEST(SelfGatingSignal, SpokeReductions)
{
    Owned k(5, 2, 1, 1);  // h = 2: samples 1, 2, 3
    for (int j = 0; j < 2; ++j)
        for (int x = 0; x < 5; ++x) k.at(x, j, 0, 0) = cf(float(x + 10 * j), -float(x));
    Owned out(1, 2, 1, 1);
    kCenterParSGSExtractor::reduceSGS_window(k.d, out.d);
    EXPECT_EQ(out.at(0, 0, 0, 0), cf(6.0f, 0.0f));
    EXPECT_EQ(out.at(0, 1, 0, 0), cf(36.0f, 0.0f));
    kCenterParSGSExtractor::reduceSGS_max(k.d, out.d);
    EXPECT_NEAR(out.at(0, 1, 0, 0).real(), std::abs(cf(14.0f, -4.0f)), 1e-5);

    // Percentiles: 20 % of 10 spokes, ascending and descending, stable.
    Owned s(1, 10, 1, 1);
    const float v[] = {5, 1, 9, 1, 7, 3, 9, 0, 2, 8};
    for (int j = 0; j < 10; ++j) s.at(0, j, 0, 0) = cf(v[j], 0);
    EXPECT_EQ(kCenterParSGSExtractor::getPercentile(s.d, 20, false), (std::vector<int>{7, 1}));
    EXPECT_EQ(kCenterParSGSExtractor::getPercentile(s.d, 0.2f, true), (std::vector<int>{2, 6}));
}

// A channel whose lowest 20 % of spokes sit high in the reference is turned
// over; one that agrees with the reference stays.
TEST(SelfGatingSignal, ChannelsTurnedTheWayOfTheReference)
{
    const int n = 50;
    Owned sgs(1, n, 2, 1), ref(1, n, 1, 1);
    for (int j = 0; j < n; ++j) {
        const float r = std::sin(0.3f * j);
        ref.at(0, j, 0, 0) = cf(r, 0.0f);
        sgs.at(0, j, 0, 0) = cf(2.0f * r + 1.0f, 0.0f);
        sgs.at(0, j, 1, 0) = cf(-r, 0.5f);
    }
    testing::internal::CaptureStdout();
    kCenterParSGSExtractor::normalizeSgsOrder(sgs.d, ref.d);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kCenterParSGSExtractor: inverting signal of channel 1\n");
    EXPECT_EQ(sgs.at(0, 7, 1, 0), cf(std::sin(0.3f * 7), -0.5f));
    EXPECT_EQ(sgs.at(0, 7, 0, 0), cf(2.0f * std::sin(0.3f * 7) + 1.0f, 0.0f));
}
