/*
 * Minimises a caller's single-precision cost over n variables by nonlinear conjugate gradients
 * with a Wolfe or approximate-Wolfe line search. cg_descent runs the outer iteration and shares
 * its state with the line search through one CgCom record: the iterate x, the trial point xtemp =
 * x + alpha*d, the direction d, and the gradients g (at x) and gtemp (at xtemp), the last four
 * carved from one work block of 4n floats. cg_line first expands the step until the slope turns
 * non-negative, then brackets with cubic, secant and bisection steps, calling cg_contract when a
 * trial cost exceeds the bound fpert. Every point is computed through cg_evaluate, which can
 * shrink the step to escape non-finite values. Callers fill the parameters with cg_default, or
 * pass null, before calling cg_descent.
 */
#include "reconstruction/cg_descent.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
namespace
{
// NaN-aware selection with a fixed rule: a NaN in the second argument (or a
// comparison involving NaN) always yields the second argument.
inline float fmin2(float a, float b) { return a < b ? a : b; }
inline float fmax2(float a, float b) { return a > b ? a : b; }

// Finite in the sense of the repairing evaluations: not NaN and strictly
// inside (-FLT_MAX, FLT_MAX).
inline bool repairFinite(float v) { return v == v && v < FLT_MAX && v > -FLT_MAX; }

// Error test of the plain evaluations: NaN or exactly +-FLT_MAX (an infinite
// value passes on purpose; the search then brackets on it).
inline bool plainBad(float v) { return v != v || v == FLT_MAX || v == -FLT_MAX; }

// True only for a one-character mode equal to c: "y" matches 'y' but "yy" does not, and a null
// mode never matches, so it falls to the plain branch of cg_evaluate.
inline bool isMode(const char* s, char c) { return s != nullptr && s[0] == c && s[1] == '\0'; }
// Exact text match; a null or unknown what falls through to the combined cost-and-gradient branch
// (repairing mode) or to the gradient-only branch (plain mode) of cg_evaluate.
inline bool isWhat(const char* s, const char* w) { return s != nullptr && std::strcmp(s, w) == 0; }

void printCode11(const char* tag, float f, float df)
{
    // Status 11 is reported on standard output, not thrown; the tag names the evaluation site, and
    // the caller returns 11 on up to cg_descent.
    std::printf("Caught code 11 (%s), f=%f, df=%f\n", tag, (double)f, (double)df);
}

// Cost and gradient at xtemp into the given gradient buffer; valgrad when
// present, else grad followed by value.
inline float evalFG(CgCom* c, float* gout)
{
    // One valgrad call writes the gradient and returns the cost together; every callback receives
    // the instance pointer and reads the point from xtemp.
    if (c->valgrad != nullptr)
        return c->valgrad(c->instance, gout, c->xtemp, c->n);
    // Without valgrad the gradient is computed first and the value second, both at the same xtemp;
    // the returned cost is the value callback's result.
    c->grad(c->instance, gout, c->xtemp, c->n);
    return c->value(c->instance, c->xtemp, c->n);
}

// Secant step on [a, b] from the slopes at both ends; -1 when undefined.
inline float secantStep(float a, float da, float b, float db)
{
    // Both branches give the zero of the straight line through (a, da) and (b, db), anchored at
    // the end whose slope is nearer zero when da < 0 < db. Example: a = 0, da = -2, b = 1, db = 1
    // takes the second branch: 1 - (-1)*(1/(-3)) = 2/3, where that line crosses zero.
    if (-da < db)
        return a - (a - b) * (da / (da - db));
    if (da != db)
        return b - (a - b) * (db / (da - db));
    // Equal slopes give a line parallel to the axis; the -1 fails cg_line's range check, which
    // then bisects instead.
    return -1.0f;
}

void printLineTrace(const char* kind, int qok, float a, float b, float fa, float fb, int fbAvail,
                    float da, float db)
{
    const char* ok = qok ? "OK" : "";
    // fbAvail is the caller's qb flag: before the cost at b has been evaluated only its slope
    // exists, so a placeholder fills the fb column.
    if (fbAvail)
        std::printf("%9s %2s a: %13.6e b: %13.6e fa: %13.6e fb: %13.6e da: %13.6e db: %13.6e\n",
                    kind, ok, a, b, fa, fb, da, db);
    else
        std::printf("%9s %2s a: %13.6e b: %13.6e fa: %13.6e fb:  x.xxxxxxxxxx da: %13.6e db: %13.6e\n",
                    kind, ok, a, b, fa, da, db);
}
} // namespace

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
void cg_default(CgDescentParameters* p)
{
    // Sets every field of the record; callers change single fields afterwards and pass the record
    // to cg_descent, which only reads it.
    p->ReportFinal = 0;
    p->PrintLevel = 0;
    p->ReportParms = 0;
    p->LimitedMemory = 0;
    p->memory = 11;
    p->SubCheck = 8;
    p->SubSkip = 4;
    p->eta0 = 0.001f;
    p->eta1 = 0.9f;
    p->eta2 = 1e-10f;
    p->ApproxWolfe = 0;
    p->AWolfeFac = 0.001f;
    p->Qdecay = 0.7f;
    p->nslow = 1000;
    p->StopByInitialGrad = 1;
    // With StopByInitialGrad on and StopFac 0, cg_descent's tolerance is max(0*|g0|, grad_tol),
    // which is grad_tol.
    p->StopFac = 0.0f;
    p->ScaledPerturbation = 1;
    p->eps = 1e-6f;
    p->egrow = 10.0f;
    p->UseQuadStep = 1;
    p->QuadCutOff = 1e-12f;
    p->QuadSafe = 1e-10f;
    p->UseCubicStep = 1;
    p->CubicCutOff = 1e-12f;
    p->SmallCost = 1e-30f;
    p->CheckDecay = 0;
    p->CheckDecayTol = 1e-10f;
    // Zero selects the automatic first step that cg_descent computes from psi0, the iterate's
    // max-norm and the gradient.
    p->step = 0.0f;
    // The largest int64 value makes the iteration limit unreachable in practice.
    p->maxit = INT64_MAX;
    p->ntries = 50;
    p->ExpandSafe = 200.0f;
    p->SecantAmp = 1.05f;
    p->RhoGrow = 2.0f;
    p->neps = 5;
    p->nshrink = 10;
    p->nline = 50;
    p->restart_fac = 6.0f;
    // With feps 0, the test feps*|f| >= -alpha*dphi0 in cg_descent fires only when the predicted
    // decrease -alpha*dphi0 is not positive.
    p->feps = 0.0f;
    // After a repaired gradient evaluation cg_evaluate sets com.rho to nan_rho, which cg_line
    // copies as its expansion factor, so steps grow by 1.3 instead of 5.
    p->nan_rho = 1.3f;
    // Each repair pass in "y" mode multiplies the step by nan_decay: 1 becomes 0.1, then 0.01.
    p->nan_decay = 0.1f;
    // delta and sigma set the per-search bounds: with dphi0 = -10, sufficient decrease needs f -
    // f0 <= -1*alpha and curvature needs a slope of at least -9.
    p->delta = 0.1f;
    p->sigma = 0.9f;
    p->gamma = 0.66f;
    p->rho = 5.0f;
    p->psi0 = 0.01f;
    p->psi_lo = 0.1f;
    p->psi_hi = 10.0f;
    p->psi1 = 1.0f;
    p->psi2 = 2.0f;
    p->AdjustBeta = 0;
    p->BetaLower = 0.4f;
    p->theta = 1.0f;
    p->qeps = 1e-12f;
    p->qrule = 1e-8f;
    p->qrestart = 6;
}

namespace
{
// One parameter line: description, a run of dots, the field name and a colon
// ending in column kParmColumn, then the value.
constexpr int kParmColumn = 56;

// Pads with dots so the colon lands in column 56: "Wolfe line search parameter" (27 characters)
// and "delta" (5) give 56 - 27 - 5 - 3 = 21 dots, and 27 + 1 + 21 + 1 + 5 + 1 = 56. Longer texts
// still get one dot and push the colon right.
void parmPrefix(const char* desc, const char* name)
{
    int dots = kParmColumn - (int)std::strlen(desc) - (int)std::strlen(name) - 3;
    if (dots < 1)
        dots = 1;
    std::printf("%s ", desc);
    for (int i = 0; i < dots; ++i)
        std::putchar('.');
    std::printf(" %s: ", name);
}
void parmF(const char* desc, const char* name, float v)
{
    parmPrefix(desc, name);
    std::printf("%e\n", (double)v);
}
void parmI(const char* desc, const char* name, int v)
{
    parmPrefix(desc, name);
    std::printf("%i\n", v);
}
} // namespace

