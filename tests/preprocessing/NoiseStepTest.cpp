/*
 * Tests NoiseDecorrelation and NoiseNormalization on synthetic complex noise with a known channel
 * mixing. NoiseDecorrelation is built from a noise buffer, keeps a lower-triangular Cholesky
 * factor L of the channel covariance, and apply solves L y = x for each sample of the data and of
 * an optional prescan, printing numbered progress steps. The tests compare L and the whitened
 * output against double-precision Eigen references, and check that unusable noise, mismatched
 * channel counts or a bad prescan leave buffers as they were. NoiseNormalization keeps one scalar
 * factor that apply multiplies into data and prescan. The last test checks which library supplies
 * the triangular solve.
 */
#include "preprocessing/NoiseDecorrelation.h"
#include "preprocessing/NoiseNormalization.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include "preprocessing/EigenSetup.h"

#include <cmath>
#include <string>

using namespace calibtest;

namespace
{
// Double-precision complex matrix used for every reference computation, so the float results of
// the classes are compared against a more accurate value.
typedef Eigen::MatrixXcd MatD;

// Fills every partition of `d` with x = M z, z white unit-variance noise.
void fillCorrelated(Owned& o, const MatD& M, unsigned seed)
{
    Gauss g(seed);
    const long L0 = o.d.getLen(Data::DIM_X), L1 = o.d.getLen(Data::DIM_Y);
    const long C = o.d.getLen(Data::DIM_CHA), P = o.d.getLen(Data::DIM_PAR);
    Eigen::VectorXcd z(C);
    // Each sample draws a fresh z, so channels are correlated only through M and the expected
    // covariance is M M^H; s walks X fastest, s % L0 being the column and s / L0 the line.
    for (long p = 0; p < P; ++p)
        for (long s = 0; s < L0 * L1; ++s) {
            for (long c = 0; c < C; ++c)
                z(c) = g();
            const Eigen::VectorXcd x = M * z;
            for (long c = 0; c < C; ++c)
                o.at(s % L0, s / L0, c, p) = cf(x(c));
        }
}

// Sample covariance (1/N) sum_s x(s) x(s)^H of partition p, in double.
MatD covariance(Owned& o, long p)
{
    // N counts samples per channel: every X position of every Y line.
    const long N = o.d.getLen(Data::DIM_X) * o.d.getLen(Data::DIM_Y);
    const long C = o.d.getLen(Data::DIM_CHA);
    MatD cov = MatD::Zero(C, C);
    for (long s = 0; s < N; ++s) {
        Eigen::VectorXcd x(C);
        for (long c = 0; c < C; ++c)
            x(c) = std::complex<double>(o.at(s % o.d.getLen(Data::DIM_X), s / o.d.getLen(Data::DIM_X), c, p));
        cov += x * x.adjoint();
    }
    // Divides by N rather than N - 1, so for whitened data the diagonal is compared with exactly
    // 1.
    return cov / double(N);
}

MatD mixing(int C, unsigned seed)
{
    Gauss g(seed);
    MatD M(C, C);
    // The diagonal grows with i, so channels differ in power, while the scaled random part couples
    // every pair of channels.
    for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j)
            M(i, j) = g() * 0.4 + (i == j ? std::complex<double>(1.0 + 0.3 * i, 0.0) : 0.0);
    return M;
}

MatD factorOf(const NoiseDecorrelation& nd)
{
    const gsl_matrix_complex_float* L = nd.cholesky();
    MatD m = MatD::Zero(L->size1, L->size2);
    // Reads only the lower triangle: element (i, j) of a GSL complex float matrix sits at data + 2
    // * (i * tda + j), real part then imaginary part, with tda the row stride; entries above the
    // diagonal stay zero here.
    for (size_t i = 0; i < L->size1; ++i)
        for (size_t j = 0; j <= i; ++j) {
            const float* e = L->data + 2 * (i * L->tda + j);
            m(i, j) = std::complex<double>(e[0], e[1]);
        }
    return m;
}
} // namespace

