#ifndef TRELK_RECONSTRUCTION_COSTFUNCTION_H
#define TRELK_RECONSTRUCTION_COSTFUNCTION_H

#include "core/Data.h"
#include "reconstruction/CostItem.h"

#include <vector>

// The objective of one reconstruction job: an ordered list of CostItem terms.
// evaluateF evaluates every term and adds the values whose weight is not 0;
// evaluateFG skips a term whose first weight is 0; evaluateG evaluates every
// term without a weight test. Gradients are accumulated term by term through
// one workspace shaped like x, which the cost function owns (its buffer comes
// from MallocProxy and is replaced only when x's element count changes).
//
// The terms are not owned by the list: the owner calls deleteAll before
// destroying the cost function. One job, one thread; no locks.
class CostFunction
{
public:
    // With x, the workspace gets a zero-filled buffer of x's four lengths.
    explicit CostFunction(Data* x);
    // Releases the workspace and prints the three evaluation counters.
    ~CostFunction();

    bool addElement(CostItem* item);
    bool deleteElement(unsigned int i);
    bool deleteElement(CostItem* item);
    bool deleteAll();
    int numberItems() const { return (int)m_items.size(); }
    void setVerbose(bool verbose) { m_verbose = verbose; }

    float evaluateF(Data* x);
    float evaluateFG(Data* x, Data* g);
    void evaluateG(Data* x, Data* g);

    void iterationDone();
    void resetIteration();
    std::vector<float> getWeights() const { return m_itemWeights; }
    std::vector<float> getLastValues() const { return m_lastValues; }
    std::vector<std::vector<float> > sendValues();

    int numEvalF() const { return m_numEvalF; }
    int numEvalG() const { return m_numEvalG; }
    int numEvalFG() const { return m_numEvalFG; }

private:
    CostFunction(const CostFunction&) = delete;
    CostFunction& operator=(const CostFunction&) = delete;

    // Gives the workspace x's shape and a buffer of x's element count when it
    // has none or a different count. False (with a message) when no memory.
    bool reshapeWork(Data* x);
    // Adds the workspace into g, every channel and partition.
    void addWorkInto(Data* g);
    // Adds values with the term's weights to total; prints when verbose.
    void sumValues(const std::vector<float>& values, const std::vector<float>& weights, float& total);

    std::vector<CostItem*> m_items;
    std::vector<float> m_itemWeights;
    std::vector<float> m_lastValues;
    int m_numEvalF;
    int m_numEvalG;
    int m_numEvalFG;
    bool m_verbose;
    Data m_gradWork;  // buffer owned here
};

#endif
