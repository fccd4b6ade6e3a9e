#pragma once

#include "preprocessing/DataNormalization.h"

#include <gsl/gsl_matrix_complex_float.h>

class Data;

// Noise whitening. The constructor estimates the channel noise covariance
// C = (1/N) A A^H from noise-only samples (channels as rows) and factorises it
// as C = L L^H; apply() replaces every multi-channel sample vector x by L^-1 x.
// The factor buffer comes from MallocProxy and is owned by the object.
class NoiseDecorrelation : public DataNormalization
{
public:
    explicit NoiseDecorrelation(Data& noise);
    ~NoiseDecorrelation() override;

    bool apply(Data& data, Data* prescan) override;

    bool isCalibrated() const { return m_calibrated; }
    // Lower-triangular Cholesky factor (row-major nCha x nCha), null when the
    // factor buffer could not be allocated.
    const gsl_matrix_complex_float* cholesky() const { return m_cholesky.data ? &m_cholesky : nullptr; }

private:
    NoiseDecorrelation(const NoiseDecorrelation&) = delete;
    NoiseDecorrelation& operator=(const NoiseDecorrelation&) = delete;

    // Whether d can be whitened with this factor (message when not).
    bool accepts(Data& d, const char* what) const;
    // Overwrites every partition of d (nCha rows of L0*L1 samples) with L^-1 d.
    void whiten(Data& d);

    gsl_matrix_complex_float m_cholesky;
    bool m_calibrated;
};