TEST(NoiseDecorrelation, WhitensCorrelatedNoiseToIdentityCovariance)
{
    const int C = 6;
    const MatD M = mixing(C, 11);
    Owned noise(50, 200, C, 1);
    fillCorrelated(noise, M, 1);
    NoiseDecorrelation nd(noise.d);
    ASSERT_TRUE(nd.isCalibrated());

    // L L^H reproduces the covariance it was computed from (exact arithmetic
    // up to float rounding) and approaches the true M M^H.
    const MatD L = factorOf(nd);
    const MatD sample = covariance(noise, 0);
    // L L^H should match the float sample covariance to rounding, while against the true M M^H the
    // 10000 samples leave a few percent of sampling error, hence 0.05.
    EXPECT_LT((L * L.adjoint() - sample).norm() / sample.norm(), 1e-5);
    const MatD truth = M * M.adjoint();
    EXPECT_LT((L * L.adjoint() - truth).norm() / truth.norm(), 0.05);

    // Whitening the calibration samples themselves gives exactly the identity.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nd.apply(noise.d, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "NoiseDecorrelation::apply 1/3\nNoiseDecorrelation::apply 2/3\nNoiseDecorrelation::apply 3/3\n");
    // Since the sample covariance S equals L L^H, L^-1 S L^-H is the identity, so whitening the
    // calibration samples themselves leaves only rounding error.
    EXPECT_LT((covariance(noise, 0) - MatD::Identity(C, C)).cwiseAbs().maxCoeff(), 1e-4);

    // Independent noise of the same distribution, several partitions: every
    // partition is whitened to a covariance close to the identity
    // (entries have a standard error of about 1/sqrt(N) = 0.01).
    Owned fresh(40, 250, C, 3);
    // A different seed gives noise independent of the calibration samples, so only the
    // distribution, not the exact values, is shared.
    fillCorrelated(fresh, M, 2);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nd.apply(fresh.d, nullptr));
    testing::internal::GetCapturedStdout();
    for (long p = 0; p < 3; ++p)
        EXPECT_LT((covariance(fresh, p) - MatD::Identity(C, C)).cwiseAbs().maxCoeff(), 0.06) << "partition " << p;
}

TEST(NoiseDecorrelation, IndependentEqualPowerChannelsAreDividedBySigma)
{
    const int C = 4;
    const double sigma = 3.0;
    Owned noise(64, 256, C, 1);
    fillCorrelated(noise, MatD::Identity(C, C) * sigma, 5);
    NoiseDecorrelation nd(noise.d);
    ASSERT_TRUE(nd.isCalibrated());
    const MatD L = factorOf(nd);
    EXPECT_LT((L - sigma * MatD::Identity(C, C)).cwiseAbs().maxCoeff(), 0.05 * sigma);

    Owned data(8, 3, C, 2);
    for (long i = 0; i < data.size(); ++i)
        data.d.m_data[i] = cf(float(i % 7) - 3.0f, float(i % 5));
    const std::vector<cf> before = data.copy();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(nd.apply(data.d, nullptr));
    testing::internal::GetCapturedStdout();
    // Solve L y = x by forward substitution in double as the reference.
    for (long p = 0; p < 2; ++p)
        for (long s = 0; s < 24; ++s) {
            Eigen::VectorXcd x(C);
            for (long c = 0; c < C; ++c)
                x(c) = std::complex<double>(before[s + 24 * (c + C * p)]);
            // Forward substitution with the double copy of L is the reference for apply's float
            // triangular solve.
            const Eigen::VectorXcd y = L.triangularView<Eigen::Lower>().solve(x);
            for (long c = 0; c < C; ++c)
                EXPECT_LT(std::abs(std::complex<double>(data.at(s % 8, s / 8, c, p)) - y(c)), 1e-5 * (1 + std::abs(y(c))));
        }
}

