/*
 * Checks the ImageProcessing routines for finite differences, norms, min/max and percentiles,
 * transposition, flipping and mirroring against closed forms or oracles built in the test. Each
 * test fills OwnedArray objects through their buf vector and passes their Data view, moving the
 * channel and partition cursors with setCha and setPar first. Several checks confirm that a
 * routine leaves those cursors where they were. Error paths are checked by capturing stderr or
 * stdout and comparing the message or its prefix, and by confirming that an output buffer
 * pre-filled with a sentinel such as 99+99i is left unchanged.
 */
#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "reference/OwnedArray.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::complex<float> cf;
// Quiet NaN planted in buffers to test that NaNs are skipped or reported.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

typedef OwnedArray Array;

// Frames of constant images: frame t holds values[t] + i 10 values[t].
Array frames(const std::vector<float>& values, long L0 = 2, long L1 = 2) {
    Array a(L0, L1, 1, static_cast<long>(values.size()));
    for (size_t t = 0; t < values.size(); ++t)
        for (long k = 0; k < L0 * L1; ++k) a.buf[t * L0 * L1 + k] = cf(values[t], 10.0f * values[t]);
    return a;
}

}  // namespace

// Finite differences against their closed forms, periodic in the slice and
// with a zero first (backward) or last (forward) frame.
TEST(ImageProcessingFiniteDiff, ClosedFormTable) {
    struct Case {
        const char* name;
        Array src;
        int dir;
        std::vector<float> want;  // real parts; imaginary parts are 10x
    };
    // GRAD_X is a backward difference that wraps within the row: 1-4 = -3, 2-1 = 1, 4-2 = 2; the
    // column gives the same along y.
    Array row(3, 1);
    row.buf = {cf(1, 10), cf(2, 20), cf(4, 40)};
    Array col(1, 3);
    col.buf = row.buf;
    // With a length of 1 along x, each sample is differenced with itself, so the result is zero.
    Array narrow(1, 2);
    narrow.buf = {cf(5, 50), cf(6, 60)};
    std::vector<Case> cases;
    // Backward along partitions: frame 0 is zero, then 2-1 = 1 and 4-2 = 2.
    cases.push_back({"PAR 1,2,4", frames({1, 2, 4}), GRAD_PAR, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}});
    cases.push_back({"PAR one frame", frames({7}), GRAD_PAR, {0, 0, 0, 0}});
    // Forward gives f[t] - f[t+1]: 1-2 = -1 and 2-4 = -2, and the last frame is zero.
    cases.push_back({"PAR_FWD 1,2,4", frames({1, 2, 4}), GRAD_PAR_FWD, {-1, -1, -1, -1, -2, -2, -2, -2, 0, 0, 0, 0}});
    cases.push_back({"X row", row, GRAD_X, {-3, 1, 2}});
    cases.push_back({"X one wide", narrow, GRAD_X, {0, 0}});
    cases.push_back({"Y column", col, GRAD_Y, {-3, 1, 2}});
    for (Case& c : cases) {
        Array dst(1, 1, 1, 1);
        // The 99+99i sentinel exposes any element that finiteDiff fails to write.
        dst.buf.assign(c.src.buf.size(), cf(99, 99));
        // assign can reallocate buf, so the view is rebuilt over the new storage; otherwise it
        // would keep the old pointer.
        dst.view = Data(dst.buf.data());
        dst.view.create(c.src.view);
        ImageProcessing::finiteDiff(c.src.view, dst.view, static_cast<GRADIENT_DIRECTION>(c.dir));
        // ASSERT_EQ inside the loop ends the whole test at the first size mismatch, not just this
        // case.
        ASSERT_EQ(dst.buf.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(dst.buf[i], cf(c.want[i], 10 * c.want[i])) << c.name << " " << i;
    }

    // Direction 2 and out-of-range values, and an in-place call, write nothing.
    Array src = frames({1, 2, 4});
    for (int dir : {2, 5, -1}) {
        Array dst(2, 2, 1, 3);
        std::fill(dst.buf.begin(), dst.buf.end(), cf(99, 99));
        ImageProcessing::finiteDiff(src.view, dst.view, static_cast<GRADIENT_DIRECTION>(dir));
        for (const cf& v : dst.buf) EXPECT_EQ(v, cf(99, 99)) << dir;
    }
    const std::vector<cf> before = src.buf;
    testing::internal::CaptureStderr();
    ImageProcessing::finiteDiff(src.view, src.view, GRAD_PAR);
    // rfind from position 0 returns 0 only when the captured text starts with the prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ImageProcessing::finiteDiff: ", 0), 0u);
    EXPECT_EQ(src.buf, before);
}

