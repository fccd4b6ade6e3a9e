// Calibration gridding and coil sensitivities: one adjoint NUFFT image per
// channel and partition of all spokes, adaptive coil maps from them, the
// optional field-of-view crop along the readout, the normalisation image and
// the crop of maps and normalisation image to the reconstruction matrix.

#include "app/TrelkR.h"

#include "app/TrelkEnvironment.h"
#include "core/ByteCount.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"
#include "nufft/GriddingContainer2D.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2D_LUT.h"
#include "preprocessing/CoilSenseIntACC.h"
#include "preprocessing/Filter1D.h"
#include "reconstruction/DirectReco_OMP.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Replaces d's buffer by a new one with the centred n x n window of every
// channel and partition; false (d unchanged) without memory.
bool cropCentred(Data& d, long n)
{
    if (!d.m_data)
        return false;
    Data cropped;
    DataHelper::crop(cropped, d, static_cast<int>(n), static_cast<int>(n));
    if (!cropped.m_data)
        return false;
    MallocProxy::free_memory_default(d.m_data);
    d = cropped;
    return true;
}

}  // namespace

long TrelkR::reconMatrixSize(long readout)
{
    return std::lround(static_cast<float>(readout) * RadialGridding2D::getReconOSFactor());
}

int TrelkR::sensitivityBlockSize(float resolution, int N, bool* clamped)
{
    long b = 0;
    if (std::isfinite(resolution))
        b = resolution > 1.0f ? static_cast<long>(std::min(resolution, 2.0e9f))
                              : static_cast<long>(static_cast<float>(N) * resolution);
    long const clampedB = std::max(2L, std::min<long>(b, std::max(N, 2)));
    if (clamped)
        *clamped = clampedB != b;
    return static_cast<int>(clampedB);
}

void TrelkR::performSingleGridding(Data* kspace, Data* images, boost::shared_ptr<float> angles)
{
    TrelkConfig const& cfg = *m_config;
    long const nViews = kspace->getLen(Data::DIM_Y);
    update_gridding_parameters();
    // The calibration grids at no less than 1.5 times oversampling, and never
    // into an image smaller than the readout.
    float const g = cfg.System.GriddingOversampling > 1.5f ? cfg.System.GriddingOversampling : 1.5f;
    float const r = std::isfinite(cfg.System.ReconOversampling) ? std::max(cfg.System.ReconOversampling, 1.0f) : 1.0f;
    RadialGridding2D::setOSFactors(g, r);

    RadialGriddingConfig gc;
    gc.readoutShift = cfg.System.ReadoutShift;
    gc.shiftX = cfg.System.GradientShiftX;
    gc.shiftY = cfg.System.GradientShiftY;
    gc.gridOS = cfg.System.GriddingOversampling;
    gc.nRead = static_cast<int>(kspace->getLen(Data::DIM_X));
    gc.nViews = static_cast<int>(nViews);
    gc.angles = angles;
    // The gridding team is one thread per channel at most; the model holds
    // work buffers for each thread of that team only.
    int const threads =
        static_cast<int>(std::max<long>(1, std::min<long>(cfg.System.MaxThreads, kspace->getLen(Data::DIM_CHA))));
    // Table, roll-off map, the model's grids and the gridded images of every
    // channel and partition are all sized by the readout: refused before any
    // of them is allocated when they cannot fit.
    ByteCount need;
    need.add(GriddingContainer2D::requiredBytes(gc.nRead, gc.nViews));
    need.add(SignalModelRadial2D_LUT::requiredBytes(gc.nRead, threads));
    int64_t const side = RadialGridding2D::imageSize(gc.nRead);
    need.add(ByteCount::product(side, side, kspace->getLen(Data::DIM_CHA), kspace->getLen(Data::DIM_PAR)),
             static_cast<int64_t>(sizeof(std::complex<float>)));
    if (!memoryAvailable(need.bytes(), "TrelkR::performSingleGridding", "the calibration gridding")) {
        update_gridding_parameters();
        return;
    }
    {
        boost::shared_ptr<GriddingContainer2D> container(new GriddingContainer2D(gc));
        boost::shared_ptr<SignalModel> model(new SignalModelRadial2D_LUT(container, threads));
        model->init();
        DirectReco_OMP reco(model, true, threads);
        std::map<Data::Dim, long> const dims = reco.getResultDims(kspace->m_dims);
        long const nx = dims.count(Data::DIM_X) ? dims.at(Data::DIM_X) : 0;
        long const ny = dims.count(Data::DIM_Y) ? dims.at(Data::DIM_Y) : 0;
        if (DataHelper::allocate(*images, nx, ny, kspace->getLen(Data::DIM_CHA), kspace->getLen(Data::DIM_PAR)) > 0) {
            reco.init(std::vector<Data*>(1, kspace), std::vector<Data*>(1, images));
            reco.runReco();
        }
    }
    update_gridding_parameters();
}

