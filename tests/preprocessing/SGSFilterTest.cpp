#include "preprocessing/AngularFilter.h"
#include "preprocessing/SGSHelper.h"

#include "CalibTestUtil.h"
#include "SGSTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

using namespace calibtest;
using namespace sgstest;

namespace
{
// A one-column signal of n samples and c channels with random values.
void fillRandom(Owned& s, unsigned seed, bool realOnly = false)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (long i = 0; i < s.size(); ++i) s.d.m_data[i] = cf(u(g), realOnly ? 0.0f : u(g));
}

double maxAbs(const std::vector<cd>& v)
{
    double m = 0.0;
    for (const cd& z : v) m = std::max(m, std::abs(z));
    return m;
}
}  // namespace

TEST(SGSFilter, GaussKernelPeaksAtHalfLengthAndSumsToOne)
{
    for (int n : {9, 10}) {
        std::vector<float> k(n);
        SGSHelper::computeGaussKernel(k.data(), n, 1.5f);
        const int peak = static_cast<int>(std::max_element(k.begin(), k.end()) - k.begin());
        EXPECT_EQ(peak, n / 2) << n;
        EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-6);
        // Ratio of neighbouring taps: exp(-0.5 ((i-n/2)^2 - (i+1-n/2)^2)/sigma^2).
        const double d0 = 1 - 0.5 * n, d1 = 2 - 0.5 * n;
        EXPECT_NEAR(k[1] / k[2], std::exp(-0.5 * (d0 * d0 - d1 * d1) / 2.25), 1e-5);
    }
}

// The FFT convolution against the filter written out (padding, |DFT| of the
// placed kernel, circular convolution over the M padded samples), for the
// lengths of the extension table and the short lengths where the left mirror
// reaches into the still-zero right pad.
TEST(SGSFilter, FftConvolutionEqualsDirectZeroPhaseFilter)
{
    const int lengths[] = {1000, 1001, 512, 17, 5, 40};
    for (int n : lengths) {
        for (int boundary : {0, 1, 2}) {
            Owned s(1, n, 1, 1);
            fillRandom(s, 7u + n + boundary);
            const std::vector<cf> x = s.copy();
            // An asymmetric kernel: a Gaussian off centre plus a small random part.
            std::vector<float> kernel(n);
            std::mt19937 g(n);
            std::uniform_real_distribution<float> u(0.0f, 0.1f);
            for (int i = 0; i < n; ++i)
                kernel[i] = std::exp(-0.5f * (i - n / 3.0f) * (i - n / 3.0f) / 9.0f) + u(g);
            const std::vector<cd> ref = zeroPhaseFilter(x, kernel, boundary);
            SGSHelper::filter1Dft(s.d, s.d, kernel.data(), boundary);
            double err = 0.0;
            for (int i = 0; i < n; ++i) err = std::max(err, std::abs(cd(s.d.m_data[i].real(), s.d.m_data[i].imag()) - ref[i]));
            EXPECT_LT(err, 2e-5 * maxAbs(ref)) << "n " << n << " boundary " << boundary;
        }
    }
}

TEST(SGSFilter, OneTapKernelAnywherePassesTheSignal)
{
    const int n = 100;
    for (int pos : {0, 37, 99}) {
        Owned s(1, n, 1, 1);
        fillRandom(s, 3);
        const std::vector<cf> x = s.copy();
        std::vector<float> k(n, 0.0f);
        k[pos] = 1.0f;
        SGSHelper::filter1Dft(s.d, s.d, k.data(), FILT1D_MIRROR);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(std::abs(s.d.m_data[i] - x[i]), 0.0, 1e-5) << pos << " " << i;
    }
}

TEST(SGSFilter, RefusesMoreThanOneColumn)
{
    Owned in(2, 16, 1, 1), out(2, 16, 1, 1);
    fillRandom(in, 1);
    std::vector<float> k(16, 1.0f / 16);
    testing::internal::CaptureStderr();
    SGSHelper::filter1Dft(in.d, out.d, k.data(), FILT1D_WRAP);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(">1 columns not supported"), std::string::npos);
    for (long i = 0; i < out.size(); ++i) EXPECT_EQ(out.d.m_data[i], cf(0, 0));
    // The mean filter leaves such a signal unchanged.
    const std::vector<cf> before = in.copy();
    testing::internal::CaptureStderr();
    SGSHelper::applyMeanFilter(in.d, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(in.copy(), before);
}

