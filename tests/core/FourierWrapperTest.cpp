#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/FFTShift.h"
#include "core/FFTWPlanCache.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "reference/InnerProduct.h"
#include "reference/NaiveDFT.h"
#include "reference/OwnedArray.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::complex<float> cf;
typedef std::complex<double> cd;

typedef OwnedArray Array;

std::vector<cd> toDouble(const cf* p, size_t n) {
    std::vector<cd> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = cd(p[i].real(), p[i].imag());
    return out;
}

// (-1)^(x+y) times s over an L0 x L1 plane, in double.
std::vector<cd> modulate(const std::vector<cd>& v, int64_t L0, int64_t L1, double s) {
    std::vector<cd> out(v.size());
    for (int64_t y = 0; y < L1; ++y)
        for (int64_t x = 0; x < L0; ++x) out[x + L0 * y] = v[x + L0 * y] * (((x + y) & 1) ? -s : s);
    return out;
}

// Largest sample error relative to the largest reference magnitude.
double relErr(const cf* got, const std::vector<cd>& want) {
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::abs(cd(got[i].real(), got[i].imag()) - want[i]));
        ref = std::max(ref, std::abs(want[i]));
    }
    return ref > 0 ? err / ref : err;
}

// Circular shift of an L0 x L1 plane: out(x + sx, y + sy) = in(x, y).
std::vector<cd> circshift(const std::vector<cd>& v, int64_t L0, int64_t L1, int64_t sx, int64_t sy) {
    std::vector<cd> out(v.size());
    for (int64_t y = 0; y < L1; ++y)
        for (int64_t x = 0; x < L0; ++x) {
            const int64_t xd = ((x + sx) % L0 + L0) % L0, yd = ((y + sy) % L1 + L1) % L1;
            out[xd + L0 * yd] = v[x + L0 * y];
        }
    return out;
}

const double kTol = 2e-6;

struct Shape {
    long L0, L1;
};
const Shape kShapes[] = {{1, 1}, {1, 5}, {5, 1}, {4, 4}, {5, 3}, {6, 4}, {7, 7}, {8, 6}, {9, 16}, {12, 10}};

}  // namespace

// Every fft2 flag combination against the defining formula evaluated with a
// double-precision DFT, over odd, even and non-square shapes.
TEST(FourierWrapperFft2, MatchesNaiveDftForAllFlags) {
    for (const Shape& sh : kShapes) {
        for (int forward = 0; forward < 2; ++forward) {
            for (int centred = 0; centred < 2; ++centred) {
                Array a(sh.L0, sh.L1);
                a.fillRandom(static_cast<unsigned>(sh.L0 * 100 + sh.L1 + 7 * forward + 13 * centred));
                const size_t n = a.buf.size();
                const std::vector<cd> x = toDouble(a.buf.data(), n);
                const double s = 1.0 / std::sqrt(static_cast<double>(sh.L0 * sh.L1));
                const int sign = forward ? -1 : +1;
                std::vector<cd> want;
                if (centred)
                    want = modulate(NaiveDFT::dft2d(modulate(x, sh.L0, sh.L1, 1.0), sh.L0, sh.L1, sign),
                                    sh.L0, sh.L1, s);
                else if (forward)
                    want = NaiveDFT::dft2d(modulate(x, sh.L0, sh.L1, s), sh.L0, sh.L1, sign);
                else
                    want = modulate(NaiveDFT::dft2d(x, sh.L0, sh.L1, sign), sh.L0, sh.L1, s);

                FourierWrapper::fft2(a.view, a.view, forward != 0, centred != 0);
                EXPECT_LT(relErr(a.buf.data(), want), kTol)
                    << sh.L0 << "x" << sh.L1 << " forward=" << forward << " centred=" << centred;
            }
        }
    }
}

