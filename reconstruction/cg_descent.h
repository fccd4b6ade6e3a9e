#ifndef TRELK_RECONSTRUCTION_CG_DESCENT_H
#define TRELK_RECONSTRUCTION_CG_DESCENT_H

// Single-precision CG_DESCENT: nonlinear conjugate gradients with the Wolfe /
// approximate-Wolfe line search of Hager and Zhang. Every vector, every real
// scalar of the working state and every real parameter is a 32-bit float; the
// few double-precision intermediates are marked in cg_descent.cpp.
//
// The engine is a set of free functions without global state. The caller
// passes an opaque instance pointer that is handed back unchanged as the
// first argument of every callback, so one engine serves any number of
// concurrent minimisations (one per thread).
//
// Only the plain conjugate-gradient path (memory = 0) is built; a parameter
// record asking for the limited-memory variants (memory != 0) is rejected with
// status 12 before any callback runs.

#include <cstdint>

// Parameter record; field order and defaults are fixed (see cg_default).
struct CgDescentParameters
{
    int ReportFinal;        // print the final report
    int PrintLevel;         // trace level 0..3 (tests >= 1 and >= 2)
    int ReportParms;        // print this record at entry
    int LimitedMemory;      // limited-memory variant even when memory < n
    int memory;             // stored vectors; 0 = plain CG; 1, 2 invalid
    int SubCheck;
    int SubSkip;
    float eta0;
    float eta1;
    float eta2;
    int ApproxWolfe;        // approximate Wolfe from the start
    float AWolfeFac;        // switch to approximate Wolfe once |f - f0| < AWolfeFac*Ck
    float Qdecay;           // decay of the running cost average Ck
    int nslow;              // non-improving iterations allowed beyond 2n
    int StopByInitialGrad;  // gnorm <= max(grad_tol, StopFac*gnorm0) instead of grad_tol*(1+|f|)
    float StopFac;
    int ScaledPerturbation; // cost error eps*|f| (else eps)
    float eps;
    float egrow;
    int UseQuadStep;
    float QuadCutOff;
    float QuadSafe;
    int UseCubicStep;
    float CubicCutOff;
    float SmallCost;
    int CheckDecay;
    float CheckDecayTol;
    float step;             // initial step, 0 = automatic
    int64_t maxit;          // iteration limit
    int ntries;             // expansions in the line search; retries of a non-finite value
    float ExpandSafe;
    float SecantAmp;
    float RhoGrow;
    int neps;               // most eps updates
    int nshrink;            // most passes of a contraction
    int nline;              // most bracketing iterations
    float restart_fac;      // restart every restart_fac*n iterations
    float feps;
    float nan_rho;
    float nan_decay;
    float delta;            // Wolfe sufficient decrease
    float sigma;            // Wolfe curvature
    float gamma;            // required bracket shrink per cycle
    float rho;              // bracket growth
    float psi0;
    float psi_lo;
    float psi_hi;
    float psi1;
    float psi2;
    int AdjustBeta;
    float BetaLower;
    float theta;
    float qeps;
    float qrule;
    int qrestart;
};

struct CgDescentStats
{
    float finalCost;
    float finalGradNorm;   // max-norm of the final gradient
    int64_t nIterations;
    int64_t nSubIterations;
    int64_t nSubspaces;
    int64_t nFuncEvals;
    int64_t nGradEvals;
};

// Callbacks; x and g are arrays of n floats, instance is the caller's pointer.
typedef float (*cg_value_fn)(void* instance, float* x, long n);
typedef void (*cg_grad_fn)(void* instance, float* g, float* x, long n);
typedef float (*cg_valgrad_fn)(void* instance, float* g, float* x, long n);
typedef void (*cg_progress_fn)(void* instance, float* x, int iter, float alpha, float f);

