/*
 * Runs the double-precision liblbfgs on a float complex image by bridging between the library's
 * double vector and float buffers. runOptimization counts two floats per sample, copies the start
 * image into a library-allocated double vector and calls lbfgs with bridgeEvaluate and
 * bridgeProgress, passing this as the instance. bridgeEvaluate narrows each trial point to float,
 * evaluates the cost function through evalCostFunc_LBFGS and widens the float gradient back to
 * double. bridgeProgress narrows the accepted point and passes it to progress_LBFGS, which logs,
 * runs the iteration hook and can stop the run. init must run first to set the cost function and
 * the library parameters.
 */
#include "reconstruction/LBFGSOptimizer.h"

#include "core/MallocProxy.h"

#include <omp.h>

#include <cstdio>
#include <cstring>
#include <iostream>

// The installed liblbfgs is built for double; defining its float
// configuration against that binary would corrupt the heap.
static_assert(sizeof(lbfgsfloatval_t) == sizeof(double), "liblbfgs is expected in its double-precision build");

namespace
{
// This is the tag under which the bridge buffers' bytes are tracked.
const char kBridgeTag[] = "LBFGSOptimizerBridge";

// x (float, n) := xd (double, n)
void narrow(float* x, const lbfgsfloatval_t* xd, int n)
{
    for (int i = 0; i < n; ++i)
        x[i] = (float)xd[i];
}

lbfgsfloatval_t bridgeEvaluate(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g, const int n,
                               const lbfgsfloatval_t step)
{
    auto* self = static_cast<LBFGSOptimizer*>(instance);
    float* xf = self->bridgeImage();
    float* gf = self->bridgeGradient();
    narrow(xf, x, n);
    // The cost function works only on float data; the float gradient is then widened element by
    // element into the library's g.
    const float f = evalCostFunc_LBFGS(instance, xf, gf, n, (float)step);
    for (int i = 0; i < n; ++i)
        g[i] = gf[i];
    return f;
}

int bridgeProgress(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g, const lbfgsfloatval_t fx,
                   const lbfgsfloatval_t xnorm, const lbfgsfloatval_t gnorm, const lbfgsfloatval_t step, int n, int k,
                   int ls)
{
    auto* self = static_cast<LBFGSOptimizer*>(instance);
    float* xf = self->bridgeImage();
    narrow(xf, x, n);
    // The float gradient of the last evaluation: the library's last trial is
    // its accepted point.
    return progress_LBFGS(instance, xf, self->bridgeGradient(), (float)fx, (float)xnorm, (float)gnorm, (float)step, n,
                          k, ls);
}
} // namespace

LBFGSOptimizer::LBFGSOptimizer() : m_maxIters(50), m_iteration(0), m_x(nullptr), m_gradF(nullptr)
{
    lbfgs_parameter_init(&m_param);
}

LBFGSOptimizer::~LBFGSOptimizer()
{
    deleteLogger();
}

void LBFGSOptimizer::init(CostFunction* cf, std::map<std::string, std::string> options)
{
    m_costFunction = cf;
    m_options = options;
    m_iteration = 0;
    // Parameters are reset to the library defaults on every init, so options from an earlier run
    // do not carry over.
    lbfgs_parameter_init(&m_param);
    auto it = m_options.find("maxIters");
    m_maxIters = it != m_options.end() ? parseIterations(it->second) : 50;
    m_param.max_iterations = m_maxIters;
    it = m_options.find("linesearch");
    if (it != m_options.end()) {
        // Line-search names other than these two leave the library's default method.
        if (it->second == "bt_wolfe")
            m_param.linesearch = LBFGS_LINESEARCH_BACKTRACKING_WOLFE;
        else if (it->second == "bt_armijo")
            m_param.linesearch = LBFGS_LINESEARCH_BACKTRACKING_ARMIJO;
    }
    // These fixed line-search limits always replace the defaults, whatever the options say.
    m_param.max_linesearch = 15;
    m_param.ftol = 0.01;
    m_param.gtol = 0.99;
}

const char* LBFGSOptimizer::statusText(int status)
{
    // liblbfgs return codes are mapped to messages; an unlisted code yields null, and the caller
    // then prints no extra line.
    switch (status) {
    case 0: return "(converged)";
    case 1: return "Stop - converged :-)";
    case 2: return "(already minimized)";
    case -1022: return "(Out of memory)";
    case -1001: return "(A rounding error occured / line search not successful.)";
    case -1000: return "(The line-search step became smaller than lbfgs_parameter_t::min_step.)";
    case -998: return "(line search failed)";
    case -997: return "(max. iterations reached)";
    case -995: return "(A logic error (negative line-search step) occurred)";
    case -994: return "(search direction increases gradient)";
    default: return nullptr;
    }
}

