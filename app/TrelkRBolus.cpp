// Contrast-bolus detection of the preparation stage: the arrival of the
// contrast agent, found in one partition of the raw file, cuts the
// acquisition into a baseline, an arterial and a venous segment.

#include "app/TrelkR.h"

#include "core/AtomicFile.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "interchange/ReaderConfig.h"
#include "preprocessing/AutoBolusDetectionSGS.h"
#include "preprocessing/ChannelCompression.h"
#include "preprocessing/SGSHelper.h"
#include "preprocessing/kCenterParSGSExtractor.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace {

typedef std::complex<float> cfloat;

// Replaces the k-space by its root sum of squares over the channels: one
// channel, sqrt(sum |x|^2) in the real part.
bool rootSumOfSquares(Data& K)
{
    // Reads channel c's plane at offset c*L0*L1, so the loop assumes a buffer laid out X fastest,
    // then Y, then channel, with a single partition. The squared magnitudes add up in out's buffer
    // before the square root is taken.
    const long L0 = K.getLen(Data::DIM_X), L1 = K.getLen(Data::DIM_Y), C = K.getLen(Data::DIM_CHA);
    Data out;
    if (!DataHelper::allocate(out, L0, L1, 1, 1)) return false;
    for (long c = 0; c < C; ++c) {
        const cfloat* src = K.m_data + c * L0 * L1;
        for (long i = 0; i < L0 * L1; ++i) out.m_data[i] += cfloat(std::norm(src[i]), 0.0f);
    }
    for (long i = 0; i < L0 * L1; ++i) out.m_data[i] = cfloat(std::sqrt(out.m_data[i].real()), 0.0f);
    // K's old buffer is released before the assignment, which hands K out's buffer. When
    // allocation fails, K is left as it was and false is returned.
    MallocProxy::free_memory_default(K.m_data);
    K = out;
    return true;
}

}  // namespace

TrelkR::BolusPlan TrelkR::bolusPlan(int mode, int images)
{
    // Any mode outside 0..30 is treated as 0, which gives the same plan as mode 1.
    if (mode < 0 || mode > 30) mode = 0;
    // Clamping to at least one image keeps every index non-negative. For 10 images the indices are
    // 0, 3, 6 and 9; for one image they are all 0.
    const int S = std::max(images, 1);
    const int imageIndex[4] = {0, (S - 1) / 3, 2 * (S - 1) / 3, S - 1};
    BolusPlan p = {true, 0, false, 0, false};
    // Groups of modes: a k-space centre mode followed by four image modes.
    auto group = [&](int first) {
        if (mode == first) return true;
        if (mode > first && mode <= first + 4) {
            p.centrePartition = false;
            p.image = imageIndex[mode - first - 1];
            return true;
        }
        return false;
    };
    if (mode == 0) return p;
    if (group(1)) return p;  // 1 centre, 2 ... 5 images: each channel, self-gating
    // The groups do not overlap, so at most one matches. 6..10 add a root sum of squares, 11..15
    // the spoke energy, 16..20 both, 21..25 energy over all readout columns, and 26..30
    // compression to one channel.
    if (group(6)) {
        p.combine = 1;
    } else if (group(11)) {
        p.energy = true;
    } else if (group(16)) {
        p.combine = 1;
        p.energy = true;
    } else if (group(21)) {
        p.allColumns = true;
        p.energy = true;
    } else if (group(26)) {
        p.combine = 2;
    }
    return p;
}

