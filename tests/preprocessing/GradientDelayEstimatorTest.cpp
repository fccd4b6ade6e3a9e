#include "preprocessing/GradientDelayEstimator.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace calibtest;

namespace
{
// Band-limited positive profile (two Gaussian bumps, Fourier coefficients
// c_n = exp(-(n/sigma)^2) (1 + 0.4 exp(-2 pi i n 7 / N)), |n| <= 4 sigma),
// evaluated exactly at any real position t: its samples at t = i - x0 are the
// exact Fourier shift of the samples at t = i.
double profile(double t, int N, double sigma)
{
    const int K = int(4 * sigma);
    double sum = 0.0;
    for (int n = -K; n <= K; ++n) {
        const std::complex<double> c =
            std::exp(-(n / sigma) * (n / sigma)) * (1.0 + 0.4 * std::exp(std::complex<double>(0, -2 * M_PI * n * 7.0 / N)));
        sum += (c * std::exp(std::complex<double>(0, 2 * M_PI * n * t / N))).real();
    }
    return sum;
}

// Prep shots of G groups: spokes 0/2 opposed along READ with k-space centre
// shift dRead, spokes 1/3 along PHASE with dPhase, measured from the midpoint
// (nCol - 1)/2. A spoke samples S(i - m - d); its opposed spoke runs the
// other way, S(m + d - i). Channels differ in weight and in a phase ramp.
void fillPrepShots(Owned& o, double dRead, double dPhase, double sigma)
{
    const int N = int(o.d.getLen(Data::DIM_X));
    const int L1 = int(o.d.getLen(Data::DIM_Y));
    const int C = int(o.d.getLen(Data::DIM_CHA));
    const double m = (N - 1) / 2.0;
    for (int c = 0; c < C; ++c) {
        const double weight = 1.0 + 0.7 * c;
        for (int y = 0; y < L1; ++y) {
            const int j = y % 4;
            const double d = (j % 2 == 0) ? dRead : dPhase;
            const double groupScale = 1.0 + 0.1 * (y / 4);
            for (int i = 0; i < N; ++i) {
                const double t = (j < 2) ? (i - m - d) : (m + d - i);
                const std::complex<double> coil = std::polar(weight * groupScale, 0.3 * c + 0.01 * c * i + 0.2 * j);
                o.at(i, y, c, 0) = cf(coil * profile(t, N, sigma));
            }
        }
    }
}

struct Result
{
    bool ok;
    float read, phase;
    std::string out;
};

Result estimate(Data& d)
{
    GradientDelayEstimator e(d);
    Result r;
    r.read = r.phase = -99.0f;
    testing::internal::CaptureStdout();
    r.ok = e.computeDelay(&r.read, &r.phase);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

int count(const std::string& s, const std::string& what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}
} // namespace

TEST(GradientDelayEstimator, RecoversSubSampleShiftsOnBothAxes)
{
    struct Case
    {
        double read, phase;
        int nCol, groups, channels;
    };
    const Case cases[] = {
        {0.0, 0.0, 256, 1, 1},    // symmetric about the midpoint: zero shift
        {0.37, -0.81, 256, 2, 3},
        {-1.26, 0.44, 512, 3, 4},
        {2.0, 1.5, 512, 2, 2},
        {3.3, 2.1, 255, 2, 3},    // odd readout length
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "read " << k.read << " phase " << k.phase << " nCol " << k.nCol);
        Owned d(k.nCol, 4 * k.groups, k.channels, 1);
        fillPrepShots(d, k.read, k.phase, 5.0);
        const std::vector<cf> before = d.copy();
        const Result r = estimate(d.d);
        EXPECT_TRUE(r.ok);
        EXPECT_NEAR(r.read, k.read, 0.05);
        EXPECT_NEAR(r.phase, k.phase, 0.05);
        EXPECT_EQ(count(r.out, "#KWIC - Intermediate pixel shift in READ is "), k.groups);
        EXPECT_EQ(count(r.out, "#  Channel "), k.channels);
        EXPECT_EQ(count(r.out, "# NOTE"), 0);
        EXPECT_EQ(d.copy(), before); // the caller's prep shots are not changed
    }
}