TEST(NoiseDecorrelation, UnusableNoiseDisablesItselfAndLeavesDataUntouched)
{
    struct Case
    {
        const char* name;
        int zeroChannel;  // channel set to zero, -1 none
        bool nan;         // one NaN sample
        bool noBuffer;    // noise view without a buffer
        const char* expectedErr;
    };
    const Case cases[] = {
        {"zero channel", 2, false, false, "cholesky decomposition failed (not positive definite)"},
        {"NaN sample", -1, true, false, "Noise Decorrelation will be disabled."},
        {"no buffer", -1, false, true, "no usable noise samples"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Owned noise(16, 16, 4, 1);
        fillCorrelated(noise, mixing(4, 3), 9);
        if (k.zeroChannel >= 0)
            for (long s = 0; s < 256; ++s)
                noise.at(s % 16, s / 16, k.zeroChannel, 0) = 0.0f;
        if (k.nan)
            noise.at(3, 3, 1, 0) = cf(std::nanf(""), 0.0f);
        Data empty;
        testing::internal::CaptureStderr();
        NoiseDecorrelation nd(k.noBuffer ? empty : noise.d);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(nd.isCalibrated());
        EXPECT_NE(err.find(k.expectedErr), std::string::npos) << err;

        Owned data(4, 4, 4, 1);
        data.d.preset(1.5f, -2.0f);
        testing::internal::CaptureStderr();
        // With calibration failed apply returns false and writes nothing, checked below element by
        // element.
        EXPECT_FALSE(nd.apply(data.d, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "NoiseDecorrelation::apply: calibration failed - not applying decorrelation.\n");
        for (long i = 0; i < data.size(); ++i)
            ASSERT_EQ(data.d.m_data[i], cf(1.5f, -2.0f));
    }
}

TEST(NoiseDecorrelation, ChannelCountsAndPrescan)
{
    const int C = 3;
    Owned noise(32, 32, C, 1);
    fillCorrelated(noise, mixing(C, 4), 6);
    NoiseDecorrelation nd(noise.d);
    ASSERT_TRUE(nd.isCalibrated());

    // Data with another channel count than the calibration: refused before
    // anything is written (the library would otherwise abort the process).
    {
        Owned data(4, 4, C + 1, 1);
        data.d.preset(1.0f, 0.0f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(nd.apply(data.d, nullptr));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("has 4 channels, the calibration 3"), std::string::npos);
        for (long i = 0; i < data.size(); ++i)
            ASSERT_EQ(data.d.m_data[i], cf(1.0f, 0.0f));
    }
    // A prescan with another channel count: data whitened, prescan untouched,
    // false after "2/3" and without "3/3".
    {
        Owned data(4, 4, C, 1), ref(4, 4, C, 1), prescan(4, 2, C + 2, 1);
        data.d.preset(1.0f, 1.0f);
        ref.d.preset(1.0f, 1.0f);
        prescan.d.preset(2.0f, 0.0f);
        testing::internal::CaptureStdout();
        // Whitening a copy alone gives the result the data should still have when the prescan is
        // refused afterwards.
        EXPECT_TRUE(nd.apply(ref.d, nullptr));
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The data is whitened in step 2 before the prescan is checked, so apply returns false yet
        // the data has changed.
        EXPECT_FALSE(nd.apply(data.d, &prescan.d));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "NoiseDecorrelation::apply 1/3\nNoiseDecorrelation::apply 2/3\n");
        EXPECT_EQ(err, "NoiseDecorrelation::decorrelate: prescan has differing number of coils.\n");
        EXPECT_EQ(data.copy(), ref.copy());
        for (long i = 0; i < prescan.size(); ++i)
            ASSERT_EQ(prescan.d.m_data[i], cf(2.0f, 0.0f));
    }
    // A matching prescan is whitened like the data; an empty one is absent.
    {
        Owned data(4, 4, C, 2), prescan(4, 4, C, 2);
        data.d.preset(1.0f, 1.0f);
        prescan.d.preset(1.0f, 1.0f);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(nd.apply(data.d, &prescan.d));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "NoiseDecorrelation::apply 1/3\nNoiseDecorrelation::apply 2/3\nNoiseDecorrelation::apply 2.5/3\n"
                  "NoiseDecorrelation::apply 3/3\n");
        // Data and prescan with equal input must give equal output, and step 2.5 is the prescan's
        // turn.
        EXPECT_EQ(data.copy(), prescan.copy());
        EXPECT_NE(data.d.m_data[0], cf(1.0f, 1.0f));
        Data empty;
        testing::internal::CaptureStdout();
        // An empty prescan is treated like nullptr: no 2.5 step and a true result.
        EXPECT_TRUE(nd.apply(data.d, &empty));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "NoiseDecorrelation::apply 1/3\nNoiseDecorrelation::apply 2/3\nNoiseDecorrelation::apply 3/3\n");
    }
}

