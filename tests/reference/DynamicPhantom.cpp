/*
 * A multi-slice, time-varying phantom built from ellipses whose intensities follow contrast-uptake
 * curves, seen through smooth periodic coil maps. object changes ellipse size and centre by slice,
 * intensity carries all time dependence, image and pixels sample the plain image in space, and
 * kspace gives analytic Fourier samples per channel. Each coil map is a product of per-axis
 * cosines with period m_period, so its product with the image transforms into a weighted sum of
 * the image transform at nine shifted frequencies.
 */
#include "reference/DynamicPhantom.h"

#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

// int_ellipse exp(+2 pi i k.p) dp (see the header).
std::complex<double> ellipseTransform(const DynamicPhantom::Ellipse& e, double kx, double ky)
{
    const double c = std::cos(e.phi), s = std::sin(e.phi);
    const double kp = kx * c + ky * s, kq = -kx * s + ky * c;
    const double rho = std::hypot(e.a * kp, e.b * kq);
    // Rotating into the ellipse frame and scaling by its axes reduces the transform to the unit
    // disc's J1(2 pi rho)/rho; near rho = 0 its limit pi gives the area pi a b. The centre adds
    // the phase 2 pi k.c.
    const double mag = rho < 1e-12 ? kPi * e.a * e.b : e.a * e.b * std::cyl_bessel_j(1.0, 2.0 * kPi * rho) / rho;
    return std::polar(mag, 2.0 * kPi * (kx * e.cx + ky * e.cy));
}

} // namespace

DynamicPhantom::DynamicPhantom(int slices, int channels)
    : m_slices(slices < 1 ? 1 : slices), m_channels(channels < 1 ? 1 : channels), m_period(2.8)
{
    //                 cx     cy     a      b      phi   base  peak  t0    tp    alpha late
    m_objects = {
        {0.00, 0.00, 0.42, 0.31, 0.00, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0},   // body (static)
        {0.05, 0.13, 0.035, 0.035, 0.0, 0.2, 3.0, 0.12, 0.06, 3.0, 0.25}, // artery
        {-0.18, 0.03, 0.16, 0.11, 0.3, 0.3, 1.0, 0.20, 0.30, 2.0, 0.8},  // organ
        {-0.21, -0.02, 0.04, 0.04, 0.0, 0.1, 1.6, 0.15, 0.10, 2.5, 0.05}, // lesion in the organ
        {0.22, -0.05, 0.07, 0.10, -0.4, 0.2, 2.0, 0.15, 0.12, 2.0, 0.6}, // kidney
        {0.00, -0.21, 0.05, 0.05, 0.0, 0.8, 0.0, 1.0, 1.0, 1.0, 0.0},  // spine (static)
    };
    for (int c = 0; c < m_channels; ++c) {
        // Coil centres lie evenly spaced on a circle of radius 0.55, offset by 0.3 rad; with 2
        // channels psi is 0.3 and pi + 0.3.
        const double psi = 2.0 * kPi * c / m_channels + 0.3;
        Coil k;
        k.phase = 0.7 * c;
        k.c[0] = 0.55 * std::cos(psi);
        k.c[1] = 0.55 * std::sin(psi);
        k.beta[0] = 0.4 + 0.25 * c;
        k.beta[1] = -0.3 + 0.2 * c;
        m_coils.push_back(k);
    }
}

DynamicPhantom::Ellipse DynamicPhantom::object(int o, int s) const
{
    Ellipse e = m_objects[size_t(o)];
    // zeta runs from -0.5 on the first slice to +0.5 on the last. Objects after the body grow (odd
    // index) or shrink (even) by up to 10% and shift in x by up to 0.015.
    const double zeta = m_slices > 1 ? double(s) / (m_slices - 1) - 0.5 : 0.0;
    if (o > 0) {
        const double grow = 1.0 + 0.2 * zeta * ((o & 1) ? 1.0 : -1.0);
        e.a *= grow;
        e.b *= grow;
        e.cx += 0.03 * zeta;
    }
    return e;
}

