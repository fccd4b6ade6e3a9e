#pragma once

#include "core/Data.h"
#include "reconstruction/CostItem.h"

#include <vector>

// The objective of one reconstruction job: an ordered list of cost terms with
// value, gradient and value-plus-gradient evaluations for an optimiser.
//
// Totals are plain float sums in term order and, within a term, in value
// order; a value counts unless its weight entry is 0 (terms weigh their own
// values and gradients, the cost function never multiplies). evaluateFG skips
// a term whose first weight is 0; evaluateF and evaluateG evaluate every term.
//
// Owns the per-term gradient workspace (shaped like x, allocated once and
// replaced only when x's element count changes). Does not own its terms:
// the owner calls deleteAll() before destroying it. One thread at a time.
class CostFunction {
public:
    // x may be null; then the workspace is allocated by the first gradient
    // evaluation.
    explicit CostFunction(Data* x);
    // Releases the workspace and prints the three evaluation counters.
    ~CostFunction();
    CostFunction(const CostFunction&) = delete;
    CostFunction& operator=(const CostFunction&) = delete;

    // Appends the term and a snapshot of its getWeights(); returns true.
    bool addElement(CostItem* item);
    // Deletes and removes term i; false (nothing changed) when i is out of range.
    bool deleteElement(unsigned int i);
    bool deleteElement(CostItem* item);
    // Deletes every term (last first), then empties the weight snapshot and
    // the last values; returns true.
    bool deleteAll();
    unsigned int numberItems() const;
    void setVerbose(bool verbose);

    // Total cost; m_lastValues := every term's values, then the total.
    float evaluateF(Data* x);
    // Total cost and total gradient into g (overwritten).
    float evaluateFG(Data* x, Data* g);
    // Total gradient into g; values and m_lastValues untouched.
    void evaluateG(Data* x, Data* g);

    void iterationDone();
    void resetIteration();
    std::vector<float> getWeights() const;
    std::vector<float> getLastValues() const;
    std::vector<std::vector<float> > sendValues();

private:
    // Gives the workspace x's shape; a new buffer only when the element count
    // changes. False (one message) when no buffer can be had.
    bool reshapeWorkspace(Data& x, const char* caller);
    // Adds the workspace into g, channel by channel over all frames.
    void accumulate(Data& g);
    // Adds values to the total, printing them when verbose.
    void sumValues(const std::vector<float>& values, const std::vector<float>& weights, float& total);

    std::vector<CostItem*> m_items;
    std::vector<float> m_itemWeights;
    std::vector<float> m_lastValues;
    int m_numEvalF = 0;
    int m_numEvalG = 0;
    int m_numEvalFG = 0;
    bool m_verbose = true;
    Data m_gradWork; // buffer owned here
};
