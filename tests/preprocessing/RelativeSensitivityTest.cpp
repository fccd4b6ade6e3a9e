#include "preprocessing/RelativeSensitivity.h"

#include "core/FourierWrapper.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace calibtest;

namespace
{
void fillImages(Owned& o, int nCha)
{
    for (int c = 0; c < nCha; ++c)
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x)
                o.at(x, y, c, 0) = cf(coil(c, nCha, x, y) * object(x, y));
}

bool run(RelativeSensitivity& rs, Data& in, Data& out)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rs.init(&in, &out);
    const bool ok = rs.estimateProfile();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}
} // namespace

TEST(RelativeSensitivity, RecoversSmoothCoilMapsFromImages)
{
    const int C = 6;
    Owned img(kN, kN, C, 1);
    fillImages(img, C);
    RelativeSensitivity rs(nullptr, 24, 24, true);
    ASSERT_TRUE(run(rs, img.d, img.d)); // output is the input: maps replace the images
    double worst = 1.0;
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
            double norm = 0.0, truthNorm = 0.0;
            std::complex<double> corr = 0.0;
            for (int c = 0; c < C; ++c) {
                const std::complex<double> m(img.at(x, y, c, 0)), t = coil(c, C, x, y);
                norm += std::norm(m);
                truthNorm += std::norm(t);
                corr += std::conj(m) * t;
            }
            if (norm > 0.0) {
                // Divided by the root-sum-of-squares of the same channels.
                ASSERT_NEAR(norm, 1.0, 1e-4) << x << "," << y;
            }
            const double dx = x - kN / 2, dy = y - kN / 2;
            if (dx * dx + dy * dy <= 15.0 * 15.0)
                worst = std::min(worst, std::abs(corr) / std::sqrt(truthNorm));
        }
    EXPECT_GT(worst, 0.99);
}

TEST(RelativeSensitivity, MaskedKspaceInputGivesTheMirroredMaps)
{
    // Transforming k-space forward gives the image mirrored about the centre;
    // the radial Hann window is mirror-symmetric, so the maps are the
    // mirrored maps of the image path.
    const int C = 3;
    Owned img(kN, kN, C, 1), ksp(kN, kN, C, 1), maps(kN, kN, C, 1);
    fillImages(img, C);
    fillImages(ksp, C);
    for (int c = 0; c < C; ++c) {
        ksp.d.setCha(c);
        FourierWrapper::fft2(ksp.d, ksp.d, true, true);
    }
    ksp.d.setCha(0);
    std::vector<unsigned int> mask(kN * kN, 1u);
    ksp.d.setMask(mask.data());
    RelativeSensitivity direct(nullptr, 20, 16, true), masked(nullptr, 20, 16, false);
    ASSERT_TRUE(run(direct, img.d, img.d));
    ASSERT_TRUE(run(masked, ksp.d, maps.d));
    for (int c = 0; c < C; ++c)
        for (int y = 1; y < kN; ++y)
            for (int x = 1; x < kN; ++x)
                // Unit-norm maps; rounding grows where the rss is small.
                ASSERT_LT(std::abs(maps.at(x, y, c, 0) - img.at(kN - x, kN - y, c, 0)), 1e-3) << x << "," << y;
}

TEST(RelativeSensitivity, OneChannelHasUnitMagnitudeAndTheFilteredPhase)
{
    Owned img(kN, kN, 1, 2);
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x)
                img.at(x, y, 0, p) = cf(object(x, y) * std::polar(1.0, 0.3 * p));
    RelativeSensitivity rs(nullptr, 16, 16, true);
    Owned out(kN, kN, 1, 2);
    ASSERT_TRUE(run(rs, img.d, out.d));
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kN * kN; ++i) {
            const cf m = out.at(i % kN, i / kN, 0, p);
            ASSERT_TRUE(m == cf(0.0f, 0.0f) || std::fabs(std::abs(m) - 1.0f) < 1e-5f) << i;
        }
    // At the object centre the low-pass keeps the object's phase.
    EXPECT_NEAR(std::arg(out.at(kN / 2, kN / 2, 0, 1)), 0.5 + 0.3, 0.05);
}

TEST(RelativeSensitivity, HannWindowOnOddSizes)
{
    // The filter of an array whose backward transform is all ones is the
    // forward transform of the window itself: recover the window and check
    // it against its closed form (zero outside the block and at r >= 1).
    struct Case
    {
        int L0, L1, cols, lines;
    };
    for (const Case k : {Case{15, 13, 7, 5}, Case{16, 12, 9, 6}, Case{9, 11, 9, 11}}) {
        SCOPED_TRACE(testing::Message() << k.L0 << "x" << k.L1 << " block " << k.cols << "x" << k.lines);
        Owned d(k.L0, k.L1, 2, 1);
        d.d.preset(1.0f, 0.0f);
        for (int c = 0; c < 2; ++c) {
            d.d.setCha(c);
            FourierWrapper::fft2(d.d, d.d, true, true);
        }
        RelativeSensitivity rs(nullptr, k.cols, k.lines, true);
        testing::internal::CaptureStdout();
        rs.init(&d.d, &d.d);
        testing::internal::GetCapturedStdout();
        rs.applyHannFilter(&d.d);
        EXPECT_EQ(d.d.m_cha, 0);
        for (int c = 0; c < 2; ++c) {
            d.d.setCha(c);
            FourierWrapper::fft2(d.d, d.d, false, true);
            for (int y = 0; y < k.L1; ++y)
                for (int x = 0; x < k.L0; ++x) {
                    const int i = y - (k.L1 / 2 - k.lines / 2), j = x - (k.L0 / 2 - k.cols / 2);
                    double w = 0.0;
                    if (i >= 0 && i < k.lines && j >= 0 && j < k.cols) {
                        const double K = (j - 0.5 * k.cols) / (k.cols / 2), H = (i - 0.5 * k.lines) / (k.lines / 2);
                        const double r = std::sqrt(K * K + H * H);
                        w = r >= 1.0 ? 0.0 : 0.5 + 0.5 * std::cos(M_PI * r);
                    }
                    ASSERT_NEAR(d.at(x, y, c, 0).real(), w, 1e-5) << x << "," << y;
                    ASSERT_NEAR(d.at(x, y, c, 0).imag(), 0.0, 1e-5) << x << "," << y;
                }
        }
    }
}

