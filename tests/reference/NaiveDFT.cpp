/*
 * Computes discrete Fourier transforms by direct summation. dftAlong copies each line along one
 * axis of a 4-D array into a buffer, transforms it with dft1d and writes the result back at the
 * same positions. dft2d runs dftAlong along axis 0 and then along axis 1. The work grows with the
 * square of each line's length.
 */
#include "reference/NaiveDFT.h"

#include <cmath>

namespace {
const double kPi = 3.14159265358979323846;

std::complex<double> twiddle(int64_t nk, int64_t n, int sign) {
    // Reducing n k mod n in integers keeps the angle in [0, 2 pi); e.g. n 8, nk 21 gives r 5 and
    // angle sign * 5 pi / 4.
    const int64_t r = nk % n;
    const double a = sign * 2.0 * kPi * static_cast<double>(r) / static_cast<double>(n);
    return std::complex<double>(std::cos(a), std::sin(a));
}
}  // namespace

std::vector<NaiveDFT::cd> NaiveDFT::dft1d(const std::vector<cd>& x, int sign) {
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<cd> out(x.size());
    for (int64_t k = 0; k < n; ++k) {
        cd acc(0.0, 0.0);
        for (int64_t j = 0; j < n; ++j) acc += x[j] * twiddle(j * k, n, sign);
        out[k] = acc;
    }
    return out;
}

std::vector<NaiveDFT::cd> NaiveDFT::dft2d(const std::vector<cd>& x, int64_t nx, int64_t ny, int sign) {
    const int64_t len[4] = {nx, ny, 1, 1};
    return dftAlong(dftAlong(x, len, 0, sign), len, 1, sign);
}

std::vector<NaiveDFT::cd> NaiveDFT::dftAlong(const std::vector<cd>& x, const int64_t len[4], int axis,
                                             int sign) {
    int64_t stride = 1;
    // The stride is the product of the lengths of the lower axes; e.g. axis 1 of lengths {4, 3,
    // ...} has stride 4.
    for (int d = 0; d < axis; ++d) stride *= len[d];
    const int64_t n = len[axis];
    const int64_t total = len[0] * len[1] * len[2] * len[3];
    std::vector<cd> out(x.size());
    std::vector<cd> line(static_cast<size_t>(n));
    for (int64_t start = 0; start < total; ++start) {
        // A line starts at every index whose coordinate along `axis` is 0.
        if ((start / stride) % n != 0) continue;
        for (int64_t j = 0; j < n; ++j) line[j] = x[start + j * stride];
        const std::vector<cd> t = dft1d(line, sign);
        for (int64_t j = 0; j < n; ++j) out[start + j * stride] = t[j];
    }
    return out;
}
