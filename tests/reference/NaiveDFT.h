#ifndef TRELK_TESTS_REFERENCE_NAIVEDFT_H
#define TRELK_TESTS_REFERENCE_NAIVEDFT_H

#include <complex>
#include <cstdint>
#include <vector>

// Slow, obviously correct discrete Fourier transforms in double precision.
// sign = -1: X[k] = sum_n x[n] exp(-2 pi i n k / N) (forward);
// sign = +1: the backward kernel. No scaling.
// Twiddles use (n k mod N) so that large products keep full accuracy.
class NaiveDFT {
public:
    typedef std::complex<double> cd;

    // One transform over the whole vector.
    static std::vector<cd> dft1d(const std::vector<cd>& x, int sign);

    // 2-D transform of an ny x nx array stored x fastest (element x + nx y).
    static std::vector<cd> dft2d(const std::vector<cd>& x, int64_t nx, int64_t ny, int sign);

    // Transform along one axis of a 4-D array of lengths len[0..3] (element
    // x + L0 (y + L1 (c + L2 p))), every line along that axis independently.
    static std::vector<cd> dftAlong(const std::vector<cd>& x, const int64_t len[4], int axis, int sign);
};

#endif
