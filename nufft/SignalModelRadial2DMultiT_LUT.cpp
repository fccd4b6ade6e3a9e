#include "nufft/SignalModelRadial2DMultiT_LUT.h"

#include "core/ByteCount.h"
#include "core/DataHelper.h"
#include "core/FFTWPlanCache.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

bool SignalModelRadial2DMultiT_LUT::m_isInitialized = false;
int SignalModelRadial2DMultiT_LUT::m_resolution = 0;
int SignalModelRadial2DMultiT_LUT::m_imgResolution = 0;
int SignalModelRadial2DMultiT_LUT::m_gridResolution = 0;
int SignalModelRadial2DMultiT_LUT::m_nCha = 0;
int SignalModelRadial2DMultiT_LUT::m_nLinMax = 0;
int SignalModelRadial2DMultiT_LUT::m_kwicAperture = 0;
int SignalModelRadial2DMultiT_LUT::m_nThreads = 0;
std::vector<int> SignalModelRadial2DMultiT_LUT::m_nSpokes;
std::vector<float*> SignalModelRadial2DMultiT_LUT::m_angles;
Data SignalModelRadial2DMultiT_LUT::m_rolloff;
RadialGriddingMultiLUT SignalModelRadial2DMultiT_LUT::m_griddingLUT;
std::vector<SignalModelRadial2DMultiT_LUT::NCMTLUT> SignalModelRadial2DMultiT_LUT::m_ncLuts;

namespace {

void releaseView(Data& d)
{
    MallocProxy::free_memory_default(d.m_data);
    d.m_data = nullptr;
    d.m_slice = nullptr;
}

// Zeroes frame p of a view at its current channel.
void zeroFrame(Data& d, long p)
{
    std::complex<float>* s = d.data(-1, (int)p);
    if (s != nullptr)
        std::memset(static_cast<void*>(s), 0, sizeof(std::complex<float>) * (size_t)d.sliceSize());
}

// Moves the partition cursor; a view without a stored frame length has only
// frame 0, which is already current (setPar would refuse it with a message).
void selectFrame(Data& d, long p)
{
    const auto it = d.m_dims.find(Data::DIM_PAR);
    if (it != d.m_dims.end() && it->second > 0)
        d.setPar(p);
}

// Zeroes every frame of a view at its current channel (a refused transform
// leaves no stale samples behind).
void zeroFrames(Data& d)
{
    const auto it = d.m_dims.find(Data::DIM_PAR);
    const long T = it == d.m_dims.end() || it->second == 0 ? 1 : it->second;
    for (long p = 0; p < T; ++p)
        zeroFrame(d, p);
}


typedef std::complex<float> cfloat;

// The N x N image inside the G x G grid (G even). The model's transform pair
// is a centred zero pad (offset x0 = trunc(G/2 - N/2), as Data::SetSub
// centres) followed by the uncentred FFT, whose checkerboard (-1)^(x+y) on
// the grid side equals a shift by G/2 on the image side:
//   (-1)^k IFFT(a)(k) = IFFT(a(. - G/2))(k),  FFT((-1)^n b)(k) = FFT(b)(k - G/2).
// So image index i sits at grid index (c + i) mod G with c = (x0 + G/2) mod G,
// in the rows and columns [c, c + n0) and [0, n1), n0 + n1 = N, and the
// checkerboard passes disappear. The other G - N rows are zero before the
// backward transform and not needed after the forward one: their 1-D
// transforms along x are skipped.
struct Band {
    int64_t c, n0, n1;
};

Band imageBand(int64_t G, int64_t N)
{
    const int64_t x0 = (int64_t)std::trunc((double)G * 0.5 - (double)N * 0.5);
    const int64_t c = (x0 + G / 2) % G;
    const int64_t n0 = std::min(N, G - c);
    return Band{c, n0, N - n0};
}

FFTWPlanCache::Layout rowsLayout(int64_t G, int64_t rows)
{
    FFTWPlanCache::Layout l;
    l.n[0] = G;
    l.stride[0] = 1;
    l.howmany = rows;
    l.dist = G;
    return l;
}

FFTWPlanCache::Layout columnsLayout(int64_t G)
{
    FFTWPlanCache::Layout l;
    l.n[0] = G;
    l.stride[0] = G;
    l.howmany = G;
    l.dist = 1;
    return l;
}

// The 2-D FFT of the grid as 1-D transforms: along y over every column, and
// along x over the image rows only. Null handles when a plan is refused.
struct GridPlans {
    FFTWPlanCache::Handle columns, rows0, rows1;

