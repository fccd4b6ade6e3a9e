/*
 * Compresses many receive channels into fewer virtual ones by a per-partition singular value
 * decomposition of calibration data. The constructor runs computeSVD, which keeps the singular
 * values and right singular vectors of every partition. compress then takes the k leading vectors
 * of partition 0, rotates each later partition's vectors to match its predecessor, and multiplies
 * each input partition by its weight matrix into a newly allocated output. The quality overload
 * picks k from the singular values first. compress refuses data whose partition or channel count
 * differs from the calibration's.
 */
#include "preprocessing/ChannelCompression.h"

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include "preprocessing/EigenSetup.h"
#include <Eigen/SVD>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

namespace
{
typedef Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic> MatC;
typedef Eigen::Map<const MatC> ConstMapC;
typedef Eigen::Map<MatC> MapC;

// Bytes one thread holds while decomposing an N x nCha partition: its scaled
// copy of the partition plus the nCha x nCha work.
double svdBytesPerThread(long N, long nCha)
{
    // Eight bytes per complex float for the copy, an allowance of eight nCha x nCha matrices, and
    // 64 KiB of slack; e.g. N = 1000, nCha = 32 gives 256000 + 65536 + 65536 = 387072 bytes.
    return 8.0 * static_cast<double>(N) * nCha + 8.0 * 8.0 * nCha * nCha + 65536.0;
}
} // namespace

ChannelCompression::ChannelCompression(Data& calibration)
    : m_rightSingularVectors(nullptr), m_singularValues(nullptr), m_iPars(-1), m_nChannels(0)
{
    _MKL_Complex8* left = nullptr;
    // m_nChannels stays 0 when the decomposition fails, so later compress calls are refused.
    if (computeSVD(calibration, left, m_singularValues, m_rightSingularVectors, m_iPars))
        m_nChannels = static_cast<int>(calibration.getLen(Data::DIM_CHA));
    // Only the singular values and right singular vectors are kept; the left output is released
    // here.
    MallocProxy::free_memory_default(left);
}

ChannelCompression::~ChannelCompression()
{
    MallocProxy::free_memory_default(m_singularValues);
    MallocProxy::free_memory_default(m_rightSingularVectors);
}

