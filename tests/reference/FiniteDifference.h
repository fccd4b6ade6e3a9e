#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

// Finite-difference gradient checks in double precision, with a complex
// vector seen as pairs of real numbers: the gradient g of a real function f
// predicts the directional derivative Re sum conj(g_i) d_i.
namespace FiniteDifference {

typedef std::complex<double> cd;

// Central difference (f(x + h d) - f(x - h d)) / (2 h).
inline double directional(const std::function<double(const std::vector<cd>&)>& f, const std::vector<cd>& x,
                          const std::vector<cd>& d, double h)
{
    std::vector<cd> p(x), m(x);
    for (size_t i = 0; i < x.size(); ++i) {
        p[i] += h * d[i];
        m[i] -= h * d[i];
    }
    return (f(p) - f(m)) / (2.0 * h);
}

// Re sum conj(g_i) d_i.
inline double predicted(const std::complex<float>* g, const std::vector<cd>& d)
{
    double s = 0.0;
    for (size_t i = 0; i < d.size(); ++i)
        s += (std::conj(cd(g[i])) * d[i]).real();
    return s;
}

} // namespace FiniteDifference
