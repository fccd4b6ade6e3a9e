/*
 * Checks the reader's k-space transforms and partition handling against references computed in
 * double precision. The parameterised test reads partitions 1..2 of channel 1 with one transform
 * flag set (or all of them) and compares the result with a RefArray that holds the same synthetic
 * samples, transformed with centredDft in the reader's order. The partial-Fourier test presets a
 * buffer to 1 - 2i and reads the filter's weights straight off the result. The last test checks
 * that reading all partitions at once gives, slice by slice, the same arrays as reading each
 * partition alone, for both layouts.
 */
#include "tests/interchange/MeasReaderTestUtil.h"

#include <cmath>

using namespace measreader_test;
using rawfile::Layout;
using rawfile::LoopOrder;

namespace {

typedef std::complex<double> cd;

// Reference channel array in double: a[p][y][x], transformed step by step
// with the exact centred DFT.
struct RefArray {
    // P partitions, L lines and N readout samples, stored with x running fastest.
    int P, L, N;
    std::vector<cd> v;
    RefArray(int P_, int L_, int N_) : P(P_), L(L_), N(N_), v(size_t(P_ * L_ * N_)) {}
    // For example, with P=4, L=6, N=16, at(1, 2, 3) is element (1*6 + 2)*16 + 3 = 131.
    cd& at(int p, int y, int x) { return v[size_t((p * L + y) * N + x)]; }

    // dim 0 is the readout (x), 1 the lines (y), 2 the partitions (p); each 1-D line along dim is
    // copied out, transformed and written back.
    void dftAlong(int dim, bool forward)
    {
        const int len = dim == 0 ? N : dim == 1 ? L : P;
        // The loop over the transformed dimension runs only once, at index 0, because the inner i
        // loops walk that dimension.
        for (int p = 0; p < (dim == 2 ? 1 : P); ++p)
            for (int y = 0; y < (dim == 1 ? 1 : L); ++y)
                for (int x = 0; x < (dim == 0 ? 1 : N); ++x) {
                    std::vector<cd> line(static_cast<size_t>(len));
                    for (int i = 0; i < len; ++i)
                        line[size_t(i)] = at(dim == 2 ? i : p, dim == 1 ? i : y, dim == 0 ? i : x);
                    line = centredDft(line, forward);
                    for (int i = 0; i < len; ++i)
                        at(dim == 2 ? i : p, dim == 1 ? i : y, dim == 0 ? i : x) = line[size_t(i)];
                }
    }
    // Half-sample shift: image space, times exp(i (j - N/2) pi / N), back.
    void halfSampleShift()
    {
        // Pixel j gets phase (j - N/2)*pi/N; for N=16, j=0 gets -pi/2 and j=8 gets none.
        dftAlong(0, false);
        for (int p = 0; p < P; ++p)
            for (int y = 0; y < L; ++y)
                for (int j = 0; j < N; ++j)
                    at(p, y, j) *= std::polar(1.0, (j - N / 2.0) * M_PI / N);
        dftAlong(0, true);
    }
};

struct TransformCase {
    const char* name;
    // These map one to one onto the ReaderConfig flags set below.
    bool fftPar, fftLin, fftCol, undoShift, removeOS;
};

class SlabTransforms : public ::testing::TestWithParam<TransformCase> {};

// The transform flags against the exact centred DFT, applied in the read's
// order: partitions, lines, readout, half-sample shift, oversampling removal
// (readout to image space, central half, back).
TEST_P(SlabTransforms, MatchExactDft)
{
    const TransformCase tc = GetParam();
    rawfile::Acquisition a;
    a.layout = Layout::VD;
    a.cols = 16;
    a.channels = 2;
    a.spokes = 6;
    a.partitions = 4;
    // Smooth, non-symmetric values so that every transform changes them.
    a.sample = [](int rep, int par, int line, int cha, int x) {
        return std::complex<float>(float(std::cos(0.3 * x + 0.7 * line - 0.2 * par) + 0.1 * cha),
                                   float(std::sin(0.5 * x * x / 16.0 + par) - 0.2 * line + 0.05 * rep));
    };
    TempRawFile f("transforms.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    ReaderConfig cfg;
    cfg.nLinOut = 6;
    cfg.fftPar = tc.fftPar;
    cfg.fftLin = tc.fftLin;
    cfg.fftCol = tc.fftCol;
    cfg.undoReadoutShift = tc.undoShift;
    cfg.removeOversampling = tc.removeOS;
    OwnedData out;
    // nLinOut 6 equals the spoke count, so all 6 lines are expected back.
    ASSERT_EQ(r->readDataSlab(out.d, 1, 2, 0, {1}, cfg), 6);

    // All 4 partitions are filled, although only 1..2 are compared, because the partition DFT
    // mixes every partition.
    RefArray ref(4, 6, 16);
    for (int p = 0; p < 4; ++p)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 16; ++x)
                ref.at(p, y, x) = cd(a.sample(0, p, y, 1, x));
    if (tc.fftPar)
        ref.dftAlong(2, true);
    if (tc.fftLin)
        ref.dftAlong(1, true);
    if (tc.fftCol)
        ref.dftAlong(0, true);
    if (tc.undoShift)
        ref.halfSampleShift();
    // Oversampling removal halves the readout, here from 16 to 8 samples.
    const int C = tc.removeOS ? 8 : 16;
    ASSERT_EQ(out.d.getLen(Data::DIM_X), C);
    double maxErr = 0, maxRef = 0;
    for (int p = 1; p <= 2; ++p)
        for (int y = 0; y < 6; ++y) {
            std::vector<cd> line(16);
            for (int x = 0; x < 16; ++x)
                line[size_t(x)] = ref.at(p, y, x);
            if (tc.removeOS) {
                // Readout to image space, keep the central 8 of 16 samples (indices 4..11), then
                // back with an 8-point DFT.
                line = centredDft(line, true);
                line = centredDft(std::vector<cd>(line.begin() + 4, line.begin() + 12), false);
            }
            for (int x = 0; x < C; ++x) {
                maxRef = std::max(maxRef, std::abs(line[size_t(x)]));
                // Output partition 0 is file partition 1, since the slab starts there.
                maxErr = std::max(maxErr, std::abs(cd(out.at(x, y, 0, p - 1)) - line[size_t(x)]));
            }
        }
    // The bound is relative to the largest reference magnitude because the reader works in float.
    EXPECT_LT(maxErr, 1e-5 * maxRef) << tc.name << ": max error " << maxErr << " of " << maxRef;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SlabTransforms,
    ::testing::Values(TransformCase{"fftPar", true, false, false, false, false},
                      TransformCase{"fftLin", false, true, false, false, false},
                      TransformCase{"fftCol", false, false, true, false, false},
                      TransformCase{"undoShift", false, false, false, true, false},
                      TransformCase{"removeOS", false, false, false, false, true},
                      TransformCase{"all", true, true, true, true, true}));

// Partial-Fourier window: sine edges of n/8 partitions, D = 2(n/8 + 1).
TEST(MeasReaderTransforms, PartialFourierWindow)
{
    // n=40 gives edges of k=5 partitions; n=7 gives k=0, so every weight must stay 1.
    for (int n : {40, 7}) {
        rawfile::Acquisition a;
        a.cols = 2;
        a.channels = 1;
        a.spokes = 1;
        a.partitions = n;
        TempRawFile f("window.dat");
        f.write(rawfile::makeFile(a));
        auto r = f.open();
        OwnedData d;
        // The buffer has n+3 partitions; the checks expect measured partition i at buffer
        // partition i+2, and the partitions outside 2..n+1 keep weight 1.
        ASSERT_GT(DataHelper::allocate(d.d, 2, 1, 1, n + 3), 0);
        d.d.preset(1.0f, -2.0f);
        testing::internal::CaptureStdout();
        r->applyPaFTfilter(d.d, 2);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Applying Partial Fourier filter..."),
                  std::string::npos);
        const int k = n / 8;
        for (int p = 0; p < n + 3; ++p) {
            double w = 1.0;
            const int i = p - 2;
            // Rising edge sin((i+1)*pi/(2(k+1))), mirrored at the far end; for n=40, i=0 and i=39
            // both get sin(pi/12).
            if (i >= 0 && i < k)
                w = std::sin((i + 1) * M_PI / (2.0 * (k + 1)));
            if (i >= n - k && i < n)
                w = std::sin((n - i) * M_PI / (2.0 * (k + 1)));
            EXPECT_NEAR(d.at(1, 0, 0, p).real(), w, 1e-7) << n << " " << p;
            EXPECT_NEAR(d.at(1, 0, 0, p).imag(), -2.0 * w, 2e-7) << n << " " << p;
        }
        if (n == 40) {
            // Column 0 gets the same weight as column 1.
            EXPECT_NEAR(d.at(0, 0, 0, 2).real(), std::sin(M_PI / 12.0), 1e-7);
        }
    }
}

