// The library bridge of the L-BFGS optimiser and the failure paths of the
// CG_DESCENT adapter.
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/LBFGSOptimizer.h"

#include "StubCostItems.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <lbfgs.h>

#include <cmath>
#include <memory>
#include <string>

using stubs::FlatTerm;
using stubs::Image;

namespace
{
// Captures both streams between start and stop. stop flushes stdout first, so buffered printf
// output reaches the captured text.
struct Quiet
{
    std::string out, err;
    void start()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void stop()
    {
        std::fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
};

// One complex image of nx samples (2 nx floats), one flat cost term and a quiet cost function over
// the image.
struct Problem
{
    Image x;
    // Owned by the cost function and deleted by deleteAll; kept so tests can read its counters and
    // evaluation points.
    FlatTerm* term;
    std::unique_ptr<CostFunction> cf;
    Problem(long nx, testproblems::CostFn fn) : x(nx, 1, 1), term(new FlatTerm(std::move(fn))), cf(new CostFunction(&x.view))
    {
        cf->setVerbose(false);
        cf->addElement(term);
    }
    // Frees the term before the cost function itself. The cost function's destructor prints, so
    // its stdout is captured and discarded.
    ~Problem()
    {
        cf->deleteAll();
        testing::internal::CaptureStdout();
        cf.reset();
        testing::internal::GetCapturedStdout();
    }
};

// Minimum 0 at x_i = i. From all zeros, f = 0 + 2 + 12 + 36 + 80 + 150 = 280, and the gradient is
// 2 (i + 1) (x_i - i).
lbfgsfloatval_t probeEvaluate(void*, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, const int n,
                              const lbfgsfloatval_t)
{
    // sum (i + 1) (x_i - i)^2
    lbfgsfloatval_t f = 0;
    for (int i = 0; i < n; ++i) {
        const double r = x[i] - i;
        f += (i + 1) * r * r;
        g[i] = 2.0 * (i + 1) * r;
    }
    return f;
}
} // namespace

TEST(LBFGSBridge, ProbeOfTheInstalledLibrary)
{
    // The library's floating type as this build sees it, its defaults and
    // one small minimisation through its public entry point.
    ASSERT_EQ(sizeof(lbfgsfloatval_t), sizeof(double));
    // Pins the defaults of the installed library; the bridge's overrides in the next test are
    // checked against them.
    lbfgs_parameter_t p;
    lbfgs_parameter_init(&p);
    EXPECT_EQ(p.m, 6);
    EXPECT_EQ(p.epsilon, 1e-5);
    EXPECT_EQ(p.max_iterations, 0);
    EXPECT_EQ(p.linesearch, LBFGS_LINESEARCH_DEFAULT);
    EXPECT_EQ(LBFGS_LINESEARCH_DEFAULT, 0);
    EXPECT_EQ(LBFGS_LINESEARCH_BACKTRACKING_ARMIJO, 1);
    EXPECT_EQ(LBFGS_LINESEARCH_BACKTRACKING_WOLFE, 2);
    EXPECT_EQ(p.max_linesearch, 40);
    EXPECT_EQ(p.ftol, 1e-4);
    EXPECT_EQ(p.gtol, 0.9);
    EXPECT_EQ(p.min_step, 1e-20);
    EXPECT_EQ(p.max_step, 1e20);

    const int n = 6;
    lbfgsfloatval_t* x = lbfgs_malloc(n);
    ASSERT_NE(x, nullptr);
    for (int i = 0; i < n; ++i)
        x[i] = 0.0;
    lbfgsfloatval_t fx = -1;
    // Status 0 is success; no progress callback or instance pointer is passed.
    const int st = lbfgs(n, x, &fx, probeEvaluate, nullptr, nullptr, &p);
    EXPECT_EQ(st, 0);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(x[i], i, 1e-4);
    EXPECT_NEAR(fx, 0.0, 1e-8);
    lbfgs_free(x);
}

// Only the exact lowercase names "bt_armijo" and "bt_wolfe" select methods 1 and 2. Absent,
// unknown, uppercase or empty values keep method 0. The bridge always sets 15 line-search steps,
// ftol 0.01 and gtol 0.99, while m and epsilon keep the library defaults.
TEST(LBFGSBridge, LineSearchOptionMapping)
{
    struct Case
    {
        const char* value; // null: absent
        int method;
    } cases[] = {{nullptr, 0}, {"bt_armijo", 1}, {"bt_wolfe", 2}, {"BT_ARMIJO", 0}, {"morethuente", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        Problem s(2, testproblems::rosenbrock);
        LBFGSOptimizer o;
        std::map<std::string, std::string> opts = {{"maxIters", "9"}};
        if (c.value)
            opts["linesearch"] = c.value;
        o.init(s.cf.get(), opts);
        EXPECT_EQ(o.parameters().linesearch, c.method);
        EXPECT_EQ(o.parameters().max_linesearch, 15);
        EXPECT_EQ(o.parameters().ftol, 0.01);
        EXPECT_EQ(o.parameters().gtol, 0.99);
        EXPECT_EQ(o.parameters().max_iterations, 9);
        EXPECT_EQ(o.parameters().m, 6);
        EXPECT_EQ(o.parameters().epsilon, 1e-5);
    }
    // The Wolfe searches reach the Rosenbrock minimiser. (Backtracking with
    // the Armijo test alone does not keep the curvature pairs positive, and
    // the library may stop early with it; it is only required to descend.)
    {
        // One complex sample gives two floats, the classic Rosenbrock start (-1.2, 1), where the
        // cost is 4.84 + 19.36 = 24.2.
        Problem s(1, testproblems::rosenbrock);
        s.x.flat()[0] = -1.2f;
        s.x.flat()[1] = 1.0f;
        LBFGSOptimizer o;
        o.init(s.cf.get(), {{"maxIters", "200"}, {"linesearch", "bt_armijo"}});
        Quiet q;
        q.start();
        const float f = o.runOptimization(&s.x.view, &s.x.view, nullptr, nullptr);
        q.stop();
        // Armijo backtracking only has to halve the starting cost, to below 12.1.
        EXPECT_LT(f, 24.2f * 0.5f);
        // The returned cost must equal the cost recomputed in the final image.
        EXPECT_EQ(f, (float)testproblems::rosenbrock(s.x.flat(), nullptr, 2));
    }
    for (const char* ls : {"bt_wolfe", "default"}) {
        SCOPED_TRACE(ls);
        Problem s(1, testproblems::rosenbrock);
        s.x.flat()[0] = -1.2f;
        s.x.flat()[1] = 1.0f;
        LBFGSOptimizer o;
        o.init(s.cf.get(), {{"maxIters", "200"}, {"linesearch", ls}});
        Quiet q;
        q.start();
        o.runOptimization(&s.x.view, &s.x.view, nullptr, nullptr);
        q.stop();
        // On failure the captured stderr shows the termination status.
        EXPECT_NEAR(s.x.flat()[0], 1.0f, 3e-3) << q.err;
        EXPECT_NEAR(s.x.flat()[1], 1.0f, 6e-3) << q.err;
    }
}

TEST(LBFGSBridge, StatusTexts)
{
    struct Case
    {
        int status;
        const char* text;
    } cases[] = {
        {0, "(converged)"},
        {1, "Stop - converged :-)"},
        {2, "(already minimized)"},
        {-1022, "(Out of memory)"},
        {-1001, "(A rounding error occured / line search not successful.)"},
        {-1000, "(The line-search step became smaller than lbfgs_parameter_t::min_step.)"},
        {-998, "(line search failed)"},
        {-997, "(max. iterations reached)"},
        {-995, "(A logic error (negative line-search step) occurred)"},
        {-994, "(search direction increases gradient)"},
        {-1024, nullptr},
        {-999, nullptr},
        {3, nullptr},
    };
    // Codes without a text, -1024, -999 and 3 in the table, give a null pointer rather than a
    // fallback string.
    for (const auto& c : cases) {
        const char* t = LBFGSOptimizer::statusText(c.status);
        if (c.text == nullptr)
            EXPECT_EQ(t, nullptr) << c.status;
        else
            EXPECT_STREQ(t, c.text) << c.status;
    }
    // The library's codes for the listed texts.
    EXPECT_EQ(LBFGSERR_OUTOFMEMORY, -1022);
    EXPECT_EQ(LBFGSERR_ROUNDING_ERROR, -1001);
    EXPECT_EQ(LBFGSERR_MINIMUMSTEP, -1000);
    EXPECT_EQ(LBFGSERR_MAXIMUMLINESEARCH, -998);
    EXPECT_EQ(LBFGSERR_MAXIMUMITERATION, -997);
    EXPECT_EQ(LBFGSERR_INVALIDPARAMETERS, -995);
    EXPECT_EQ(LBFGSERR_INCREASEGRADIENT, -994);
    EXPECT_EQ(LBFGS_ALREADY_MINIMIZED, 2);

    // A start at the minimum: status 2 and its text, after the named run.
    Problem s(2, testproblems::diagQuadratic({1, 1, 1, 1}, {0, 0, 0, 0}));
    LBFGSOptimizer o;
    o.init(s.cf.get());
    Image k(1, 1, 1);
    // The fourth argument's description appears in the termination line between "optimization" and
    // "terminated".
    k.view.setDescription("slice7");
    Quiet q;
    q.start();
    o.runOptimization(&s.x.view, nullptr, nullptr, &k.view);
    q.stop();
    EXPECT_EQ(q.err, "(0) L-BFGS optimization slice7 terminated with status code = 2\n(already minimized)\n");
}

// progress_LBFGS is called directly with the optimiser as instance. From the table it aborts
// (returns 1) only when the step is below 1e-5 and the iteration count is at least 5: step 1e-5 at
// k = 5 and step 5e-6 at k = 4 continue.
TEST(LBFGSBridge, AbortRuleOnCollapsingSteps)
{
    Problem s(2, testproblems::rosenbrock);
    LBFGSOptimizer o;
    o.init(s.cf.get());
    float x[4] = {1, 2, 3, 4};
    struct Case
    {
        float step;
        int k;
        int expect;
    } cases[] = {{5e-6f, 5, 1}, {5e-6f, 4, 0}, {1e-5f, 5, 0}, {9.99e-6f, 6, 1}, {0.5f, 50, 0}};
    int hooks = 0;
    for (const auto& c : cases) {
        Quiet q;
        q.start();
        // The fx, xnorm, gnorm, step, n, k and ls arguments are the values printed in the abort
        // message.
        const int r = progress_LBFGS(&o, x, x, 2.5f, 3.0f, 0.125f, c.step, 4, c.k, 1);
        q.stop();
        hooks++;
        EXPECT_EQ(r, c.expect) << c.step << " " << c.k;
        if (c.expect) {
            EXPECT_EQ(q.err, "LBFGSOptimizer: step size too small - aborting after iteration #" + std::to_string(c.k) +
                                 "\nIteration fx = 2.5, xnorm = 3, gnorm = 0.125, step=" +
                                 (c.step == 5e-6f ? std::string("5e-06") : std::string("9.99e-06")) + "\n");
        } else {
            EXPECT_EQ(q.err, "");
        }
        // The hook ran whatever the answer.
        EXPECT_EQ(s.term->nIterationDone, hooks);
        // The term's hook and the iteration counter advance on every call, aborting or not, so
        // both equal the number of calls made.
        EXPECT_EQ(o.completedIterations(), hooks);
    }
}

TEST(LBFGSBridge, FinalPointAlwaysCopiedBack)
{
    // A gradient with the wrong sign: the library's line search fails and it
    // returns its last good point, the start; the image must hold that point
    // and not the last trial the bridge narrowed into it.
    Problem s(2, [](const float* x, float* g, long n) {
        // The cost is 1/2 sum x^2 but the gradient is -x. From (1, 2, 3, 4) the cost is (1 + 4 + 9
        // + 16) / 2 = 15, the value expected back.
        double f = 0;
        for (long i = 0; i < n; ++i) {
            f += 0.5 * (double)x[i] * x[i];
            if (g)
                g[i] = -x[i];
        }
        return f;
    });
    for (int i = 0; i < 4; ++i)
        s.x.flat()[i] = 1.0f + i;
    LBFGSOptimizer o;
    o.init(s.cf.get());
    Quiet q;
    q.start();
    const float f = o.runOptimization(&s.x.view, &s.x.view, nullptr, nullptr);
    q.stop();
    EXPECT_EQ(q.err.find("status code = 0\n"), std::string::npos) << q.err;
    // At least one trial after the start, at a different point, shows the line search moved before
    // it failed.
    ASSERT_GE(s.term->points.size(), 2u);
    EXPECT_NE(s.term->points.back(), s.term->points.front()); // trials moved away
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.x.flat()[i], 1.0f + i) << i;
    EXPECT_EQ(f, 15.0f);
}

TEST(CgDescentAdapter, Code11OnTheFirstRunReportsADefinedCost)
{
    // Every cost is NaN with a zero gradient; the adapter must report and return 0 instead of NaN.
    Problem s(2, [](const float*, float* g, long n) {
        if (g)
            for (long i = 0; i < n; ++i)
                g[i] = 0.0f;
        return std::nan("");
    });
    CgDescentOptimizer o;
    o.init(s.cf.get());
    Quiet q;
    q.start();
    const float f = o.runOptimization(&s.x.view, nullptr, nullptr, nullptr);
    q.stop();
    EXPECT_EQ(f, 0.0f);
    EXPECT_NE(q.out.find("Thread (0) finished with code 11 after 0 iterations.\n"), std::string::npos) << q.out;
    EXPECT_EQ(q.err, "Thread (0) Code 11 function value: 0\n");
}

namespace
{
// Allocation hook that always fails, installed through MallocProxy for one run.
void* failingAlloc(unsigned long) { return nullptr; }
} // namespace

TEST(CgDescentAdapter, WorkAllocationFailureFallsBackToTheEngine)
{
    Problem s(2, testproblems::diagQuadratic({1, 2, 3, 4}, {1, -1, 0.5, 2}));
    CgDescentOptimizer o;
    o.init(s.cf.get(), {{"maxIters", "50"}});
    Quiet q;
    // The cost function's workspace exists already; only the adapter's work
    // allocation fails.
    MallocProxy::AllocFunction previous = MallocProxy::setAllocFunction(failingAlloc);
    q.start();
    o.runOptimization(&s.x.view, nullptr, nullptr, nullptr);
    q.stop();
    MallocProxy::setAllocFunction(previous);
    EXPECT_NE(q.err.find("CgDescentOptimizer::runOptimization: cannot allocate"), std::string::npos) << q.err;
    // Despite the failed allocation the engine still runs and converges to the centres (1, -1,
    // 0.5, 2).
    EXPECT_NE(q.out.find("finished with code 0"), std::string::npos) << q.out;
    const float expect[4] = {1, -1, 0.5f, 2};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(s.x.flat()[i], expect[i], 1e-5) << i;
}

TEST(CgDescentAdapter, EngineConfiguration)
{
    Problem s(2, testproblems::rosenbrock);
    CgDescentOptimizer o;
    // "abc" parses to 0 iterations. The static memory value 0 leaves limited-memory mode off.
    o.init(s.cf.get(), {{"maxIters", "abc"}});
    EXPECT_EQ(CgDescentOptimizer::memory, 0);
    EXPECT_EQ(o.parameters().memory, 0);
    EXPECT_EQ(o.parameters().LimitedMemory, 0);
    EXPECT_EQ(o.maxIters(), 0);
    // Limit 0: code 2 right after the first evaluation, one iteration
    // reported, x keeps its start.
    for (int i = 0; i < 4; ++i)
        s.x.flat()[i] = 0.5f;
    Quiet q;
    q.start();
    o.runOptimization(&s.x.view, &s.x.view, nullptr, nullptr);
    q.stop();
    EXPECT_NE(q.out.find("Thread (0) finished with code 2 after 1 iterations.\n"), std::string::npos) << q.out;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.x.flat()[i], 0.5f);
    EXPECT_EQ(o.parameters().maxit, 0);
    EXPECT_EQ(o.getData(), &s.x.view);
}
