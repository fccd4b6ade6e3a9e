// The three optimisers behind the common interface: options, start
// semantics, the per-iteration hook, console lines, and minimisation of
// standard functions against known or double-precision minimisers.
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/LBFGSOptimizer.h"
#include "reconstruction/NlCgOptimizer.h"

#include "StubCostItems.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

using stubs::FlatTerm;
using stubs::Image;
using testproblems::CostFn;

namespace
{
enum class Kind { CgDescent, LBFGS, NlCg };
const char* kindName(Kind k)
{
    // Names used in trace messages.
    return k == Kind::CgDescent ? "cgdescent" : (k == Kind::LBFGS ? "lbfgs" : "nlcg");
}

std::unique_ptr<Optimizer> makeOptimizer(Kind k)
{
    switch (k) {
    case Kind::CgDescent: return std::make_unique<CgDescentOptimizer>();
    case Kind::LBFGS: return std::make_unique<LBFGSOptimizer>();
    // The default branch builds the nonlinear CG optimiser.
    default: return std::make_unique<NlCgOptimizer>();
    }
}

// maxIters is read through each concrete type; the static cast relies on k matching the object
// makeOptimizer built.
int maxItersOf(Optimizer* o, Kind k)
{
    switch (k) {
    case Kind::CgDescent: return static_cast<CgDescentOptimizer*>(o)->maxIters();
    case Kind::LBFGS: return static_cast<LBFGSOptimizer*>(o)->maxIters();
    default: return static_cast<NlCgOptimizer*>(o)->maxIters();
    }
}

// One image, one flat test term, one cost function (quiet).
struct Problem
{
    Image x;
    FlatTerm* term;
    std::unique_ptr<CostFunction> cf;
    // Image of nx * ny * np complex samples. weights goes to the flat term; five hook calls cut a
    // ten-entry list to five.
    Problem(long nx, long ny, long np, CostFn fn, std::vector<float> weights = {1.0f})
        : x(nx, ny, np), term(new FlatTerm(std::move(fn), std::move(weights))), cf(new CostFunction(&x.view))
    {
        cf->setVerbose(false);
        cf->addElement(term);
    }
    ~Problem()
    {
        cf->deleteAll();
        testing::internal::CaptureStdout(); // the counters of the destructor
        cf.reset();
        testing::internal::GetCapturedStdout();
    }
    // Writes raw floats from the start of the image; a shorter vector leaves the rest as it was.
    void fill(const std::vector<float>& v)
    {
        for (size_t i = 0; i < v.size(); ++i)
            x.flat()[i] = v[i];
    }
};

// Observer that counts calls, copies the first nFloats floats of the iterate and then runs an
// optional extra action. With nFloats 0, last stays empty.
struct CountingCallback : OptiCallback
{
    int calls = 0;
    std::vector<float> last;
    long nFloats = 0;
    std::function<void(Data*)> onCall;
    void iterationDone(Data* x) override
    {
        calls++;
        // Complex samples are stored as real then imaginary float pairs, so float index 2j + 1 is
        // the imaginary part of sample j.
        const float* p = reinterpret_cast<const float*>(x->m_data);
        last.assign(p, p + nFloats);
        if (onCall)
            onCall(x);
    }
};

// Runs with captured console output (both streams).
float runQuiet(Optimizer& o, Data* x, Data* x0, Data* fourth = nullptr, std::string* out = nullptr,
               std::string* err = nullptr)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The third argument is always null; fourth is passed through as given.
    const float f = o.runOptimization(x, x0, nullptr, fourth);
    // Flushes buffered stdout before reading, as in a direct capture.
    std::fflush(stdout);
    const std::string so = testing::internal::GetCapturedStdout();
    const std::string se = testing::internal::GetCapturedStderr();
    if (out)
        *out = so;
    if (err)
        *err = se;
    return f;
}

const Kind kAll[] = {Kind::CgDescent, Kind::LBFGS, Kind::NlCg};
} // namespace

