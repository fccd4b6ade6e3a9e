/*
 * These tests check three temporal total-variation cost terms: a backward-difference one (v3), a
 * forward-difference one (v2) and a second-order one. Each is checked against double-precision
 * loop references and against closed forms on hand-built image series. makeTerm builds a term from
 * a kind and a weight list, and initTerm initialises it on an image while discarding what init
 * prints. The gradients are checked by finite differences, and the tests also cover the eps floor
 * of a constant series, single-frame and two-frame cases, weight schedules, a central evaluation
 * window, and the refusal of null, mismatched or gradient-less calls.
 */
#include "reconstruction/CostFunction.h"
#include "reconstruction/TemporalTV2Cost.h"
#include "reconstruction/TemporalTVCostv2.h"
#include "reconstruction/TemporalTVCostv3.h"

#include "nufft/GriddingTestUtil.h"
#include "reference/FiniteDifference.h"
#include "reference/TemporalTVReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::complex<double> cd;
typedef std::complex<float> cf;

enum Kind { V3, V2, SECOND };
const char* kindName(Kind k) { return k == V3 ? "v3" : k == V2 ? "v2" : "second order"; }

std::unique_ptr<CostItem> makeTerm(Kind k, std::vector<float> w)
{
    if (k == V3)
        return std::unique_ptr<CostItem>(new TemporalTVCostv3(w));
    if (k == V2)
        return std::unique_ptr<CostItem>(new TemporalTVCostv2(w));
    return std::unique_ptr<CostItem>(new TemporalTV2Cost(w));
}

// The term's functional in double, unweighted.
double referenceValue(Kind k, const std::vector<cd>& x, long S, long T)
{
    // The epsilon is the float 0.001f widened, so the reference uses exactly the constant a float
    // term stores.
    if (k == V3)
        return TemporalTVReference::backward(x, S, T, (double)0.001f);
    // Forward and second-order differences need two frames. With fewer there is nothing to sum,
    // while the backward term still adds its eps floor.
    if (T < 2)
        return 0.0;
    if (k == V2)
        return TemporalTVReference::forward(x, S, T, 1e-15);
    return TemporalTVReference::secondOrder(x, S, T, 1e-10);
}

// The first n complex floats are widened to double; n must not exceed the view's element count.
std::vector<cd> toDouble(const Data& d, size_t n) { return std::vector<cd>(d.m_data, d.m_data + n); }

double norm2(const std::vector<cd>& v)
{
    double s = 0.0;
    for (const cd& z : v)
        s += std::norm(z);
    return std::sqrt(s);
}

double norm2(const cf* v, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += std::norm(cd(v[i]));
    return std::sqrt(s);
}

// init is called without a second argument, and any warning it prints is captured and dropped so
// that test output stays clean.
std::unique_ptr<CostItem> initTerm(Kind k, std::vector<float> w, Data& x)
{
    std::unique_ptr<CostItem> term = makeTerm(k, w);
    testing::internal::CaptureStderr();
    term->init(&x, nullptr);
    testing::internal::GetCapturedStderr();
    return term;
}

} // namespace

