#include "reconstruction/CostFunction.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <omp.h>

#include <iostream>
#include <limits>

namespace {

long elementCount(const Data& d)
{
    return d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
}

bool sameLengths(const Data& a, const Data& b)
{
    for (Data::Dim d : {Data::DIM_X, Data::DIM_Y, Data::DIM_CHA, Data::DIM_PAR})
        if (a.getLen(d) != b.getLen(d))
            return false;
    return true;
}

// setCha on a view without a stored channel length would refuse channel 0
// with a message; such a view has only channel 0, which is current.
void selectChannel(Data& d, long c)
{
    const auto it = d.m_dims.find(Data::DIM_CHA);
    if (it != d.m_dims.end() && it->second > 0)
        d.setCha(c);
}

} // namespace

CostFunction::CostFunction(Data* x)
{
    if (x != nullptr)
        DataHelper::allocate(m_gradWork, *x);
}

CostFunction::~CostFunction()
{
    MallocProxy::free_memory_default(m_gradWork.m_data);
    m_gradWork.m_data = nullptr;
    m_gradWork.m_slice = nullptr;
    const int t = omp_get_thread_num();
    std::cout << "CostFunction (" << t << "): #evalF = " << m_numEvalF << std::endl;
    std::cout << "CostFunction (" << t << "): #evalG = " << m_numEvalG << std::endl;
    std::cout << "CostFunction (" << t << "): #evalFG = " << m_numEvalFG << std::endl;
}

bool CostFunction::addElement(CostItem* item)
{
    m_items.push_back(item);
    if (item != nullptr) {
        const std::vector<float> w = item->getWeights();
        m_itemWeights.insert(m_itemWeights.end(), w.begin(), w.end());
    }
    return true;
}

bool CostFunction::deleteElement(unsigned int i)
{
    if (i >= m_items.size())
        return false;
    delete m_items[i];
    m_items.erase(m_items.begin() + i);
    return true;
}

bool CostFunction::deleteElement(CostItem* item)
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i] == item)
            return deleteElement((unsigned int)i);
    return false;
}

bool CostFunction::deleteAll()
{
    for (size_t i = m_items.size(); i > 0; --i)
        deleteElement((unsigned int)(i - 1));
    m_itemWeights.clear();
    m_lastValues.clear();
    return true;
}

unsigned int CostFunction::numberItems() const { return (unsigned int)m_items.size(); }

void CostFunction::setVerbose(bool verbose) { m_verbose = verbose; }

void CostFunction::sumValues(const std::vector<float>& values, const std::vector<float>& weights, float& total)
{
    // A missing weight entry (a term breaking its contract) counts its value:
    // the term has weighed it already.
    for (size_t j = 0; j < values.size(); ++j) {
        const bool counted = j >= weights.size() || weights[j] != 0.0f; // NaN counts
        if (counted) {
            total += values[j];
            if (m_verbose)
                std::cout << values[j] << " + ";
        } else if (m_verbose) {
            std::cout << " 0*( " << values[j] << " ) + ";
        }
    }
}

float CostFunction::evaluateF(Data* x)
{
    ++m_numEvalF;
    m_lastValues.clear();
    float total = 0.0f;
    for (CostItem* item : m_items) {
        if (item == nullptr)
            continue;
        const std::vector<float> values = item->evaluateF(x);
        m_lastValues.insert(m_lastValues.end(), values.begin(), values.end());
        sumValues(values, item->getWeights(), total);
    }
    if (m_verbose)
        std::cout << " = " << total << std::endl;
    m_lastValues.push_back(total);
    return total;
}

bool CostFunction::reshapeWorkspace(Data& x, const char* caller)
{
    if (m_gradWork.m_data == nullptr || elementCount(x) != elementCount(m_gradWork)) {
        MallocProxy::free_memory_default(m_gradWork.m_data);
        m_gradWork.m_data = nullptr;
        m_gradWork.m_slice = nullptr;
        if (DataHelper::allocate(m_gradWork, x) == 0) {
            std::cerr << "CostFunction::" << caller << ": no memory for the gradient workspace" << std::endl;
            return false;
        }
    }
    // Same element count in another shape: the terms write gradients shaped
    // like x, so the workspace must be read with x's lengths.
    if (!sameLengths(x, m_gradWork) || m_gradWork.m_mask != x.m_mask) {
        m_gradWork.create(x);
        m_gradWork.m_slice = m_gradWork.m_data;
    }
    return true;
}

void CostFunction::accumulate(Data& g)
{
    const long nCha = m_gradWork.getLen(Data::DIM_CHA);
    for (long c = 0; c < nCha; ++c) {
        selectChannel(g, c);
        selectChannel(m_gradWork, c);
        Data::Add(g, g, m_gradWork);
    }
    selectChannel(g, 0);
    selectChannel(m_gradWork, 0);
}

float CostFunction::evaluateFG(Data* x, Data* g)
{
    ++m_numEvalFG;
    m_lastValues.clear();
    if (x == nullptr || g == nullptr) {
        std::cerr << "CostFunction::evaluateFG: no " << (x == nullptr ? "image" : "gradient") << " given"
                  << std::endl;
        return std::numeric_limits<float>::quiet_NaN();
    }
    x->setDescription("x");
    if (!reshapeWorkspace(*x, "evaluateFG")) {
        g->preset(0.0f, 0.0f);
        return std::numeric_limits<float>::quiet_NaN();
    }
    g->preset(0.0f, 0.0f);
    float total = 0.0f;
    for (CostItem* item : m_items) {
        if (item == nullptr)
            continue;
        const std::vector<float> weights = item->getWeights();
        if (!weights.empty() && weights[0] == 0.0f)
            continue;
        m_gradWork.preset(0.0f, 0.0f);
        const std::vector<float> values = item->evaluateFG(x, &m_gradWork);
        m_lastValues.insert(m_lastValues.end(), values.begin(), values.end());
        sumValues(values, weights, total);
        accumulate(*g);
    }
    if (m_verbose)
        std::cout << " = " << total << std::endl;
    m_lastValues.push_back(total);
    return total;
}

void CostFunction::evaluateG(Data* x, Data* g)
{
    ++m_numEvalG;
    if (x == nullptr || g == nullptr) {
        std::cerr << "CostFunction::evaluateG: no " << (x == nullptr ? "image" : "gradient") << " given"
                  << std::endl;
        return;
    }
    if (!reshapeWorkspace(*x, "evaluateG")) {
        g->preset(0.0f, 0.0f);
        return;
    }
    g->preset(0.0f, 0.0f);
    for (CostItem* item : m_items) {
        if (item == nullptr)
            continue;
        m_gradWork.preset(0.0f, 0.0f);
        item->evaluateG(x, &m_gradWork);
        accumulate(*g);
    }
}

void CostFunction::iterationDone()
{
    for (CostItem* item : m_items)
        if (item != nullptr)
            item->iterationDone();
}

void CostFunction::resetIteration()
{
    for (CostItem* item : m_items)
        if (item != nullptr)
            item->resetIteration();
}

std::vector<float> CostFunction::getWeights() const { return m_itemWeights; }

std::vector<float> CostFunction::getLastValues() const { return m_lastValues; }

std::vector<std::vector<float> > CostFunction::sendValues()
{
    std::vector<std::vector<float> > out;
    for (CostItem* item : m_items)
        out.push_back(item != nullptr ? item->sendValues() : std::vector<float>());
    return out;
}
