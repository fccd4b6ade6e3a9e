#ifndef TRELK_RECONSTRUCTION_OPTIMIZER_H
#define TRELK_RECONSTRUCTION_OPTIMIZER_H

#include "core/Data.h"
#include "core/ProgressLogger.h"
#include "reconstruction/CostFunction.h"
#include "reconstruction/OptiCallback.h"

#include <map>
#include <string>
#include <vector>

// Unconstrained minimiser of a CostFunction over an image seen as one flat
// array of 2*N floats (N complex samples, real and imaginary interleaved, in
// the sample order of Data). Order of use: setVerbose, init, then
// runOptimization once or repeatedly.
//
// runOptimization(x, x0, third, fourth): x is optimised in place; x0 is the
// start (its first N samples are copied into x; x0 may be x itself);
// third is unused; fourth is an extra view some implementations name in
// their messages. Returns the cost at the returned x.
class Optimizer
{
public:
    Optimizer();
    virtual ~Optimizer();
    virtual void init(CostFunction* cf, std::map<std::string, std::string> options) = 0;
    // init with an empty option map: every option takes its default.
    virtual void init(CostFunction* cf);
    virtual float runOptimization(Data* x, Data* x0, Data* third, Data* fourth) = 0;
    virtual void setVerbose(int level) { m_verbose = level; }
    virtual int isVerbose() { return m_verbose; }
    virtual void addCallback(OptiCallback* cb) { m_callbacks.push_back(cb); }

    // Parses an iteration limit the way strtol does in base 10: leading
    // blanks and a sign allowed, stops at the first non-digit, 0 without
    // digits; the result is truncated to int.
    static int parseIterations(const std::string& text);

protected:
    // Per-iteration hook: every observer with x (in registration order),
    // then, when advanceSchedules, the cost function's iterationDone, then a
    // logger line of the last cost values when verbose and a logger is set.
    void runIterationHook(CostFunction* cf, Data* x, bool advanceSchedules);
    // A view of a flat float array with the given lengths and mask.
    static Data wrapFlat(float* buffer, const std::map<Data::Dim, long>& dims, unsigned int* mask);
    // Product of x's four lengths.
    static int64_t sampleCount(const Data& x);
    // Copies the start into x (skipped when x0 views x's own buffer), or sets
    // x to zero when x0 is null and zeroStart is set.
    static void setStart(Data* x, Data* x0, bool zeroStart);
    void deleteLogger();

    CostFunction* m_costFunction;  // not owned
    ProgressLogger* m_logger;      // owned; null in this system
    int m_verbose;
    std::vector<OptiCallback*> m_callbacks;  // not owned
};

#endif
