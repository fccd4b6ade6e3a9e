#pragma once

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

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
} // namespace calibtest
