/*
 * Builds an intensity-correction image from a coil-sensitivity prescan, and writes self-gated bins
 * to disk. openPrescanReader opens the prescan and sets its full line and slice ranges.
 * readPrescanData orders the prescan channels as the selected surface coils followed by the
 * channels the measurement lacks, and reads them into image space. extractSurfaceCoils copies the
 * leading surface block out of that volume, and extractNormalizingField turns both blocks into one
 * root-of-ratio field that replaces the surface data. computePrescanNormalization resamples that
 * field into the normalisation image through linear maps from output pixel to prescan sample, and
 * saveVolumes writes each bin of a volume to its own file.
 */
#include "app/TrelkR.h"

#include "app/TrelkEnvironment.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"
#include "preprocessing/LinearMap.h"
#include "preprocessing/TransformCoordinates.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>

// Intensity correction from the coil-sensitivity prescan: the prescan records
// every line with the surface (receive) coils and with the body coil, whose
// sensitivity is nearly uniform. Their ratio, mapped from the prescan volume
// into the measurement's slices, replaces the normalisation image.

namespace {

typedef std::complex<float> cf;

// Lower sample of the interpolation cell along an axis of `len` samples and
// the position's fraction within it. Positions before the first cell or
// beyond the last keep the border cell and extrapolate linearly (fraction
// below 0 or above 1). An axis with one sample has no cell: both corners are
// that sample and its weight is 1.
inline void interpolationCell(float v, long len, long& lower, long& upper, float& frac)
{
    if (len < 2) {
        lower = upper = 0;
        frac = 0.0f;
        return;
    }
    // Example with len = 4 (last = 2): v = 1.3 gives cell 1..2 with fraction 0.3, v = 3.5 keeps
    // cell 2..3 with fraction 1.5, and v = -0.5 keeps cell 0..1 with fraction -0.5.
    const long last = len - 2;
    // Written as !(v > 0) so that a NaN position also falls to the first cell; its fraction then
    // stays NaN.
    if (!(v > 0.0f))
        lower = 0;
    else if (v >= float(last))
        lower = last;
    else
        lower = long(v);
    upper = lower + 1;
    frac = v - float(lower);
}

inline cf lerp(cf a, cf b, float f)
{
    return a + f * (b - a);
}

// Scaling map with a, b and c on the diagonal of the row-major 3x3 matrix (entries 0, 4 and 8);
// all other entries and the translation keep LinearMap's defaults.
LinearMap diagonalMap(float a, float b, float c)
{
    LinearMap m;
    m.matrix[0] = a;
    m.matrix[4] = b;
    m.matrix[8] = c;
    return m;
}

// True only when every matrix and translation entry is finite; a NaN or infinity here would spread
// into every interpolated position.
bool finiteMap(const LinearMap& m)
{
    for (float v : m.matrix)
        if (!std::isfinite(v))
            return false;
    for (float v : m.translation)
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

// Returns true only when prescan use is configured and the opened file has positive column, line
// and used-channel counts.
bool TrelkR::openPrescanReader()
{
    if (!m_config || !m_config->usePrescan)
        return false;
    // Dropped first, so any failure below leaves no reader from an earlier call.
    m_prescanReader.reset();
    boost::shared_ptr<MeasReader> reader = m_env->openPrescanFile(m_jobParams.prescanPath);
    // A file without a readable prescan measurement leaves its dimensions at 0.
    if (reader && reader->dims.value(DIM_COL, 0) > 0 && reader->dims.value(DIM_LIN, 0) > 0 &&
        reader->dims.value(DIM_CHA_USED, 0) > 0) {
        m_prescanReader = reader;
        m_config->prescanFirstLine = 0;
        // The whole prescan is selected: lines and slices from 0 to their count minus 1, so a
        // slice count of 0 gives a last slice of -1.
        m_config->prescanLastLine = reader->dims.value(DIM_LIN, 0) - 1;
        m_config->prescanFirstSlice = 0;
        m_config->prescanLastSlice = reader->dims.value(DIM_SLC, 0) - 1;
        return true;
    }
    // The warning appears only when a measurement reader is open.
    if (m_rawReader)
        std::cerr << "TrelkR::refreshDims(): Warning: prescan selected but not read!" << std::endl;
    return false;
}

// Needs both readers; fills m_measParams.prescanChannels and m_prescanData, which the extraction
// steps read.
bool TrelkR::readPrescanData()
{
    if (!m_prescanReader || !m_rawReader)
        return false;
    std::vector<unsigned short> const& rawIds = m_rawReader->channelIDs;
    std::vector<unsigned short> const& preIds = m_prescanReader->channelIDs;

    // Surface coils in the order of the selected channels, matched by ID; then
    // every prescan channel the measurement does not have (the body coil).
    std::vector<int> list;
    for (int iChannel : m_measParams.channels) {
        // A selected channel outside the measurement's ID table, or whose ID the prescan lacks,
        // ends the call before any prescan data is released.
        if (iChannel < 0 || size_t(iChannel) >= rawIds.size()) {
            std::cout << "iChannel=" << iChannel << " larger than channelIDs.size()=" << rawIds.size() << std::endl;
            return false;
        }
        unsigned short const id = rawIds[size_t(iChannel)];
        std::vector<unsigned short>::const_iterator it = std::find(preIds.begin(), preIds.end(), id);
        if (it == preIds.end()) {
            std::cout << "iChannelId=" << id << " not found" << std::endl;
            return false;
        }
        // Prescan index of each selected channel, so the first channels.size() read channels are
        // the surface coils in selection order; extractNormalizingField treats every later channel
        // as body coil.
        list.push_back(int(it - preIds.begin()));
    }
    for (size_t j = 0; j < preIds.size(); ++j)
        if (std::find(rawIds.begin(), rawIds.end(), preIds[j]) == rawIds.end())
            list.push_back(int(j));
    m_measParams.prescanChannels = list;

    // The prescan is Cartesian: read into image space, every line, readout
    // oversampling kept.
    ReaderConfig cfg;
    cfg.lineFromHeader = true;
    cfg.fftPar = true;
    cfg.fftLin = true;
    cfg.fftCol = true;
    cfg.parOversampled = true;
    cfg.parFromProtocol = true;
    cfg.partialFourierFilter = true;
    cfg.removeOversampling = false;
    cfg.undoReadoutShift = false;
    cfg.useChannelIdx = true;
    cfg.nLinOut = -1;
    cfg.nColOut = -1;
    // Released before the slice check, so a failing call leaves no stale prescan volume behind.
    TrelkR::releaseArray(m_prescanData);
    int const slices = m_prescanReader->dims.value(DIM_SLC, 0);
    if (slices < 1) {
        std::cerr << "TrelkR::readPrescanData: the prescan has no slices" << std::endl;
        return false;
    }
    m_prescanReader->readDataSlab(m_prescanData, 0, slices - 1, 0, list, cfg);
    // Success is judged only by whether the reader handed back a buffer.
    if (!m_prescanData.m_data) {
        std::cerr << "TrelkR::readPrescanData: the prescan could not be read" << std::endl;
        return false;
    }
    return true;
}

// Copies nSel channels, starting at P.m_cha, into a freshly allocated S with P's size per channel;
// a rejected range or failed allocation returns without copying.
void TrelkR::extractSurfaceCoils(Data& P, Data& S)
{
    long const nSel = long(m_measParams.channels.size());
    if (!P.m_data || nSel < 1)
        return;
    long const L0 = P.getLen(Data::DIM_X), L1 = P.getLen(Data::DIM_Y);
    long const L2 = P.getLen(Data::DIM_CHA), L3 = P.getLen(Data::DIM_PAR);
    long const first = P.m_cha;
    if (first < 0 || first + nSel > L2) {
        std::cerr << "TrelkR::extractSurfaceCoils: the prescan has " << L2 << " channels, " << nSel
                  << " surface channels from channel " << first << " asked for" << std::endl;
        return;
    }
    if (DataHelper::allocate(S, L0, L1, nSel, L3) == 0)
        return;
    // The channels of one partition lie next to each other, so the selected channels of partition
    // p form one run of nSel * L0 * L1 samples; for example 4 channels of 128 x 64 copy 32768
    // samples per partition.
    size_t const block = size_t(nSel) * size_t(L0) * size_t(L1);
    for (long p = 0; p < L3; ++p)
        std::copy(P.data(int(first), int(p)), P.data(int(first), int(p)) + block, S.data(0, int(p)));
}

// On success S is replaced by a one-channel field on P's grid; every failure returns before S is
// touched.
bool TrelkR::extractNormalizingField(Data& P, Data& S)
{
    if (!P.m_data || !S.m_data)
        return false;
    long const L0 = P.getLen(Data::DIM_X), L1 = P.getLen(Data::DIM_Y);
    long const nPre = P.getLen(Data::DIM_CHA), L3 = P.getLen(Data::DIM_PAR);
    long const nSurface = S.getLen(Data::DIM_CHA);
    long const nSel = long(m_measParams.channels.size());

    // Compared before anything is allocated, so this path holds no buffer.
    if (S.getLen(Data::DIM_PAR) != L3 || S.sliceSize() != P.sliceSize()) {
        std::cerr << "TrelkR::createMultiT: Error: data format of body and surface coils do not match!" << std::endl;
        return false;
    }
    if (nSel < 0 || nPre <= nSel) {
        std::cerr << "TrelkR::extractNormalizingField: Warning: the prescan has no body-coil channel (" << nPre
                  << " channels, " << nSel << " surface) - prescan normalisation skipped." << std::endl;
        return false;
    }

    Data A, B;
    if (DataHelper::allocate(A, L0, L1, 1, L3) == 0)
        return false;
    if (DataHelper::allocate(B, S.getLen(Data::DIM_X), S.getLen(Data::DIM_Y), 1, L3) == 0) {
        TrelkR::releaseArray(A);
        return false;
    }
    // Samples per channel and partition, equal for P and S by the check above.
    size_t const n = size_t(P.sliceSize());
    float mA = 0.0f, mB = 0.0f;
    bool finite = true;
    for (long p = 0; p < L3; ++p) {
        cf* a = A.data(0, int(p));
        cf* b = B.data(0, int(p));
        // Channels nSel to nPre - 1 are the body coil by the order readPrescanData builds; their
        // power is summed into A, and the surface coils' power into B.
        for (long c = nSel; c < nPre; ++c) {
            cf const* src = P.data(int(c), int(p));
            for (size_t i = 0; i < n; ++i)
                a[i] += std::norm(src[i]);
        }
        for (long c = 0; c < nSurface; ++c) {
            cf const* src = S.data(int(c), int(p));
            for (size_t i = 0; i < n; ++i)
                b[i] += std::norm(src[i]);
        }
        // Only real parts need checking: the sums of std::norm add nothing to the imaginary part.
        for (size_t i = 0; i < n; ++i) {
            finite = finite && std::isfinite(a[i].real()) && std::isfinite(b[i].real());
            mA = std::max(mA, a[i].real());
            mB = std::max(mB, b[i].real());
        }
    }
    // A silent body coil or silent surface coils give 0/0 somewhere.
    if (!finite || !(mA > 0.0f) || !(mB > 0.0f)) {
        std::cerr << "TrelkR::extractNormalizingField: Warning: "
                  << (!finite ? "the prescan holds values that are not finite"
                              : (!(mA > 0.0f) ? "the body coil received no signal" : "the surface coils received no signal"))
                  << " - prescan normalisation skipped." << std::endl;
        TrelkR::releaseArray(A);
        TrelkR::releaseArray(B);
        return false;
    }

    // g scales the field so that a point holding both maxima comes out near 1: with mA = 4 and mB
    // = 16, g = 2, and a = 4, b = 16 give 2 * sqrt(4 / (0.48 + 16)) ≈ 0.985.
    float const g = std::sqrt(mB / mA);
    // The floor, 3 % of the surface maximum, keeps the ratio finite where the surface coils are
    // silent: in the example b = 0 divides by 0.48, not by zero.
    cf const floor(0.03f * mB, 0.0f);
    for (long p = 0; p < L3; ++p) {
        cf* a = A.data(0, int(p));
        cf const* b = B.data(0, int(p));
        for (size_t i = 0; i < n; ++i)
            a[i] = g * std::sqrt(a[i] / (floor + b[i]));
    }

    // The surface data are released and S takes A's buffer, so S no longer holds coil data after
    // this point.
    TrelkR::releaseArray(B);
    TrelkR::releaseArray(S);
    S = A;
    S.setDescription("prescan normalising field");
    return true;
}

// Resamples the one-channel field S into partitions FirstPartition to LastPartition of N;
// sensitivities is not read. Every check comes before N is written, so a false result leaves N as
// it was.
bool TrelkR::computePrescanNormalization(Data* P, Data& S, Data& sensitivities, Data& N)
{
    (void)sensitivities;
    char const* skipped = " - prescan normalisation skipped.";
    if (!P || !P->m_data || !S.m_data || !N.m_data || !m_rawReader || !m_prescanReader || !m_config) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: prescan, field, normalisation image or readers "
                     "missing"
                  << skipped << std::endl;
        return false;
    }
    TrelkConfig const& cfg = *m_config;
    long const pL0 = P->getLen(Data::DIM_X), pL1 = P->getLen(Data::DIM_Y), pL3 = P->getLen(Data::DIM_PAR);
    long const sL0 = S.getLen(Data::DIM_X), sL1 = S.getLen(Data::DIM_Y), sL3 = S.getLen(Data::DIM_PAR);
    // S must already be the output of extractNormalizingField: one channel on the prescan's grid.
    if (sL0 != pL0 || sL1 != pL1 || sL3 != pL3 || S.getLen(Data::DIM_CHA) != 1) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: the field (" << sL0 << "x" << sL1 << "x"
                  << S.getLen(Data::DIM_CHA) << "x" << sL3 << ") is not one channel of the prescan's size" << skipped
                  << std::endl;
        return false;
    }

    // Partition count of the slab and the image matrix in readout samples.
    int Q = 0;
    // Interpolate3d picks the partition count: 0 takes the measured partitions, 1 the protocol's,
    // and any other value the slice count.
    if (cfg.Input.Interpolate3d == 0)
        Q = m_rawReader->dims.value(DIM_PAR_MEAS, 0);
    else if (cfg.Input.Interpolate3d == 1)
        Q = m_rawReader->dims.value(DIM_PAR_PROT, 0);
    else
        Q = m_rawReader->dims.value(DIM_SLC, 0);
    int const cols = m_rawReader->dims.value(DIM_COL, 0);
    // Pixel size relative to the readout field of view: the image matrix is
    // round(r * n) over n oversampled readout samples, twice oversampled.
    float const c = 2.0f * std::round(RadialGridding2D::getReconOSFactor() * float(cols)) / float(cols);

    long const w = N.getLen(Data::DIM_X);
    // A non-Cartesian image is square, so its row count is its width; any further rows of N are
    // not written.
    long const h = m_rawReader->isCartesian ? N.getLen(Data::DIM_Y) : N.getLen(Data::DIM_X);
    long const firstPlane = cfg.Input.FirstPartition, lastPlane = cfg.Input.LastPartition;
    // N must hold every requested partition in its own plane, have one channel, and have at least
    // h rows.
    if (Q < 1 || cols < 1 || h > N.getLen(Data::DIM_Y) || firstPlane < 0 || lastPlane < firstPlane ||
        lastPlane - firstPlane + 1 > N.getLen(Data::DIM_PAR) || N.getLen(Data::DIM_CHA) != 1) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: the normalisation image ("
                  << N.getLen(Data::DIM_X) << "x" << N.getLen(Data::DIM_Y) << "x" << N.getLen(Data::DIM_CHA) << "x"
                  << N.getLen(Data::DIM_PAR) << ") does not fit partitions " << firstPlane << " .. " << lastPlane
                  << " of a slab of " << Q << " partitions and " << cols << " readout samples" << skipped
                  << std::endl;
        return false;
    }

    // The device-to-patient rotation of the measurement; zero until known.
    TransformCoordinates::LROTMAT rot = TransformCoordinates::LROTMAT();
    if (!TransformCoordinates::calcMatrixDCSToPCS(rot, m_rawReader->patientPosition)) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: unknown patient position \""
                  << m_rawReader->patientPosition << "\"" << skipped << std::endl;
        return false;
    }

