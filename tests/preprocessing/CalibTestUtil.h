#pragma once

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace calibtest
{
typedef std::complex<float> cf;

// A Data view that owns its MallocProxy buffer for the life of a test.
struct Owned
{
    Data d;
    Owned(long L0, long L1, long L2, long L3) { DataHelper::allocate(d, L0, L1, L2, L3); }
    ~Owned() { MallocProxy::free_memory_default(d.m_data); }
    long size() const
    {
        return d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
    }
    cf& at(long x, long y, long c, long p)
    {
        const long L0 = d.getLen(Data::DIM_X), L1 = d.getLen(Data::DIM_Y), L2 = d.getLen(Data::DIM_CHA);
        return d.m_data[x + L0 * (y + L1 * (c + L2 * p))];
    }
    std::vector<cf> copy() const { return std::vector<cf>(d.m_data, d.m_data + size()); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// Circular complex Gaussian samples of unit variance (E|z|^2 = 1).
struct Gauss
{
    std::mt19937 rng;
    std::normal_distribution<double> n{0.0, 1.0};
    explicit Gauss(unsigned seed) : rng(seed) {}
    std::complex<double> operator()() { return std::complex<double>(n(rng), n(rng)) * std::sqrt(0.5); }
};
// Coil phantom on a kN x kN grid. Coil c of nCha: a broad Gaussian centred
// outside the object on a circle, with its own phase offset and a gentle
// phase ramp.
const int kN = 64;

inline std::complex<double> coil(int c, int nCha, double x, double y)
{
    const double ang = 2 * M_PI * c / nCha;
    const double cx = kN / 2 + 40 * std::cos(ang), cy = kN / 2 + 40 * std::sin(ang);
    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    return std::polar(std::exp(-r2 / (2 * 35.0 * 35.0)), 0.7 * c + 0.02 * (x - kN / 2) * std::cos(ang) + 0.015 * (y - kN / 2));
}

// Object: a disk of radius 22 with smooth contrast and a smooth phase.
inline std::complex<double> object(double x, double y)
{
    const double dx = x - kN / 2, dy = y - kN / 2;
    if (dx * dx + dy * dy > 22.0 * 22.0)
        return 0.0;
    return std::polar(1.0 + 0.3 * std::cos(dx / 6.0) * std::sin(dy / 9.0), 0.5 + 0.03 * dx);
}
} // namespace calibtest
