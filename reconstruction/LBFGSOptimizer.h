#ifndef TRELK_RECONSTRUCTION_LBFGSOPTIMIZER_H
#define TRELK_RECONSTRUCTION_LBFGSOPTIMIZER_H

#include "reconstruction/Optimizer.h"

#include <lbfgs.h>

// Optimizer over liblbfgs. The installed library works in double precision,
// so each run bridges it to the float image:
//   - a double copy of x (lbfgs_malloc) is the library's vector;
//   - before every cost evaluation the library's point is narrowed into x's
//     own buffer, the cost function writes a float gradient into a bridge
//     buffer, which is widened into the library's gradient;
//   - before the per-iteration hook the library's point is narrowed into x;
//   - after the run the library's final point is always narrowed into x.
// Bridge memory per run: n doubles plus n floats (n = 2N floats of the image),
// i.e. three image-sized float buffers, reported under the tag
// "LBFGSOptimizerBridge"; the library's own history is in double as well.
//
// Options: "maxIters" (default 50; 0 = no limit), "linesearch" ("bt_armijo",
// "bt_wolfe", anything else More-Thuente).
class LBFGSOptimizer : public Optimizer
{
public:
    LBFGSOptimizer();
    ~LBFGSOptimizer() override;
    using Optimizer::init;
    void init(CostFunction* cf, std::map<std::string, std::string> options) override;
    float runOptimization(Data* x, Data* x0, Data* third, Data* fourth) override;

    // The hook of one completed iteration; also counts it.
    void iterationDone(Data* x, int iteration, float step);
    Data* getData() { return m_x; }

    const lbfgs_parameter_t& parameters() const { return m_param; }
    int maxIters() const { return m_maxIters; }
    int completedIterations() const { return m_iteration; }
    // Text line printed for a library status, or null for unlisted codes.
    static const char* statusText(int status);

    // Float-side view and bridge state of the current run (used by the
    // library callbacks).
    Data view(float* buffer) { return wrapFlat(buffer, m_xDims, m_x != nullptr ? m_x->m_mask : nullptr); }
    CostFunction* costFunction() { return m_costFunction; }
    float* bridgeImage() { return m_x != nullptr ? reinterpret_cast<float*>(m_x->m_data) : nullptr; }
    float* bridgeGradient() { return m_gradF; }

private:
    std::map<std::string, std::string> m_options;
    int m_maxIters;
    int m_iteration;
    std::map<Data::Dim, long> m_xDims;
    lbfgs_parameter_t m_param;
    Data* m_x;        // not owned
    float* m_gradF;   // bridge gradient of the current run
};

// Float-side callbacks (the bridge calls them with narrowed arrays).
float evalCostFunc_LBFGS(void* instance, const float* x, float* g, int n, float step);
int progress_LBFGS(void* instance, const float* x, const float* g, float fx, float xnorm, float gnorm, float step,
                   int n, int k, int ls);

#endif
