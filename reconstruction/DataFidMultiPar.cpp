/*
 * Data-fidelity term evaluated through a DataFidelityWorker. init stores y and the model, sizes
 * the worker's buffers for the thread team and turns m_weights into per-frame weights. Each
 * evaluation first checks that the per-channel views of the model's coil maps still match those
 * maps, rebuilding them when they do not, and then lets the worker compute the values and gradient
 * with factor 0.5. The three public evaluate methods only choose the flags.
 */
#include "reconstruction/DataFidMultiPar.h"

#include "core/MallocProxy.h"

#include <iostream>
#include <limits>
#include <utility>

DataFidMultiPar::DataFidMultiPar(std::vector<float> w) : CostItem(std::move(w)) {}

DataFidMultiPar::~DataFidMultiPar() {}

void DataFidMultiPar::init(Data* y, SignalModel* model)
{
    m_rawData = y;
    m_model = model;
    // Forgetting the cached map makes the first evaluation rebuild the views.
    m_viewsMaps = nullptr;
    m_coilViews.clear();
    // A null y still yields lengths of 1 for the team size.
    const long C = y != nullptr ? y->getLen(Data::DIM_CHA) : 1;
    const long T = y != nullptr ? y->getLen(Data::DIM_PAR) : 1;
    // One buffer set per thread the evaluations may use (teamBudget).
    const long bytes = m_worker.init(y, model, DataFidelityWorker::teamBudget(C, T, model), "DataFidMultiPar");
    // When the worker allocates nothing, init stops here and m_weights stay as given, not per
    // frame.
    if (bytes == 0)
        return;
    m_weights = DataFidelityWorker::frameWeights(m_weights, y->getLen(Data::DIM_PAR), "DataFidMultiPar");
    MallocProxy::trackMemoryAdd("DataFidMultiPar", bytes);
    // Integer division: 3.7 MB is reported as 3.
    std::cout << "DataFidMultiPar initialized, allocated " << bytes / 1048576 << " MB of memory." << std::endl;
}

std::vector<float> DataFidMultiPar::getWeights()
{
    const long C = m_rawData != nullptr ? m_rawData->getLen(Data::DIM_CHA) : 1;
    // One weight of 1.0 per channel lets sumValues count every channel's value, and evaluateFG's
    // first-weight test never skips this term; with no y there is a single weight.
    return std::vector<float>((size_t)C, 1.0f);
}

bool DataFidMultiPar::refreshCoilViews()
{
    const Data* maps = m_model != nullptr ? m_model->m_coilProfiles : nullptr;
    if (maps == nullptr || maps->m_data == nullptr) {
        // No maps: null profiles, and the model transforms unweighted.
        m_coilViews.clear();
        m_viewsMaps = maps;
        return true;
    }
    const long len[3] = {maps->getLen(Data::DIM_X), maps->getLen(Data::DIM_Y), maps->getLen(Data::DIM_CHA)};
    // The views are reused only when the same map object still returns the same pointer from
    // data(0, -1) and has the same three lengths, and views exist; any of these changing forces a
    // rebuild.
    const bool same = maps == m_viewsMaps && maps->data(0, -1) == m_viewsSlice && len[0] == m_viewsLen[0] &&
                      len[1] == m_viewsLen[1] && len[2] == m_viewsLen[2] && !m_coilViews.empty();
    if (same)
        return true;
    // The cached map is cleared before the rebuild, so a failed rebuild is retried at the next
    // evaluation instead of matching the old views.
    m_viewsMaps = nullptr;
    if (!DataFidelityWorker::coilViews(*m_model->m_coilProfiles, m_worker.channels(), m_coilViews,
                                       "DataFidMultiPar"))
        return false;
    m_viewsMaps = maps;
    m_viewsSlice = maps->data(0, -1);
    for (int i = 0; i < 3; ++i)
        m_viewsLen[i] = len[i];
    return true;
}

std::vector<float> DataFidMultiPar::evaluateForG(Data* x, Data* g, bool computeF, bool computeG)
{
    if (x == nullptr || !refreshCoilViews()) {
        if (x == nullptr)
            std::cerr << "DataFidMultiPar: no image given" << std::endl;
        if (g != nullptr)
            g->preset(0.0f, 0.0f);
        // One NaN per channel makes CostFunction's total NaN, while g is left zeroed.
        return std::vector<float>((size_t)m_worker.channels(), std::numeric_limits<float>::quiet_NaN());
    }
    // The team is recomputed on each call because what teamBudget allows depends on whether the
    // call is inside a parallel region.
    const int team = DataFidelityWorker::teamBudget(m_worker.channels(), m_worker.frames(), m_model);
    return m_worker.evaluate(*x, g, computeF, computeG, 0.5f, m_weights, m_coilViews, team, "DataFidMultiPar");
}

std::vector<float> DataFidMultiPar::evaluateF(Data* x) { return evaluateForG(x, nullptr, true, false); }

std::vector<float> DataFidMultiPar::evaluateFG(Data* x, Data* g) { return evaluateForG(x, g, true, true); }

void DataFidMultiPar::evaluateG(Data* x, Data* g) { evaluateForG(x, g, false, true); }
