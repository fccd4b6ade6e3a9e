#include "preprocessing/CoilSenseIntACC.h"

#include "core/FourierWrapper.h"
#include "core/ImageProcessing.h"

#include "preprocessing/EigenSetup.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace
{
typedef std::complex<float> cf;
typedef Eigen::Matrix<cf, Eigen::Dynamic, Eigen::Dynamic> MatC;

// Index of the largest eigenvalue in the solver's ascending order; the first
// of equal maxima wins, and a NaN is never chosen after the first place.
template <typename Values>
int largest(const Values& ev)
{
    int best = 0;
    for (int i = 1; i < ev.size(); ++i)
        if (ev(i) > ev(best))
            best = i;
    return best;
}
} // namespace

CoilSenseACCIntACC::CoilSenseACCIntACC()
    : m_refCol(0), m_refLin(0), m_nChannels(0), m_patchCol(0), m_patchLin(0), m_in(nullptr), m_out(nullptr),
      m_ready(false), m_zeroEnergy(false)
{
    setPatchSizeColLin(0, 0);
}

CoilSenseACCIntACC::CoilSenseACCIntACC(SignalModel* model) : CoilSenseACCIntACC()
{
    m_signalModel = model;
}

CoilSenseACCIntACC::CoilSenseACCIntACC(SignalModel* model, std::vector<float> params) : CoilSenseACCIntACC()
{
    m_signalModel = model;
    m_params = params;
}

void CoilSenseACCIntACC::setRefColLin(int col, int lin)
{
    m_refCol = col;
    m_refLin = lin;
}

void CoilSenseACCIntACC::setPatchSizeColLin(int pc, int pl)
{
    // w(i, j) = exp(-2 (a_i + b_j)), a_i = (i/pc)^2 (1 when pc = 0), likewise b_j.
    m_patchCol = std::max(pc, 0);
    m_patchLin = std::max(pl, 0);
    m_kernel.assign(static_cast<size_t>(2 * m_patchCol + 1), std::vector<float>(static_cast<size_t>(2 * m_patchLin + 1)));
    for (int i = -m_patchCol; i <= m_patchCol; ++i)
        for (int j = -m_patchLin; j <= m_patchLin; ++j) {
            const float ri = m_patchCol == 0 ? 1.0f : static_cast<float>(i) / static_cast<float>(m_patchCol);
            const float rj = m_patchLin == 0 ? 1.0f : static_cast<float>(j) / static_cast<float>(m_patchLin);
            const float a = m_patchCol == 0 ? 1.0f : ri * ri;
            const float b = m_patchLin == 0 ? 1.0f : rj * rj;
            m_kernel[static_cast<size_t>(i + m_patchCol)][static_cast<size_t>(j + m_patchLin)] = std::exp(-2.0f * (a + b));
        }
}

void CoilSenseACCIntACC::init(Data* in, Data* out)
{
    m_in = in;
    m_out = out;
    initAlgorithm(true);
}