// Prints every field to standard output in the parmPrefix layout, then the flags as sentences; the
// return value is 0 in every case.
int cg_printParms(CgDescentParameters* p)
{
    std::printf("PARAMETERS:\n");
    std::printf("\n");
    parmF("Wolfe line search parameter", "delta", p->delta);
    parmF("Wolfe line search parameter", "sigma", p->sigma);
    parmF("decay factor for bracket interval width", "gamma", p->gamma);
    parmF("growth factor when searching for bracket", "rho", p->rho);
    parmF("growth factor after a non-finite value", "nan_rho", p->nan_rho);
    parmF("step decay after a non-finite value", "nan_decay", p->nan_decay);
    parmF("lower bound factor for beta", "BetaLower", p->BetaLower);
    parmF("parameter of the CG family", "theta", p->theta);
    parmF("perturbation parameter for fpert", "eps", p->eps);
    parmF("factor by which eps grows", "egrow", p->egrow);
    parmF("decay factor of the cost average", "Qdecay", p->Qdecay);
    parmF("relative cost change for quad step", "QuadCutOff", p->QuadCutOff);
    parmF("safeguard factor of the quad step", "QuadSafe", p->QuadSafe);
    parmF("small cost relative to start", "SmallCost", p->SmallCost);
    parmF("relative cost change for cubic step", "CubicCutOff", p->CubicCutOff);
    parmI("iterations without progress beyond 2n", "nslow", p->nslow);
    parmF("factor multiplying the starting |grad|", "StopFac", p->StopFac);
    parmF("factor for switching to approx. Wolfe", "AWolfeFac", p->AWolfeFac);
    parmF("restart CG every restart_fac*n", "restart_fac", p->restart_fac);
    parmF("cost error in the quadratic test", "qeps", p->qeps);
    parmI("quadratic iterations before restart", "qrestart", p->qrestart);
    parmF("tolerance of the quadratic test", "qrule", p->qrule);
    parmF("stop when cost change <= feps*|f|", "feps", p->feps);
    parmF("factor of the starting step", "psi0", p->psi0);
    parmF("starting step (0 = automatic)", "step", p->step);
    parmF("lower factor of the quadratic trial", "psi_lo", p->psi_lo);
    parmF("upper factor of the quadratic trial", "psi_hi", p->psi_hi);
    parmF("trial factor in quadratic mode", "psi1", p->psi1);
    parmF("factor of the previous step", "psi2", p->psi2);
    // maxit is a 64-bit count, so it goes through the PRId64 format instead of parmI.
    parmPrefix("max number of iterations", "maxit");
    std::printf("%" PRId64 "\n", p->maxit);
    parmI("max number of contraction passes", "nshrink", p->nshrink);
    parmI("max number of expansions", "ntries", p->ntries);
    parmF("max growth of the secant step", "ExpandSafe", p->ExpandSafe);
    parmF("amplification of the secant step", "SecantAmp", p->SecantAmp);
    parmF("growth of rho in the expansion", "RhoGrow", p->RhoGrow);
    parmF("subspace entry distance", "eta0", p->eta0);
    parmF("subspace exit distance", "eta1", p->eta1);
    parmF("invariant space distance", "eta2", p->eta2);
    parmI("number of stored vectors", "memory", p->memory);
    parmI("iterations checking the subspace", "SubCheck", p->SubCheck);
    parmI("iterations skipping the subspace", "SubSkip", p->SubSkip);
    parmI("max number of eps updates", "neps", p->neps);
    parmI("max number of iterations in line search", "nline", p->nline);
    parmI("printing level", "PrintLevel", p->PrintLevel);

    std::printf("Logical parameters:\n");
    std::printf(p->ScaledPerturbation ? "    Error estimate for function value is eps*Ck\n"
                                      : "    Error estimate for function value is eps\n");
    std::printf(p->UseQuadStep ? "    Use quadratic interpolation step\n"
                               : "    No quadratic interpolation step\n");
    std::printf(p->UseCubicStep ? "    Use cubic interpolation step when possible\n"
                                : "    Avoid cubic interpolation steps\n");
    std::printf(p->AdjustBeta ? "    Adaptively adjust direction update parameter beta\n"
                              : "    Use fixed parameter theta in direction update\n");
    std::printf(p->ReportFinal ? "    Print final cost and statistics\n"
                               : "    Do not print final cost and statistics\n");
    std::printf(p->ReportParms ? "    Print the parameter structure\n"
                               : "    Do not print parameter structure\n");
    // The plain Wolfe sentence has no newline, so the note printed next completes that line; the
    // approximate sentence ends its own line, and a positive AWolfeFac then puts the note on a
    // line of its own.
    if (p->ApproxWolfe)
        std::printf("    Approximate Wolfe line search\n");
    else
        std::printf("    Wolfe line search");
    if (p->AWolfeFac > 0.0f)
        std::printf(" ... switching to approximate Wolfe\n");
    else
        std::printf("\n");
    std::printf(p->StopByInitialGrad ? "    Stopping condition uses initial grad tolerance\n"
                                     : "    Stopping condition weighted by absolute cost\n");
    std::printf(p->CheckDecay ? "    Check for decay of cost, debugger is on\n"
                              : "    Do not check for decay of cost, debugger is off\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Vector kernels
// ---------------------------------------------------------------------------
float cg_dot(const float* x, const float* y, long n)
{
    // sum_i x_i*y_i: leading n mod 5 products one by one, then each block of
    // five summed left to right before it joins the running total.
    float t = 0.0f;
    // A non-positive length gives 0 and reads nothing.
    if (n <= 0)
        return t;
    // Example n = 12: n5 = 2, so x0*y0 and x1*y1 are added singly, then the blocks 2..6 and 7..11;
    // the fixed grouping fixes the float rounding, so the same vectors always give the same sum.
    const long n5 = n % 5;
    for (long i = 0; i < n5; ++i)
        t += x[i] * y[i];
    for (long i = n5; i < n; i += 5) {
        float s = x[i] * y[i] + x[i + 1] * y[i + 1] + x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3] +
                  x[i + 4] * y[i + 4];
        t += s;
    }
    return t;
}

// int-length wrapper, used by the triangular solve and the matrix-vector product.
float cg_dot0(const float* x, const float* y, int n) { return cg_dot(x, y, (long)n); }

void cg_step(float* xnew, const float* x, const float* d, float alpha, long n)
{
    // xnew = x + alpha*d (a subtraction for alpha = -1, same result).
    if (n <= 0)
        return;
    const long n5 = n % 5;
    // xnew may be x: each element is read before the same index is written, which cg_daxpy relies
    // on.
    if (alpha == -1.0f) {
        for (long i = 0; i < n5; ++i)
            xnew[i] = x[i] - d[i];
        for (long i = n5; i < n; i += 5) {
            xnew[i] = x[i] - d[i];
            xnew[i + 1] = x[i + 1] - d[i + 1];
            xnew[i + 2] = x[i + 2] - d[i + 2];
            xnew[i + 3] = x[i + 3] - d[i + 3];
            xnew[i + 4] = x[i + 4] - d[i + 4];
        }
        return;
    }
    for (long i = 0; i < n5; ++i)
        xnew[i] = x[i] + alpha * d[i];
    for (long i = n5; i < n; i += 5) {
        xnew[i] = x[i] + alpha * d[i];
        xnew[i + 1] = x[i + 1] + alpha * d[i + 1];
        xnew[i + 2] = x[i + 2] + alpha * d[i + 2];
        xnew[i + 3] = x[i + 3] + alpha * d[i + 3];
        xnew[i + 4] = x[i + 4] + alpha * d[i + 4];
    }
}

void cg_copy(float* y, const float* x, long n)
{
    // Copying onto itself or copying an empty length does nothing.
    if (n <= 0 || y == x)
        return;
    const long n5 = n % 5;
    for (long i = 0; i < n5; ++i)
        y[i] = x[i];
    for (long i = n5; i < n; i += 5) {
        y[i] = x[i];
        y[i + 1] = x[i + 1];
        y[i + 2] = x[i + 2];
        y[i + 3] = x[i + 3];
        y[i + 4] = x[i + 4];
    }
}

void cg_copy0(float* y, const float* x, int n) { cg_copy(y, x, (long)n); }

void cg_scale(float* y, const float* x, float s, long n)
{
    // y = s*x, y may be x.
    if (n <= 0)
        return;
    const long n5 = n % 5;
    for (long i = 0; i < n5; ++i)
        y[i] = s * x[i];
    for (long i = n5; i < n; i += 5) {
        y[i] = s * x[i];
        y[i + 1] = s * x[i + 1];
        y[i + 2] = s * x[i + 2];
        y[i + 3] = s * x[i + 3];
        y[i + 4] = s * x[i + 4];
    }
}

void cg_scale0(float* y, const float* x, float s, int n)
{
    if (n <= 0)
        return;
    // Negation gets its own loop; every other factor, including 1, goes through cg_scale.
    if (s == -1.0f) {
        for (int i = 0; i < n; ++i)
            y[i] = -x[i];
        return;
    }
    cg_scale(y, x, s, (long)n);
}

void cg_daxpy(float* x, const float* d, float alpha, long n)
{
    // x = x + alpha*d
    cg_step(x, x, d, alpha, n);
}

void cg_daxpy0(float* x, const float* d, float alpha, int n) { cg_step(x, x, d, alpha, (long)n); }

// A non-positive length returns 0.
float cg_inf(const float* x, long n)
{
    // max_i |x_i|, starting from 0; NaN entries never win a comparison.
    float t = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (t < a)
            t = a;
    }
    return t;
}

