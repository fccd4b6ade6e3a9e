// Vector kernels, parameter record and its printout of the CG_DESCENT engine.
#include "reconstruction/cg_descent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Fixed seeds make every call reproducible, so a failure at some length repeats exactly with the
// same data.
std::vector<float> randomVec(long n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (auto& e : v)
        e = u(gen);
    return v;
}

std::string captureStdout(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    // Flushing the C stdio buffer ensures that text printed with printf has reached the captured
    // stream before it is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(CgDescentKernels, DotAddsBlocksOfFiveBeforeTheRunningTotal)
{
    // 1e8 + (2+2+2+2+2): the block sum 10 survives (1e8 + 10 rounds to
    // 100000008) while adding the 2s one by one to 1e8 loses every one.
    std::vector<float> x = {1e8f, 2, 2, 2, 2, 2};
    std::vector<float> y(6, 1.0f);
    EXPECT_EQ(cg_dot(x.data(), y.data(), 6), 100000008.0f);
    // Reference loop: floats near 1e8 are spaced 8 apart, so each added 2 is below half a spacing
    // and rounds away.
    float plain = 0.0f;
    for (int i = 0; i < 6; ++i)
        plain += x[i] * y[i];
    EXPECT_EQ(plain, 100000000.0f);

    // Length 7: two single products first, then one block of five.
    std::vector<float> x7 = {1e8f, 0.0f, 2, 2, 2, 2, 2};
    std::vector<float> y7(7, 1.0f);
    // The test expects cg_dot0 to give the same grouped result on this input.
    EXPECT_EQ(cg_dot(x7.data(), y7.data(), 7), 100000008.0f);
    EXPECT_EQ(cg_dot0(x7.data(), y7.data(), 7), 100000008.0f);
}

TEST(CgDescentKernels, UpdateKernelsMatchDoubleReferences)
{
    // Length 1 and 4 fall below one block of five, 5 is exactly one block, and 13 is two blocks
    // plus a remainder of 3.
    for (long n : {1L, 4L, 5L, 13L}) {
        SCOPED_TRACE(n);
        const auto a = randomVec(n, 1 + (unsigned)n), b = randomVec(n, 100 + (unsigned)n);
        const float alpha = 0.37f;
        // The double references are a·b, y = b - a, |y|^2, b·y, |b|^2 and max|b|.
        double dot = 0, ykyk = 0, ykgk = 0, bb = 0, inf = 0;
        for (long i = 0; i < n; ++i) {
            dot += (double)a[i] * b[i];
            const double y = (double)b[i] - a[i];
            ykyk += y * y;
            ykgk += (double)b[i] * y;
            bb += (double)b[i] * b[i];
            inf = std::max(inf, std::fabs((double)b[i]));
        }
        // The tolerance is relative, with 1 + |dot| giving an absolute floor for sums near zero.
        EXPECT_NEAR(cg_dot(a.data(), b.data(), n), dot, 1e-5 * (1 + std::fabs(dot)));

        std::vector<float> xn(n);
        cg_step(xn.data(), a.data(), b.data(), alpha, n);
        for (long i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ(xn[i], a[i] + alpha * b[i]);
        // With alpha = -1 the product is exact and a - b is one rounding, so exact equality is
        // required here, unlike the 4-ulp FLOAT_EQ above.
        cg_step(xn.data(), a.data(), b.data(), -1.0f, n);
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(xn[i], a[i] - b[i]);

        std::vector<float> gold = a, d(n, 0.0f);
        float s1 = 0, s2 = 0;
        // gold is the old gradient a and b is the new one. The call returns max|b|, puts |b-a|^2
        // in s1 and b·(b-a) in s2, and copies b into gold.
        const float gmax = cg_update_ykyk(gold.data(), b.data(), &s1, &s2, n);
        EXPECT_NEAR(s1, ykyk, 1e-5 * (1 + ykyk));
        EXPECT_NEAR(s2, ykgk, 1e-5 * (1 + std::fabs(ykgk)));
        EXPECT_EQ(gmax, (float)inf);
        EXPECT_EQ(gold, b);

        // gold must be reset because the previous call overwrote it with b.
        gold = a;
        float g2 = 0;
        // Returns max|b|, stores |b|^2 in g2 and sets d = -b.
        EXPECT_EQ(cg_update_inf2(gold.data(), b.data(), d.data(), &g2, n), (float)inf);
        EXPECT_NEAR(g2, bb, 1e-5 * (1 + bb));
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(d[i], -b[i]);

        // d = -g + beta*d with both norms from the same pass.
        std::vector<float> dd = a;
        float gn2 = 0;
        const float beta = 0.25f;
        // dd becomes -b + beta*dd. The return value is |dd|^2 taken after the update, and gn2
        // receives |b|^2.
        const float dn2 = cg_update_d(dd.data(), b.data(), beta, &gn2, n);
        double dref = 0;
        for (long i = 0; i < n; ++i) {
            EXPECT_FLOAT_EQ(dd[i], -b[i] + beta * a[i]);
            dref += (double)dd[i] * dd[i];
        }
        EXPECT_NEAR(dn2, dref, 1e-5 * (1 + dref));
        EXPECT_NEAR(gn2, bb, 1e-5 * (1 + bb));

        // beta = 0 gives d = -g and returns sum g^2.
        dd = a;
        // A null norm pointer is passed, and the returned value must still be |b|^2.
        EXPECT_NEAR(cg_update_d(dd.data(), b.data(), 0.0f, nullptr, n), bb, 1e-5 * (1 + bb));
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(dd[i], -b[i]);

        std::vector<float> y(n), go = a;
        float yty = 0;
        // Writes y = b - go and its squared norm.
        cg_Yk(y.data(), go.data(), b.data(), &yty, n);
        EXPECT_NEAR(yty, ykyk, 1e-5 * (1 + ykyk));
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(y[i], b[i] - a[i]);
        // With both pointer arguments null, the call still returns |b|^2.
        EXPECT_NEAR(cg_update_2(nullptr, b.data(), nullptr, n), bb, 1e-5 * (1 + bb));

        std::vector<float> sc(n);
        // A single multiplication by -3 is one rounding, hence exact comparison.
        cg_scale(sc.data(), a.data(), -3.0f, n);
        for (long i = 0; i < n; ++i)
            EXPECT_EQ(sc[i], -3.0f * a[i]);
        std::vector<float> ax = a;
        cg_daxpy(ax.data(), b.data(), alpha, n);
        for (long i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ(ax[i], a[i] + alpha * b[i]);
    }
}

// For n of 0 or -4, every kernel returns 0 and writes nothing. The final checks confirm that y
// still holds 4, 5, 6.
TEST(CgDescentKernels, NonPositiveLengthsDoNothing)
{
    float x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
    for (long n : {0L, -4L}) {
        EXPECT_EQ(cg_dot(x, y, n), 0.0f);
        EXPECT_EQ(cg_inf(x, n), 0.0f);
        cg_step(y, x, x, 2.0f, n);
        cg_copy(y, x, n);
        cg_scale(y, x, 2.0f, n);
        cg_daxpy(y, x, 2.0f, n);
        // Seeding g2 with -1 shows the kernel writes 0 to it and does not leave it untouched.
        float g2 = -1;
        EXPECT_EQ(cg_update_inf2(y, x, y, &g2, n), 0.0f);
        EXPECT_EQ(g2, 0.0f);
    }
    EXPECT_EQ(cg_dot0(x, y, 0), 0.0f);
    EXPECT_EQ(y[0], 4.0f);
    EXPECT_EQ(y[1], 5.0f);
    EXPECT_EQ(y[2], 6.0f);
}

TEST(CgDescentKernels, MaxNormSkipsNaN)
{
    const float nan = std::nanf("");
    float all[3] = {nan, nan, nan};
    float mixed[3] = {nan, -3.0f, 1.0f};
    // NaN entries are skipped, so an all-NaN vector gives 0 and the mixed one gives max(|-3|, 1) =
    // 3.
    EXPECT_EQ(cg_inf(all, 3), 0.0f);
    EXPECT_EQ(cg_inf(mixed, 3), 3.0f);
}

TEST(CgDescentKernels, TriangularSolveBothDirections)
{
    // R = [[2, 1], [0, 4]] stored by columns, leading dimension 2.
    const float R[4] = {2, 0, 1, 4};
    float x[2] = {3, 8};
    // The last argument 1 solves R x = b in place by back substitution: x1 = 8/4 = 2, then x0 = (3
    // - 1*2)/2 = 0.5.
    cg_trisolve(x, R, 2, 2, 1);
    EXPECT_FLOAT_EQ(x[0], 0.5f);
    EXPECT_FLOAT_EQ(x[1], 2.0f);
    // R^T x = (2, 9): x = (1, 2).
    float z[2] = {2, 9};
    // The last argument 0 solves R^T z = b by forward substitution: z0 = 2/2 = 1, then z1 = (9 -
    // 1*1)/4 = 2.
    cg_trisolve(z, R, 2, 2, 0);
    EXPECT_FLOAT_EQ(z[0], 1.0f);
    EXPECT_FLOAT_EQ(z[1], 2.0f);
    // Leading dimension larger than the factor: 3x3 upper in a 4-row store.
    const float R3[12] = {1, 0, 0, 99, 2, 3, 0, 99, 4, 5, 6, 99};
    // R3 = [[1,2,4],[0,3,5],[0,0,6]], solution (1,1,1) -> rhs (7, 8, 6).
    float w[3] = {7, 8, 6};
    // Column j starts at j*4, so the 99 fillers must never be read. Back substitution gives w2 =
    // 6/6, w1 = (8 - 5)/3, w0 = 7 - 2 - 4, all equal to 1.
    cg_trisolve(w, R3, 4, 3, 1);
    EXPECT_FLOAT_EQ(w[0], 1.0f);
    EXPECT_FLOAT_EQ(w[1], 1.0f);
    EXPECT_FLOAT_EQ(w[2], 1.0f);

    // Matrix-vector products over the same storage.
    const float A[6] = {1, 2, 3, 4, 5, 6}; // 2 columns of length 3
    const float v[2] = {1, -1};
    float out[3];
    // Flag 1 forms A v with columns (1,2,3) and (4,5,6): column 0 minus column 1 gives -3 in every
    // row.
    cg_matvec(out, A, v, 2, 3, 1);
    EXPECT_FLOAT_EQ(out[0], -3.0f);
    EXPECT_FLOAT_EQ(out[1], -3.0f);
    EXPECT_FLOAT_EQ(out[2], -3.0f);
    const float u[3] = {1, 1, 1};
    float cols[2];
    // Flag 0 forms A^T u, so with u all ones each entry is a column sum: 6 and 15.
    cg_matvec(cols, A, u, 2, 3, 0);
    EXPECT_FLOAT_EQ(cols[0], 6.0f);
    EXPECT_FLOAT_EQ(cols[1], 15.0f);
}

TEST(CgDescentParameters, DefaultsAndPrintout)
{
    CgDescentParameters p;
    cg_default(&p);
    EXPECT_EQ(p.memory, 11);
    EXPECT_EQ(p.maxit, INT64_MAX);
    EXPECT_EQ(p.delta, 0.1f);
    EXPECT_EQ(p.sigma, 0.9f);
    EXPECT_EQ(p.nline, 50);
    EXPECT_EQ(p.StopByInitialGrad, 1);

    const std::string out = captureStdout([&] { cg_printParms(&p); });
    // rfind with start 0 is a starts-with test.
    EXPECT_EQ(out.rfind("PARAMETERS:\n\n", 0), 0u);
    EXPECT_NE(out.find("Wolfe line search parameter ..................... delta: 1.000000e-01\n"),
              std::string::npos);
    EXPECT_NE(out.find("max number of iterations in line search ......... nline: 50\n"), std::string::npos);
    EXPECT_NE(out.find(" maxit: 9223372036854775807\n"), std::string::npos);

    // Every numeric line ends its name and colon in the same column, in the
    // fixed order.
    std::istringstream in(out);
    std::string line;
    std::vector<std::string> names;
    size_t column = 0;
    // Parsing stops at the logical section. Only lines with a colon and the "... " filler count as
    // numeric entries.
    while (std::getline(in, line)) {
        if (line == "Logical parameters:")
            break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find("... ") == std::string::npos)
            continue;
        // The name is the word before the colon. The character two before it must be a dot, so the
        // filler ends one space before the name.
        const size_t nameStart = line.rfind(' ', colon) + 1;
        EXPECT_EQ(line[nameStart - 2], '.') << line;
        // The first entry fixes the column that every later colon must match.
        if (column == 0)
            column = colon;
        EXPECT_EQ(colon, column) << line;
        names.push_back(line.substr(nameStart, colon - nameStart));
    }
    const std::vector<std::string> order = {
        "delta", "sigma", "gamma", "rho", "nan_rho", "nan_decay", "BetaLower", "theta", "eps",
        "egrow", "Qdecay", "QuadCutOff", "QuadSafe", "SmallCost", "CubicCutOff", "nslow", "StopFac",
        "AWolfeFac", "restart_fac", "qeps", "qrestart", "qrule", "feps", "psi0", "step", "psi_lo",
        "psi_hi", "psi1", "psi2", "maxit", "nshrink", "ntries", "ExpandSafe", "SecantAmp", "RhoGrow",
        "eta0", "eta1", "eta2", "memory", "SubCheck", "SubSkip", "neps", "nline", "PrintLevel"};
    EXPECT_EQ(names, order);

    // Everything from the logical header to the end of the output must match exactly.
    const std::string logical = out.substr(out.find("Logical parameters:\n"));
    EXPECT_EQ(logical,
              "Logical parameters:\n"
              "    Error estimate for function value is eps*Ck\n"
              "    Use quadratic interpolation step\n"
              "    Use cubic interpolation step when possible\n"
              "    Use fixed parameter theta in direction update\n"
              "    Do not print final cost and statistics\n"
              "    Do not print parameter structure\n"
              "    Wolfe line search ... switching to approximate Wolfe\n"
              "    Stopping condition uses initial grad tolerance\n"
              "    Do not check for decay of cost, debugger is off\n");

    // The flags flipped.
    p.ScaledPerturbation = 0;
    p.ApproxWolfe = 1;
    p.AWolfeFac = 0.0f;
    p.StopByInitialGrad = 0;
    p.CheckDecay = 1;
    const std::string out2 = captureStdout([&] { cg_printParms(&p); });
    EXPECT_NE(out2.find("    Error estimate for function value is eps\n"), std::string::npos);
    // Approximate Wolfe with AWolfeFac 0 is expected to print a blank line before the
    // stopping-condition line.
    EXPECT_NE(out2.find("    Approximate Wolfe line search\n\n    Stopping condition weighted by absolute cost\n"),
              std::string::npos);
    EXPECT_NE(out2.find("    Check for decay of cost, debugger is on\n"), std::string::npos);
}