// Minimises from x (overwritten with the result) and returns a status 0..12.
// stats, parameters, valgrad, work and progress may be null. work, when given,
// holds 4*n floats (trial point, direction, gradient, trial gradient).
int cg_descent(void* instance, float* x, long n, CgDescentStats* stats,
               CgDescentParameters* parameters, float grad_tol,
               cg_value_fn value, cg_grad_fn grad, cg_valgrad_fn valgrad,
               float* work, cg_progress_fn progress);

void cg_default(CgDescentParameters* p);
int cg_printParms(CgDescentParameters* p);

// Working state of one minimisation, shared by the engine and its line
// search. Exposed so that the line search can be exercised on its own.
struct CgCom
{
    long n;
    int64_t nf, ng;           // cost and gradient evaluations
    float* x;                 // current iterate
    float* xtemp;             // trial point x + alpha*d
    float* d;                 // search direction
    float* g;                 // gradient at x
    float* gtemp;             // gradient at xtemp
    float alpha;              // trial / accepted step
    float alphaold;           // previous expansion step (mode "p" repairs towards it)
    float f;                  // cost of the last evaluation
    float df;                 // slope d.gtemp of the last evaluation
    float f0;                 // cost at the start of the line search
    float df0;                // slope dphi0 at the start of the line search
    float fpert;              // perturbed cost bound of the approximate test
    float eps;
    float wolfe_hi;           // delta*dphi0
    float wolfe_lo;           // sigma*dphi0
    float awolfe_hi;          // (2 delta - 1)*dphi0
    float SmallCost;          // SmallCost * |f(start)|
    float tol;                // gradient tolerance of the run
    float rho;                // expansion growth, set by repairing evaluations
    int neps;                 // eps updates so far
    int AWolfe;               // approximate Wolfe conditions in force
    int Wolfe;                // a Wolfe-mode search has run
    int PertRule;             // fpert relative to |f0|
    int QuadOK;               // last interpolation step counts as accepted
    int UseCubic;             // cubic interpolation allowed
    const CgDescentParameters* Parm;
    void* instance;
    cg_value_fn value;
    cg_grad_fn grad;
    cg_valgrad_fn valgrad;
};

int cg_evaluate(const char* what, const char* mode, CgCom* com);
int cg_Wolfe(float alpha, float f, float dphi, CgCom* com);
float cg_cubic(float a, float fa, float da, float b, float fb, float db);
int cg_contract(float* a, float* fa, float* da, float* b, float* fb, float* db, CgCom* com);
int cg_line(CgCom* com);
int cg_tol(float gnorm, CgCom* com);
int return11(const char* tag, float f, float df);

// Vector kernels. Loops take the leading n mod 5 elements one by one, then
// blocks of five; sums accumulate in float in element order (cg_dot adds
// each block of five into a block sum first). Lengths <= 0 do nothing.
float cg_dot(const float* x, const float* y, long n);
float cg_dot0(const float* x, const float* y, int n);
void cg_step(float* xnew, const float* x, const float* d, float alpha, long n);
void cg_copy(float* y, const float* x, long n);
void cg_copy0(float* y, const float* x, int n);
void cg_scale(float* y, const float* x, float s, long n);
void cg_scale0(float* y, const float* x, float s, int n);
void cg_daxpy(float* x, const float* d, float alpha, long n);
void cg_daxpy0(float* x, const float* d, float alpha, int n);
float cg_inf(const float* x, long n);
void cg_init(float* x, float s, long n);
float cg_update_inf2(float* gold, const float* gnew, float* d, float* gnorm2, long n);
float cg_update_ykyk(float* gold, const float* gnew, float* ykyk, float* ykgk, long n);
float cg_update_d(float* d, const float* g, float beta, float* gnorm2, long n);
float cg_update_2(float* gold, const float* gnew, float* d, long n);
float cg_update_inf(float* gold, const float* gnew, float* d, long n);
void cg_Yk(float* y, float* gold, const float* gnew, float* yty, long n);
void cg_trisolve(float* x, const float* R, int m, int n, int upper);
void cg_matvec(float* y, const float* A, const float* x, int n, int m, int w);

#endif
