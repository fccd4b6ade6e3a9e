/*
 * Estimates gradient-delay shifts, in samples, along read and phase from groups of four prep-shot
 * readouts per channel. The constructor copies the prep shots into an owned buffer. computeDelay
 * derives channel weights from the first group, then passes each usable group to
 * estimatePixelshift, which compares spoke 0 with spoke 2 and spoke 1 with spoke 3 through
 * pairShift. The weighted shifts accumulate in running sums, and their mean over the usable groups
 * is the result. The spokes are transformed in place and the sums are never reset, so a second
 * computeDelay call would see altered data and add to the old sums.
 */
#include "preprocessing/GradientDelayEstimator.h"

#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

// Only whole groups of m_spokesPerGroup readouts are counted: with 10 readouts, m_nGroups is 2,
// and computeDelay later refuses that count because it is not a multiple of four.
GradientDelayEstimator::GradientDelayEstimator(Data& prepShots)
    : m_shiftRead(0.0),
      m_shiftPhase(0.0),
      m_nGroups(0),
      m_nChannels(static_cast<int>(prepShots.getLen(Data::DIM_CHA))),
      m_spokesPerGroup(4),
      m_nCol(static_cast<int>(prepShots.getLen(Data::DIM_X))),
      m_sumShiftRead(0.0),
      m_sumShiftPhase(0.0),
      m_groupsDone(0),
      m_channelWeights(nullptr),
      m_nSpokes(0)
{
    // The early returns leave m_channelWeights null, and computeDelay treats that as having no
    // prep shots.
    if (prepShots.m_data == nullptr)
        return; // no prep shots: computeDelay reports "no calibration"

    const long L0 = prepShots.getLen(Data::DIM_X);
    const long L1 = prepShots.getLen(Data::DIM_Y);
    const long L2 = prepShots.getLen(Data::DIM_CHA);
    const long L3 = prepShots.getLen(Data::DIM_PAR);
    if (DataHelper::allocate(m_prepShots, L0, L1, L2, L3) == 0)
        return;
    // The copy is owned by this object because pairShift overwrites spokes in place, so the
    // caller's array stays unchanged.
    std::memcpy(m_prepShots.m_data, prepShots.m_data, static_cast<size_t>(L0 * L1 * L2 * L3) * sizeof(std::complex<float>));
    m_channelWeights = static_cast<double*>(MallocProxy::allocate_memory_default(static_cast<size_t>(m_nChannels) * sizeof(double)));
    m_nSpokes = L1;
    m_nGroups = static_cast<int>(L1 / m_spokesPerGroup);
}

GradientDelayEstimator::~GradientDelayEstimator()
{
    MallocProxy::free_memory_default(m_channelWeights);
    MallocProxy::free_memory_default(m_prepShots.m_data);
    m_prepShots.m_data = nullptr;
    m_prepShots.m_slice = nullptr;
}

// Readouts are laid out channel-major, with each channel holding 4 m_nGroups consecutive rows of
// m_nCol complex samples. For example, with 3 groups, channel 1, group 2, spoke 3 is row 4 (2 + 3)
// + 3 = 23. The returned float pointer addresses interleaved real and imaginary parts.
float* GradientDelayEstimator::spoke(Data& d, int group, int channel, int j)
{
    // Row 4 (g + c G) + j of the channel-major sequence of readouts.
    const long row = static_cast<long>(m_spokesPerGroup) * (group + static_cast<long>(channel) * m_nGroups) + j;
    return reinterpret_cast<float*>(d.m_data + row * m_nCol);
}

// A group counts as empty only when every real and imaginary part of all its spokes in all
// channels is exactly zero.
bool GradientDelayEstimator::groupIsEmpty(Data& d, int group)
{
    for (int c = 0; c < m_nChannels; ++c)
        for (int j = 0; j < m_spokesPerGroup; ++j) {
            const float* s = spoke(d, group, c, j);
            for (int i = 0; i < 2 * m_nCol; ++i)
                if (s[i] != 0.0f)
                    return false;
        }
    return true;
}