void CoilSenseACCIntACC::initAlgorithm(bool scale)
{
    m_ready = false;
    m_zeroEnergy = false;
    if (m_in == nullptr || m_out == nullptr || m_in->m_data == nullptr || m_out->m_data == nullptr) {
        std::cerr << "CoilSenseACCIntACC::initAlgorithm: input or output has no data" << std::endl;
        return;
    }
    const long L0 = m_out->getLen(Data::DIM_X);
    const long L1 = m_out->getLen(Data::DIM_Y);
    m_nChannels = static_cast<int>(m_in->getLen(Data::DIM_CHA));
    if (m_in->getLen(Data::DIM_X) != L0 || m_in->getLen(Data::DIM_Y) != L1 ||
        m_out->getLen(Data::DIM_CHA) != m_nChannels || L0 < 2 || L1 < 2) {
        std::cerr << "CoilSenseACCIntACC::initAlgorithm: input " << m_in->getLen(Data::DIM_X) << " x "
                  << m_in->getLen(Data::DIM_Y) << " x " << m_nChannels << " and output " << L0 << " x " << L1 << " x "
                  << m_out->getLen(Data::DIM_CHA) << " do not fit (at least 2 x 2, same shape)" << std::endl;
        return;
    }
    // The interpolation needs a grid of at least 2 x 2 nodes, and the block
    // must lie inside the k-space.
    const int col = static_cast<int>(std::min<long>(std::max(m_refCol, 2), L0));
    const int lin = static_cast<int>(std::min<long>(std::max(m_refLin, 2), L1));
    if (col != m_refCol || lin != m_refLin) {
        std::cout << "CoilSenseACCIntACC: reference block " << m_refCol << " x " << m_refLin << " clamped to " << col
                  << " x " << lin << std::endl;
        m_refCol = col;
        m_refLin = lin;
    }

    const size_t block = static_cast<size_t>(m_refCol) * static_cast<size_t>(m_refLin);
    m_lowRes.assign(block * static_cast<size_t>(m_nChannels), cf(0.0f, 0.0f));
    m_eigenMaps.assign(block * static_cast<size_t>(m_nChannels), cf(0.0f, 0.0f));

    // Central k-space block of every channel; E = sum of |value|^2.
    const long x0 = L0 / 2 - m_refCol / 2;
    const long y0 = L1 / 2 - m_refLin / 2;
    float energy = 0.0f;
    for (int c = 0; c < m_nChannels; ++c) {
        const cf* src = m_in->data(c, -1);
        cf* dst = m_lowRes.data() + static_cast<size_t>(c) * block;
        for (int col2 = 0; col2 < m_refCol; ++col2)
            for (int lin2 = 0; lin2 < m_refLin; ++lin2) {
                const cf v = src[(x0 + col2) + (y0 + lin2) * L0];
                dst[col2 + lin2 * m_refCol] = v;
                energy += std::norm(v);
            }
    }
    if (!(energy > 0.0f) || !std::isfinite(energy)) {
        // No signal (or no finite signal) to estimate from: the maps are zero.
        std::cerr << "CoilSenseACCIntACC::initAlgorithm: reference block has " << (energy == 0.0f ? "no" : "non-finite")
                  << " energy - sensitivities set to zero" << std::endl;
        m_zeroEnergy = true;
        m_ready = true;
        return;
    }
    if (scale) {
        // Euclidean norm of the block over all channels becomes 100.
        const float f = 100.0f / std::sqrt(energy);
        for (cf& v : m_lowRes)
            v *= f;
    }

    Data low(m_lowRes.data());
    low.create(Data::DIM_X, m_refCol, Data::DIM_Y, m_refLin, Data::DIM_CHA, m_nChannels, Data::DIM_PAR, 1);
    for (int c = 0; c < m_nChannels; ++c) {
        low.setCha(c);
        FourierWrapper::fft2(low, low, false, true);
    }
    m_ready = true;
}

void CoilSenseACCIntACC::calcLowResolutionACC()
{
    // For every low-resolution pixel: R = sum_{patch} w v v^H over the
    // in-grid neighbours (no wrap, no mirroring), v the channel vector of a
    // neighbour; the eigenvector of R's largest eigenvalue is the pixel's
    // sensitivity vector. Solver and matrices are allocated once.
    // The neighbours' weighted vectors sqrt(w) v are gathered as columns of
    // one n x k matrix, so the k rank-one updates run as one rank-k update.
    const int n = m_nChannels;
    const size_t block = static_cast<size_t>(m_refCol) * static_cast<size_t>(m_refLin);
    MatC R(n, n);
    MatC V(n, (2 * m_patchCol + 1) * (2 * m_patchLin + 1));
    Eigen::SelfAdjointEigenSolver<MatC> solver(n);
    for (int x = 0; x < m_refCol; ++x)
        for (int y = 0; y < m_refLin; ++y) {
            R.setZero();
            const int xa = std::max(x - m_patchCol, 0), xb = std::min(x + m_patchCol, m_refCol - 1);
            const int ya = std::max(y - m_patchLin, 0), yb = std::min(y + m_patchLin, m_refLin - 1);
            int k = 0;
            for (int xx = xa; xx <= xb; ++xx)
                for (int yy = ya; yy <= yb; ++yy, ++k) {
                    const size_t pix = static_cast<size_t>(xx) + static_cast<size_t>(yy) * m_refCol;
                    const float w = std::sqrt(
                        m_kernel[static_cast<size_t>(xx - x + m_patchCol)][static_cast<size_t>(yy - y + m_patchLin)]);
                    for (int c = 0; c < n; ++c)
                        V(c, k) = w * m_lowRes[pix + static_cast<size_t>(c) * block];
                }
            R.selfadjointView<Eigen::Upper>().rankUpdate(V.leftCols(k));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < i; ++j)
                    R(i, j) = std::conj(R(j, i));
            solver.compute(R, Eigen::ComputeEigenvectors);
            const int best = largest(solver.eigenvalues());
            const size_t pix = static_cast<size_t>(x) + static_cast<size_t>(y) * m_refCol;
            for (int c = 0; c < n; ++c)
                m_eigenMaps[pix + static_cast<size_t>(c) * block] = solver.eigenvectors()(c, best);
        }
    m_lowRes = m_eigenMaps;
}

