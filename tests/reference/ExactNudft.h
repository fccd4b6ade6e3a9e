#pragma once

#include <complex>
#include <vector>

// Exact non-uniform discrete Fourier transform in double precision: the slow,
// obviously correct reference that the gridding operators are measured against.
//
// Image: nx * ny samples, x fastest (index x + nx * y), pixel (x, y) at position
// (x - xc, y - yc). Sample s has frequency (kx[s], ky[s]) in cycles per pixel.
//   forward: y[s]    = scale * sum_{x,y} img[x,y] * exp(+2 pi i ((x-xc) kx[s] + (y-yc) ky[s]))
//   adjoint: img[x,y] = scale * sum_s  y[s] * w[s] * exp(-2 pi i ((x-xc) kx[s] + (y-yc) ky[s]))
// (w empty means all weights 1). The adjoint is the exact conjugate transpose
// of the forward transform when w is empty.
namespace ExactNudft {

struct Geometry {
    int nx = 0;
    int ny = 0;
    double xc = 0.0;
    double yc = 0.0;
    std::vector<double> kx;
    std::vector<double> ky;
};

std::vector<std::complex<double>> forward(const Geometry& g, const std::vector<std::complex<double>>& img,
                                          double scale);

std::vector<std::complex<double>> adjoint(const Geometry& g, const std::vector<std::complex<double>>& ksp,
                                          double scale, const std::vector<double>& w = {});

// Relative L2 error ||a - ref|| / ||ref||.
double relativeError(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& ref);

} // namespace ExactNudft