// Slices start wherever their channel puts them: every FFTW alignment of the
// slice start (offsets of 0 to 3 samples) gets its own plan and the same
// result to rounding.
TEST(FourierWrapperFft2, AnySliceAlignment) {
    const long L0 = 9, L1 = 7;
    OwnedArray src(L0, L1);
    src.fillRandom(77);
    const std::vector<cd> x = toDouble(src.buf.data(), src.buf.size());
    const std::vector<cd> want = modulate(NaiveDFT::dft2d(modulate(x, L0, L1, 1.0), L0, L1, -1), L0, L1,
                                          1.0 / std::sqrt(static_cast<double>(L0 * L1)));
    for (long offset = 0; offset < 4; ++offset) {
        std::vector<cf> buf(static_cast<size_t>(L0 * L1 + 4));
        std::copy(src.buf.begin(), src.buf.end(), buf.begin() + offset);
        Data view(buf.data() + offset);
        view.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        FourierWrapper::fft2(view, view, true, true);
        EXPECT_LT(relErr(buf.data() + offset, want), kTol) << "offset " << offset;
    }
}

// Closed-form cases: a 1x1 slice is unchanged; a delta at the origin
// (non-centred) or at the centre (centred) has a flat spectrum 1/sqrt(N).
TEST(FourierWrapperFft2, DeltaAndSingleSampleCases) {
    for (int forward = 0; forward < 2; ++forward)
        for (int centred = 0; centred < 2; ++centred) {
            Array one(1, 1);
            one.buf[0] = cf(0.75f, -2.5f);
            FourierWrapper::fft2(one.view, one.view, forward != 0, centred != 0);
            EXPECT_EQ(one.buf[0], cf(0.75f, -2.5f));
        }

    Array origin(4, 4);
    origin.buf[0] = cf(1.0f, 0.0f);
    FourierWrapper::fft2(origin.view, origin.view, true, false);
    for (const cf& v : origin.buf) {
        EXPECT_NEAR(v.real(), 0.25f, 1e-7f);
        EXPECT_NEAR(v.imag(), 0.0f, 1e-7f);
    }

    Array centre(4, 4);
    centre.buf[2 + 4 * 2] = cf(1.0f, 0.0f);
    FourierWrapper::fft2(centre.view, centre.view, true, true);
    for (const cf& v : centre.buf) {
        EXPECT_NEAR(v.real(), 0.25f, 1e-7f);
        EXPECT_NEAR(v.imag(), 0.0f, 1e-7f);
    }
}

// For even lengths the modulation is a half-length circular shift: the
// non-centred forward result is the shifted spectrum, and the centred one is
// the shift-based centred transform times (-1)^(L0/2 + L1/2).
TEST(FourierWrapperFft2, EvenLengthsEqualShiftBasedTransforms) {
    const Shape shapes[] = {{6, 6}, {6, 4}, {4, 8}, {2, 2}};
    for (const Shape& sh : shapes) {
        const int64_t hx = sh.L0 / 2, hy = sh.L1 / 2;
        const double s = 1.0 / std::sqrt(static_cast<double>(sh.L0 * sh.L1));

        Array a(sh.L0, sh.L1);
        a.fillRandom(static_cast<unsigned>(sh.L0 * 31 + sh.L1));
        const std::vector<cd> x = toDouble(a.buf.data(), a.buf.size());
        std::vector<cd> spectrum = circshift(NaiveDFT::dft2d(x, sh.L0, sh.L1, -1), sh.L0, sh.L1, hx, hy);
        for (cd& v : spectrum) v *= s;
        FourierWrapper::fft2(a.view, a.view, true, false);
        EXPECT_LT(relErr(a.buf.data(), spectrum), kTol) << sh.L0 << "x" << sh.L1;

        Array b(sh.L0, sh.L1);
        b.fillRandom(static_cast<unsigned>(sh.L0 * 37 + sh.L1));
        const std::vector<cd> y = toDouble(b.buf.data(), b.buf.size());
        const double factor = ((hx + hy) & 1) ? -1.0 : 1.0;
        std::vector<cd> shifted =
            circshift(NaiveDFT::dft2d(circshift(y, sh.L0, sh.L1, -hx, -hy), sh.L0, sh.L1, -1), sh.L0,
                      sh.L1, hx, hy);
        for (cd& v : shifted) v *= s * factor;
        FourierWrapper::fft2(b.view, b.view, true, true);
        EXPECT_LT(relErr(b.buf.data(), shifted), kTol) << sh.L0 << "x" << sh.L1;
    }
}

