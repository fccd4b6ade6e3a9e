// The dynamic phantom's closed-form k-space (ellipse transforms shifted by the
// plane waves of the coil maps) against the exact non-uniform DFT of the
// coil-weighted phantom sampled on a fine pixel grid, for off-centre objects,
// several channels, two slices and a time in the first pass.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "reference/DynamicPhantom.h"
#include "reference/ExactNudft.h"

TEST(DynamicPhantom, ClosedFormKspaceMatchesFineGridDft)
{
    const int channels = 3, n = 512;
    DynamicPhantom ph(2, channels);
    const double t = 0.2;
    // Spokes through the centre at a few angles, |k| up to 24 cycles per field of view.
    std::vector<double> kx, ky;
    for (int a = 0; a < 5; ++a) {
        const double th = 0.7 + 1.1 * a;
        for (int r = -24; r <= 24; r += 4) {
            kx.push_back(r * std::cos(th) + 0.3);
            ky.push_back(r * std::sin(th));
        }
    }
    ExactNudft::Geometry g;
    g.nx = g.ny = n;
    g.xc = g.yc = n / 2;
    for (size_t i = 0; i < kx.size(); ++i) {
        g.kx.push_back(kx[i] / n); // cycles per pixel of the fine grid
        g.ky.push_back(ky[i] / n);
    }
    for (int s = 0; s < 2; ++s) {
        const std::vector<double> img = ph.pixels(s, t, n);
        std::vector<std::vector<std::complex<double>>> closed(channels);
        for (size_t i = 0; i < kx.size(); ++i) {
            std::complex<double> v[channels];
            ph.kspace(s, t, kx[i], ky[i], v);
            for (int c = 0; c < channels; ++c)
                closed[c].push_back(v[c]);
        }
        for (int c = 0; c < channels; ++c) {
            std::vector<std::complex<double>> weighted(img.size());
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const size_t i = size_t(x) + size_t(n) * y;
                    weighted[i] = img[i] * ph.coil(c, double(x - n / 2) / n, double(y - n / 2) / n);
                }
            const std::vector<std::complex<double>> dft = ExactNudft::forward(g, weighted, 1.0 / (double(n) * n));
            // A pixel grid of spacing h = 1/n misplaces each edge by up to h/2:
            // relative errors well below h.
            const double err = ExactNudft::relativeError(closed[c], dft);
            EXPECT_LT(err, 1.0 / n) << "slice " << s << " channel " << c << ": error " << err;
        }
    }
}