void TrelkR::filterSensitivitiesSilent(Data* images, Data* sens)
{
    TrelkConfig const& cfg = *m_config;
    int const N = static_cast<int>(images->getLen(Data::DIM_X));
    long const P = images->getLen(Data::DIM_PAR), C = images->getLen(Data::DIM_CHA);
    if (sens->m_data) {
        MallocProxy::free_memory_default(sens->m_data);
        sens->m_data = sens->m_slice = nullptr;
    }
    // The maps are square, as the calibration gridding makes the images.
    if (!images->m_data || images->getLen(Data::DIM_Y) != N) {
        std::cerr << "TrelkR::filterSensitivitiesSilent: no square gridded images; no coil sensitivities" << std::endl;
        return;
    }
    if (DataHelper::allocate(*sens, N, N, C, P) == 0) {
        std::cerr << "TrelkR::filterSensitivitiesSilent: no memory for the coil sensitivities" << std::endl;
        return;
    }
    if (C == 1) {
        sens->preset(1.0f, 0.0f);
        std::cout << "Coil sensitivities filtered." << std::endl;
        return;
    }
    bool clamped = false;
    int const b = sensitivityBlockSize(cfg.Preprocessing.SensitivityResolution, N, &clamped);
    if (clamped)
        std::cerr << "TrelkR::filterSensitivitiesSilent: Warning: Preprocessing.SensitivityResolution "
                  << cfg.Preprocessing.SensitivityResolution << " gives a reference block outside 2 .. " << N
                  << "; using " << b << std::endl;
    std::cout << "Reference resolution: " << b << std::endl;

    std::memcpy(sens->m_data, images->m_data, sizeof(std::complex<float>) * static_cast<size_t>(N) * N * C * P);

    double const available = m_env->usableMemoryKB() * std::ldexp(1.0, -20);
    double const perThread = static_cast<double>(b) * b * C * (C + 2) * 2.0 * 4.0 * std::ldexp(1.0, -30);
    std::cout << "Estimated memory requirement per thread: " << perThread << " GB" << std::endl;
    double const byMemory = std::floor(0.8 * available / perThread);
    long threads = std::min<long>(cfg.System.MaxThreads, P);
    if (byMemory < static_cast<double>(threads))
        threads = static_cast<long>(std::max(0.0, byMemory));
    threads = std::max(1L, threads);
    std::cout << "Adaptive coil sensitivities (" << threads << " threads, available memory: " << available << ")"
              << std::endl;

    long const planeSize = static_cast<long>(N) * N * C;
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
        // Blocks by the team the run time gave, so that no partition is left
        // out when it gave fewer threads than asked for.
        long const team = omp_get_num_threads();
        long const block = (P + team - 1) / team;
        long const t = omp_get_thread_num();
        for (long p = t * block; p < std::min(P, (t + 1) * block); ++p) {
            Data view(*sens);
            view.m_data = view.m_slice = sens->m_data + p * planeSize;
            view.setLen(Data::DIM_PAR, 1);
            view.m_cha = view.m_par = 0;
            for (long c = 0; c < C; ++c) {
                view.setCha(c);
                FourierWrapper::fft2_r(view, view, true, true);
            }
            view.setCha(0);
            CoilSenseACCIntACC estimator;
            estimator.setPatchSizeColLin(2, 2);
            estimator.setRefColLin(b, b);
            estimator.init(&view, &view);
            estimator.estimateProfile();
        }
    }
    std::cout << "Coil sensitivities filtered." << std::endl;
}

void TrelkR::undoOS(Data& kspace, Data& images, Data& sens)
{
    long const L0 = kspace.getLen(Data::DIM_X), L1 = kspace.getLen(Data::DIM_Y);
    long const C = kspace.getLen(Data::DIM_CHA), P = kspace.getLen(Data::DIM_PAR);
    float const f = reducedFovFraction(m_config->Preprocessing.ReducedFOV);
    long const L = static_cast<long>(f * static_cast<float>(L0));
    std::vector<float> const window{static_cast<float>(L), static_cast<float>(L / 64)};
    for (long c = 0; c < C; ++c) {
        kspace.setCha(c);
        for (long p = 0; p < P; ++p) {
            kspace.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, kspace, kspace, true);
        }
        Filter1D::applyFilter(kspace, Filter1D::FILTER_TUKEY, window, true);
    }
    kspace.setCha(0);
    kspace.setPar(0);

    Data cropped;
    if (DataHelper::allocate(cropped, L, L1, C, P) == 0) {
        std::cerr << "TrelkR::undoOS: no memory; field of view not cropped" << std::endl;
        return;
    }
    long const offset = static_cast<long>(std::trunc(L0 / 2.0 - L / 2.0));
    for (long line = 0; line < L1 * C * P; ++line)
        std::memcpy(cropped.m_data + line * L, kspace.m_data + line * L0 + offset, sizeof(std::complex<float>) * L);
    for (long p = 0; p < P; ++p) {
        cropped.setPar(p);
        for (long c = 0; c < C; ++c) {
            cropped.setCha(c);
            FourierWrapper::fft1d(Data::DIM_X, cropped, cropped, false);
        }
    }
    cropped.setCha(0);
    cropped.setPar(0);
    MallocProxy::free_memory_default(kspace.m_data);
    kspace = cropped;

    // The gradient delay and the readout shift, given in original samples,
    // go into the settings in the units of the cropped readout, which every
    // later gridding (the execution stage's above all) reads. The calibration
    // gridding has run.
    shiftsToReducedFov();

    cropCentred(images, L);
    cropCentred(sens, L);
}

