#pragma once

#include "nufft/GriddingTestUtil.h"
#include "nufft/GriddingContainer2D.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reference/ExactNudft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>

#include <cmath>
#include <complex>
#include <vector>

// Frames of golden-angle spokes (consecutive in acquisition order) and the
// class-wide multi-frame model built over them; released on scope exit.
struct MultiFrameSetup {
    GriddingSettingsGuard guard;
    int N0, N, G;
    std::vector<int> spokes;
    std::vector<std::vector<float>> angles;

    MultiFrameSetup(int nRead, float gridOS, float reconOS, const std::vector<int>& spokesPerFrame, int nCha,
                    int maxThreads, float shiftX = 0.4f, float shiftY = -0.3f, int dcfMode = 0)
        : N0(nRead), spokes(spokesPerFrame)
    {
        RadialGridding2D::setOSFactors(gridOS, reconOS);
        RadialGridding2D::setShiftCorrection(shiftX, shiftY);
        RadialGridding2D::m_readoutShift = 0.5f;
        RadialGridding2D::m_dcfMode = dcfMode;
        N = (int)std::round(reconOS * nRead);
        G = RadialGridding2D::gridSize(nRead);
        int first = 0;
        for (int n : spokes) {
            angles.push_back(goldenAngles(n, first));
            first += n;
        }
        std::vector<float*> ptrs;
        for (auto& a : angles)
            ptrs.push_back(a.data());
        testing::internal::CaptureStdout();
        SignalModelRadial2DMultiT_LUT::init(nRead, nCha, spokes, ptrs, maxThreads, 0);
        testing::internal::GetCapturedStdout();
    }
    ~MultiFrameSetup() { SignalModelRadial2DMultiT_LUT::cleanup(); }

    int maxSpokes() const { return *std::max_element(spokes.begin(), spokes.end()); }

    // The exact trajectory of frame p (sample j + N0 * i) in cycles per pixel:
    // sample steps of 1/FOV and pixels of FOV/N0, whatever the grid size;
    // image centre of the zero-padded grid: xc = G/2 - trunc(G/2 - N/2).
    ExactNudft::Geometry geometry(int p) const
    {
        ExactNudft::Geometry g;
        g.nx = g.ny = N;
        g.xc = g.yc = G / 2 - (int)(G / 2.0 - N / 2.0);
        for (int i = 0; i < spokes[p]; ++i) {
            const double th = angles[p][i];
            const double d = RadialGridding2D::m_shiftX * std::cos(th) * std::cos(th) +
                             RadialGridding2D::m_shiftY * std::sin(th) * std::sin(th);
            for (int j = 0; j < N0; ++j) {
                const double r = RadialGridding2D::m_readoutShift - N0 / 2.0 + j - d;
                g.kx.push_back(-r * std::cos(th) / N0);
                g.ky.push_back(r * std::sin(th) / N0);
            }
        }
        return g;
    }
};

inline std::vector<std::complex<double>> toDouble(const std::complex<float>* p, size_t n)
{
    return std::vector<std::complex<double>>(p, p + n);
}

// One gridding table for the given spoke angles, built from the current
// class-wide gridding settings (readout shift, gradient-delay shifts, gridding
// oversampling), for the single-frame model; the builder's progress line is
// swallowed.
inline boost::shared_ptr<GriddingContainer2D> makeContainer(const MultiFrameSetup& s,
                                                            const std::vector<float>& angles)
{
    RadialGriddingConfig cfg;
    cfg.readoutShift = RadialGridding2D::m_readoutShift;
    cfg.shiftX = RadialGridding2D::m_shiftX;
    cfg.shiftY = RadialGridding2D::m_shiftY;
    cfg.gridOS = RadialGridding2D::m_gridOS;
    cfg.nRead = s.N0;
    cfg.nViews = (int)angles.size();
    cfg.angles.reset(new float[angles.size()], std::default_delete<float[]>());
    std::copy(angles.begin(), angles.end(), cfg.angles.get());
    testing::internal::CaptureStdout();
    boost::shared_ptr<GriddingContainer2D> c(new GriddingContainer2D(cfg));
    testing::internal::GetCapturedStdout();
    return c;
}
