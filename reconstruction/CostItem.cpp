/*
 * Default behaviour for cost terms: evaluateFG calls evaluateF and then evaluateG, the hooks do
 * nothing, and the weights are kept as given, with a schedule that drops the weight in force.
 */
#include "reconstruction/CostItem.h"

#include <utility>

CostItem::CostItem() {}

CostItem::CostItem(std::vector<float> weights) : m_weights(std::move(weights)) {}

CostItem::~CostItem() {}

std::vector<float> CostItem::evaluateFG(Data* x, Data* g)
{
    std::vector<float> values = evaluateF(x);
    evaluateG(x, g);
    return values;
}

void CostItem::resetIteration() {}

void CostItem::iterationDone() {}

void CostItem::init(Data*, SignalModel*) {}

std::vector<float> CostItem::sendValues() { return std::vector<float>(); }

std::vector<float> CostItem::getWeights() { return m_weights; }

void CostItem::setWeights(std::vector<float> weights) { m_weights = std::move(weights); }

bool CostItem::advanceSchedule()
{
    // Example: {4, 2, 1} becomes {2, 1}; a single remaining weight stays in force and false is
    // returned.
    if (m_weights.size() < 2)
        return false;
    m_weights.erase(m_weights.begin());
    return true;
}

// No weights give 0, which callers that test the first weight treat as switched off.
float CostItem::currentWeight() const { return m_weights.empty() ? 0.0f : m_weights[0]; }
