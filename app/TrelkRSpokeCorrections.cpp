// Small corrections of the raw spokes in the preparation stage: damping of
// over-bright first spokes, retrospective undersampling and the
// gradient-delay calibration from the prep shots.

#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "preprocessing/GradientDelayEstimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

namespace {

// Energy (sum of squared magnitudes, single precision) of spoke l over all
// samples, channels and partitions.
float spokeEnergy(Data const& d, long l)
{
    // Samples run fastest, then spokes, then channel and partition flattened together. So spoke l
    // of slice s starts at (s * L1 + l) * L0.
    long const L0 = d.getLen(Data::DIM_X), L1 = d.getLen(Data::DIM_Y);
    long const slices = d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
    float e = 0.0f;
    for (long s = 0; s < slices; ++s) {
        std::complex<float> const* v = d.m_data + (s * L1 + l) * L0;
        for (long x = 0; x < L0; ++x)
            e += std::norm(v[x]);
    }
    return e;
}

}  // namespace

// Scales each of the first spokes by sqrt(refNorm / e), which brings its energy to the mean energy
// of the reference spokes. The scale is applied only when it is below threshold. For example,
// refNorm 100 and e 400 give scale 0.5, which is applied with threshold 1. An e of 25 gives scale
// 2, which is not applied.
void TrelkR::rescaleFirstSpokes(Data& d, int nFirst, int nRef, float threshold)
{
    if (!d.m_data)
        return;
    // Only spokes that exist are touched: the first ones are clamped to the
    // spokes present and the reference to those after them.
    long const L1 = d.getLen(Data::DIM_Y);
    // Clamping example: L1 = 10, nFirst = 3 and nRef = 20 give first = 3 and ref = 7. A negative
    // nFirst becomes 0.
    long const first = std::max(0L, std::min<long>(nFirst, L1));
    long const ref = std::min<long>(nRef, L1 - first);
    if (ref < 1) {
        std::cout << "Re-scaling first spokes skipped: no reference spokes (" << L1 << " spokes)" << std::endl;
        return;
    }

    float refEnergy = 0.0f;
    for (long l = first; l < first + ref; ++l)
        refEnergy += spokeEnergy(d, l);
    // Mean energy of one reference spoke, the target for each rescaled spoke.
    float const refNorm = refEnergy / static_cast<float>(ref);
    std::cout << "Re-scaling first " << first << " spokes (Reference: " << ref << " spokes)" << std::endl;
    std::cout << "refNorm: " << refNorm << std::endl;

    long const L0 = d.getLen(Data::DIM_X);
    long const slices = d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
    for (long l = 0; l < first; ++l) {
        float const e = spokeEnergy(d, l);
        float const scale = std::sqrt(refNorm / e);
        std::cout << "Line " << l << " : norm = " << e << ", scale=" << scale << std::endl;
        // A spoke without energy has no finite scale and a NaN never passes.
        if (!(threshold > scale))
            continue;
        for (long s = 0; s < slices; ++s) {
            std::complex<float>* v = d.m_data + (s * L1 + l) * L0;
            for (long x = 0; x < L0; ++x)
                v[x] *= scale;
        }
    }
}

// Keeps every f-th spoke from spoke 0, L1 / f of them in all. For example, 2000 spokes with f = 3
// keep 666: spokes 0, 3, …, 1995. The angles are picked from the same indices, or are zero when
// there are none.
void TrelkR::applyRetrospectiveUndersampling(Data& kspace)
{
    TrelkConfig& cfg = *m_config;
    int const f = cfg.Preprocessing.RetrospectiveUndersampling;
    std::cout << "Applying retrospective undersampling factor of " << f << std::endl;
    if (f <= 1 || !kspace.m_data)
        return;

    long const L0 = kspace.getLen(Data::DIM_X), L1 = kspace.getLen(Data::DIM_Y);
    long const slices = kspace.getLen(Data::DIM_CHA) * kspace.getLen(Data::DIM_PAR);
    long const kept = L1 / f;
    if (kept < 1) {
        std::cerr << "TrelkR::applyRetrospectiveUndersampling: factor " << f << " leaves none of the " << L1
                  << " spokes; undersampling skipped" << std::endl;
        return;
    }
    Data out;
    if (DataHelper::allocate(out, L0, kept, kspace.getLen(Data::DIM_CHA), kspace.getLen(Data::DIM_PAR)) == 0) {
        std::cerr << "TrelkR::applyRetrospectiveUndersampling: no memory; undersampling skipped" << std::endl;
        return;
    }
    float* angles = static_cast<float*>(MallocProxy::allocate_memory_default(sizeof(float) * kept));
    if (!angles) {
        MallocProxy::free_memory_default(out.m_data);
        std::cerr << "TrelkR::applyRetrospectiveUndersampling: no memory; undersampling skipped" << std::endl;
        return;
    }
    // Each kept spoke is copied whole, one row of L0 samples per channel-partition slice.
    for (long s = 0; s < slices; ++s)
        for (long i = 0; i < kept; ++i)
            std::memcpy(out.m_data + (s * kept + i) * L0, kspace.m_data + (s * L1 + i * f) * L0,
                        sizeof(std::complex<float>) * L0);
    float const* old = cfg.Preprocessing.angles.get();
    for (long i = 0; i < kept; ++i)
        angles[i] = old ? old[i * f] : 0.0f;

    // The view switches to the smaller buffer and is reset to its first slice. This keeps m_slice
    // off the freed memory.
    MallocProxy::free_memory_default(kspace.m_data);
    kspace.m_data = kspace.m_slice = out.m_data;
    kspace.setLen(Data::DIM_Y, kept);
    kspace.m_cha = kspace.m_par = 0;
    // The new angles are released by the proxy's release function, matching their allocation. The
    // custom trajectory type makes later steps use these angles instead of generating new ones.
    cfg.Preprocessing.angles.reset(angles, FREEfunction);
    cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_CUSTOM;
    std::cout << "...undersampling done." << std::endl;
}

void TrelkR::computeGDC()
{
    // Runs only with raw-measurement input and an open reader; otherwise the configured gradient
    // shifts stay as they are.
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT || !m_rawReader)
        return;
    Data prepShots;
    m_rawReader->readPrepshots(prepShots);
    float read = 0.0f, phase = 0.0f;
    {
        GradientDelayEstimator estimator(prepShots);
        estimator.computeDelay(&read, &phase);
    }
    // The delays go into the system settings as the read and phase gradient shifts, in samples.
    m_config->System.GradientShiftX = read;
    m_config->System.GradientShiftY = phase;
    std::cout << "Gradient delays: READ " << read << ", PHASE " << phase << " samples" << std::endl;
    MallocProxy::free_memory_default(prepShots.m_data);
}
