// The CG_DESCENT engine end to end: minimisers of standard functions against
// their known or double-precision solutions, and the status cases.
#include "reconstruction/cg_descent.h"

#include "TestProblems.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using testproblems::CostFn;

namespace
{
struct Problem
{
    explicit Problem(CostFn f) : fn(std::move(f)) {}
    CostFn fn;
    long n = 0; // problem size, for copying progress iterates
    long nValue = 0, nGrad = 0, nValgrad = 0;
    std::vector<std::vector<float>> progressX;
    std::vector<int> progressIter;
    std::vector<size_t> progressAt; // order.size() at each progress call
    std::vector<float> progressAlpha, progressF;
    std::vector<char> order; // 'v' value, 'g' grad, 'b' both
    std::vector<std::vector<float>> valueAt;
};

float pValue(void* inst, float* x, long n)
{
    auto* p = static_cast<Problem*>(inst);
    p->nValue++;
    p->order.push_back('v');
    p->valueAt.emplace_back(x, x + n);
    return (float)p->fn(x, nullptr, n);
}
void pGrad(void* inst, float* g, float* x, long n)
{
    auto* p = static_cast<Problem*>(inst);
    p->nGrad++;
    p->order.push_back('g');
    p->fn(x, g, n);
}
float pValgrad(void* inst, float* g, float* x, long n)
{
    auto* p = static_cast<Problem*>(inst);
    p->nValgrad++;
    p->order.push_back('b');
    return (float)p->fn(x, g, n);
}
void pProgress(void* inst, float* x, int iter, float alpha, float f)
{
    auto* p = static_cast<Problem*>(inst);
    p->progressIter.push_back(iter);
    p->progressAt.push_back(p->order.size());
    p->progressAlpha.push_back(alpha);
    p->progressF.push_back(f);
    p->progressX.emplace_back(x, x + p->n);
}

CgDescentParameters plainParams()
{
    CgDescentParameters p;
    cg_default(&p);
    p.memory = 0;
    return p;
}

struct EngineRun
{
    int status;
    CgDescentStats stats;
    std::vector<float> x;
};

EngineRun runN(Problem& prob, std::vector<float> x0, CgDescentParameters p, float tol, bool withValgrad = true,
         float* work = nullptr)
{
    EngineRun r;
    const long n = (long)x0.size();
    r.x = x0;
    prob.n = n;
    std::memset(&r.stats, 0, sizeof(r.stats));
    r.status = cg_descent(&prob, r.x.data(), n, &r.stats, &p, tol, pValue, pGrad, withValgrad ? pValgrad : nullptr,
                          work, pProgress);
    return r;
}
} // namespace

TEST(CgDescentEngine, FirstIterationIsTheExactLineMinimiserOfAQuadratic)
{
    // f = 1/2 sum a_i x_i^2 from x = 1: d = -g, exact step (g.g)/(g.A g) = 0.3.
    Problem prob{testproblems::diagQuadratic({1, 2, 3, 4}, {0, 0, 0, 0})};
    CgDescentParameters p = plainParams();
    p.maxit = 1;
    EngineRun r = runN(prob, {1, 1, 1, 1}, p, 1e-9f);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.stats.nIterations, 2);
    // Start (cost and gradient), the cost-only quadratic trial, the accepted
    // trial with cost and gradient.
    EXPECT_EQ(r.stats.nFuncEvals, 3);
    EXPECT_EQ(r.stats.nGradEvals, 2);
    ASSERT_EQ(prob.progressIter.size(), 1u);
    EXPECT_EQ(prob.progressIter[0], 1);
    const double t = 0.3;
    const double a[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(r.x[i], 1.0 - t * a[i], 2e-5) << i;
    EXPECT_NEAR(prob.progressAlpha[0], t, 1e-5);
    double fref = 0;
    for (int i = 0; i < 4; ++i)
        fref += 0.5 * a[i] * std::pow(1.0 - t * a[i], 2);
    EXPECT_NEAR(r.stats.finalCost, fref, 1e-5);
}

TEST(CgDescentEngine, FiniteTerminationWithFewDistinctEigenvalues)
{
    // 48 unknowns, eigenvalues {1, 4, 9}: conjugate gradients with exact line
    // searches end after three directions (plus float rounding).
    std::vector<double> a(48), c(48);
    for (int i = 0; i < 48; ++i) {
        a[i] = (i % 3 == 0) ? 1.0 : (i % 3 == 1 ? 4.0 : 9.0);
        c[i] = 0.5 + 0.01 * i;
    }
    Problem prob{testproblems::diagQuadratic(a, c)};
    EngineRun r = runN(prob, std::vector<float>(48, 0.0f), plainParams(), 1e-4f);
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(r.stats.nIterations, 5);
    for (int i = 0; i < 48; ++i)
        EXPECT_NEAR(r.x[i], c[i], 1e-4) << i;
}