// maxIters parses like strtol: "7.9" gives 7, "  +12" gives 12, "-3" gives -3, while "abc" and ""
// give 0. The key absent gives the default: 50 for L-BFGS, 20 for the other two.
TEST(Optimizers, MaxItersParsedLikeStrtol)
{
    struct Case
    {
        const char* text; // null: key absent
        int expect;       // -100: the optimiser's default
    } cases[] = {{nullptr, -100}, {"7", 7}, {"abc", 0}, {"7.9", 7}, {"  +12", 12}, {"-3", -3}, {"", 0}};
    for (Kind k : kAll) {
        const int def = k == Kind::LBFGS ? 50 : 20;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kindName(k)) + " " + (c.text ? c.text : "(absent)"));
            Problem s(2, 1, 1, testproblems::diagQuadratic({1, 1, 1, 1}, {0, 0, 0, 0}));
            auto o = makeOptimizer(k);
            std::map<std::string, std::string> opts;
            if (c.text)
                opts["maxIters"] = c.text;
            o->init(s.cf.get(), opts);
            EXPECT_EQ(maxItersOf(o.get(), k), c.expect == -100 ? def : c.expect);
        }
        // init(cf) is init(cf, {}).
        Problem s(2, 1, 1, testproblems::diagQuadratic({1, 1, 1, 1}, {0, 0, 0, 0}));
        auto o = makeOptimizer(k);
        o->init(s.cf.get());
        EXPECT_EQ(maxItersOf(o.get(), k), def);
        // A fresh optimiser is not verbose.
        EXPECT_EQ(o->isVerbose(), 0);
    }
}

// With a null start, CG_DESCENT and L-BFGS begin at zero while nonlinear CG keeps the image's
// content (3). A separate start image is read but left unchanged.
TEST(Optimizers, StartPoint)
{
    // The first evaluation point tells where a run started.
    struct Case
    {
        Kind kind;
        int x0; // 0 null, 1 x itself, 2 another image
        float expect;
    } cases[] = {
        {Kind::CgDescent, 0, 0.0f}, {Kind::CgDescent, 1, 3.0f}, {Kind::CgDescent, 2, 5.0f},
        {Kind::LBFGS, 0, 0.0f},     {Kind::LBFGS, 1, 3.0f},     {Kind::LBFGS, 2, 5.0f},
        {Kind::NlCg, 0, 3.0f},      {Kind::NlCg, 1, 3.0f},      {Kind::NlCg, 2, 5.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + " x0 kind " + std::to_string(c.x0));
        Problem s(2, 2, 2, testproblems::diagQuadratic(std::vector<double>(16, 1.0), std::vector<double>(16, 1.0)));
        s.fill(std::vector<float>(16, 3.0f));
        // Fills every sample with 5 + 5i, so each of the 16 floats is 5.
        Image other(2, 2, 2, {5.0f, 5.0f});
        auto o = makeOptimizer(c.kind);
        o->init(s.cf.get(), {{"maxIters", "2"}});
        Data* x0 = c.x0 == 0 ? nullptr : (c.x0 == 1 ? &s.x.view : &other.view);
        runQuiet(*o, &s.x.view, x0);
        ASSERT_FALSE(s.term->points.empty());
        for (float v : s.term->points[0])
            EXPECT_EQ(v, c.expect);
        for (auto v : other.buf)
            EXPECT_EQ(v, std::complex<float>(5.0f, 5.0f));
    }
}

// The image holds 4 complex samples (8 floats), the start only 2. The start's 2 samples are
// copied, the image keeps its 3s in the rest, and a warning is printed.
TEST(Optimizers, ShorterStartIsNotOverread)
{
    for (Kind k : kAll) {
        SCOPED_TRACE(kindName(k));
        Problem s(4, 1, 1, testproblems::diagQuadratic(std::vector<double>(8, 1.0), std::vector<double>(8, 0.0)));
        s.fill(std::vector<float>(8, 3.0f));
        Image small(2, 1, 1, {5.0f, 5.0f});
        auto o = makeOptimizer(k);
        o->init(s.cf.get(), {{"maxIters", "1"}});
        std::string err;
        runQuiet(*o, &s.x.view, &small.view, nullptr, nullptr, &err);
        EXPECT_NE(err.find("Optimizer::setStart: the start holds 2 samples, the image 4\n"), std::string::npos) << err;
        ASSERT_FALSE(s.term->points.empty());
        EXPECT_EQ(s.term->points[0], (std::vector<float>{5, 5, 5, 5, 3, 3, 3, 3}));
    }
}

