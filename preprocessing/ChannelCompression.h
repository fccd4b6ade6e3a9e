#pragma once

#include <cstddef>

class Data;

#ifndef MKL_Complex8
// Complex single-precision pair laid out like std::complex<float>.
typedef struct _MKL_Complex8
{
    float real;
    float imag;
} MKL_Complex8;
#endif

// Partition-wise SVD coil compression. For every partition p of the
// calibration data the N x nCha matrix A_p (column c = channel c, N = L0*L1)
// is decomposed as A_p = U_p S_p V_p^H; S_p and V_p are kept. Compression to
// k virtual channels multiplies every partition by W_p (nCha x k), where W_0
// holds the k leading right singular vectors and each later W_p is the
// leading block of V_p rotated (orthogonal Procrustes) onto W_{p-1}, so that
// virtual channel j means nearly the same coil combination in every partition.
class ChannelCompression
{
public:
    explicit ChannelCompression(Data& calibration);
    ~ChannelCompression();

    // Right singular vectors (nPar blocks of nCha x nCha, column-major,
    // descending singular value) and singular values (nPar x nCha,
    // partition-major) of every partition; `left` is set to null (U is never
    // formed). maxThreads > 0 caps the team (tests compare 1 and many threads);
    // 0 uses min(processors / 2, 16), further bounded by the memory available.
    // False (nothing allocated, nPar = -1) when the decomposition failed.
    static bool computeSVD(Data& data, _MKL_Complex8*& left, float*& singularValues,
                           _MKL_Complex8*& rightSingularVectors, int& nPar, int maxThreads = 0);

    // Compresses `in` into `out` with k virtual channels (k <= nCha). `out`'s
    // previous buffer (MallocProxy, or none) is released only once the new
    // one is in hand. False, with `in` and `out` untouched, when the data do
    // not match the calibration or a buffer cannot be had.
    bool compress(Data& in, Data& out, int k);
    // Chooses k as the smallest count of leading singular-value indices whose
    // sum over all partitions reaches the fraction q of the total.
    bool compress(Data& in, Data& out, float q);

    // out (N x k, current partition) = in (N x nCha, current partition) * W.
    static void applyCompression(Data& in, Data& out, int N, int nCha, int k, _MKL_Complex8*& W);

    // k for fraction q over nPar x nCha singular values; -1 when the count is
    // not positive or all values are zero.
    static int channelsForQuality(const float* singularValues, int nPar, int nCha, float q);

    int partitions() const { return m_iPars; }
    int channels() const { return m_nChannels; }
    const float* singularValues() const { return m_singularValues; }
    const _MKL_Complex8* rightSingularVectors() const { return m_rightSingularVectors; }

private:
    ChannelCompression(const ChannelCompression&) = delete;
    ChannelCompression& operator=(const ChannelCompression&) = delete;

    _MKL_Complex8* m_rightSingularVectors;
    float* m_singularValues;
    int m_iPars;
    int m_nChannels;
};