TEST(CgDescentEngine, StandardFunctionsReachTheirMinimisers)
{
    struct Case
    {
        const char* name;
        CostFn fn;
        std::vector<float> x0;
        std::vector<float> xmin;
        float xtol; // float tolerance on the minimiser
        float gradTol;
    };
    std::vector<float> ext0, ext1;
    for (int i = 0; i < 10; ++i) {
        ext0.push_back(i % 2 == 0 ? -1.2f : 1.0f);
        ext1.push_back(1.0f);
    }
    // Powell singular converges only linearly (singular Hessian): a looser
    // bound on x (f ~ |x|^4 near the minimum).
    const Case cases[] = {
        {"rosenbrock2", testproblems::rosenbrock, {-1.2f, 1.0f}, {1, 1}, 2e-3f, 1e-5f},
        {"rosenbrock10", testproblems::rosenbrock, ext0, ext1, 2e-3f, 1e-5f},
        {"wood", testproblems::wood, {-3, -1, -3, -1}, {1, 1, 1, 1}, 5e-3f, 1e-5f},
        {"powell", testproblems::powellSingular, {3, -1, 0, 1}, {0, 0, 0, 0}, 3e-2f, 1e-6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob{c.fn};
        CgDescentParameters p = plainParams();
        p.maxit = 5000;
        EngineRun r = runN(prob, c.x0, p, c.gradTol);
        EXPECT_LE(r.status, 1) << "status " << r.status;
        for (size_t i = 0; i < c.xmin.size(); ++i)
            EXPECT_NEAR(r.x[i], c.xmin[i], c.xtol) << i;
        EXPECT_NEAR(r.stats.finalCost, c.fn(r.x.data(), nullptr, (long)r.x.size()), 1e-6);
    }
}

TEST(CgDescentEngine, ComplexLeastSquaresMatchesDoubleSolve)
{
    testproblems::ComplexLeastSquares ls(24, 8, 7);
    Problem prob{[&ls](const float* x, float* g, long n) { return ls(x, g, n); }};
    CgDescentParameters p = plainParams();
    p.maxit = 500;
    EngineRun r = runN(prob, std::vector<float>(16, 0.0f), p, 1e-5f);
    EXPECT_LE(r.status, 1);
    const Eigen::VectorXcd z = ls.solve();
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(r.x[2 * j], z(j).real(), 1e-4) << j;
        EXPECT_NEAR(r.x[2 * j + 1], z(j).imag(), 1e-4) << j;
    }
    EXPECT_NEAR(r.stats.finalCost, ls.minCost(), 1e-5 * (1 + ls.minCost()));
}

TEST(CgDescentEngine, AcceptedStepsSatisfyWolfeConditions)
{
    // Rosenbrock from the standard start: every completed iteration moved
    // along a descent direction with sufficient decrease and curvature (or
    // their approximate form).
    Problem prob{testproblems::rosenbrock};
    CgDescentParameters p = plainParams();
    p.maxit = 30;
    std::vector<float> x0 = {-1.2f, 1.0f};
    EngineRun r = runN(prob, x0, p, 1e-7f);
    ASSERT_GE(prob.progressX.size(), 10u);
    std::vector<float> xo = x0;
    for (size_t k = 0; k < prob.progressX.size(); ++k) {
        const float* xn = prob.progressX[k].data();
        const double alpha = prob.progressAlpha[k];
        float go[2], gn[2];
        const double fo = testproblems::rosenbrock(xo.data(), go, 2);
        const double fn = testproblems::rosenbrock(xn, gn, 2);
        const double d0 = ((double)xn[0] - xo[0]) / alpha, d1 = ((double)xn[1] - xo[1]) / alpha;
        const double dphi0 = go[0] * d0 + go[1] * d1, dphi = gn[0] * d0 + gn[1] * d1;
        const double slack = 1e-3 * std::fabs(dphi0) + 1e-6;
        EXPECT_LT(dphi0, 0.0) << k;
        EXPECT_GE(dphi, 0.9 * dphi0 - slack) << k;
        const bool wolfe = fn - fo <= 0.1 * alpha * dphi0 + 1e-5 * (1 + std::fabs(fo));
        const bool approx = fn <= fo + 1e-5 * (1 + std::fabs(fo)) && dphi <= (2 * 0.1 - 1) * dphi0 + slack;
        EXPECT_TRUE(wolfe || approx) << k;
        EXPECT_EQ(prob.progressF[k], (float)fn);
        xo.assign(xn, xn + 2);
    }
}