TEST(Optimizers, HookOncePerIterationAndSchedules)
{
    // Rosenbrock over 4 floats, 5 iterations: not solved, so every
    // optimiser completes all of them.
    for (Kind k : kAll) {
        for (int verbose : {0, 2}) {
            SCOPED_TRACE(std::string(kindName(k)) + " verbose " + std::to_string(verbose));
            // Ten schedule weights; for CG_DESCENT and L-BFGS the five hook calls leave five.
            Problem s(2, 1, 1, testproblems::rosenbrock, std::vector<float>(10, 1.0f));
            s.fill({-1.2f, 1.0f, -1.2f, 1.0f});
            auto o = makeOptimizer(k);
            CountingCallback cb1, cb2;
            cb1.nFloats = cb2.nFloats = 4;
            // Records the order of the two observers within one iteration, to check they run in
            // registration order.
            int order = 0, firstAt = -1, secondAt = -1;
            cb1.onCall = [&](Data*) { firstAt = order++; };
            cb2.onCall = [&](Data*) { secondAt = order++; };
            o->setVerbose(verbose);
            o->addCallback(&cb1);
            o->addCallback(&cb2);
            o->init(s.cf.get(), {{"maxIters", "5"}});
            std::string out, err;
            runQuiet(*o, &s.x.view, &s.x.view, nullptr, &out, &err);
            if (k == Kind::NlCg) {
                // Observers only when verbose, never after the last
                // iteration; the schedules never advance.
                EXPECT_EQ(cb1.calls, verbose ? 4 : 0);
                EXPECT_EQ(s.term->nIterationDone, 0);
                EXPECT_EQ(s.term->getWeights().size(), 10u);
            } else {
                EXPECT_EQ(cb1.calls, 5);
                EXPECT_EQ(cb2.calls, 5);
                EXPECT_EQ(s.term->nIterationDone, 5);
                EXPECT_EQ(s.term->getWeights().size(), 5u);
                // The observers saw the final iterate last.
                for (int i = 0; i < 4; ++i)
                    EXPECT_EQ(cb1.last[i], s.x.flat()[i]) << i;
            }
            if (cb1.calls > 0) {
                EXPECT_LT(firstAt, secondAt);
            }
            if (k == Kind::CgDescent) {
                // Verbose iteration lines, then the run's line.
                size_t lines = 0;
                for (size_t p = out.find("Iteration "); p != std::string::npos; p = out.find("Iteration ", p + 1))
                    lines++;
                EXPECT_EQ(lines, verbose ? 5u : 0u);
                // CG_DESCENT reports 6 iterations and stops with code 2 after the 5 limited ones,
                // yet prints only 5 iteration lines and runs the hook 5 times.
                EXPECT_NE(out.find("Thread (0) finished with code 2 after 6 iterations.\n"), std::string::npos)
                    << out;
                EXPECT_EQ(static_cast<CgDescentOptimizer*>(o.get())->stats().nIterations, 6);
            }
            if (k == Kind::LBFGS) {
                EXPECT_EQ(static_cast<LBFGSOptimizer*>(o.get())->completedIterations(), 5);
                // The double space comes from the empty description of the fourth argument, which
                // is null here.
                EXPECT_NE(err.find("(0) L-BFGS optimization  terminated with status code = -997\n"
                                   "(max. iterations reached)\n"),
                          std::string::npos)
                    << err;
                EXPECT_EQ(out.find("Iteration 1:\n") != std::string::npos, verbose != 0) << out;
            }
            if (k == Kind::NlCg) {
                EXPECT_EQ(out.find("Loop 0 start\n") != std::string::npos, verbose != 0);
                EXPECT_EQ(err.find("Iteration 1: fx=") != std::string::npos, verbose != 0) << err;
                EXPECT_EQ(err.find("Iteration 5:"), std::string::npos);
            }
        }
    }
}