bool ChannelCompression::computeSVD(Data& data, _MKL_Complex8*& left, float*& S, _MKL_Complex8*& V, int& nPar,
                                    int maxThreads)
{
    // Outputs are cleared first so every failure path leaves null buffers and nPar = -1.
    left = nullptr;
    S = nullptr;
    V = nullptr;
    nPar = -1;
    const long parts = data.getLen(Data::DIM_PAR);
    const long N = data.getLen(Data::DIM_X) * data.getLen(Data::DIM_Y);
    const long nCha = data.getLen(Data::DIM_CHA);
    std::cout << "ChannelCompression::computeSVD 1/3" << std::endl;
    if (data.m_data == nullptr) {
        std::cerr << "ChannelCompression::computeSVD: no calibration data" << std::endl;
        return false;
    }

    // S holds nCha values per partition and V one column-major nCha x nCha matrix per partition,
    // partition after partition.
    S = static_cast<float*>(MallocProxy::allocate_memory_default(static_cast<size_t>(nCha * parts) * sizeof(float)));
    V = static_cast<_MKL_Complex8*>(
        MallocProxy::allocate_memory_default(static_cast<size_t>(nCha * nCha * parts) * sizeof(_MKL_Complex8)));
    if (S == nullptr || V == nullptr) {
        std::cerr << "ERROR: ChannelCompression::computeSVD: Out of memory!" << std::endl;
        MallocProxy::free_memory_default(S);
        MallocProxy::free_memory_default(V);
        S = nullptr;
        V = nullptr;
        return false;
    }
    std::cout << "ChannelCompression::computeSVD 2/3" << std::endl;

    // The SVDs run one partition per thread; Eigen itself stays serial so the
    // region does not nest threads (process-wide setting).
    Eigen::setNbThreads(1);
    // Default team: half the processors, at most 16; e.g. with one processor this is 0 and the
    // OpenMP maximum is used instead.
    int team = maxThreads > 0 ? maxThreads : std::min(omp_get_num_procs() / 2, 16);
    if (team <= 0)
        team = omp_get_max_threads();
    if (maxThreads <= 0) {
        // Each thread holds a copy of one partition inside the decomposition.
        const double availBytes = MallocProxy::getAvailMem() * 1024.0;
        // Free memory, scaled by 1024 to match the byte estimate, is budgeted at 80 percent; a
        // budget below one copy still leaves one thread.
        const double byMemory = 0.8 * availBytes / svdBytesPerThread(N, nCha);
        if (byMemory < team)
            team = byMemory >= 1.0 ? static_cast<int>(byMemory) : 1;
    }
    // At least one thread and never more than there are partitions.
    team = static_cast<int>(std::max(1L, std::min(static_cast<long>(team), parts)));

    // Per-partition status: 0 done, 1 out of memory, 2 non-finite data; each thread writes only
    // the indices of its own block.
    std::vector<char> failed(static_cast<size_t>(parts), 0);
    const std::complex<float>* base = data.m_data;
    // Contiguous blocks of ceil(parts / team) partitions; e.g. 5 partitions and 4 threads give
    // chunk 2, so thread 3 starts at 6 and stays idle.
    const long chunk = (parts + team - 1) / team;

#pragma omp parallel num_threads(team)
    {
        const long t = omp_get_thread_num();
        const long first = t * chunk;
        const long last = std::min(parts, (t + 1) * chunk);
        if (first < last) {
            try {
                // One scaled copy of a partition per thread, reused for all its
                // partitions. A/s = Q R P^T is factorised in place (column-
                // pivoting Householder QR, the preconditioner of the Jacobi
                // SVD), then R = U_R S_R V_R^H; so A = (Q U_R) (s S_R) (P V_R)^H
                // and only S and V = P V_R are formed, U never.
                const bool tall = N >= nCha;
                MatC work(N, nCha);
                MatC R(nCha, nCha);
                Eigen::JacobiSVD<MatC, Eigen::ColPivHouseholderQRPreconditioner> svd(nCha, nCha, Eigen::ComputeFullV);
                Eigen::JacobiSVD<MatC, Eigen::ColPivHouseholderQRPreconditioner> wide;
                for (long p = first; p < last; ++p) {
                    ConstMapC A(base + p * N * nCha, N, nCha);
                    // The largest magnitude, with NaN propagated so a NaN anywhere makes the scale
                    // non-finite and marks the partition.
                    float scale = A.cwiseAbs().template maxCoeff<Eigen::PropagateNaN>();
                    if (!std::isfinite(scale)) {
                        failed[static_cast<size_t>(p)] = 2;
                        continue;
                    }
                    // An all-zero partition is divided by 1 and yields zero singular values.
                    if (scale == 0.0f)
                        scale = 1.0f;
                    work.noalias() = A / scale;
                    float* Sp = S + p * nCha;
                    std::complex<float>* Vp = reinterpret_cast<std::complex<float>*>(V) + p * nCha * nCha;
                    MapC Vmap(Vp, nCha, nCha);
                    const Eigen::VectorXf* sv;
                    if (tall) {
                        Eigen::ColPivHouseholderQR<Eigen::Ref<MatC> > qr(work);
                        // R is the upper triangle of the leading nCha rows; the entries below the
                        // diagonal hold Householder vectors.
                        R = qr.matrixQR().topRows(nCha).template triangularView<Eigen::Upper>();
                        svd.compute(R, Eigen::ComputeFullV);
                        // Undo the column pivoting: V = P V_R.
                        Vmap.noalias() = qr.colsPermutation() * svd.matrixV();
                        sv = &svd.singularValues();
                    } else {
                        // Fewer samples than channels: a small matrix, decomposed
                        // directly; the missing singular values are zero.
                        wide.compute(work, Eigen::ComputeFullV);
                        Vmap = wide.matrixV();
                        sv = &wide.singularValues();
                    }
                    const long nS = sv->size();
                    // The scale multiplies back into the singular values; for N = 4, nCha = 8 the
                    // wide branch gives 4 values and Sp[4..7] = 0.
                    for (long j = 0; j < nCha; ++j)
                        Sp[j] = j < nS ? (*sv)(j) * scale : 0.0f;
                }
            } catch (const std::bad_alloc&) {
                // A failed allocation marks the thread's whole block, including partitions already
                // finished.
                for (long p = first; p < last; ++p)
                    failed[static_cast<size_t>(p)] = 1;
            }
        }
    }

    const bool outOfMemory = std::find(failed.begin(), failed.end(), 1) != failed.end();
    const bool notFinite = std::find(failed.begin(), failed.end(), 2) != failed.end();
    // Out of memory is reported ahead of non-finite data when both occur; either way no partial
    // results are kept.
    if (outOfMemory || notFinite) {
        if (outOfMemory)
            std::cerr << "ERROR: ChannelCompression::computeSVD: Out of memory!" << std::endl;
        else
            std::cerr << "ChannelCompression::computeSVD: calibration data are not finite - no compression." << std::endl;
        MallocProxy::free_memory_default(S);
        MallocProxy::free_memory_default(V);
        S = nullptr;
        V = nullptr;
        return false;
    }
    nPar = static_cast<int>(parts);
    std::cout << "ChannelCompression::computeSVD 3/3" << std::endl;
    return true;
}