TEST(NoiseDecorrelation, UsesOnlyTheCurrentPartitionOfTheNoise)
{
    const int C = 3;
    Owned noise(32, 32, C, 2);
    fillCorrelated(noise, mixing(C, 8), 12);
    // Partition 0 alone would not factorise.
    for (long s = 0; s < 1024; ++s)
        noise.at(s % 32, s / 32, 1, 0) = 0.0f;
    // setPar(1) selects partition 1; the constructor warns that PAR is ignored and factorises only
    // the current partition, so the zeroed partition 0 does not stop calibration.
    noise.d.setPar(1);
    testing::internal::CaptureStderr();
    NoiseDecorrelation nd(noise.d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NoiseDecorrelation::NoiseDecorrelation: Warning: PAR dimension is ignored in noise data\n");
    ASSERT_TRUE(nd.isCalibrated());
    const MatD L = factorOf(nd);
    EXPECT_LT((L * L.adjoint() - covariance(noise, 1)).norm() / covariance(noise, 1).norm(), 1e-5);
}

TEST(NoiseNormalization, FactorIsReciprocalMeanMagnitudeOverAllElements)
{
    Owned noise(10, 20, 3, 2);
    Gauss g(21);
    double sum = 0.0;
    for (long i = 0; i < noise.size(); ++i) {
        noise.d.m_data[i] = cf(g() * 2.5);
        // Magnitudes are summed in double over every element of both partitions, so expected below
        // is the element count divided by that sum, the reciprocal mean magnitude.
        sum += std::abs(std::complex<double>(noise.d.m_data[i]));
    }
    testing::internal::CaptureStderr();
    NoiseNormalization nn(noise.d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NoiseNormalization::NoiseNormalization: Warning: PAR dimension is ignored in noise data\n");
    ASSERT_TRUE(nn.isCalibrated());
    const double expected = noise.size() / sum;
    EXPECT_NEAR(nn.factor(), expected, 1e-5 * expected);

    // Data spans two partitions and the prescan one, so both PAR sizes get scaled.
    Owned data(3, 2, 2, 2), prescan(3, 2, 2, 1);
    for (long i = 0; i < data.size(); ++i)
        data.d.m_data[i] = cf(float(i), -1.0f);
    prescan.d.preset(1.0f, 2.0f);
    const std::vector<cf> before = data.copy();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(nn.apply(data.d, &prescan.d));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NoiseNormalization::apply 1/2\nNoiseNormalization::apply 2/2\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string() +
                                                          "Warning: NoiseNormalization() of prescan data not validated yet!\n"
                                                          "Warning: NoiseNormalization() of prescan data not validated yet!\n");
    for (long i = 0; i < data.size(); ++i)
        EXPECT_EQ(data.d.m_data[i], before[i] * cf(nn.factor(), 0.0f));
    for (long i = 0; i < prescan.size(); ++i)
        EXPECT_EQ(prescan.d.m_data[i], cf(1.0f, 2.0f) * cf(nn.factor(), 0.0f));
    // apply moves the channel cursor while it works and leaves it back at channel 0.
    EXPECT_EQ(data.d.m_cha, 0);
}

TEST(NoiseNormalization, AllZeroNoiseIsRefused)
{
    Owned noise(8, 8, 2, 1);
    testing::internal::CaptureStderr();
    // With all-zero noise the mean magnitude is zero and has no reciprocal, so the constructor
    // disables normalisation.
    NoiseNormalization nn(noise.d);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("noise normalization will be disabled"), std::string::npos);
    EXPECT_FALSE(nn.isCalibrated());
    Owned data(2, 2, 2, 1);
    data.d.preset(3.0f, 0.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nn.apply(data.d, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NoiseNormalization::apply: calibration failed - not applying decorrelation.\n");
    for (long i = 0; i < data.size(); ++i)
        ASSERT_EQ(data.d.m_data[i], cf(3.0f, 0.0f));
}

#include <dlfcn.h>

TEST(NoiseDecorrelation, WhiteningRunsOnTheOptimisedCblas)
{
    // GSL's triangular solve calls whichever cblas_ctrsm the process resolves
    // first; the preprocessing library puts OpenBLAS ahead of GSL's reference
    // CBLAS (about ten times faster on the whitening, same results).
    void* f = dlsym(RTLD_DEFAULT, "cblas_ctrsm");
    ASSERT_NE(f, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(f, &info), 0);
    // dladdr reports the shared object holding that symbol; the test only requires its path to
    // contain openblas.
    EXPECT_NE(std::string(info.dli_fname).find("openblas"), std::string::npos) << info.dli_fname;
}