    // Output pixel (row, column, plane) to patient coordinates in mm.
    LinearMap A1 = diagonalMap(1.0f, 1.0f, 1.0f);
    A1.translation[0] = -float(h - 1) / 2.0f;
    A1.translation[1] = -float(w - 1) / 2.0f;
    A1.translation[2] = -float(Q - 1) / 2.0f;
    // Rows take the factor c only for non-Cartesian data; columns always take it, and planes never
    // do.
    float const rowMm = m_rawReader->fovPhase / float(h) * (m_rawReader->isCartesian ? 1.0f : c);
    LinearMap const A2 = diagonalMap(rowMm, m_rawReader->fovReadout / float(w) * c, m_rawReader->slabThickness / float(Q));
    // Flips the column axis.
    LinearMap const A3 = diagonalMap(1.0f, -1.0f, 1.0f);
    LinearMap A4;
    // A4 holds the measurement rotation transposed (entry i, j comes from rotation[3j + i]) and
    // moves the centre to the slice position; A5 then applies the patient-position rotation.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            A4.matrix[3 * i + j] = float(m_rawReader->rotation[3 * j + i]);
        A4.translation[i] = m_rawReader->dcmInfo.slicePosition[i];
    }
    LinearMap A5;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            A5.matrix[3 * i + j] = float(rot.m[i][j]);
    // Applied right to left: A1 first, A5 last.
    LinearMap const T = A5 * (A4 * (A3 * (A2 * A1)));

    // Prescan sample (row, column, plane) to patient coordinates; the readout
    // of the prescan keeps its twofold oversampling.
    LinearMap B1 = diagonalMap(1.0f, 1.0f, 1.0f);
    B1.translation[0] = -float(pL1 - 1) / 2.0f;
    B1.translation[1] = -float(pL0 - 1) / 2.0f;
    B1.translation[2] = -float(pL3 - 1) / 2.0f;
    MeasReader const& pre = *m_prescanReader;
    // The readout step is 2 * fovReadout / pL0 because the pL0 samples span twice the field of
    // view.
    LinearMap const B2 = diagonalMap(pre.fovPhase / float(pL1), 2.0f * pre.fovReadout / float(pL0),
                                     pre.slabThickness / float(pL3));
    // Permutation with the unset entries at LinearMap's default: output 0 takes input 2 (plane),
    // output 1 takes input 0 (row), and output 2 takes input 1 (column).
    LinearMap B3;
    B3.matrix[2] = 1.0f;
    B3.matrix[3] = 1.0f;
    B3.matrix[7] = 1.0f;
    LinearMap U = B3 * (B2 * B1);
    bool inverted = false;
    // U then maps patient coordinates back to fractional prescan indices; a zero field of view
    // makes B2 singular and stops the call here.
    U.invert(&inverted);
    if (!inverted) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: the prescan geometry cannot be inverted (fields "
                     "of view "
                  << pre.fovPhase << ", " << pre.fovReadout << ", " << pre.slabThickness << ")" << skipped
                  << std::endl;
        return false;
    }
    // M takes an output pixel (row, column, plane) straight to prescan (row, column, plane)
    // indices.
    LinearMap const M = U * T;
    std::cout << M;
    if (!finiteMap(M)) {
        std::cerr << "TrelkR::computePrescanNormalization: Warning: the measurement geometry is not finite" << skipped
                  << std::endl;
        return false;
    }

    // Trilinear interpolation of the field at M(i, j, k).
    cf const* field = S.m_data;
    size_t const rowStride = size_t(sL0), planeStride = size_t(sL0) * size_t(sL1);
    long const nL0 = N.getLen(Data::DIM_X);
    float const* m = M.matrix;
    // k is the absolute partition index, because T centres on all Q partitions; its output plane
    // is k - firstPlane.
    for (long k = firstPlane; k <= lastPlane; ++k) {
        cf* out = N.data(0, int(k - firstPlane));
        for (long i = 0; i < h; ++i)
            for (long j = 0; j < w; ++j) {
                float const fi = float(i), fj = float(j), fk = float(k);
                float const y = m[0] * fi + m[1] * fj + m[2] * fk + M.translation[0];
                float const x = m[3] * fi + m[4] * fj + m[5] * fk + M.translation[1];
                float const z = m[6] * fi + m[7] * fj + m[8] * fk + M.translation[2];
                long y0, y1, x0, x1, z0, z1;
                float fy, fx, fz;
                // y indexes prescan rows (sL1 long), x indexes columns (sL0) and z indexes planes
                // (sL3); points outside the prescan extrapolate from its border cells.
                interpolationCell(y, sL1, y0, y1, fy);
                interpolationCell(x, sL0, x0, x1, fx);
                interpolationCell(z, sL3, z0, z1, fz);
                // S has one channel, so plane z starts at z * sL0 * sL1.
                cf const* p0 = field + size_t(z0) * planeStride;
                cf const* p1 = field + size_t(z1) * planeStride;
                size_t const r0 = size_t(y0) * rowStride, r1 = size_t(y1) * rowStride;
                // (1 - f) a + f b written as a + f (b - a): the same weights,
                // and a field constant along an axis stays exact however far
                // a point is extrapolated along it.
                cf const a00 = lerp(p0[r0 + x0], p0[r0 + x1], fx), a01 = lerp(p0[r1 + x0], p0[r1 + x1], fx);
                cf const a10 = lerp(p1[r0 + x0], p1[r0 + x1], fx), a11 = lerp(p1[r1 + x0], p1[r1 + x1], fx);
                // Interpolated along columns, then rows, then planes; output rows are spaced by
                // N's full width nL0.
                out[size_t(i) * size_t(nL0) + size_t(j)] = lerp(lerp(a00, a01, fy), lerp(a10, a11, fy), fz);
            }
    }
    return true;
}

