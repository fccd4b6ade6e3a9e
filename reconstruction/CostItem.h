#ifndef TRELK_RECONSTRUCTION_COSTITEM_H
#define TRELK_RECONSTRUCTION_COSTITEM_H

#include "core/Data.h"

#include <vector>

class SignalModel;

// One term of the objective: a real function of the image series with a
// gradient. evaluateF returns one or more values whose sum is the term's
// contribution; getWeights has at least as many entries, entry j belonging to
// value j, and its first entry is the term's current weight. A term applies
// its own weights: the gradient it leaves in g (zeroed by the caller, shaped
// like x) is already weighted.
//
// Weight schedule: with more than one entry in m_weights, the first is in
// force and iterationDone drops it while two or more remain (terms that use
// a schedule override iterationDone accordingly).
class CostItem
{
public:
    virtual ~CostItem() {}
    virtual std::vector<float> evaluateF(Data* x) = 0;
    // Values of evaluateF, gradient of evaluateG.
    virtual std::vector<float> evaluateFG(Data* x, Data* g)
    {
        std::vector<float> values = evaluateF(x);
        evaluateG(x, g);
        return values;
    }
    virtual void evaluateG(Data* x, Data* g) = 0;
    virtual void resetIteration() {}
    virtual void iterationDone() {}
    virtual void init(Data* x, SignalModel* model) {}
    virtual std::vector<float> sendValues() { return std::vector<float>(); }
    virtual std::vector<float> getWeights() { return m_weights; }
    virtual void setWeights(std::vector<float> weights) { m_weights = weights; }

protected:
    std::vector<float> m_weights;
};

#endif