// Value against the loop-based double reference, and the gradient against
// central differences of that reference: along random directions confined to
// each frame in turn (first and last included) and along one over all frames.
TEST(TemporalTV, ValueAndGradientMatchDoubleReference)
{
    struct Shape {
        long L0, L1, T;
        float w0;
    } shapes[] = {{3, 2, 2, 1.0f}, {4, 3, 5, 0.7f}, {2, 2, 3, 2.5f}, {5, 1, 4, 1.0f}, {1, 1, 6, 0.3f}};
    for (Kind k : {V3, V2, SECOND})
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(testing::Message() << kindName(k) << " " << sh.L0 << "x" << sh.L1 << "x" << sh.T);
            const long S = sh.L0 * sh.L1, N = S * sh.T;
            OwnedData x(sh.L0, sh.L1, 1, sh.T), g(sh.L0, sh.L1, 1, sh.T);
            x.randomise(100 + (unsigned)N);
            std::unique_ptr<CostItem> term = initTerm(k, {sh.w0}, x.d);

            const std::vector<cd> xd = toDouble(x.d, N);
            // The reference is unweighted, so the single weight w0 is applied here.
            const double ref = sh.w0 * referenceValue(k, xd, S, sh.T);
            const float f = term->evaluateFG(&x.d, &g.d)[0];
            EXPECT_NEAR(f, ref, 1e-5 * std::abs(ref)) << "float " << f << " double " << ref;
            // evaluateF must return exactly the value that evaluateFG does.
            EXPECT_EQ(term->evaluateF(&x.d)[0], f);

            auto F = [&](const std::vector<cd>& v) { return sh.w0 * referenceValue(k, v, S, sh.T); };
            std::mt19937 rng(7 + (unsigned)N);
            std::normal_distribution<double> nd;
            const double gNorm = norm2(g.d.m_data, N);
            // Frame -1 stands for one direction spread over all frames; each other value confines
            // the direction to that frame.
            for (long frame = -1; frame < sh.T; ++frame) {
                std::vector<cd> d(N, 0.0);
                for (long i = 0; i < N; ++i)
                    if (frame < 0 || i / S == frame)
                        d[i] = cd(nd(rng), nd(rng));
                const double fd = FiniteDifference::directional(F, xd, d, 1e-5);
                const double pred = FiniteDifference::predicted(g.d.m_data, d);
                // The error allowed grows with both the gradient's and the direction's norms, plus
                // a small absolute floor.
                EXPECT_LE(std::abs(pred - fd), 1e-3 * gNorm * norm2(d) + 1e-9)
                    << "direction over frame " << frame << ": gradient " << pred << ", finite difference " << fd;
            }
        }
}

TEST(TemporalTV, FGEqualsFThenGAndOverwritesGarbage)
{
    for (Kind k : {V3, V2, SECOND}) {
        SCOPED_TRACE(kindName(k));
        OwnedData x(4, 3, 1, 4), g1(4, 3, 1, 4), g2(4, 3, 1, 4);
        x.randomise(5);
        std::unique_ptr<CostItem> term = initTerm(k, {1.5f}, x.d);
        for (size_t i = 0; i < x.size(); ++i) {
            // NaN or huge values left in unwritten elements would fail the exact comparison below,
            // since NaN never equals anything.
            g1.d.m_data[i] = cf(std::nanf(""), 1e30f);
            g2.d.m_data[i] = cf(-7.0f, std::nanf(""));
        }
        const float f1 = term->evaluateFG(&x.d, &g1.d)[0];
        const float f2 = term->evaluateF(&x.d)[0];
        term->evaluateG(&x.d, &g2.d);
        EXPECT_EQ(f1, f2);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(g1.d.m_data[i], g2.d.m_data[i]) << "element " << i;
    }
}

TEST(TemporalTV, ConstantSeriesHasFloorValueAndZeroGradient)
{
    // eps per element: v3 0.001 in every frame; v2 1e-15 in the last frame
    // only (the other frames' constant is rounded away); second order 1e-10.
    const long L0 = 3, L1 = 2, T = 4, S = L0 * L1, N = S * T;
    OwnedData x(L0, L1, 1, T), g(L0, L1, 1, T);
    // Pixel k holds (0.5 + k, -1) in every frame, so every temporal difference is zero.
    for (long i = 0; i < N; ++i)
        x.d.m_data[i] = cf(0.5f + (float)(i % S), -1.0f);
    const float w0 = 2.0f;
    struct Case {
        Kind k;
        double expect;
    } cases[] = {{V3, w0 * N * std::sqrt((double)0.001f)},
                 {V2, w0 * N * std::sqrt(1e-15)},
                 {SECOND, w0 * N * std::sqrt(1e-10)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.k));
        std::unique_ptr<CostItem> term = initTerm(c.k, {w0}, x.d);
        EXPECT_NEAR(term->evaluateFG(&x.d, &g.d)[0], c.expect, 1e-6 * c.expect);
        // A constant series must give an exactly zero gradient, not just a small one.
        for (long i = 0; i < N; ++i)
            ASSERT_EQ(g.d.m_data[i], cf(0.0f, 0.0f)) << "element " << i;
    }
}