TEST(Optimizers, RepeatedRunsStartAfresh)
{
    // Nonlinear CG is left out. The same start must give the same cost and point twice, and the
    // observer runs 3 + 3 = 6 times.
    for (Kind k : {Kind::CgDescent, Kind::LBFGS}) {
        SCOPED_TRACE(kindName(k));
        Problem s(2, 1, 1, testproblems::rosenbrock);
        auto o = makeOptimizer(k);
        CountingCallback cb;
        cb.nFloats = 4;
        o->addCallback(&cb);
        o->init(s.cf.get(), {{"maxIters", "3"}});
        Image start(2, 1, 1);
        for (int i = 0; i < 4; ++i)
            start.flat()[i] = i % 2 == 0 ? -1.2f : 1.0f;
        const float f1 = runQuiet(*o, &s.x.view, &start.view);
        const std::vector<float> x1(s.x.flat(), s.x.flat() + 4);
        const float f2 = runQuiet(*o, &s.x.view, &start.view);
        EXPECT_EQ(f1, f2);
        EXPECT_EQ(x1, std::vector<float>(s.x.flat(), s.x.flat() + 4));
        EXPECT_EQ(cb.calls, 6);
    }
}

TEST(Optimizers, StandardFunctionsReachTheirMinimisers)
{
    testproblems::ComplexLeastSquares ls(24, 8, 11);
    const Eigen::VectorXcd z = ls.solve();
    std::vector<float> lsMin;
    // The double-precision minimiser, split into interleaved real and imaginary floats to match
    // the image layout.
    for (int j = 0; j < 8; ++j) {
        lsMin.push_back((float)z(j).real());
        lsMin.push_back((float)z(j).imag());
    }
    // L-BFGS's line search compares cost values, which the float cost
    // resolves to about FLT_EPSILON |f*|: near the minimiser it stops (with
    // a rounding-error status) once 1/2 lambda_min |x - x*|^2 drops below
    // that, i.e. at |x - x*| ~ sqrt(2 FLT_EPSILON |f*| / lambda_min).
    const double lambdaMin = 2.0 * Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>(ls.A.adjoint() * ls.A)
                                       .eigenvalues()
                                       .minCoeff();
    // The cost is floored at 1 so a near-zero minimum cost does not make the tolerance vanish.
    const float lsTolLbfgs = (float)(std::sqrt(2.0 * FLT_EPSILON * std::max(1.0, ls.minCost()) / lambdaMin));
    std::vector<double> a(8), c(8);
    for (int i = 0; i < 8; ++i) {
        // Weights 1 to 8 and centres -1, -0.75, ..., 0.75: one weight per float of the 4 complex
        // samples.
        a[i] = 1.0 + i;
        c[i] = 0.25 * i - 1.0;
    }
    struct Case
    {
        const char* name;
        CostFn fn;
        long samples;
        std::vector<float> start;
        std::vector<float> xmin;
        double fmin;
        float xtol;
    };
    const Case cases[] = {
        {"quadratic", testproblems::diagQuadratic(a, c), 4, std::vector<float>(8, 0.0f),
         std::vector<float>(c.begin(), c.end()), 0.0, 1e-4f},
        {"rosenbrock", testproblems::rosenbrock, 2, {-1.2f, 1.0f, -1.2f, 1.0f}, {1, 1, 1, 1}, 0.0, 3e-3f},
        {"complex least squares", [&ls](const float* x, float* g, long n) { return ls(x, g, n); }, 8,
         std::vector<float>(16, 0.0f), lsMin, ls.minCost(), 2e-4f},
    };
    for (Kind k : {Kind::CgDescent, Kind::LBFGS}) {
        for (const auto& cs : cases) {
            SCOPED_TRACE(std::string(kindName(k)) + " " + cs.name);
            Problem s(cs.samples, 1, 1, cs.fn);
            s.fill(cs.start);
            auto o = makeOptimizer(k);
            o->init(s.cf.get(), {{"maxIters", "500"}});
            const float f = runQuiet(*o, &s.x.view, &s.x.view);
            // Only L-BFGS on the least-squares case, the only case with 8 samples, gets the looser
            // rounding-limited tolerance.
            const bool lbfgsLs = k == Kind::LBFGS && cs.samples == 8;
            const float xtol = lbfgsLs ? std::max(cs.xtol, lsTolLbfgs) : cs.xtol;
            for (size_t i = 0; i < cs.xmin.size(); ++i)
                EXPECT_NEAR(s.x.flat()[i], cs.xmin[i], xtol) << i;
            // The cost tolerance scales with the known minimum cost.
            EXPECT_NEAR(f, cs.fmin, 1e-5 * (1 + cs.fmin));
        }
    }
}

