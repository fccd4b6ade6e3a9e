/*
 * Computes modulus and argument in double from the float parts and builds the other helpers on
 * them: squareRoot and divide go through polar form and polarToCartesian, and sinus uses
 * sin(a)cosh(b) + i cos(a)sinh(b) for z = a + ib.
 */
#include "nufft/ComplexOperations.h"

#include <cmath>

namespace {
double absD(std::complex<float> z)
{
    const double re = z.real(), im = z.imag();
    return std::sqrt(re * re + im * im);
}
double angleD(std::complex<float> z) { return std::atan2((double)z.imag(), (double)z.real()); }
} // namespace

float ComplexOperations::absolute(std::complex<float> z) { return (float)absD(z); }

float ComplexOperations::angle(std::complex<float> z) { return (float)angleD(z); }

std::complex<float> ComplexOperations::polarToCartesian(double r, double phi)
{
    return std::complex<float>((float)(r * std::cos(phi)), (float)(r * std::sin(phi)));
}

std::complex<float> ComplexOperations::squareRoot(std::complex<float> z)
{
    // Principal root: atan2 gives an angle in (-pi, pi], which is halved, so -4 gives modulus 2 at
    // angle pi/2, about 2i.
    return polarToCartesian(std::sqrt(absD(z)), angleD(z) / 2.0);
}

std::complex<float> ComplexOperations::sinus(std::complex<float> z)
{
    const double a = z.real(), b = z.imag();
    return std::complex<float>((float)(std::sin(a) * std::cosh(b)), (float)(std::cos(a) * std::sinh(b)));
}

std::complex<float> ComplexOperations::divide(std::complex<float> p, std::complex<float> q)
{
    return polarToCartesian(absD(p) / absD(q), angleD(p) - angleD(q));
}
