#pragma once

#include <complex>
#include <cstddef>

// <a, b> = sum conj(a[i]) * b[i] accumulated in double: the one helper behind
// every adjointness check <A x, y> = <x, A^H y>.
inline std::complex<double> innerProduct(const std::complex<float>* a, const std::complex<float>* b, size_t n)
{
    std::complex<double> s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += std::conj(std::complex<double>(a[i])) * std::complex<double>(b[i]);
    return s;
}

// |<Ax, y> - <x, A^H y>| / max(|<Ax, y>|, |<x, A^H y>|).
inline double adjointMismatch(std::complex<double> lhs, std::complex<double> rhs)
{
    const double m = std::max(std::abs(lhs), std::abs(rhs));
    return m > 0.0 ? std::abs(lhs - rhs) / m : 0.0;
}
