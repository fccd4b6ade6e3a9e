/*
 * Applies scaling with alternating signs to complex planes. The public methods take raw pointers
 * from Data views through data() and getLen and pass them to the modulate kernels. The kernels
 * walk each row with alternatingRow or scaledRow. The parity of each row or partition is folded
 * into the sign of the scale, so a row kernel only has to alternate along x. fftshift3D finishes
 * by moving both views' partition cursors; the other methods never call setPar.
 */
#include "core/FFTShift.h"

namespace {

// d[x] = a (-1)^x s[x] over n complex samples (2n floats).
inline void alternatingRow(const std::complex<float>* src, std::complex<float>* dst, int64_t n,
                           float a) {
    const float* s = reinterpret_cast<const float*>(src);
    float* d = reinterpret_cast<float*>(dst);
    const float b = -a;
    int64_t x = 0;
    // Takes samples two at a time: the even one gets a and the odd one gets b. The loop stops when
    // fewer than two remain. For n = 3, the step at x = 0 writes samples 0 and 1, then x = 2 fails
    // x + 1 < n and the tail writes sample 2 with a.
    for (; x + 1 < n; x += 2) {
        d[2 * x] = a * s[2 * x];
        d[2 * x + 1] = a * s[2 * x + 1];
        d[2 * x + 2] = b * s[2 * x + 2];
        d[2 * x + 3] = b * s[2 * x + 3];
    }
    if (x < n) {
        d[2 * x] = a * s[2 * x];
        d[2 * x + 1] = a * s[2 * x + 1];
    }
}

// d[x] = a s[x] over n complex samples.
inline void scaledRow(const std::complex<float>* src, std::complex<float>* dst, int64_t n, float a) {
    const float* s = reinterpret_cast<const float*>(src);
    float* d = reinterpret_cast<float*>(dst);
    for (int64_t i = 0; i < 2 * n; ++i) d[i] = a * s[i];
}

}  // namespace

void FFTShift::modulate2D(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                          int64_t L1, float scale) {
    // Odd rows get a negated scale, so with alternatingRow's (-1)^x the result is (-1)^(x+y). For
    // example, y = 1, x = 0 gets -scale.
    for (int64_t y = 0; y < L1; ++y)
        alternatingRow(src + y * L0, dst + y * L0, L0, (y & 1) ? -scale : scale);
}

void FFTShift::modulateX(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                         int64_t L1, float scale) {
    for (int64_t y = 0; y < L1; ++y) alternatingRow(src + y * L0, dst + y * L0, L0, scale);
}

void FFTShift::modulateY(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                         int64_t L1, float scale) {
    for (int64_t y = 0; y < L1; ++y)
        scaledRow(src + y * L0, dst + y * L0, L0, (y & 1) ? -scale : scale);
}

void FFTShift::modulatePar(const std::complex<float>* src, int64_t srcStride, std::complex<float>* dst,
                           int64_t dstStride, int64_t plane, int64_t L3, float scale) {
    for (int64_t p = 0; p < L3; ++p)
        scaledRow(src + p * srcStride, dst + p * dstStride, plane, (p & 1) ? -scale : scale);
}

void FFTShift::fftshift2D(Data& src, Data& dst, float scale) {
    const std::complex<float>* s = src.data(-1, -1);
    std::complex<float>* d = dst.data(-1, -1);
    // Nothing is written when either view returns no slice.
    if (!s || !d) return;
    modulate2D(s, d, src.getLen(Data::DIM_X), src.getLen(Data::DIM_Y), scale);
}

void FFTShift::fftshift1D(Data::Dim dim, Data& src, Data& dst, float scale) {
    const int64_t L0 = src.getLen(Data::DIM_X);
    const int64_t L1 = src.getLen(Data::DIM_Y);
    switch (dim) {
    case Data::DIM_X:
    case Data::DIM_Y: {
        const std::complex<float>* s = src.data(-1, -1);
        std::complex<float>* d = dst.data(-1, -1);
        if (!s || !d) return;
        if (dim == Data::DIM_X) modulateX(s, d, L0, L1, scale);
        else modulateY(s, d, L0, L1, scale);
        return;
    }
    case Data::DIM_PAR: {
        // Partition p of the current channel; the cursors are not moved.
        const std::complex<float>* s = src.data(-1, 0);
        std::complex<float>* d = dst.data(-1, 0);
        if (!s || !d) return;
        const int64_t plane = L0 * L1;
        // Source partitions lie L0*L1*L2 samples apart, with the lengths taken from src. The
        // destination stride comes from dst's own lengths, so the two views may differ in layout.
        modulatePar(s, plane * src.getLen(Data::DIM_CHA), d, dst.getLen(Data::DIM_X) *
                    dst.getLen(Data::DIM_Y) * dst.getLen(Data::DIM_CHA), plane,
                    src.getLen(Data::DIM_PAR), scale);
        return;
    }
    default:
        return;
    }
}

void FFTShift::fftshift3D(Data& src, Data& dst, float scale) {
    const int64_t L3 = src.getLen(Data::DIM_PAR);
    // With L3 = 0 the loop does not run and neither cursor is moved.
    if (L3 < 0) return;
    const int64_t L0 = src.getLen(Data::DIM_X);
    const int64_t L1 = src.getLen(Data::DIM_Y);
    for (int64_t p = 0; p < L3; ++p) {
        const std::complex<float>* s = src.data(-1, static_cast<int>(p));
        std::complex<float>* d = dst.data(-1, static_cast<int>(p));
        // Partitions before the first missing slice are already written, and the cursors are then
        // left unmoved.
        if (!s || !d) return;
        // Flipping the sign on odd partitions turns modulate2D's (-1)^(x+y) into (-1)^(x+y+p).
        modulate2D(s, d, L0, L1, (p & 1) ? -scale : scale);
    }
    // Both views end at the last partition, as a walk with setPar would.
    if (L3 > 0) {
        src.setPar(L3 - 1);
        dst.setPar(L3 - 1);
    }
}