    GridPlans(int64_t G, const Band& b, bool forward, cfloat* grid)
    {
        long st = FFTWPlanCache::kOk;
        columns = FFTWPlanCache::acquire(columnsLayout(G), forward, grid, &st);
        if (b.n0 > 0)
            rows0 = FFTWPlanCache::acquire(rowsLayout(G, b.n0), forward, grid + b.c * G, &st);
        if (b.n1 > 0)
            rows1 = FFTWPlanCache::acquire(rowsLayout(G, b.n1), forward, grid, &st);
    }

    bool ok(const Band& b) const { return columns && (b.n0 == 0 || rows0) && (b.n1 == 0 || rows1); }

    void rows(int64_t G, const Band& b, cfloat* grid) const
    {
        if (b.n0 > 0)
            rows0->execute(grid + b.c * G);
        if (b.n1 > 0)
            rows1->execute(grid);
    }
};

// Grid row (or column) of image row (or column) i.
inline int64_t gridLine(const Band& b, int64_t i) { return i < b.n0 ? b.c + i : i - b.n0; }

} // namespace

// ---------------------------------------------------------------------------
// Class-wide state
// ---------------------------------------------------------------------------

void SignalModelRadial2DMultiT_LUT::init(int baseResolution, int nCha, std::vector<int> spokesPerFrame,
                                         std::vector<float*> anglesPerFrame, int maxThreads, int kwicAperture)
{
    m_isInitialized = false;
    const float reconOS = RadialGridding2D::getReconOSFactor();
    const float gridOS = RadialGridding2D::getGridOSFactor();
    m_resolution = baseResolution;
    m_imgResolution = (int)std::round(reconOS * baseResolution);
    m_gridResolution = RadialGridding2D::gridSize(baseResolution);
    m_nSpokes = spokesPerFrame;
    m_angles = anglesPerFrame;
    m_nCha = nCha;
    m_kwicAperture = kwicAperture;
    m_nLinMax = spokesPerFrame.empty() ? 0 : *std::max_element(spokesPerFrame.begin(), spokesPerFrame.end());
    std::cout << "Highest spoke count in one view: " << m_nLinMax << std::endl;
    if (anglesPerFrame.empty()) {
        std::cerr << "Error: SignalModelRadial2DMultiT_LUT::init(): You haven't setAngles() yet?!" << std::endl;
        return;
    }
    // One buffer set per thread of a team that splits the channels or the
    // frames; at least one, so that a model built with a zero budget still runs.
    m_nThreads = bufferSetCount(nCha, static_cast<int>(spokesPerFrame.size()), maxThreads);
    if (baseResolution <= 0 || m_imgResolution <= 0 || m_gridResolution < m_imgResolution) {
        std::cerr << "SignalModelRadial2DMultiT_LUT::init: invalid sizes (base resolution " << baseResolution
                  << ", image " << m_imgResolution << ", grid " << m_gridResolution << ")" << std::endl;
        return;
    }
    FourierWrapper::preparePlans2(m_gridResolution, m_gridResolution);
    {
        const Band b = imageBand(m_gridResolution, m_imgResolution);
        for (bool forward : {true, false}) {
            FFTWPlanCache::prepare(columnsLayout(m_gridResolution), forward);
            for (int64_t rows : {b.n0, b.n1})
                if (rows > 0)
                    FFTWPlanCache::prepare(rowsLayout(m_gridResolution, rows), forward);
        }
    }
    std::cout << "baseresolution: " << baseResolution << ", grid OS: " << gridOS << "x, recon OS: " << reconOS
              << ", time steps: " << spokesPerFrame.size() << std::endl;
    refreshLUT();

    // Every frame needs a table (possibly empty for a frame without spokes)
    // and the roll-off map; otherwise the model stays uninitialised.
    bool ok = m_rolloff.m_data != nullptr && m_griddingLUT.size() == spokesPerFrame.size();
    for (size_t f = 0; ok && f < m_griddingLUT.size(); ++f)
        ok = m_griddingLUT[f].m_built;
    if (!ok) {
        std::cerr << "SignalModelRadial2DMultiT_LUT::init: gridding tables or roll-off map could not be built"
                  << std::endl;
        return;
    }
    m_isInitialized = true;
}

