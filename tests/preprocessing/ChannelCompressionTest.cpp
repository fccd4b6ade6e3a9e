/*
 * Tests ChannelCompression against exact factorisations and Eigen reference decompositions. Each
 * calibration partition is built as an N x nCha matrix with known singular values and vectors,
 * then written into an Owned buffer with setPartition and read back with partition. The tests
 * check the recovered spectra and vectors, that computeSVD gives bit-identical results for any
 * thread count, how channelsForQuality picks a count, the energy compress keeps, and alignment of
 * virtual channels across partitions. They also check that refused calls leave both the input and
 * the output Data untouched. Quiet swallows the progress text the class prints to stdout.
 */
#include "preprocessing/ChannelCompression.h"

#include "CalibTestUtil.h"

#include <gtest/gtest.h>

#include "preprocessing/EigenSetup.h"
#include <Eigen/SVD>

#include <string>

using namespace calibtest;

namespace
{
// The double matrix is the working reference; the float matrix feeds an Eigen SVD at the same
// precision as the code under test.
typedef Eigen::MatrixXcd MatD;
typedef Eigen::Matrix<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic> MatF;

// Entries are drawn column by column from the shared generator, so the call order fixes every
// later random value for a given seed.
MatD randomMatrix(long rows, long cols, Gauss& g)
{
    MatD m(rows, cols);
    for (long j = 0; j < cols; ++j)
        for (long i = 0; i < rows; ++i)
            m(i, j) = g();
    return m;
}

// Random matrix with orthonormal columns (thin Q of a Householder QR).
MatD randomOrthonormal(long rows, long cols, Gauss& g)
{
    // Multiplying Q by a rows x cols identity keeps only the first cols columns, the thin
    // orthonormal factor; this needs rows >= cols.
    Eigen::HouseholderQR<MatD> qr(randomMatrix(rows, cols, g));
    return qr.householderQ() * MatD::Identity(rows, cols);
}

// Partition p of `o` as the N x nCha matrix (column c = channel c).
void setPartition(Owned& o, long p, const MatD& A)
{
    // Row s of A is sample s of the flattened x-y plane, with x = s % L0 and y = s / L0; for L0 =
    // 16, s = 17 lands at (1, 1). Values are narrowed to float on the way in.
    const long L0 = o.d.getLen(Data::DIM_X);
    for (long c = 0; c < A.cols(); ++c)
        for (long s = 0; s < A.rows(); ++s)
            o.at(s % L0, s / L0, c, p) = cf(A(s, c));
}

MatD partition(Owned& o, long p)
{
    // Inverse of setPartition, read back in double so the reference arithmetic adds no float
    // rounding.
    const long L0 = o.d.getLen(Data::DIM_X), N = L0 * o.d.getLen(Data::DIM_Y), C = o.d.getLen(Data::DIM_CHA);
    MatD A(N, C);
    for (long c = 0; c < C; ++c)
        for (long s = 0; s < N; ++s)
            A(s, c) = std::complex<double>(o.at(s % L0, s / L0, c, p));
    return A;
}

MatD blockV(const ChannelCompression& cc, long p)
{
    const long n = cc.channels();
    // Right singular vectors are stored as one n x n column-major block per partition, so element
    // (i, j) of partition p sits at p*n*n + i + j*n.
    const _MKL_Complex8* v = cc.rightSingularVectors() + p * n * n;
    MatD V(n, n);
    for (long j = 0; j < n; ++j)
        for (long i = 0; i < n; ++i)
            V(i, j) = std::complex<double>(v[i + j * n].real, v[i + j * n].imag);
    return V;
}

// Capture starts on construction, and destruction ends it and drops the text, so scope the object
// tightly around calls that print.
struct Quiet
{
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};
} // namespace

