/*
 * Passes every transform straight to MKLFFTWrapper, with fft2_r taking the same path as fft2, and
 * sends plan preparation and clearing to FFTWPlanCache.
 */
#include "core/FourierWrapper.h"

#include "core/FFTWPlanCache.h"
#include "core/MKLFFTWrapper.h"

void FourierWrapper::fft2(Data& in, Data& out, bool forward, bool centred) {
    MKLFFTWrapper::fft2(in, out, forward, centred);
}

void FourierWrapper::fft2_r(Data& in, Data& out, bool forward, bool centred) {
    MKLFFTWrapper::fft2(in, out, forward, centred);
}

void FourierWrapper::fft1d(Data::Dim dim, Data& in, Data& out, bool forward) {
    MKLFFTWrapper::fft1d(dim, in, out, forward);
}

void FourierWrapper::fft3(Data& in, Data& out, bool forward) {
    MKLFFTWrapper::fft3(in, out, forward);
}

// sliceLayout puts ny as the slowest and nx as the fastest dimension; forward and backward plans
// are both made, and a false return from prepare (invalid or too large layout) is ignored, leaving
// planning to first use.
void FourierWrapper::preparePlans2(int nx, int ny) {
    const FFTWPlanCache::Layout layout = FFTWPlanCache::sliceLayout(nx, ny);
    FFTWPlanCache::prepare(layout, true);
    FFTWPlanCache::prepare(layout, false);
}

void FourierWrapper::clearPlans() {
    FFTWPlanCache::clear();
}