int64_t SignalModelRadial2DMultiT_LUT::tableBytes(int baseResolution, std::vector<int> const& spokesPerFrame)
{
    ByteCount tables;
    for (int n : spokesPerFrame)
        tables.add(RadialGriddingLUT::blockBytes(RadialGridding2D::m_winwid,
                                                 ByteCount::product(baseResolution, std::max(n, 0))));
    // The temporary of the roll-off map is released before the tables are built.
    const int64_t G = RadialGridding2D::gridSize(baseResolution), N = RadialGridding2D::imageSize(baseResolution);
    const int64_t c = (int64_t)sizeof(std::complex<float>);
    return ByteCount().add(N, N, c).add(std::max(ByteCount::product(G, G, c), tables.bytes())).bytes();
}

int SignalModelRadial2DMultiT_LUT::bufferSetCount(int nCha, int frames, int maxThreads)
{
    return std::max(1, std::min(maxThreads, std::max(nCha, frames)));
}

int64_t SignalModelRadial2DMultiT_LUT::modelBytes(int baseResolution, int nCha, int frames, int maxThreads,
                                                  bool withProfiles)
{
    const int64_t sets = bufferSetCount(nCha, frames, maxThreads);
    const int64_t G = RadialGridding2D::gridSize(baseResolution), N = RadialGridding2D::imageSize(baseResolution);
    const int64_t c = (int64_t)sizeof(std::complex<float>);
    ByteCount need;
    need.add(sets, G, G, c).add(sets, N, N, c);
    if (withProfiles)
        need.add(nCha, N, N, c);
    return need.bytes();
}

void SignalModelRadial2DMultiT_LUT::refreshLUT()
{
    releaseView(m_rolloff);
    for (RadialGriddingLUT& lut : m_griddingLUT)
        lut.clearAll();
    m_griddingLUT.clear();
    RadialGridding2D::computeRolloffMap_KB(m_rolloff, m_resolution, false);
    RadialGridding2D::computeGriddingLUT_KB(m_griddingLUT, m_resolution, m_nSpokes, m_angles, false, m_kwicAperture);
}

void SignalModelRadial2DMultiT_LUT::cleanup()
{
    releaseView(m_rolloff);
    for (RadialGriddingLUT& lut : m_griddingLUT)
        lut.clearAll();
    m_griddingLUT.clear();
    for (NCMTLUT& t : m_ncLuts) {
        MallocProxy::free_memory_default(t.entries);
        MallocProxy::free_memory_default(t.weightSum);
    }
    m_ncLuts.clear();
    FourierWrapper::clearPlans();
    m_isInitialized = false;
}

std::vector<int> SignalModelRadial2DMultiT_LUT::getFrameSizes() { return m_nSpokes; }

void SignalModelRadial2DMultiT_LUT::refreshNcLut()
{
    const int G = m_gridResolution, N0 = m_resolution;
    std::cout << "NCLUT: osWidth=" << G << std::endl;
    for (NCMTLUT& t : m_ncLuts) {
        MallocProxy::free_memory_default(t.entries);
        MallocProxy::free_memory_default(t.weightSum);
    }
    m_ncLuts.clear();
    if (G <= 0 || N0 <= 0)
        return;
    const double os = RadialGridding2D::gridScale(N0); // grid cells per sample step
    for (size_t f = 0; f < m_nSpokes.size() && f < m_angles.size(); ++f) {
        const int n = std::max(m_nSpokes[f], 0);
        const float* a = m_angles[f];
        NCMTLUT t;
        const size_t cap = (size_t)9 * n * N0;
        t.entries = static_cast<NCMTLUTEntry*>(MallocProxy::allocate_memory_default(
            (unsigned long)(std::max<size_t>(cap, 1) * sizeof(NCMTLUTEntry))));
        t.weightSum = static_cast<float*>(
            MallocProxy::allocate_memory_default((unsigned long)((size_t)G * G * sizeof(float))));
        if (t.entries == nullptr || t.weightSum == nullptr || (n > 0 && a == nullptr)) {
            std::cerr << "SignalModelRadial2DMultiT_LUT::refreshNcLut: cannot build the table of frame " << f
                      << std::endl;
            MallocProxy::free_memory_default(t.entries);
            MallocProxy::free_memory_default(t.weightSum);
            continue;
        }
        std::fill(t.weightSum, t.weightSum + (size_t)G * G, 0.0f);
        const int c = G / 2;
        int64_t j = 0;
        for (int k = 0; k < n; ++k) {
            const float theta = a[k];
            const double cos2 = std::cos(2.0 * theta);
            const double d =
                ((1.0 + cos2) * RadialGridding2D::m_shiftX + (1.0 - cos2) * RadialGridding2D::m_shiftY) * 0.5;
            for (int l = 0; l < N0; ++l) {
                const double r = l + RadialGridding2D::m_readoutShift - 0.5 * N0 - d;
                const float u = (float)(c + r * std::sin(theta) * os);
                const float v = (float)(c + r * std::cos(theta) * os);
                const bool finite = std::fabs(u) < 1e8f && std::fabs(v) < 1e8f;
                for (int de = -1; de <= 1; ++de)
                    for (int dq = -1; dq <= 1; ++dq) {
                        NCMTLUTEntry& e = t.entries[j++];
                        e = NCMTLUTEntry{0, 0, 0.0f};
                        if (!finite)
                            continue;
                        long ee = std::lround(u) + de, qq = std::lround(v) + dq;
                        const float dist = std::hypot((float)ee - u, (float)qq - v);
                        const float w = std::exp(-0.5f * (4.0f * dist) * (4.0f * dist));
                        if (ee < 0)
                            ee += G;
                        else if (ee >= G)
                            ee -= G;
                        if (qq < 0)
                            qq += G;
                        else if (qq >= G)
                            qq -= G;
                        if (ee >= 0 && ee < G && qq >= 0 && qq < G) {
                            e = NCMTLUTEntry{k * N0 + l, (int32_t)(qq + ee * G), w};
                            t.weightSum[qq + ee * G] += w;
                        }
                    }
            }
        }
        std::cout << "Used " << j << " of " << cap << " entries." << std::endl;
        t.count = j;
        t.angles = const_cast<float*>(a);
        t.nSpokes = n;
        m_ncLuts.push_back(t);
    }
}