TEST(ChannelCompression, RecoversKnownSingularValuesAndSubspaces)
{
    const long L0 = 16, L1 = 12, C = 6, P = 2;
    // The second partition has a zero singular value, so its matrix has rank 5 rather than 6.
    const double sv[P][C] = {{9, 5, 3, 1, 0.5, 0.1}, {20, 2, 1.5, 1.2, 0.7, 0.0}};
    Gauss g(7);
    Owned cal(L0, L1, C, P);
    MatD Vtrue[P];
    for (long p = 0; p < P; ++p) {
        // With orthonormal U and unitary V, the product U diag(s) V^H has exactly these singular
        // values and right vectors, so the decomposition is known in advance.
        const MatD U = randomOrthonormal(L0 * L1, C, g);
        Vtrue[p] = randomOrthonormal(C, C, g);
        Eigen::VectorXd s(C);
        for (long j = 0; j < C; ++j)
            s(j) = sv[p][j];
        setPartition(cal, p, U * s.asDiagonal() * Vtrue[p].adjoint());
    }
    std::unique_ptr<ChannelCompression> cc;
    {
        Quiet q;
        // The constructor runs the decomposition and prints; the inner scope ends capture before
        // any assertion output.
        cc.reset(new ChannelCompression(cal.d));
    }
    ASSERT_EQ(cc->partitions(), P);
    ASSERT_EQ(cc->channels(), C);
    for (long p = 0; p < P; ++p) {
        const MatD V = blockV(*cc, p);
        EXPECT_LT((V.adjoint() * V - MatD::Identity(C, C)).norm(), 1e-5);
        for (long j = 0; j < C; ++j) {
            // The tolerance scales with the largest singular value of the partition, because float
            // SVD error is relative to that value.
            EXPECT_NEAR(cc->singularValues()[p * C + j], sv[p][j], 1e-5 * sv[p][0]) << p << "," << j;
            // Distinct singular values: every right singular vector is fixed
            // up to a phase.
            if (sv[p][j] > 0.0) {
                EXPECT_NEAR(std::abs(V.col(j).dot(Vtrue[p].col(j))), 1.0, 1e-4) << p << "," << j;
            }
        }
    }
}