float TrelkR::reducedFovFraction(int reducedFov)
{
    return reducedFov == 1 ? 0.75f : 0.5f;
}

void TrelkR::shiftsToReducedFov()
{
    // The crop keeps L = trunc(f L0) samples over the same k-space extent, so
    // one cropped sample spans L0/L original samples: 1/f whenever f L0 is
    // whole (every L0 divisible by 4), otherwise 1/f within a relative 1/L.
    // The factor is f itself; the measurement record keeps the shifts so
    // scaled, and a run of the job file grids with them.
    float const f = reducedFovFraction(m_config->Preprocessing.ReducedFOV);
    m_config->System.GradientShiftX *= f;
    m_config->System.GradientShiftY *= f;
    m_config->System.ReadoutShift *= f;
    RadialGridding2D::setShiftCorrection(m_config->System.GradientShiftX, m_config->System.GradientShiftY);
    RadialGridding2D::m_readoutShift = m_config->System.ReadoutShift;
}

void TrelkR::normalizeImage(Data* normImage, Data* sens, bool allPartitions)
{
    long const W = normImage->getLen(Data::DIM_X) * normImage->getLen(Data::DIM_Y);
    long const C = sens->getLen(Data::DIM_CHA);
    std::vector<float> t(static_cast<size_t>(W), 0.0f);
    long const par = sens->m_par;
    for (long c = 0; c < C; ++c) {
        std::complex<float> const* s = sens->data(static_cast<int>(c), static_cast<int>(par));
        for (long i = 0; i < std::min(W, sens->sliceSize()); ++i)
            t[static_cast<size_t>(i)] += std::abs(s[i]);
    }
    long const first = allPartitions ? 0 : normImage->m_par;
    long const last = allPartitions ? normImage->getLen(Data::DIM_PAR) : normImage->m_par + 1;
    for (long p = first; p < last; ++p) {
        std::complex<float>* n = normImage->data(static_cast<int>(normImage->m_cha), static_cast<int>(p));
        for (long i = 0; i < W; ++i)
            n[i] *= t[static_cast<size_t>(i)] * t[static_cast<size_t>(i)];
    }
    sens->setCha(0);
}

bool TrelkR::computeNormalizationImage(Data& normImage, Data& sens)
{
    long const N = sens.getLen(Data::DIM_X), P = sens.getLen(Data::DIM_PAR);
    if (DataHelper::allocate(normImage, N, sens.getLen(Data::DIM_Y), 1, P) == 0) {
        std::cerr << "TrelkR: no memory for the normalisation image" << std::endl;
        return false;
    }
    normImage.preset(1.0f, 0.0f);
    for (long p = 0; p < P; ++p) {
        normImage.setPar(p);
        sens.setPar(p);
        normalizeImage(&normImage, &sens, false);
    }
    normImage.setPar(0);
    sens.setPar(0);
    float lo = 0.0f, hi = 0.0f;
    ImageProcessing::findMinMax(&normImage, &lo, &hi, CPLX_ABS, false);
    // Maps without signal give no scale; they stay as they are.
    if (hi > 0.0f && std::isfinite(hi)) {
        long const n = N * normImage.getLen(Data::DIM_Y) * P;
        for (long i = 0; i < n; ++i)
            normImage.m_data[i] /= hi;
    }
    return true;
}

void TrelkR::cropToReconMatrix(long readout, Data& sens, Data& normImage)
{
    long const c = reconMatrixSize(readout);
    if (sens.getLen(Data::DIM_X) == c)
        return;
    if (c > sens.getLen(Data::DIM_X)) {
        std::cerr << "TrelkR: the reconstruction matrix (" << c << ") is wider than the coil sensitivities ("
                  << sens.getLen(Data::DIM_X) << "); not cropped" << std::endl;
        return;
    }
    std::cout << "Cropping sensitivities to " << c << " pixels." << std::endl;
    cropCentred(sens, c);
    cropCentred(normImage, c);
}
