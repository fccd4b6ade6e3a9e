// Respiratory gating of the preparation stage: reordering of all spokes by
// their respiratory position, and the per-frame selection of dynamic gating.

#include "app/NumberText.h"
#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "core/RegularFile.h"
#include "interchange/MeasReader.h"
#include "interchange/ReaderConfig.h"
#include "preprocessing/AutoBolusDetectionSGS.h"
#include "preprocessing/SGSBinning.h"
#include "preprocessing/SGSHelper.h"
#include "preprocessing/kCenterParSGSExtractor.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace {

typedef std::complex<float> cfloat;

// True when trunc(index[i]), i < n, hits every position 0 ... n-1 once.
bool isPermutation(const float* index, long n)
{
    // A null index never counts as a permutation, so callers refuse to reorder rather than read
    // through a null pointer.
    if (!index) return false;
    // One flag per target position; n is the spoke count, so each valid truncated value addresses
    // a flag.
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (long i = 0; i < n; ++i) {
        const float v = index[i];
        // The negated comparisons also reject NaN, which fails both tests; only values in [0, n)
        // pass.
        if (!(v >= 0.0f) || !(v < static_cast<float>(n))) return false;
        // Truncation maps, for example, 2.7 to position 2, the same position reorderByIdx moves
        // the spoke to.
        const long k = static_cast<long>(v);
        // Two spokes with the same target position would overwrite each other's data, so any
        // repeat fails the check.
        if (seen[k]) return false;
        seen[k] = 1;
    }
    return true;
}

// A one-channel view of channel c of a 1 x n x C x 1 signal.
Data channelView(Data& signal, int c)
{
    Data v(signal.data(c, 0));
    // Shaped as 1 x n x 1 x 1, with n taken from the Y length of the full signal, so callers can
    // treat channel c as a single real-valued curve.
    v.create(Data::DIM_X, 1, Data::DIM_Y, signal.getLen(Data::DIM_Y), Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    return v;
}

void writeReal(Data& view, const float* values, long n)
{
    // Stores each value as the real part and zero as the imaginary part, filling the first n
    // samples of the view.
    for (long i = 0; i < n; ++i) view.m_data[i] = cfloat(values[i], 0.0f);
}

}  // namespace

std::string TrelkR::diagnosticFile(const char* name) const
{
    // Places the diagnostic file beside the job file through besideJobFile, then encodes the path
    // for the local file system.
    QString const p = besideJobFile(m_jobParams.jobFilePath, QString::fromLatin1("multiT.job.txt"),
                                    QString::fromLatin1(name));
    return std::string(QFile::encodeName(p).constData());
}

// ---------------------------------------------------------------------------
// Gating values to target positions
// ---------------------------------------------------------------------------

std::vector<float> TrelkR::gatingIndex(float* values, int n, int mode, int spokesPerFrame)
{
    std::vector<float> index;
    if (!values || n < 1) return index;
    // Modes 1 to 3 bin with n bins for n values, so the returned codes already serve as one target
    // position per spoke.
    if (mode >= 1 && mode <= 3) {
        std::cout << "Uniform Binning" << std::endl;
        float* r = SGSBinning::getIntegerUniformBinning(values, n, n);
        if (r) index.assign(r, r + n);
        // The binning buffer is released whether or not it was copied; a null result leaves index
        // empty.
        MallocProxy::free_memory_default(r);
    } else if (mode == 4) {
        const int f = spokesPerFrame;
        std::cout << "Stable Binning with " << f << " spokes." << std::endl;
        // An empty index tells applyGating to skip reordering, so an unusable frame size never
        // fails the run.
        if (f < 1 || f > n) {
            std::cerr << "TrelkR::applyGating: " << f << " spokes per frame do not fit " << n
                      << " spokes; spokes left in acquisition order" << std::endl;
            return index;
        }
        float* codes = SGSBinning::getStableBinning(values, n, static_cast<float>(f), nullptr, nullptr, nullptr);
        if (!codes) return index;
        // Accepted spokes (code 0; getStableBinning gives exactly w of them,
        // w = f, or all n for f = 1) fill positions 0 ..., the others follow
        // from position f on (none remain when f = 1).
        index.resize(static_cast<size_t>(n));
        // Example with n = 6, f = 2 and codes 1,0,1,1,0,1: the index becomes 2,0,3,4,1,5. Should
        // more than f spokes be accepted, positions repeat, and reorderByIdx then refuses the
        // index.
        int accepted = 0, other = f;
        for (int i = 0; i < n; ++i)
            index[i] = static_cast<float>(codes[i] == 0.0f ? accepted++ : other++);
        MallocProxy::free_memory_default(codes);
    }
    return index;
}