// Gives nCurves curves of n samples each, stored curve by curve (sample j of curve c at c*n+j). It
// also returns m, the lines read, and Teff, the seconds they span.
bool TrelkR::bolusCurves(BolusPlan const& plan, std::vector<float>& curves, int& n, int& nCurves, int& m,
                         float& Teff)
{
    TrelkConfig& cfg = *m_config;
    ReaderConfig rc;
    int partition = 0;
    // The centre partition comes from the reader. An image index is used as the partition number
    // after the reader flags for a partition FFT, oversampling, protocol partitions and partial
    // Fourier filtering are set.
    if (plan.centrePartition) {
        partition = m_rawReader->getKspaceCenterPar();
    } else {
        partition = plan.image;
        rc.fftPar = true;
        rc.parOversampled = true;
        rc.parFromProtocol = true;
        rc.partialFourierFilter = true;
    }
    rc.nLinOut = cfg.Input.MaxSpokes;
    // Without allColumns, only 32 readout columns are read.
    rc.nColOut = plan.allColumns ? rawDim(DIM_COL) : 32;
    const float Tp = static_cast<float>(m_rawReader->ascMap.value(QString::fromLatin1("lScanTimeSec")).toDouble());
    const int Lall = rawDim(DIM_LIN_ALL);
    std::cout << "doAutoBolusDetectionSGS(): reading center partition" << std::endl;
    Data K;
    m = m_rawReader->readDataSlab(K, partition, partition, 0, m_measParams.channels, rc);
    n = static_cast<int>(K.getLen(Data::DIM_Y));
    // Scales the scan time by the share of all lines read. For example, 600 of 1200 lines over 120
    // s gives 60 s. If Lall is zero the result is not finite, which the check below rejects.
    Teff = static_cast<float>(m) / static_cast<float>(Lall) * Tp;
    // The curves need every spoke read and a scan time to place them in.
    if (m <= 0 || !K.m_data || n != m || !(Tp > 0.0f) || !(Teff > 0.0f) || !std::isfinite(Teff)) {
        std::cout << "Error: auto bolus detection failed: partition " << partition << " gave " << m << " lines of "
                  << n << " in " << Teff << " s (lScanTimeSec " << Tp << ")" << std::endl;
        MallocProxy::free_memory_default(K.m_data);
        return false;
    }

    // The first spokes, acquired before the steady state, are damped to the
    // energy of the next ones (about a second of spokes each).
    const float r = static_cast<float>(cfg.Input.MaxSpokes) / Tp;
    // r is MaxSpokes per scan second. For 1200 spokes and 120 s, r = 10, so 10 spokes are damped
    // against the next 10. A short read with m = 15 keeps nFirst = 10 and cuts nRef to 5.
    const int nFirst = static_cast<int>(std::max(0.0f, std::min(r, static_cast<float>(m))));
    const int nRef = static_cast<int>(std::max(0.0f, std::min(r, static_cast<float>(m) - r)));
    rescaleFirstSpokes(K, nFirst, nRef, 0.75f);

    // With combine 0 the channels stay separate, one curve each.
    bool combined = true;
    if (plan.combine == 1) {
        combined = rootSumOfSquares(K);
    } else if (plan.combine == 2) {
        // On success the one-channel result replaces K. On failure K keeps its buffer, which is
        // freed below.
        ChannelCompression compressor(K);
        Data one;
        combined = compressor.compress(K, one, 1);
        if (combined) {
            MallocProxy::free_memory_default(K.m_data);
            K = one;
        }
    }
    if (!combined) {
        std::cout << "Error: auto bolus detection failed: the channels could not be combined" << std::endl;
        MallocProxy::free_memory_default(K.m_data);
        return false;
    }
    nCurves = static_cast<int>(K.getLen(Data::DIM_CHA));
    Data G;
    // The allocation is not checked here; every later use of G first tests G.m_data.
    DataHelper::allocate(G, 1, n, nCurves, 1);
    std::cout << "Effective Scantime: " << m << " lines / " << Teff << " s" << std::endl;

    // A trajectory is built only when no angles exist yet. An automatic setting is resolved from
    // the reader's radialMode, mapping 0, 1 and 2 to 1, 2 and 3 and anything else to golden angle.
    // The result is written back into the configuration.
    if (!cfg.Preprocessing.angles) {
        if (cfg.Preprocessing.RadialTrajectory == TrelkConfig::TRELK_TRAJ_AUTO) {
            const int kind = m_rawReader->radialMode;
            if (kind >= 0 && kind <= 2) {
                cfg.Preprocessing.RadialTrajectory = kind + 1;
            } else {
                std::cerr << "TrelkR::prepare(): Auto-detecting radial trajectory failed! Falling back to golden "
                             "angle."
                          << std::endl;
                cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
            }
        }
        if (!computeTrajectory(m)) {
            std::cerr << "TrelkR::prepare: trajectory computation failed -- aborting." << std::endl;
            MallocProxy::free_memory_default(K.m_data);
            MallocProxy::free_memory_default(G.m_data);
            return false;
        }
    }

    // Zero-filled first, so the curves stay zero when no self-gating signal is produced.
    curves.assign(static_cast<size_t>(n) * nCurves, 0.0f);
    if (plan.energy) {
        const long L0 = K.getLen(Data::DIM_X);
        for (int c = 0; c < nCurves; ++c)
            for (int j = 0; j < n; ++j) {
                // Spoke j of curve c starts at (c*n+j)*L0, which again assumes a single partition.
                // Its energy is the root of the summed squared magnitudes along the readout.
                const cfloat* spoke = K.m_data + (static_cast<long>(c) * n + j) * L0;
                float e = 0.0f;
                for (long x = 0; x < L0; ++x) e += std::norm(spoke[x]);
                curves[static_cast<size_t>(c) * n + j] = std::sqrt(e);
            }
    } else if (G.m_data) {
        kCenterParSGSExtractor extractor(K, cfg.Preprocessing.angles.get(), Teff);
        extractor.getSGS(G, 8.0f, 5.0f, 0.0f);
        float* v = SGSHelper::sgs2float(G, true);
        // The returned buffer is copied into curves and then released.
        if (v) curves.assign(v, v + static_cast<size_t>(n) * nCurves);
        MallocProxy::free_memory_default(v);
    }
    if (G.m_data) {
        // Written as a diagnostic whenever G was allocated, including on the energy path.
        DataIO::exportData(&G, diagnosticFile("bestSGS-AutoBolus.data").c_str(), true);
        MallocProxy::free_memory_default(G.m_data);
    }
    MallocProxy::free_memory_default(K.m_data);
    return true;
}

