// Interpolation, acceptance test, guarded evaluation and line search of the
// CG_DESCENT engine, exercised on one-dimensional functions along d = 1.
#include "reconstruction/cg_descent.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
// phi(t) and phi'(t) along the line x = t (n = 1, x = 0, d = 1).
struct Line1D
{
    std::function<float(float)> phi;
    std::function<float(float)> dphi;
    std::vector<float> fAt, gAt; // evaluation points
};

float value1(void* inst, float* x, long)
{
    auto* l = static_cast<Line1D*>(inst);
    l->fAt.push_back(x[0]);
    return l->phi(x[0]);
}
void grad1(void* inst, float* g, float* x, long)
{
    auto* l = static_cast<Line1D*>(inst);
    l->gAt.push_back(x[0]);
    g[0] = l->dphi(x[0]);
}
float valgrad1(void* inst, float* g, float* x, long n)
{
    grad1(inst, g, x, n);
    auto* l = static_cast<Line1D*>(inst);
    return l->phi(x[0]);
}

// State for a search from t = 0 with start cost phi(0) and slope phi'(0).
struct LineFixture
{
    CgDescentParameters P;
    float x = 0, xtemp = 0, d = 1, g = 0, gtemp = 0;
    CgCom com;
    Line1D line;

    explicit LineFixture(Line1D l) : line(std::move(l))
    {
        cg_default(&P);
        P.memory = 0;
        std::memset(&com, 0, sizeof(com));
        com.n = 1;
        com.Parm = &P;
        com.instance = &line;
        com.value = value1;
        com.grad = grad1;
        com.valgrad = valgrad1;
        com.x = &x;
        com.xtemp = &xtemp;
        com.d = &d;
        com.g = &g;
        com.gtemp = &gtemp;
        com.eps = P.eps;
        com.rho = P.rho;
        com.PertRule = 1;
        setStart();
    }
    void setStart()
    {
        const float f0 = line.phi(0.0f), dphi0 = line.dphi(0.0f);
        com.f0 = f0;
        com.df0 = dphi0;
        com.fpert = f0 + com.eps * std::fabs(f0);
        com.wolfe_hi = P.delta * dphi0;
        com.wolfe_lo = P.sigma * dphi0;
        com.awolfe_hi = (2.0f * P.delta - 1.0f) * dphi0;
        com.UseCubic = 1;
    }
};

const float kNaN = std::nanf("");
} // namespace

TEST(CgDescentCubic, InterpolationCases)
{
    // The worked example: v = 1.5, w = 3.25, the step from the b side.
    EXPECT_NEAR(cg_cubic(0, 1, -1, 1, 0.5f, 1), 1.0 - 1.0 / (2.5 + std::sqrt(3.25)), 1e-6);
    // An exact cubic phi(t) = t^3 - 3t sampled at 0 and 2: its minimiser 1.
    EXPECT_NEAR(cg_cubic(0, 0, -3, 2, 2, 9), 1.0f, 1e-6);
    // Same cubic with the ends given in reverse order.
    EXPECT_NEAR(cg_cubic(2, 2, 9, 0, 0, -3), 1.0f, 1e-6);
    // No real minimiser and equal slopes: -1.
    EXPECT_EQ(cg_cubic(0, 0, 1, 1, 2.0f / 3.0f, 1), -1.0f);
    // No real minimiser, unequal slopes: the secant step of the smaller slope.
    // da = 1, db = 2, fb - fa chosen so that v = 0: w = -2 < 0.
    EXPECT_FLOAT_EQ(cg_cubic(0, 0, 1, 1, 1, 2), 0.0f - (0.0f - 1.0f) * (1.0f / (1.0f - 2.0f)));
    // Degenerate interval.
    EXPECT_EQ(cg_cubic(0.25f, 1, -1, 0.25f, 3, 2), 0.25f);
}

TEST(CgDescentWolfe, AcceptanceTable)
{
    // f0 = 1, dphi0 = -1: curvature needs dphi >= -0.9, decrease needs
    // f - 1 <= -0.1 alpha; approximate: f <= fpert and dphi <= 0.8.
    Line1D l{[](float t) { return 1.0f - t; }, [](float) { return -1.0f; }, {}, {}};
    LineFixture fx(l);
    struct Case
    {
        float alpha, f, dphi;
        int awolfe;
        int expect;
    } cases[] = {
        {1.0f, 0.5f, 0.0f, 0, 1},        // both Wolfe conditions
        {1.0f, 0.5f, -0.95f, 0, 0},      // too steep still
        {1.0f, 0.5f, kNaN, 0, 0},        // NaN slope
        {1.0f, 0.95f, 0.0f, 0, 0},       // not enough decrease
        {1.0f, 0.95f, 0.0f, 1, 1},       // approximate: f <= fpert, dphi <= 0.8
        {1.0f, 0.95f, 0.85f, 1, 0},      // approximate slope bound exceeded
        {1.0f, 1.5f, 0.0f, 1, 0},        // above fpert
        {2.0f, 0.81f, 0.0f, 0, 0},       // just short of the decrease bound
    };
    for (const auto& c : cases) {
        fx.com.AWolfe = c.awolfe;
        EXPECT_EQ(cg_Wolfe(c.alpha, c.f, c.dphi, &fx.com), c.expect)
            << "alpha " << c.alpha << " f " << c.f << " dphi " << c.dphi << " awolfe " << c.awolfe;
    }
}