bool TrelkR::readGatingFile(QString const& path, int expected, std::vector<float>& values)
{
    values.clear();
    // Read through the shared number reader, which takes only regular files:
    // opening a pipe would wait for a writer.
    QFileInfo const info(path);
    // A path that does not exist counts as regular here, so load() reports the failure in the
    // usual way instead of a misleading "not a regular file".
    bool const regular = !info.exists() || info.isFile();
    NumberText text;
    if (!regular || !text.load(path)) {
        std::cerr << "TrelkR::applyGating(): Failed to open file " << path.toLocal8Bit().constData()
                  << (regular ? "" : " (not a regular file)") << ", aborting!" << std::endl;
        return false;
    }
    double v = 0.0;
    // Reading stops at the expected count, when expected is non-negative, or at the first token
    // that is not a number, so extra or trailing text is ignored.
    while ((expected < 0 || static_cast<long>(values.size()) < expected) && text.nextDouble(v) == NumberText::NUMBER)
        values.push_back(static_cast<float>(v));
    std::cout << "Read " << values.size() << " samples from file!" << std::endl;
    // A count mismatch only warns; applyGating compares the count with the actual spokes and
    // leaves them unordered if it differs.
    if (static_cast<long>(values.size()) != expected)
        std::cerr << "Warning: TrelkR::applyGating(): Number of samples in gating file " << values.size()
                  << ") does not match expected value: " << expected << std::endl;
    return true;
}

// Returns an empty string when the path is usable; callers treat any non-empty text as the reason
// to refuse the file.
QString TrelkR::gatingFileProblem(QString const& path)
{
    // Never opened here: a pipe would wait for a writer, a device may act on
    // being opened. The reader itself takes regular files only.
    return QString::fromLatin1(RegularFile::reason(RegularFile::state(QFile::encodeName(path).toStdString())));
}

bool TrelkR::gatingFileReadable()
{
    // Called before any preparation, so a bad gating file stops the run before data is read.
    TrelkConfig const& cfg = *m_config;
    QString const& path = cfg.Preprocessing.CustomGatingFile;
    // Only the reordering of a raw file's spokes in mode 3 reads the file.
    if (cfg.Preprocessing.SelfGating != 3 || path.isEmpty() || m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT)
        return true;
    QString const problem = gatingFileProblem(path);
    if (problem.isEmpty())
        return true;
    // Reports the problem both on the console and through reportFailure, then tells the caller to
    // prepare nothing.
    refuseGatingFile("TrelkR::prepare", problem, "nothing prepared");
    return false;
}

void TrelkR::refuseGatingFile(char const* caller, QString const& problem, char const* consequence)
{
    QString const& path = m_config->Preprocessing.CustomGatingFile;
    std::cerr << caller << ": the custom gating file " << QFile::encodeName(path).constData()
              << " (Preprocessing.CustomGatingFile) " << problem.toLatin1().constData() << "; " << consequence
              << std::endl;
    // The failure text names the problem first and then the path, in the form "custom gating file
    // <problem>: <path>".
    reportFailure(QString::fromLatin1("custom gating file %1: %2").arg(problem, path));
}