// Box of `width` taps 1/width starting at n/2 - width/2, mirrored ends, on
// every channel; width >= n refused.
TEST(SGSFilter, MeanFilterIsTheCentredBoxThroughMirroredEnds)
{
    const int n = 60;
    for (int width : {4, 5}) {
        Owned s(1, n, 2, 1);
        fillRandom(s, 11u + width);
        const std::vector<cf> x = s.copy();
        std::vector<float> box(n, 0.0f);
        for (int i = 0; i < width; ++i) box[n / 2 - width / 2 + i] = 1.0f / width;
        SGSHelper::applyMeanFilter(s.d, width);
        for (int c = 0; c < 2; ++c) {
            const std::vector<cf> xc(x.begin() + c * n, x.begin() + (c + 1) * n);
            const std::vector<cd> ref = zeroPhaseFilter(xc, box, FILT1D_MIRROR);
            for (int i = 0; i < n; ++i)
                EXPECT_NEAR(std::abs(cd(s.at(0, i, c, 0).real(), s.at(0, i, c, 0).imag()) - ref[i]), 0.0, 1e-5)
                    << width << " " << c << " " << i;
        }
    }
    Owned s(1, n, 1, 1);
    fillRandom(s, 2);
    const std::vector<cf> x = s.copy();
    testing::internal::CaptureStderr();
    SGSHelper::applyMeanFilter(s.d, n);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("width must be smaller"), std::string::npos);
    EXPECT_EQ(s.copy(), x);
}

// Width 400, margin 8, 1000 samples: samples 0 ... 208 subtract the mean of
// 8 ... 407, sample j in 208 ... 792 that of j-200 ... j+199, samples
// 792 ... 999 that of 592 ... 991.
TEST(SGSFilter, RunningMeanWindowsKeepInsideTheMargins)
{
    const int n = 1000;
    Owned s(1, n, 2, 1);
    fillRandom(s, 5);
    const std::vector<cf> x = s.copy();
    s.d.setCha(1);
    SGSHelper::runningAvgFilt(s.d, 400, 8, false);  // channel 1 only
    auto windowStart = [](int j) { return j <= 208 ? 8 : (j >= 792 ? 592 : j - 200); };
    for (int j = 0; j < n; ++j) {
        cd mean(0, 0);
        for (int k = windowStart(j); k < windowStart(j) + 400; ++k) mean += cd(x[n + k].real(), x[n + k].imag());
        mean /= 400.0;
        const cd expected = cd(x[n + j].real(), x[n + j].imag()) - mean;
        EXPECT_NEAR(std::abs(cd(s.at(0, j, 1, 0).real(), s.at(0, j, 1, 0).imag()) - expected), 0.0, 1e-5) << j;
        EXPECT_EQ(s.at(0, j, 0, 0), x[j]);  // channel 0 untouched
    }
    // min(width, n - 2 margin) <= 3: skipped with the message, unchanged.
    Owned t(1, 20, 1, 1);
    fillRandom(t, 6);
    const std::vector<cf> y = t.copy();
    testing::internal::CaptureStdout();
    SGSHelper::runningAvgFilt(t.d, 50, 9, true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("scantime too short"), std::string::npos);
    EXPECT_EQ(t.copy(), y);
}

// Angle-sorted high-pass: subtract the circular Gaussian low-pass of the
// spokes in angle order; the calibrated filter class gives the same result.
TEST(SGSFilter, AngularFilterSubtractsTheAngleSortedLowPass)
{
    const int n = 200, C = 2;
    const float width = 25.0f;
    Owned s(1, n, C, 1);
    fillRandom(s, 9);
    const std::vector<cf> x = s.copy();
    std::vector<float> angles = goldenAngles(n);
    angles[5] = angles[6];  // a tie keeps spoke order
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return angles[a] < angles[b]; });
    std::vector<float> kernel(n);
    SGSHelper::computeGaussKernel(kernel.data(), n, std::sqrt(width));

    Owned viaClass(1, n, C, 1);
    std::copy(x.begin(), x.end(), viaClass.d.m_data);
    AngularFilter filter(viaClass.d, angles.data(), width);
    filter.apply(viaClass.d, angles.data());
    SGSHelper::applyAngularFilter(s.d, angles.data(), width);
    for (int c = 0; c < C; ++c) {
        std::vector<cf> sorted(n);
        for (int i = 0; i < n; ++i) sorted[i] = x[c * n + order[i]];
        const std::vector<cd> low = zeroPhaseFilter(sorted, kernel, FILT1D_WRAP);
        for (int i = 0; i < n; ++i) {
            const cd expected = cd(sorted[i].real(), sorted[i].imag()) - low[i];
            const cf got = s.at(0, order[i], c, 0);
            EXPECT_NEAR(std::abs(cd(got.real(), got.imag()) - expected), 0.0, 1e-5) << c << " " << i;
            EXPECT_NEAR(std::abs(viaClass.at(0, order[i], c, 0) - got), 0.0, 1e-6);
        }
    }
    // Width 0 or below does nothing.
    const std::vector<cf> before = s.copy();
    SGSHelper::applyAngularFilter(s.d, angles.data(), 0.0f);
    SGSHelper::applyAngularFilter(s.d, angles.data(), -3.0f);
    EXPECT_EQ(s.copy(), before);
}