// ---------------------------------------------------------------------------
// Instance
// ---------------------------------------------------------------------------

SignalModelRadial2DMultiT_LUT::SignalModelRadial2DMultiT_LUT() {}

SignalModelRadial2DMultiT_LUT::~SignalModelRadial2DMultiT_LUT()
{
    clearBuffers();
    releaseBufferSets();
}

void SignalModelRadial2DMultiT_LUT::releaseBufferSets()
{
    for (int t = 0; t < m_nBufferSets; ++t) {
        releaseView(m_imgBuffers[t]);
        releaseView(m_gridBuffers[t]);
    }
    delete[] m_imgBuffers;
    delete[] m_gridBuffers;
    m_imgBuffers = nullptr;
    m_gridBuffers = nullptr;
    m_nBufferSets = 0;
}

void SignalModelRadial2DMultiT_LUT::init()
{
    // A second init (after a class-wide re-init, say) replaces the sets and
    // the cached profiles, which hold the previous roll-off map and size.
    releaseCache();
    releaseBufferSets();
    const int n = std::max(m_nThreads, 0);
    const int G = m_gridResolution, N = m_imgResolution;
    m_gridBuffers = new Data[n];
    m_imgBuffers = new Data[n];
    m_nBufferSets = n;
    m_ownerLevel = omp_get_level();
    long bytes = 0;
    for (int t = 0; t < n; ++t)
        bytes += DataHelper::allocate(m_gridBuffers[t], G, G, 1, 1);
    for (int t = 0; t < n; ++t)
        bytes += DataHelper::allocate(m_imgBuffers[t], N, N, 1, 1);
    bytes += (long)N * N * m_nCha * 8;
    MallocProxy::trackMemoryAdd("SM2DMultiT_LUT", bytes);
    std::cout << "SignalModelRadial2DMultiT_LUT initialized (ready for " << m_nThreads << " threads, allocated "
              << bytes / 1048576 << " MB of memory)." << std::endl;
}

void SignalModelRadial2DMultiT_LUT::warnOnce(std::atomic<bool>& flag, const char* text)
{
    if (!flag.exchange(true))
        std::cerr << text << std::endl;
}

