#ifndef TRELK_RECONSTRUCTION_CGDESCENTOPTIMIZER_H
#define TRELK_RECONSTRUCTION_CGDESCENTOPTIMIZER_H

#include "reconstruction/Optimizer.h"
#include "reconstruction/cg_descent.h"

// Optimizer over the single-precision CG_DESCENT engine (plain conjugate
// gradients, memory 0, nothing printed by the engine but its code-11 lines).
// Each run allocates the engine's 4*n-float work array once (reported under
// the tag "CgDescentOptimizer"), wraps the engine's arrays as Data views for
// every cost evaluation (no copies) and runs the per-iteration hook after
// each completed engine iteration. Options: "maxIters" (default 20).
class CgDescentOptimizer : public Optimizer
{
public:
    static const int memory = 0;

    CgDescentOptimizer();
    ~CgDescentOptimizer() override;
    using Optimizer::init;
    void init(CostFunction* cf, std::map<std::string, std::string> options) override;
    float runOptimization(Data* x, Data* x0, Data* third, Data* fourth) override;

    // The hook of one completed iteration (iter and step are not used).
    void iterationDone(Data* x, int iter, float step);
    Data* getData() { return m_x; }

    // Engine-side view of an array of the current run.
    Data view(float* buffer) { return wrapFlat(buffer, m_xDims, m_x != nullptr ? m_x->m_mask : nullptr); }
    CostFunction* costFunction() { return m_cost; }
    const CgDescentStats& stats() const { return m_stats; }
    const CgDescentParameters& parameters() const { return m_param; }
    int maxIters() const { return m_maxIters; }

private:
    std::map<Data::Dim, long> m_xDims;
    CostFunction* m_cost;   // not owned
    Data* m_x;              // not owned
    Data* m_named;          // not owned, not read
    CgDescentParameters m_param;
    CgDescentStats m_stats;
    std::map<std::string, std::string> m_options;
    int m_maxIters;
};

// Engine callbacks; instance is the CgDescentOptimizer.
float evalCostF_CgDescent(void* instance, float* x, long n);
void evalCostG_CgDescent(void* instance, float* g, float* x, long n);
float evalCostFG_CgDescent(void* instance, float* g, float* x, long n);
void progress_CgDescent(void* instance, float* x, int iter, float step, float f);

#endif