int ChannelCompression::channelsForQuality(const float* S, int nPar, int nCha, float q)
{
    if (nPar * nCha <= 0)
        return -1;
    float total = 0.0f;
    for (int i = 0; i < nPar * nCha; ++i)
        total += S[i];
    if (total == 0.0f)
        return -1;
    // Smallest k whose leading indices, summed over all partitions, reach
    // the target; the loop goes on only while the target exceeds the sum.
    const float target = total * q;
    float acc = 0.0f;
    int k = 0;
    // Example: nPar = 1, S = {6, 3, 1}, q = 0.9: target 9, acc becomes 6 then 9, and k = 2. q <= 0
    // gives 0, and q >= 1 gives at most nCha.
    while (k < nCha && target > acc) {
        for (int p = 0; p < nPar; ++p)
            acc += S[p * nCha + k];
        ++k;
    }
    return k;
}

void ChannelCompression::applyCompression(Data& in, Data& out, int N, int nCha, int k, _MKL_Complex8*& W)
{
    // Virtual channel j of sample s: sum_c in(s, c) W(c, j). Eigen's serial
    // product, not the threaded CBLAS one: the latter's bits depend on its
    // thread count.
    MapC o(out.data(-1, -1), N, k);
    // Both maps are column-major: input is N samples by nCha channels, output N by k.
    ConstMapC i(in.data(-1, -1), N, nCha);
    Eigen::Map<const MatC> w(reinterpret_cast<const std::complex<float>*>(W), nCha, k);
    o.noalias() = i * w;
}