int SignalModelRadial2DMultiT_LUT::bufferSet(const char* op)
{
    // The owner's own calls take set 0 whatever its number in its team (a
    // job thread of the execution stage); a team below it shares the sets.
    const int t = m_nThreads < 2 || omp_get_level() <= m_ownerLevel ? 0 : omp_get_thread_num();
    if (t >= m_nBufferSets || m_gridBuffers[t].m_data == nullptr || m_imgBuffers[t].m_data == nullptr) {
        if (!m_warnedThread.exchange(true))
            std::cerr << "SignalModelRadial2DMultiT_LUT::" << op << ": no work buffers for thread " << t << " ("
                      << m_nBufferSets << " sets; was init() called?)" << std::endl;
        return -1;
    }
    // Sets made before a class-wide re-init with other sizes would be read
    // and written past their ends.
    const long G = m_gridResolution, N = m_imgResolution;
    if (m_gridBuffers[t].getLen(Data::DIM_X) != G || m_gridBuffers[t].getLen(Data::DIM_Y) != G ||
        m_imgBuffers[t].getLen(Data::DIM_X) != N || m_imgBuffers[t].getLen(Data::DIM_Y) != N) {
        if (!m_warnedStale.exchange(true))
            std::cerr << "SignalModelRadial2DMultiT_LUT::" << op << ": work buffers of thread " << t
                      << " were made for other sizes than the grid " << G << " and image " << N
                      << " (class-wide init after this instance's init()?); transform refused" << std::endl;
        return -1;
    }
    return t;
}

void SignalModelRadial2DMultiT_LUT::transformForward(Data& image, Data& kspace, Data* profile)
{
    if (!m_isInitialized) {
        std::cerr << "SignalModelRadial2DMultiT_LUT must be initialized before calling transformForward!" << std::endl;
        return;
    }
    const int t = bufferSet("transformForward");
    if (t >= 0)
        transformForward_omp(t, image, kspace, profile);
    else
        zeroFrames(kspace);
}

void SignalModelRadial2DMultiT_LUT::transformAdjoint(Data& kspace, Data& image, Data* profile)
{
    if (!m_isInitialized) {
        std::cerr << "SignalModelRadial2DMultiT_LUT must be initialized before calling transformAdjoint!" << std::endl;
        return;
    }
    const int t = bufferSet("transformAdjoint");
    if (t >= 0)
        transformAdjoint_omp(t, kspace, image, profile);
    else
        zeroFrames(image);
}

Data* SignalModelRadial2DMultiT_LUT::resolveProfile(Data* profile)
{
    Data* p = profile != nullptr ? profile : m_coilProfiles;
    if (p == nullptr || p->m_data == nullptr)
        return nullptr;
    std::complex<float>* key = p->data(-1, -1);
    {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        auto it = m_profileBuffers.find(key);
        if (it != m_profileBuffers.end())
            return it->second;
    }
    return addProfileBuffer(p);
}

Data* SignalModelRadial2DMultiT_LUT::addProfileBuffer(Data* profile)
{
    const long N = m_imgResolution;
    if (profile == nullptr || profile->m_data == nullptr) {
        if (!m_warnedProfile.exchange(true))
            std::cerr << "SignalModelRadial2DMultiT_LUT: coil profile without samples refused; transforming without "
                         "coil weighting"
                      << std::endl;
        return nullptr;
    }
    // Only an N x N slice can be copied as a plane of the image's shape; a
    // smaller or differently shaped map would be sheared silently.
    if (profile->getLen(Data::DIM_X) != N || profile->getLen(Data::DIM_Y) != N) {
        if (!m_warnedProfile.exchange(true))
            std::cerr << "SignalModelRadial2DMultiT_LUT: coil profile slice of " << profile->getLen(Data::DIM_X)
                      << " x " << profile->getLen(Data::DIM_Y) << " refused (expected " << N << " x " << N
                      << "); transforming without coil weighting" << std::endl;
        return nullptr;
    }
    std::complex<float>* key = profile->data(-1, -1);
    Data* buf = new Data();
    if (DataHelper::allocate(*buf, N, N, 1, 1) == 0) {
        delete buf;
        return nullptr;
    }
    std::memcpy(static_cast<void*>(buf->m_data), key, sizeof(std::complex<float>) * (size_t)N * N);
    RadialGridding2D::applyRolloff_LUT(&m_rolloff, buf);

    Data* kept = buf;
    Data* duplicate = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        auto ins = m_profileBuffers.emplace(key, buf);
        if (!ins.second) {
            kept = ins.first->second;
            duplicate = buf;
        }
    }
    if (duplicate != nullptr) {
        releaseView(*duplicate);
        delete duplicate;
    }
    return kept;
}

