/*
 * Runs the single-precision CG_DESCENT engine on an image whose complex samples it treats as
 * interleaved floats. init resets the engine parameters and reads the options; runOptimization
 * records x's dimensions for view(), allocates the work array, expects the start to be in x and
 * hands the engine this object as instance together with four free callbacks. Each callback casts
 * the instance back, wraps the engine's float arrays as Data views shaped like x and forwards them
 * to the cost function. m_x and m_xDims are set by runOptimization before the engine starts, so a
 * callback run outside a run has no valid shape.
 */
#include "reconstruction/CgDescentOptimizer.h"

#include "core/MallocProxy.h"

#include <omp.h>

#include <cstdio>
#include <cstring>
#include <iostream>

// Namespace-scope definition of the in-class constant, giving it storage should anything bind it
// to a reference or take its address.
const int CgDescentOptimizer::memory;

CgDescentOptimizer::CgDescentOptimizer() : m_cost(nullptr), m_x(nullptr), m_named(nullptr), m_maxIters(1)
{
    // Engine defaults first, then memory and LimitedMemory are forced so the engine runs plain
    // conjugate gradients.
    cg_default(&m_param);
    m_param.memory = memory;
    m_param.LimitedMemory = 0;
    // A defined start: a code-11 end of the first run reports 0, not garbage.
    std::memset(&m_stats, 0, sizeof(m_stats));
}

CgDescentOptimizer::~CgDescentOptimizer()
{
    deleteLogger();
}

void CgDescentOptimizer::init(CostFunction* cf, std::map<std::string, std::string> options)
{
    m_cost = cf;
    m_options = options;
    cg_default(&m_param);
    m_param.LimitedMemory = 0;
    m_param.memory = memory;
    // ReportFinal is cleared here only when not verbose, but runOptimization clears it on every
    // run regardless.
    if (isVerbose() == 0)
        m_param.ReportFinal = 0;
    auto it = m_options.find("maxIters");
    // Without "maxIters" a run is capped at 20 iterations; before init the constructor's value of
    // 1 applies.
    m_maxIters = it != m_options.end() ? parseIterations(it->second) : 20;
}

float CgDescentOptimizer::runOptimization(Data* x, Data* x0, Data* third, Data* fourth)
{
    m_xDims = x->m_dims;
    m_x = x;
    m_named = fourth;
    const int64_t N = sampleCount(*x);
    // n counts floats, two per complex sample: N = 1000 samples gives n = 2000.
    const long n = (long)(2 * N);

    m_param.ReportFinal = 0;
    m_param.PrintLevel = 0;
    m_param.ReportParms = 0;
    m_param.maxit = (int64_t)m_maxIters;

    // Engine work: trial point, direction, gradient, trial gradient.
    const unsigned long bytes = (unsigned long)(m_param.LimitedMemory ? 16 : 4) * (unsigned long)n * sizeof(float);
    float* work = static_cast<float*>(MallocProxy::allocate_memory_default(bytes));
    if (work != nullptr) {
        std::memset(work, 0, bytes);
        MallocProxy::trackMemoryAdd("CgDescentOptimizer", (long)bytes);
    } else {
        // The engine then tries its own allocation and reports status 10
        // when that fails too.
        std::fprintf(stderr, "CgDescentOptimizer::runOptimization: cannot allocate %lu bytes of work memory\n",
                     bytes);
    }

    // The engine iterates in place on x->m_data, so the start must be in x before cg_descent is
    // called.
    setStart(x, x0, true);
    if (m_logger != nullptr)
        m_logger->append(std::string("Running CG_descent optimization"));

    const int status = cg_descent(this, reinterpret_cast<float*>(x->m_data), n, &m_stats, &m_param, 1e-9f,
                                  evalCostF_CgDescent, evalCostG_CgDescent, evalCostFG_CgDescent, work,
                                  progress_CgDescent);

    const int t = omp_get_thread_num();
    std::cout << "Thread (" << t << ") finished with code " << status << " after " << m_stats.nIterations
              << " iterations." << std::endl;
    if (status == 11)
        std::cerr << "Thread (" << t << ") Code 11 function value: " << m_stats.finalCost << std::endl;

    // The work array is released only after the engine has returned, since it is used throughout
    // the run.
    MallocProxy::free_memory_default(work);
    return m_stats.finalCost;
}

void CgDescentOptimizer::iterationDone(Data* x, int iter, float step)
{
    runIterationHook(m_cost, x, true);
}

float evalCostF_CgDescent(void* instance, float* x, long n)
{
    auto* self = static_cast<CgDescentOptimizer*>(instance);
    // The view shares the engine's buffer with x's dimensions and mask, so the cost function reads
    // the engine's trial point directly.
    Data vx = self->view(x);
    return self->costFunction()->evaluateF(&vx);
}

void evalCostG_CgDescent(void* instance, float* g, float* x, long n)
{
    auto* self = static_cast<CgDescentOptimizer*>(instance);
    Data vx = self->view(x);
    // The gradient view also aliases engine memory: whatever evaluateG leaves in g is the engine's
    // gradient.
    Data vg = self->view(g);
    self->costFunction()->evaluateG(&vx, &vg);
}

float evalCostFG_CgDescent(void* instance, float* g, float* x, long n)
{
    auto* self = static_cast<CgDescentOptimizer*>(instance);
    Data vx = self->view(x);
    Data vg = self->view(g);
    return self->costFunction()->evaluateFG(&vx, &vg);
}

void progress_CgDescent(void* instance, float* x, int iter, float step, float f)
{
    auto* self = static_cast<CgDescentOptimizer*>(instance);
    Data vx = self->view(x);
    if (self->isVerbose() != 0)
        std::cout << "Iteration " << iter << ": step=" << step << ", fx=" << f << std::endl;
    // The engine's iteration number is passed one lower, though iterationDone does not use it.
    self->iterationDone(&vx, iter - 1, step);
}
