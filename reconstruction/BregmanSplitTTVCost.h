#pragma once

#include "reconstruction/CostItem.h"

#include <vector>

// Quadratic coupling of the split-Bregman reconstruction between the
// temporal differences of the image x and the split and Bregman variables d
// and b (image-shaped, single channel, T frames):
//   Dx_0 = 0, Dx_t = x_t - x_{t-1},   r = d - Dx - b,
//   F = sum_t w_t * 0.5 ||r_t||^2     (float, frames in order),
//   g_t = w_{t+1} r_{t+1} - w_t r_t (t < T-1),   g_{T-1} = -w_{T-1} r_{T-1}.
// g is the derivative of F except for the -w_0 r_0 in frame 0; r_0 = 0
// whenever frame 0 of d - b is zero, as the split-Bregman loop keeps it.
// d and b are not owned and must outlive every evaluation; the residual and
// difference buffers are owned.
class BregmanSplitTTVCost : public CostItem {
public:
    explicit BregmanSplitTTVCost(std::vector<float> weights);
    ~BregmanSplitTTVCost() override;
    BregmanSplitTTVCost(const BregmanSplitTTVCost&) = delete;
    BregmanSplitTTVCost& operator=(const BregmanSplitTTVCost&) = delete;
    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    // Not the initialisation of this term: prints a message only.
    void init(Data* x, SignalModel* model) override;
    // Whether the term's value counts: its largest frame weight (frame 0 may
    // weigh 0 while the others do not).
    std::vector<float> getWeights() override;
    // Stores d and b, allocates the buffers shaped like x and makes one
    // weight per frame (a single weight is repeated; missing ones are 0).
    void init(Data* x, Data* d, Data* b);
    // Dx into the difference buffer.
    void calcFiniteDiff1(Data* x);
    std::vector<float> evaluateForG(Data* x, Data* g, bool wantF, bool wantG);

private:
    Data m_residual; // r of the last evaluation, own buffer
    Data m_diff;     // Dx of the last evaluated image, own buffer
    Data* m_split = nullptr;   // d, not owned
    Data* m_bregman = nullptr; // b, not owned
};