TEST(ChannelCompression, VOnlyDecompositionMatchesThinUAndIsThreadIndependent)
{
    // Seven full-rank random partitions give the four-thread run uneven work to split.
    const long L0 = 24, L1 = 10, C = 5, P = 7;
    Gauss g(3);
    Owned cal(L0, L1, C, P);
    for (long p = 0; p < P; ++p)
        setPartition(cal, p, randomMatrix(L0 * L1, C, g) * randomMatrix(C, C, g));

    _MKL_Complex8 *left1 = nullptr, *V1 = nullptr, *left4 = nullptr, *V4 = nullptr;
    float *S1 = nullptr, *S4 = nullptr;
    int n1 = 0, n4 = 0;
    {
        Quiet q;
        // The last argument is the thread count. A null left pointer afterwards shows that only S
        // and V are produced.
        ASSERT_TRUE(ChannelCompression::computeSVD(cal.d, left1, S1, V1, n1, 1));
        ASSERT_TRUE(ChannelCompression::computeSVD(cal.d, left4, S4, V4, n4, 4));
    }
    EXPECT_EQ(left1, nullptr);
    EXPECT_EQ(n1, P);
    EXPECT_EQ(n4, P);
    // memcmp demands bitwise equality, not closeness: the thread count must not change the
    // arithmetic.
    EXPECT_EQ(0, std::memcmp(S1, S4, sizeof(float) * C * P));
    EXPECT_EQ(0, std::memcmp(V1, V4, sizeof(_MKL_Complex8) * C * C * P));

    for (long p = 0; p < P; ++p) {
        const MatF A = partition(cal, p).cast<std::complex<float> >();
        // Singular vectors are fixed only up to a phase, so each column is compared through the
        // magnitude of its inner product with the reference, which must be 1.
        Eigen::JacobiSVD<MatF, Eigen::ColPivHouseholderQRPreconditioner> ref(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
        for (long j = 0; j < C; ++j) {
            EXPECT_NEAR(S1[p * C + j], ref.singularValues()(j), 2e-5 * ref.singularValues()(0));
            std::complex<double> dot = 0.0;
            for (long i = 0; i < C; ++i)
                dot += std::conj(std::complex<double>(V1[p * C * C + i + j * C].real, V1[p * C * C + i + j * C].imag)) *
                       std::complex<double>(ref.matrixV()(i, j));
            EXPECT_NEAR(std::abs(dot), 1.0, 1e-4) << p << "," << j;
        }
    }
    // computeSVD allocates S and V itself, and they are released through MallocProxy's default
    // free.
    for (void* b : {(void*)S1, (void*)V1, (void*)S4, (void*)V4})
        MallocProxy::free_memory_default(b);
}

TEST(ChannelCompression, QualityToChannelCount)
{
    // s holds nPar consecutive blocks of singular values. q is the target fraction, and k is the
    // expected count, with -1 for nothing to choose from.
    struct Case
    {
        std::vector<float> s;
        int nPar;
        float q;
        int k;
    };
    // The expected counts follow one rule: per-index sums over partitions, and the smallest k
    // whose running sum reaches q times the total, capped at all channels. For q = 0.5 on {10, 5,
    // 1, 0}, the target is 8 and the first value, 10, already reaches it, so k = 1.
    const Case cases[] = {
        {{10, 5, 1, 0}, 1, 0.9f, 2},     // target 14.4: 10 < 14.4 <= 15
        {{10, 5, 1, 0}, 1, 0.9375f, 2},  // target 15 reached exactly by 10 + 5
        {{10, 5, 1, 0}, 1, 1.0f, 3},     // the trailing zero is not needed
        {{10, 5, 1, 0}, 1, 0.5f, 1},
        {{10, 5, 1, 0}, 1, 2.0f, 4},     // never reached: all channels
        {{10, 5, 1, 0}, 1, 0.0f, 0},     // no channels: refused by compress
        {{10, 5, 1, 0}, 1, -0.5f, 0},
        {{8, 4, 2, 2, 8, 1, 1, 0}, 2, 0.75f, 2},  // per-index sums over partitions: 16, 5, 3, 2
        {{0, 0, 0, 0}, 1, 0.9f, -1},     // all singular values zero
        {{}, 0, 0.9f, -1},
    };
    // The values per partition are size / nPar; max(nPar, 1) keeps the empty case, with nPar 0,
    // from dividing by zero.
    for (const Case& k : cases)
        EXPECT_EQ(ChannelCompression::channelsForQuality(k.s.data(), k.nPar, int(k.s.size()) / std::max(k.nPar, 1), k.q),
                  k.k)
            << "q " << k.q;
}

TEST(ChannelCompression, EnergyKeptAndChannelCount)
{
    const long L0 = 12, L1 = 8, C = 5, P = 3;
    Gauss g(17);
    Owned cal(L0, L1, C, P);
    for (long p = 0; p < P; ++p)
        setPartition(cal, p, randomMatrix(L0 * L1, C, g) * randomMatrix(C, C, g));
    Quiet q;
    ChannelCompression cc(cal.d);
    for (int k : {2, 5, 9}) {
        Data out;
        // The int overload asks for k virtual channels; 9 exceeds the 5 available, so the expected
        // count is clamped to C.
        ASSERT_TRUE(cc.compress(cal.d, out, k));
        const int kk = std::min(k, int(C));
        ASSERT_EQ(out.getLen(Data::DIM_CHA), kk);
        ASSERT_EQ(out.getLen(Data::DIM_PAR), P);
        ASSERT_EQ(out.getLen(Data::DIM_X), L0);
        // After compress the output's current partition index is expected to be the last one.
        EXPECT_EQ(out.m_par, P - 1);
        for (long p = 0; p < P; ++p) {
            // ||A W_p||^2 = sum of the kk leading squared singular values
            // (W_p has orthonormal columns spanning the leading subspace).
            double kept = 0.0, expected = 0.0;
            // The output is partition-major, with L0*L1*kk contiguous samples for each partition.
            for (long s = 0; s < L0 * L1 * kk; ++s)
                kept += std::norm(std::complex<double>(out.m_data[p * L0 * L1 * kk + s]));
            for (int j = 0; j < kk; ++j)
                expected += double(cc.singularValues()[p * C + j]) * cc.singularValues()[p * C + j];
            EXPECT_NEAR(kept, expected, 1e-4 * expected) << "k " << k << " partition " << p;
            if (kk == C) {
                // With every channel kept, the unitary mixing preserves the full energy of the
                // input partition.
                EXPECT_NEAR(kept, partition(cal, p).squaredNorm(), 1e-4 * expected);
            }
        }
        // compress allocated the output buffer, and the test frees it once per requested count.
        MallocProxy::free_memory_default(out.m_data);
    }
}

TEST(ChannelCompression, AlignsVirtualChannelsAcrossPartitions)
{
    // Every partition has the same coil geometry (rank-3 row space B) but its
    // own sources, so the decompositions differ in phase and rotation inside
    // the subspace; the aligned matrices must map identical data identically.
    const long L0 = 16, L1 = 8, C = 8, P = 4, K = 3;
    Gauss g(29);
    // B is a shared rank-3 row space. cal gives each partition its own random sources on it, while
    // same repeats one Z*B in every partition.
    const MatD B = randomMatrix(K, C, g);
    Owned cal(L0, L1, C, P), same(L0, L1, C, P);
    const MatD Z = randomMatrix(L0 * L1, K, g);
    for (long p = 0; p < P; ++p) {
        setPartition(cal, p, randomMatrix(L0 * L1, K, g) * B);
        setPartition(same, p, Z * B);
    }
    // Held in a unique_ptr so that capture can be ended at a chosen point, before the exact check
    // of the printed text below.
    std::unique_ptr<Quiet> quiet(new Quiet);
    ChannelCompression cc(cal.d);
    // The raw leading vectors do differ between partitions.
    const MatD V0 = blockV(cc, 0).leftCols(K);
    // This guard shows the partitions' raw vectors really differ, so the identical-output check
    // below cannot pass trivially.
    EXPECT_GT((blockV(cc, 1).leftCols(K) - V0).norm(), 0.1);

    Data out;
    ASSERT_TRUE(cc.compress(same.d, out, int(K)));
    const long n = L0 * L1 * K;
    double ref = 0.0;
    for (long s = 0; s < n; ++s)
        ref += std::norm(std::complex<double>(out.m_data[s]));
    for (long p = 1; p < P; ++p) {
        double diff = 0.0;
        for (long s = 0; s < n; ++s)
            diff += std::norm(std::complex<double>(out.m_data[p * n + s]) - std::complex<double>(out.m_data[s]));
        // The relative RMS difference of each partition's output from partition 0 must stay below
        // 1e-3.
        EXPECT_LT(std::sqrt(diff / ref), 1e-3) << "partition " << p;
    }

    quiet.reset();
    // The fraction form finds the rank: three channels hold all the energy.
    testing::internal::CaptureStdout();
    // The float overload takes an energy fraction instead of a count. The printed lines report the
    // chosen count, 8 => 3.
    ASSERT_TRUE(cc.compress(same.d, out, 0.99f));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ChannelCompression::compress 0.99%\nChannelCompression: 99 % --> 8 => 3 channels.\n"
              "ChannelCompression: 8 => 3 channels.\n");
    EXPECT_EQ(out.getLen(Data::DIM_CHA), K);
    MallocProxy::free_memory_default(out.m_data);
}

