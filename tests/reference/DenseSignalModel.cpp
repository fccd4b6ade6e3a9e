/*
 * Per-frame random complex matrices are drawn from a seeded normal generator, scaled by 1/sqrt(P),
 * and applied in double as forward and adjoint transforms whose results are rounded to float. Each
 * transform is bracketed by enter and leave, which update atomic probes for total calls, current
 * and peak concurrent calls and the highest OpenMP thread number seen. mapOf picks the coil
 * weighting shared by both directions. forwardDouble repeats the forward product without rounding
 * so tests can compare against it.
 */
#include "reference/DenseSignalModel.h"

#include <omp.h>

#include <random>

typedef std::complex<double> cd;

DenseSignalModel::DenseSignalModel(int nx_, int ny_, int L0_, int L1_, int frames_, unsigned seed)
    : nx(nx_), ny(ny_), L0(L0_), L1(L1_), frames(frames_)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    const int64_t M = (int64_t)L0 * L1, P = (int64_t)nx * ny;
    // Each entry has expected squared magnitude 2/P, so every row has expected squared norm 2
    // whatever the image size; for P = 16 the scale is 0.25.
    const double scale = 1.0 / std::sqrt((double)P);
    m_A.resize(frames);
    for (auto& A : m_A) {
        A.resize(M * P);
        for (cd& a : A)
            a = cd(n(rng), n(rng)) * scale;
    }
}

const std::complex<float>* DenseSignalModel::mapOf(Data* profile) const
{
    const Data* p = profile != nullptr ? profile : m_coilProfiles;
    // A profile whose buffer is null counts as no map, so both transforms then skip the weighting.
    return p != nullptr && p->m_data != nullptr ? p->data(-1, -1) : nullptr;
}

void DenseSignalModel::enter()
{
    ++calls;
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once the stored maximum is
    // at least now; this keeps a running maximum without a lock.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    const int t = omp_get_thread_num();
    seen = maxThreadNum.load();
    while (t > seen && !maxThreadNum.compare_exchange_weak(seen, t)) {
    }
}

void DenseSignalModel::leave() { --inFlight; }

void DenseSignalModel::transformForward(Data& image, Data& kspace, Data* profile)
{
    enter();
    const std::complex<float>* S = mapOf(profile);
    const int64_t M = (int64_t)L0 * L1, P = (int64_t)nx * ny;
    for (int p = 0; p < frames; ++p) {
        const std::complex<float>* x = image.data(-1, p);
        std::complex<float>* k = kspace.data(-1, p);
        const cd* A = m_A[p].data();
        for (int64_t m = 0; m < M; ++m) {
            cd s = 0.0;
            for (int64_t j = 0; j < P; ++j)
                s += A[m * P + j] * (S != nullptr ? cd(S[j]) * cd(x[j]) : cd(x[j]));
            k[m] = std::complex<float>(s);
        }
    }
    leave();
}

void DenseSignalModel::transformAdjoint(Data& kspace, Data& image, Data* profile)
{
    enter();
    const std::complex<float>* S = mapOf(profile);
    const int64_t M = (int64_t)L0 * L1, P = (int64_t)nx * ny;
    for (int p = 0; p < frames; ++p) {
        const std::complex<float>* k = kspace.data(-1, p);
        std::complex<float>* x = image.data(-1, p);
        const cd* A = m_A[p].data();
        for (int64_t j = 0; j < P; ++j) {
            cd s = 0.0;
            for (int64_t m = 0; m < M; ++m)
                s += std::conj(A[m * P + j]) * cd(k[m]);
            if (S != nullptr)
                s *= std::conj(cd(S[j]));
            x[j] = std::complex<float>(s);
        }
    }
    leave();
}

std::map<Data::Dim, long> DenseSignalModel::getDimsForward(std::map<Data::Dim, long>)
{
    // Input dims are ignored; the result depends only on the constructor's sizes.
    return {{Data::DIM_X, L0}, {Data::DIM_Y, L1}, {Data::DIM_CHA, 1}, {Data::DIM_PAR, frames}};
}

std::map<Data::Dim, long> DenseSignalModel::getDimsAdjoint(std::map<Data::Dim, long>)
{
    return {{Data::DIM_X, nx}, {Data::DIM_Y, ny}, {Data::DIM_CHA, 1}, {Data::DIM_PAR, frames}};
}

std::vector<cd> DenseSignalModel::forwardDouble(const std::vector<cd>& img, const std::complex<float>* map) const
{
    const int64_t M = (int64_t)L0 * L1, P = (int64_t)nx * ny;
    std::vector<cd> out(M * frames);
    for (int p = 0; p < frames; ++p)
        for (int64_t m = 0; m < M; ++m) {
            cd s = 0.0;
            for (int64_t j = 0; j < P; ++j)
                s += m_A[p][m * P + j] * (map != nullptr ? cd(map[j]) : cd(1.0)) * img[p * P + j];
            out[p * M + m] = s;
        }
    return out;
}
