/*
 * Holds an ordered list of cost terms, adds up their values and accumulates their gradients. Each
 * value evaluation records the values of the terms it evaluates, followed by the total, in
 * m_lastValues. Gradients go term by term through the owned workspace m_gradWork: reshapeWork
 * sizes it to x, each term writes into it after it is zeroed, and addWorkInto adds it into g
 * channel by channel. addElement copies a term's weights at that moment into m_itemWeights; the
 * delete methods destroy terms with delete. The destructor frees only the workspace and prints the
 * counters.
 */
#include "reconstruction/CostFunction.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <omp.h>

#include <cstdio>
#include <iostream>
#include <limits>

namespace
{
int64_t elementCount(const Data& d)
{
    // Only these four lengths enter the count, so two Data of different shape but equal product
    // compare equal here.
    return (int64_t)d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
           d.getLen(Data::DIM_PAR);
}

// Stored channel length (0 when absent): setCha accepts only indices below it.
long storedChannels(const Data& d)
{
    auto it = d.m_dims.find(Data::DIM_CHA);
    return it == d.m_dims.end() ? 0 : it->second;
}

void selectChannel(Data& d, long c)
{
    // With no stored channel dimension every c, 0 included, is skipped and the cursor is left
    // where it was.
    if (c < storedChannels(d))
        d.setCha(c);
}
} // namespace

CostFunction::CostFunction(Data* x)
    : m_numEvalF(0), m_numEvalG(0), m_numEvalFG(0), m_verbose(true)
{
    // Without x the workspace gets its buffer from reshapeWork at the first gradient evaluation.
    if (x != nullptr)
        DataHelper::allocate(m_gradWork, *x);
}

CostFunction::~CostFunction()
{
    MallocProxy::free_memory_default(m_gradWork.m_data);
    // Nulling both pointers after the free keeps the workspace from pointing at released memory.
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
    // The weights are copied when the term is added, so later changes to the term's weights do not
    // reach getWeights here; deleting a single term leaves its entries, and only deleteAll clears
    // them.
    const std::vector<float> w = item->getWeights();
    m_itemWeights.insert(m_itemWeights.end(), w.begin(), w.end());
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
    // Deleting from the back keeps the lower indices valid while entries are erased.
    for (size_t i = m_items.size(); i-- > 0;)
        deleteElement((unsigned int)i);
    m_itemWeights.clear();
    m_lastValues.clear();
    return true;
}

void CostFunction::sumValues(const std::vector<float>& values, const std::vector<float>& weights, float& total)
{
    for (size_t j = 0; j < values.size(); ++j) {
        // A missing weight counts as in force; a NaN weight is not 0.
        const bool counted = j >= weights.size() || weights[j] != 0.0f;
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
    m_numEvalF++;
    m_lastValues.clear();
    float total = 0.0f;
    for (CostItem* item : m_items) {
        // Every term is evaluated, zero-weight ones included; only their values are kept out of
        // the total.
        const std::vector<float> values = item->evaluateF(x);
        m_lastValues.insert(m_lastValues.end(), values.begin(), values.end());
        sumValues(values, item->getWeights(), total);
    }
    if (m_verbose)
        std::cout << " = " << total << std::endl;
    m_lastValues.push_back(total);
    return total;
}

bool CostFunction::reshapeWork(Data* x)
{
    // A buffer of equal element count is reused as is, keeping its previous shape even when x's
    // lengths are arranged differently.
    if (m_gradWork.m_data != nullptr && elementCount(*x) == elementCount(m_gradWork))
        return true;
    MallocProxy::free_memory_default(m_gradWork.m_data);
    m_gradWork.m_data = nullptr;
    m_gradWork.m_slice = nullptr;
    const int64_t count = elementCount(*x);
    // Eight bytes per element, one std::complex<float>; a count of 0 allocates nothing and leads
    // to the false return.
    void* buf = count > 0 ? MallocProxy::allocate_memory_default((unsigned long)count * 8UL) : nullptr;
    if (buf == nullptr) {
        std::fprintf(stderr, "CostFunction::reshapeWork: cannot allocate the gradient workspace\n");
        return false;
    }
    m_gradWork.create(*x);
    m_gradWork.m_data = static_cast<std::complex<float>*>(buf);
    m_gradWork.m_slice = m_gradWork.m_data;
    return true;
}

void CostFunction::addWorkInto(Data* g)
{
    // The loop runs over the workspace's channel length, selecting channel c in both g and the
    // workspace so Data::Add works channel by channel. The cursors are then put back on channel 0.
    const long nc = m_gradWork.getLen(Data::DIM_CHA);
    for (long c = 0; c < nc; ++c) {
        selectChannel(*g, c);
        selectChannel(m_gradWork, c);
        Data::Add(*g, *g, m_gradWork);
    }
    selectChannel(*g, 0);
    selectChannel(m_gradWork, 0);
}

float CostFunction::evaluateFG(Data* x, Data* g)
{
    m_numEvalFG++;
    m_lastValues.clear();
    x->setDescription("x");
    if (!reshapeWork(x)) {
        // No gradient can be formed: a NaN cost lets the optimiser stop.
        g->preset(0.0f, 0.0f);
        m_lastValues.push_back(std::numeric_limits<float>::quiet_NaN());
        return std::numeric_limits<float>::quiet_NaN();
    }
    // g is cleared once here; every term's gradient is then added on top.
    g->preset(0.0f, 0.0f);
    float total = 0.0f;
    for (CostItem* item : m_items) {
        const std::vector<float> weights = item->getWeights();
        // Such a term is neither evaluated nor added, and its values are absent from m_lastValues,
        // so the list can be shorter than after evaluateF.
        if (!weights.empty() && weights[0] == 0.0f)
            continue;
        // Zeroing per term matches the CostItem contract that g arrives zeroed.
        m_gradWork.preset(0.0f, 0.0f);
        const std::vector<float> values = item->evaluateFG(x, &m_gradWork);
        m_lastValues.insert(m_lastValues.end(), values.begin(), values.end());
        sumValues(values, weights, total);
        addWorkInto(g);
    }
    if (m_verbose)
        std::cout << " = " << total << std::endl;
    m_lastValues.push_back(total);
    return total;
}

void CostFunction::evaluateG(Data* x, Data* g)
{
    m_numEvalG++;
    if (!reshapeWork(x)) {
        g->preset(0.0f, 0.0f);
        return;
    }
    g->preset(0.0f, 0.0f);
    // Unlike evaluateFG there is no weight test and m_lastValues is not touched.
    for (CostItem* item : m_items) {
        m_gradWork.preset(0.0f, 0.0f);
        item->evaluateG(x, &m_gradWork);
        addWorkInto(g);
    }
}

void CostFunction::iterationDone()
{
    for (CostItem* item : m_items)
        item->iterationDone();
}

void CostFunction::resetIteration()
{
    for (CostItem* item : m_items)
        item->resetIteration();
}

std::vector<std::vector<float> > CostFunction::sendValues()
{
    std::vector<std::vector<float> > out;
    // One vector per term, in list order.
    for (CostItem* item : m_items)
        out.push_back(item->sendValues());
    return out;
}
