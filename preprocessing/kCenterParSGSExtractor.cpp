/*
 * Builds a per-spoke, per-channel self-gating curve from radial k-space samples. The constructors
 * wrap or borrow the raw samples and copy the spoke angles. getSGS reduces each spoke to the sum
 * of its three centre samples into m_sgsData and wraps the angles into [0, 2π). It then runs the
 * angular high-pass, drops imaginary parts, applies the box low-pass and the running-mean
 * subtraction, and copies the result out. m_sgsData and the angle copy are reused and overwritten
 * on every getSGS call, while the static helpers add a max-magnitude reduction, percentile index
 * selection and a per-channel sign correction against a reference curve.
 */
#include "preprocessing/kCenterParSGSExtractor.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "preprocessing/SGSHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>

typedef std::complex<float> cfloat;

kCenterParSGSExtractor::kCenterParSGSExtractor(Data& rawData, float* angles, float scanTimeSec)
    : m_rawData(&rawData), m_spokeAngles(nullptr), m_scanTimeSec(scanTimeSec), m_ownsRawView(false)
{
    // Several partitions only trigger a warning; construction proceeds and getSGS reads partition
    // 0 alone.
    if (rawData.getLen(Data::DIM_PAR) > 1)
        std::cerr << "kCenterParSGSExtractor::Constructor: Warning: rawData should be single partition (kz=0)"
                  << std::endl;
    init(static_cast<int>(rawData.getLen(Data::DIM_Y)), static_cast<int>(rawData.getLen(Data::DIM_CHA)), angles);
}

kCenterParSGSExtractor::kCenterParSGSExtractor(std::complex<float>* buffer, int nCol, int nCha, int nLin,
                                               float scanTimeSec, float* angles)
    : m_rawData(new Data(buffer)), m_spokeAngles(nullptr), m_scanTimeSec(scanTimeSec), m_ownsRawView(true)
{
    // The extractor creates this view itself, so m_ownsRawView lets the destructor delete it.
    m_rawData->create(Data::DIM_X, nCol, Data::DIM_Y, nLin, Data::DIM_CHA, nCha, Data::DIM_PAR, 1);
    init(nLin, nCha, angles);
}

void kCenterParSGSExtractor::init(int nLin, int nCha, float* angles)
{
    // At least one slot even for zero spokes, so the angle buffer and m_sgsData are not empty;
    // nLin angles are copied over zeros, none when angles is null or the allocation failed.
    const int n = std::max(nLin, 1);
    m_spokeAngles = static_cast<float*>(MallocProxy::allocate_memory_default(static_cast<unsigned long>(n) * sizeof(float)));
    if (m_spokeAngles) {
        std::fill(m_spokeAngles, m_spokeAngles + n, 0.0f);
        if (angles) std::copy(angles, angles + nLin, m_spokeAngles);
    }
    DataHelper::allocate(m_sgsData, 1, std::max(nLin, 1), std::max(nCha, 1), 1);
}

kCenterParSGSExtractor::~kCenterParSGSExtractor()
{
    MallocProxy::free_memory_default(m_spokeAngles);
    MallocProxy::free_memory_default(m_sgsData.m_data);
    if (m_ownsRawView) delete m_rawData;
}

void kCenterParSGSExtractor::getSGS(Data& out, float angularFilterWidth, float meanFilterSec,
                                    float runningAverageSec)
{
    // The old buffer is released and both pointers cleared first, so an early return below leaves
    // out without a stale buffer.
    if (out.m_data) MallocProxy::free_memory_default(out.m_data);
    out.m_data = out.m_slice = nullptr;
    if (!DataHelper::allocate(out, m_sgsData) || !m_sgsData.m_data || !m_spokeAngles) return;
    const int64_t L1 = m_sgsData.getLen(Data::DIM_Y);
    const int64_t total = L1 * m_sgsData.getLen(Data::DIM_CHA);

    // Written as !(t > 0) so a NaN scan time is rejected too; sps below divides by it.
    if (!(m_scanTimeSec > 0.0f) || !std::isfinite(m_scanTimeSec)) {
        std::cerr << "kCenterParSGSExtractor::getSGS: scan time " << m_scanTimeSec
                  << " s is not positive, no self-gating signal" << std::endl;
        return;
    }

    // Recomputed from the raw samples on each call, replacing the previous filtered values.
    reduceSGS_window(*m_rawData, m_sgsData);

    const double twoPi = 2.0 * M_PI;
    // Wrapped in double precision into [0, 2π) in place: -0.5 becomes about 5.783, and later calls
    // leave already wrapped values unchanged.
    for (int64_t i = 0; i < L1; ++i) {
        const double a = m_spokeAngles[i];
        m_spokeAngles[i] = static_cast<float>(a - twoPi * std::floor(a / twoPi));
    }

    const float sps = static_cast<float>(L1) / m_scanTimeSec;
    if (angularFilterWidth > 0.0f)
        SGSHelper::applyAngularFilter(m_sgsData, m_spokeAngles, static_cast<float>(L1) / angularFilterWidth);

    for (int64_t i = 0; i < total; ++i) m_sgsData.m_data[i] = cfloat(m_sgsData.m_data[i].real(), 0.0f);

    // Widths in spokes; bounded by the spoke count before the conversion to
    // int (a larger width is refused by the filter anyway).
    const float cap = static_cast<float>(L1) + 1.0f;
    // Example: 1000 spokes over 50 s give sps 20; meanFilterSec 0.3 gives 6 spokes, while 0.1
    // gives 2, raised to 4. The cap L1 + 1 keeps huge products convertible to int.
    int w = static_cast<int>(std::min(std::ceil(sps * meanFilterSec), cap));
    if (w <= 3) w = 4;
    SGSHelper::applyMeanFilter(m_sgsData, w);

    const float rf = std::floor(runningAverageSec * sps);
    const int r = rf > 0.0f ? static_cast<int>(std::min(rf, cap)) : 0;
    if (r > 2) {
        // Example: runningAverageSec 5 at sps 20 gives r = 100 spokes, and the margin ceil(sps) =
        // 20 spokes keeps one second clear at each end.
        const int margin = static_cast<int>(std::min(std::ceil(sps), cap));
        SGSHelper::runningAvgFilt(m_sgsData, r, margin, true);
    }

    std::copy(m_sgsData.m_data, m_sgsData.m_data + total, out.m_data);
}