void CoilSenseACCIntACC::bilinearInterpolation()
{
    // Node i of the low-resolution grid sits at full-resolution coordinate
    // i*sx. Every full-resolution pixel combines the four corner vectors c_k
    // of its cell as r = sum_k e_k s_k c_k, s_k = sqrt(a_k) of the bilinear
    // weights a_k, e the dominant unit eigenvector of B(k,m) =
    // conj(s_k) s_m <c_k, c_m>: the relative phases that maximise |r|, so
    // corner vectors with different global phases do not cancel.
    const int n = m_nChannels;
    const long L0 = m_in->getLen(Data::DIM_X);
    const long L1 = m_in->getLen(Data::DIM_Y);
    const size_t block = static_cast<size_t>(m_refCol) * static_cast<size_t>(m_refLin);
    const float sx = static_cast<float>(L0) / static_cast<float>(m_refCol);
    const float sy = static_cast<float>(L1) / static_cast<float>(m_refLin);

    const std::vector<long> X = nodePositions(L0, m_refCol);
    const std::vector<long> Y = nodePositions(L1, m_refLin);

    std::vector<cf*> outCha(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c)
        outCha[static_cast<size_t>(c)] = m_out->data(c, -1);

    MatC corners(n, 4);
    Eigen::Matrix4cf G, B;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4cf> solver;
    for (int cx = 0; cx < m_refCol; ++cx)
        for (int cy = 0; cy < m_refLin; ++cy) {
            const int bx = cx == m_refCol - 1 ? m_refCol - 2 : cx;
            const int by = cy == m_refLin - 1 ? m_refLin - 2 : cy;
            const int nodes[4][2] = {{bx, by}, {bx, by + 1}, {bx + 1, by}, {bx + 1, by + 1}};
            for (int k = 0; k < 4; ++k) {
                const size_t pix = static_cast<size_t>(nodes[k][0]) + static_cast<size_t>(nodes[k][1]) * m_refCol;
                for (int c = 0; c < n; ++c)
                    corners(c, k) = m_lowRes[pix + static_cast<size_t>(c) * block];
            }
            // Gram matrix once per cell: G(k, m) = sum_c conj(c_k) c_m.
            for (int k = 0; k < 4; ++k)
                for (int m = k; m < 4; ++m) {
                    G(k, m) = corners.col(k).dot(corners.col(m));
                    G(m, k) = std::conj(G(k, m));
                }
            for (long x = X[static_cast<size_t>(cx)]; x < X[static_cast<size_t>(cx) + 1]; ++x)
                for (long y = Y[static_cast<size_t>(cy)]; y < Y[static_cast<size_t>(cy) + 1]; ++y) {
                    // Beyond the last node fx, fy exceed 1 and extrapolate.
                    const float fx = (static_cast<float>(x) - static_cast<float>(bx) * sx) / sx;
                    const float fy = (static_cast<float>(y) - static_cast<float>(by) * sy) / sy;
                    const float a[4] = {(1.0f - fx) * (1.0f - fy), (1.0f - fx) * fy, fx * (1.0f - fy), fx * fy};
                    cf s[4];
                    for (int k = 0; k < 4; ++k)
                        s[k] = std::sqrt(cf(a[k], 0.0f));
                    for (int k = 0; k < 4; ++k)
                        for (int m = 0; m < 4; ++m)
                            B(k, m) = std::conj(s[k]) * s[m] * G(k, m);
                    solver.compute(B, Eigen::ComputeEigenvectors);
                    const int best = largest(solver.eigenvalues());
                    cf w[4];
                    for (int k = 0; k < 4; ++k)
                        w[k] = solver.eigenvectors()(k, best) * s[k];
                    const long idx = x + y * L0;
                    for (int c = 0; c < n; ++c)
                        outCha[static_cast<size_t>(c)][idx] =
                            w[0] * corners(c, 0) + w[1] * corners(c, 1) + w[2] * corners(c, 2) + w[3] * corners(c, 3);
                }
        }
}

std::vector<long> CoilSenseACCIntACC::nodePositions(long length, int nodes)
{
    // First full-resolution index of every cell: 0, trunc(i*s) + 1, ...,
    // length, with s = length / nodes in single precision.
    const float step = static_cast<float>(length) / static_cast<float>(nodes);
    std::vector<long> first(static_cast<size_t>(nodes) + 1);
    first[0] = 0;
    for (int i = 1; i < nodes; ++i)
        first[static_cast<size_t>(i)] = static_cast<long>(static_cast<float>(i) * step) + 1;
    first[static_cast<size_t>(nodes)] = length;
    return first;
}

