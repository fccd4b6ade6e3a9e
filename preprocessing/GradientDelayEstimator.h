#pragma once

#include "core/Data.h"

#include <complex>
#include <vector>

// Gradient-delay calibration from prep shots: groups of four spokes, spokes 0
// and 2 opposed along READ, 1 and 3 opposed along PHASE. For each pair the
// second spoke is reversed, both magnitude profiles are Fourier transformed,
// and half the relative shift, read from the slope of the cross-spectrum
// phase, is the pair's k-space centre shift in readout samples (positive when
// the echo of the first spoke lies after the midpoint (nCol - 1) / 2).
// Channels are weighted by their energy in group 0; groups are averaged.
//
// The estimator works on its own copy of the prep shots (MallocProxy buffer,
// owned); the caller's array is never changed.
class GradientDelayEstimator
{
public:
    explicit GradientDelayEstimator(Data& prepShots);
    ~GradientDelayEstimator();

    // Runs the estimation once and stores the READ and PHASE shifts. Returns
    // true when a measured, plausible shift was stored; false, with both
    // shifts 0 ("no calibration"), when the prep shots cannot give one: none,
    // fewer than four, a count that is not a multiple of four, group 0 (which
    // sets the channel weights) empty or not finite, a non-finite result, or
    // an implausible one. Groups that are all zero (missing prep shots) or
    // hold non-finite samples are left out of the mean.
    bool computeDelay(float* read, float* phase);

    // Steps of the estimation; each series is one spoke of m_nCol complex
    // samples stored as interleaved (re, im) floats.
    bool estimateChannelCoefficients(int group);
    void estimatePixelshift(Data& prepShots, int group);
    void reverseSeries(float* s);
    void magnitudeSeries(float* s);
    void fftSeries(float* s);
    void combineSeries(float* a, float* b, float* out);
    void findmaxSeries(float* s, double& maxValue, int& maxIndex);
    void estimateFittingBoundaries(float* s, int& lower, int& upper);
    void fitphaseSeries(float* s, int lower, int upper, double& slope, double& intercept);

    const double* channelWeights() const { return m_channelWeights; }

private:
    GradientDelayEstimator(const GradientDelayEstimator&) = delete;
    GradientDelayEstimator& operator=(const GradientDelayEstimator&) = delete;

    float* spoke(Data& d, int group, int channel, int j);
    bool groupIsEmpty(Data& d, int group);
    bool groupIsFinite(Data& d, int group);
    double pairShift(float* a, float* b);
    bool noCalibration(float* read, float* phase, const char* reason);

    double m_shiftRead;
    double m_shiftPhase;
    int m_nGroups;
    int m_nChannels;
    int m_spokesPerGroup;
    int m_nCol;
    double m_sumShiftRead;
    double m_sumShiftPhase;
    int m_groupsDone;
    double* m_channelWeights;
    Data m_prepShots;
    long m_nSpokes;
    std::vector<std::complex<float> > m_cross;
};