void SignalModelRadial2DMultiT_LUT::transformAdjoint_omp(int thread, Data& kspace, Data& image, Data* profile)
{
    // Per frame p: img_p = conj(S) .* R .* crop_N( F( grid_p(k_p) ) ), where
    // grid_p sums k * weight (* dcf when m_useDcf) into the G x G grid through
    // table p, F is the uncentred forward unitary FFT (exponent -i, image
    // origin at the grid centre after the half swap of the table) and R the
    // roll-off map; S is folded with R in the cached profile buffer.
    Data* cached = resolveProfile(profile);
    const long N = m_imgResolution;
    if (kspace.getLen(Data::DIM_X) != m_resolution || image.getLen(Data::DIM_X) != N ||
        image.getLen(Data::DIM_Y) != N) {
        warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformAdjoint: k-space or image of unexpected size, "
                               "image zeroed");
        zeroFrames(image);
        return;
    }
    const long kPar = kspace.m_par;
    const long T = kspace.getLen(Data::DIM_PAR);
    if (T < 0) {
        selectFrame(kspace, kPar);
        selectFrame(image, 0);
        return;
    }
    // Only frames that exist in both views and have a table are transformed;
    // the image frames of the others are zeroed.
    const long TImg = image.getLen(Data::DIM_PAR);
    const long TLut = (long)m_griddingLUT.size();
    const long nT = std::min(std::min(T, TImg), TLut);
    if (T > TLut || T > TImg)
        warnOnce(m_warnedFrames, "SignalModelRadial2DMultiT_LUT::transformAdjoint: frame count of k-space, image and "
                                 "gridding tables differ; only the common frames are transformed");
    for (long p = 0; p < nT; ++p) {
        selectFrame(kspace, p);
        selectFrame(image, p);
        if (kspace.getLen(Data::DIM_Y) < m_nSpokes[p]) {
            warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformAdjoint: k-space frame has fewer spokes "
                                   "than its table; frame zeroed");
            zeroFrame(image, p);
            continue;
        }
        if (!adjointFrame(thread, kspace, image.data(-1, (int)p), p, cached)) {
            warnOnce(m_warnedPlan, "SignalModelRadial2DMultiT_LUT::transformAdjoint: no FFT plan for the grid; "
                                   "frame zeroed");
            zeroFrame(image, p);
        }
    }
    for (long p = nT; p < std::min(T, TImg); ++p)
        zeroFrame(image, p);
    selectFrame(kspace, kPar);
    selectFrame(image, 0);
}

void SignalModelRadial2DMultiT_LUT::transformForward_omp(int thread, Data& image, Data& kspace, Data* profile)
{
    // Per frame p: k_p = ungrid_p( F^-1( pad_G( R .* S .* img_p ) ) ), the
    // transpose of the adjoint above: S R folded in the cached profile buffer,
    // centred zero pad into the G x G grid, uncentred backward unitary FFT
    // (exponent +i), then the kernel-weighted sum over table p for every sample.
    Data* cached = resolveProfile(profile);
    const long N = m_imgResolution;
    if (kspace.getLen(Data::DIM_X) != m_resolution || image.getLen(Data::DIM_X) != N ||
        image.getLen(Data::DIM_Y) != N) {
        warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformForward: k-space or image of unexpected size, "
                               "k-space zeroed");
        zeroFrames(kspace);
        return;
    }
    const auto stored = image.m_dims.find(Data::DIM_PAR);
    const long TImg = stored == image.m_dims.end() || stored->second == 0 ? 1 : stored->second;
    const long TK = kspace.getLen(Data::DIM_PAR);
    const long TLut = (long)m_griddingLUT.size();
    const long nT = std::max(0L, std::min(std::min(TImg, TK), TLut));
    if (TImg > TLut || TImg > TK)
        warnOnce(m_warnedFrames, "SignalModelRadial2DMultiT_LUT::transformForward: frame count of image, k-space and "
                                 "gridding tables differ; only the common frames are transformed");
    for (long p = 0; p < nT; ++p) {
        selectFrame(kspace, p);
        if (kspace.getLen(Data::DIM_Y) < m_nSpokes[p]) {
            warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformForward: k-space frame has fewer spokes "
                                   "than its table; frame zeroed");
            zeroFrame(kspace, p);
            continue;
        }
        if (!forwardFrame(thread, image.data(-1, (int)p), kspace, p, cached)) {
            warnOnce(m_warnedPlan, "SignalModelRadial2DMultiT_LUT::transformForward: no FFT plan for the grid; "
                                   "frame zeroed");
            zeroFrame(kspace, p);
        }
    }
    for (long p = nT; p < std::min(TImg, TK); ++p)
        zeroFrame(kspace, p);
    selectFrame(kspace, 0);
}