void cg_init(float* x, float s, long n)
{
    for (long i = 0; i < n; ++i)
        x[i] = s;
}

// gold may be gnew itself: each element is read into v before gold and d are written, and
// cg_descent calls it that way on the starting gradient. Setting d = -gnew restarts along steepest
// descent.
float cg_update_inf2(float* gold, const float* gnew, float* d, float* gnorm2, long n)
{
    // gold = gnew, d = -gnew, *gnorm2 = sum gnew_i^2; returns max |gnew_i|.
    float gmax = 0.0f, s = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float v = gnew[i];
        gold[i] = v;
        d[i] = -v;
        s += v * v;
        const float a = std::fabs(v);
        if (gmax < a)
            gmax = a;
    }
    *gnorm2 = s;
    return gmax;
}

// ykgk and ykyk are the two products that the conjugate-gradient beta in cg_descent needs;
// afterwards gold holds the new gradient, so the caller's g is current.
float cg_update_ykyk(float* gold, const float* gnew, float* ykyk, float* ykgk, long n)
{
    // y = gnew - gold: *ykyk = sum y_i^2, *ykgk = sum gnew_i*y_i; gold = gnew;
    // returns max |gnew_i|.
    float gmax = 0.0f, s = 0.0f, t = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float v = gnew[i];
        const float y = v - gold[i];
        gold[i] = v;
        s += y * y;
        t += v * y;
        const float a = std::fabs(v);
        if (gmax < a)
            gmax = a;
    }
    *ykyk = s;
    *ykgk = t;
    return gmax;
}

float cg_update_d(float* d, const float* g, float beta, float* gnorm2, long n)
{
    // d = -g + beta*d; returns sum d_i^2 and, when asked, *gnorm2 = sum g_i^2.
    float dn = 0.0f, gn = 0.0f;
    // With beta 0 the old d is never read, so a non-finite old entry cannot turn 0*d into NaN; the
    // direction and gradient norms then coincide.
    if (beta == 0.0f) {
        for (long i = 0; i < n; ++i) {
            const float v = g[i];
            d[i] = -v;
            dn += v * v;
            gn += v * v;
        }
    } else {
        for (long i = 0; i < n; ++i) {
            const float v = g[i];
            const float t = -v + beta * d[i];
            d[i] = t;
            dn += t * t;
            gn += v * v;
        }
    }
    if (gnorm2 != nullptr)
        *gnorm2 = gn;
    return dn;
}

// Either gold or d may be null to skip that copy; the sum of gnew_i^2 is returned in both cases.
float cg_update_2(float* gold, const float* gnew, float* d, long n)
{
    float s = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float v = gnew[i];
        if (gold != nullptr)
            gold[i] = v;
        if (d != nullptr)
            d[i] = -v;
        s += v * v;
    }
    return s;
}

// gold must be given; d is optional.
float cg_update_inf(float* gold, const float* gnew, float* d, long n)
{
    float gmax = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float v = gnew[i];
        gold[i] = v;
        if (d != nullptr)
            d[i] = -v;
        const float a = std::fabs(v);
        if (gmax < a)
            gmax = a;
    }
    return gmax;
}

// y = gnew - gold (y optional), then gold = gnew, and *yty = sum y_i^2 when asked.
void cg_Yk(float* y, float* gold, const float* gnew, float* yty, long n)
{
    float s = 0.0f;
    for (long i = 0; i < n; ++i) {
        const float t = gnew[i] - gold[i];
        if (y != nullptr)
            y[i] = t;
        gold[i] = gnew[i];
        s += t * t;
    }
    if (yty != nullptr)
        *yty = s;
}

// Solves in place: x holds the right-hand side on entry and the solution on return.
void cg_trisolve(float* x, const float* R, int m, int n, int upper)
{
    // R: n-by-n triangle stored by columns, leading dimension m.
    if (n <= 0)
        return;
    if (upper) {
        // R x = b from the last entry up; column updates.
        for (int k = n - 1; k >= 0; --k) {
            const float* col = R + (int64_t)k * m;
            // Example n = 2: k = 1 gives x1 = b1/r11 and subtracts r01*x1 from x0; k = 0 then
            // gives x0 = (b0 - r01*x1)/r00.
            x[k] /= col[k];
            if (k > 0)
                cg_daxpy0(x, col, -x[k], k);
        }
    } else {
        // R^T x = b from the first entry down; row k of R^T is column k of R.
        for (int k = 0; k < n; ++k) {
            const float* col = R + (int64_t)k * m;
            x[k] = (x[k] - cg_dot0(col, x, k)) / col[k];
        }
    }
}

// With w set, y (length m) = A*x, built column by column; with w zero, y (length n) = A^T*x, one
// dot product per column.
void cg_matvec(float* y, const float* A, const float* x, int n, int m, int w)
{
    // A: n columns of length m.
    if (n <= 0 || m <= 0)
        return;
    if (w) {
        for (int i = 0; i < m; ++i)
            y[i] = 0.0f;
        for (int j = 0; j < n; ++j)
            cg_daxpy0(y, A + (int64_t)j * m, x[j], m);
    } else {
        for (int j = 0; j < n; ++j)
            y[j] = cg_dot0(A + (int64_t)j * m, x, m);
    }
}

// ---------------------------------------------------------------------------
// Guarded evaluation
// ---------------------------------------------------------------------------
int return11(const char* tag, float f, float df)
{
    // Prints the code-11 line for tag and returns 11 for the caller to pass on.
    printCode11(tag, f, df);
    return 11;
}

