#pragma once

#include "reconstruction/CostItem.h"
#include "reconstruction/TemporalDiffBuffers.h"

#include <vector>

// First-order temporal total variation with backward differences:
//   D_0 = 0, D_t = x_t - x_{t-1} (t = 1 .. T-1), s = sqrt(|D|^2 + eps),
//   F = w0 * sum_i s_i   (frame 0 contributes the constant S*sqrt(eps)),
//   grad = w0 * (u_t - u_{t+1}) for t < T-1 and w0 * u_{T-1} for the last
//   frame, u = D / s (u := 0 where s = 0, i.e. eps = 0 and D = 0).
// w0 is the first entry of the weight schedule; iterationDone advances it and
// reports the new weight on standard error.
class TemporalTVCostv3 : public CostItem {
public:
    explicit TemporalTVCostv3(std::vector<float> weights);
    TemporalTVCostv3(std::vector<float> weights, float eps);
    ~TemporalTVCostv3() override;

    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    void iterationDone() override;
    // Allocates the difference buffers shaped like x; the model is not used.
    void init(Data* x, SignalModel* model) override;

    // Refreshes D and s from x.
    void calcFiniteDiff(Data* x);
    // Writes the gradient into g; recompute: refresh D and s from x first.
    void doEvaluateG(Data* x, Data* g, bool recompute);

private:
    // The unchecked passes behind the operations above.
    void differences(const Data& x);
    void gradient(Data& g);

    TemporalDiffBuffers m_buffers;
    float m_epsilon;
};
