#pragma once

#include "reconstruction/CostFunction.h"
#include "reconstruction/Optimizer.h"
#include "reconstruction/RecoAlgorithm.h"

// Split-Bregman reconstruction with first-order temporal total variation.
// With the split d ~ Dx (Dx the backward frame differences, frame 0 zero),
// the Bregman variable b and the Bregman-updated k-space target f:
//   f = raw, d = b = 0
//   outer o = 1..outer:
//     inner i = 1..inner:
//       x = argmin (cg optimiser iterations from x) of
//           sum_c 0.5 sum_t w_t ||A_c x_t - f_c,t||^2
//         + sum_t 0.5 lambda thresh w_t ||d_t - (Dx)_t - b_t||^2
//       d = shrink(Dx + b, 1/thresh),  b = b + Dx - d       (when lambda > 0)
//     f_c = f_c + raw_c - A_c x   for every channel c
// Frame weights w_t = m / n_t with n_t the spokes of frame t in the run's
// frame table and m the smallest non-zero n_t (an empty frame weighs 0).
// Parameters: "optimizer" ("lbfgs", "cgdescent"; "nlcg" refused; default
// CG_DESCENT), "inner", "outer", "cg" (integers), "lambda2", "thresh2"
// (numbers; a thresh2 that is negative, -0 or not a number is refused),
// "costitem" (only the term name: "dataFid2" quiet, "dataFid" verbose).
// Optimiser options ("optiConfig") are not taken: the optimiser gets only
// its iteration budget "maxIters" = cg.
class SplitBregmanTrelk : public RecoAlgorithm {
public:
    explicit SplitBregmanTrelk(boost::shared_ptr<SignalModel> model);
    ~SplitBregmanTrelk() override;
    RecoAlgorithm* clone() override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs,
              std::vector<std::pair<std::string, std::string> > parameters) override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs) override;
    bool runReco() override;
    // Complex soft thresholding of every element of dst (all four lengths):
    // dst_i = z (1 - t/|z|) where |z| > t, else 0, z = src_i. dst may be src.
    void shrink2(Data& dst, Data& src, float t);

    // Read access for callers and tests.
    int outerIters() const { return m_outerIters; }
    int innerIters() const { return m_innerIters; }
    int cgIters() const { return m_cgIters; }
    float lambda() const { return m_lambda; }
    float thresh() const { return m_thresh; }
    bool verbose() const { return m_verbose; }
    Optimizer* optimizer() { return m_optimizer; }
    CostFunction* costFunction() { return m_costFunction; }
    // Frame weights for spokes per frame n: m / n_t (m the smallest non-zero
    // n_t, 0 for empty frames); empty when every frame is empty.
    static std::vector<float> frameWeights(const std::vector<int>& spokes);

private:
    void deleteCostFunction();
    // f_c += raw_c - A_c x for every channel (maps: the model's, or null).
    void updateKspaceTarget(Data& f, Data& fTmp, Data* maps, long nCha);

    bool m_initialized = false;
    CostFunction* m_costFunction = nullptr; // owned, with its terms
    Optimizer* m_optimizer = nullptr;       // owned
    Data* m_rawData = nullptr;              // inputs[0], not owned
    Data* m_start = nullptr;                // inputs[1] or null, not owned
    Data* m_image = nullptr;                // outputs[0], not owned
    int m_outerIters = 2;
    int m_innerIters = 4;
    int m_cgIters = 5;
    float m_lambda = 0.5f;
    float m_thresh = 0.05f;
    bool m_verbose = true;
};
