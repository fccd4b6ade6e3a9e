/*
 * Evaluates the reference transforms by direct summation. For each sample, forward and adjoint
 * build one phase row along x and one along y. They then use the separable product exp(a + b) =
 * exp(a) exp(b), so a sample costs about nx ny multiplies rather than that many exponentials.
 * relativeError compares an operator's output with these references.
 */
#include "reference/ExactNudft.h"

#include <cmath>

namespace ExactNudft {

namespace {
const double kTwoPi = 6.283185307179586476925286766559;

// exp(+2 pi i k t) for t = 0 .. n-1 - c, built by direct evaluation (no
// recurrence, so no accumulated phase error).
void phaseRow(std::vector<std::complex<double>>& out, int n, double c, double k)
{
    // The rows are reused across samples; resize keeps their allocation.
    out.resize(n);
    for (int t = 0; t < n; ++t) {
        const double ph = kTwoPi * (t - c) * k;
        out[t] = std::complex<double>(std::cos(ph), std::sin(ph));
    }
}
} // namespace

std::vector<std::complex<double>> forward(const Geometry& g, const std::vector<std::complex<double>>& img,
                                          double scale)
{
    const size_t ns = g.kx.size();
    std::vector<std::complex<double>> out(ns);
    std::vector<std::complex<double>> ex, ey;
    for (size_t s = 0; s < ns; ++s) {
        phaseRow(ex, g.nx, g.xc, g.kx[s]);
        phaseRow(ey, g.ny, g.yc, g.ky[s]);
        std::complex<double> acc = 0.0;
        for (int y = 0; y < g.ny; ++y) {
            std::complex<double> row = 0.0;
            for (int x = 0; x < g.nx; ++x)
                row += img[(size_t)x + (size_t)g.nx * y] * ex[x];
            acc += row * ey[y];
        }
        out[s] = scale * acc;
    }
    return out;
}

std::vector<std::complex<double>> adjoint(const Geometry& g, const std::vector<std::complex<double>>& ksp,
                                          double scale, const std::vector<double>& w)
{
    std::vector<std::complex<double>> img((size_t)g.nx * g.ny, 0.0);
    std::vector<std::complex<double>> ex, ey;
    for (size_t s = 0; s < g.kx.size(); ++s) {
        phaseRow(ex, g.nx, g.xc, g.kx[s]);
        phaseRow(ey, g.ny, g.yc, g.ky[s]);
        // Weights apply only when w is non-empty; then w needs one entry per sample.
        const std::complex<double> v = ksp[s] * (w.empty() ? 1.0 : w[s]) * scale;
        for (int y = 0; y < g.ny; ++y) {
            const std::complex<double> vy = v * std::conj(ey[y]);
            for (int x = 0; x < g.nx; ++x)
                img[(size_t)x + (size_t)g.nx * y] += vy * std::conj(ex[x]);
        }
    }
    return img;
}

double relativeError(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& ref)
{
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        num += std::norm(a[i] - ref[i]);
        den += std::norm(ref[i]);
    }
    // When ref is all zero this returns the plain norm of a; e.g. a = (3, 4i) gives 5. Only the
    // first ref.size() entries of a are read.
    return den > 0.0 ? std::sqrt(num / den) : std::sqrt(num);
}

} // namespace ExactNudft