// Evaluates at xtemp = x + alpha*d, with alpha taken from c->alpha; what selects cost ("f"),
// gradient ("g") or both, and df is the slope gtemp.d. Modes "y" and "p" repair a non-finite
// result by shrinking alpha up to ntries times and write the step used back to c->alpha; any other
// mode evaluates once and reports 11 on failure. nf and ng count every callback call, retries
// included.
int cg_evaluate(const char* what, const char* mode, CgCom* c)
{
    const CgDescentParameters* P = c->Parm;
    const long n = c->n;
    float alpha = c->alpha;
    const bool pmode = isMode(mode, 'p');

    if (isMode(mode, 'y') || pmode) {
        // Repairing: shrink the step while the value stays non-finite.
        auto shrink = [&]() {
            if (pmode)
                alpha = (float)((double)c->alphaold + 0.8 * (double)(alpha - c->alphaold));
            else
                alpha *= P->nan_decay;
        };
        if (isWhat(what, "f")) {
            cg_step(c->xtemp, c->x, c->d, alpha, n);
            // Only the cost is evaluated; c->df and gtemp keep their previous contents.
            c->f = c->value(c->instance, c->xtemp, n);
            c->nf++;
            if (!repairFinite(c->f)) {
                int i = 0;
                for (; i < P->ntries; ++i) {
                    shrink();
                    cg_step(c->xtemp, c->x, c->d, alpha, n);
                    c->f = c->value(c->instance, c->xtemp, n);
                    c->nf++;
                    if (repairFinite(c->f))
                        break;
                }
                // After ntries failed retries the loop ends with i == ntries and status 11, having
                // made ntries + 1 cost evaluations in all.
                if (i >= P->ntries) {
                    printCode11(" f2261 ", c->f, 0.0f);
                    return 11;
                }
            }
            // Only a finite cost gets here, and c->alpha now holds the step actually used, which
            // cg_line reads back.
            c->alpha = alpha;
            return 0;
        }
        if (isWhat(what, "g")) {
            cg_step(c->xtemp, c->x, c->d, alpha, n);
            // c->f is left from an earlier evaluation; cg_line marks the cost at b as unknown (qb
            // = 0) after this branch.
            c->grad(c->instance, c->gtemp, c->xtemp, n);
            c->ng++;
            c->df = cg_dot(c->gtemp, c->d, n);
            bool retried = false;
            if (!repairFinite(c->df)) {
                retried = true;
                int i = 0;
                for (; i < P->ntries; ++i) {
                    shrink();
                    cg_step(c->xtemp, c->x, c->d, alpha, n);
                    c->grad(c->instance, c->gtemp, c->xtemp, n);
                    c->ng++;
                    c->df = cg_dot(c->gtemp, c->d, n);
                    if (repairFinite(c->df))
                        break;
                }
                if (i >= P->ntries) {
                    printCode11(" df2291 ", 0.0f, c->df);
                    return 11;
                }
            }
            c->alpha = alpha;
            // A repaired slope lowers the expansion factor to nan_rho and a clean one restores
            // rho, so the choice holds only until the next gradient evaluation.
            c->rho = retried ? P->nan_rho : P->rho;
            return 0;
        }
        // Any other what, "fg" included, evaluates cost and gradient together; a repair starts
        // when either value is non-finite.
        cg_step(c->xtemp, c->x, c->d, alpha, n);
        c->f = evalFG(c, c->gtemp);
        c->df = cg_dot(c->gtemp, c->d, n);
        c->nf++;
        c->ng++;
        bool retried = false;
        if (!repairFinite(c->f) || !repairFinite(c->df)) {
            retried = true;
            int i = 0;
            for (; i < P->ntries; ++i) {
                shrink();
                cg_step(c->xtemp, c->x, c->d, alpha, n);
                c->f = evalFG(c, c->gtemp);
                c->df = cg_dot(c->gtemp, c->d, n);
                c->nf++;
                c->ng++;
                if (repairFinite(c->f) && repairFinite(c->df))
                    break;
            }
            if (i >= P->ntries) {
                printCode11(" ?2344 ", c->f, c->df);
                return 11;
            }
        }
        c->alpha = alpha;
        c->rho = retried ? P->nan_rho : P->rho;
        return 0;
    }

    // Plain evaluation: no repair.
    if (isWhat(what, "fg")) {
        // Step 0 marks the starting point: x is copied to xtemp, the gradient lands in g rather
        // than gtemp, and no slope is formed because d is not yet set.
        if (alpha == 0.0f) {
            // Start point: gradient into g, only the cost is tested.
            cg_copy(c->xtemp, c->x, n);
            c->f = evalFG(c, c->g);
            c->nf++;
            c->ng++;
            if (plainBad(c->f)) {
                printCode11(" ?2388 ", c->f, 0.0f);
                return 11;
            }
            return 0;
        }
        cg_step(c->xtemp, c->x, c->d, alpha, n);
        c->f = evalFG(c, c->gtemp);
        c->df = cg_dot(c->gtemp, c->d, n);
        c->nf++;
        c->ng++;
        // Plain tests reject only NaN and exactly +-FLT_MAX; there is no retry, and the line
        // search ends with status 11.
        if (plainBad(c->f) || plainBad(c->df)) {
            printCode11(" ?2388 ", c->f, c->df);
            return 11;
        }
        return 0;
    }
    if (isWhat(what, "f")) {
        cg_step(c->xtemp, c->x, c->d, alpha, n);
        c->f = c->value(c->instance, c->xtemp, n);
        c->nf++;
        if (plainBad(c->f)) {
            printCode11(" f2396 ", c->f, 0.0f);
            return 11;
        }
        return 0;
    }
    // Every other what, "g" included, evaluates the gradient only.
    cg_step(c->xtemp, c->x, c->d, alpha, n);
    c->grad(c->instance, c->gtemp, c->xtemp, n);
    c->df = cg_dot(c->gtemp, c->d, n);
    c->ng++;
    if (plainBad(c->df)) {
        printCode11(" df2405 ", 0.0f, c->df);
        return 11;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Line search
// ---------------------------------------------------------------------------
int cg_Wolfe(float alpha, float f, float dphi, CgCom* c)
{
    // Curvature: dphi >= sigma*dphi0 (fails for NaN). Then either sufficient
    // decrease f - f0 <= alpha*delta*dphi0, or, in approximate mode,
    // f <= fpert with dphi <= (2 delta - 1)*dphi0.
    if (dphi >= c->wolfe_lo) {
        // Example with dphi0 = -10, delta 0.1, sigma 0.9: wolfe_lo = -9, wolfe_hi = -1, awolfe_hi
        // = -8; a trial with alpha 2, slope -5 and f - f0 = -3 passes, since -5 >= -9 and -3 <=
        // 2*(-1).
        if (f - c->f0 <= alpha * c->wolfe_hi) {
            if (c->Parm->PrintLevel >= 2)
                std::printf("Wolfe conditions hold\n");
            return 1;
        }
        // The approximate test is tried only after the exact decrease fails and only in
        // approximate mode; fpert is f0 plus the allowance eps set for each line search.
        if (c->AWolfe && f <= c->fpert && dphi <= c->awolfe_hi) {
            if (c->Parm->PrintLevel >= 2)
                std::printf("Approximate Wolfe conditions hold\n");
            return 1;
        }
    }
    // Returning 0 lets the caller go on bracketing.
    return 0;
}

int cg_tol(float gnorm, CgCom* c)
{
    // Convergence test of the engine (which performs it inline): against the
    // fixed tolerance, or weighted by 1 + |f| of the last evaluation.
    if (c->Parm->StopByInitialGrad)
        return gnorm <= c->tol;
    return gnorm <= c->tol * (1.0f + std::fabs(c->f));
}

float cg_cubic(float a, float fa, float da, float b, float fb, float db)
{
    // Minimiser of the cubic interpolating (a, fa, da) and (b, fb, db); the
    // secant step when the cubic has no real minimiser; -1 when none exists.
    const float delta = b - a;
    // A zero-width interval returns its end unchanged.
    if (delta == 0.0f)
        return a;
    // v and w = v^2 - da*db describe the interpolating cubic; w < 0 means its derivative has no
    // real root. The cost difference is formed in double before the division.
    const float v = (float)((double)da + (double)db - 3.0 * (double)(fb - fa) / (double)delta);
    const float w = v * v - da * db;
    if (w < 0.0f) {
        // Fallback to the secant zero of the slopes, anchored at the end with the smaller |slope|;
        // equal slopes give -1.
        if (std::fabs(da) < std::fabs(db))
            return a - (a - b) * (da / (da - db));
        if (da != db)
            return b - (a - b) * (db / (da - db));
        return -1.0f;
    }
    float s = std::sqrt(w);
    // A reversed interval (b < a) flips the root's sign, so the same formulas still pick the
    // minimiser.
    if (delta <= 0.0f)
        s = -s;
    const float d1 = da + v - s;
    const float d2 = db + v + s;
    if (d1 == 0.0f && d2 == 0.0f)
        return -1.0f;
    // Example f(t) = t^2 - 2t on [0, 2]: da = -2, db = 2, fb - fa = 0, so v = 0, w = 4, s = 2, d1
    // = -4, d2 = 4; |d1| >= |d2| gives 0 + 2*(-2)/(-4) = 1, the true minimiser.
    if (std::fabs(d1) >= std::fabs(d2))
        return a + delta * da / d1;
    return b - delta * db / d2;
}

int cg_contract(float* A, float* fA, float* dA, float* B, float* fB, float* dB, CgCom* c)
{
    // Shrinks [a, b] whose right end has a cost above fpert; on failure widens
    // eps (and fpert) instead. Works on copies; writes back only on -2.
    const CgDescentParameters* P = c->Parm;
    const int AWolfe = c->AWolfe;
    // Values arrive in the form cg_line keeps them: outside approximate mode cost and slope are
    // shifted by alpha*wolfe_hi and wolfe_hi, and the trial results below are shifted the same
    // way.
    float a = *A, fa = *fA, da = *dA, b = *B, fb = *fB, db = *dB;
    // f1 is the right end's cost on entry; the eps update after a failed shrink scales with how
    // far it lies above f0.
    const float f1 = fb;
    float old = 0.0f, fold = 0.0f, dold = 0.0f;
    // toggle cycles 0, 1, 2: a cubic on [a, b]; a cubic through the newest end and the end it
    // replaced; then bisection, unless the interval already shrank to gamma times its width at the
    // last toggle-0 pass.
    int toggle = 0;
    float width = 0.0f;
    for (int iter = 0; iter < P->nshrink; ++iter) {
        float alpha;
        if (toggle == 0 || (toggle == 2 && b - a <= width)) {
            alpha = cg_cubic(a, fa, da, b, fb, db);
            toggle = 0;
            width = P->gamma * (b - a);
            // On the first pass QuadOK keeps the caller's value, so a Wolfe acceptance on that
            // pass depends on it.
            if (iter)
                c->QuadOK = 1;
        } else if (toggle == 1) {
            c->QuadOK = 1;
            // old < a means the last trial moved a up; the cubic then uses the two left ends,
            // otherwise the whole interval.
            if (old < a)
                alpha = cg_cubic(a, fa, da, old, fold, dold);
            else
                alpha = cg_cubic(a, fa, da, b, fb, db);
        } else {
            alpha = 0.5f * (a + b);
            c->QuadOK = 0;
        }
        // A trial outside (a, b), a NaN, or the -1 of cg_cubic (which lies at or below a whenever
        // a >= 0) is replaced by the midpoint.
        if (alpha <= a || alpha >= b || alpha != alpha) {
            alpha = 0.5f * (a + b);
            c->QuadOK = 0;
        }
        toggle++;
        if (toggle > 2)
            toggle = 0;

        c->alpha = alpha;
        // A plain evaluation: a non-finite value ends the search with 11 instead of shrinking the
        // step.
        const int status = cg_evaluate("fg", "n", c);
        if (status)
            return status;
        float f = c->f, df = c->df;
        if (c->QuadOK && cg_Wolfe(alpha, f, df, c))
            return 0;
        if (!AWolfe) {
            f -= alpha * c->wolfe_hi;
            df -= c->wolfe_hi;
        }
        // A non-negative shifted slope means [a, alpha] brackets a minimiser: both ends are
        // written back and -2 is returned.
        if (df >= 0.0f) {
            *A = a;
            *fA = fa;
            *dA = da;
            *B = alpha;
            *fB = f;
            *dB = df;
            return -2;
        }
        // At or below fpert the trial becomes the left end, otherwise the right end, so fa never
        // exceeds fpert.
        if (f <= c->fpert) {
            old = a;
            fold = fa;
            dold = da;
            a = alpha;
            fa = f;
            da = df;
        } else {
            old = b;
            b = alpha;
            fb = f;
            db = df;
        }
        if (P->PrintLevel >= 2)
            std::printf("contract  %2s a: %13.6e b: %13.6e fa: %13.6e fb: %13.6e da: %13.6e db: %13.6e\n",
                        c->QuadOK ? "OK" : "", a, b, fa, fb, da, db);
    }

    // No bracket found: widen the perturbation of the cost bound.
    if (std::fabs(fb) <= c->SmallCost)
        c->PertRule = 0;
    const float t = c->f0;
    // Example relative rule: f0 = 10, f1 = 12, egrow 10 give eps = 10*2/10 = 2 and fpert = 10 +
    // 10*2 = 30. A zero f0 leaves eps unchanged and sets fpert = 2*f1.
    if (c->PertRule) {
        if (t != 0.0f) {
            c->eps = P->egrow * (f1 - t) / std::fabs(t);
            c->fpert = t + std::fabs(t) * c->eps;
        } else {
            c->fpert = 2.0f * f1;
        }
    } else {
        // Absolute rule: eps = egrow*(f1 - f0) and fpert = f0 + eps.
        c->eps = P->egrow * (f1 - t);
        c->fpert = t + c->eps;
    }
    if (P->PrintLevel >= 1)
        std::printf("--increase eps: %e fpert: %e\n", (double)c->eps, (double)c->fpert);
    // neps counts widenings; cg_line ends with status 6 once the count exceeds the neps parameter.
    c->neps++;
    return -1;
}

// Finds a step along d that meets the Wolfe or approximate Wolfe conditions, starting from
// c->alpha, and leaves the accepted step, cost, slope and trial point in c->alpha, c->f, c->df,
// xtemp and gtemp. Returns 0 on success, 3 when the slope stays negative through the expansions, 4
// when bracketing runs out of passes, 6 after too many eps widenings, 7 when the bracket can no
// longer be halved, and 11 from a failed evaluation.
int cg_line(CgCom* c)
{
    const CgDescentParameters* P = c->Parm;
    const int AWolfe = c->AWolfe;
    if (P->PrintLevel >= 1) {
        if (AWolfe)
            std::printf("Approximate Wolfe line search\n=============================\n");
        else
            std::printf("Wolfe line search\n=================\n");
    }

    // First trial at b = alpha.
    int qb;
    int status;
    // A trusted quad step is checked with cost and gradient; otherwise only the gradient is
    // evaluated, and the cost at b stays unknown (qb = 0) until it is needed.
    if (c->QuadOK) {
        status = cg_evaluate("fg", "y", c);
        qb = 1;
    } else {
        status = cg_evaluate("g", "y", c);
        qb = 0;
    }
    if (status)
        return status;
    float b = c->alpha;
    float fb = 0.0f, db, da, d0;
    // Outside approximate mode every cost and slope is shifted by the sufficient-decrease line: fb
    // = f - b*delta*dphi0 and db = df - delta*dphi0, so a shifted cost at or below f0 means
    // sufficient decrease.
    if (AWolfe) {
        if (qb)
            fb = c->f;
        db = c->df;
        d0 = da = c->df0;
    } else {
        if (qb)
            fb = c->f - b * c->wolfe_hi;
        db = c->df - c->wolfe_hi;
        d0 = da = c->df0 - c->wolfe_hi;
    }
    float a = 0.0f;
    float fa = c->f0;
    // a1, a2 and d1, d2 hold the last two left ends and their slopes for the secant extrapolation;
    // both start at the origin with slope d0.
    float a1 = 0.0f, a2 = 0.0f, d1 = d0, d2 = d0;
    if (P->PrintLevel >= 1)
        printLineTrace("start    ", c->QuadOK, a, b, fa, fb, qb, da, db);

    // The first trial is accepted at once when it was a trusted quad step that did not raise the
    // cost and meets the Wolfe test.
    if (c->QuadOK && c->f <= c->f0 && cg_Wolfe(b, c->f, c->df, c))
        return 0;

    // Marks that an exact Wolfe search went past its first trial; cg_descent restarts if it later
    // switches to approximate mode while this is set.
    if (!AWolfe)
        c->Wolfe = 1;

    // Expansion until the slope at b turns non-negative.
    float rho = c->rho;
    int ngrow = 1;
    bool toBracket = false;
    // Expansion: while the slope at b is still negative, b becomes the new left end and a larger b
    // is tried.
    while (db < 0.0f) {
        // The cost at b is evaluated only now, to compare it with fpert.
        if (!qb) {
            status = cg_evaluate("f", "n", c);
            if (status)
                return status;
            fb = AWolfe ? c->f : c->f - b * c->wolfe_hi;
            qb = 1;
        }
        // A cost above fpert with a negative slope means the minimiser lies inside [a, b]:
        // cg_contract either accepts a step (0), finds a bracket (-2), or widens eps (-1), after
        // which the expansion goes on.
        if (fb > c->fpert) {
            status = cg_contract(&a, &fa, &da, &b, &fb, &db, c);
            if (status == 0)
                return 0;
            if (status == -2) {
                qb = 1;
                toBracket = true;
                break;
            }
            if (c->neps > P->neps)
                return 6;
        }
        ngrow++;
        // ngrow starts at 1, so at most ntries - 1 further steps are tried before status 3.
        if (ngrow > P->ntries)
            return 3;
        a = b;
        fa = fb;
        da = db;
        d2 = d1;
        d1 = da;
        a2 = a1;
        a1 = a;
        // bmin is the plain growth rho*b; on the 2nd, 3rd and 6th step with a rising slope a
        // secant extrapolation is tried as well, capped at ExpandSafe*a1, and the larger of the
        // two is kept. Example: b = 1, rho 5, d0 = -10 and slope -4 at 1 give the secant 1 + 4/6 =
        // 1.67, so b = 5.
        const float bmin = rho * b;
        if ((ngrow == 2 || ngrow == 3 || ngrow == 6) && d1 > d2) {
            // The amplified secant is used when the slope's rate of change has fallen since the
            // previous step; on the 2nd step a2 is still 0 and the plain secant is taken.
            if (ngrow == 2 || (d1 - d2) / (a1 - a2) >= (d2 - d0) / a2)
                b = a1 - (a1 - a2) * (d1 / (d1 - d2));
            else
                b = a1 - P->SecantAmp * (a1 - a2) * (d1 / (d1 - d2));
            b = fmin2(b, P->ExpandSafe * a1);
        } else {
            // Without a secant step rho itself grows by RhoGrow, so later expansions speed up.
            rho *= P->RhoGrow;
        }
        b = fmax2(bmin, b);
        c->alphaold = c->alpha;
        c->alpha = b;
        // The "p" repair pulls a non-finite step back towards alphaold, the previous trial, and b
        // then reads the step actually used.
        status = cg_evaluate("g", "p", c);
        if (status)
            return status;
        b = c->alpha;
        qb = 0;
        db = AWolfe ? c->df : c->df - c->wolfe_hi;
        if (P->PrintLevel >= 2)
            printLineTrace("expand   ", c->QuadOK, a, b, fa, fb, qb, da, db);
    }
    (void)toBracket;

    // Bracketing phase on [a, b] with fa <= fpert, da < 0 <= db.
    if (P->nline <= 0)
        return 4;
    // toggle cycles as in cg_contract: 0 is a cubic or secant on [a, b], 1 an interpolation using
    // the end replaced last, 2 a bisection unless the interval has shrunk to gamma times its
    // width.
    int toggle = 0;
    float width = b - a;
    int qb0 = 0;
    float a0 = 0.0f, b0 = 0.0f, da0 = 0.0f, db0 = 0.0f, fa0 = 0.0f, fb0 = 0.0f;
    for (int iter = 0; iter < P->nline; ++iter) {
        const char* kind;
        float alpha;
        if (toggle == 0 || (toggle == 2 && b - a <= width)) {
            c->QuadOK = 1;
            // The cubic needs the cost at b (qb); a negative result falls back to the secant of
            // the slopes.
            if (c->UseCubic && qb) {
                kind = "cubic    ";
                alpha = cg_cubic(a, fa, da, b, fb, db);
                if (alpha < 0.0f) {
                    kind = "secant   ";
                    alpha = secantStep(a, da, b, db);
                }
            } else {
                kind = "secant   ";
                alpha = secantStep(a, da, b, db);
            }
            width = P->gamma * (b - a);
        } else if (toggle == 1) {
            c->QuadOK = 1;
            if (c->UseCubic) {
                kind = "cubic    ";
                // c->alpha equals a when the last trial replaced a: the cubic then uses the
                // previous and the new left end; otherwise the previous and new right end,
                // provided the previous right cost was known.
                if (c->alpha == a)
                    alpha = cg_cubic(a0, fa0, da0, a, fa, da);
                else if (qb0)
                    alpha = cg_cubic(b, fb, db, b0, fb0, db0);
                else
                    alpha = -1.0f;
                if (!(alpha > a && alpha < b))
                    alpha = qb ? cg_cubic(a, fa, da, b, fb, db) : -1.0f;
                if (alpha < 0.0f) {
                    kind = "secant   ";
                    alpha = secantStep(a, da, b, db);
                }
            } else {
                kind = "secant   ";
                // Without cubics the secant runs through the two left ends or the two right ends,
                // whichever moved, when the slope changed in the right direction.
                if (c->alpha == a && da > da0)
                    alpha = a - (a - a0) * (da / (da - da0));
                else if (db < db0)
                    alpha = b - (b - b0) * (db / (db - db0));
                else
                    alpha = secantStep(a, da, b, db);
                if (!(alpha > a && alpha < b))
                    alpha = secantStep(a, da, b, db);
            }
        } else {
            kind = "bisection";
            alpha = 0.5f * (a + b);
            c->QuadOK = 0;
        }
        // Any step not strictly inside (a, b) becomes the midpoint; when the midpoint rounds to an
        // end, the interval is at float resolution and the search stops with 7.
        if (!(alpha > a && alpha < b)) {
            kind = "bisection";
            alpha = 0.5f * (a + b);
            if (alpha == a || alpha == b)
                return 7;
            c->QuadOK = 0;
        }
        // The ends at each toggle-0 pass are saved as the previous interval that the toggle-1
        // interpolation refers to.
        if (toggle == 0) {
            a0 = a;
            b0 = b;
            da0 = da;
            db0 = db;
            fa0 = fa;
            if (qb) {
                fb0 = fb;
                qb0 = 1;
            }
        }
        toggle++;
        if (toggle > 2)
            toggle = 0;

        c->alpha = alpha;
        status = cg_evaluate("fg", "n", c);
        if (status)
            return status;
        float f = c->f, df = c->df;
        // Wolfe acceptance is tried only on interpolated steps (QuadOK), never on a bisection.
        if (c->QuadOK && cg_Wolfe(alpha, f, df, c)) {
            if (P->PrintLevel >= 2)
                std::printf("             a: %13.6e f: %13.6e df: %13.6e %1s\n", alpha, f, df, kind);
            return 0;
        }
        if (!AWolfe) {
            f -= alpha * c->wolfe_hi;
            df -= c->wolfe_hi;
        }
        // Non-negative slope: the trial becomes the new right end, and its cost is known.
        if (df >= 0.0f) {
            b = alpha;
            fb = f;
            db = df;
            qb = 1;
        } else if (f <= c->fpert) {
            a = alpha;
            fa = f;
            da = df;
        } else {
            // A negative slope with a cost above fpert: the trial becomes b and cg_contract
            // shrinks [a, trial]; the old right end is saved in case contraction only widens eps.
            const float Bsave = b, dBsave = db;
            const float fBsave = fb;
            const int qBsave = qb;
            b = alpha;
            fb = f;
            db = df;
            status = cg_contract(&a, &fa, &da, &b, &fb, &db, c);
            if (status == 0)
                return 0;
            // After a widening, the trial with its negative slope becomes the left end and the
            // saved right end returns together with its cost flag.
            if (status == -1) {
                if (c->neps > P->neps)
                    return 6;
                a = alpha;
                fa = f;
                da = df;
                b = Bsave;
                fb = fBsave;
                db = dBsave;
                qb = qBsave;
            } else {
                qb = 1;
            }
        }
        if (P->PrintLevel >= 2)
            printLineTrace(kind, c->QuadOK, a, b, fa, fb, qb, da, db);
    }
    // nline passes ended without an acceptance.
    return 4;
}

// ---------------------------------------------------------------------------
// Final report
// ---------------------------------------------------------------------------
namespace
{
// Writes the termination status in words, the likely causes for failures, and the final norms and
// counts to standard output.
void printFinalReport(int status, const CgDescentParameters* P, float grad_tol, long n, int64_t iter,
                      int nslowCount, float f, float f0, float gnorm, int64_t nf, int64_t ng)
{
    const char* causes = "Possible causes of this error message:";
    const char* gradLine = "   - your gradient routine has an error";
    std::printf("\nTermination status: %i\n", status);
    switch (status) {
    case 0:
        std::printf("Convergence tolerance for gradient satisfied\n");
        break;
    case 1:
        std::printf("Terminating since change in function value <= feps*|f|\n");
        break;
    case 2:
        std::printf("Number of iterations exceed specified limit\n");
        // The 64-bit counts are printed with %f after conversion to double.
        std::printf("Iterations: %10.0f maxit: %10.0f\n", (double)iter, (double)P->maxit);
        std::printf("%s\n", causes);
        std::printf("   - your tolerance may be too strict: grad_tol =  %e\n\n", (double)grad_tol);
        break;
    case 3:
        std::printf("Slope always negative in line search\n");
        std::printf("%s\n", causes);
        std::printf("   - your cost function has an error\n");
        std::printf("%s\n\n", gradLine);
        break;
    case 4:
        std::printf("Line search fails, too many iterations\n");
        std::printf("%s\n", causes);
        std::printf("   - your tolerance may be too strict: grad_tol =  %e\n\n", (double)grad_tol);
        break;
    case 5:
        std::printf("Search direction not a descent direction\n");
        break;
    case 6:
        std::printf("%s due to excessive updating of eps\n", "Line search fails");
        std::printf("%s\n", causes);
        std::printf("   - your tolerance may be too strict: grad_tol =  %e\n", (double)grad_tol);
        std::printf("%s\n\n", gradLine);
        break;
    case 7:
        std::printf("%s\n%s\n", "Line search fails", causes);
        std::printf("   - your tolerance may be too strict: grad_tol =  %e\n", (double)grad_tol);
        std::printf("%s\n", gradLine);
        std::printf("   - the parameter epsilon is too small\n\n");
        break;
    case 8:
        std::printf("Debugger is on, function value does not improve\n");
        std::printf("new value: %25.16e old value: %25.16e\n\n", (double)f, (double)f0);
        break;
    case 9:
        std::printf("%i iterations without strict improvement in cost or gradient\n\n", nslowCount);
        break;
    case 10:
        std::printf("Insufficient memory for specified problem dimension %e in cg_descent\n", (double)n);
        break;
    case 11:
        std::printf("Function nan and could not be repaired\n");
        break;
    case 12:
        std::printf("memory = %i is an invalid choice for parameter memory\n", P->memory);
        std::printf("memory should be either 0 or greater than 2\n");
        break;
    default:
        break;
    }
    std::printf("maximum norm for gradient: %13.6e\n", (double)gnorm);
    std::printf("function value:            %13.6e\n\n", (double)f);
    std::printf("iterations:              %10.0f\n", (double)iter);
    std::printf("function evaluations:    %10.0f\n", (double)nf);
    std::printf("gradient evaluations:    %10.0f\n", (double)ng);
    std::printf("===================================\n");
}
} // namespace

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------
int cg_descent(void* instance, float* x, long n, CgDescentStats* stats, CgDescentParameters* parameters,
               float grad_tol, cg_value_fn value, cg_grad_fn grad, cg_valgrad_fn valgrad, float* work,
               cg_progress_fn progress)
{
    // Without a parameter record, a local one filled by cg_default is used; P points to it until
    // the function returns, the exit report included.
    CgDescentParameters defaults;
    const CgDescentParameters* P = parameters;
    if (P == nullptr) {
        cg_default(&defaults);
        P = &defaults;
    }
    if (P->ReportParms)
        cg_printParms(const_cast<CgDescentParameters*>(P));

    CgCom com;
    // Every counter (nf, ng, neps) and every flag in com starts at zero before the fields below
    // are set.
    std::memset(&com, 0, sizeof(com));
    com.n = n;
    com.Parm = P;
    com.instance = instance;
    com.value = value;
    com.grad = grad;
    com.valgrad = valgrad;
    com.x = x;
    com.eps = P->eps;
    // PertRule starts from ScaledPerturbation, but cg_contract may clear it.
    com.PertRule = P->ScaledPerturbation;
    com.AWolfe = P->ApproxWolfe;
    com.rho = P->rho;

    int status = 0;
    int64_t iter = 0;
    // gnorm starts at FLT_MAX, so a run that ends before the first gradient reports FLT_MAX.
    float f = 0.0f, gnorm = FLT_MAX, gnorm2 = 0.0f;
    float f0report = 0.0f; // cost at the start of the last line search, for the decay report
    int nslowCount = 0;
    bool costWritten = false;  // final cost and gradient norm go to the statistics
    bool keepIterate = false;  // the line search failed: report the last accepted iterate
    bool copyTrial = false;    // statuses 1..9 other than line-search failures: x = xtemp
    float* allocated = nullptr;

    // The quadratic-run threshold cannot exceed n: n = 4 with qrestart 6 gives 4.
    const int qrestart = (long)P->qrestart < n ? P->qrestart : (int)n;

    // Any nonzero memory ends the call with status 12 before work is allocated or the cost is
    // evaluated.
    if (P->memory != 0) {
        // Only the plain conjugate-gradient path exists in this build.
        status = 12;
        goto Exit;
    }

    // The size check keeps 4n floats from overflowing size_t; n <= 0 also leaves allocated null
    // and ends with status 10.
    if (work == nullptr) {
        // Zero-filled so that an early exit reads defined values.
        if (n > 0 && (uint64_t)n <= SIZE_MAX / (4 * sizeof(float)))
            allocated = static_cast<float*>(std::calloc((size_t)4 * (size_t)n, sizeof(float)));
        if (allocated == nullptr) {
            status = 10;
            goto Exit;
        }
        work = allocated;
    }
    // The work block is split into four consecutive arrays of n floats (xtemp, d, g, gtemp), so a
    // caller-supplied block must hold 4n floats.
    com.xtemp = work;
    com.d = com.xtemp + n;
    com.g = com.d + n;
    com.gtemp = com.g + n;

    {
        // Restart period in iterations: n = 100 with restart_fac 6 gives 600; the product is
        // formed in float.
        const int64_t nrestart = (int64_t)((float)n * P->restart_fac);
        // Slow-progress limit 2n + nslow, formed in 32-bit unsigned arithmetic: n = 100 with nslow
        // 1000 gives 1200.
        const int slowLimit = (int)(int32_t)(uint32_t)(2u * (uint32_t)n + (uint32_t)P->nslow);
        const int64_t maxit = P->maxit;

        // First evaluation at x (alpha = 0: plain "fg" into g).
        com.alpha = 0.0f;
        // A failure here leaves no usable gradient, so the exit reports FLT_MAX as the norm.
        status = cg_evaluate("fg", "n", &com);
        if (status) {
            if (P->PrintLevel >= 1)
                std::printf("Function undefined at starting point\n");
            gnorm = FLT_MAX;
            goto Exit;
        }
        f = com.f;
        // f0 = 2f makes the first relative change |(f - 2f)/f| = 1 for any non-zero f, so the
        // first iteration passes the quad and cubic cut-offs.
        com.f0 = f + f;
        // SmallCost becomes absolute: the parameter times the starting |f|.
        com.SmallCost = std::fabs(f) * P->SmallCost;
        const float xnorm = cg_inf(x, n);
        // d = -g and dnorm2 = |g|^2 start the first direction as steepest descent; gnorm is the
        // max-norm used by the stop test.
        gnorm = cg_update_inf2(com.g, com.g, com.d, &gnorm2, n);
        float dnorm2 = gnorm2;

        // A gradient with NaN entries has a max-norm that skips them (an
        // all-NaN gradient reads 0) and must not pass for convergence.
        if (gnorm2 != gnorm2 || !(gnorm <= FLT_MAX)) {
            printCode11(" ?2388 ", f, gnorm2);
            if (P->PrintLevel >= 1)
                std::printf("Function undefined at starting point\n");
            status = 11;
            gnorm = FLT_MAX;
            goto Exit;
        }

        // Example: StopFac 1e-3, |g0| = 100 and grad_tol 1e-6 give tol 0.1; with StopFac 0 the
        // tolerance is grad_tol.
        const float tol = P->StopByInitialGrad ? fmax2(P->StopFac * gnorm, grad_tol) : grad_tol;
        com.tol = tol;
        // Same test as cg_tol, but with the cost passed in rather than the last evaluated one.
        auto converged = [&](float gn, float fc) {
            return P->StopByInitialGrad ? gn <= tol : gn <= (std::fabs(fc) + 1.0f) * tol;
        };
        if (P->PrintLevel >= 1)
            std::printf("iter: %5i f: %13.6e gnorm: %13.6e memk: %i\n", 0, (double)f, (double)gnorm, 0);
        if (converged(gnorm, f)) {
            status = 0;
            costWritten = true;
            goto Exit;
        }

        // Initial step.
        float alpha = P->step;
        // Example: max|x| = 2, max|g| = 10 and psi0 0.01 give 0.002; a zero x uses 2|f|/|g|^2, and
        // a zero x with zero f uses 1.
        if (alpha == 0.0f) {
            if (xnorm != 0.0f)
                alpha = P->psi0 * xnorm / gnorm;
            else if (f != 0.0f)
                alpha = (float)(2.0 * std::fabs((double)f) / (double)gnorm2);
            else
                alpha = 1.0f;
        }
        // df0 is a slope guess from the starting cost, used only to size the first cost-only quad
        // trial through max(psi_lo, df0/(psi2*dphi0)).
        float df0 = (float)(-2.0 * std::fabs((double)f) / (double)alpha);
        // The slope along d = -g is -|g|^2.
        float dphi0 = -gnorm2;
        // With delta 0.1 this is -0.8, the factor in the approximate Wolfe slope bound.
        const float delta2 = 2.0f * P->delta - 1.0f;
        // A non-positive iteration limit stops after the start evaluation with status 2.
        if (maxit <= 0) {
            iter = 1;
            status = 2;
            costWritten = true;
            copyTrial = true;
            goto Exit;
        }

        float f0 = com.f0;
        float Ck = 0.0f, Q = 0.0f, QuadTrust = 0.0f;
        int nquad = 0;        // consecutive near-quadratic iterations
        int64_t nsince = 0;   // iterations since the last restart
        int QuadF = 0;
        int Restart = 0;
        float fbest = FLT_MAX, gbest = FLT_MAX;
        float beta = 0.0f;
        (void)beta;

        for (iter = 1;; ++iter) {
            // 1. Step guess from the previous accepted step.
            alpha = P->psi2 * alpha;
            com.QuadOK = 0;
            // 2. Relative cost change.
            const float chg = f != 0.0f ? std::fabs((f - f0) / f) : 1.0f;
            com.UseCubic = (P->UseCubicStep && chg >= P->CubicCutOff) ? 1 : 0;
            // 3. Quadratic interpolation step.
            if (P->UseQuadStep) {
                // The quad step is tried while the cost still changes noticeably and is not tiny,
                // or always once QuadF is set.
                if ((chg > P->QuadCutOff && std::fabs(f) >= com.SmallCost) || QuadF) {
                    // In quadratic mode the slope at psi1*alpha is measured and the slope line
                    // extended to zero: dphi0 = -4 with slope -2 at 1 gives alpha = 4/(2/1) = 2.
                    if (QuadF) {
                        com.alpha = P->psi1 * alpha;
                        status = cg_evaluate("g", "y", &com);
                        if (status)
                            goto Exit;
                        // A slope not above dphi0 gives no usable secant; alpha then keeps the
                        // doubled guess and QuadOK stays 0.
                        if (com.df > dphi0) {
                            alpha = -dphi0 / ((com.df - dphi0) / com.alpha);
                            com.QuadOK = 1;
                        }
                        if (P->PrintLevel >= 1) {
                            if (com.QuadOK)
                                std::printf("Quad step %14.6e OK\n", (double)alpha);
                            else
                                std::printf("Quad step %14.6e done, but not OK\n", (double)alpha);
                        }
                    } else {
                        // The trial factor lies in [psi_lo, psi_hi], which is 0.1 to 10 by
                        // default.
                        const float t = fmax2(P->psi_lo, df0 / (dphi0 * P->psi2));
                        com.alpha = fmin2(t, P->psi_hi) * alpha;
                        status = cg_evaluate("f", "y", &com);
                        if (status)
                            goto Exit;
                        const float trial = com.alpha;
                        const float ftrial = com.f;   // cost-only trial: f stays the iterate's cost
                        // Minimiser of the parabola through (0, f) with slope dphi0 and through
                        // (trial, ftrial). Example: f = 10, dphi0 = -4, trial 1, ftrial 8 give
                        // denom = 2*(-2 + 4) = 4 and tq = 4*1/4 = 1, the minimiser of 10 - 4t +
                        // 2t^2.
                        const float denom = 2.0f * (((ftrial - f) / trial) - dphi0);
                        // A non-positive denom means the parabola has no minimum; the doubled
                        // guess stays and QuadOK stays 0.
                        if (denom > 0.0f) {
                            const float tq = -dphi0 * trial / denom;
                            // When the trial did not lower the cost, the step is kept at no less
                            // than QuadSafe times the trial.
                            if (ftrial >= f)
                                alpha = fmax2(tq, P->QuadSafe * trial);
                            else
                                alpha = tq;
                            com.QuadOK = 1;
                        }
                        if (P->PrintLevel >= 1) {
                            if (denom <= 0.0f)
                                std::printf("Quad step fails (denom = %14.6e)\n", (double)denom);
                            else if (com.QuadOK)
                                std::printf("Quad step %14.6e OK\n", (double)alpha);
                            else
                                std::printf("Quad step %14.6e done, but not OK\n", (double)alpha);
                        }
                    }
                } else if (P->PrintLevel >= 1) {
                    std::printf("No quad step (chg: %14.6e, cut: %10.2e)\n", (double)chg, (double)P->QuadCutOff);
                }
            }

            // 4. Line-search set-up.
            f0 = f;
            f0report = f;
            com.f0 = f;
            df0 = dphi0;
            com.df0 = dphi0;
            // fpert allows a small rise: f = 100 with eps 1e-6 gives 100.0001 under the relative
            // rule and f + 1e-6 under the absolute rule.
            com.fpert = com.PertRule ? f + com.eps * std::fabs(f) : f + com.eps;
            com.wolfe_hi = P->delta * dphi0;
            com.wolfe_lo = P->sigma * dphi0;
            com.awolfe_hi = delta2 * dphi0;
            com.alpha = alpha;

            // 5. Line search; a failed Wolfe search is repeated once in
            // approximate-Wolfe mode (except when the slope stayed negative).
            status = cg_line(&com);
            // The approximate retry starts from whatever step com.alpha holds after the failed
            // search, and once set AWolfe stays on for the rest of the run.
            if (status > 0 && !com.AWolfe) {
                if (P->PrintLevel >= 1)
                    std::printf("\nWOLFE LINE SEARCH FAILS\n");
                // Status 3, a slope still negative after every expansion, is not retried.
                if (status != 3) {
                    com.AWolfe = 1;
                    status = cg_line(&com);
                }
            }
            if (status) {
                // After a line-search failure x, its gradient g and its cost f are still those
                // from before the search, and those are reported.
                if (status != 11) {
                    // Keep the last accepted iterate, not the failed trial.
                    keepIterate = true;
                    costWritten = true;
                }
                goto Exit;
            }
            alpha = com.alpha;
            const float fprev = f;
            f = com.f;
            const float dphi = com.df;

            // 6. Negligible predicted decrease.
            if (P->feps * std::fabs(f) >= -alpha * dphi0) {
                status = 1;
                costWritten = true;
                copyTrial = true;
                goto Exit;
            }

            // 7. Running cost average.
            Q = P->Qdecay * Q + 1.0f;
            Ck = Ck + (std::fabs(fprev) - Ck) / Q;

            // 8. How quadratic did the cost behave along d?
            {
                // For an exact quadratic f - f0 = alpha*(dphi0 + dphi)/2, so 2(f - f0)/t - 1 is 0;
                // QuadTrust measures the deviation, and a near-zero t counts as quadratic.
                const float t = alpha * (dphi + dphi0);
                if (std::fabs(t) <= P->qeps * fmin2(Ck, 1.0f))
                    QuadTrust = 0.0f;
                else
                    QuadTrust = (float)std::fabs(2.0 * ((double)f - (double)f0) / (double)t - 1.0);
                if (QuadTrust <= P->qrule)
                    nquad++;
                else
                    nquad = 0;
                // After qrestart near-quadratic iterations in a row, later iterations use the
                // gradient-based quad step.
                if (nquad == qrestart)
                    QuadF = 1;
                nsince++;
            }

            // 9. Switch to approximate Wolfe once the cost barely moves.
            if (!com.AWolfe && std::fabs(f - f0) < P->AWolfeFac * Ck) {
                com.AWolfe = 1;
                if (com.Wolfe)
                    Restart = 1;
            }

            // 10. Restart decision.
            if (nsince >= nrestart || (nquad == qrestart && (int64_t)nquad != nsince))
                Restart = 1;

            if (Restart) {
                // 11. Restart along the steepest descent.
                if (P->PrintLevel >= 1)
                    std::printf("RESTART CG\n");
                // The trial point becomes the new iterate before the gradient is taken over from
                // gtemp.
                cg_copy(x, com.xtemp, n);
                gnorm = cg_update_inf2(com.g, com.gtemp, com.d, &gnorm2, n);
                if (converged(gnorm, f)) {
                    status = 0;
                    costWritten = true;
                    goto Exit;
                }
                Restart = 0;
                dnorm2 = gnorm2;
                beta = 0.0f;
                nsince = 0;
                nquad = 0;
                dphi0 = -gnorm2;
            } else {
                // 12. Conjugate-gradient update with y = gtemp - g.
                cg_copy(x, com.xtemp, n);
                float ykyk = 0.0f, ykgk = 0.0f;
                gnorm = cg_update_ykyk(com.g, com.gtemp, &ykyk, &ykgk, n);
                if (converged(gnorm, f)) {
                    status = 0;
                    costWritten = true;
                    goto Exit;
                }
                // dkyk = d.(gnew - gold) equals dphi - dphi0, since dphi = d.gnew and dphi0 =
                // d.gold.
                const float dkyk = dphi - dphi0;
                // With AdjustBeta the weight is 2 - 1/(0.1*QuadTrust + 1): 1 for an exactly
                // quadratic step, approaching 2 as QuadTrust grows.
                const float t = P->AdjustBeta ? (float)(2.0 - 1.0 / (0.1 * (double)QuadTrust + 1.0)) : P->theta;
                // beta = (y.g - t*dphi*|y|^2/(d.y))/(d.y), then bounded below by
                // BetaLower*dphi0/|d|^2, a negative number that limits how far beta can fall.
                beta = (ykgk - t * dphi * ykyk / dkyk) / dkyk;
                beta = fmax2(beta, P->BetaLower * dphi0 / dnorm2);
                dnorm2 = cg_update_d(com.d, com.g, beta, &gnorm2, n);
                // The new slope d.g = (-g + beta*d_old).g = beta*dphi - |g|^2 is obtained without
                // another dot product.
                dphi0 = beta * dphi - gnorm2;
                // CheckDecay recomputes d.g and warns when it differs from dphi0 by more than
                // CheckDecayTol in relative terms.
                if (P->CheckDecay) {
                    const float dg = cg_dot(com.d, com.g, n);
                    if (std::fabs(dg - dphi0) > P->CheckDecayTol * std::fabs(dphi0)) {
                        std::printf("Warning, dphi0 != d'g!\n");
                        std::printf("dphi0:%13.6e, d'g:%13.6e\n", (double)dphi0, (double)dg);
                    }
                }
            }

            // 13. Slow progress.
            if (f < fbest || gnorm2 < gbest) {
                nslowCount = 0;
                fbest = fmin2(f, fbest);
                gbest = fmin2(gnorm2, gbest);
            } else {
                nslowCount++;
            }
            if (nslowCount > slowLimit) {
                status = 9;
                costWritten = true;
                copyTrial = true;
                goto Exit;
            }

            // 14. Trace.
            if (P->PrintLevel >= 1)
                std::printf("\niter: %5i f = %13.6e gnorm = %13.6e memk: %i Subspace: %i\n", (int)iter, (double)f,
                            (double)gnorm, 0, 0);

            // 15. Decay check.
            if (P->CheckDecay && f > f0 + P->CheckDecayTol * Ck) {
                status = 8;
                costWritten = true;
                copyTrial = true;
                goto Exit;
            }
            // 16. Descent check.
            if (dphi0 > 0.0f) {
                status = 5;
                costWritten = true;
                copyTrial = true;
                goto Exit;
            }
            // 17. Report the completed iteration (xtemp equals the new x).
            if (progress != nullptr)
                progress(instance, com.xtemp, (int)iter, alpha, f);
            // 18. Iteration limit.
            if (iter >= maxit) {
                iter = iter + 1;
                status = 2;
                costWritten = true;
                copyTrial = true;
                goto Exit;
            }
        }
    }

Exit:
    // Copies the last trial point and its gradient over x and g and recomputes the max-norm from
    // gtemp.
    if (copyTrial) {
        // Result is the last evaluated point (the accepted iterate here).
        cg_copy(x, com.xtemp, n);
        cg_copy(com.g, com.gtemp, n);
        gnorm = cg_inf(com.gtemp, n);
    } else if (keepIterate) {
        // x and g are the last accepted iterate and its gradient; f its cost.
        gnorm = cg_inf(com.g, n);
    }
    // Counts are always written; the final cost and gradient norm only when costWritten is set, so
    // statuses 10, 11 and 12 leave those two as the caller set them.
    if (stats != nullptr) {
        stats->nFuncEvals = com.nf;
        stats->nGradEvals = com.ng;
        stats->nIterations = iter;
        stats->nSubIterations = 0;
        stats->nSubspaces = 0;
        if (costWritten) {
            stats->finalCost = f;
            stats->finalGradNorm = gnorm;
        }
    }
    // f0report, the cost at the start of the last line search, is shown against the final cost in
    // the decay message.
    if (P->ReportFinal || P->PrintLevel >= 1)
        printFinalReport(status, P, grad_tol, n, iter, nslowCount, f, f0report, gnorm, com.nf, com.ng);
    // free of a null pointer does nothing, so a caller-supplied work block is left alone.
    std::free(allocated);
    return status;
}