float LBFGSOptimizer::runOptimization(Data* x, Data* x0, Data* third, Data* fourth)
{
    m_xDims = x->m_dims;
    m_x = x;
    m_iteration = 0;
    // Each complex sample is two floats, real then imaginary, so 1000 samples give n = 2000.
    const int64_t n64 = 2 * sampleCount(*x);
    const int n = (int)n64;
    setStart(x, x0, true);
    m_param.max_iterations = m_maxIters;
    if (m_logger != nullptr)
        m_logger->append(std::string("Running L-BFGS optimization"));

    const int t = omp_get_thread_num();
    // The library takes an int count, so an empty image or one beyond the int range is refused
    // with a return of 0.
    if (n64 <= 0 || n64 > 0x7fffffff) {
        std::fprintf(stderr, "LBFGSOptimizer::runOptimization: %lld unknowns cannot be passed to the library\n",
                     (long long)n64);
        return 0.0f;
    }

    // Bridge buffers: the library's double vector and the float gradient.
    lbfgsfloatval_t* xd = lbfgs_malloc(n);
    m_gradF = static_cast<float*>(MallocProxy::allocate_memory_default((unsigned long)n * sizeof(float)));
    if (xd == nullptr || m_gradF == nullptr) {
        std::fprintf(stderr, "LBFGSOptimizer::runOptimization: cannot allocate the bridge buffers\n");
        if (xd != nullptr)
            lbfgs_free(xd);
        MallocProxy::free_memory_default(m_gradF);
        m_gradF = nullptr;
        return 0.0f;
    }
    MallocProxy::trackMemoryAdd(kBridgeTag, (long)((unsigned long)n * (sizeof(lbfgsfloatval_t) + sizeof(float))));
    // The float gradient starts at zero until the library's first evaluation fills it.
    std::memset(m_gradF, 0, (size_t)n * sizeof(float));
    const float* xf = reinterpret_cast<const float*>(x->m_data);
    for (int i = 0; i < n; ++i)
        xd[i] = xf[i];

    lbfgsfloatval_t fx = 0.0;
    // fx receives the library's final cost, and status its return code.
    const int status = lbfgs(n, xd, &fx, bridgeEvaluate, bridgeProgress, this, &m_param);

    // Whatever the status, the image holds the library's final point.
    narrow(reinterpret_cast<float*>(x->m_data), xd, n);
    lbfgs_free(xd);
    MallocProxy::free_memory_default(m_gradF);
    m_gradF = nullptr;

    std::cerr << "(" << t << ") L-BFGS optimization " << (fourth != nullptr ? fourth->getDescription() : "")
              << " terminated with status code = " << status << std::endl;
    if (const char* text = statusText(status))
        std::cerr << text << std::endl;
    // The final cost is narrowed to float.
    return (float)fx;
}

void LBFGSOptimizer::iterationDone(Data* x, int iteration, float step)
{
    // The cost function's iteration hook runs on the accepted point before the iteration is
    // counted.
    runIterationHook(m_costFunction, x, true);
    m_iteration++;
}

float evalCostFunc_LBFGS(void* instance, const float* x, float* g, int n, float step)
{
    auto* self = static_cast<LBFGSOptimizer*>(instance);
    Data vx = self->view(const_cast<float*>(x));
    Data vg = self->view(g);
    // evaluateFG receives x and g as Data built by view() over the float buffers.
    return self->costFunction()->evaluateFG(&vx, &vg);
}

int progress_LBFGS(void* instance, const float* x, const float* g, float fx, float xnorm, float gnorm, float step,
                   int n, int k, int ls)
{
    auto* self = static_cast<LBFGSOptimizer*>(instance);
    if (self->isVerbose() > 0) {
        std::printf("Iteration %d:\n", k);
        std::printf("  fx = %f, ", (double)fx);
        std::printf("  xnorm = %f, gnorm = %f, step = %f\n", (double)xnorm, (double)gnorm, (double)step);
        std::printf("\n");
    }
    Data vx = self->view(const_cast<float*>(x));
    // The library numbers its iterations from 1; the hook gets a zero-based index.
    self->iterationDone(&vx, k - 1, step);
    // A nonzero return makes liblbfgs stop; for example, a step of 5e-6 ends the run at k = 5 but
    // not at k = 4.
    if (step < 1e-5f && k > 4) {
        std::cerr << "LBFGSOptimizer: step size too small - aborting after iteration #" << k << std::endl;
        std::cerr << "Iteration fx = " << fx << ", xnorm = " << xnorm << ", gnorm = " << gnorm << ", step=" << step
                  << std::endl;
        return 1;
    }
    return 0;
}