// A calibration of 2N spokes applied to N spokes subtracts calibration
// elements 0, 2, 4, ... of each channel.
TEST(SGSFilter, AngularFilterStretchesItsCalibrationByLowerIndex)
{
    const int n = 32;
    Owned ref(1, 2 * n, 1, 1), sig(1, n, 1, 1);
    fillRandom(ref, 4);
    std::vector<float> refAngles(2 * n), angles(n);
    for (int i = 0; i < 2 * n; ++i) refAngles[i] = static_cast<float>(i);  // already sorted
    for (int i = 0; i < n; ++i) angles[i] = static_cast<float>(i);
    std::vector<float> kernel(2 * n);
    SGSHelper::computeGaussKernel(kernel.data(), 2 * n, std::sqrt(8.0f));
    const std::vector<cd> low = zeroPhaseFilter(ref.copy(), kernel, FILT1D_WRAP);
    AngularFilter filter(ref.d, refAngles.data(), 8.0f);
    filter.apply(sig.d, angles.data());  // signal of zeros
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(std::abs(cd(sig.d.m_data[i].real(), sig.d.m_data[i].imag()) + low[2 * i]), 0.0, 1e-5) << i;
}

TEST(SGSFilter, NormalizeMapsEachChannelOntoZeroToOne)
{
    Owned s(1, 50, 3, 1);
    fillRandom(s, 8);
    for (int j = 0; j < 50; ++j) s.at(0, j, 2, 0) = cf(0.5f, 0.0f);  // no spread
    testing::internal::CaptureStderr();
    SGSHelper::normalizeSignals(s.d, CPLX_REAL, -1, -1);
    testing::internal::GetCapturedStderr();
    for (int c = 0; c < 2; ++c) {
        float lo = 1e9f, hi = -1e9f;
        for (int j = 0; j < 50; ++j) {
            lo = std::min(lo, s.at(0, j, c, 0).real());
            hi = std::max(hi, s.at(0, j, c, 0).real());
        }
        EXPECT_NEAR(lo, 0.0f, 1e-6);
        EXPECT_NEAR(hi, 1.0f, 1e-6);
    }
    for (int j = 0; j < 50; ++j) EXPECT_EQ(s.at(0, j, 2, 0), cf(0.5f, 0.0f));
}

// Centroid of the ranks weighted by value above the minimum, the top tenth
// left out: a uniform spread of values gives about 2/3 (flipped), a bulk on
// top with rare dips (95 ones, 5 zeros) gives (sum 5..89 of j)/85/90 = 0.522.
TEST(SGSFilter, OrientationTestFlipsByRankCentroid)
{
    Owned s(1, 100, 2, 1);
    for (int j = 0; j < 100; ++j) {
        s.at(0, j, 0, 0) = cf(static_cast<float>((j * 37) % 100), 0.0f);
        s.at(0, j, 1, 0) = cf((j % 20 == 0) ? -1.0f : 0.0f, 0.0f);
    }
    testing::internal::CaptureStdout();
    SGSHelper::correctSignalOrientation(s.d, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Centroid at 0.522"), std::string::npos) << out;
    EXPECT_NE(out.find("--> Flipping signal for channel 0"), std::string::npos);
    EXPECT_EQ(out.find("Flipping signal for channel 1"), std::string::npos);
    EXPECT_EQ(s.at(0, 1, 0, 0), cf(-37.0f, 0.0f));
    EXPECT_EQ(s.at(0, 20, 1, 0), cf(-1.0f, 0.0f));
}

TEST(SGSFilter, GatingTextFile)
{
    const std::string path = std::string(TRELK_BINARY_DIR) + "/sgs_gating_test.txt";
    float v[] = {1.5f, -2.0f, 0.1234567f};
    SGSHelper::saveGating(path.c_str(), v, 3);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "1\n1\n3\n1.5 -2 0.123457 \n");
    SGSHelper::saveGating(path.c_str(), v, 0);
    std::ifstream g(path);
    std::stringstream tt;
    tt << g.rdbuf();
    EXPECT_EQ(tt.str(), "1\n1\n0\n\n");
    std::remove(path.c_str());
}

// Without a calibration (width 0 skips it) apply changes nothing.
TEST(SGSFilter, AngularFilterWithoutCalibrationLeavesTheSignal)
{
    Owned s(1, 16, 1, 1);
    fillRandom(s, 12);
    const std::vector<cf> before = s.copy();
    std::vector<float> angles(16, 0.0f);
    AngularFilter filter(s.d, angles.data(), 0.0f);
    testing::internal::CaptureStderr();
    filter.apply(s.d, angles.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no calibration"), std::string::npos);
    EXPECT_EQ(s.copy(), before);
}
