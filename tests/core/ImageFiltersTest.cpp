#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

typedef std::complex<float> cf;

// A view over a buffer from the memory service (interpolate2DGaussian
// releases the buffer it replaces).
struct Owned {
    Data view;
    Owned(long L0, long L1, long L2 = 1, long L3 = 1) { EXPECT_GT(DataHelper::allocate(view, L0, L1, L2, L3), 0); }
    ~Owned() { MallocProxy::free_memory_default(view.m_data); }
    cf& at(long x, long y) { return view.m_slice[x + view.getLen(Data::DIM_X) * y]; }
    void fill(cf v) {
        const long n = view.getLen(Data::DIM_X) * view.getLen(Data::DIM_Y) * view.getLen(Data::DIM_CHA) *
                       view.getLen(Data::DIM_PAR);
        for (long i = 0; i < n; ++i) view.m_data[i] = v;
    }
};

}  // namespace

// Soft thresholding: 3+4i with lambda 1 becomes 2.4+3.2i, magnitudes up to
// lambda become 0, every partition is processed and the cursors stay.
TEST(ImageFilters, Shrinkage) {
    Owned a(2, 1, 1, 2);
    a.view.m_data[0] = cf(3, 4);
    a.view.m_data[1] = cf(0.3f, 0.4f);
    a.view.m_data[2] = cf(0, -2);
    a.view.m_data[3] = cf(0.6f, 0.8f);
    a.view.setPar(1);
    ImageProcessing::shrinkage(&a.view, &a.view, 1.0f);
    EXPECT_NEAR(a.view.m_data[0].real(), 2.4f, 1e-6f);
    EXPECT_NEAR(a.view.m_data[0].imag(), 3.2f, 1e-6f);
    EXPECT_EQ(a.view.m_data[1], cf(0, 0));
    EXPECT_EQ(a.view.m_data[2], cf(0, -1));
    EXPECT_EQ(a.view.m_data[3], cf(0, 0));
    EXPECT_EQ(a.view.m_par, 1);
}

// Squared differences: slices of equal element count compare, others give -1.
TEST(ImageFilters, DiffL2squared) {
    Owned a(4, 4), b(2, 8), c(4, 5);
    for (long i = 0; i < 16; ++i) {
        a.view.m_data[i] = cf(static_cast<float>(i), 1.0f);
        b.view.m_data[i] = cf(static_cast<float>(i) + 0.5f, -1.0f);
    }
    EXPECT_EQ(ImageProcessing::diffL2squared(a.view, b.view), 16 * 0.25f + 16 * 4.0f);
    EXPECT_EQ(ImageProcessing::diffL2squared(a.view, c.view), -1.0f);
    EXPECT_EQ(ImageProcessing::diffL2squared(a.view.m_data, b.view.m_data, 0), 0.0f);
}

// Window filters against their closed forms.
TEST(ImageFilters, WindowsClosedForms) {
    // Cutoff: exactly 0.5 at distance R; r = 0 on a 64-wide slice means R = 32.
    Owned cut(64, 64);
    cut.fill(cf(2, -4));
    ImageProcessing::applyCutoffFilter(&cut.view, 0.0f);
    EXPECT_EQ(cut.at(32, 0), cf(1, -2));      // distance 32 from (32, 32)
    EXPECT_NEAR(cut.at(32, 32).real(), 2.0f * static_cast<float>(std::atan(100.0) / M_PI + 0.5), 1e-6f);
    Owned cut5(16, 16);
    cut5.fill(cf(1, 1));
    ImageProcessing::applyCutoffFilter(&cut5.view, 5);
    EXPECT_EQ(cut5.at(8 + 3, 8 + 4), cf(0.5f, 0.5f));  // distance 5

    // Radial Tukey with b <= a/2: high-pass zeroes the centre; low-pass keeps
    // it and zeroes everything at distance a/2 or more.
    for (int highPass = 0; highPass < 2; ++highPass) {
        Owned t(16, 16);
        t.fill(cf(1, 1));
        ImageProcessing::applyTukeyFilter(&t.view, 8, 2, highPass != 0);
        for (long y = 0; y < 16; ++y)
            for (long x = 0; x < 16; ++x) {
                const double rho = std::hypot(x - 8.0, y - 8.0);
                const cf v = t.at(x, y);
                const cf inner = highPass ? cf(0, 0) : cf(1, 1);
                const cf outer = highPass ? cf(1, 1) : cf(0, 0);
                if (rho <= 2.0) {
                    EXPECT_EQ(v, inner) << x << "," << y;
                }
                if (rho >= 4.0) {
                    EXPECT_EQ(v, outer) << x << "," << y;
                }
                if (rho > 2.0 && rho < 4.0) {
                    const double s = std::sin((rho - 2.0) * M_PI / 4.0);
                    EXPECT_NEAR(v.real(), highPass ? s * s : 1.0 - s * s, 2e-6) << x << "," << y;
                }
            }
    }

    // 1-D Tukey with W = L0 and F = 0 is a Hann window; a shorter window is
    // centred and zero outside.
    Owned hann(9, 2);
    hann.fill(cf(1, -1));
    ImageProcessing::applyTukeyFilter1D(&hann.view, 9.0f, 0.0f);
    for (long y = 0; y < 2; ++y)
        for (long x = 0; x < 9; ++x) {
            const double w = 0.5 * (1.0 - std::cos(2.0 * M_PI * x / 8.0));
            EXPECT_NEAR(hann.at(x, y).real(), w, 1e-6) << x;
            EXPECT_NEAR(hann.at(x, y).imag(), -w, 1e-6) << x;
        }
    Owned part(10, 1);
    part.fill(cf(1, 0));
    ImageProcessing::applyTukeyFilter1D(&part.view, 6.0f, 2.0f);  // window at 2 .. 7
    const float flat[10] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    for (long x = 0; x < 10; ++x) {
        if (x < 2 || x > 7) EXPECT_EQ(part.at(x, 0), cf(0, 0)) << x;
        else if (flat[x] == 1) EXPECT_EQ(part.at(x, 0), cf(1, 0)) << x;
        else EXPECT_GT(part.at(x, 0).real(), -1e-7f) << x;
    }
    // Rising taper at t = 1 with alpha (W - 1) = 10/3: (1 - cos(0.6 pi)) / 2.
    EXPECT_NEAR(part.at(3, 0).real(), 0.5 * (1.0 - std::cos(0.6 * M_PI)), 1e-6);
}

