#ifndef TRELK_RECONSTRUCTION_NLCGOPTIMIZER_H
#define TRELK_RECONSTRUCTION_NLCGOPTIMIZER_H

#include "reconstruction/Optimizer.h"

#include <complex>

// Fletcher-Reeves nonlinear conjugate gradients on Data images with a
// backtracking (Armijo) line search whose initial step adapts between
// iterations. No restarts. Observers run only when verbose, and the cost
// function's iterationDone is never called (weight schedules stay at their
// first entry). Three image-sized work buffers per run (direction, gradient,
// trial point), allocated and released by the run. Options: "maxIters"
// (default 20).
class NlCgOptimizer : public Optimizer
{
public:
    NlCgOptimizer();
    ~NlCgOptimizer() override;
    using Optimizer::init;
    void init(CostFunction* cf, std::map<std::string, std::string> options) override;
    float runOptimization(Data* x, Data* x0, Data* third, Data* fourth) override;

    // <a, b> = sum_i conj(a_i) * b_i over all samples of a, real and
    // imaginary parts summed separately in float, in sample order.
    static std::complex<float> innerProduct(Data& a, Data& b);
    void getDim(int& ny, int& nx, int& nc) const;
    Data* getData() { return m_x; }
    int maxIters() const { return m_maxIters; }

private:
    std::map<std::string, std::string> m_options;
    std::map<Data::Dim, long> m_xDims;
    int m_maxIters;
    int m_maxLineSearch;
    float m_alpha;  // sufficient-decrease factor
    float m_beta;   // step reduction factor
    int m_dims3[3];
    Data* m_x;      // not owned
};

#endif
