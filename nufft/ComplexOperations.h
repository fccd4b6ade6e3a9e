#pragma once

#include <complex>

// Polar-form helpers on single-precision complex numbers; all arithmetic in
// double precision, results rounded to float.
class ComplexOperations {
public:
    static float absolute(std::complex<float> z);
    static float angle(std::complex<float> z);
    static std::complex<float> polarToCartesian(double r, double phi);
    static std::complex<float> squareRoot(std::complex<float> z);
    static std::complex<float> sinus(std::complex<float> z);
    // p / q as (|p| / |q|) * exp(i (arg p - arg q)).
    static std::complex<float> divide(std::complex<float> p, std::complex<float> q);
};
