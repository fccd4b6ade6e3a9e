/*
 * Runs 2-D and batched 1-D transforms on FFTW plans from FFTWPlanCache, in place on the output
 * view. Each call checks buffers and sizes and acquires a plan, and hands any failure code to
 * checkStatus before any data is touched. It then puts the input into the output buffer, modulated
 * or shifted as needed, executes the plan and applies the remaining modulation and the single
 * 1/sqrt(N) scale.
 */
#include "core/MKLFFTWrapper.h"

#include "core/FFTShift.h"
#include "core/FFTWPlanCache.h"

#include <cmath>
#include <cstring>
#include <iostream>

bool MKLFFTWrapper::checkStatus(long status) {
    if (status == FFTWPlanCache::kOk) return true;
    std::cerr << " DftiComputeForward failed: " << FFTWPlanCache::statusText(status) << std::endl;
    return false;
}

void MKLFFTWrapper::fft2(Data& in, Data& out, bool forward, bool centred) {
    const int64_t L0 = in.getLen(Data::DIM_X);
    const int64_t L1 = in.getLen(Data::DIM_Y);
    const std::complex<float>* src = in.data(-1, -1);
    std::complex<float>* dst = out.data(-1, -1);

    long status = FFTWPlanCache::kOk;
    if (!src || !dst) status = FFTWPlanCache::kNoBuffer;
    else if (src != dst && (out.getLen(Data::DIM_X) != L0 || out.getLen(Data::DIM_Y) != L1))
        status = FFTWPlanCache::kSizeMismatch;
    FFTWPlanCache::Handle plan;
    if (status == FFTWPlanCache::kOk)
        plan = FFTWPlanCache::acquire(FFTWPlanCache::sliceLayout(L0, L1), forward, dst, &status);
    if (!checkStatus(status)) return;

    // s = 1/sqrt(L0 L1), the square root in single precision.
    const float s = 1.0f / std::sqrt(static_cast<float>(L0 * L1));
    // s is applied exactly once. Centred and backward transforms get it after the transform;
    // forward non-centred ones get it before, and no modulation follows. A backward non-centred
    // call only copies.
    if (centred) FFTShift::modulate2D(src, dst, L0, L1, 1.0f);
    else if (forward) FFTShift::modulate2D(src, dst, L0, L1, s);
    else if (src != dst) std::memcpy(dst, src, sizeof(std::complex<float>) * L0 * L1);
    plan->execute(dst);
    if (centred || !forward) FFTShift::modulate2D(dst, dst, L0, L1, s);
}

void MKLFFTWrapper::fft1d(Data::Dim dim, Data& in, Data& out, bool forward) {
    const int64_t L0 = in.getLen(Data::DIM_X);
    const int64_t L1 = in.getLen(Data::DIM_Y);
    const int64_t L3 = in.getLen(Data::DIM_PAR);
    const int64_t L2out = out.getLen(Data::DIM_CHA);

    FFTWPlanCache::Layout layout;
    layout.rank = 1;
    int64_t n = -1;
    std::complex<float>* start = nullptr;
    switch (dim) {
    case Data::DIM_X:
        n = L0;
        layout.howmany = L1;
        // Rows are contiguous, so each of the L1 transforms starts L0 samples after the previous
        // one. For DIM_Y, each column steps by L0 and starts one sample later.
        layout.dist = L0;
        layout.stride[0] = 1;
        start = out.data(-1, -1);
        break;
    case Data::DIM_Y:
        n = L1;
        layout.howmany = L0;
        layout.dist = 1;
        layout.stride[0] = L0;
        start = out.data(-1, -1);
        break;
    case Data::DIM_PAR:
        n = L3;
        layout.howmany = L0 * L1;
        layout.dist = 1;
        // One pixel's frames of the current channel lie L0*L1*L2 samples apart because channels
        // sit between partitions: with L0 = L1 = 4 and L2 = 8 the stride is 128.
        layout.stride[0] = L0 * L1 * L2out;
        start = out.data(-1, 0);
        break;
    default:
        // No transform along channels: refused like an invalid length.
        break;
    }
    layout.n[0] = n;

    long status = FFTWPlanCache::kOk;
    // All refusals come before the shift, so a refused call leaves both views unchanged.
    if (n < 1) status = FFTWPlanCache::kBadLength;
    else if (!start || !in.m_data) status = FFTWPlanCache::kNoBuffer;
    else if (in.m_data != out.m_data &&
             (out.getLen(Data::DIM_X) != L0 || out.getLen(Data::DIM_Y) != L1 ||
              (dim == Data::DIM_PAR && out.getLen(Data::DIM_PAR) != L3)))
        status = FFTWPlanCache::kSizeMismatch;
    FFTWPlanCache::Handle plan;
    if (status == FFTWPlanCache::kOk) plan = FFTWPlanCache::acquire(layout, forward, start, &status);
    if (!checkStatus(status)) return;

    // s = 1/sqrt(L_dim), the square root in double precision.
    const float s = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(n)));
    FFTShift::fftshift1D(dim, in, out, 1.0f);
    plan->execute(start);
    FFTShift::fftshift1D(dim, out, out, s);
    if (dim == Data::DIM_PAR && out.m_par != 0) out.setPar(0);
}

void MKLFFTWrapper::fft3(Data&, Data&, bool) {
    std::cerr << "MKLFFTWrapper not re-implemented yet" << std::endl;
}