TEST(TemporalTV, FirstOrderSinglePixelStepAndLastFrameOfForwardDifferences)
{
    // T = 2, x_1 - x_0 = z at one pixel: both first-order terms see one
    // difference z and give -w0 z/s in frame 0, +w0 z/s in frame 1.
    const long L0 = 3, L1 = 3, S = L0 * L1, N = 2 * S, pix = 4;
    const cf z(0.3f, -0.4f);
    const float w0 = 1.5f;
    OwnedData x(L0, L1, 1, 2), g(L0, L1, 1, 2);
    for (long i = 0; i < N; ++i)
        x.d.m_data[i] = cf(1.0f, 2.0f);
    x.d.m_data[S + pix] += z;
    for (Kind k : {V3, V2}) {
        SCOPED_TRACE(kindName(k));
        const double eps = k == V3 ? (double)0.001f : 1e-15;
        // Here |z|^2 = 0.09 + 0.16 = 0.25. The one non-zero difference costs sqrt(0.25 + eps), and
        // each of the other N - 1 elements costs sqrt(eps).
        const double s = std::sqrt(0.25 + eps);
        std::unique_ptr<CostItem> term = initTerm(k, {w0}, x.d);
        const double expect = w0 * ((N - 1) * std::sqrt(eps) + s);
        EXPECT_NEAR(term->evaluateFG(&x.d, &g.d)[0], expect, 1e-6 * expect);
        for (long i = 0; i < N; ++i) {
            cd want = 0.0;
            if (i == pix)
                want = -(double)w0 * cd(z) / s;
            if (i == S + pix)
                want = (double)w0 * cd(z) / s;
            ASSERT_NEAR(std::abs(cd(g.d.m_data[i]) - want), 0.0, 1e-6) << "element " << i;
        }
    }
    // Forward differences: the last frame's gradient is w0 u_{T-2}, which
    // for a 3-frame ramp is w0 b/|b| at every pixel.
    OwnedData ramp(2, 2, 1, 3), gr(2, 2, 1, 3);
    const cf b(0.6f, 0.8f);
    for (long t = 0; t < 3; ++t)
        for (long k = 0; k < 4; ++k)
            ramp.d.m_data[t * 4 + k] = cf((float)k, 0.0f) + (float)t * b;
    std::unique_ptr<CostItem> v2 = initTerm(V2, {w0}, ramp.d);
    v2->evaluateFG(&ramp.d, &gr.d);
    for (long k = 0; k < 4; ++k) {
        EXPECT_NEAR(std::abs(cd(gr.d.m_data[8 + k]) - (double)w0 * cd(b)), 0.0, 1e-6);
        EXPECT_NEAR(std::abs(cd(gr.d.m_data[4 + k])), 0.0, 1e-6); // u_0 - u_1 = 0
    }
}

TEST(TemporalTV, SecondOrderLinearSeriesAndTwoFrames)
{
    // x_t = a + t b: interior rows of D vanish, D_0 = b, D_{T-1} = -b.
    const long L0 = 2, L1 = 3, S = L0 * L1, T = 5;
    const cf b(0.25f, -0.5f);
    const float w0 = 0.8f;
    OwnedData x(L0, L1, 1, T), g(L0, L1, 1, T);
    for (long t = 0; t < T; ++t)
        for (long k = 0; k < S; ++k)
            x.d.m_data[t * S + k] = cf(0.1f * (float)k, 1.0f) + (float)t * b;
    std::unique_ptr<CostItem> term = initTerm(SECOND, {w0}, x.d);
    const double sb = std::sqrt(std::norm(cd(b)) + 1e-10);
    // The T - 2 interior rows cost the floor, and the two end rows each cost sqrt(|b|^2 + eps).
    // This holds at each of the S pixels.
    const double expect = w0 * S * ((T - 2) * std::sqrt(1e-10) + 2.0 * sb);
    EXPECT_NEAR(term->evaluateFG(&x.d, &g.d)[0], expect, 1e-6 * expect);

    // T = 2: F = 2 w0 sqrt(|x_1 - x_0|^2 + 1e-10) per pixel, g_0 = w0 (u_1 - u_0) = -2 w0 u_0.
    OwnedData x2(L0, L1, 1, 2), g2(L0, L1, 1, 2);
    x2.randomise(3);
    std::unique_ptr<CostItem> t2 = initTerm(SECOND, {w0}, x2.d);
    double want = 0.0;
    for (long k = 0; k < S; ++k)
        want += 2.0 * w0 * std::sqrt(std::norm(cd(x2.d.m_data[S + k]) - cd(x2.d.m_data[k])) + 1e-10);
    EXPECT_NEAR(t2->evaluateFG(&x2.d, &g2.d)[0], want, 1e-5 * want);
    for (long k = 0; k < S; ++k) {
        const cd d = cd(x2.d.m_data[S + k]) - cd(x2.d.m_data[k]);
        const cd u0 = d / std::sqrt(std::norm(d) + 1e-10);
        EXPECT_NEAR(std::abs(cd(g2.d.m_data[k]) + 2.0 * w0 * u0), 0.0, 1e-5);
        EXPECT_NEAR(std::abs(cd(g2.d.m_data[S + k]) - 2.0 * w0 * u0), 0.0, 1e-5);
    }
}