// One pass over the file for all channels (all partitions, full readout)
// gives exactly the arrays of the per-channel walk (single partitions).
TEST(MeasReaderTransforms, OnePassEqualsPerChannelWalk)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a;
        a.layout = l;
        a.order = LoopOrder::PartitionsOuter;
        a.cols = 8;
        a.channels = 3;
        a.spokes = 5;
        a.partitions = 6;
        // With 6 measured partitions and an oversampled count of 8, the slab spans partitions
        // 0..7.
        a.parOversampled = 8;
        a.partitionsProt = 8;
        a.centerPartition = 3;
        TempRawFile f("onepass.dat");
        f.write(rawfile::makeFile(a));
        auto r = f.open();
        ReaderConfig cfg;
        cfg.nLinOut = 5;
        cfg.fftPar = cfg.fftLin = cfg.partialFourierFilter = cfg.parFromProtocol = true;
        cfg.undoReadoutShift = cfg.lineFromHeader = true;
        OwnedData all;
        testing::internal::CaptureStdout();
        // The full partition range takes the one-pass path, whose message is checked; the channels
        // are deliberately out of order.
        ASSERT_EQ(r->readDataSlab(all.d, 0, 7, 0, {2, 0, 1}, cfg), 5);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("channels in one pass"), std::string::npos);
        for (int p = 0; p < 8; ++p) {
            OwnedData one;
            // A single partition takes the per-channel walk, and it must match the corresponding
            // slice of the one-pass result exactly.
            ASSERT_EQ(r->readDataSlab(one.d, p, p, 0, {2, 0, 1}, cfg), 5);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 8; ++x)
                        ASSERT_EQ(one.at(x, y, c, 0), all.at(x, y, c, p)) << p << " " << c << " " << y << " " << x;
        }
    }
}

} // namespace
