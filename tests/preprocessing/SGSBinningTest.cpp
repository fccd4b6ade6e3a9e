#include "core/MallocProxy.h"
#include "preprocessing/SGSBinning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
// A result array of n floats as a vector; releases it.
std::vector<float> take(float* r, int n)
{
    std::vector<float> v(r, r + n);
    MallocProxy::free_memory_default(r);
    return v;
}

std::string captureOut()
{
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(SGSBinning, WindowFromFractionOrCountClampedToTheValues)
{
    EXPECT_EQ(SGSBinning::windowSize(10, 0.4f), 4);
    EXPECT_EQ(SGSBinning::windowSize(30, 21.0f), 21);
    EXPECT_EQ(SGSBinning::windowSize(10, 1.0f), 10);
    EXPECT_EQ(SGSBinning::windowSize(10, 21.0f), 10);  // beyond n
    EXPECT_EQ(SGSBinning::windowSize(10, 0.05f), 1);   // trunc(0.5) = 0
    EXPECT_EQ(SGSBinning::windowSize(10, -2.0f), 1);
}

// {1, 2, 2, 2, 9}: the densest window of 3 is the three 2's at rank 1, so the
// most visited position is (1 + 1.5)/5 = 0.5 and the curve is flipped; the
// stable codes are {-1, 0, 0, 0, 1}, with f = 2 {-1, 0, 0, 2, 1}.
TEST(SGSBinning, DensestWindowExamples)
{
    float v[] = {1, 2, 2, 2, 9};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SGSBinning::fixSgsOrder(v, 5, 3.0f));
    EXPECT_NE(captureOut().find("most visited respiratory position: 0.5 ==> flipping order."), std::string::npos);
    EXPECT_EQ(std::vector<float>(v, v + 5), (std::vector<float>{-1, -2, -2, -2, -9}));

    float u[] = {1, 2, 2, 2, 9};
    float lo = 0, hi = 0, mean = 0;
    EXPECT_EQ(take(SGSBinning::getStableBinning(u, 5, 3.0f, &lo, &hi, &mean), 5),
              (std::vector<float>{-1, 0, 0, 0, 1}));
    EXPECT_EQ(lo, 2.0f);
    EXPECT_EQ(hi, 2.0f);
    EXPECT_EQ(mean, 2.0f);
    EXPECT_EQ(take(SGSBinning::getStableBinning(u, 5, 2.0f, nullptr, nullptr, nullptr), 5),
              (std::vector<float>{-1, 0, 0, 2, 1}));
    // f = 1 accepts everything.
    EXPECT_EQ(take(SGSBinning::getStableBinning(u, 5, 1.0f, nullptr, nullptr, nullptr), 5),
              (std::vector<float>(5, 0.0f)));

    float low[] = {0, 0, 0, 5, 9, 1};  // bulk at the bottom: not flipped
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SGSBinning::fixSgsOrder(low, 6, 0.5f));
    EXPECT_NE(captureOut().find("NOT flipping"), std::string::npos);
}

TEST(SGSBinning, NearestStableWindowLooksForHalfTheTarget)
{
    float v[] = {0.0f, 3.0f, 1.1f, 0.9f, 5.0f, 2.0f, 1.0f};
    // Target 2: the window of 3 values closest to 1 is {0.9, 1.0, 1.1}.
    EXPECT_EQ(take(SGSBinning::getNearestStableBinning(v, 7, 3.0f, 2.0f), 7),
              (std::vector<float>{-1, 1, 0, 0, 1, 1, 0}));
    // Target 6: closest to 3 is {1.1, 2, 3} (cost 4.61 against 5 for {2, 3, 5}).
    EXPECT_EQ(take(SGSBinning::getNearestStableBinning(v, 7, 3.0f, 6.0f), 7),
              (std::vector<float>{-1, 0, 0, -1, 1, 0, -1}));
}