TEST(CgDescentEvaluate, RepairingGradientShrinksByNanDecay)
{
    // The slope is NaN beyond t = 0.05: a request at 1 fails at 1 and 0.1 and
    // succeeds at 0.01.
    Line1D l{[](float t) { return t * t; }, [](float t) { return t > 0.05f ? kNaN : 2 * t - 1; }, {}, {}};
    LineFixture fx(l);
    fx.com.alpha = 1.0f;
    ASSERT_EQ(cg_evaluate("g", "y", &fx.com), 0);
    EXPECT_FLOAT_EQ(fx.com.alpha, 1.0f * 0.1f * 0.1f);
    EXPECT_EQ(fx.com.ng, 3);
    EXPECT_EQ(fx.com.rho, fx.P.nan_rho);
    EXPECT_FLOAT_EQ(fx.com.df, 2 * fx.com.alpha - 1);
    // A clean evaluation restores rho.
    fx.com.alpha = 0.01f;
    ASSERT_EQ(cg_evaluate("g", "y", &fx.com), 0);
    EXPECT_EQ(fx.com.rho, fx.P.rho);
}

TEST(CgDescentEvaluate, RepairTowardsPreviousStep)
{
    // Mode "p": alphaold = 1, failing at 2: retries at 1 + 0.8^k.
    Line1D l{[](float t) { return t; }, [](float t) { return t > 1.5f ? kNaN : -1.0f; }, {}, {}};
    LineFixture fx(l);
    fx.com.alphaold = 1.0f;
    fx.com.alpha = 2.0f;
    ASSERT_EQ(cg_evaluate("g", "p", &fx.com), 0);
    ASSERT_EQ(fx.line.gAt.size(), 5u);
    EXPECT_FLOAT_EQ(fx.line.gAt[0], 2.0f);
    EXPECT_FLOAT_EQ(fx.line.gAt[1], 1.8f);
    EXPECT_FLOAT_EQ(fx.line.gAt[2], 1.64f);
    EXPECT_FLOAT_EQ(fx.line.gAt[3], 1.512f);
    EXPECT_FLOAT_EQ(fx.line.gAt[4], 1.4096f);
    EXPECT_FLOAT_EQ(fx.com.alpha, 1.4096f);
    EXPECT_EQ(fx.com.ng, 5);
    EXPECT_EQ(fx.com.rho, fx.P.nan_rho);
}

TEST(CgDescentEvaluate, FailuresAndPlainTests)
{
    Line1D l{[](float) { return kNaN; }, [](float) { return kNaN; }, {}, {}};
    LineFixture fx(l);
    fx.P.ntries = 3;
    fx.com.alpha = 1.0f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cg_evaluate("f", "y", &fx.com), 11);
    EXPECT_EQ(cg_evaluate("g", "y", &fx.com), 11);
    EXPECT_EQ(cg_evaluate("fg", "y", &fx.com), 11);
    EXPECT_EQ(cg_evaluate("f", "n", &fx.com), 11);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Caught code 11 ( f2261 ), f=nan, df=0.000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("( df2291 )"), std::string::npos);
    EXPECT_NE(out.find("( ?2344 )"), std::string::npos);
    EXPECT_NE(out.find("( f2396 )"), std::string::npos);
    // 1 + ntries evaluations per repairing call.
    EXPECT_EQ(fx.com.nf, 4 + 4 + 1);
    EXPECT_EQ(fx.com.ng, 4 + 4);

    // Plain test: +infinity passes, the largest finite float is reported.
    struct PlainCase
    {
        float value;
        int expect;
    } cases[] = {{INFINITY, 0}, {-INFINITY, 0}, {FLT_MAX, 11}, {-FLT_MAX, 11}, {kNaN, 11}, {1.0f, 0}};
    for (const auto& c : cases) {
        const float v = c.value;
        Line1D lc{[v](float) { return v; }, [v](float) { return v; }, {}, {}};
        LineFixture fc(lc);
        fc.com.alpha = 1.0f;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cg_evaluate("f", "n", &fc.com), c.expect) << v;
        EXPECT_EQ(cg_evaluate("g", "n", &fc.com), c.expect) << v;
        EXPECT_EQ(cg_evaluate("fg", "n", &fc.com), c.expect) << v;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fc.com.alpha, 1.0f); // plain mode never moves the step
    }
}