TEST(CgDescentEngine, StatusCases)
{
    // Start at the minimum: status 0, no iteration, no progress call.
    {
        Problem prob{testproblems::diagQuadratic({1, 2}, {0.5, -0.5})};
        EngineRun r = runN(prob, {0.5f, -0.5f}, plainParams(), 1e-9f);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.stats.nIterations, 0);
        EXPECT_TRUE(prob.progressIter.empty());
        EXPECT_EQ(r.stats.finalGradNorm, 0.0f);
    }
    // maxit = 0: status 2 after the first evaluation; x unchanged; with the
    // zero-filled work array the gradient norm reads 0.
    {
        Problem prob{testproblems::rosenbrock};
        CgDescentParameters p = plainParams();
        p.maxit = 0;
        std::vector<float> work(4 * 2, 0.0f);
        EngineRun r = runN(prob, {-1.2f, 1.0f}, p, 1e-9f, true, work.data());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.stats.nIterations, 1);
        EXPECT_TRUE(prob.progressIter.empty());
        EXPECT_EQ(r.x[0], -1.2f);
        EXPECT_EQ(r.x[1], 1.0f);
        EXPECT_EQ(r.stats.finalGradNorm, 0.0f);
        EXPECT_EQ(r.stats.finalCost, (float)testproblems::rosenbrock(r.x.data(), nullptr, 2));
    }
    // maxit = 20 on an unsolved problem: 20 progress calls 1..20, counter 21.
    {
        Problem prob{testproblems::rosenbrock};
        CgDescentParameters p = plainParams();
        p.maxit = 20;
        EngineRun r = runN(prob, {-1.2f, 1.0f}, p, 1e-12f);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.stats.nIterations, 21);
        ASSERT_EQ(prob.progressIter.size(), 20u);
        for (int k = 0; k < 20; ++k)
            EXPECT_EQ(prob.progressIter[k], k + 1);
        EXPECT_EQ(r.x[0], prob.progressX.back()[0]);
    }
    // memory != 0 (and a null parameter record, whose default is 11): 12
    // before any callback.
    {
        Problem prob{testproblems::rosenbrock};
        CgDescentParameters p = plainParams();
        p.memory = 2;
        EngineRun r = runN(prob, {-1.2f, 1.0f}, p, 1e-9f);
        EXPECT_EQ(r.status, 12);
        EXPECT_TRUE(prob.order.empty());
        std::vector<float> x = {-1.2f, 1.0f};
        EXPECT_EQ(cg_descent(&prob, x.data(), 2, nullptr, nullptr, 1e-9f, pValue, pGrad, pValgrad, nullptr,
                             pProgress),
                  12);
        EXPECT_TRUE(prob.order.empty());
        EXPECT_EQ(x[0], -1.2f);
    }
}

