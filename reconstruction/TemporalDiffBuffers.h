#pragma once

#include "core/Data.h"

#include <complex>
#include <cstdint>
#include <vector>

// The two image-shaped work arrays of the temporal total-variation terms: the
// temporal differences D and their smoothed magnitudes s (stored as (s, 0)).
//
// Frame geometry: frame t is the block of S = L0*L1*L2 samples starting at
// sample t*S (the image series has one channel, so S = L0*L1), T = L3 frames,
// N = S*T samples in all. The buffers are owned here and released by the
// destructor; their bytes are reported once to the memory accounting.
class TemporalDiffBuffers {
public:
    TemporalDiffBuffers();
    ~TemporalDiffBuffers();
    TemporalDiffBuffers(const TemporalDiffBuffers&) = delete;
    TemporalDiffBuffers& operator=(const TemporalDiffBuffers&) = delete;

    // Zero-filled buffers of x's four lengths; 2*N*8 bytes reported under tag.
    // A null x gets the warning of the TV terms and nothing is allocated.
    bool allocate(Data* x, const char* tag);
    // True when the buffers exist, x holds exactly N samples in T frames and,
    // with needGradient, g is given and holds N samples; otherwise one line
    // "<owner>::<caller>: reason" on standard error.
    bool matches(Data* x, Data* g, bool needGradient, const char* owner, const char* caller) const;

    // The result of a refused evaluation: g (when given) zeroed, value NaN, so
    // that an optimiser stops instead of using a partial objective.
    static std::vector<float> refuse(Data* g);

    int64_t frameSize() const { return m_frameSize; }
    int64_t frames() const { return m_frames; }
    int64_t count() const { return m_frameSize * m_frames; }
    std::complex<float>* diff() const { return m_diff.m_data; }
    std::complex<float>* norm() const { return m_diffNorm.m_data; }
    // Sum of s over all N samples in index order, single-precision accumulator.
    float sumNorm() const;

private:
    void release();

    Data m_diff;
    Data m_diffNorm;
    int64_t m_frameSize = 0;
    int64_t m_frames = 0;
};