// Forward then backward with the same flag restores the input; the backward
// transform is the adjoint of the forward one (<F x, y> = <x, B y>).
TEST(FourierWrapperFft2, RoundTripAndAdjoint) {
    const Shape shapes[] = {{5, 3}, {6, 4}, {7, 7}, {16, 16}};
    for (const Shape& sh : shapes) {
        for (int centred = 0; centred < 2; ++centred) {
            Array a(sh.L0, sh.L1);
            a.fillRandom(11u + static_cast<unsigned>(sh.L0));
            const std::vector<cf> orig = a.buf;
            FourierWrapper::fft2(a.view, a.view, true, centred != 0);
            FourierWrapper::fft2(a.view, a.view, false, centred != 0);
            EXPECT_LT(relErr(a.buf.data(), toDouble(orig.data(), orig.size())), 4e-7 * 8)
                << sh.L0 << "x" << sh.L1 << " centred=" << centred;

            Array x(sh.L0, sh.L1), y(sh.L0, sh.L1);
            x.fillRandom(21u + static_cast<unsigned>(sh.L1));
            y.fillRandom(23u + static_cast<unsigned>(sh.L1));
            const std::vector<cf> x0 = x.buf, y0 = y.buf;
            FourierWrapper::fft2(x.view, x.view, true, centred != 0);
            FourierWrapper::fft2(y.view, y.view, false, centred != 0);
            const cd lhs = innerProduct(x.buf.data(), y0.data(), x0.size());
            const cd rhs = innerProduct(x0.data(), y.buf.data(), x0.size());
            EXPECT_LT(adjointMismatch(lhs, rhs), 1e-5) << sh.L0 << "x" << sh.L1 << " centred=" << centred;
        }
    }
}

// Only the current slice changes; the cursor and the other slices stay.
TEST(FourierWrapperFft2, TouchesOnlyTheCurrentSlice) {
    Array a(6, 5, 3, 2);
    a.fillRandom(5);
    a.view.setCha(2);
    a.view.setPar(1);
    const std::vector<cf> before = a.buf;
    const size_t plane = 30, first = 2 * plane + 1 * plane * 3;
    FourierWrapper::fft2(a.view, a.view, true, true);
    EXPECT_EQ(a.view.m_cha, 2);
    EXPECT_EQ(a.view.m_par, 1);
    EXPECT_EQ(a.view.m_slice, a.buf.data() + first);
    for (size_t i = 0; i < a.buf.size(); ++i) {
        if (i >= first && i < first + plane) continue;
        EXPECT_EQ(a.buf[i], before[i]) << i;
    }
    const std::vector<cd> want =
        modulate(NaiveDFT::dft2d(modulate(toDouble(before.data() + first, plane), 6, 5, 1.0), 6, 5, -1),
                 6, 5, 1.0 / std::sqrt(30.0));
    EXPECT_LT(relErr(a.buf.data() + first, want), kTol);
}

// Two distinct views: the input view is left alone and the output view holds
// what the in-place call gives, for all four flag combinations.
TEST(FourierWrapperFft2, DistinctViewsLeaveInputUnchanged) {
    for (int forward = 0; forward < 2; ++forward)
        for (int centred = 0; centred < 2; ++centred) {
            Array in(7, 4), out(7, 4), ref(7, 4);
            in.fillRandom(3);
            out.fillRandom(4);
            ref.buf = in.buf;
            const std::vector<cf> orig = in.buf;
            FourierWrapper::fft2(in.view, out.view, forward != 0, centred != 0);
            FourierWrapper::fft2(ref.view, ref.view, forward != 0, centred != 0);
            EXPECT_EQ(in.buf, orig);
            EXPECT_EQ(out.buf, ref.buf) << "forward=" << forward << " centred=" << centred;
        }
}