TEST(CgDescentEngine, NonFiniteStartEndsWithCode11)
{
    struct Case
    {
        const char* name;
        CostFn fn;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"NaN cost", [nan](const float*, float* g, long n) {
             if (g)
                 for (long i = 0; i < n; ++i)
                     g[i] = 1.0f;
             return (double)nan;
         }},
        // An all-NaN gradient has max-norm 0 and must not read as converged.
        {"NaN gradient", [nan](const float*, float* g, long n) {
             if (g)
                 for (long i = 0; i < n; ++i)
                     g[i] = nan;
             return 1.0;
         }},
        {"one NaN in the gradient", [nan](const float*, float* g, long n) {
             if (g) {
                 for (long i = 0; i < n; ++i)
                     g[i] = 0.0f;
                 g[1] = nan;
             }
             return 1.0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob{c.fn};
        EngineRun r;
        const long n = 3;
        r.x = {1, 2, 3};
        r.stats.finalCost = -7.0f;
        r.stats.finalGradNorm = -8.0f;
        CgDescentParameters p = plainParams();
        testing::internal::CaptureStdout();
        r.status = cg_descent(&prob, r.x.data(), n, &r.stats, &p, 1e-9f, pValue, pGrad, pValgrad, nullptr, pProgress);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, 11);
        EXPECT_NE(out.find("Caught code 11 ( ?2388 )"), std::string::npos) << out;
        EXPECT_EQ(r.x, (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(r.stats.finalCost, -7.0f);
        EXPECT_EQ(r.stats.finalGradNorm, -8.0f);
        EXPECT_EQ(r.stats.nFuncEvals, 1);
        EXPECT_EQ(r.stats.nGradEvals, 1);
        EXPECT_EQ(r.stats.nIterations, 0);
    }
}

TEST(CgDescentEngine, LineSearchFailureKeepsTheLastAcceptedIterate)
{
    struct Case
    {
        const char* name;
        CostFn fn;
        int status;
    };
    const Case cases[] = {
        // Unbounded below: the slope stays negative through every expansion.
        {"unbounded", [](const float* x, float* g, long n) {
             double f = 0;
             for (long i = 0; i < n; ++i) {
                 f -= x[i];
                 if (g)
                     g[i] = -1.0f;
             }
             return f;
         },
         3},
        // A cliff: cost -x up to 1, a plateau of 10 beyond; no acceptable
        // step exists and the bracket closes on the cliff.
        {"cliff", [](const float* x, float* g, long) {
             if (g)
                 g[0] = x[0] < 1.0f ? -1.0f : 0.0f;
             return x[0] < 1.0f ? -(double)x[0] : 10.0;
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob{c.fn};
        CgDescentParameters p = plainParams();
        const long n = c.status == 3 ? 3 : 1;
        EngineRun r = runN(prob, std::vector<float>(n, 0.0f), p, 1e-9f);
        if (c.status > 0)
            EXPECT_EQ(r.status, c.status);
        else
            EXPECT_TRUE(r.status == 4 || r.status == 6 || r.status == 7) << r.status;
        // The start was the last accepted iterate: x, its cost and gradient.
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(r.x[i], 0.0f);
        EXPECT_EQ(r.stats.finalCost, 0.0f);
        EXPECT_EQ(r.stats.finalGradNorm, 1.0f);
        EXPECT_TRUE(prob.progressIter.empty());
    }
}

TEST(CgDescentEngine, ZeroSlopeQuadraticTrialIsDeterministic)
{
    // f = 1e-30 * sum x at x = 0: f = 0 and sum g^2 underflows to 0 while
    // max |g| > 0, so the quadratic trial factor is 0/0. The selection rule
    // max(psi_lo, NaN) = NaN, min(NaN, psi_hi) = psi_hi gives the trial step
    // psi_hi * psi2 * 1 = 20 along d = -g.
    Problem prob{[](const float* x, float* g, long n) {
        double f = 0;
        for (long i = 0; i < n; ++i) {
            f += 1e-30 * x[i];
            if (g)
                g[i] = 1e-30f;
        }
        return f;
    }};
    CgDescentParameters p = plainParams();
    p.maxit = 1;
    EngineRun r = runN(prob, {0.0f, 0.0f}, p, 0.0f);
    ASSERT_FALSE(prob.valueAt.empty());
    EXPECT_FLOAT_EQ(prob.valueAt[0][0], -20.0f * 1e-30f);
    EXPECT_FLOAT_EQ(prob.valueAt[0][1], -20.0f * 1e-30f);
}

TEST(CgDescentEngine, WithoutValgradGradientThenValue)
{
    Problem prob{testproblems::diagQuadratic({1, 3}, {1, 2})};
    CgDescentParameters p = plainParams();
    EngineRun with = runN(prob, {0.0f, 0.0f}, p, 1e-6f, true);
    Problem prob2{testproblems::diagQuadratic({1, 3}, {1, 2})};
    EngineRun without = runN(prob2, {0.0f, 0.0f}, p, 1e-6f, false);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(prob2.nValgrad, 0);
    // The start: grad first, then value.
    ASSERT_GE(prob2.order.size(), 2u);
    EXPECT_EQ(prob2.order[0], 'g');
    EXPECT_EQ(prob2.order[1], 'v');
    EXPECT_EQ(without.stats.nGradEvals, prob2.nGrad);
    EXPECT_EQ(without.stats.nFuncEvals, prob2.nValue);
    // Same arithmetic either way.
    EXPECT_EQ(with.x, without.x);
    EXPECT_EQ(with.stats.nIterations, without.stats.nIterations);
}

TEST(CgDescentEngine, FinalReportOnRequest)
{
    Problem prob{testproblems::diagQuadratic({1, 2}, {1, 1})};
    CgDescentParameters p = plainParams();
    p.ReportFinal = 1;
    testing::internal::CaptureStdout();
    std::vector<float> x = {0, 0};
    const int st = cg_descent(&prob, x.data(), 2, nullptr, &p, 1e-6f, pValue, pGrad, pValgrad, nullptr, nullptr);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("\nTermination status: 0\nConvergence tolerance for gradient satisfied\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("maximum norm for gradient: "), std::string::npos);
    EXPECT_NE(out.find("===================================\n"), std::string::npos);

    p.memory = 1;
    testing::internal::CaptureStdout();
    cg_descent(&prob, x.data(), 2, nullptr, &p, 1e-6f, pValue, pGrad, pValgrad, nullptr, nullptr);
    std::fflush(stdout);
    const std::string out12 = testing::internal::GetCapturedStdout();
    EXPECT_NE(out12.find("memory = 1 is an invalid choice for parameter memory\n"
                         "memory should be either 0 or greater than 2\n"),
              std::string::npos);
}

TEST(CgDescentEngine, TracesAtHighPrintLevel)
{
    // Every trace path prints without disturbing the arithmetic.
    Problem quiet{testproblems::rosenbrock};
    CgDescentParameters p = plainParams();
    p.maxit = 40;
    EngineRun a = runN(quiet, {-1.2f, 1.0f}, p, 1e-6f);
    Problem loud{testproblems::rosenbrock};
    p.PrintLevel = 3;
    p.ReportParms = 1;
    testing::internal::CaptureStdout();
    EngineRun b = runN(loud, {-1.2f, 1.0f}, p, 1e-6f);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.status, b.status);
    for (const char* s : {"PARAMETERS:", "iter:     0 f: ", "Wolfe line search\n=================", "start     ",
                          "Quad step ", "\niter:     1 f = ", "Termination status: "})
        EXPECT_NE(out.find(s), std::string::npos) << s;
}

namespace
{
// Engine trace lines ("iter: k ..." after iteration k, "RESTART CG" inside
// an iteration) reduced to the iterations that ended with a restart.
std::vector<int> restartIterations(const std::string& trace)
{
    std::vector<int> out;
    bool pending = false;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t end = trace.find('\n', pos);
        if (end == std::string::npos)
            end = trace.size();
        const std::string line = trace.substr(pos, end - pos);
        if (line == "RESTART CG")
            pending = true;
        else if (line.compare(0, 5, "iter:") == 0 && line.find("Subspace") != std::string::npos) {
            if (pending)
                out.push_back(std::atoi(line.c_str() + 5));
            pending = false;
        }
        pos = end + 1;
    }
    return out;
}
} // namespace

TEST(CgDescentEngine, PeriodicRestartAfterRestartFacTimesNIterations)
{
    // n = 10, restart_fac = 6: iteration 60 ends with a restart. The other
    // restarts are kept out of the way: no near-quadratic counting (qrule
    // below any trust value) and no switch to approximate Wolfe.
    // The chained Rosenbrock function, sum 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2,
    // needs well over 60 iterations from its standard start.
    Problem prob{[](const float* xf, float* g, long n) {
        double f = 0.0;
        if (g)
            std::fill(g, g + n, 0.0f);
        std::vector<double> gd(n, 0.0);
        for (long i = 0; i + 1 < n; ++i) {
            const double a = xf[i], b = xf[i + 1], t = b - a * a;
            f += 100.0 * t * t + (1.0 - a) * (1.0 - a);
            gd[i] += -400.0 * t * a - 2.0 * (1.0 - a);
            gd[i + 1] += 200.0 * t;
        }
        if (g)
            for (long i = 0; i < n; ++i)
                g[i] = (float)gd[i];
        return f;
    }};
    struct Case {
        float restartFac;
        std::vector<int> restarts;
    };
    for (const Case& c : {Case{6.0f, {60, 120}}, Case{2.5f, {25, 50, 75, 100, 125}}}) {
        SCOPED_TRACE(c.restartFac);
        CgDescentParameters p = plainParams();
        p.restart_fac = c.restartFac;
        p.qrule = -1.0f;
        p.AWolfeFac = 0.0f;
        p.PrintLevel = 1;
        p.maxit = 130;
        testing::internal::CaptureStdout();
        EngineRun r = runN(prob, std::vector<float>(10, -1.2f), p, 0.0f);
        fflush(stdout);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(restartIterations(trace), c.restarts);
    }
}

TEST(CgDescentEngine, QuadraticModeAfterQrestartNearQuadraticIterations)
{
    // On a quadratic cost every iteration is near-quadratic; after
    // min(qrestart, n) of them the quadratic step of the next iterations
    // probes the slope (a gradient alone) instead of the cost (a value
    // alone). qrule is widened to 1e-3: single-precision costs do not meet
    // the default 1e-8. With qrule < 0 no iteration counts and the mode never
    // comes.
    std::vector<double> a, c;
    for (int i = 0; i < 20; ++i) {
        a.push_back(1.0 + 0.5 * i);
        c.push_back(std::sin(1.0 + i));
    }
    struct Case {
        float qrule;
        int qrestart;
        int firstQuadratic; // first iteration in quadratic mode, 0 for none
    };
    for (const Case& k : {Case{1e-3f, 6, 7}, Case{1e-3f, 3, 4}, Case{-1.0f, 6, 0}}) {
        SCOPED_TRACE(testing::Message() << "qrule " << k.qrule << " qrestart " << k.qrestart);
        Problem prob{testproblems::diagQuadratic(a, c)};
        CgDescentParameters p = plainParams();
        p.qrule = k.qrule;
        p.qrestart = k.qrestart;
        p.maxit = 12;
        EngineRun r = runN(prob, std::vector<float>(20, 0.0f), p, 0.0f);
        ASSERT_EQ(r.status, 2);
        ASSERT_EQ(prob.progressAt.size(), 12u);
        for (int it = 1; it <= 12; ++it) {
            // The first call of iteration it comes right after the previous
            // progress call (iteration 1: after the starting evaluation).
            const size_t first = it == 1 ? 1 : prob.progressAt[it - 2];
            const bool quadratic = k.firstQuadratic > 0 && it >= k.firstQuadratic;
            EXPECT_EQ(prob.order[first], quadratic ? 'g' : 'v') << "iteration " << it;
        }
    }
}

TEST(CgDescentEngine, StatusesReachableOnAQuadraticCost)
{
    // f = 1/2 sum a_i (x_i - c_i)^2 from 0: which ending each setting gives,
    // after how many iterations, and whether x is then the minimiser c.
    struct Case {
        const char* what;
        void (*tweak)(CgDescentParameters&);
        float tol;
        int status;
        int64_t iterations; // -1: not fixed
        bool atMinimum;
    };
    const Case cases[] = {
        {"tolerance met", [](CgDescentParameters&) {}, 1e-4f, 0, -1, true},
        {"tolerance 0: the search stalls at the minimum", [](CgDescentParameters&) {}, 0.0f, 7, -1, true},
        {"line-search iterations used up", [](CgDescentParameters& p) { p.nline = 0; }, 0.0f, 4, -1, true},
        {"negligible predicted decrease", [](CgDescentParameters& p) { p.feps = 1e30f; }, 0.0f, 1, 1, false},
        {"iteration limit", [](CgDescentParameters& p) { p.maxit = 3; }, 0.0f, 2, 4, false},
        {"no expansion allowed from a tiny step",
         [](CgDescentParameters& p) {
             p.ntries = 0;
             p.step = 1e-6f;
             p.UseQuadStep = 0;
         },
         0.0f, 3, 1, false},
        {"decay check", [](CgDescentParameters& p) {
             p.CheckDecay = 1;
             p.CheckDecayTol = -1e30f;
         },
         0.0f, 8, 1, false},
        {"slow-progress limit below 0", [](CgDescentParameters& p) { p.nslow = -21; }, 0.0f, 9, 1, false},
    };
    std::vector<double> a, c;
    for (int i = 0; i < 10; ++i) {
        a.push_back(1.0 + i);
        c.push_back(std::cos(0.5 + i));
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Problem prob{testproblems::diagQuadratic(a, c)};
        CgDescentParameters p = plainParams();
        k.tweak(p);
        testing::internal::CaptureStdout(); // the decay check's warning
        EngineRun r = runN(prob, std::vector<float>(10, 0.0f), p, k.tol);
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, k.status);
        if (k.iterations >= 0) {
            EXPECT_EQ(r.stats.nIterations, k.iterations);
        }
        double dist = 0.0;
        for (int i = 0; i < 10; ++i)
            dist = std::max(dist, std::fabs(r.x[i] - c[i]));
        if (k.atMinimum) {
            EXPECT_LT(dist, 1e-3);
        } else {
            EXPECT_GT(dist, 1e-3);
        }
        EXPECT_NEAR(r.stats.finalCost, prob.fn(r.x.data(), nullptr, 10), 1e-5);
    }
}