void TrelkR::doAutoBolusDetectionSGS()
{
    // Only runs on raw measurement input with a reader. The image count passed to bolusPlan is the
    // slice dimension.
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT || !m_rawReader) return;
    const int mode = m_config->Preprocessing.AutoBolusMode;
    const BolusPlan plan = bolusPlan(mode, rawDim(DIM_SLC));
    std::vector<float> curves;
    int n = 0, nCurves = 0, m = 0;
    float Teff = 0.0f;
    if (!bolusCurves(plan, curves, n, nCurves, m, Teff)) return;

    AutoBolusDetectionSGS<float> fit;
    // The fit reads curves through this pointer, so curves must stay alive until calculate
    // returns.
    fit.m_values = curves.data();
    fit.m_nSamples = n;
    fit.m_nChannels = nCurves;
    fit.m_found = false;
    if (!fit.calculate()) {
        std::cout << "Error: auto bolus detection failed" << std::endl;
        return;
    }
    // t1 and t2 are spoke indices. With t1 = 150, m = 600 and Teff = 60 s, the arrival time set
    // below is 15 s.
    const int t1 = fit.m_best.t1, t2 = fit.m_best.t2;
    std::cout << "Info: auto bolus detection, mode " << mode << ": " << t1 << " / " << t2 << std::endl;
    // The arrival time goes with the segments: both or neither.
    if (applyBolusSegments(t1, t2, m, Teff))
        m_bolusArrivalSec = static_cast<float>(static_cast<double>(t1) / m * Teff);
}

bool TrelkR::applyBolusSegments(int t1, int t2, int m, float Teff)
{
    TrelkConfig::intermediateConfig& pp = m_config->Preprocessing;
    std::vector<int>& first = pp.vFirstSpokeInSubinterval;
    std::vector<int>& perFrame = pp.vSpokesPerTimeStamp;
    if (perFrame.empty()) {
        std::cout << "Error: no spokes per frame configured (Preprocessing.NSegments); segment settings left "
                     "unchanged"
                  << std::endl;
        return false;
    }
    if (perFrame.size() != first.size()) {
        std::cout << "Error: mismatch in length of vFirstSpokeInSubinterval and vSpokesPerTimeStamp" << std::endl;
        // first is overwritten a few lines down, so the resize only settles its length.
        first.resize(3, 0);
    }
    if (perFrame.size() != 3) {
        std::cout << "Error: need to adjust number of subintervals" << std::endl;
        // Pads with the last entry or truncates to three, so {40} becomes {40, 40, 40}.
        perFrame.resize(3, perFrame.back());
        first.resize(3, 0);
    }
    const float sps = static_cast<float>(m) / Teff;
    // The venous start lies the configured number of seconds after arrival. At 600 spokes in 60 s
    // (10 per second), a 30 s offset and t1 = 150 give t3 = 450.
    const int t3 = t1 + static_cast<int>(std::round(sps * pp.venousPhaseOffsetSec));
    first = {0, t1, t3};
    std::cout << "spokesPerSec: " << sps << ", offset:" << pp.venousPhaseOffsetSec << "==> " << t3 << std::endl;
    // When t3 runs past the last spoke, t2 is used as the venous start instead. t3 equal to m is
    // still accepted.
    if (m < t3) {
        first[2] = t2;
        std::cout << "Warning: short scan -- using fallback method to determine venous phase! (==> " << t2
                  << std::endl;
    }
    // The frames are cut from the undersampled spokes: count the segment
    // starts in them.
    const int u = pp.RetrospectiveUndersampling;
    if (u > 1) {
        // Integer division, so factor 2 turns {0, 150, 450} into {0, 75, 225}.
        for (int& s : first) s /= u;
        std::cout << "Segment starts in undersampled spokes (factor " << u << "): " << first[0] << " " << first[1]
                  << " " << first[2] << std::endl;
    }

    const QString path = m_jobParams.tmpDir + QDir::separator() + QString::fromLatin1("autoBolus.txt");
    std::cout << "Writing to file " << path.toLocal8Bit().constData() << std::endl;
    // The file records t1 and t2 both as spoke indices and as seconds. A failed write only warns,
    // and the segments still count as applied.
    const float a = static_cast<float>(t1) / static_cast<float>(m) * Teff;
    const float b = static_cast<float>(t2) / static_cast<float>(m) * Teff;
    std::ostringstream f;
    f << t1 << " " << t2 << " " << a << " " << b;
    std::string reason;
    if (!AtomicFile::writeAll(QFile::encodeName(path).toStdString(), f.str(), &reason))
        std::cerr << "Warning: " << QFile::encodeName(path).constData() << " not written: " << reason << std::endl;
    return true;
}