void CoilSenseACCIntACC::choosePhasePerPixel()
{
    // S_c *= conj(s)/|s| with s = sum_c S_c: the channel sum becomes real and
    // positive. A pixel whose channel sum is zero has no phase reference and
    // gets a zero map.
    const long n = m_out->getLen(Data::DIM_CHA);
    const long size = m_out->sliceSize();
    std::vector<cf*> cha(static_cast<size_t>(n));
    for (long c = 0; c < n; ++c)
        cha[static_cast<size_t>(c)] = m_out->data(static_cast<int>(c), -1);
    for (long i = 0; i < size; ++i) {
        cf s(0.0f, 0.0f);
        for (long c = 0; c < n; ++c)
            s += cha[static_cast<size_t>(c)][i];
        const float mag = std::abs(s);
        const cf f = mag > 0.0f ? std::conj(s) / mag : cf(0.0f, 0.0f);
        for (long c = 0; c < n; ++c)
            cha[static_cast<size_t>(c)][i] *= f;
    }
    m_out->setCha(0);
}

void CoilSenseACCIntACC::normalizePerPixel(Data* d)
{
    // S_c *= 1/sqrt(q), q = sum_c |S_c|^2: unit Euclidean norm per pixel;
    // a zero channel vector stays zero.
    const long n = d->getLen(Data::DIM_CHA);
    const long size = d->sliceSize();
    std::vector<cf*> cha(static_cast<size_t>(n));
    for (long c = 0; c < n; ++c)
        cha[static_cast<size_t>(c)] = d->data(static_cast<int>(c), -1);
    for (long i = 0; i < size; ++i) {
        float q = 0.0f;
        for (long c = 0; c < n; ++c)
            q += std::norm(cha[static_cast<size_t>(c)][i]);
        const cf f = q > 0.0f ? cf(1.0f, 0.0f) / std::sqrt(cf(q, 0.0f)) : cf(0.0f, 0.0f);
        for (long c = 0; c < n; ++c)
            cha[static_cast<size_t>(c)][i] *= f;
    }
    d->setCha(0);
}

void CoilSenseACCIntACC::normalizePerPixel2()
{
    // Divides every channel of the current partition by the largest magnitude
    // over all channels inside the window columns m_patchCol .. L0 -
    // 2 m_patchCol and lines m_patchLin .. L1 - 2 m_patchLin.
    const long n = m_out->getLen(Data::DIM_CHA);
    const int x1 = static_cast<int>(m_out->getLen(Data::DIM_X) - 2 * m_patchCol);
    const int y1 = static_cast<int>(m_out->getLen(Data::DIM_Y) - 2 * m_patchLin);
    float maxMag = -1.0f;
    for (long c = 0; c < n; ++c) {
        m_out->setCha(c);
        float lo = 0.0f, hi = 0.0f;
        ImageProcessing::findWindowMinMax(m_out, &lo, &hi, CPLX_ABS, true, m_patchCol, x1, m_patchLin, y1);
        maxMag = std::max(maxMag, hi);
    }
    m_out->setCha(0);
    if (!(maxMag > 0.0f))
        return; // nothing to scale by
    const cf f(1.0f / maxMag, 0.0f);
    for (long c = 0; c < n; ++c) {
        cf* s = m_out->data(static_cast<int>(c), -1);
        for (long i = 0; i < m_out->sliceSize(); ++i)
            s[i] *= f;
    }
}

void CoilSenseACCIntACC::normalizePerPixel3()
{
    // S_c *= t^2 with t = sum_c |S_c|.
    const long n = m_out->getLen(Data::DIM_CHA);
    const long size = m_out->sliceSize();
    for (long i = 0; i < size; ++i) {
        float t = 0.0f;
        for (long c = 0; c < n; ++c)
            t += std::abs(m_out->data(static_cast<int>(c), -1)[i]);
        for (long c = 0; c < n; ++c)
            m_out->data(static_cast<int>(c), -1)[i] *= t * t;
    }
}

void CoilSenseACCIntACC::zeroOutput()
{
    const long n = m_out->getLen(Data::DIM_CHA);
    for (long c = 0; c < n; ++c)
        std::fill(m_out->data(static_cast<int>(c), -1), m_out->data(static_cast<int>(c), -1) + m_out->sliceSize(),
                  cf(0.0f, 0.0f));
    m_out->setCha(0);
}

bool CoilSenseACCIntACC::estimateProfile()
{
    if (!m_ready) {
        std::cerr << "CoilSenseACCIntACC::estimateProfile: not initialised - no sensitivities estimated" << std::endl;
        return false;
    }
    if (m_zeroEnergy) {
        zeroOutput();
        return true;
    }
    calcLowResolutionACC();
    bilinearInterpolation();
    choosePhasePerPixel();
    normalizePerPixel(m_out);
    // m_lowRes now holds the sensitivity vectors: a second estimate needs a
    // new init.
    m_ready = false;
    return true;
}