namespace
{
// Replacement allocator that fails any request above 1024 bytes and passes smaller ones to malloc,
// so a large allocation inside compress fails.
void* failBigBlocks(unsigned long bytes)
{
    return bytes > 1024 ? nullptr : std::malloc(bytes);
}
} // namespace

TEST(ChannelCompression, RefusalsLeaveInputAndOutputUntouched)
{
    const long L0 = 8, L1 = 8, C = 4, P = 4;
    Gauss g(41);
    Owned cal(L0, L1, C, P);
    for (long p = 0; p < P; ++p)
        setPartition(cal, p, randomMatrix(L0 * L1, C, g));
    std::unique_ptr<ChannelCompression> cc;
    {
        Quiet q;
        cc.reset(new ChannelCompression(cal.d));
    }
    // fewerPar has 3 partitions against the calibration's 4, moreCha has 6 channels against 4, and
    // ok matches.
    Owned fewerPar(L0, L1, C, 3), moreCha(L0, L1, C + 2, P), ok(L0, L1, C, P);
    for (Owned* o : {&fewerPar, &moreCha, &ok})
        o->d.preset(1.0f, -1.0f);

    struct Case
    {
        const char* name;
        Owned* in;
        bool fraction;
        float value;
        bool failAlloc;
        const char* message;
    };
    const Case cases[] = {
        {"partition count", &fewerPar, false, 2, false, "ChannelCompression::compress: ERROR: (iPars=3) != (m_iPars=4)"},
        {"partition count q", &fewerPar, true, 0.9f, false, "ChannelCompression::compress: ERROR: (iPars=3) != (m_iPars=4)"},
        {"channel count", &moreCha, false, 2, false, "data have 6 channels, the calibration 4"},
        {"channel count q", &moreCha, true, 0.9f, false, "data have 6 channels, the calibration 4"},
        {"zero channels", &ok, false, 0, false, "0 virtual channels requested"},
        {"quality zero", &ok, true, 0.0f, false, "0 virtual channels requested"},
        {"allocation", &ok, false, 2, true, "out of memory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // out starts as a copy of prior's Data view, pointing at prior's buffer. A refused call
        // must leave that pointer, its dimensions and the value 7 in place.
        Owned prior(2, 2, 1, 1);
        prior.d.preset(7.0f, 0.0f);
        Data out = prior.d;
        const std::vector<cf> before = k.in->copy();
        // The failing allocator is installed only for the allocation case and restored right after
        // the call, so later allocations use the previous allocator again.
        MallocProxy::AllocFunction old = k.failAlloc ? MallocProxy::setAllocFunction(failBigBlocks) : nullptr;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The fraction flag picks the float or int overload; int(2.0f) asks for 2 channels.
        const bool r = k.fraction ? cc->compress(k.in->d, out, k.value) : cc->compress(k.in->d, out, int(k.value));
        const std::string msg = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        if (k.failAlloc)
            MallocProxy::setAllocFunction(old);
        EXPECT_FALSE(r);
        EXPECT_NE(msg.find(k.message), std::string::npos) << msg;
        // The input is compared element by element with the copy taken before the call.
        EXPECT_EQ(k.in->copy(), before);
        EXPECT_EQ(out.m_data, prior.d.m_data);
        EXPECT_EQ(out.getLen(Data::DIM_X), 2);
        EXPECT_EQ(prior.d.m_data[0], cf(7.0f, 0.0f));
    }

    // All-zero calibration: the fraction form has nothing to choose from.
    Owned zero(L0, L1, C, 1);
    Quiet q;
    // An all-zero calibration still constructs; only the fraction form of compress is expected to
    // refuse it.
    ChannelCompression cz(zero.d);
    Data out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cz.compress(zero.d, out, 0.9f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ChannelCompression::compress(): something went wrong - all singular values are zero?? aborting.\n");
    // The refused call must leave out without a buffer.
    EXPECT_EQ(out.m_data, nullptr);
}