bool SignalModelRadial2DMultiT_LUT::forwardFrame(int t, const std::complex<float>* image, Data& kspace, long p,
                                                 const Data* cached)
{
    // k_p = U_p F^-1 Z (s W img_p), W = S R (or R), s = 1/G the unitary scale:
    // the weighted image goes straight into its shifted place in the grid
    // (see imageBand), the rest of its rows and every other row zero; then
    // 1-D backward transforms along x over the image rows and along y over
    // all columns, and the ungridding of table p.
    Data& grid = m_gridBuffers[t];
    const int64_t G = m_gridResolution, N = m_imgResolution;
    const Band b = imageBand(G, N);
    cfloat* g = grid.m_data;
    const GridPlans plans(G, b, false, g);
    if (!plans.ok(b))
        return false;
    const float s = 1.0f / std::sqrt(static_cast<float>(G * G));
    const float* __restrict w = reinterpret_cast<const float*>(cached != nullptr ? cached->m_data : m_rolloff.m_data);
    const float* __restrict x = reinterpret_cast<const float*>(image);
    // Rows [n1, c) hold no image row, nor do [c + n0, G).
    std::memset(static_cast<void*>(g + b.n1 * G), 0, sizeof(cfloat) * (size_t)((b.c - b.n1) * G));
    std::memset(static_cast<void*>(g + (b.c + b.n0) * G), 0, sizeof(cfloat) * (size_t)((G - b.c - b.n0) * G));
    for (int64_t j = 0; j < N; ++j) {
        cfloat* row = g + gridLine(b, j) * G;
        std::memset(static_cast<void*>(row + b.n1), 0, sizeof(cfloat) * (size_t)(b.c - b.n1));
        std::memset(static_cast<void*>(row + b.c + b.n0), 0, sizeof(cfloat) * (size_t)(G - b.c - b.n0));
        const float* wj = w + 2 * j * N;
        const float* xj = x + 2 * j * N;
        for (int part = 0; part < 2; ++part) {
            const int64_t i0 = part == 0 ? 0 : b.n0, i1 = part == 0 ? b.n0 : N;
            float* __restrict d = reinterpret_cast<float*>(row + (part == 0 ? b.c : 0));
            for (int64_t i = i0; i < i1; ++i) {
                const float wr = wj[2 * i], wi = wj[2 * i + 1], xr = xj[2 * i], xi = xj[2 * i + 1];
                d[2 * (i - i0)] = (wr * xr - wi * xi) * s;
                d[2 * (i - i0) + 1] = (wr * xi + wi * xr) * s;
            }
        }
    }
    plans.rows(G, b, g);
    plans.columns->execute(g);
    RadialGridding2D::performUngridding_LUT(m_griddingLUT[(size_t)p], &grid, &kspace);
    return true;
}

bool SignalModelRadial2DMultiT_LUT::adjointFrame(int t, Data& kspace, std::complex<float>* image, long p,
                                                 const Data* cached)
{
    // img_p = s conj(W) Z^T F U_p^T k_p: gridding of table p, 1-D forward
    // transforms along y over all columns and along x over the image rows
    // only, then the image block read from its shifted place, weighted.
    Data& grid = m_gridBuffers[t];
    const int64_t G = m_gridResolution, N = m_imgResolution;
    const Band b = imageBand(G, N);
    cfloat* g = grid.m_data;
    const GridPlans plans(G, b, true, g);
    if (!plans.ok(b))
        return false;
    RadialGridding2D::performGridding_LUT(m_griddingLUT[(size_t)p], &kspace, &grid, m_useDcf);
    plans.columns->execute(g);
    plans.rows(G, b, g);
    const float s = 1.0f / std::sqrt(static_cast<float>(G * G));
    // The roll-off map is real: its conjugate is itself.
    const float sign = cached != nullptr ? -1.0f : 1.0f;
    const float* __restrict w = reinterpret_cast<const float*>(cached != nullptr ? cached->m_data : m_rolloff.m_data);
    float* __restrict y = reinterpret_cast<float*>(image);
    for (int64_t j = 0; j < N; ++j) {
        const cfloat* row = g + gridLine(b, j) * G;
        const float* wj = w + 2 * j * N;
        float* yj = y + 2 * j * N;
        for (int part = 0; part < 2; ++part) {
            const int64_t i0 = part == 0 ? 0 : b.n0, i1 = part == 0 ? b.n0 : N;
            const float* __restrict v = reinterpret_cast<const float*>(row + (part == 0 ? b.c : 0));
            for (int64_t i = i0; i < i1; ++i) {
                const float wr = wj[2 * i], wi = sign * wj[2 * i + 1];
                const float vr = v[2 * (i - i0)] * s, vi = v[2 * (i - i0) + 1] * s;
                yj[2 * i] = wr * vr - wi * vi;
                yj[2 * i + 1] = wr * vi + wi * vr;
            }
        }
    }
    return true;
}

