#include "preprocessing/AutoBolusDetectionSGS.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
typedef AutoBolusDetectionSGS<float> Fit;
typedef Fit::BolusModelParameters Params;

Fit makeFit(std::vector<float>& values, int nSamples, int nChannels)
{
    Fit f;
    f.m_values = values.data();
    f.m_nSamples = nSamples;
    f.m_nChannels = nChannels;
    f.m_found = false;
    f.m_best = Params();
    return f;
}

// Brute force: for every pair, the model columns a_k, b_k written out, the
// 2 x 2 normal equations solved in long double, the residual summed sample by
// sample. Returns the residuals of all pairs in loop order and the best pair.
struct Brute {
    std::vector<long double> residuals;
    int t1 = -1, t2 = -1;
    long double best = 0, second = 0;
    long double E = 0, C = 0;
};

Brute bruteForce(const std::vector<float>& x)
{
    const int n = static_cast<int>(x.size());
    Brute b;
    long double zero = 0;
    for (float v : x) zero += (long double)v * v;
    b.best = b.second = zero;
    for (int t1 = 0; t1 < n - 1; ++t1) {
        for (int t2 = t1 + 1; t2 < n; ++t2) {
            long double saa = 0, sbb = 0, sab = 0, sax = 0, sbx = 0;
            std::vector<long double> a(n), bb(n);
            for (int k = 0; k < n; ++k) {
                if (k <= t1) { a[k] = 1; bb[k] = 0; }
                else if (k >= t2) { a[k] = 0; bb[k] = 1; }
                else { a[k] = (long double)(t2 - k) / (t2 - t1); bb[k] = (long double)(k - t1) / (t2 - t1); }
                saa += a[k] * a[k]; sbb += bb[k] * bb[k]; sab += a[k] * bb[k];
                sax += a[k] * x[k]; sbx += bb[k] * x[k];
            }
            const long double det = saa * sbb - sab * sab;
            const long double E = (sax * sbb - sab * sbx) / det, C = (saa * sbx - sab * sax) / det;
            long double J = 0;
            for (int k = 0; k < n; ++k) {
                const long double r = x[k] - (E * a[k] + C * bb[k]);
                J += r * r;
            }
            b.residuals.push_back(J);
            if (J < b.best) {
                b.second = b.best;
                b.best = J;
                b.t1 = t1;
                b.t2 = t2;
                b.E = E;
                b.C = C;
            } else if (J < b.second) {
                b.second = J;
            }
        }
    }
    return b;
}
}  // namespace

TEST(AutoBolusDetectionSGS, ExactRampExamples)
{
    struct Case {
        std::vector<float> x;
        int t1, t2;
        double E, C, slope, intercept;
    } cases[] = {
        {{0, 0, 0, 1, 1, 1}, 2, 3, 0, 1, 1, -2},
        {{1, 1, 1, 2, 3, 4, 4, 4}, 2, 5, 1, 4, 1, -1},
    };
    for (Case& c : cases) {
        Fit f = makeFit(c.x, static_cast<int>(c.x.size()), 1);
        Params p;
        ASSERT_TRUE(f.calculateChannel(c.x.data(), p));
        EXPECT_EQ(p.t1, c.t1);
        EXPECT_EQ(p.t2, c.t2);
        EXPECT_NEAR(p.levelBefore, c.E, 1e-9);
        EXPECT_NEAR(p.levelAfter, c.C, 1e-9);
        EXPECT_NEAR(p.slope, c.slope, 1e-9);
        EXPECT_NEAR(p.intercept, c.intercept, 1e-9);
        EXPECT_NEAR(p.residual, 0.0, 1e-9);
    }
}