TEST(GradientDelayEstimator, PlausibilityTest)
{
    struct Case
    {
        double read, phase;
        bool plausible;
    };
    const Case cases[] = {
        {2.0, 1.5, true},    // average 1.75
        {6.0, 2.0, false},   // difference 4 > 3
        {9.0, 8.0, false},   // average 8.5 > 8
        {-7.5, -7.0, true},  // average -7.25
        {-5.0, -1.5, false}, // difference 3.5
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "read " << k.read << " phase " << k.phase);
        Owned d(512, 8, 2, 1);
        fillPrepShots(d, k.read, k.phase, 4.0);
        const Result r = estimate(d.d);
        EXPECT_EQ(r.ok, k.plausible);
        EXPECT_EQ(count(r.out, "# NOTE: Estimated shift is implausible!\n# NOTE: Resetting the shift back to zero.\n"),
                  k.plausible ? 0 : 1);
        EXPECT_NE(r.out.find("#KWIC - Final pixel shift in READ is "), std::string::npos);
        if (k.plausible) {
            EXPECT_NEAR(r.read, k.read, 0.05);
            EXPECT_NEAR(r.phase, k.phase, 0.05);
        } else {
            EXPECT_EQ(r.read, 0.0f);
            EXPECT_EQ(r.phase, 0.0f);
        }
    }
}

TEST(GradientDelayEstimator, UnusablePrepShotsGiveNoCalibration)
{
    struct Case
    {
        const char* name;
        int spokes;
        int zeroGroup; // group set to zero, -1 none
        int nanGroup;  // group holding one NaN sample, -1 none
        bool noBuffer;
        const char* reason;
    };
    const Case cases[] = {
        {"no prep shots", 8, -1, -1, true, "no prep shots"},
        {"three spokes", 3, -1, -1, false, "fewer than four prep shots"},
        {"ten spokes", 10, -1, -1, false, "the number of prep shots is not a multiple of four"},
        {"group 0 zero", 12, 0, -1, false, "the first group of prep shots is empty"},
        {"NaN in group 0", 12, -1, 0, false, "the first group of prep shots is not finite"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Owned d(128, k.spokes, 2, 1);
        fillPrepShots(d, 0.5, 0.5, 5.0);
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < k.spokes; ++y)
                for (int i = 0; i < 128; ++i)
                    if (y / 4 == k.zeroGroup)
                        d.at(i, y, c, 0) = 0.0f;
        if (k.nanGroup >= 0)
            d.at(60, 4 * k.nanGroup + 1, 1, 0) = cf(std::nanf(""), 0.0f);
        Data empty;
        const Result r = estimate(k.noBuffer ? empty : d.d);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.read, 0.0f);
        EXPECT_EQ(r.phase, 0.0f);
        EXPECT_NE(r.out.find(std::string("# WARNING: gradient delay calibration not possible: ") + k.reason),
                  std::string::npos)
            << r.out;
    }
}

TEST(GradientDelayEstimator, EmptyGroupsAreLeftOutOfTheMean)
{
    // Group 1 of three is missing (zero lines): the result is that of the two
    // measured groups, not pulled towards zero.
    Owned d(256, 12, 3, 1);
    fillPrepShots(d, 1.2, -0.6, 5.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 4; y < 8; ++y)
            for (int i = 0; i < 256; ++i)
                d.at(i, y, c, 0) = 0.0f;
    const Result r = estimate(d.d);
    EXPECT_TRUE(r.ok);
    EXPECT_NEAR(r.read, 1.2, 0.05);
    EXPECT_NEAR(r.phase, -0.6, 0.05);
    EXPECT_EQ(count(r.out, "#KWIC - Intermediate pixel shift in READ is "), 2);
    EXPECT_EQ(count(r.out, "#KWIC - Prep-shot group 1 is empty, skipped."), 1);

    // A NaN sample in group 2 leaves that group out as well.
    d.at(60, 9, 1, 0) = cf(std::nanf(""), 0.0f);
    const Result n = estimate(d.d);
    EXPECT_TRUE(n.ok);
    EXPECT_NEAR(n.read, 1.2, 0.05);
    EXPECT_NEAR(n.phase, -0.6, 0.05);
    EXPECT_EQ(count(n.out, "#KWIC - Intermediate pixel shift in READ is "), 1);
    EXPECT_EQ(count(n.out, "#KWIC - Prep-shot group 2 is not finite, skipped."), 1);
}
