/*
 * Single-channel radial NUFFT built on a shared gridding container. The forward transform weights
 * the image with a coil profile, applies roll-off, zero-pads into a G x G grid, runs the 2-D FFT
 * and ungrids into k-space. The adjoint grids k-space (density compensation on by default), runs
 * the FFT, crops to N x N, applies roll-off and the conjugate profile. Each caller picks a
 * grid/image buffer pair by thread number: the _omp paths use the OpenMP thread number, the _st
 * paths use pair 0. The constructors allocate the pairs and the destructor frees them.
 */
#include "nufft/SignalModelRadial2D_LUT.h"

#include "core/ByteCount.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"

#include <omp.h>

#include <cmath>
#include <iostream>

namespace {
// N = round(reconOS * nRead); for example, a factor of 1.5 with nRead 256 gives N = 384.
int imageSize(int nRead) { return (int)std::round(RadialGridding2D::getReconOSFactor() * nRead); }
} // namespace

// FFT plans for G x G are prepared before any transform runs. No stored coil map is set, so there
// is no coil weighting unless a profile is passed per call.
SignalModelRadial2D_LUT::SignalModelRadial2D_LUT(boost::shared_ptr<GriddingContainer2D> container, int nThreads)
    : m_numThreads(nThreads), m_container(container)
{
    m_coilProfiles = nullptr;
    m_useDcf = true;
    const int G = RadialGridding2D::gridSize(m_container->m_config.nRead);
    FourierWrapper::preparePlans2(G, G);
    std::cout << "baseresolution: " << m_container->m_config.nRead << "x " << RadialGridding2D::getGridOSFactor()
              << std::endl;
    allocateBuffers();
    std::cout << "SignalModelRadial2D_LUT initialized (ready for " << m_numThreads
              << " threads):" << (m_useDcf ? " " : " NOT ") << "using density compensation." << std::endl;
}

int64_t SignalModelRadial2D_LUT::requiredBytes(int nRead, int nThreads)
{
    // One G x G and one N x N complex-float buffer per thread. For example, 2 threads with G = 512
    // need 2*512*512*8 = 4,194,304 bytes for the grids alone.
    const int64_t G = RadialGridding2D::gridSize(nRead), N = RadialGridding2D::imageSize(nRead);
    const int64_t c = (int64_t)sizeof(std::complex<float>);
    return ByteCount().add(nThreads, G, G, c).add(nThreads, N, N, c).bytes();
}

// The copy shares the container but allocates its own buffers, so the two objects never free the
// same memory.
SignalModelRadial2D_LUT::SignalModelRadial2D_LUT(const SignalModelRadial2D_LUT& other)
    : SignalModel(other), m_numThreads(other.m_numThreads), m_container(other.m_container)
{
    m_imgBuffers = nullptr;
    m_gridBuffers = nullptr;
    allocateBuffers();
    std::cout << "SignalModelRadial2D_LUT initialized in copy constructor (ready for " << m_numThreads
              << " threads):" << (m_useDcf ? " " : " NOT ") << "using density compensation." << std::endl;
}

SignalModelRadial2D_LUT::~SignalModelRadial2D_LUT()
{
    FourierWrapper::clearPlans();
    // Only the m_allocatedSets pairs that were actually created are freed.
    for (int t = 0; t < m_allocatedSets; ++t) {
        MallocProxy::free_memory_default(m_imgBuffers[t].m_data);
        MallocProxy::free_memory_default(m_gridBuffers[t].m_data);
    }
    delete[] m_imgBuffers;
    delete[] m_gridBuffers;
    m_container.reset();
}

// Goes through the copy constructor, so each clone gets private work buffers.
SignalModel* SignalModelRadial2D_LUT::clone() { return new SignalModelRadial2D_LUT(*this); }

// Nothing to do, because the buffers already exist after construction.
void SignalModelRadial2D_LUT::init() {}