bool SignalModelRadial2DMultiT_LUT::transformsFrames() const { return true; }

bool SignalModelRadial2DMultiT_LUT::transformForwardFrame(const std::complex<float>* image, Data& kspace, long frame,
                                                          Data* profile)
{
    const int t = m_isInitialized ? bufferSet("transformForwardFrame") : -1;
    const bool fits = t >= 0 && image != nullptr && frame >= 0 && frame < (long)m_griddingLUT.size() &&
                      kspace.getLen(Data::DIM_X) == m_resolution &&
                      kspace.getLen(Data::DIM_Y) >= m_nSpokes[(size_t)frame];
    if (fits && forwardFrame(t, image, kspace, frame, resolveProfile(profile)))
        return true;
    if (!fits)
        warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformForwardFrame: model not ready or frame "
                               "outside the tables; frame zeroed");
    zeroFrame(kspace, kspace.m_par);
    return false;
}

bool SignalModelRadial2DMultiT_LUT::transformAdjointFrame(Data& kspace, std::complex<float>* image, long frame,
                                                          Data* profile)
{
    const int t = m_isInitialized ? bufferSet("transformAdjointFrame") : -1;
    const bool fits = t >= 0 && image != nullptr && frame >= 0 && frame < (long)m_griddingLUT.size() &&
                      kspace.getLen(Data::DIM_X) == m_resolution &&
                      kspace.getLen(Data::DIM_Y) >= m_nSpokes[(size_t)frame];
    if (fits && adjointFrame(t, kspace, image, frame, resolveProfile(profile)))
        return true;
    if (!fits)
        warnOnce(m_warnedSize, "SignalModelRadial2DMultiT_LUT::transformAdjointFrame: model not ready or frame "
                               "outside the tables; frame zeroed");
    if (image != nullptr)
        std::memset(static_cast<void*>(image), 0, sizeof(cfloat) * (size_t)m_imgResolution * m_imgResolution);
    return false;
}

std::map<Data::Dim, long> SignalModelRadial2DMultiT_LUT::getDimsForward(std::map<Data::Dim, long> dims)
{
    const float reconOS = RadialGridding2D::getReconOSFactor();
    std::map<Data::Dim, long> out = dims;
    const long x = dims.count(Data::DIM_X) ? dims[Data::DIM_X] : 0;
    out[Data::DIM_X] = std::lround((float)x / reconOS);
    out[Data::DIM_Y] = m_nLinMax;
    out[Data::DIM_CHA] = 1;
    return out;
}

std::map<Data::Dim, long> SignalModelRadial2DMultiT_LUT::getDimsAdjoint(std::map<Data::Dim, long> dims)
{
    const float reconOS = RadialGridding2D::getReconOSFactor();
    std::map<Data::Dim, long> out = dims;
    const long x = dims.count(Data::DIM_X) ? dims[Data::DIM_X] : 0;
    out[Data::DIM_X] = std::lround((float)x * reconOS);
    out[Data::DIM_Y] = out[Data::DIM_X];
    out[Data::DIM_CHA] = 1;
    return out;
}

void SignalModelRadial2DMultiT_LUT::releaseCache()
{
    for (auto& e : m_profileBuffers) {
        releaseView(*e.second);
        delete e.second;
    }
    m_profileBuffers.clear();
}

void SignalModelRadial2DMultiT_LUT::setCoilProfiles(Data* profiles)
{
    if (!m_profileBuffers.empty())
        std::cerr << "cleaning up " << m_profileBuffers.size() << " buffers" << std::endl;
    releaseCache();
    m_coilProfiles = profiles;
}

void SignalModelRadial2DMultiT_LUT::clearBuffers()
{
    if (!m_profileBuffers.empty())
        std::cout << "cleaning up " << m_profileBuffers.size() << " buffers" << std::endl;
    releaseCache();
}

int SignalModelRadial2DMultiT_LUT::bufferSets() const
{
    return m_nThreads > 1 ? m_nThreads : 1;
}
