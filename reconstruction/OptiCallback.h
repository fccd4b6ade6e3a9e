#ifndef TRELK_RECONSTRUCTION_OPTICALLBACK_H
#define TRELK_RECONSTRUCTION_OPTICALLBACK_H

#include "core/Data.h"

// Observer of optimiser iterations: called once per completed iteration with
// a view of the current iterate (valid only during the call). The optimiser
// does not own or delete its observers.
class OptiCallback
{
public:
    virtual ~OptiCallback() {}
    virtual void iterationDone(Data* x) {}
};

#endif
