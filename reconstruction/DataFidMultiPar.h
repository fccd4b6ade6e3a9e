#pragma once

#include "reconstruction/CostItem.h"
#include "reconstruction/DataFidelityWorker.h"

#include <complex>
#include <vector>

// Data fidelity through the signal model, one value per receive channel:
//   F_c = 0.5 * sum_p w_p ||A_c x_p - y_c,p||^2,
//   grad = sum_c A_c^H W (A_c x - y_c)   (factor 1, no 2),
// with w_p the frame weights (m_weights after init). getWeights returns one
// 1.0 per channel so that the cost function counts every channel's value.
//
// The frames (or, for models without frame-by-frame transforms, the
// channels) run on the job's threads (see DataFidelityWorker::teamBudget:
// all of them when the job runs alone, the job thread's own team inside a
// parallel job region); values and gradient are the same bit for bit for any
// team. The coil
// maps are the model's (m_coilProfiles), read at every evaluation through
// per-channel views, so neither y's nor the maps' cursors move.
// Not owned: y, the model, the maps.
class DataFidMultiPar : public CostItem {
public:
    explicit DataFidMultiPar(std::vector<float> w);
    ~DataFidMultiPar() override;

    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    // Stores y and the model, sizes the work buffers (one set per thread the
    // term may use) and the frame weights.
    void init(Data* y, SignalModel* model) override;
    std::vector<float> getWeights() override;

    std::vector<float> evaluateForG(Data* x, Data* g, bool computeF, bool computeG);

private:
    // Rebuilds the per-channel views when the model's maps changed; false
    // (with a message) when they cannot serve every channel of y.
    bool refreshCoilViews();

    Data* m_rawData = nullptr;
    SignalModel* m_model = nullptr;
    DataFidelityWorker m_worker;
    std::vector<Data> m_coilViews;
    // What the views were built from.
    const Data* m_viewsMaps = nullptr;
    std::complex<float>* m_viewsSlice = nullptr;
    long m_viewsLen[3] = {0, 0, 0};
};