// A transform that cannot run prints one line and leaves the data as it was
// (no pre-modulated remains).
TEST(FourierWrapperFft2, FailuresLeaveDataUntouched) {
    Data empty;
    empty.create(Data::DIM_X, 4, Data::DIM_Y, 4, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    testing::internal::CaptureStderr();
    FourierWrapper::fft2(empty, empty, true, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(" DftiComputeForward failed: ", 0), 0u) << err;

    Array in(4, 4), out(4, 3);
    in.fillRandom(8);
    out.fillRandom(9);
    const std::vector<cf> in0 = in.buf, out0 = out.buf;
    testing::internal::CaptureStderr();
    FourierWrapper::fft2(in.view, out.view, true, true);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(" DftiComputeForward failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(in.buf, in0);
    EXPECT_EQ(out.buf, out0);

    Array neg(4, 4);
    neg.fillRandom(10);
    neg.view.setLen(Data::DIM_X, -4);
    const std::vector<cf> neg0 = neg.buf;
    testing::internal::CaptureStderr();
    FourierWrapper::fft2(neg.view, neg.view, false, false);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(" DftiComputeForward failed: ", 0), 0u) << err;
    EXPECT_EQ(neg.buf, neg0);
}

namespace {

// Expected fft1d result along `axis` of the whole 4-D array for the samples
// the call covers, computed per line in double: s M_d T(M_d x).
std::vector<cd> expectedFft1d(const std::vector<cf>& buf, const int64_t len[4], int axis, int sign) {
    std::vector<cd> x = toDouble(buf.data(), buf.size());
    const int64_t n = len[axis];
    int64_t stride = 1;
    for (int d = 0; d < axis; ++d) stride *= len[d];
    for (size_t i = 0; i < x.size(); ++i)
        if ((static_cast<int64_t>(i) / stride) % n & 1) x[i] = -x[i];
    std::vector<cd> t = NaiveDFT::dftAlong(x, len, axis, sign);
    const double s = 1.0 / std::sqrt(static_cast<double>(n));
    for (size_t i = 0; i < t.size(); ++i) t[i] *= (((static_cast<int64_t>(i) / stride) % n) & 1) ? -s : s;
    return t;
}

}  // namespace

// fft1d along DIM_X, DIM_Y and DIM_PAR against per-line DFTs: only the
// current slice (X, Y) or the current channel of every partition (PAR)
// changes; along DIM_PAR the partition cursor ends at 0.
TEST(FourierWrapperFft1d, MatchesPerLineDftAlongEachDimension) {
    struct Case {
        Data::Dim dim;
        int64_t len[4];
        long cha, par;
    };
    const Case cases[] = {
        {Data::DIM_X, {8, 3, 2, 2}, 1, 1}, {Data::DIM_X, {7, 4, 1, 1}, 0, 0},
        {Data::DIM_X, {1, 5, 1, 1}, 0, 0}, {Data::DIM_Y, {5, 6, 2, 3}, 1, 2},
        {Data::DIM_Y, {1, 9, 1, 1}, 0, 0}, {Data::DIM_Y, {4, 1, 1, 1}, 0, 0},
        {Data::DIM_PAR, {3, 2, 3, 5}, 2, 4}, {Data::DIM_PAR, {4, 4, 1, 6}, 0, 5},
        {Data::DIM_PAR, {2, 3, 2, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        for (int forward = 0; forward < 2; ++forward) {
            Array a(c.len[0], c.len[1], c.len[2], c.len[3]);
            a.fillRandom(static_cast<unsigned>(c.dim * 1000 + c.len[0] * 10 + c.len[1] + forward));
            a.view.setCha(c.cha);
            a.view.setPar(c.par);
            const std::vector<cf> before = a.buf;
            const int axis = c.dim == Data::DIM_PAR ? 3 : static_cast<int>(c.dim);

            // The reference transforms the whole array; pick what the call covers.
            const std::vector<cd> all = expectedFft1d(before, c.len, axis, forward ? -1 : +1);
            const int64_t plane = c.len[0] * c.len[1];
            std::vector<cd> want = toDouble(before.data(), before.size());
            for (int64_t i = 0; i < static_cast<int64_t>(want.size()); ++i) {
                const int64_t ch = (i / plane) % c.len[2], p = i / (plane * c.len[2]);
                const bool covered = c.dim == Data::DIM_PAR ? ch == c.cha : (ch == c.cha && p == c.par);
                if (covered) want[i] = all[i];
            }
            FourierWrapper::fft1d(c.dim, a.view, a.view, forward != 0);
            std::string where = "dim=" + std::to_string(c.dim) + " forward=" + std::to_string(forward);
            EXPECT_LT(relErr(a.buf.data(), want), kTol) << where;
            for (size_t i = 0; i < want.size(); ++i) {
                if (want[i] == cd(before[i])) {
                    EXPECT_EQ(a.buf[i], before[i]) << where << " i=" << i;
                }
            }
            EXPECT_EQ(a.view.m_cha, c.cha) << where;
            EXPECT_EQ(a.view.m_par, c.dim == Data::DIM_PAR ? 0 : c.par) << where;
            EXPECT_EQ(a.view.m_slice, a.view.data(-1, -1)) << where;
        }
    }
}

// A 1 x n slice along DIM_Y is one transform with its zero frequency at n/2
// (even n): a constant gives (-1)^(n/2) sqrt(n) there (the modulation's sign
// for even lengths) and 0 elsewhere.
TEST(FourierWrapperFft1d, ZeroFrequencyAtHalfLength) {
    for (long n : {2L, 4L, 6L, 8L}) {
        Array a(1, n);
        for (cf& v : a.buf) v = cf(1.0f, 0.0f);
        FourierWrapper::fft1d(Data::DIM_Y, a.view, a.view, true);
        for (long k = 0; k < n; ++k) {
            const float peak = ((n / 2) & 1 ? -1.0f : 1.0f) * std::sqrt(static_cast<float>(n));
            const float want = k == n / 2 ? peak : 0.0f;
            EXPECT_NEAR(std::abs(a.buf[k] - cf(want, 0.0f)), 0.0f, 2e-6f) << n << " " << k;
        }
    }
}

// DIM_CHA is not a transform direction: one failure line, data unchanged.
TEST(FourierWrapperFft1d, ChannelDimensionIsRefused) {
    Array a(4, 3, 2, 1);
    a.fillRandom(17);
    const std::vector<cf> before = a.buf;
    testing::internal::CaptureStderr();
    FourierWrapper::fft1d(Data::DIM_CHA, a.view, a.view, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(" DftiComputeForward failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(a.buf, before);

    testing::internal::CaptureStderr();
    FourierWrapper::fft3(a.view, a.view, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MKLFFTWrapper not re-implemented yet\n");
    EXPECT_EQ(a.buf, before);
}

// Many threads transforming their own views at once, while another thread
// keeps clearing the plan cache, give bit for bit the serial results.
TEST(FourierWrapperThreads, ConcurrentTransformsMatchSerial) {
    const Shape shapes[] = {{16, 16}, {12, 10}, {9, 9}, {32, 8}};
    const int kThreads = 6, kRepeats = 20;
    std::vector<std::vector<cf>> inputs, serial;
    for (int t = 0; t < kThreads; ++t) {
        const Shape& sh = shapes[t % 4];
        Array a(sh.L0, sh.L1, 1, 3);
        a.fillRandom(100u + static_cast<unsigned>(t));
        inputs.push_back(a.buf);
        for (int r = 0; r < kRepeats; ++r) {
            FourierWrapper::fft2(a.view, a.view, (r & 1) == 0, (r & 2) != 0);
            FourierWrapper::fft1d(Data::DIM_PAR, a.view, a.view, true);
        }
        serial.push_back(a.buf);
    }

    std::vector<std::vector<cf>> results(kThreads);
    std::atomic<bool> stop(false);
    std::thread cleaner([&stop] {
        while (!stop.load()) FourierWrapper::clearPlans();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const Shape& sh = shapes[t % 4];
            Array a(sh.L0, sh.L1, 1, 3);
            a.buf = inputs[t];
            for (int r = 0; r < kRepeats; ++r) {
                FourierWrapper::fft2(a.view, a.view, (r & 1) == 0, (r & 2) != 0);
                FourierWrapper::fft1d(Data::DIM_PAR, a.view, a.view, true);
            }
            results[t] = a.buf;
        });
    }
    for (std::thread& w : workers) w.join();
    stop.store(true);
    cleaner.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(results[t] == serial[t]) << "thread " << t;
}

// A plan handed out stays usable after the cache drops it.
TEST(FFTWPlanCache, HandleOutlivesClear) {
    std::vector<cf> buf(8, cf(1.0f, 0.0f));
    FFTWPlanCache::Layout layout;
    layout.n[0] = 8;
    long status = -1;
    FFTWPlanCache::Handle h = FFTWPlanCache::acquire(layout, true, buf.data(), &status);
    ASSERT_TRUE(h);
    EXPECT_EQ(status, FFTWPlanCache::kOk);
    EXPECT_GE(FFTWPlanCache::size(), 1u);
    FFTWPlanCache::clear();
    EXPECT_EQ(FFTWPlanCache::size(), 0u);
    h->execute(buf.data());
    EXPECT_NEAR(buf[0].real(), 8.0f, 1e-6f);
    for (int k = 1; k < 8; ++k) EXPECT_NEAR(std::abs(buf[k]), 0.0f, 1e-6f);

    // The cache stays bounded; handles from before an eviction stay valid.
    FFTWPlanCache::Handle early = FFTWPlanCache::acquire(layout, false, buf.data(), &status);
    ASSERT_TRUE(early);
    std::vector<cf> many(2 * (FFTWPlanCache::kMaxPlans + 10));
    FFTWPlanCache::Layout small;
    small.n[0] = 2;
    small.dist = 2;
    for (size_t k = 1; k <= FFTWPlanCache::kMaxPlans + 10; ++k) {
        small.howmany = static_cast<int64_t>(k);
        ASSERT_TRUE(FFTWPlanCache::acquire(small, true, many.data(), &status)) << k;
        EXPECT_LE(FFTWPlanCache::size(), FFTWPlanCache::kMaxPlans);
    }
    early->execute(buf.data());
    EXPECT_NEAR(buf[0].real(), 8.0f, 1e-6f);  // backward of the spectrum (8, 0, ...)
    EXPECT_NEAR(buf[7].real(), 8.0f, 1e-6f);

    layout.n[0] = 0;
    EXPECT_FALSE(FFTWPlanCache::acquire(layout, true, buf.data(), &status));
    EXPECT_EQ(status, FFTWPlanCache::kBadLength);
    layout.n[0] = 8;
    EXPECT_FALSE(FFTWPlanCache::acquire(layout, true, nullptr, &status));
    EXPECT_EQ(status, FFTWPlanCache::kNoBuffer);
}

// A layout transforms bit for bit alike whenever it is planned in the
// process, however long its measuring takes: planned again after clear(), as
// the next execution in the process does, it gives the same bits. A planner
// that ran out of time (on a loaded machine; here FFTW's time limit far
// below any measuring) would keep FFTW's estimated plan, and the next
// planning, given the time, another plan that rounds differently.
TEST(FFTWPlanCache, PlanDoesNotDependOnThePlanningTime) {
    FFTWPlanCache::Layout tiny;
    tiny.n[0] = 2;
    std::vector<cf> two(2);
    long status = -1;
    ASSERT_TRUE(FFTWPlanCache::acquire(tiny, true, two.data(), &status));  // the cache's first planning

    // The columns of a 256 x 256 grid, as the multi-frame model transforms
    // them (here FFTW's estimated and measured plans round differently).
    const int64_t G = 256;
    FFTWPlanCache::Layout columns;
    columns.n[0] = G;
    columns.stride[0] = G;
    columns.howmany = G;
    columns.dist = 1;
    Array input(G, G);
    input.fillRandom(7);
    auto transform = [&]() {
        std::vector<cf> out(input.buf);
        FFTWPlanCache::Handle plan = FFTWPlanCache::acquire(columns, true, out.data(), &status);
        if (plan) plan->execute(out.data());
        return out;
    };
    fftwf_set_timelimit(1e-9);
    const std::vector<cf> first = transform();
    fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
    FFTWPlanCache::clear();
    const std::vector<cf> again = transform();
    EXPECT_TRUE(first != input.buf);
    EXPECT_EQ(0, std::memcmp(first.data(), again.data(), sizeof(cf) * first.size()));
}

// preparePlans2 makes exactly the plans a slice of a buffer from the memory
// service uses: the transforms afterwards add none.
TEST(FFTWPlanCache, PreparedPlansAreTheOnesUsed) {
    FFTWPlanCache::clear();
    FourierWrapper::preparePlans2(12, 10);
    EXPECT_EQ(FFTWPlanCache::size(), 2u);
    Data d;
    ASSERT_GT(DataHelper::allocate(d, 12, 10, 1, 1), 0);
    ASSERT_EQ(fftwf_alignment_of(reinterpret_cast<float*>(d.m_data)), 0);
    d.m_data[5] = cf(1.0f, 0.0f);
    FourierWrapper::fft2(d, d, true, false);
    FourierWrapper::fft2(d, d, false, false);
    EXPECT_EQ(FFTWPlanCache::size(), 2u);
    EXPECT_NEAR(d.m_data[5].real(), 1.0f, 1e-6f);
    MallocProxy::free_memory_default(d.m_data);
}

// The modulation kernels: sign (-1)^(x+y) with odd row lengths, and the
// partition modulation restores the cursors.
TEST(FFTShift, SignPatterns) {
    Array a(3, 2, 1, 2);
    for (cf& v : a.buf) v = cf(1.0f, 2.0f);
    FFTShift::fftshift2D(a.view, a.view, 0.5f);
    const float signs2d[6] = {1, -1, 1, -1, 1, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.buf[i], cf(0.5f * signs2d[i], 1.0f * signs2d[i])) << i;
    for (int i = 6; i < 12; ++i) EXPECT_EQ(a.buf[i], cf(1.0f, 2.0f)) << i;

    Array b(2, 2, 1, 3);
    for (cf& v : b.buf) v = cf(1.0f, -1.0f);
    b.view.setPar(2);
    FFTShift::fftshift1D(Data::DIM_PAR, b.view, b.view, 2.0f);
    EXPECT_EQ(b.view.m_par, 2);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(b.buf[p * 4 + i], cf(1.0f, -1.0f) * (p & 1 ? -2.0f : 2.0f));

    Array c(2, 3);
    for (cf& v : c.buf) v = cf(1.0f, 0.0f);
    FFTShift::fftshift1D(Data::DIM_Y, c.view, c.view, 1.0f);
    const float signsY[6] = {1, 1, -1, -1, 1, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.buf[i].real(), signsY[i]) << i;
    FFTShift::fftshift1D(Data::DIM_CHA, c.view, c.view, 3.0f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.buf[i].real(), signsY[i]) << i;

    Array d(2, 1, 1, 2);
    for (cf& v : d.buf) v = cf(1.0f, 0.0f);
    FFTShift::fftshift3D(d.view, d.view, 1.0f);
    const float signs3d[4] = {1, -1, -1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.buf[i].real(), signs3d[i]) << i;
    EXPECT_EQ(d.view.m_par, 1);
}
