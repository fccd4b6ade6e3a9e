#pragma once

#include "reconstruction/CostItem.h"
#include "reconstruction/TemporalDiffBuffers.h"

#include <vector>

// First-order temporal total variation with forward differences and a fixed
// smoothing constant:
//   D_t = x_{t+1} - x_t (t < T-1), D_{T-1} = 0,
//   s = sqrt(|D|^2 + 1e-15) (1e-15 added in double), s_{T-1} = sqrt(1e-15),
//   F = w0 * sum_i s_i,
//   grad: frame 0: -w0 u_0; 0 < t < T-1: w0 (u_{t-1} - u_t); T-1: w0 u_{T-2},
//   u = D / s.
// A single frame has no temporal difference: F = 0 and a zero gradient.
// The _fast variants restrict everything to the central window of every
// frame: rows floor(L1/4) .. floor(3 L1/4 - 1), floor(L0/2) columns from
// floor(L0/4); outside it they leave D, s and g untouched.
class TemporalTVCostv2 : public CostItem {
public:
    explicit TemporalTVCostv2(std::vector<float> weights);
    ~TemporalTVCostv2() override;

    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    // Drops the first weight while two or more remain; prints nothing.
    void iterationDone() override;
    void init(Data* x, SignalModel* model) override;

    void calcFiniteDiff(Data* x);
    void doEvaluateG(Data* x, Data* g, bool recompute);
    void calcFiniteDiff_fast(Data* x);
    std::vector<float> evaluateF_fast(Data* x);
    void doEvaluateG_fast(Data* x, Data* g, bool recompute);

private:
    // Rectangle of pixels [x0, x1) x [y0, y1) of one L0 x L1 plane.
    struct Window {
        int64_t x0, x1, y0, y1;
    };
    Window fullWindow() const;
    Window centralWindow() const;
    // The unchecked passes over one window of every frame and channel plane.
    void differences(const Data& x, const Window& w);
    float sum(const Window& w) const;
    void gradient(Data& g, const Window& w);

    TemporalDiffBuffers m_buffers;
    int64_t m_L0 = 0; // plane lengths of the image given to init
    int64_t m_L1 = 0;
};
