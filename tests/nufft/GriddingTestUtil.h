/*
 * Helpers shared by the gridding tests. GriddingSettingsGuard copies RadialGridding2D's static
 * settings when it is built and writes them back when it is destroyed. OwnedData owns the buffer
 * behind a Data view and can zero-check it or fill it with noise. goldenAngles produces spoke
 * angles.
 */
#pragma once

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"

#include <complex>
#include <random>
#include <vector>

// Saves the class-wide gridding settings and restores them on scope exit, so
// that tests can change them freely.
struct GriddingSettingsGuard {
    // Default member initialisers read the statics when the guard is constructed, so the snapshot
    // holds whatever was set before the test changed anything.
    float gridOS = RadialGridding2D::m_gridOS, reconOS = RadialGridding2D::m_reconOS;
    float readoutShift = RadialGridding2D::m_readoutShift;
    float shiftX = RadialGridding2D::m_shiftX, shiftY = RadialGridding2D::m_shiftY;
    int dcfMode = RadialGridding2D::m_dcfMode;
    ~GriddingSettingsGuard()
    {
        RadialGridding2D::m_gridOS = gridOS;
        RadialGridding2D::m_reconOS = reconOS;
        RadialGridding2D::m_readoutShift = readoutShift;
        RadialGridding2D::m_shiftX = shiftX;
        RadialGridding2D::m_shiftY = shiftY;
        RadialGridding2D::m_dcfMode = dcfMode;
    }
};

// A view with its own buffer, released on scope exit.
struct OwnedData {
    Data d;
    OwnedData(long L0, long L1, long L2 = 1, long L3 = 1) { DataHelper::allocate(d, L0, L1, L2, L3); }
    // The buffer comes from DataHelper::allocate and goes back through
    // MallocProxy::free_memory_default. Copying is deleted so it is freed exactly once.
    ~OwnedData() { MallocProxy::free_memory_default(d.m_data); }
    OwnedData(const OwnedData&) = delete;
    OwnedData& operator=(const OwnedData&) = delete;
    size_t size() const
    {
        return (size_t)d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
               d.getLen(Data::DIM_PAR);
    }
    bool allZero() const
    {
        for (size_t i = 0; i < size(); ++i)
            if (d.m_data[i] != std::complex<float>(0.0f, 0.0f))
                return false;
        return true;
    }
    void randomise(unsigned seed)
    {
        // A fixed seed gives the same normal real and imaginary parts on every run, so adjoint
        // checks are repeatable.
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (size_t i = 0; i < size(); ++i)
            d.m_data[i] = std::complex<float>(n(rng), n(rng));
    }
};

inline std::vector<float> goldenAngles(int n, int first = 0)
{
    std::vector<float> a(n);
    // Angle k is (k + first) fixed steps wrapped into [0, 2π). Passing first continues the
    // sequence, e.g. first = 8 for a frame after 8 spokes.
    for (int k = 0; k < n; ++k)
        a[k] = (float)std::fmod((k + first) * 1.9416110387254664, 6.283185307179586);
    return a;
}
