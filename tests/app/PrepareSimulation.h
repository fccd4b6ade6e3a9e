#ifndef TRELK_TESTS_APP_PREPARESIMULATION_H
#define TRELK_TESTS_APP_PREPARESIMULATION_H

// Simulated radial k-space of a known phantom seen by known smooth coils,
// computed with the exact non-uniform DFT in the gridding's convention:
//   k[s] = (1/nRead) sum_{x,y} img[x,y] exp(+2 pi i ((x - N/2) kx + (y - N/2) ky)),
//   kx = -r cos(theta) / nRead, ky = r sin(theta) / nRead,
//   r = readoutShift - nRead/2 + j - (shiftX cos^2(theta) + shiftY sin^2(theta)),
// for an N x N image with N = nRead (reconstruction oversampling 1; the
// readout's 2x oversampling puts the object into the central half).

#include "reference/ExactNudft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace preparesim {

struct Geometry {
    int nRead = 32;
    int channels = 4;
    int slices = 2;
    float readoutShift = 0.5f;
    float shiftX = 0.0f;
    float shiftY = 0.0f;
    std::vector<float> angles;  // one per spoke
};

// Golden-angle spoke angles, computed here: theta_k = k * pi * (sqrt(5) - 1) / 2 mod 2 pi.
inline std::vector<float> goldenAngles(int n)
{
    std::vector<float> a(static_cast<size_t>(n));
    double const step = M_PI * (std::sqrt(5.0) - 1.0) / 2.0;
    for (int k = 0; k < n; ++k)
        a[static_cast<size_t>(k)] = static_cast<float>(std::fmod(k * step, 2.0 * M_PI));
    return a;
}

// Object of slice z: a disk of radius 0.22 N around the centre with a smooth
// contrast and phase; the slices differ in contrast.
inline std::complex<double> object(int z, int N, double x, double y)
{
    double const dx = x - N / 2, dy = y - N / 2, R = 0.22 * N;
    if (dx * dx + dy * dy > R * R)
        return 0.0;
    return std::polar(1.0 + 0.3 * std::cos(dx / 3.0 + z) * std::sin(dy / 4.0), 0.4 + 0.05 * dx);
}

// Coil c of C: a broad Gaussian centred outside the object, its own phase.
inline std::complex<double> coil(int c, int C, int N, double x, double y)
{
    double const ang = 2 * M_PI * c / C;
    double const cx = N / 2 + 0.6 * N * std::cos(ang), cy = N / 2 + 0.6 * N * std::sin(ang);
    double const r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    double const s = 0.55 * N;
    return std::polar(std::exp(-r2 / (2 * s * s)), 0.7 * c + 0.03 * (x - N / 2) * std::cos(ang));
}

inline bool insideObject(int N, double x, double y, double fraction)
{
    double const dx = x - N / 2, dy = y - N / 2, R = 0.22 * N * fraction;
    return dx * dx + dy * dy <= R * R;
}

// Worst over the pixels inside the object of |<m, t>| / (|m| |t|), the
// estimated channel vector m against the true coils t; maps N x N x C.
inline double worstMapCorrelation(std::complex<float> const* maps, int N, int C)
{
    double worst = 1.0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            if (!insideObject(N, x, y, 0.8))
                continue;
            std::complex<double> corr = 0.0;
            double mn = 0.0, tn = 0.0;
            for (int c = 0; c < C; ++c) {
                std::complex<double> const m(maps[x + N * (y + static_cast<size_t>(N) * c)]);
                std::complex<double> const t = coil(c, C, N, x, y);
                corr += std::conj(m) * t;
                mn += std::norm(m);
                tn += std::norm(t);
            }
            worst = std::min(worst, std::abs(corr) / std::sqrt(mn * tn));
        }
    return worst;
}

// Sample (j, spoke, c, z) at j + nRead * (spoke + spokes * (c + C * z)).
inline std::vector<std::complex<float>> simulate(Geometry const& g)
{
    int const N = g.nRead, L1 = static_cast<int>(g.angles.size());
    ExactNudft::Geometry eg;
    eg.nx = eg.ny = N;
    eg.xc = eg.yc = N / 2;
    for (int l = 0; l < L1; ++l) {
        double const th = g.angles[static_cast<size_t>(l)];
        double const d = g.shiftX * std::cos(th) * std::cos(th) + g.shiftY * std::sin(th) * std::sin(th);
        for (int j = 0; j < N; ++j) {
            double const r = g.readoutShift - N / 2.0 + j - d;
            eg.kx.push_back(-r * std::cos(th) / N);
            eg.ky.push_back(r * std::sin(th) / N);
        }
    }
    size_t const perChannel = static_cast<size_t>(N) * L1;
    std::vector<std::complex<float>> k(perChannel * g.channels * g.slices);
    std::vector<std::complex<double>> img(static_cast<size_t>(N) * N);
    for (int z = 0; z < g.slices; ++z)
        for (int c = 0; c < g.channels; ++c) {
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x)
                    img[static_cast<size_t>(x + N * y)] = object(z, N, x, y) * coil(c, g.channels, N, x, y);
            std::vector<std::complex<double>> const s = ExactNudft::forward(eg, img, 1.0 / N);
            std::complex<float>* dst = k.data() + perChannel * (c + static_cast<size_t>(g.channels) * z);
            for (size_t i = 0; i < perChannel; ++i)
                dst[i] = std::complex<float>(s[i]);
        }
    return k;
}

}  // namespace preparesim

#endif