// Gaussian resampling: factor 2 doubles the lengths, keeps the channel,
// drops the partitions; with factor 1 a constant image stays constant.
TEST(ImageFilters, InterpolateGaussian) {
    Owned a(6, 5, 2, 3);
    a.fill(cf(2, -1));
    a.view.setCha(1);
    a.view.setPar(2);
    ImageProcessing::interpolate2DGaussian(a.view, 2.0f, 2.0f);
    EXPECT_EQ(a.view.getLen(Data::DIM_X), 12);
    EXPECT_EQ(a.view.getLen(Data::DIM_Y), 10);
    EXPECT_EQ(a.view.getLen(Data::DIM_CHA), 2);
    EXPECT_EQ(a.view.getLen(Data::DIM_PAR), 1);
    EXPECT_EQ(a.view.m_cha, 1);
    EXPECT_EQ(a.view.m_par, 0);
    EXPECT_EQ(a.view.m_slice, a.view.m_data + 120);
    // At even output indices the taps sit on source samples: constant kept.
    EXPECT_NEAR(a.view.m_data[0].real(), 2.0f, 1e-5f);
    EXPECT_NEAR(a.view.m_data[120 + 2 + 12 * 4].imag(), -1.0f, 1e-5f);

    Owned b(5, 4);
    b.fill(cf(3, 0));
    ImageProcessing::interpolate2DGaussian(b.view, 1.0f, 1.0f);
    for (long i = 0; i < 20; ++i) EXPECT_NEAR(b.view.m_data[i].real(), 3.0f, 1e-5f) << i;
    // A delta is smoothed into the normalised Gaussian g(dx) g(dy) / S.
    Owned d(8, 8);
    d.at(4, 4) = cf(1, 0);
    ImageProcessing::interpolate2DGaussian(d.view, 1.0f, 1.0f);
    double S = 0;
    for (int n = -3; n <= 3; ++n)
        for (int m = -3; m <= 3; ++m) S += std::exp(-static_cast<double>(n * n + m * m));
    EXPECT_NEAR(d.at(4, 4).real(), 1.0 / S, 1e-6);
    EXPECT_NEAR(d.at(5, 4).real(), std::exp(-1.0) / S, 1e-6);
    EXPECT_NEAR(d.at(5, 6).real(), std::exp(-5.0) / S, 1e-6);
}

// The remaining helpers: data2float and the absent non-local-means filter.
TEST(ImageFilters, Data2FloatAndNLM) {
    Owned a(2, 1);
    a.view.m_data[0] = cf(3, -4);
    a.view.m_data[1] = cf(-1, 0);
    float out[2] = {9, 9};
    ImageProcessing::data2float(&a.view, out, CPLX_REAL);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], -1.0f);
    ImageProcessing::data2float(&a.view, out, CPLX_IMAG);
    EXPECT_EQ(out[0], -4.0f);
    ImageProcessing::data2float(&a.view, out, CPLX_ABS);
    EXPECT_EQ(out[0], 5.0f);

    float in[6] = {1, 2, 3, 4, 5, 6}, res[6] = {0, 0, 0, 0, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ImageProcessing::NLMfilter(in, res, 0.1f, 0.2f, 3, 2, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "compiled without NLM - not applying non local means filter!\n");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(res[i], in[i]);
}