// Order matters: computePrescanNormalization expects the one-channel field in surface, so
// extraction comes first. Once extraction succeeds, surface no longer holds coil data, even if the
// resampling then fails.
bool TrelkR::applyPrescanNormalization(Data* prescan, Data& surface, Data& sensitivities, Data& normalization)
{
    if (!prescan || !prescan->m_data || !surface.m_data) {
        std::cerr << "TrelkR::applyPrescanNormalization: Warning: no prescan or surface-coil data - prescan "
                     "normalisation skipped."
                  << std::endl;
        return false;
    }
    if (!extractNormalizingField(*prescan, surface))
        return false;
    if (!computePrescanNormalization(prescan, surface, sensitivities, normalization))
        return false;
    std::cout << "TrelkR::applyPrescanNormalization: normalisation image replaced by the prescan field" << std::endl;
    return true;
}

void TrelkR::saveVolumes(Data& V)
{
    // Runs only with self-gating on; each channel of V is one bin.
    if (!m_config || m_config->Preprocessing.SelfGating == 0 || !V.m_data)
        return;
    // Without the preparation stage's directory the names would land in the
    // file system's root.
    if (m_jobParams.tmpDir.isEmpty()) {
        std::cerr << "TrelkR::saveVolumes: no temporary directory set - nothing saved" << std::endl;
        return;
    }
    std::cout << "Saving bins to " << QFile::encodeName(m_jobParams.tmpDir).constData() << std::endl;
    long const L0 = V.getLen(Data::DIM_X), L1 = V.getLen(Data::DIM_Y);
    long const bins = V.getLen(Data::DIM_CHA), L3 = V.getLen(Data::DIM_PAR);
    // One single-channel buffer is reused for every bin and released at the end.
    Data bin;
    if (DataHelper::allocate(bin, L0, L1, 1, L3) == 0)
        return;
    size_t const n = size_t(V.sliceSize());
    for (long b = 0; b < bins; ++b) {
        for (long p = 0; p < L3; ++p)
            std::copy(V.data(int(b), int(p)), V.data(int(b), int(p)) + n, bin.data(0, int(p)));
        // Bin numbers start at 1 and are zero-padded to two digits once there are ten or more
        // bins: 12 bins give T01.data to T12.data, and 9 bins give T1.data to T9.data.
        QString const name = QString::fromLatin1("T%1.data").arg(b + 1, bins < 10 ? 1 : 2, 10, QLatin1Char('0'));
        QString const path = m_jobParams.tmpDir + QDir::separator() + name;
        DataIO::exportData(&bin, QFile::encodeName(path).constData(), true);
    }
    TrelkR::releaseArray(bin);
}