bool GradientDelayEstimator::groupIsFinite(Data& d, int group)
{
    for (int c = 0; c < m_nChannels; ++c)
        for (int j = 0; j < m_spokesPerGroup; ++j) {
            const float* s = spoke(d, group, c, j);
            for (int i = 0; i < 2 * m_nCol; ++i)
                if (!std::isfinite(s[i]))
                    return false;
        }
    return true;
}

// The weights come from one group only, and computeDelay uses them for every later group.
bool GradientDelayEstimator::estimateChannelCoefficients(int group)
{
    // w_c = sum_j ||spoke j of channel c||_2, normalised to sum 1.
    double total = 0.0;
    for (int c = 0; c < m_nChannels; ++c) {
        double w = 0.0;
        for (int j = 0; j < m_spokesPerGroup; ++j) {
            const float* s = spoke(m_prepShots, group, c, j);
            double e = 0.0;
            for (int i = 0; i < m_nCol; ++i)
                e += static_cast<double>(s[2 * i]) * s[2 * i] + static_cast<double>(s[2 * i + 1]) * s[2 * i + 1];
            w += std::sqrt(e);
        }
        m_channelWeights[c] = w;
        total += w;
    }
    // A NaN sample makes its norm NaN and an infinite one makes it infinite, so both cases end
    // here, as does an all-zero group.
    if (!(total > 0.0) || !std::isfinite(total))
        return false; // empty or non-finite group: no usable weights
    for (int c = 0; c < m_nChannels; ++c) {
        m_channelWeights[c] /= total;
        std::cout << "#  Channel " << c << " = " << m_channelWeights[c] << std::endl;
    }
    return true;
}

void GradientDelayEstimator::reverseSeries(float* s)
{
    std::complex<float>* z = reinterpret_cast<std::complex<float>*>(s);
    std::reverse(z, z + m_nCol);
}

void GradientDelayEstimator::magnitudeSeries(float* s)
{
    std::complex<float>* z = reinterpret_cast<std::complex<float>*>(s);
    for (int i = 0; i < m_nCol; ++i)
        z[i] = std::complex<float>(std::abs(z[i]), 0.0f);
}