void SignalModelRadial2D_LUT::allocateBuffers()
{
    // A zero or negative thread count creates no pairs, and threadOk then refuses every transform.
    const int n = m_numThreads > 0 ? m_numThreads : 0;
    const int G = RadialGridding2D::gridSize(m_container->m_config.nRead), N = imageSize(m_container->m_config.nRead);
    m_gridBuffers = new Data[n];
    m_imgBuffers = new Data[n];
    m_allocatedSets = n;
    for (int t = 0; t < n; ++t) {
        Data& g = m_gridBuffers[t];
        g.create(Data::DIM_X, G, Data::DIM_Y, G, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        g.m_data = static_cast<std::complex<float>*>(
            MallocProxy::allocate_memory_default((unsigned long)((size_t)G * G * sizeof(std::complex<float>))));
        // The slice starts at the buffer start, so operations cover the whole buffer.
        g.m_slice = g.m_data;
    }
    for (int t = 0; t < n; ++t) {
        Data& im = m_imgBuffers[t];
        im.create(Data::DIM_X, N, Data::DIM_Y, N, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        im.m_data = static_cast<std::complex<float>*>(
            MallocProxy::allocate_memory_default((unsigned long)((size_t)N * N * sizeof(std::complex<float>))));
        im.m_slice = im.m_data;
    }
}

bool SignalModelRadial2D_LUT::threadOk(int t)
{
    // Accepts only an index inside the allocated range whose grid and image buffers both exist.
    if (t >= 0 && t < m_allocatedSets && m_gridBuffers[t].m_data != nullptr && m_imgBuffers[t].m_data != nullptr)
        return true;
    // The atomic exchange lets only the first refusal per instance print, even when threads race.
    if (!m_warnedThread.exchange(true))
        std::cerr << "SignalModelRadial2D_LUT: thread " << t << " has no work buffers (" << m_allocatedSets
                  << " sets), transform refused" << std::endl;
    return false;
}

void SignalModelRadial2D_LUT::transformForward(Data& image, Data& kspace, Data* profile)
{
    transformForward_omp(image, kspace, profile);
}

void SignalModelRadial2D_LUT::transformAdjoint(Data& kspace, Data& image, Data* profile)
{
    transformAdjoint_omp(kspace, image, profile);
}

void SignalModelRadial2D_LUT::transformForward_omp(Data& image, Data& kspace, Data* profile)
{
    // Threads of a nested team restart their numbering at 0, so they share pairs with the outer
    // team.
    forward(omp_get_thread_num(), image, kspace, profile, true);
}

void SignalModelRadial2D_LUT::transformAdjoint_omp(Data& kspace, Data& image, Data* profile)
{
    adjoint(omp_get_thread_num(), kspace, image, profile, true);
}

void SignalModelRadial2D_LUT::transformForward_st(Data& image, Data& kspace, Data* profile)
{
    forward(0, image, kspace, profile, false);
}

void SignalModelRadial2D_LUT::transformAdjoint_st(Data& kspace, Data& image, Data* profile)
{
    adjoint(0, kspace, image, profile, false);
}

void SignalModelRadial2D_LUT::adjoint(int t, Data& kspace, Data& image, Data* profile, bool viaR)
{
    // image = conj(S) .* R .* crop_N( Fc( grid(k) ) ): gridding through the
    // container's centred table, centred forward unitary FFT, centred crop,
    // roll-off, then the conjugate profile over the image's partitions.
    if (!threadOk(t))
        return;
    Data& grid = m_gridBuffers[t];
    // A profile passed to the call takes precedence over the stored coil map; with neither, no
    // coil weighting is applied.
    Data* prof = profile != nullptr ? profile : m_coilProfiles;
    m_container->performGridding(&kspace, &grid, m_useDcf);
    image.setDescription("Gridded");
    // viaR selects fft2_r for the _omp path and fft2 for the _st path.
    if (viaR)
        FourierWrapper::fft2_r(grid, grid, true, true);
    else
        FourierWrapper::fft2(grid, grid, true, true);
    Data::SetSub(image, grid, image.getLen(Data::DIM_X), image.getLen(Data::DIM_Y), 1, 1, -1, -1, -1, -1, -1, -1, -1,
                 -1);
    m_container->applyRolloff(&image);
    if (prof != nullptr)
        Data::MulConj(image, image, *prof);
}

void SignalModelRadial2D_LUT::forward(int t, Data& image, Data& kspace, Data* profile, bool viaR)
{
    // k = ungrid( Fc^-1( pad_G( R .* S .* image ) ) ) on partition 0 of the image.
    if (!threadOk(t))
        return;
    Data& imgBuf = m_imgBuffers[t];
    Data& grid = m_gridBuffers[t];
    Data* prof = profile != nullptr ? profile : m_coilProfiles;
    if (prof != nullptr)
        Data::Mul(imgBuf, image, *prof);
    else
        Data::Set(imgBuf, image);
    m_container->applyRolloff(&imgBuf);
    // The grid is reused across calls, so it must be zeroed first, or stale data would be left
    // outside the padded N x N area.
    grid.preset(0.0f, 0.0f);
    Data::SetSub(grid, imgBuf, imgBuf.getLen(Data::DIM_X), imgBuf.getLen(Data::DIM_Y), 1, 1, -1, -1, -1, -1, -1, -1,
                 -1, -1);
    if (viaR)
        FourierWrapper::fft2_r(grid, grid, false, true);
    else
        FourierWrapper::fft2(grid, grid, false, true);
    m_container->performUngridding(&grid, &kspace);
}

std::map<Data::Dim, long> SignalModelRadial2D_LUT::getDimsForward(std::map<Data::Dim, long> dims)
{
    std::map<Data::Dim, long> out;
    // The k-space shape comes from the container's readout and spoke counts, whatever the input
    // size.
    out[Data::DIM_X] = m_container->m_config.nRead;
    out[Data::DIM_Y] = m_container->m_config.nViews;
    // The partition count is passed through, or 0 when the input has none.
    out[Data::DIM_PAR] = dims.count(Data::DIM_PAR) ? dims[Data::DIM_PAR] : 0;
    out[Data::DIM_CHA] = 1;
    return out;
}

std::map<Data::Dim, long> SignalModelRadial2D_LUT::getDimsAdjoint(std::map<Data::Dim, long> dims)
{
    std::map<Data::Dim, long> out;
    const long x = dims.count(Data::DIM_X) ? dims[Data::DIM_X] : 0;
    // Rounded as the image buffers are (imageSize), not truncated.
    out[Data::DIM_X] = std::lround(RadialGridding2D::getReconOSFactor() * (float)x);
    // The image is square, N x N.
    out[Data::DIM_Y] = out[Data::DIM_X];
    out[Data::DIM_CHA] = 1;
    out[Data::DIM_PAR] = dims.count(Data::DIM_PAR) ? dims[Data::DIM_PAR] : 0;
    return out;
}

int SignalModelRadial2D_LUT::bufferSets() const
{
    // Reports at least one set even when m_numThreads is 0 or negative.
    return m_numThreads > 1 ? m_numThreads : 1;
}
