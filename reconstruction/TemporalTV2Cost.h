#pragma once

#include "reconstruction/CostItem.h"
#include "reconstruction/TemporalDiffBuffers.h"

#include <vector>

// Second-order temporal total variation with reflecting ends:
//   D_0 = x_1 - x_0, D_t = x_{t+1} - 2 x_t + x_{t-1} (1 <= t <= T-2),
//   D_{T-1} = x_{T-2} - x_{T-1},
//   s = sqrt(|D|^2 + 1e-10) (1e-10 added in double), F = w0 * sum_i s_i,
//   grad = w0 * D^T u with u = D / s:
//     g_0 = w0 (u_1 - u_0), g_t = w0 (u_{t-1} - 2 u_t + u_{t+1}),
//     g_{T-1} = w0 (u_{T-2} - u_{T-1}).
// A single frame has no temporal difference: F = 0 and a zero gradient.
// The weight schedule advances silently in iterationDone.
class TemporalTV2Cost : public CostItem {
public:
    explicit TemporalTV2Cost(std::vector<float> weights);
    ~TemporalTV2Cost() override;

    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    void iterationDone() override;
    void init(Data* x, SignalModel* model) override;

    void calcFiniteDiff2(Data* x);
    void doEvaluateG(Data* x, Data* g, bool recompute);

private:
    void differences(const Data& x);
    void gradient(Data& g);
    float value();

    TemporalDiffBuffers m_buffers;
};