TEST(TemporalTV, SingleFrame)
{
    // v3 keeps its floor S sqrt(eps); the forward and second-order terms have
    // no difference at all. All gradients are zero.
    OwnedData x(4, 2, 1, 1), g(4, 2, 1, 1);
    x.randomise(9);
    const struct {
        Kind k;
        double expect;
    } cases[] = {{V3, 3.0 * 8 * std::sqrt((double)0.001f)}, {V2, 0.0}, {SECOND, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(kindName(c.k));
        for (size_t i = 0; i < x.size(); ++i)
            g.d.m_data[i] = cf(5.0f, 5.0f);
        std::unique_ptr<CostItem> term = initTerm(c.k, {3.0f}, x.d);
        EXPECT_NEAR(term->evaluateFG(&x.d, &g.d)[0], c.expect, 1e-6);
        EXPECT_NEAR(term->evaluateF(&x.d)[0], c.expect, 1e-6);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(g.d.m_data[i], cf(0.0f, 0.0f));
    }
}

TEST(TemporalTV, ZeroEpsilonGivesFiniteGradientAtZeroDifferences)
{
    // Frame 1 equals frame 0 at every pixel but one: sqrt(0) has no
    // derivative there, the term takes the subgradient 0 instead of 0/0.
    OwnedData x(3, 1, 1, 3), g(3, 1, 1, 3);
    x.randomise(4);
    for (long k = 0; k < 3; ++k)
        x.d.m_data[3 + k] = x.d.m_data[k];
    x.d.m_data[3] += cf(1.0f, 0.0f);
    // The second constructor argument sets the epsilon to zero, which makes exact zero differences
    // produce sqrt(0).
    TemporalTVCostv3 term({1.0f}, 0.0f);
    term.init(&x.d, nullptr);
    const float f = term.evaluateFG(&x.d, &g.d)[0];
    EXPECT_TRUE(std::isfinite(f));
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_TRUE(std::isfinite(g.d.m_data[i].real()) && std::isfinite(g.d.m_data[i].imag())) << i;
    // The reference runs over all 9 elements, as 3 pixels over 3 frames.
    EXPECT_NEAR(f, TemporalTVReference::backward(toDouble(x.d, 9), 3, 3, 0.0), 1e-5);
    // Pixel 1 of frame 1 has D = 0 on its own side: only -u of frame 2 is left.
    const cf d2 = x.d.m_data[7] - x.d.m_data[4];
    EXPECT_NEAR(std::abs(cd(g.d.m_data[4]) + cd(d2) / std::abs(cd(d2))), 0.0, 1e-6);
    // Pixel 1 of frame 0 sees only its own zero difference to frame 1, so its gradient must be
    // exactly 0.
    EXPECT_EQ(g.d.m_data[1], cf(0.0f, 0.0f));
}

TEST(TemporalTV, WeightSchedules)
{
    // v3 reports each step on standard error; v2 and the second-order term
    // step silently. The last weight stays in force.
    OwnedData x(2, 2, 1, 3), g(2, 2, 1, 3);
    x.randomise(2);
    const struct {
        Kind k;
        bool prints;
    } cases[] = {{V3, true}, {V2, false}, {SECOND, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(kindName(c.k));
        std::unique_ptr<CostItem> term = initTerm(c.k, {4.0f, 2.0f, 0.5f}, x.d);
        // The value with the first weight, 4, is the base. Each later value is this base rescaled
        // to the weight then in force.
        const float f4 = term->evaluateF(&x.d)[0];
        const std::string expectOut[] = {"new temporal TV weight: 2\n", "new temporal TV weight: 0.5\n", "", ""};
        const float expectW[] = {2.0f, 0.5f, 0.5f, 0.5f};
        for (int i = 0; i < 4; ++i) {
            testing::internal::CaptureStderr();
            term->iterationDone();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.prints ? expectOut[i] : "");
            // The first step leaves {2, 0.5}. From then on, only the last weight remains and
            // further steps change nothing.
            const std::vector<float> left = i == 0 ? std::vector<float>{2.0f, 0.5f} : std::vector<float>{0.5f};
            EXPECT_EQ(term->getWeights(), left);
            EXPECT_FLOAT_EQ(term->evaluateF(&x.d)[0], f4 / 4.0f * expectW[i]);
        }
    }
}

TEST(TemporalTV, ForwardDifferencesCentralWindow)
{
    // 8 x 6 frames: columns 2 .. 5, rows 1 .. 3 (floor(0.75*6 - 1) = 3).
    const long L0 = 8, L1 = 6, T = 3, S = L0 * L1, N = S * T;
    OwnedData x(L0, L1, 1, T), g(L0, L1, 1, T), gFull(L0, L1, 1, T);
    x.randomise(12);
    TemporalTVCostv2 term({1.25f});
    term.init(&x.d, nullptr);
    const std::vector<cd> xd = toDouble(x.d, N);
    // The window is half-open: columns 2 to 5 and rows 1 to 3 of each frame, over all three
    // frames.
    const double ref = 1.25 * TemporalTVReference::forwardWindow(xd, L0, L1, T, 1e-15, 2, 6, 1, 4);
    EXPECT_NEAR(term.evaluateF_fast(&x.d)[0], ref, 1e-5 * ref);

    for (long i = 0; i < N; ++i)
        g.d.m_data[i] = cf(-9.0f, 9.0f);
    // Elements outside the window must keep the -9 + 9i fill, which shows that the window pass
    // writes nothing there.
    term.doEvaluateG_fast(&x.d, &g.d, true);
    term.evaluateFG(&x.d, &gFull.d);
    for (long t = 0; t < T; ++t)
        for (long py = 0; py < L1; ++py)
            for (long px = 0; px < L0; ++px) {
                const long i = t * S + px + L0 * py;
                const bool inside = px >= 2 && px < 6 && py >= 1 && py < 4;
                // Inside, the window gradient is the full gradient (the
                // differences of a pixel do not involve its neighbours).
                ASSERT_EQ(g.d.m_data[i], inside ? gFull.d.m_data[i] : cf(-9.0f, 9.0f))
                    << "t " << t << " x " << px << " y " << py;
            }
}

TEST(TemporalTV, RefusesUninitialisedOrMismatchedImage)
{
    OwnedData x(3, 3, 1, 2), other(3, 3, 1, 3), g(3, 3, 1, 2);
    for (Kind k : {V3, V2, SECOND}) {
        SCOPED_TRACE(kindName(k));
        std::unique_ptr<CostItem> term = makeTerm(k, {1.0f});
        testing::internal::CaptureStderr();
        // A null image only triggers a warning. The term stays uninitialised, and the next
        // evaluation must return NaN and print something.
        term->init(nullptr, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: TVCost must not be initialized with imgData==0\n");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(std::isnan(term->evaluateFG(&x.d, &g.d)[0]));
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

        term->init(&x.d, nullptr);
        testing::internal::CaptureStderr();
        // The other image has three frames against the initialised two, so the term returns NaN
        // rather than reading past the stored shape.
        EXPECT_TRUE(std::isnan(term->evaluateF(&other.d)[0]));
        term->evaluateG(&x.d, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("image shape differs"), std::string::npos) << err;
        EXPECT_NE(err.find("gradient missing"), std::string::npos) << err;
        // After the refused calls, an evaluation on the matching image must still give a finite
        // value.
        EXPECT_TRUE(std::isfinite(term->evaluateF(&x.d)[0]));
    }
}