bool TrelkR::reorderByIdx(Data& kspace, float* index, bool withAngles)
{
    const long L0 = kspace.getLen(Data::DIM_X), L1 = kspace.getLen(Data::DIM_Y);
    const long C = kspace.getLen(Data::DIM_CHA), P = kspace.getLen(Data::DIM_PAR);
    // Checked before the permutation test, so an empty k-space is refused without touching the
    // index.
    if (!kspace.m_data) return false;
    if (!isPermutation(index, L1)) {
        std::cerr << "TrelkR::reorderByIdx: the target positions are not a permutation of the " << L1
                  << " spokes; nothing reordered" << std::endl;
        return false;
    }
    float* newAngles = nullptr;
    if (withAngles) {
        // Angles are reordered together with the data; without them the trajectory would no longer
        // match the spokes, so nothing is moved.
        if (!m_config->Preprocessing.angles) {
            std::cerr << "TrelkR::reorderByIdx: no spoke angles to reorder; nothing reordered" << std::endl;
            return false;
        }
        newAngles = static_cast<float*>(MallocProxy::allocate_memory_default(sizeof(float) * L1));
    }
    // One slice holds all L0 samples of all L1 spokes for a single channel and partition, the unit
    // that is permuted.
    const size_t sliceBytes = sizeof(cfloat) * static_cast<size_t>(L0 * L1);
    cfloat* buffer = static_cast<cfloat*>(MallocProxy::allocate_memory_default(sliceBytes));
    if (!buffer || (withAngles && !newAngles)) {
        std::cerr << "TrelkR::reorderByIdx: no memory; nothing reordered" << std::endl;
        MallocProxy::free_memory_default(buffer);
        MallocProxy::free_memory_default(newAngles);
        return false;
    }
    // X varies fastest, then spokes, channels and partitions, giving slice offset (p*C + c)*L0*L1.
    for (long p = 0; p < P; ++p) {
        for (long c = 0; c < C; ++c) {
            cfloat* slice = kspace.m_data + (p * C + c) * L0 * L1;
            // The slice is first copied aside, so writing spoke i to its target never overwrites a
            // source spoke that is still to be moved.
            std::memcpy(buffer, slice, sliceBytes);
            for (long i = 0; i < L1; ++i)
                std::memcpy(slice + static_cast<long>(index[i]) * L0, buffer + i * L0, sizeof(cfloat) * L0);
        }
    }
    MallocProxy::free_memory_default(buffer);
    if (withAngles) {
        const float* old = m_config->Preprocessing.angles.get();
        // Angle i moves to the same position as spoke i, so angle and data stay paired after the
        // reorder.
        for (long i = 0; i < L1; ++i) newAngles[static_cast<long>(index[i])] = old[i];
        // The new array is handed to the configuration with FREEfunction as its deleter and
        // replaces the old angles.
        m_config->Preprocessing.angles.reset(newAngles, FREEfunction);
        // Marking the trajectory as custom makes the reordered angle list govern the trajectory
        // instead of a computed pattern.
        m_config->Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_CUSTOM;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Gating by spoke reordering
// ---------------------------------------------------------------------------

bool TrelkR::applyGating(Data& kspace)
{
    TrelkConfig& cfg = *m_config;
    const int mode = cfg.Preprocessing.SelfGating;
    // Mode 0 means no gating; modes 5 to 10 gate per frame in applyDynGating, so nothing is
    // reordered here.
    if (mode == 0 || (mode >= 5 && mode <= 10)) return true;
    if (mode < 0 || mode > 10) {
        std::cerr << "Warning: TrelkR::applyGating: Preprocessing.SelfGating " << mode
                  << " is not a gating mode (0 ... 10); spokes left in acquisition order" << std::endl;
        return true;
    }
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT) {
        std::cout << "Warning: applyGating: data source isn't meas.dat? -- selfgating not supported!" << std::endl;
        return true;
    }
    // Every early exit returns true: only an unreadable custom gating file makes this step fail
    // the run.
    if (!m_rawReader || !kspace.m_data) return true;
    const int L1 = static_cast<int>(kspace.getLen(Data::DIM_Y));
    const int E = cfg.Input.MaxSpokes;

    std::vector<float> values;
    if (mode == 3 && !cfg.Preprocessing.CustomGatingFile.isEmpty()) {
        // Checked before any work, but it may have gone since (moved,
        // deleted): the run must not pass for a gated one.
        if (!readGatingFile(cfg.Preprocessing.CustomGatingFile, E, values)) {
            // The cause is looked up again for the message; if the path itself looks fine, the
            // generic "cannot be read" is reported.
            QString problem = gatingFileProblem(cfg.Preprocessing.CustomGatingFile);
            if (problem.isEmpty()) problem = QString::fromLatin1("cannot be read");
            refuseGatingFile("TrelkR::applyGating", problem, "no job file");
            return false;
        }
        if (static_cast<long>(values.size()) != L1) {
            std::cerr << "TrelkR::applyGating(): the gating file holds " << values.size() << " values for " << L1
                      << " spokes; spokes left in acquisition order" << std::endl;
            return true;
        }
    } else if (!selfGatingValues(L1, values)) {
        return true;
    }

    std::cout << "Gating Mode: " << mode << std::endl;
    // Only the first entry of vSpokesPerTimeStamp is used as the frame size for mode 4; with none
    // set, 0 makes gatingIndex skip mode 4.
    const int spokesPerFrame =
        cfg.Preprocessing.vSpokesPerTimeStamp.empty() ? 0 : cfg.Preprocessing.vSpokesPerTimeStamp[0];
    std::vector<float> index = gatingIndex(values.data(), L1, mode, spokesPerFrame);
    if (index.empty()) return true;
    // The outcome is marked as gated only when the spokes were actually reordered.
    if (reorderByIdx(kspace, index.data(), true)) m_gatingOutcome = GATING_DONE;
    return true;
}

bool TrelkR::centreGatingSignal(bool reorderStep, int spokes, char const* step, char const* fallback, Data& S,
                                float& sps)
{
    TrelkConfig& cfg = *m_config;
    ReaderConfig rc;
    if (!reorderStep)
        rc.lineFromHeader =
            m_rawReader->ascMap.value(QString::fromLatin1("sProtConsistencyInfo.tMeasuredBaselineString"))
                .contains(QString::fromLatin1("VE11C"));
    // The centre partition is read with MaxSpokes lines and 32 columns per line.
    rc.nLinOut = cfg.Input.MaxSpokes;
    rc.nColOut = 32;
    const float Tp = static_cast<float>(m_rawReader->ascMap.value(QString::fromLatin1("lScanTimeSec")).toDouble());
    const int Lall = rawDim(DIM_LIN_ALL);
    std::cout << step << "(): reading center partition" << std::endl;
    Data K;
    const int centre = m_rawReader->getKspaceCenterPar();
    const int m = m_rawReader->readDataSlab(K, centre, centre, 0, m_measParams.channels, rc);
    const int n = static_cast<int>(K.getLen(Data::DIM_Y));
    // The curve must give one value to every spoke present.
    if (m <= 0 || !K.m_data || n != m || n != spokes) {
        std::cerr << "Warning: TrelkR::" << step << ": the centre partition gave " << m << " lines for " << spokes
                  << " spokes; " << fallback << std::endl;
        MallocProxy::free_memory_default(K.m_data);
        return false;
    }
    // Only the reordering step rescales the first spokes; the dynamic step uses the raw centre
    // partition.
    if (reorderStep) rescaleFirstSpokes(K, 5, std::min(m - 5, 25), 0.75f);
    // Example: 1000 lines read out of 2000 in a 300 s scan give an effective scan time of 150 s.
    const float Teff = static_cast<float>(m) / static_cast<float>(Lall) * Tp;
    std::cout << "Effective Scantime: " << m << " lines / " << Teff << " s" << std::endl;
    if (!(Teff > 0.0f) || !std::isfinite(Teff) || !cfg.Preprocessing.angles) {
        std::cerr << "Warning: TrelkR::" << step << ": no scan time (lScanTimeSec " << Tp << ", " << Lall
                  << " lines) or no spoke angles; " << fallback << std::endl;
        MallocProxy::free_memory_default(K.m_data);
        return false;
    }
    {
        kCenterParSGSExtractor extractor(K, cfg.Preprocessing.angles.get(), Teff);
        extractor.getSGS(S, 8.0f, 0.5f, 50.0f);
    }
    MallocProxy::free_memory_default(K.m_data);
    if (!S.m_data) {
        std::cerr << "Warning: TrelkR::" << step << ": no memory for the self-gating signal; " << fallback << std::endl;
        return false;
    }
    // Spokes per second from the full scan; 2000 lines in 300 s give about 6.67.
    sps = static_cast<float>(Lall) / Tp;
    return true;
}

bool TrelkR::selfGatingValues(int spokes, std::vector<float>& values)
{
    Data S;
    float sps = 0.0f;
    if (!centreGatingSignal(true, spokes, "applyGating", "spokes left in acquisition order", S, sps)) return false;
    const int n = spokes;
    int best = 0;
    // The channel is chosen from its frequency peak over the curve's duration, n divided by spokes
    // per second.
    SGSHelper::selectBestSGS_ftPeak(S, &best, static_cast<float>(n) / sps, false);
    Data view = channelView(S, best);
    float* v = SGSHelper::sgs2float(view, false);
    if (!v) {
        MallocProxy::free_memory_default(S.m_data);
        return false;
    }
    // Orientation is fixed before the values are used, so the binning does not depend on the sign
    // of the chosen channel.
    SGSBinning::fixSgsOrder(v, n, 0.4f);
    // The corrected curve is written back into the view so that the exported file shows the values
    // actually used for gating.
    writeReal(view, v, n);
    DataIO::exportData(&view, diagnosticFile("bestSGS.data").c_str(), true);
    values.assign(v, v + n);
    MallocProxy::free_memory_default(v);
    MallocProxy::free_memory_default(S.m_data);
    return true;
}

// ---------------------------------------------------------------------------
// Dynamic gating per frame
// ---------------------------------------------------------------------------

void TrelkR::prepareDynCurve(float* curve, int n, float sps, int mode, Data& view)
{
    // Contrast uptake: subtract the fitted baseline-ramp-plateau model.
    AutoBolusDetectionSGS<float> fit;
    // The fit reads the curve in place as one channel of n samples, and the model is subtracted
    // from that same buffer.
    fit.m_values = curve;
    fit.m_nSamples = n;
    fit.m_nChannels = 1;
    fit.m_found = false;
    if (fit.calculate()) {
        const AutoBolusDetectionSGS<float>::BolusModelParameters& p = fit.m_best;
        for (int i = 0; i < n; ++i) {
            // Flat level up to t1, flat level from t2 on, and a straight ramp in between.
            const double model = i <= p.t1 ? p.levelBefore : (i >= p.t2 ? p.levelAfter : p.slope * i + p.intercept);
            curve[i] = static_cast<float>(curve[i] - model);
        }
    }
    // Orientation by 30-second chunks after the first 2 seconds.
    SGSBinning::fixSgsOrder_multi_skew(curve, n, static_cast<int>(2.0f * sps), static_cast<int>(30.0f * sps));
    writeReal(view, curve, n);
    if (mode == 7 || mode == 8 || mode == 10) {
        SGSHelper::doRespCycleNormalization(view);
        // The normalisation works on the view, so the curve is read back from it to keep both the
        // same.
        for (int i = 0; i < n; ++i) curve[i] = view.m_data[i].real();
    }
}

void TrelkR::selectDynGating(float* curve, int n, int mode, float tolerance, float target,
                             std::vector<int> const& frameStart, std::vector<int>& spokesPerFrame,
                             std::vector<float*> const& frameAngles, std::vector<float>& index, Data* gating)
{
    // Spokes in no frame keep their own position.
    index.resize(static_cast<size_t>(n));
    // Starting from the identity, so spokes outside every frame stay in place during the later
    // reorder.
    for (int i = 0; i < n; ++i) index[i] = static_cast<float>(i);
    cfloat* G = gating && gating->m_data ? gating->m_data : nullptr;
    std::vector<int> dropped;
    for (size_t J = 0; J < spokesPerFrame.size(); ++J) {
        // Frame J covers spokes s to s+c-1; applyDynGating has checked that frames lie inside the
        // spokes and do not overlap.
        const int s = frameStart[J], c = spokesPerFrame[J];
        float* codes = nullptr;
        if (c > 0) {
            // Modes 5 and 7 take the first constant bin, 6 and 8 the stable bin, and 9 and 10 the
            // stable bin nearest the target.
            if (mode == 5 || mode == 7) codes = SGSBinning::getFirstConstantBin(curve + s, c, tolerance);
            else if (mode == 6 || mode == 8)
                codes = SGSBinning::getStableBinning(curve + s, c, tolerance, nullptr, nullptr, nullptr);
            else codes = SGSBinning::getNearestStableBinning(curve + s, c, tolerance, target);
        }
        float* angles = J < frameAngles.size() ? frameAngles[J] : nullptr;
        int kept = 0;
        dropped.clear();
        // If no codes were produced, either because the frame is empty or because binning failed,
        // no spoke is kept and the frame's count becomes 0.
        for (int k = 0; k < c && codes; ++k) {
            if (codes[k] == 0.0f) {
                // Accepted angles are moved to the front of the frame's list in place; kept never
                // exceeds k, so no unread angle is overwritten.
                if (angles) angles[kept] = angles[k];
                index[s + k] = static_cast<float>(s + kept);
                ++kept;
            } else {
                dropped.push_back(k);
            }
            // The gating output holds the curve value as the real part and the acceptance code as
            // the imaginary part.
            if (G) G[s + k] = cfloat(curve[s + k], codes[k]);
        }
        // The dropped spokes follow the kept ones inside their frame.
        for (size_t d = 0; d < dropped.size(); ++d) index[s + dropped[d]] = static_cast<float>(s + kept + d);
        std::cout << "Reduced t=" << J << " to " << kept << " spokes" << std::endl;
        // The frame's count now holds only the accepted spokes, which lie at the front of the
        // frame after the reorder.
        spokesPerFrame[J] = kept;
        MallocProxy::free_memory_default(codes);
    }
}

void TrelkR::applyDynGating(Data& kspace, std::vector<int> frameStart)
{
    TrelkConfig& cfg = *m_config;
    const int mode = cfg.Preprocessing.SelfGating;
    if (mode < 5 || mode > 10) return;
    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT) {
        std::cout << "Warning: applyDynGating: data source isn't meas.dat? -- selfgating not supported!" << std::endl;
        return;
    }
    if (!m_rawReader || !kspace.m_data) return;
    const long L1 = kspace.getLen(Data::DIM_Y);

    // The breathing curve counts the acquired spokes: after undersampling it
    // would no longer match the spokes of the frames.
    if (cfg.Preprocessing.RetrospectiveUndersampling > 1) {
        std::cerr << "Warning: TrelkR::applyDynGating: dynamic gating cannot follow retrospective undersampling "
                     "(Preprocessing.RetrospectiveUndersampling "
                  << cfg.Preprocessing.RetrospectiveUndersampling << "); running without dynamic gating" << std::endl;
        return;
    }
    // The counts are updated in place by selectDynGating, so later stages see only the accepted
    // spokes of each frame.
    std::vector<int>& counts = m_jobParams.spokesPerFrame;
    const size_t F = counts.size();
    if (frameStart.size() < F) {
        std::cerr << "Warning: TrelkR::applyDynGating: " << frameStart.size() << " frame starts for " << F
                  << " frames; running without dynamic gating" << std::endl;
        return;
    }
    // Every frame inside the spokes, no two frames sharing a spoke (one
    // frame's compaction would move the other's spokes and angles).
    std::vector<std::pair<long, long>> spans;
    for (size_t J = 0; J < F; ++J) {
        if (frameStart[J] < 0 || counts[J] < 0 || static_cast<long>(frameStart[J]) + counts[J] > L1) {
            std::cerr << "Warning: TrelkR::applyDynGating: frame " << J << " lies outside the " << L1
                      << " spokes; running without dynamic gating" << std::endl;
            return;
        }
        if (counts[J] > 0) spans.push_back(std::make_pair(static_cast<long>(frameStart[J]), static_cast<long>(counts[J])));
    }
    // After sorting by start, overlap shows as a start lying before the end of the previous frame.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].first + spans[i - 1].second) {
            std::cerr << "Warning: TrelkR::applyDynGating: frames overlap (sliding-window step below the frame's "
                         "spokes); running without dynamic gating"
                      << std::endl;
            return;
        }

    Data S;
    float sps = 0.0f;
    if (!centreGatingSignal(false, static_cast<int>(L1), "applyDynGating", "running without dynamic gating", S, sps))
        return;
    const int n = static_cast<int>(L1);
    // The signal of all channels is exported before a channel is chosen, for inspection.
    DataIO::exportData(&S, diagnosticFile("bestSGS-all.data").c_str(), true);

    int best = 0;
    SGSHelper::selectBestSGS_ftPeak(S, &best, static_cast<float>(n) / sps, false);
    Data view = channelView(S, best);
    DataIO::exportData(&view, diagnosticFile("bestSGS-raw.data").c_str(), true);
    float* A = SGSHelper::sgs2float(view, false);
    if (!A) {
        MallocProxy::free_memory_default(S.m_data);
        return;
    }
    prepareDynCurve(A, n, sps, mode, view);
    DataIO::exportData(&view, diagnosticFile("bestDynSGS.data").c_str(), true);
    MallocProxy::free_memory_default(S.m_data);

    const float tolerance = cfg.Preprocessing.GatingTolerance;
    std::cout << "Gating Mode / acceptance: " << mode << " / " << tolerance << std::endl;
    float mean = 0.0f;
    if (mode == 9 || mode == 10) {
        float lo = 0.0f, hi = 0.0f;
        // The stable binning is run here only for its mean, which serves as the target for modes 9
        // and 10; its codes are freed at once.
        MallocProxy::free_memory_default(SGSBinning::getStableBinning(A, n, tolerance, &lo, &hi, &mean));
    }
    Data G;
    // One complex sample per spoke, filled by selectDynGating with curve value and acceptance
    // code.
    DataHelper::allocate(G, 1, n, 1, 1);
    std::vector<float> index;
    selectDynGating(A, n, mode, tolerance, mean, frameStart, counts, m_jobParams.frameAngles, index, &G);
    // Angles are not reordered here, since selectDynGating already compacted each frame's angles
    // in step with the spokes.
    if (reorderByIdx(kspace, index.data(), false)) m_gatingOutcome = GATING_DONE;
    MallocProxy::free_memory_default(A);
    if (G.m_data) {
        DataIO::exportData(&G, diagnosticFile("gating.data").c_str(), true);
        MallocProxy::free_memory_default(G.m_data);
    }
}
