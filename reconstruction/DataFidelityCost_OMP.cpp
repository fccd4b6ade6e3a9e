/*
 * Data-fidelity term on an OpenMP team, using the same DataFidelityWorker as DataFidMultiPar. init
 * fixes the team size, sizes the worker's buffers for it, makes the frame weights and builds one
 * coil-map view per channel. It marks the term usable only when all of that succeeds, and
 * evaluations refuse to run until then. Without halfFactor the worker computes with factor 1 and
 * the gradient is doubled afterwards, matching the derivative of the full squared norm.
 */
#include "reconstruction/DataFidelityCost_OMP.h"

#include "core/ThreadingHelper.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>

DataFidelityCost_OMP::DataFidelityCost_OMP(std::vector<float> w, bool halfFactor, int maxThreads)
    : CostItem(std::move(w)), m_halfFactor(halfFactor), m_threadLimit(maxThreads)
{
}

// Defaults: no factor one half and no thread limit.
DataFidelityCost_OMP::DataFidelityCost_OMP(std::vector<float> w) : DataFidelityCost_OMP(std::move(w), false, -1) {}

DataFidelityCost_OMP::~DataFidelityCost_OMP() {}

void DataFidelityCost_OMP::init(Data* y, SignalModel* model)
{
    m_rawData = y;
    m_model = model;
    // Cleared first so a failed re-init leaves the term unusable rather than running on old views.
    m_usable = false;
    m_coilViews.clear();
    const long C = y != nullptr ? y->getLen(Data::DIM_CHA) : 1;
    const long T = y != nullptr ? y->getLen(Data::DIM_PAR) : 1;
    m_numThreads = DataFidelityWorker::teamBudget(C, T, model);
    // Example: teamBudget 8 with maxThreads 4 gives 4; capToModel may lower it further, and max(1,
    // …) keeps at least one thread.
    if (m_threadLimit > 0)
        m_numThreads = std::min(m_threadLimit, m_numThreads);
    m_numThreads = std::max(1, DataFidelityWorker::capToModel(m_numThreads, model));
    std::cout << "Using " << m_numThreads << " threads for DataFidelityCost_OMP." << std::endl;
    if (m_worker.init(y, model, m_numThreads, "DataFidelityCost_OMP") == 0)
        return;
    m_weights = DataFidelityWorker::frameWeights(m_weights, y->getLen(Data::DIM_PAR), "DataFidelityCost_OMP");
    Data* maps = model->m_coilProfiles;
    // Missing maps only warn: the term still becomes usable, with no coil views.
    if (maps == nullptr || maps->m_data == nullptr) {
        std::cerr << "DataFidelityCost_OMP: Warning: no coil profiles defined?!" << std::endl;
    } else if (!DataFidelityWorker::coilViews(*maps, C, m_coilViews, "DataFidelityCost_OMP::init")) {
        return;
    }
    m_usable = true;
}

std::vector<float> DataFidelityCost_OMP::getWeights()
{
    const long C = m_rawData != nullptr ? m_rawData->getLen(Data::DIM_CHA) : 1;
    return std::vector<float>((size_t)C, 1.0f);
}

std::vector<float> DataFidelityCost_OMP::evaluateForG(Data* x, Data* g, bool computeF, bool computeG)
{
    if (x == nullptr || !m_usable) {
        std::cerr << "DataFidelityCost_OMP: " << (x == nullptr ? "no image given" : "not usable (see init)")
                  << std::endl;
        if (g != nullptr)
            g->preset(0.0f, 0.0f);
        return std::vector<float>((size_t)m_worker.channels(), std::numeric_limits<float>::quiet_NaN());
    }
    // Outside a parallel region the team fixed in init is used; inside one, the smaller of that
    // and teamBudget there, e.g. 8 from init and 1 in a job region gives 1.
    const int team = omp_in_parallel() ? std::min(m_numThreads, DataFidelityWorker::teamBudget(
                                                                    m_worker.channels(), m_worker.frames(), m_model))
                                       : m_numThreads;
    std::vector<float> values = m_worker.evaluate(*x, g, computeF, computeG, m_halfFactor ? 0.5f : 1.0f, m_weights,
                                                  m_coilViews, team, "DataFidelityCost_OMP");
    // The worker ran with factor 1, so doubling g makes it the derivative of F: a worker gradient
    // of 3 becomes 6. Values are not scaled.
    if (computeG && !m_halfFactor && g != nullptr)
        Data::Mul(*g, std::complex<float>(2.0f, 0.0f));
    return values;
}

std::vector<float> DataFidelityCost_OMP::evaluateF(Data* x) { return evaluateForG(x, nullptr, true, false); }

std::vector<float> DataFidelityCost_OMP::evaluateFG(Data* x, Data* g) { return evaluateForG(x, g, true, true); }

// The values are dropped; only the gradient in g remains.
void DataFidelityCost_OMP::evaluateG(Data* x, Data* g) { evaluateForG(x, g, false, true); }