TEST(CgDescentLine, QuadraticAcceptedAtTheInterpolatedStep)
{
    // phi(t) = (t - 1)^2: with the quadratic step marked accepted at the exact
    // minimiser, the first trial satisfies Wolfe.
    Line1D l{[](float t) { return (t - 1) * (t - 1); }, [](float t) { return 2 * (t - 1); }, {}, {}};
    LineFixture fx(l);
    fx.com.QuadOK = 1;
    fx.com.alpha = 1.0f;
    EXPECT_EQ(cg_line(&fx.com), 0);
    EXPECT_EQ(fx.com.alpha, 1.0f);
    EXPECT_EQ(fx.com.nf, 1);
    EXPECT_EQ(fx.com.ng, 1);

    // From a tiny step the search expands and then brackets; the accepted
    // step satisfies the Wolfe conditions.
    LineFixture fy(l);
    fy.com.alpha = 1e-3f;
    EXPECT_EQ(cg_line(&fy.com), 0);
    const float a = fy.com.alpha;
    EXPECT_GE(2 * (a - 1), 0.9f * -2.0f);
    EXPECT_LE((a - 1) * (a - 1) - 1.0f, 0.1f * a * -2.0f);
    EXPECT_EQ(fy.com.Wolfe, 1);
}

TEST(CgDescentLine, StuckBisectionEndsWithStatus7)
{
    // phi = -t left of 1, a plateau of height 10 from 1 on: no step is
    // acceptable and the bracket closes on t = 1 until bisection stalls.
    Line1D l{[](float t) { return t < 1.0f ? -t : 10.0f; }, [](float t) { return t < 1.0f ? -1.0f : 0.0f; }, {}, {}};
    LineFixture fx(l);
    fx.P.nline = 1000;
    fx.com.alpha = 0.5f;
    EXPECT_EQ(cg_line(&fx.com), 7);
    // The last trials straddle the jump at adjacent floats.
    EXPECT_NEAR(fx.com.alpha, 1.0f, 1e-6f);

    // A bracketing limit too small to close the bracket: status 4.
    LineFixture fy(l);
    fy.P.nline = 3;
    fy.com.alpha = 0.5f;
    EXPECT_EQ(cg_line(&fy.com), 4);
    fy.P.nline = 0;
    fy.com.alpha = 0.5f;
    EXPECT_EQ(cg_line(&fy.com), 4);
}

TEST(CgDescentLine, SlopeNegativeThroughAllExpansions)
{
    Line1D l{[](float t) { return -t; }, [](float) { return -1.0f; }, {}, {}};
    LineFixture fx(l);
    fx.com.alpha = 1.0f;
    EXPECT_EQ(cg_line(&fx.com), 3);
    // ntries expansions: the first trial plus ntries - 1 growths.
    EXPECT_EQ(fx.line.gAt.size(), (size_t)fx.P.ntries);
}

TEST(CgDescentContract, ShrinksOrWidensEps)
{
    // phi(t) = (t - 0.1)^2 - 0.01 on [0, 1]: phi(1) = 0.8 > fpert, slope
    // positive beyond 0.1: the contraction finds an acceptable step.
    Line1D l{[](float t) { return (t - 0.1f) * (t - 0.1f) - 0.01f; }, [](float t) { return 2 * (t - 0.1f); }, {}, {}};
    LineFixture fx(l);
    fx.com.AWolfe = 1;
    float a = 0, fa = 0, da = -0.2f, b = 1, fb = 0.8f, db = 1.8f;
    const int st = cg_contract(&a, &fa, &da, &b, &fb, &db, &fx.com);
    EXPECT_TRUE(st == 0 || st == -2) << st;

    // nshrink = 0: only eps and fpert change, -1, the interval untouched.
    LineFixture fz(l);
    fz.P.nshrink = 0;
    fz.com.f0 = 2.0f;
    float a2 = 0, fa2 = 2, da2 = -1, b2 = 1, fb2 = 3, db2 = -0.5f;
    EXPECT_EQ(cg_contract(&a2, &fa2, &da2, &b2, &fb2, &db2, &fz.com), -1);
    EXPECT_FLOAT_EQ(fz.com.eps, 10.0f * (3.0f - 2.0f) / 2.0f);
    EXPECT_FLOAT_EQ(fz.com.fpert, 2.0f + 2.0f * fz.com.eps);
    EXPECT_EQ(fz.com.neps, 1);
    EXPECT_EQ(b2, 1.0f);
    EXPECT_EQ(fb2, 3.0f);
    EXPECT_EQ(fz.com.nf + fz.com.ng, 0);
    // Unscaled perturbation and a zero start cost.
    fz.com.PertRule = 0;
    EXPECT_EQ(cg_contract(&a2, &fa2, &da2, &b2, &fb2, &db2, &fz.com), -1);
    EXPECT_FLOAT_EQ(fz.com.eps, 10.0f * (3.0f - 2.0f));
    EXPECT_FLOAT_EQ(fz.com.fpert, 2.0f + 10.0f);
    fz.com.PertRule = 1;
    fz.com.f0 = 0.0f;
    const float epsBefore = fz.com.eps;
    EXPECT_EQ(cg_contract(&a2, &fa2, &da2, &b2, &fb2, &db2, &fz.com), -1);
    EXPECT_EQ(fz.com.eps, epsBefore);
    EXPECT_FLOAT_EQ(fz.com.fpert, 6.0f);
}