TEST(Optimizers, NlCgDecreasesMonotonically)
{
    testproblems::ComplexLeastSquares ls(24, 8, 11);
    struct Case
    {
        const char* name;
        CostFn fn;
        long samples;
        std::vector<float> start;
    };
    const Case cases[] = {
        {"quadratic", testproblems::diagQuadratic({1, 2, 3, 4, 5, 6, 7, 8}, {1, -1, 2, -2, 0.5, 0, 3, 1}), 4,
         std::vector<float>(8, 0.0f)},
        {"rosenbrock", testproblems::rosenbrock, 2, {-1.2f, 1.0f, -1.2f, 1.0f}},
        {"complex least squares", [&ls](const float* x, float* g, long n) { return ls(x, g, n); }, 8,
         std::vector<float>(16, 0.0f)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Problem s(cs.samples, 1, 1, cs.fn);
        s.fill(cs.start);
        NlCgOptimizer o;
        o.setVerbose(2); // observers run only when verbose
        // The first entry is the start cost. The observer adds one per iteration except the last,
        // so 40 iterations give 40 entries in all.
        std::vector<double> costs = {cs.fn(s.x.flat(), nullptr, 2 * cs.samples)};
        CountingCallback cb;
        cb.onCall = [&](Data* x) {
            costs.push_back(cs.fn(reinterpret_cast<const float*>(x->m_data), nullptr, 2 * cs.samples));
        };
        o.addCallback(&cb);
        o.init(s.cf.get(), {{"maxIters", "40"}});
        const float f = runQuiet(o, &s.x.view, nullptr);
        ASSERT_EQ(costs.size(), 40u);
        for (size_t i = 1; i < costs.size(); ++i)
            EXPECT_LE(costs[i], costs[i - 1]) << i;
        // The returned cost, after the final unobserved iteration, may not exceed the last
        // observed one.
        EXPECT_LE(f, costs.back());
    }
}

TEST(Optimizers, NlCgConvergesOnAWellConditionedComplexQuadratic)
{
    // f = 1/2 sum a_i (x_i - c_i)^2 over 8 complex samples, condition 2:
    // 40 iterations bring every component within 1e-4.
    std::vector<double> a(16), c(16);
    for (int i = 0; i < 16; ++i) {
        // Weights run from 1 to 2 within each group of 8, which gives condition 2; the centres are
        // sin(1 + i).
        a[i] = 1.0 + (i % 8) / 7.0;
        c[i] = std::sin(1.0 + i);
    }
    Problem s(4, 2, 1, testproblems::diagQuadratic(a, c));
    NlCgOptimizer o;
    o.init(s.cf.get(), {{"maxIters", "40"}});
    runQuiet(o, &s.x.view, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(s.x.flat()[i], c[i], 1e-4) << i;
}

TEST(Optimizers, NlCgStepAdaptation)
{
    // Linear cost sum x: every first trial is accepted, the initial step
    // grows by 1/0.6 and d_j = -(j+1) (Fletcher-Reeves with b = 1), so
    // x_{j+1} - x_j = -(j+1) / 0.6^j.
    {
        Problem s(1, 1, 1, [](const float* x, float* g, long n) {
            double f = 0;
            for (long i = 0; i < n; ++i) {
                f += x[i];
                if (g)
                    g[i] = 1.0f;
            }
            return f;
        });
        NlCgOptimizer o;
        o.setVerbose(2);
        std::vector<float> xs = {0.0f};
        CountingCallback cb;
        // Records the real part of sample 0 after each observed iteration; with 5 iterations that
        // is 4 entries after the starting 0.
        cb.onCall = [&](Data* x) { xs.push_back(x->m_data[0].real()); };
        o.addCallback(&cb);
        o.init(s.cf.get(), {{"maxIters", "5"}});
        runQuiet(o, &s.x.view, nullptr);
        ASSERT_EQ(xs.size(), 5u);
        double t0 = 1.0;
        for (int j = 0; j < 4; ++j) {
            // The tolerance grows with the expected step, for example -2 / 0.6 = -3.33 for j = 1.
            EXPECT_NEAR(xs[j + 1] - xs[j], -(j + 1) * t0, 1e-4 * (j + 1) * t0) << j;
            t0 /= 0.6;
        }
    }
    // f = 5 x^2 from x = 1: steps 1, 0.6, 0.36, 0.216 fail the Armijo test,
    // 0.6^4 passes; the next search starts from 0.6.
    {
        // Weight 10 gives 5 x^2 per float; at x = 1 the gradient is 10 and d0 = -10, so step 0.6^4
        // = 0.1296 lands at 1 - 1.296 = -0.296.
        Problem s(1, 1, 1, testproblems::diagQuadratic({10.0, 10.0}, {0.0, 0.0}));
        s.fill({1.0f, 1.0f});
        NlCgOptimizer o;
        o.setVerbose(2);
        std::vector<float> xs;
        CountingCallback cb;
        cb.onCall = [&](Data* x) { xs.push_back(x->m_data[0].real()); };
        o.addCallback(&cb);
        o.init(s.cf.get(), {{"maxIters", "2"}});
        std::string err;
        runQuiet(o, &s.x.view, nullptr, nullptr, nullptr, &err);
        ASSERT_EQ(xs.size(), 1u);
        EXPECT_NEAR(xs[0], 1.0 - 0.1296 * 10.0, 1e-5);
        EXPECT_NE(err.find("stepsize=0.1296"), std::string::npos) << err;
        // Evaluations: start (FG), five trials (F), gradient at x1 (G), then
        // the second search's first trial at t0 = 0.6 along
        // d1 = b d0 - g1 = 0.087616 * (-10) + 2.96.
        ASSERT_GE(s.term->points.size(), 8u);
        // The Fletcher-Reeves ratio is |g1|^2 / |g0|^2 = 2.96^2 / 10^2 = 0.087616, so d1 =
        // -0.87616 + 2.96 = 2.08384, and the trial is -0.296 + 0.6 * 2.08384.
        EXPECT_NEAR(s.term->points[7][0], -0.296 + 0.6 * 2.08384, 1e-5);
    }
}

TEST(Optimizers, NlCgLineSearchFailureLeavesX)
{
    // The gradient points uphill: f = sum x from x = 0 rises along every
    // trial step t > 0 (4t against the bound -0.04t), so all 50 fail.
    Problem s(2, 1, 1, [](const float* x, float* g, long n) {
        double f = 0;
        for (long i = 0; i < n; ++i) {
            f += x[i];
            if (g)
                g[i] = -1.0f;
        }
        return f;
    });
    NlCgOptimizer o;
    o.init(s.cf.get());
    std::string err;
    const float f = runQuiet(o, &s.x.view, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(err, "NlCgOptimizer: Line search failed.\n");
    // On failure the image stays at the zero start and the returned cost is the start cost.
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(std::vector<float>(s.x.flat(), s.x.flat() + 4), (std::vector<float>{0, 0, 0, 0}));
    // 51 cost-only evaluations and a single evaluation with gradient.
    EXPECT_EQ(s.term->nF, 51);
    EXPECT_EQ(s.term->nG + s.term->nFG, 1);
}
