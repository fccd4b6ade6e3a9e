#ifndef TRELK_CORE_FFTSHIFT_H
#define TRELK_CORE_FFTSHIFT_H

#include "core/Data.h"

#include <complex>
#include <cstdint>

// Centring by modulation: each element is multiplied by a scale and by (-1)
// raised to the sum of its indices. No data moves; applied before and after
// a DFT this puts the origin of both domains at index L/2 (for even L, the
// same as a half-length circular shift of the other domain).
//
// src and dst may be the same view (or the same pointer): every element is
// read before it is written. Real and imaginary parts are each multiplied by
// the signed scale.
class FFTShift {
public:
    // dst's current slice := scale (-1)^(x+y) src's current slice, x < L0 and
    // y < L1 of src.
    static void fftshift2D(Data& src, Data& dst, float scale);

    // Modulation along one dimension: DIM_X by (-1)^x and DIM_Y by (-1)^y on
    // the current slices; DIM_PAR by (-1)^p over the partitions p < L3 of src
    // at the current channel (cursors end where they started); DIM_CHA or any
    // other value does nothing.
    static void fftshift1D(Data::Dim dim, Data& src, Data& dst, float scale);

    // For every partition p < L3 of src at the current channel:
    // dst slice (c, p) := scale (-1)^(x+y+p) src slice (c, p). Both views end
    // at the last partition; a negative partition length does nothing.
    static void fftshift3D(Data& src, Data& dst, float scale);

    // Raw kernels on one L0 x L1 plane (x fastest) of complex samples.
    // modulate2D: scale (-1)^(x+y); modulateX: scale (-1)^x;
    // modulateY: scale (-1)^y.
    static void modulate2D(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                           int64_t L1, float scale);
    static void modulateX(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                          int64_t L1, float scale);
    static void modulateY(const std::complex<float>* src, std::complex<float>* dst, int64_t L0,
                          int64_t L1, float scale);
    // Planes p < L3 of `plane` samples each, srcStride (dstStride) samples
    // apart: dst plane p := scale (-1)^p src plane p.
    static void modulatePar(const std::complex<float>* src, int64_t srcStride, std::complex<float>* dst,
                            int64_t dstStride, int64_t plane, int64_t L3, float scale);
};

#endif
