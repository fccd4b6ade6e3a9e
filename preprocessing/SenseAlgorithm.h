#pragma once

#include "core/Data.h"

class SignalModel;

// Coil-sensitivity estimator: init() with the input and output views, then
// estimateProfile() writes one complex map per channel into the output.
class SenseAlgorithm
{
public:
    SenseAlgorithm() : m_signalModel(nullptr) {}
    virtual ~SenseAlgorithm() {}

    virtual void init(Data* in, Data* out) = 0;
    virtual bool estimateProfile() = 0;

protected:
    SignalModel* m_signalModel; // not owned, not read by any estimator
    Data m_input;               // view copies; the buffers belong to the caller
    Data m_output;
};
