#pragma once

#include "reconstruction/CostItem.h"
#include "reconstruction/DataFidelityWorker.h"

#include <vector>

// The data-fidelity measure of DataFidMultiPar on an OpenMP team over the
// channels, with a switch for the factor one half:
//   halfFactor:  F_c = 0.5 sum_p w_p ||r_c,p||^2, grad = sum_c A_c^H W r_c
//   otherwise:   F_c =     sum_p w_p ||r_c,p||^2, grad = 2 sum_c A_c^H W r_c
// Team size, fixed in init: min(ThreadingHelper::getThreadsUsed(), frames
// where the model transforms frame by frame else channels, maxThreads when
// > 0, the model's bufferSets()); inside an active parallel
// region (a job thread) the team DataFidelityWorker::teamBudget allows there
// (one thread unless nested regions are enabled), never more than fixed in init.
// Coil views into the model's maps are built in init, one per channel.
// Not owned: y, the model, the maps.
class DataFidelityCost_OMP : public CostItem {
public:
    DataFidelityCost_OMP(std::vector<float> w, bool halfFactor, int maxThreads);
    explicit DataFidelityCost_OMP(std::vector<float> w);
    ~DataFidelityCost_OMP() override;

    std::vector<float> evaluateF(Data* x) override;
    std::vector<float> evaluateFG(Data* x, Data* g) override;
    void evaluateG(Data* x, Data* g) override;
    void init(Data* y, SignalModel* model) override;
    std::vector<float> getWeights() override;

    std::vector<float> evaluateForG(Data* x, Data* g, bool computeF, bool computeG);
    int numThreads() const { return m_numThreads; }

private:
    Data* m_rawData = nullptr;
    std::vector<Data> m_coilViews;
    bool m_halfFactor;
    int m_threadLimit;
    SignalModel* m_model = nullptr;
    DataFidelityWorker m_worker;
    int m_numThreads = 1;
    bool m_usable = false; // init succeeded and the maps serve every channel
};