void kCenterParSGSExtractor::reduceSGS_window(Data& raw, Data& out)
{
    if (!raw.m_data || !out.m_data) return;
    const int64_t L0 = raw.getLen(Data::DIM_X), L1 = raw.getLen(Data::DIM_Y);
    const int64_t C = std::min(raw.getLen(Data::DIM_CHA), out.getLen(Data::DIM_CHA));
    const int64_t nOut = std::min(L1, out.getLen(Data::DIM_Y));
    const int64_t h = L0 / 2;
    for (int64_t c = 0; c < C; ++c) {
        const cfloat* src = raw.data(static_cast<int>(c), 0);
        cfloat* dst = out.data(static_cast<int>(c), 0);
        for (int64_t j = 0; j < nOut; ++j) {
            float sum = 0.0f;
            // Samples h-1 ... h+1 clipped to the spoke: L0 = 256 sums samples 127 to 129, L0 = 1
            // only sample 0.
            for (int64_t x = std::max<int64_t>(h - 1, 0); x <= std::min(h + 1, L0 - 1); ++x)
                sum += src[j * L0 + x].real();
            dst[j] = cfloat(sum, 0.0f);
        }
    }
}

void kCenterParSGSExtractor::reduceSGS_max(Data& raw, Data& out)
{
    if (!raw.m_data || !out.m_data) return;
    const int64_t L0 = raw.getLen(Data::DIM_X), L1 = raw.getLen(Data::DIM_Y);
    const int64_t C = std::min(raw.getLen(Data::DIM_CHA), out.getLen(Data::DIM_CHA));
    const int64_t nOut = std::min(L1, out.getLen(Data::DIM_Y));
    for (int64_t c = 0; c < C; ++c) {
        const cfloat* src = raw.data(static_cast<int>(c), 0);
        cfloat* dst = out.data(static_cast<int>(c), 0);
        for (int64_t j = 0; j < nOut; ++j) {
            float mx = 0.0f;
            // Starts at 0, which magnitudes never undercut; L0 = 0 yields 0.
            for (int64_t x = 0; x < L0; ++x) mx = std::max(mx, std::abs(src[j * L0 + x]));
            dst[j] = cfloat(mx, 0.0f);
        }
    }
}

std::vector<int> kCenterParSGSExtractor::getPercentile(Data& signal, float fraction, bool descending)
{
    // Example: 20 becomes 0.2, and with L1 = 1000 the first 200 sorted indices are kept.
    if (fraction > 1.0f) fraction /= 100.0f;
    const int L1 = static_cast<int>(signal.getLen(Data::DIM_Y));
    const int n = std::min(std::max(static_cast<int>(fraction * static_cast<float>(L1)), 0), L1);
    std::vector<int> order(static_cast<size_t>(L1));
    const cfloat* p = signal.data(-1, -1);
    if (!p) return std::vector<int>();
    std::vector<float> key(static_cast<size_t>(L1));
    // Negating the keys for descending lets one ascending stable sort serve both directions; ties
    // keep spoke order.
    for (int j = 0; j < L1; ++j) key[j] = descending ? -p[j].real() : p[j].real();
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&key](int a, int b) { return key[a] < key[b]; });
    order.resize(static_cast<size_t>(n));
    return order;
}

void kCenterParSGSExtractor::normalizeSgsOrder(Data& sgs, Data& reference)
{
    if (!sgs.m_data || !reference.m_data) return;
    const int64_t L1 = sgs.getLen(Data::DIM_Y);
    const int64_t refLen = reference.getLen(Data::DIM_X) * reference.getLen(Data::DIM_Y) *
                           reference.getLen(Data::DIM_CHA) * reference.getLen(Data::DIM_PAR);
    for (int64_t c = 0; c < sgs.getLen(Data::DIM_CHA); ++c) {
        sgs.setCha(c);
        const std::vector<int> lo = getPercentile(sgs, 20, false);
        const std::vector<int> hi = getPercentile(sgs, 20, true);
        auto mean = [&](const std::vector<int>& idx) {
            float m = 0.0f;
            // Indices beyond the flattened reference are skipped but still counted in the divisor;
            // an empty list gives mean 0.
            for (int j : idx)
                if (j < refLen) m += reference.m_data[j].real() / static_cast<float>(idx.size());
            return m;
        };
        if (mean(lo) > mean(hi)) {
            std::cout << "kCenterParSGSExtractor: inverting signal of channel " << c << std::endl;
            cfloat* p = sgs.data(-1, -1);
            for (int64_t j = 0; j < L1; ++j) p[j] = -p[j];
        }
    }
    // Leaves the channel selection at 0 for later callers.
    sgs.setCha(0);
}