// finiteDiffX: the list t-1 (0 for frame 0) equals GRAD_PAR, the identity list
// gives zeros, a list of the wrong size or with a non-frame entry writes nothing.
TEST(ImageProcessingFiniteDiff, PredecessorList) {
    Array src = frames({1, 2, 4, 8});
    Array viaList(2, 2, 1, 4), viaPar(2, 2, 1, 4);
    Array list(4, 1);
    // The real part of each entry is the index of the predecessor partition; frame 0 names itself,
    // so its difference is zero, just as with GRAD_PAR.
    list.buf = {cf(0, 0), cf(0, 0), cf(1, 0), cf(2, 0)};
    ImageProcessing::finiteDiffX(src.view, viaList.view, list.view);
    ImageProcessing::finiteDiff(src.view, viaPar.view, GRAD_PAR);
    EXPECT_EQ(viaList.buf, viaPar.buf);

    list.buf = {cf(0, 0), cf(1, 0), cf(2, 0), cf(3, 0)};
    // Filling with 5+5i first shows that the zeros are actually written.
    std::fill(viaList.buf.begin(), viaList.buf.end(), cf(5, 5));
    ImageProcessing::finiteDiffX(src.view, viaList.view, list.view);
    for (const cf& v : viaList.buf) EXPECT_EQ(v, cf(0, 0));

    // Three entries against four partitions; the message reports both counts.
    Array shortList(3, 1);
    std::fill(viaList.buf.begin(), viaList.buf.end(), cf(5, 5));
    testing::internal::CaptureStderr();
    ImageProcessing::finiteDiffX(src.view, viaList.view, shortList.view);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: finiteDiffX predecessor list size (3) does not match #partitions in data:4\n");
    // Entry 4 names no frame (valid indices are 0 to 3); because the buffer was filled only once,
    // the check below covers both rejected calls.
    list.buf = {cf(0, 0), cf(4, 0), cf(1, 0), cf(2, 0)};
    testing::internal::CaptureStderr();
    ImageProcessing::finiteDiffX(src.view, viaList.view, list.view);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ImageProcessing::finiteDiffX: ", 0), 0u);
    for (const cf& v : viaList.buf) EXPECT_EQ(v, cf(5, 5));
}

// L2squared sums the current channel only, one or all partitions; the root
// sum of squares of 3+4i and 0 is 5; sqrRoot(-4) is 2.
TEST(ImageProcessingNorms, SumsAndRootSumOfSquares) {
    // Element index is k + 4*channel + 8*partition, so channel 1 of partition p has real parts
    // 4+8p+k, and the imaginary -1 adds 1 to each square. For p = 2: 400+441+484+529+4 = 1858.
    Array a(2, 2, 2, 3);
    for (size_t i = 0; i < a.buf.size(); ++i) a.buf[i] = cf(static_cast<float>(i), -1.0f);
    a.view.setCha(1);
    a.view.setPar(2);
    auto expected = [&](long p0, long p1) {
        double s = 0;
        for (long p = p0; p < p1; ++p)
            for (long k = 0; k < 4; ++k) {
                const double re = static_cast<double>(4 + p * 8 + k);
                s += re * re + 1.0;
            }
        return s;
    };
    // All the sums are small integers that float holds exactly, so exact equality is valid.
    EXPECT_EQ(ImageProcessing::L2squared(&a.view, false), static_cast<float>(expected(2, 3)));
    EXPECT_EQ(ImageProcessing::L2squared(&a.view, true), static_cast<float>(expected(0, 3)));
    EXPECT_EQ(a.view.m_cha, 1);
    EXPECT_EQ(a.view.m_par, 2);

    Array coils(1, 1, 2, 1), sum(1, 1);
    coils.buf = {cf(3, 4), cf(0, 0)};
    // Each pass selects one channel, so sum gets 25 + 0, and the root gives 5.
    for (long c = 0; c < 2; ++c) {
        coils.view.setCha(c);
        ImageProcessing::addSquared(&sum.view, &coils.view);
    }
    ImageProcessing::sqrRoot(&sum.view);
    EXPECT_EQ(sum.buf[0], cf(5, 0));

    Array neg(2, 1);
    // The results 2 and 4 are the roots of the magnitudes 4 and 16, with a zero imaginary part.
    neg.buf = {cf(-4, 0), cf(0, -16)};
    ImageProcessing::sqrRoot(&neg.view);
    EXPECT_EQ(neg.buf[0], cf(2, 0));
    EXPECT_EQ(neg.buf[1], cf(4, 0));
}