// A constant curve fits at the first pair (E = C = 2) with a score that is not
// a number; zeros and single samples are never fitted.
TEST(AutoBolusDetectionSGS, DegenerateCurves)
{
    std::vector<float> flat = {2, 2, 2};
    Fit f = makeFit(flat, 3, 1);
    Params p;
    ASSERT_TRUE(f.calculateChannel(flat.data(), p));
    EXPECT_EQ(p.t1, 0);
    EXPECT_EQ(p.t2, 1);
    EXPECT_EQ(p.levelBefore, 2.0);
    EXPECT_EQ(p.levelAfter, 2.0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.calculate());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("CHA = 0, dCompareTemp = nan"), std::string::npos);

    std::vector<float> zeros(10, 0.0f);
    Fit z = makeFit(zeros, 10, 1);
    EXPECT_FALSE(z.calculateChannel(zeros.data(), p));
    EXPECT_FALSE(z.calculate());
    std::vector<float> one = {3.0f};
    Fit o = makeFit(one, 1, 1);
    EXPECT_FALSE(o.calculateChannel(one.data(), p));
    EXPECT_EQ(p.residual, 9.0);
    Fit none = makeFit(one, 1, 0);
    EXPECT_FALSE(none.calculate());
}

// The O(1)-per-pair fit against the brute-force least squares on random
// curves (ramps with noise, and pure noise): the same pair unless the two
// smallest brute-force residuals lie within rounding, and the same levels and
// residual.
TEST(AutoBolusDetectionSGS, EqualsBruteForceLeastSquares)
{
    std::mt19937 g(20);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(1, 35);
    for (int trial = 0; trial < 12; ++trial) {
        const int n = 40;
        std::vector<float> x(n);
        const int a = pick(g), b = std::min(a + 1 + pick(g) / 4, n - 1);
        const float E = 5.0f * noise(g), C = E + (trial % 3 == 0 ? 0.0f : 10.0f * noise(g));
        for (int k = 0; k < n; ++k) {
            const float base = k <= a ? E : (k >= b ? C : E + (C - E) * (k - a) / float(b - a));
            x[k] = base + (trial % 2 ? 0.3f : 2.0f) * noise(g) + 100.0f * (trial == 5);
        }
        const Brute ref = bruteForce(x);
        Fit f = makeFit(x, n, 1);
        Params p;
        ASSERT_TRUE(f.calculateChannel(x.data(), p)) << trial;
        const double scale = 1e-9 * static_cast<double>(ref.best + 1);
        if (ref.second - ref.best > 1e-6L * (ref.best + 1)) {
            EXPECT_EQ(p.t1, ref.t1) << trial;
            EXPECT_EQ(p.t2, ref.t2) << trial;
            EXPECT_NEAR(p.levelBefore, static_cast<double>(ref.E), 1e-5 * (1 + std::fabs((double)ref.E))) << trial;
            EXPECT_NEAR(p.levelAfter, static_cast<double>(ref.C), 1e-5 * (1 + std::fabs((double)ref.C))) << trial;
        }
        EXPECT_NEAR(p.residual, static_cast<double>(ref.best), std::max(scale, 1e-6 * (double)ref.best)) << trial;
    }
}

// Two curves of equal residual: the larger step scores lower and wins; a
// scaled copy scores the same and the earlier curve stays chosen.
TEST(AutoBolusDetectionSGS, ChannelChoiceByResidualOverStepHeight)
{
    const int n = 30;
    std::vector<float> curves(3 * n);
    const float wiggle[] = {0.1f, -0.1f};
    for (int k = 0; k < n; ++k) {
        const float base = k < 10 ? 0.0f : (k >= 20 ? 1.0f : (k - 9) / 11.0f);
        curves[k] = base + wiggle[k % 2];                    // step 1
        curves[n + k] = 3.0f * base + wiggle[k % 2];        // step 3, same noise: smaller score
        curves[2 * n + k] = 2.0f * curves[n + k];  // scaled copy of curve 1 (exact in binary): equal score
    }
    Fit f = makeFit(curves, n, 3);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(f.calculate());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CHA = 2"), std::string::npos);
    Params p1;
    f.calculateChannel(curves.data() + n, p1);
    EXPECT_EQ(f.m_best.t1, p1.t1);
    EXPECT_EQ(f.m_best.t2, p1.t2);
    EXPECT_DOUBLE_EQ(f.m_best.levelAfter, p1.levelAfter);  // curve 1, not its scaled copy
}