bool ChannelCompression::compress(Data& in, Data& out, int k)
{
    const long nCha = in.getLen(Data::DIM_CHA);
    // A k above the channel count is clamped; a k below 1 is refused further down.
    if (k > nCha)
        k = static_cast<int>(nCha);
    std::cout << "ChannelCompression: " << nCha << " => " << k << " channels." << std::endl;

    const int iPars = static_cast<int>(in.getLen(Data::DIM_PAR));
    if (iPars > 0 && iPars != m_iPars) {
        std::cout << "ChannelCompression::compress: ERROR: (iPars=" << iPars << ") != (m_iPars=" << m_iPars << ")"
                  << std::endl;
        return false;
    }
    if (m_iPars < 1 || m_singularValues == nullptr) {
        std::cerr << "ChannelCompression::compress: no calibration - data left uncompressed." << std::endl;
        return false;
    }
    if (nCha != m_nChannels) {
        std::cerr << "ChannelCompression::compress: data have " << nCha << " channels, the calibration " << m_nChannels
                  << " - data left uncompressed." << std::endl;
        return false;
    }
    if (k < 1) {
        std::cerr << "ChannelCompression::compress: " << k << " virtual channels requested - data left uncompressed."
                  << std::endl;
        return false;
    }
    // out is freed and replaced before in is read, so sharing a buffer would read released memory.
    if (in.m_data == nullptr || &in == &out || (out.m_data != nullptr && out.m_data == in.m_data)) {
        std::cerr << "ChannelCompression::compress: input and output must be distinct arrays with data." << std::endl;
        return false;
    }

    const long L0 = in.getLen(Data::DIM_X);
    const long L1 = in.getLen(Data::DIM_Y);
    // N is passed to applyCompression as an int.
    if (L0 * L1 > INT_MAX) {
        std::cerr << "ChannelCompression::compress: " << L0 * L1 << " samples per channel are too many - data left uncompressed."
                  << std::endl;
        return false;
    }
    const long nPar = m_iPars;
    const long n = nCha;
    const size_t wCount = static_cast<size_t>(nPar * n * k);
    std::complex<float>* W =
        static_cast<std::complex<float>*>(MallocProxy::allocate_memory_default(wCount * sizeof(std::complex<float>)));
    if (W == nullptr) {
        std::cerr << "ChannelCompression::compress: out of memory - data left uncompressed." << std::endl;
        return false;
    }
    std::fill(W, W + wCount, std::complex<float>(0.0f, 0.0f));

    const std::complex<float>* V = reinterpret_cast<const std::complex<float>*>(m_rightSingularVectors);
    // W_0: the k leading right singular vectors of partition 0.
    std::copy(V, V + n * k, W);
    {
        Eigen::JacobiSVD<MatC, Eigen::ColPivHouseholderQRPreconditioner> svd(k, k, Eigen::ComputeThinU | Eigen::ComputeThinV);
        MatC M(k, k), R(k, k);
        // Each partition is aligned to the one before, so a virtual channel keeps the same
        // rotation of its basis through all partitions; R is a k x k unitary matrix, so W_p spans
        // the same space as A.
        for (long p = 1; p < nPar; ++p) {
            // Orthogonal Procrustes: R = U_M Vm^H maximises Re tr(W_{p-1}^H A R)
            // for M = A^H W_{p-1} = U_M S Vm^H; W_p = A R.
            ConstMapC A(V + p * n * n, n, k);
            ConstMapC prev(W + (p - 1) * n * k, n, k);
            MapC Wp(W + p * n * k, n, k);
            M.noalias() = A.adjoint() * prev;
            svd.compute(M, Eigen::ComputeThinU | Eigen::ComputeThinV);
            R.noalias() = svd.matrixU() * svd.matrixV().adjoint();
            Wp.noalias() = A * R;
        }
    }

    Data fresh;
    // The new buffer is allocated before out's is released, so a failure leaves out unchanged.
    if (DataHelper::allocate(fresh, L0, L1, k, nPar) == 0) {
        MallocProxy::free_memory_default(W);
        std::cerr << "ChannelCompression::compress: out of memory - data left uncompressed." << std::endl;
        return false;
    }
    MallocProxy::free_memory_default(out.m_data);
    out.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, k, Data::DIM_PAR, nPar);
    // out takes over fresh's buffer; fresh's pointers are cleared so only out refers to it.
    out.m_data = fresh.m_data;
    out.m_slice = fresh.m_data;
    out.m_cha = 0;
    out.m_par = 0;
    fresh.m_data = nullptr;
    fresh.m_slice = nullptr;

    const int N = static_cast<int>(L0 * L1);
    for (long p = 0; p < nPar; ++p) {
        // Both arrays are set to channel 0 of partition p before each product.
        in.setCha(0);
        in.setPar(p);
        out.setCha(0);
        out.setPar(p);
        _MKL_Complex8* Wp = reinterpret_cast<_MKL_Complex8*>(W + p * n * k);
        applyCompression(in, out, N, static_cast<int>(n), k, Wp);
    }
    MallocProxy::free_memory_default(W);
    return true;
}

bool ChannelCompression::compress(Data& in, Data& out, float q)
{
    std::cout << "ChannelCompression::compress " << q << "%" << std::endl;
    const int nPar = static_cast<int>(in.getLen(Data::DIM_PAR));
    // Unlike the k overload, this one requires the partition count to match exactly.
    if (nPar != m_iPars) {
        std::cout << "ChannelCompression::compress: ERROR: (iPars=" << nPar << ") != (m_iPars=" << m_iPars << ")"
                  << std::endl;
        return false;
    }
    const int nCha = static_cast<int>(in.getLen(Data::DIM_CHA));
    if (nCha != m_nChannels) {
        std::cerr << "ChannelCompression::compress: data have " << nCha << " channels, the calibration " << m_nChannels
                  << " - data left uncompressed." << std::endl;
        return false;
    }
    // A k of 0 from a non-positive q passes here and is refused by the k overload.
    const int k = channelsForQuality(m_singularValues, nPar, nCha, q);
    if (k < 0) {
        std::cerr << "ChannelCompression::compress(): something went wrong - all singular values are zero?? aborting."
                  << std::endl;
        return false;
    }
    std::cout << "ChannelCompression: " << (q * 100) << " % --> " << nCha << " => " << k << " channels." << std::endl;
    return compress(in, out, k);
}
