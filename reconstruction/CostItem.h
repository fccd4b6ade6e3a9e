#pragma once

#include "core/Data.h"
#include "nufft/SignalModel.h"

#include <vector>

// One term of an objective: a real-valued function of the image series x with
// its gradient (x seen as pairs of real numbers, so the gradient of
// 0.5 ||A x - y||^2 is A^H (A x - y)).
//
// Contract with CostFunction:
// - evaluateF returns one or more values whose sum is the term's contribution,
//   already multiplied by the term's own weights.
// - getWeights returns at least as many entries as evaluateF returns values;
//   entry j tells whether value j counts (0: it does not). The first entry is
//   the term's current weight: a term whose first weight is 0 is skipped by
//   CostFunction::evaluateFG.
// - evaluateG / evaluateFG overwrite g (shaped like x) with the weighted
//   gradient; they never accumulate into it.
// - init runs once before the term is added to a cost function.
//
// Weight schedule: a term holding several weights uses one per optimiser
// iteration; the first is in force, and the regularisation terms drop it in
// iterationDone while at least two remain (advanceSchedule).
class CostItem {
public:
    CostItem();
    explicit CostItem(std::vector<float> weights);
    virtual ~CostItem();

    virtual std::vector<float> evaluateF(Data* x) = 0;
    // Base: evaluateF(x), then evaluateG(x, g); returns the values of evaluateF.
    virtual std::vector<float> evaluateFG(Data* x, Data* g);
    virtual void evaluateG(Data* x, Data* g) = 0;
    virtual void resetIteration();
    virtual void iterationDone();
    virtual void init(Data* x, SignalModel* model);
    virtual std::vector<float> sendValues();
    virtual std::vector<float> getWeights();
    virtual void setWeights(std::vector<float> weights);

protected:
    // Drops the first weight while at least two remain; true when it did.
    bool advanceSchedule();
    // The weight in force; 0 for an empty vector (the term then adds nothing).
    float currentWeight() const;

    std::vector<float> m_weights;
};