double DynamicPhantom::intensity(int o, double t) const
{
    const Ellipse& e = m_objects[size_t(o)];
    if (t <= e.t0 || e.peak == 0.0)
        return e.base;
    // The first-pass term peaks at tau = 1 with value 1; the late term rises toward 1. Artery at
    // tau = 1: 0.2 + 3 * (0.75 + 0.25 * 0.632) = 2.92.
    const double tau = (t - e.t0) / e.tp;
    const double firstPass = std::pow(tau, e.alpha) * std::exp(e.alpha * (1.0 - tau));
    return e.base + e.peak * ((1.0 - e.late) * firstPass + e.late * (1.0 - std::exp(-tau)));
}

bool DynamicPhantom::inside(int o, int s, double px, double py) const
{
    const Ellipse e = object(o, s);
    const double c = std::cos(e.phi), sn = std::sin(e.phi);
    const double dx = px - e.cx, dy = py - e.cy;
    const double u = (dx * c + dy * sn) / e.a, v = (-dx * sn + dy * c) / e.b;
    // Points on the boundary count as inside.
    return u * u + v * v <= 1.0;
}

double DynamicPhantom::image(int s, double t, double px, double py) const
{
    double v = 0.0;
    for (int o = 0; o < objects(); ++o)
        if (inside(o, s, px, py))
            v += intensity(o, t);
    return v;
}

std::complex<double> DynamicPhantom::coil(int c, double px, double py) const
{
    const Coil& k = m_coils[size_t(c)];
    std::complex<double> v = std::polar(1.0, k.phase);
    const double p[2] = {px, py};
    for (int d = 0; d < 2; ++d)
        v *= 0.5 * (1.0 + std::polar(1.0, k.beta[d]) * std::cos(2.0 * kPi * (p[d] - k.c[d]) / m_period));
    return v;
}

void DynamicPhantom::kspace(int s, double t, double kx, double ky, std::complex<double>* out) const
{
    // Transform of the plain image at the nine frequencies the coil maps shift to.
    std::complex<double> F[3][3];
    std::vector<Ellipse> objs;
    std::vector<double> amp;
    for (int o = 0; o < objects(); ++o) {
        objs.push_back(object(o, s));
        amp.push_back(intensity(o, t));
    }
    for (int v = -1; v <= 1; ++v)
        for (int u = -1; u <= 1; ++u) {
            std::complex<double> acc = 0.0;
            for (size_t o = 0; o < objs.size(); ++o)
                if (amp[o] != 0.0)
                    acc += amp[o] * ellipseTransform(objs[o], kx + u / m_period, ky + v / m_period);
            F[v + 1][u + 1] = acc;
        }
    // Plane-wave coefficients of each channel: 1/2 at u = 0 and
    // exp(i beta) exp(-+ 2 pi i c / L) / 4 at u = +-1, per axis.
    for (int c = 0; c < m_channels; ++c) {
        const Coil& k = m_coils[size_t(c)];
        std::complex<double> coef[2][3];
        for (int d = 0; d < 2; ++d) {
            coef[d][1] = 0.5;
            for (int u = -1; u <= 1; u += 2)
                coef[d][u + 1] = 0.25 * std::polar(1.0, k.beta[d] - 2.0 * kPi * u * k.c[d] / m_period);
        }
        std::complex<double> acc = 0.0;
        for (int v = 0; v < 3; ++v)
            for (int u = 0; u < 3; ++u)
                acc += coef[0][u] * coef[1][v] * F[v][u];
        out[c] = std::polar(1.0, k.phase) * acc;
    }
}

std::vector<double> DynamicPhantom::pixels(int s, double t, int n) const
{
    std::vector<double> img(size_t(n) * size_t(n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            img[size_t(x) + size_t(n) * size_t(y)] = image(s, t, double(x - n / 2) / n, double(y - n / 2) / n);
    return img;
}
