/*
 * Removes a slowly varying angular trend from self-gating signals. calibrate sorts a reference
 * signal's spokes by angle, smooths each channel with a circular Gaussian and keeps the result.
 * apply sorts another signal by its own angles, subtracts the stored curve and writes each spoke
 * back to its original position. Both steps go through sortByAngle, whose order vector later
 * undoes the permutation, and each frees its temporary sorted copy before returning.
 */
#include "preprocessing/AngularFilter.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "preprocessing/SGSHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <vector>

typedef std::complex<float> cfloat;

namespace {

// Total number of complex samples over columns, spokes, channels and partitions, as the flat loop
// in apply uses them.
int64_t elementCount(const Data& d)
{
    return d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
}

// Stable angle order and the signal's spokes copied into it (every column,
// channel and partition), in a new buffer the caller releases.
bool sortByAngle(Data& signal, const float* angles, Data& sorted, std::vector<int>& order)
{
    const int64_t L0 = signal.getLen(Data::DIM_X), N = signal.getLen(Data::DIM_Y);
    order.resize(static_cast<size_t>(N));
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps equal angles in acquisition order; e.g. angles {0.3, 0.1, 0.2} give
    // order {1, 2, 0}, so row 0 of sorted is spoke 1.
    std::stable_sort(order.begin(), order.end(), [angles](int a, int b) { return angles[a] < angles[b]; });
    if (!DataHelper::allocate(sorted, signal)) return false;
    const int64_t slices = signal.getLen(Data::DIM_CHA) * signal.getLen(Data::DIM_PAR);
    // Each channel-partition slice is L0 x N contiguous samples, spoke after spoke, and is
    // permuted on its own.
    for (int64_t s = 0; s < slices; ++s) {
        const cfloat* src = signal.m_data + s * L0 * N;
        cfloat* dst = sorted.m_data + s * L0 * N;
        for (int64_t i = 0; i < N; ++i) std::copy(src + order[i] * L0, src + order[i] * L0 + L0, dst + i * L0);
    }
    return true;
}

}  // namespace

AngularFilter::AngularFilter(Data& signal, float* angles, float width)
{
    calibrate(signal, angles, width);
}

AngularFilter::~AngularFilter()
{
    MallocProxy::free_memory_default(m_calibration.m_data);
}

void AngularFilter::calibrate(Data& signal, float* angles, float width)
{
    // The negated test also returns on a NaN width, keeping any earlier calibration.
    if (!(width > 0.0f)) return;
    if (signal.getLen(Data::DIM_X) > 1)
        std::cerr << "SGSHelper::applyAngularFilter: not implemented for >1 cols" << std::endl;
    if (!signal.m_data || !angles) return;
    Data sorted;
    std::vector<int> order;
    if (!sortByAngle(signal, angles, sorted, order)) return;
    // The old calibration is released only once the new sorted copy exists.
    MallocProxy::free_memory_default(m_calibration.m_data);
    m_calibration = Data();
    if (!DataHelper::allocate(m_calibration, sorted)) {
        MallocProxy::free_memory_default(sorted.m_data);
        return;
    }
    const int N = static_cast<int>(signal.getLen(Data::DIM_Y));
    std::vector<float> kernel(static_cast<size_t>(N));
    SGSHelper::computeGaussKernel(kernel.data(), N, std::sqrt(width));
    for (int64_t c = 0; c < sorted.getLen(Data::DIM_CHA); ++c) {
        sorted.setCha(c);
        m_calibration.setCha(c);
        SGSHelper::filter1Dft(sorted, m_calibration, kernel.data(), FILT1D_WRAP);
    }
    m_calibration.setCha(0);
    MallocProxy::free_memory_default(sorted.m_data);
}

void AngularFilter::apply(Data& signal, float* angles)
{
    if (signal.getLen(Data::DIM_X) > 1)
        std::cerr << "AngularFilter::apply: not implemented for >1 cols" << std::endl;
    if (!m_calibration.m_data) {
        std::cerr << "AngularFilter::apply: no calibration, signal left unchanged" << std::endl;
        return;
    }
    if (!signal.m_data || !angles) return;
    Data sorted;
    std::vector<int> order;
    if (!sortByAngle(signal, angles, sorted, order)) return;
    // Element k of the flat sorted copy takes calibration element trunc(k C / S).
    const int64_t S = elementCount(sorted), C = elementCount(m_calibration);
    for (int64_t k = 0; k < S; ++k)
        sorted.m_data[k] -= m_calibration.m_data[static_cast<int64_t>(static_cast<double>(k) * C / S)];
    const int64_t L0 = signal.getLen(Data::DIM_X), N = signal.getLen(Data::DIM_Y);
    const int64_t slices = signal.getLen(Data::DIM_CHA) * signal.getLen(Data::DIM_PAR);
    for (int64_t s = 0; s < slices; ++s) {
        const cfloat* src = sorted.m_data + s * L0 * N;
        cfloat* dst = signal.m_data + s * L0 * N;
        // Inverse of the sortByAngle copy: sorted row i goes back to spoke order[i].
        for (int64_t i = 0; i < N; ++i) std::copy(src + i * L0, src + i * L0 + L0, dst + order[i] * L0);
    }
    MallocProxy::free_memory_default(sorted.m_data);
}
