#ifndef TRELK_PREPROCESSING_ANGULARFILTER_H
#define TRELK_PREPROCESSING_ANGULARFILTER_H

#include "core/Data.h"

// Calibrated angle-sorted high-pass: stores the Gaussian low-pass (sigma =
// sqrt(width) samples, circular) of a reference self-gating signal in
// angle-sorted order, and subtracts it from other signals sorted by their own
// spoke angles (stretched by nearest-lower index to their length).
//
// Owns the buffer of m_calibration (MallocProxy).
class AngularFilter {
public:
    AngularFilter(Data& signal, float* angles, float width);
    ~AngularFilter();

    // Fills m_calibration; width <= 0 does nothing.
    void calibrate(Data& signal, float* angles, float width);
    // High-passes signal in place. Without a calibration it prints one line
    // and changes nothing.
    void apply(Data& signal, float* angles);

private:
    AngularFilter(AngularFilter const&);
    AngularFilter& operator=(AngularFilter const&);

    Data m_calibration;
};

#endif