// findMinMax and findWindowMinMax: NaN handling, slice or whole buffer, and
// windows with negative ends.
TEST(ImageProcessingStatistics, MinMaxAndWindows) {
    // Real part i-5 and imaginary part i%5; the slice at channel 1, partition 1 starts at
    // 6*(1+2*1) = 18, so its real parts run from 13 to 18.
    Array a(3, 2, 2, 2);
    for (size_t i = 0; i < a.buf.size(); ++i) a.buf[i] = cf(static_cast<float>(i) - 5.0f, static_cast<float>(i % 5));
    a.view.setCha(1);
    a.view.setPar(1);  // current slice holds samples 18 .. 23
    float lo = 0, hi = 0;
    ImageProcessing::findMinMax(&a.view, &lo, &hi, CPLX_REAL, true);
    EXPECT_EQ(lo, 13.0f);
    EXPECT_EQ(hi, 18.0f);
    ImageProcessing::findMinMax(&a.view, &lo, &hi, CPLX_REAL, false);
    EXPECT_EQ(lo, -5.0f);
    EXPECT_EQ(hi, 18.0f);
    ImageProcessing::findMinMax(&a.view, &lo, &hi, CPLX_IMAG, false);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 4.0f);
    // The maximum magnitude is at sample 23: real 18, imaginary 23%5 = 3.
    ImageProcessing::findMinMax(&a.view, &lo, &hi, CPLX_ABS, false);
    EXPECT_EQ(lo, 0.0f);  // sample 5 is (0, 0)
    EXPECT_EQ(hi, std::abs(cf(18.0f, 3.0f)));

    float wlo = 0, whi = 0;
    ImageProcessing::findMinMax(&a.view, &lo, &hi, CPLX_REAL, true);
    // Here, window ends of -1 cover the whole slice, giving the same bounds as findMinMax.
    ImageProcessing::findWindowMinMax(&a.view, &wlo, &whi, CPLX_REAL, true, 0, -1, 0, -1);
    EXPECT_EQ(wlo, lo);
    EXPECT_EQ(whi, hi);
    // Column 2, row 1 of every slice: samples 5, 11, 17, 23.
    ImageProcessing::findWindowMinMax(&a.view, &wlo, &whi, CPLX_REAL, false, 2, 2, 1, 1);
    EXPECT_EQ(wlo, 0.0f);
    EXPECT_EQ(whi, 18.0f);
    float keepLo = 42, keepHi = 42;
    testing::internal::CaptureStderr();
    // An x end of 3 lies past the last column (L0 = 3); the message is printed and the outputs
    // keep 42.
    ImageProcessing::findWindowMinMax(&a.view, &keepLo, &keepHi, CPLX_REAL, true, 0, 3, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ImageProcessing::findWindowMinMax: ", 0), 0u);
    EXPECT_EQ(keepLo, 42.0f);

    // A NaN first value gives NaN and the warning; a NaN elsewhere is skipped.
    Array n(3, 1);
    n.buf = {cf(kNaN, 0), cf(1, 0), cf(2, 0)};
    // This warning goes to stdout, not stderr.
    testing::internal::CaptureStdout();
    ImageProcessing::findMinMax(&n.view, &lo, &hi, CPLX_REAL, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ImageProcessing::findMinMax: Warning: image min or max is NaN!\n");
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
    // A NaN after the first value is skipped, so the bounds come from 1 and 2 alone.
    n.buf = {cf(1, 0), cf(kNaN, 0), cf(2, 0)};
    testing::internal::CaptureStdout();
    ImageProcessing::findMinMax(&n.view, &lo, &hi, CPLX_REAL, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 2.0f);
}

// findPercentile against a sorted copy of the non-NaN values, with NaNs
// present, over the slice and the whole buffer, for real parts and magnitudes.
TEST(ImageProcessingStatistics, PercentileMatchesSortedOracle) {
    // A fixed seed keeps the random image, and so the expected values, the same on every run.
    std::mt19937 gen(1234);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    Array a(7, 5, 2, 3);
    for (size_t i = 0; i < a.buf.size(); ++i) a.buf[i] = cf(nd(gen), nd(gen));
    for (size_t i = 3; i < a.buf.size(); i += 11) a.buf[i] = cf(kNaN, 1.0f);
    a.view.setCha(1);
    a.view.setPar(2);
    // Values up to 1 are taken as fractions and larger ones as percents; 250 becomes 2.5, and its
    // index is clamped to the last element.
    const float ps[] = {0.0f, 0.05f, 0.5f, 0.95f, 1.0f, 5.0f, 50.0f, 95.0f, 99.99f, 100.0f, 250.0f};
    for (int mode : {CPLX_REAL, CPLX_ABS}) {
        for (int sliceOnly = 0; sliceOnly < 2; ++sliceOnly) {
            // data(-1, -1) gives the start of the current slice, 7*5 = 35 samples.
            const cf* s = sliceOnly ? a.view.data(-1, -1) : a.buf.data();
            const size_t n = sliceOnly ? 35 : a.buf.size();
            std::vector<float> sorted;
            for (size_t i = 0; i < n; ++i) {
                const float v = mode == CPLX_REAL ? s[i].real() : std::abs(s[i]);
                if (!std::isnan(v)) sorted.push_back(v);
            }
            ASSERT_LT(sorted.size(), n);  // NaNs really are present
            std::sort(sorted.begin(), sorted.end());
            for (float p : ps) {
                const double frac = p > 1.0f ? p / 100.0 : p;
                // The oracle index is floor(n*frac), clamped to n-1: for the ten values 1 to 10 at
                // 50, idx 5 gives 6.
                const size_t idx = static_cast<size_t>(std::floor(static_cast<float>(sorted.size()) * frac));
                const float want = sorted[std::min(idx, sorted.size() - 1)];
                EXPECT_EQ(ImageProcessing::findPercentile(&a.view, p, static_cast<COMPLEX_MODE>(mode), sliceOnly != 0), want)
                    << "mode=" << mode << " slice=" << sliceOnly << " p=" << p;
            }
        }
    }
    EXPECT_EQ(a.view.m_cha, 1);
    EXPECT_EQ(a.view.m_par, 2);

    Array ten(10, 1);
    for (int i = 0; i < 10; ++i) ten.buf[i] = cf(static_cast<float>(10 - i), 0.0f);
    EXPECT_EQ(ImageProcessing::findPercentile(&ten.view, 50.0f, CPLX_REAL, true), 6.0f);
    EXPECT_EQ(ImageProcessing::findPercentile(&ten.view, 0.0f, CPLX_REAL, true), 1.0f);
    // 1.0 counts as the fraction 1, not 1 percent, so the index 10 is clamped and gives the
    // maximum.
    EXPECT_EQ(ImageProcessing::findPercentile(&ten.view, 1.0f, CPLX_REAL, true), 10.0f);

    Array allNaN(2, 2);
    std::fill(allNaN.buf.begin(), allNaN.buf.end(), cf(kNaN, kNaN));
    EXPECT_TRUE(std::isnan(ImageProcessing::findPercentile(&allNaN.view, 99.99f, CPLX_ABS, false)));

    testing::internal::CaptureStderr();
    // Imaginary mode is rejected with a message and returns 0.
    EXPECT_EQ(ImageProcessing::findPercentile(&ten.view, 50.0f, CPLX_IMAG, true), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ImageProcessing::findPercentile: only CPLX_ABS and CPLX_REAL mode implemented\n");
}

// transpose and flipDim: exact layouts, involutions, channel selection.
TEST(ImageProcessingReorient, TransposeAndFlip) {
    Array a(3, 2, 2, 1);
    for (size_t i = 0; i < a.buf.size(); ++i) a.buf[i] = cf(static_cast<float>(i), 0.0f);
    ImageProcessing::transpose(a.view, false, false);  // channel 0 only
    // Element x L1 + y := old element y L0 + x.
    const float want[6] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.buf[i].real(), want[i]) << i;
    // Channel 1 (elements 6 to 11) is untouched.
    for (int i = 6; i < 12; ++i) EXPECT_EQ(a.buf[i].real(), static_cast<float>(i)) << i;

    Array sq(4, 4, 2, 2);
    for (size_t i = 0; i < sq.buf.size(); ++i) sq.buf[i] = cf(static_cast<float>(i), -static_cast<float>(i));
    const std::vector<cf> orig = sq.buf;
    ImageProcessing::transpose(sq.view, true, true);
    // Plane 3 is channel 1 of partition 1; (1, 2) now holds what was at (2, 1). A second transpose
    // restores the original.
    EXPECT_EQ(sq.buf[1 + 4 * 2 + 16 * 3], orig[2 + 4 * 1 + 16 * 3]);
    ImageProcessing::transpose(sq.view, true, true);
    EXPECT_EQ(sq.buf, orig);

    ImageProcessing::flipDim(Data::DIM_X, sq.view, true, true);
    // x goes to L0-1-x: (0, 1) takes the value from (3, 1).
    EXPECT_EQ(sq.buf[0 + 4 * 1 + 16 * 2], orig[3 + 4 * 1 + 16 * 2]);
    ImageProcessing::flipDim(Data::DIM_X, sq.view, true, true);
    EXPECT_EQ(sq.buf, orig);
    Array odd(2, 3);
    odd.buf = {cf(0, 0), cf(1, 0), cf(2, 0), cf(3, 0), cf(4, 0), cf(5, 0)};
    ImageProcessing::flipDim(Data::DIM_Y, odd.view, false, false);
    // Rows are reversed; with three rows the middle row stays in place.
    const float flippedY[6] = {4, 5, 2, 3, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(odd.buf[i].real(), flippedY[i]) << i;

    testing::internal::CaptureStderr();
    ImageProcessing::flipDim(Data::DIM_PAR, sq.view, true, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ImageProcessing::flipDim: flipDim along PAR and CHA dimensions not implemented.\n");
    // sq equals orig again after the two flips, so this confirms that the rejected call changed
    // nothing.
    EXPECT_EQ(sq.buf, orig);
}

// mirrorAboutCentre: element (x, y) of the result is element (m(x), y) (or
// (x, m(y))) of the input, m(i) = (2c - i) mod L with c = (L + 1) / 2, for
// even and odd lengths; the centre pixel stays, the mirror is an involution,
// and only the selected channels and partitions change.
TEST(ImageProcessingReorient, MirrorKeepsTheCentrePixel) {
    // Even and odd lengths, including 1, in both directions.
    for (int L0 : {1, 2, 4, 5, 8})
        for (int L1 : {1, 3, 4, 7})
            for (Data::Dim dim : {Data::DIM_X, Data::DIM_Y}) {
                SCOPED_TRACE(testing::Message() << L0 << " x " << L1 << (dim == Data::DIM_X ? ", x" : ", y"));
                Array a(L0, L1, 2, 2);
                for (size_t i = 0; i < a.buf.size(); ++i) a.buf[i] = cf(static_cast<float>(i), 1.0f);
                const std::vector<cf> orig = a.buf;
                a.view.setCha(1);
                a.view.setPar(1);
                ImageProcessing::mirrorAboutCentre(dim, a.view, false, false);
                const int L = dim == Data::DIM_X ? L0 : L1;
                // For L = 4, c = 2: 0→0, 1→3, 2→2, 3→1. For L = 5, c = 3: 0→1, 1→0, 2→4, 3→3, 4→2.
                // For L = 1 every index maps to 0.
                auto m = [L](int i) { return (2 * ((L + 1) / 2) - i) % L; };
                const size_t plane = static_cast<size_t>(L0) * static_cast<size_t>(L1);
                // Plane 3 = channel 1 + 2*partition 1, the only plane selected by the cursors.
                const size_t selected = plane * 3;  // channel 1 of partition 1
                for (size_t i = 0; i < a.buf.size(); ++i) {
                    if (i / plane != 3) {
                        // ASSERT stops at the first mismatch so one bad shape does not flood the
                        // log across the loop.
                        ASSERT_EQ(a.buf[i], orig[i]) << i;
                        continue;
                    }
                    const int x = static_cast<int>((i - selected) % static_cast<size_t>(L0));
                    const int y = static_cast<int>((i - selected) / static_cast<size_t>(L0));
                    const int sx = dim == Data::DIM_X ? m(x) : x, sy = dim == Data::DIM_Y ? m(y) : y;
                    ASSERT_EQ(a.buf[i], orig[selected + static_cast<size_t>(sx + L0 * sy)]) << x << ", " << y;
                }
                const int c = (L + 1) / 2;
                // c % L handles L = 1, where c is 1 but the only index is 0.
                EXPECT_EQ(m(c % L), c % L);
                // m(m(i)) = i mod L, so mirroring twice must restore the input.
                ImageProcessing::mirrorAboutCentre(dim, a.view, false, false);
                EXPECT_EQ(a.buf, orig);
            }
}