TEST(RelativeSensitivity, GivenReferenceAndPhaseHelpers)
{
    // A constant reference stays constant under the low-pass, so the maps are
    // the filtered channels themselves: with the root-sum-of-squares
    // reference they are those divided by their rss.
    const int C = 2;
    Owned img(kN, kN, C, 1), ones(kN, kN, 1, 1), a(kN, kN, C, 1), b(kN, kN, C, 1);
    fillImages(img, C);
    ones.d.preset(1.0f, 0.0f);
    RelativeSensitivity withRef(&ones.d, 16, 16, true), rss(nullptr, 16, 16, true);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    withRef.init(&img.d, &a.d);
    ASSERT_TRUE(withRef.estimateProfile());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "// FIXME: broken: must applyMask before calling applyHannFilter!\n");
    ASSERT_TRUE(run(rss, img.d, b.d));
    for (int i = 0; i < kN * kN; ++i) {
        float q = 0.0f;
        for (int c = 0; c < C; ++c)
            q += std::norm(a.at(i % kN, i / kN, c, 0));
        for (int c = 0; c < C && q > 1e-6f; ++c)
            ASSERT_LT(std::abs(b.at(i % kN, i / kN, c, 0) * std::sqrt(q) - a.at(i % kN, i / kN, c, 0)), 1e-4f) << i;
    }

    // Relative phase against the strongest channel, and |a|^2 e^{i t}.
    Owned in(2, 1, 3, 1), phase(2, 1, 3, 1);
    in.at(0, 0, 0, 0) = cf(1, 0);
    in.at(1, 0, 0, 0) = cf(0, 1);
    in.at(0, 0, 1, 0) = cf(0, 2); // strongest channel
    in.at(1, 0, 1, 0) = cf(2, 0);
    in.at(0, 0, 2, 0) = cf(-1, 0);
    in.at(1, 0, 2, 0) = cf(1, 1);
    withRef.computeRelPhase(phase.d, in.d);
    const float expected[3][2] = {{-float(M_PI) / 2, float(M_PI) / 2}, {0, 0}, {float(M_PI) / 2, float(M_PI) / 4}};
    for (int c = 0; c < 3; ++c)
        for (int x = 0; x < 2; ++x) {
            EXPECT_NEAR(phase.at(x, 0, c, 0).real(), expected[c][x], 1e-6) << c << "," << x;
            EXPECT_EQ(phase.at(x, 0, c, 0).imag(), 0.0f);
        }
    withRef.normalizePhase(in.d, phase.d);
    EXPECT_NEAR(std::abs(in.at(0, 0, 2, 0) - std::polar(1.0f, float(M_PI) / 2)), 0.0f, 1e-6);
    EXPECT_NEAR(std::abs(in.at(1, 0, 1, 0) - cf(4.0f, 0.0f)), 0.0f, 1e-6);
}

// An output whose lengths differ from the input's is refused before anything
// is written: the values after the output view (the rest of a larger buffer)
// stay untouched.
TEST(RelativeSensitivity, OutputOfOtherLengthsIsRefused)
{
    const long n = 16;
    Owned in(n, n, 4, 2);
    for (long i = 0; i < in.size(); ++i)
        in.d.m_data[i] = cf(1.0f + float(i % 7), 0.5f);
    struct Case { long L0, L1, L2, L3; const char* what; };
    const Case cases[] = {
        {n, n, 2, 2, "fewer channels"}, {n, n, 4, 1, "fewer partitions"}, {n / 2, n, 4, 2, "fewer columns"},
    };
    for (const Case& c : cases) {
        Owned store(n, n, 4, 2);
        store.d.preset(7.0f, -7.0f);
        Data out;
        out.create(Data::DIM_X, c.L0, Data::DIM_Y, c.L1, Data::DIM_CHA, c.L2, Data::DIM_PAR, c.L3);
        out.m_data = store.d.m_data;
        out.m_slice = out.m_data;
        RelativeSensitivity rs(nullptr, 8, 8, true);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rs.init(&in.d, &out);
        EXPECT_FALSE(rs.estimateProfile()) << c.what;
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("does not match the input"), std::string::npos) << c.what << ": " << err;
        for (long i = c.L0 * c.L1 * c.L2 * c.L3; i < store.size(); ++i)
            ASSERT_EQ(store.d.m_data[i], cf(7.0f, -7.0f)) << c.what << " " << i;
    }
}