void GradientDelayEstimator::fftSeries(float* s)
{
    if (m_nCol <= 0)
        return;
    Data line(reinterpret_cast<std::complex<float>*>(s));
    line.create(Data::DIM_X, m_nCol, Data::DIM_Y, 1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    FourierWrapper::fft1d(Data::DIM_X, line, line, true);
}

void GradientDelayEstimator::combineSeries(float* a, float* b, float* out)
{
    const std::complex<float>* za = reinterpret_cast<const std::complex<float>*>(a);
    const std::complex<float>* zb = reinterpret_cast<const std::complex<float>*>(b);
    std::complex<float>* zo = reinterpret_cast<std::complex<float>*>(out);
    for (int i = 0; i < m_nCol; ++i)
        zo[i] = za[i] * std::conj(zb[i]);
}

// Only a strictly larger magnitude replaces the current best, so the first maximum wins. An
// all-zero series yields a value of 0 at index 0.
void GradientDelayEstimator::findmaxSeries(float* s, double& maxValue, int& maxIndex)
{
    const std::complex<float>* z = reinterpret_cast<const std::complex<float>*>(s);
    maxValue = 0.0;
    maxIndex = 0;
    for (int i = 0; i < m_nCol; ++i) {
        const double m = std::abs(std::complex<double>(z[i]));
        if (m > maxValue) {
            maxValue = m;
            maxIndex = i;
        }
    }
}

// When |p| at k0 is already at or below the threshold, lower and upper both stay k0 and the fit
// sees a single point. With nCol = 8, the walk starts at k0 = 4.
void GradientDelayEstimator::estimateFittingBoundaries(float* s, int& lower, int& upper)
{
    // Window around the zero frequency k0 = trunc(nCol/2) where |p| exceeds
    // 5 % of its maximum; both ends (the first samples at or below the
    // threshold, or the array ends) belong to it.
    const std::complex<float>* z = reinterpret_cast<const std::complex<float>*>(s);
    double maxValue;
    int maxIndex;
    findmaxSeries(s, maxValue, maxIndex);
    const double threshold = 0.05 * maxValue;
    const int k0 = m_nCol / 2;
    lower = k0;
    while (lower > 0 && std::abs(std::complex<double>(z[lower])) > threshold)
        --lower;
    upper = k0;
    while (upper < m_nCol - 1 && std::abs(std::complex<double>(z[upper])) > threshold)
        ++upper;
}

// The intercept is computed but not used by pairShift.
void GradientDelayEstimator::fitphaseSeries(float* s, int lower, int upper, double& slope, double& intercept)
{
    // Least-squares line phi_i = slope i + intercept over i = lower .. upper,
    // phi_i = atan2(Im p_i, Re p_i) without unwrapping.
    const std::complex<float>* z = reinterpret_cast<const std::complex<float>*>(s);
    double n = 0.0, si = 0.0, sii = 0.0, sphi = 0.0, siphi = 0.0;
    for (int i = lower; i <= upper; ++i) {
        const double phi = std::atan2(static_cast<double>(z[i].imag()), static_cast<double>(z[i].real()));
        n += 1.0;
        si += i;
        sii += static_cast<double>(i) * i;
        sphi += phi;
        siphi += i * phi;
    }
    // A single sample gives det = i^2 - i^2 = 0, so the slope falls back to zero, which reads as
    // no shift.
    const double det = n * sii - si * si;
    if (det == 0.0) {
        slope = 0.0;
        intercept = 0.0;
        return;
    }
    slope = (n * siphi - si * sphi) / det;
    intercept = (sphi * sii - si * siphi) / det;
}

// The spoke b is reversed in time so that the two profiles line up, and only the magnitudes are
// compared, which drops each readout's own phase. m_cross must already hold m_nCol values, which
// computeDelay assigns before the first group.
double GradientDelayEstimator::pairShift(float* a, float* b)
{
    float* cross = reinterpret_cast<float*>(m_cross.data());
    // These calls change spokes a and b in place, so each group can be evaluated only once.
    reverseSeries(b);
    magnitudeSeries(a);
    magnitudeSeries(b);
    fftSeries(a);
    fftSeries(b);
    combineSeries(a, b, cross);
    int lower, upper;
    estimateFittingBoundaries(cross, lower, upper);
    double slope, intercept;
    fitphaseSeries(cross, lower, upper, slope, intercept);
    // The phase slope of A conj(B) is -2 pi (2 s) / nCol per sample for a
    // relative shift of 2 s samples between the two profiles.
    return -slope * m_nCol / (2.0 * M_PI) * 0.5;
}

// Each channel's read and phase shifts enter the sums weighted by the first group's channel
// weights, which total 1. m_groupsDone counts the groups that contributed.
void GradientDelayEstimator::estimatePixelshift(Data& prepShots, int group)
{
    for (int c = 0; c < m_nChannels; ++c) {
        const double sRead = pairShift(spoke(prepShots, group, c, 0), spoke(prepShots, group, c, 2));
        m_sumShiftRead += m_channelWeights[c] * sRead;
        const double sPhase = pairShift(spoke(prepShots, group, c, 1), spoke(prepShots, group, c, 3));
        m_sumShiftPhase += m_channelWeights[c] * sPhase;
    }
    ++m_groupsDone;
}

// Zeros are written only through non-null pointers, and the return value is always false, so
// callers can return it directly.
bool GradientDelayEstimator::noCalibration(float* read, float* phase, const char* reason)
{
    std::cout << "# WARNING: gradient delay calibration not possible: " << reason << std::endl;
    std::cout << "# WARNING: no calibration, the shifts are set to zero." << std::endl;
    if (read)
        *read = 0.0f;
    if (phase)
        *phase = 0.0f;
    return false;
}

// The result is true only for a finite and plausible estimate. Every false return still writes
// zeros to each non-null output.
bool GradientDelayEstimator::computeDelay(float* read, float* phase)
{
    if (m_prepShots.m_data == nullptr || m_channelWeights == nullptr)
        return noCalibration(read, phase, "no prep shots");
    if (m_nGroups < 1)
        return noCalibration(read, phase, "fewer than four prep shots");
    if (m_nSpokes % m_spokesPerGroup != 0)
        return noCalibration(read, phase, "the number of prep shots is not a multiple of four");
    if (m_nCol < 2)
        return noCalibration(read, phase, "prep shots have fewer than two samples");

    // The cross-spectrum buffer is sized once here, and pairShift reuses it for every pair.
    m_cross.assign(static_cast<size_t>(m_nCol), std::complex<float>(0.0f, 0.0f));
    for (int g = 0; g < m_nGroups; ++g) {
        // When the first group yields no weights, no later group can be weighted, so the whole
        // calibration stops rather than skipping that group.
        if (g == 0 && !estimateChannelCoefficients(0))
            return noCalibration(read, phase, groupIsEmpty(m_prepShots, 0) ? "the first group of prep shots is empty"
                                                                          : "the first group of prep shots is not finite");
        if (g == 0 && !groupIsFinite(m_prepShots, 0))
            return noCalibration(read, phase, "the first group of prep shots is not finite");
        // Missing prep shots leave zero lines; such a group carries no shift.
        if (groupIsEmpty(m_prepShots, g)) {
            std::cout << "#KWIC - Prep-shot group " << g << " is empty, skipped." << std::endl;
            continue;
        }
        // A NaN or infinite sample would turn its whole spectrum into NaN,
        // whose fit window collapses to one point and reads as zero shift.
        if (!groupIsFinite(m_prepShots, g)) {
            std::cout << "#KWIC - Prep-shot group " << g << " is not finite, skipped." << std::endl;
            continue;
        }
        estimatePixelshift(m_prepShots, g);
        // The running mean is over the groups used so far. Skipped groups add nothing to the sums
        // or to the count.
        m_shiftRead = m_sumShiftRead / m_groupsDone;
        m_shiftPhase = m_sumShiftPhase / m_groupsDone;
        std::cout << "#KWIC - Intermediate pixel shift in READ is " << m_shiftRead << std::endl;
        std::cout << "#KWIC - Intermediate pixel shift in PHASE is " << m_shiftPhase << std::endl;
    }
    if (m_groupsDone == 0)
        return noCalibration(read, phase, "no group of prep shots is usable");

    // The plausibility test uses the mean of the two axes and their difference. For read 2.5 and
    // phase -1.0 the mean is 0.75, but the difference of 3.5 exceeds 3, so both shifts are reset
    // to zero.
    const double average = (m_shiftRead + m_shiftPhase) / 2.0;
    std::cout << "#-------------------------------------" << std::endl;
    std::cout << "#KWIC - Finished gradient calibration!" << std::endl;
    std::cout << "#-------------------------------------" << std::endl;
    std::cout << "#KWIC - Final pixel shift in READ is " << m_shiftRead << std::endl;
    std::cout << "#KWIC - Final pixel shift in PHASE is " << m_shiftPhase << std::endl;
    std::cout << "#KWIC - Final average pixel shift is " << average << std::endl;
    std::cout << "#-------------------------------------" << std::endl;

    // A non-finite shift fails before the plausibility test, because the comparisons below are
    // false for NaN and would let it through.
    if (!std::isfinite(m_shiftRead) || !std::isfinite(m_shiftPhase))
        return noCalibration(read, phase, "the estimated shift is not a number");

    bool plausible = true;
    if (std::fabs(average) > 8.0 || std::fabs(m_shiftRead - m_shiftPhase) > 3.0) {
        std::cout << "# NOTE: Estimated shift is implausible!" << std::endl;
        std::cout << "# NOTE: Resetting the shift back to zero." << std::endl;
        std::cout << "#-------------------------------------" << std::endl;
        m_shiftRead = 0.0;
        m_shiftPhase = 0.0;
        plausible = false;
    }
    // Implausible shifts are still written out, as zeros, yet the return value is false, so
    // callers can tell them apart from a measured zero shift.
    if (read)
        *read = static_cast<float>(m_shiftRead);
    if (phase)
        *phase = static_cast<float>(m_shiftPhase);
    return plausible;
}