TEST(SGSBinning, FirstConstantBinMarksTheLowestValues)
{
    float v[] = {5, 1, 3, 1, 0};
    testing::internal::CaptureStdout();
    const std::vector<float> r = take(SGSBinning::getFirstConstantBin(v, 5, 3.0f), 5);
    const std::string out = captureOut();
    EXPECT_EQ(r, (std::vector<float>{1, 0, 1, 0, 0}));
    EXPECT_NE(out.find("0 0 4\n1 1 1\n2 1 3\n"), std::string::npos);  // rank, value, spoke; ties in spoke order
}

// n = 10, 4 bins: b = 2, bin 0 takes 2 + 10 mod 4 = 4 spokes, the others 2 each.
// nBins = n gives every spoke's rank, equal values in spoke order.
TEST(SGSBinning, UniformBinsByRank)
{
    float v[] = {9, 0, 8, 1, 7, 2, 6, 3, 5, 4};
    EXPECT_EQ(take(SGSBinning::getIntegerUniformBinning(v, 10, 4), 10),
              (std::vector<float>{3, 0, 3, 0, 2, 0, 2, 0, 1, 1}));
    float g[] = {0.3f, -0.2f, 0.3f, 0.1f};
    EXPECT_EQ(take(SGSBinning::getIntegerUniformBinning(g, 4, 4), 4), (std::vector<float>{2, 0, 3, 1}));
    const std::vector<float> norm = take(SGSBinning::getNormalizedUniformBinning(g, 4, 4), 4);
    const float expected[] = {1.0f / 3, -1.0f, 1.0f, -1.0f / 3};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(norm[i], expected[i], 1e-6) << i;
}

// 100 values, start 10, step 30: chunks at 10 and 40 only (70 is not below
// 100 - 30). A step of 0 gives no chunk instead of looping.
TEST(SGSBinning, SkewVoteOverChunks)
{
    std::vector<float> v(100, 0.0f);
    // Chunk 10..39 and 40..69 negatively skewed (rare low dips), the rest positive.
    for (int i = 0; i < 100; ++i) v[i] = (i % 10 == 0) ? (i < 70 ? -5.0f : 5.0f) : 0.0f;
    for (int i = 70; i < 100; ++i) v[i] = (i % 3 == 0) ? 5.0f : 0.0f;
    std::vector<float> w = v;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SGSBinning::fixSgsOrder_multi_skew(w.data(), 100, 10, 30));
    EXPECT_NE(captureOut().find("skewness < 0 for 2 of 2 chunks ==> flipping signal"), std::string::npos);
    EXPECT_EQ(w[0], 5.0f);  // values before start are negated too
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SGSBinning::fixSgsOrder_multi_skew(v.data(), 100, 10, 0));
    EXPECT_NE(captureOut().find("skewness > 0 for 0 of 0 chunks"), std::string::npos);
    // Skewness: {0, 0, 0, 3} has mean 0.75, sigma sqrt(27/16), skew 1.1547.
    float s[] = {0, 0, 0, 3};
    EXPECT_NEAR(SGSBinning::fixSgsOrder_skew(s, 4, 0), 2.0 / std::sqrt(3.0), 1e-5);
    EXPECT_TRUE(std::isnan(SGSBinning::fixSgsOrder_skew(s, 4, 4)));
}

// Empty input never reads before the array.
TEST(SGSBinning, EmptyCurvesGiveEmptyResults)
{
    float v[1] = {0};
    MallocProxy::free_memory_default(SGSBinning::getStableBinning(v, 0, 0.5f, nullptr, nullptr, nullptr));
    MallocProxy::free_memory_default(SGSBinning::getNearestStableBinning(v, 0, 0.5f, 1.0f));
    MallocProxy::free_memory_default(SGSBinning::getFirstConstantBin(v, 0, 8.0f));
    MallocProxy::free_memory_default(SGSBinning::getIntegerUniformBinning(v, 0, 0));
    EXPECT_FALSE(SGSBinning::fixSgsOrder(v, 0, 0.4f));
}
