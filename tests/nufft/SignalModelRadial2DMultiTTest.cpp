/*
 * Tests the multi-frame radial NUFFT signal model SignalModelRadial2DMultiT_LUT, whose lookup
 * tables and buffer-set count are class-wide and set up by MultiFrameSetup before readyModel()
 * gives each test an initialised instance. Forward and adjoint results are checked against an
 * exact non-uniform DFT, against each other through inner products, and bitwise between serial
 * runs, separate instances in std::threads and OpenMP teams sharing one instance. Further cases
 * cover frames beyond the tables, per-frame entry points, the per-instance profile cache,
 * reinitialisation of the class tables, refused calls that zero their output with one message,
 * dimension queries and channel looping.
 */
#include "nufft/SignalModelTestUtil.h"
#include "reference/InnerProduct.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>

#include <string>
#include <thread>
#include <cstring>
#include <memory>

namespace {

using Model = SignalModelRadial2DMultiT_LUT;

// Each instance needs its own init() after the class-wide setup; init prints, so stdout is
// captured and dropped.
std::unique_ptr<Model> readyModel()
{
    std::unique_ptr<Model> m(new Model());
    testing::internal::CaptureStdout();
    m->init();
    testing::internal::GetCapturedStdout();
    return m;
}

// ---------------------------------------------------------------------------
// Against the exact non-uniform DFT
// ---------------------------------------------------------------------------

struct AccuracyCase {
    const char* name;
    int nRead;
    // Grid and image oversampling; the tolerances below loosen as the ratio gridOS/reconOS drops
    // from 2 to 1.5 and to 4/3.
    float gridOS, reconOS;
    bool coil;
    // Upper bound on the relative error of both forward and adjoint, for every frame.
    double tolerance;
};

TEST(SignalModelMultiT, MatchesExactNonUniformDft)
{
    const AccuracyCase cases[] = {
        {"ratio 2", 32, 2.0f, 1.0f, false, 1e-4},
        {"ratio 2 with coil map", 32, 2.0f, 1.0f, true, 1e-4},
        {"ratio 1.5", 32, 1.5f, 1.0f, false, 5e-3},
        {"odd image size, ratio 2", 25, 2.0f, 1.0f, false, 1e-4},
        {"image oversampling 1.5, ratio 4/3", 24, 2.0f, 1.5f, false, 2e-2},
    };
    for (const AccuracyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Three frames of 7, 5 and 9 spokes, one channel; the largest spoke count sizes the
        // k-space rows.
        MultiFrameSetup s(c.nRead, c.gridOS, c.reconOS, {7, 5, 9}, 1, 1);
        ASSERT_TRUE(Model::m_isInitialized);
        const int T = 3, N = s.N, N0 = s.N0, L1 = s.maxSpokes();
        OwnedData img(N, N, 1, T), ksp(N0, L1, 1, T), back(N, N, 1, T), coil(N, N);
        img.randomise(11);
        coil.randomise(12);
        std::unique_ptr<Model> m = readyModel();
        // DCF off, so the adjoint is the plain conjugate transpose that the exact adjoint models.
        m->m_useDcf = false;
        // With a null profile there is no coil weighting; otherwise the same map weights both
        // directions.
        Data* prof = c.coil ? &coil.d : nullptr;
        m->transformForward(img.d, ksp.d, prof);
        m->transformAdjoint(ksp.d, back.d, prof);

        for (int p = 0; p < T; ++p) {
            const ExactNudft::Geometry g = s.geometry(p);
            std::vector<std::complex<double>> x = toDouble(img.d.data(0, p), (size_t)N * N);
            // Reference input is the image times the coil map, matching the weighting the model
            // applies before transforming.
            if (c.coil)
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] *= std::complex<double>(coil.d.m_data[i]);
            // Compared over only this frame's g.kx.size() samples; the same 1/N0 factor is passed
            // to forward and adjoint.
            const auto yRef = ExactNudft::forward(g, x, 1.0 / N0);
            const auto y = toDouble(ksp.d.data(0, p), g.kx.size());
            const double ef = ExactNudft::relativeError(y, yRef);
            EXPECT_LT(ef, c.tolerance) << "forward, frame " << p;

            // Adjoint of the model's own k-space, against the exact adjoint.
            auto xRef = ExactNudft::adjoint(g, y, 1.0 / N0);
            if (c.coil)
                for (size_t i = 0; i < xRef.size(); ++i)
                    xRef[i] *= std::conj(std::complex<double>(coil.d.m_data[i]));
            const double ea = ExactNudft::relativeError(toDouble(back.d.data(0, p), (size_t)N * N), xRef);
            EXPECT_LT(ea, c.tolerance) << "adjoint, frame " << p;
            // Errors are printed for frame 0 only, to record achieved accuracy in the log.
            if (p == 0)
                std::cout << "[ accuracy ] " << c.name << ": forward " << ef << ", adjoint " << ea << std::endl;
        }
    }
}

TEST(SignalModelMultiT, AdjointWithDensityCompensationHasUnitGainOnASmoothBlob)
{
    MultiFrameSetup s(32, 2.0f, 1.0f, {64}, 1, 1, 0.0f, 0.0f);
    const int N = s.N;
    OwnedData img(N, N), ksp(32, 64), back(N, N);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const double r2 = (x - N / 2.0) * (x - N / 2.0) + (y - N / 2.0) * (y - N / 2.0);
            // Gaussian blob of sigma 3 pixels centred at (N/2, N/2), peak 1 at the centre.
            img.d.m_data[x + N * y] = (float)std::exp(-r2 / (2.0 * 3.0 * 3.0));
        }
    std::unique_ptr<Model> m = readyModel();
    // With density compensation the adjoint after the forward should approximate the identity, so
    // the centre returns near 1.
    m->m_useDcf = true;
    m->transformForward(img.d, ksp.d, nullptr);
    m->transformAdjoint(ksp.d, back.d, nullptr);
    std::cout << "[ gain ] centre " << back.d.m_data[N / 2 + N * (N / 2)] << std::endl;
    // Only the real part is checked, within 0.05 of the unit peak.
    EXPECT_NEAR(back.d.m_data[N / 2 + N * (N / 2)].real(), 1.0, 0.05);
    // Inside the blob (radius 2 sigma) the reconstruction follows the blob.
    double num = 0.0, den = 0.0, numAll = 0.0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const double r2 = (x - N / 2.0) * (x - N / 2.0) + (y - N / 2.0) * (y - N / 2.0);
            const double e = std::norm(std::complex<double>(back.d.m_data[x + N * y] - img.d.m_data[x + N * y]));
            // numAll covers the whole image, including the edges where the reconstruction may
            // deviate; it is only printed.
            numAll += e;
            // r2 <= 36 is radius 6 = 2 sigma; den sums the blob energy there, so num/den is a
            // relative error.
            if (r2 <= 36.0) {
                num += e;
                den += std::norm(std::complex<double>(img.d.m_data[x + N * y]));
            }
        }
    std::cout << "[ gain ] blob error " << std::sqrt(num / den) << ", all " << std::sqrt(numAll / den) << std::endl;
    EXPECT_LT(std::sqrt(num / den), 0.05);
}

// ---------------------------------------------------------------------------
// Adjointness and thread safety
// ---------------------------------------------------------------------------

TEST(SignalModelMultiT, AdjointIsTheConjugateTranspose)
{
    // Runs all four combinations of coil weighting on or off and grid oversampling 2 or 1.5.
    for (bool coil : {false, true}) {
        for (float os : {2.0f, 1.5f}) {
            SCOPED_TRACE(std::string(coil ? "coil" : "no coil") + " os " + std::to_string(os));
            // Frames of 8, 3, 13 and 5 spokes with 3 channels; k-space rows are sized for the
            // largest, 13.
            MultiFrameSetup s(30, os, 1.0f, {8, 3, 13, 5}, 3, 1);
            const int T = 4, N = s.N;
            OwnedData x(N, N, 1, T), y(30, 13, 3, T), ax(30, 13, 3, T), ahy(N, N, 1, T), coils(N, N, 3, 1);
            x.randomise(21);
            y.randomise(22);
            coils.randomise(23);
            std::unique_ptr<Model> m = readyModel();
            m->m_useDcf = false;
            // Channel 1 of k-space and of the coil maps.
            y.d.setCha(1);
            ax.d.setCha(1);
            coils.d.setCha(1);
            // The coil map is set on the instance instead of passed per call; the selected channel
            // of coils.d decides which map is used.
            if (coil)
                m->setCoilProfiles(&coils.d);
            m->transformForward(x.d, ax.d, nullptr);
            m->transformAdjoint(y.d, ahy.d, nullptr);
            // Only the samples that tables address take part (frames have
            // fewer spokes than the k-space rows).
            std::complex<double> lhs = 0.0, rhs = 0.0;
            for (int p = 0; p < T; ++p)
                lhs += innerProduct(ax.d.data(1, p), y.d.data(1, p), (size_t)30 * s.spokes[p]);
            // <x, A^H y> over the whole image series.
            rhs = innerProduct(x.d.m_data, ahy.d.m_data, x.size());
            // adjointMismatch compares the two inner products; 1e-5 allows for float rounding.
            EXPECT_LT(adjointMismatch(lhs, rhs), 1e-5) << lhs << " vs " << rhs;
            // The transforms must leave the frame position at 0 and must not move the channel
            // position of their k-space input.
            EXPECT_EQ(ax.d.m_par, 0);
            EXPECT_EQ(ahy.d.m_par, 0);
            EXPECT_EQ(y.d.m_cha, 1);
        }
    }
}

TEST(SignalModelMultiT, InstancesInParallelThreadsMatchTheSerialRun)
{
    // Grid oversampling 1.5, frames of 6, 9 and 4 spokes, 4 channels; each worker has its own
    // outputs.
    MultiFrameSetup s(24, 1.5f, 1.0f, {6, 9, 4}, 4, 1);
    const int T = 3, N = s.N, C = 4, K = 4;
    OwnedData img(N, N, 1, T), coils(N, N, C, 1);
    img.randomise(31);
    coils.randomise(32);

    // One instance per worker, each transforming every channel forward and back.
    auto run = [&](Data& kspOut, Data& imgOut, Data& coilView) {
        std::unique_ptr<Model> m(new Model());
        m->init();
        m->setCoilProfiles(&coilView);
        for (int c = 0; c < C; ++c) {
            coilView.setCha(c);
            kspOut.setCha(c);
            imgOut.setCha(c);
            m->transformForward(img.d, kspOut, nullptr);
            m->transformAdjoint(kspOut, imgOut, nullptr);
        }
    };
    // img.d is read concurrently: every worker reads it through its own copy.
    std::vector<std::unique_ptr<OwnedData>> kSer, iSer, kPar, iPar;
    // Each worker gets its own coil Data copy so setCha in one worker does not move another's
    // channel; the copies still address the same samples.
    std::vector<Data> coilViews(K, coils.d), imgViews(K, img.d);
    testing::internal::CaptureStdout();
    for (int w = 0; w < K; ++w) {
        kSer.emplace_back(new OwnedData(24, 9, C, T));
        iSer.emplace_back(new OwnedData(N, N, C, T));
        kPar.emplace_back(new OwnedData(24, 9, C, T));
        iPar.emplace_back(new OwnedData(N, N, C, T));
        // Serial reference: the same run for each worker in turn, before any thread starts.
        run(kSer[w]->d, iSer[w]->d, coilViews[w]);
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < K; ++w)
        threads.emplace_back([&, w] { run(kPar[w]->d, iPar[w]->d, coilViews[w]); });
    for (auto& t : threads)
        t.join();
    testing::internal::GetCapturedStdout();
    for (int w = 0; w < K; ++w) {
        // Parallel and serial results must be bitwise equal (8 bytes per complex float sample).
        EXPECT_EQ(std::memcmp(kSer[w]->d.m_data, kPar[w]->d.m_data, kSer[w]->size() * 8), 0) << w;
        EXPECT_EQ(std::memcmp(iSer[w]->d.m_data, iPar[w]->d.m_data, iSer[w]->size() * 8), 0) << w;
        // All workers compute the same thing, so each must also equal worker 0.
        EXPECT_EQ(std::memcmp(kSer[0]->d.m_data, kSer[w]->d.m_data, kSer[w]->size() * 8), 0) << w;
    }
}

TEST(SignalModelMultiT, OneInstanceServesAnOpenMPTeamLikeOneThread)
{
    // Channels split over a team of 4 threads on one instance (4 buffer sets)
    // give the same bits as one thread doing all channels.
    MultiFrameSetup s(24, 2.0f, 1.0f, {6, 9}, 4, 4);
    // 4 channels with a budget of 4 threads give 4 buffer sets, one per team thread.
    ASSERT_EQ(Model::m_nThreads, 4);
    const int T = 2, N = s.N, C = 4;
    OwnedData img(N, N, 1, T), coils(N, N, C, 1), kA(24, 9, C, T), kB(24, 9, C, T);
    img.randomise(41);
    coils.randomise(42);
    std::unique_ptr<Model> m = readyModel();
    testing::internal::CaptureStdout();
    for (int c = 0; c < C; ++c) {
        // Copies of the Data views: setCha changes only the copy's channel while writes still land
        // in kA's samples.
        Data kv = kA.d, cv = coils.d;
        kv.setCha(c);
        cv.setCha(c);
        m->transformForward(img.d, kv, &cv);
    }
#pragma omp parallel for num_threads(4) schedule(static)
    for (int c = 0; c < C; ++c) {
        // The image view is copied too, so no view position is shared between threads.
        Data iv = img.d, kv = kB.d, cv = coils.d;
        kv.setCha(c);
        cv.setCha(c);
        m->transformForward(iv, kv, &cv);
    }
    // Releases the per-profile buffers these calls created.
    m->clearBuffers();
    testing::internal::GetCapturedStdout();
    // The team result must equal the single-thread result bit for bit.
    EXPECT_EQ(std::memcmp(kA.d.m_data, kB.d.m_data, kA.size() * 8), 0);
}

TEST(SignalModelMultiT, BufferSetsServeTeamsOverChannelsOrFrames)
{
    // A team may split the channels or the frames: one set per thread of the
    // wider of the two, never more than the thread budget, at least one.
    struct Case {
        int channels, frames, maxThreads, sets;
    } const cases[] = {{2, 6, 8, 6}, {4, 2, 8, 4}, {2, 6, 3, 3}, {2, 12, 8, 8}, {4, 2, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.frames << " frames, " << c.maxThreads
                                        << " threads");
        MultiFrameSetup s(16, 2.0f, 1.0f, std::vector<int>((size_t)c.frames, 3), c.channels, c.maxThreads);
        // The class-wide count set by the setup, then the count an instance actually builds in
        // init().
        EXPECT_EQ(Model::m_nThreads, c.sets);
        std::unique_ptr<Model> m = readyModel();
        EXPECT_EQ(m->bufferSets(), c.sets);
    }
}

TEST(SignalModelMultiT, InstancesOfJobThreadsServeTheirOwnThreadAndTheirTeams)
{
    // Tables with 2 buffer sets per instance; 4 job threads, each owning an
    // instance, call it directly (job threads 2 and 3 have numbers beyond the
    // sets) and through a nested team of 2: the bits of one thread alone.
    MultiFrameSetup s(24, 2.0f, 1.0f, {6, 9}, 4, 2);
    // A budget of 2 for 4 channels gives 2 sets per instance.
    ASSERT_EQ(Model::m_nThreads, 2);
    const int T = 2, N = s.N, C = 4, jobs = 4;
    OwnedData img(N, N, 1, T), coils(N, N, C, 1), ref(24, 9, C, T);
    img.randomise(43);
    coils.randomise(44);
    std::unique_ptr<Model> m = readyModel();
    testing::internal::CaptureStdout();
    // Reference from one thread on a single instance.
    for (int c = 0; c < C; ++c) {
        Data kv = ref.d, cv = coils.d;
        kv.setCha(c);
        cv.setCha(c);
        m->transformForward(img.d, kv, &cv);
    }
    std::vector<std::unique_ptr<OwnedData>> direct, team;
    for (int j = 0; j < jobs; ++j) {
        direct.emplace_back(new OwnedData(24, 9, C, T));
        team.emplace_back(new OwnedData(24, 9, C, T));
    }
    const int savedLevels = omp_get_max_active_levels();
    // Allows the nested team inside each job thread; the previous setting is restored after the
    // region.
    omp_set_max_active_levels(2);
    int got = 0;
    testing::internal::CaptureStderr();
#pragma omp parallel num_threads(jobs)
    {
        const int j = omp_get_thread_num();
#pragma omp single
        // One thread records the team size, which the runtime may make smaller than 4.
        got = omp_get_num_threads();
        // Each job thread owns and initialises its instance, so the direct calls come from thread
        // numbers 2 and 3 although only 2 sets exist.
        Model own;
        own.init();
        for (int c = 0; c < C; ++c) {
            Data iv = img.d, kv = direct[j]->d, cv = coils.d;
            kv.setCha(c);
            cv.setCha(c);
            own.transformForward(iv, kv, &cv);
        }
#pragma omp parallel for num_threads(2) schedule(static)
        for (int c = 0; c < C; ++c) {
            Data iv = img.d, kv = team[j]->d, cv = coils.d;
            kv.setCha(c);
            cv.setCha(c);
            own.transformForward(iv, kv, &cv);
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    omp_set_max_active_levels(savedLevels);
    // With fewer than 3 job threads no thread number beyond the sets occurs, so the case is
    // skipped.
    if (got < 3)
        GTEST_SKIP() << "the run time gave a team of " << got;
    // No call may be refused, so nothing may be written to stderr.
    EXPECT_EQ(err, "");
    for (int j = 0; j < got; ++j) {
        EXPECT_EQ(std::memcmp(ref.d.m_data, direct[j]->d.m_data, ref.size() * 8), 0) << "job thread " << j;
        EXPECT_EQ(std::memcmp(ref.d.m_data, team[j]->d.m_data, ref.size() * 8), 0) << "team of job thread " << j;
    }
}

// ---------------------------------------------------------------------------
// Frames, profiles, cache, sizes and state
// ---------------------------------------------------------------------------

TEST(SignalModelMultiT, FramesBeyondTheTablesAreZeroedWithOneMessage)
{
    // Tables for 3 frames of 5, 6 and 7 spokes, while the data below hold 4 frames.
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6, 7}, 1, 1);
    const int N = s.N;
    OwnedData img(N, N, 1, 4), ksp(16, 7, 1, 4), back(N, N, 1, 4);
    img.randomise(51);
    // Non-zero preset so that zeroing of frame 3 is visible.
    ksp.d.preset(5.0f, 5.0f);
    back.d.preset(5.0f, 5.0f);
    std::unique_ptr<Model> m = readyModel();
    testing::internal::CaptureStderr();
    m->transformForward(img.d, ksp.d, nullptr);
    m->transformForward(img.d, ksp.d, nullptr);
    m->transformAdjoint(ksp.d, back.d, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Three calls that each meet frame 3 produce a single line of stderr: the message is given
    // once per instance.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (int i = 0; i < 16 * 7; ++i)
        ASSERT_EQ(ksp.d.data(0, 3)[i], std::complex<float>(0.0f, 0.0f));
    for (int i = 0; i < N * N; ++i)
        ASSERT_EQ(back.d.data(0, 3)[i], std::complex<float>(0.0f, 0.0f));
    // Frame 2 still has a table, so its adjoint is non-zero.
    EXPECT_NE(back.d.data(0, 2)[N / 2], std::complex<float>(0.0f, 0.0f));
}

// The frame-by-frame entry points compute the same samples as the series
// transforms, and a frame outside the tables is refused with its output zeroed.
TEST(SignalModelMultiT, FrameCallsMatchTheSeriesAndRefuseUnknownFrames)
{
    MultiFrameSetup s(16, 1.5f, 1.0f, {5, 6, 7}, 1, 1);
    const int N = s.N, T = 3;
    OwnedData img(N, N, 1, T), ksp(16, 7, 1, T), back(N, N, 1, T), coil(N, N);
    OwnedData kf(16, 7, 1, 1), bf(N, N, 1, 1);
    img.randomise(61);
    coil.randomise(62);
    std::unique_ptr<Model> m = readyModel();
    m->m_useDcf = false;
    // The instance must report that per-frame calls are supported.
    ASSERT_TRUE(m->transformsFrames());
    m->transformForward(img.d, ksp.d, &coil.d);
    m->transformAdjoint(ksp.d, back.d, &coil.d);
    for (int p = 0; p < T; ++p) {
        ASSERT_TRUE(m->transformForwardFrame(img.d.data(0, p), kf.d, p, &coil.d));
        // The per-frame forward must equal frame p of the series output byte for byte, 16 * 7
        // samples.
        EXPECT_EQ(0, std::memcmp(kf.d.m_data, ksp.d.data(0, p), sizeof(std::complex<float>) * 16 * 7)) << p;
        ASSERT_TRUE(m->transformAdjointFrame(kf.d, bf.d.m_data, p, &coil.d));
        EXPECT_EQ(0, std::memcmp(bf.d.m_data, back.d.data(0, p), sizeof(std::complex<float>) * N * N)) << p;
    }
    kf.d.preset(5.0f, 5.0f);
    bf.d.preset(5.0f, 5.0f);
    testing::internal::CaptureStderr();
    // Frames T (3) and -1 lie outside the 3 tables; both calls return false.
    EXPECT_FALSE(m->transformForwardFrame(img.d.m_data, kf.d, T, nullptr));
    EXPECT_FALSE(m->transformAdjointFrame(kf.d, bf.d.m_data, -1, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    // Refused frame calls zero the whole output, overwriting the preset 5.
    for (int i = 0; i < 16 * 7; ++i)
        ASSERT_EQ(kf.d.m_data[i], std::complex<float>(0.0f, 0.0f));
    for (int i = 0; i < N * N; ++i)
        ASSERT_EQ(bf.d.m_data[i], std::complex<float>(0.0f, 0.0f));
}

TEST(SignalModelMultiT, FewerImageFramesDoNotTouchThePreviousFrameTwice)
{
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6, 7}, 1, 1);
    const int N = s.N;
    OwnedData ksp(16, 7, 1, 3), full(N, N, 1, 3), part(N, N, 1, 2), coil(N, N);
    ksp.randomise(61);
    coil.randomise(62);
    std::unique_ptr<Model> m = readyModel();
    for (Data* prof : {(Data*)nullptr, &coil.d}) {
        m->transformAdjoint(ksp.d, full.d, prof);
        testing::internal::CaptureStderr();
        // Adjoint into a 2-frame image must give exactly the first two frames of the 3-frame
        // result; stderr is captured and ignored.
        m->transformAdjoint(ksp.d, part.d, prof);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::memcmp(full.d.m_data, part.d.m_data, part.size() * 8), 0);
    }
    // Forward from an image with fewer frames than the k-space: the k-space
    // frames without an image frame are left alone, the others match.
    OwnedData kFull(16, 7, 1, 3), kPart(16, 7, 1, 3);
    kPart.d.preset(3.0f, 0.0f);
    m->transformForward(full.d, kFull.d, nullptr);
    testing::internal::CaptureStderr();
    m->transformForward(part.d, kPart.d, nullptr);
    testing::internal::GetCapturedStderr();
    // The first two k-space frames, 16 * 7 * 2 samples of 8 bytes, match the full run.
    EXPECT_EQ(std::memcmp(kFull.d.m_data, kPart.d.m_data, 16 * 7 * 2 * 8), 0);
    // Frame 2 has no image frame and keeps the preset 3.
    EXPECT_EQ(kPart.d.data(0, 2)[0], std::complex<float>(3.0f, 0.0f));
}

TEST(SignalModelMultiT, ProfileCacheAndShapes)
{
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6}, 2, 1);
    const int N = s.N;
    // small is one pixel narrower each way than the image, so its profile shape does not match.
    OwnedData img(N, N, 1, 2), ksp(16, 6, 1, 2), back(N, N, 1, 2), coils(N, N, 2, 1), small(N - 1, N - 1, 2, 1);
    img.randomise(71);
    coils.randomise(72);
    small.randomise(73);
    std::unique_ptr<Model> m = readyModel();

    // Two calls with channel 0 build one entry, channel 1 a second one.
    testing::internal::CaptureStderr();
    m->setCoilProfiles(&coils.d);
    // Setting profiles while no cache entry exists prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // empty cache: nothing printed
    m->transformAdjoint(ksp.d, back.d, nullptr);
    m->transformForward(img.d, ksp.d, nullptr);
    coils.d.setCha(1);
    // Channel 1 of the same coil data makes a second cache entry; the two earlier calls on channel
    // 0 share the first.
    m->transformAdjoint(ksp.d, back.d, nullptr);
    coils.d.setCha(0);
    testing::internal::CaptureStdout();
    m->clearBuffers();
    // One buffer per cached channel, so two are released.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cleaning up 2 buffers\n");

    // With a profile the roll-off is applied once: adjoint = frame * conj(S R).
    OwnedData plain(N, N, 1, 2), ones(N, N);
    // An all-ones profile gives the unweighted adjoint with the roll-off applied once, the
    // reference for the coil case.
    ones.d.preset(1.0f, 0.0f);
    m->transformAdjoint(ksp.d, plain.d, &ones.d);
    m->transformAdjoint(ksp.d, back.d, &coils.d);
    for (int i = 0; i < N * N; ++i) {
        const std::complex<float> ref = plain.d.m_data[i] * std::conj(coils.d.m_data[i]);
        // Tolerance 1e-5 scaled by the reference magnitude.
        ASSERT_NEAR(std::abs(back.d.m_data[i] - ref), 0.0, 1e-5 * (1.0 + std::abs(ref)));
    }

    // A profile slice of another shape is refused once; no coil weighting.
    OwnedData refused(N, N, 1, 2), none(N, N, 1, 2);
    // Clears the instance profile so only the per-call profile matters.
    m->setCoilProfiles(nullptr);
    m->transformAdjoint(ksp.d, none.d, nullptr);
    testing::internal::CaptureStderr();
    m->transformAdjoint(ksp.d, refused.d, &small.d);
    m->transformAdjoint(ksp.d, refused.d, &small.d);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two calls with the mismatched profile print one line, and the output equals the unweighted
    // adjoint.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(std::memcmp(none.d.m_data, refused.d.m_data, none.size() * 8), 0);
}

TEST(SignalModelMultiT, InstanceBuffersAreCheckedAgainstAClassWideReinit)
{
    // Class tables for a 16-sample readout, grid 32, before this instance's init.
    MultiFrameSetup small(16, 2.0f, 1.0f, {5}, 1, 1);
    std::unique_ptr<Model> m = readyModel();
    OwnedData coils(16, 16);
    coils.randomise(1);
    m->setCoilProfiles(&coils.d);
    {
        // The class-wide tables grow (G 32 -> 48) after this instance's init:
        // its sets are too small for the new grid and are refused, with the
        // output zeroed (exact buffers: the sanitizer build sees any overrun).
        MultiFrameSetup large(24, 2.0f, 1.0f, {5}, 1, 1);
        OwnedData img(24, 24), ksp(24, 5), back(24, 24), bigCoils(24, 24);
        img.randomise(2);
        ksp.randomise(3);
        back.randomise(4);
        bigCoils.randomise(5);
        testing::internal::CaptureStderr();
        m->transformForward(img.d, ksp.d, nullptr);
        m->transformAdjoint(ksp.d, back.d, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        // Forward and adjoint are both refused, with one message between them.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("made for other sizes"), std::string::npos) << err;
        EXPECT_TRUE(ksp.allZero());
        EXPECT_TRUE(back.allZero());

        // A new init() makes sets of the new sizes and forgets the old
        // profiles: the transforms agree with a fresh instance.
        testing::internal::CaptureStdout();
        // Re-init on the instance builds sets of the new sizes and drops the profiles set for the
        // 16 grid.
        m->init();
        testing::internal::GetCapturedStdout();
        m->setCoilProfiles(&bigCoils.d);
        std::unique_ptr<Model> fresh = readyModel();
        fresh->setCoilProfiles(&bigCoils.d);
        OwnedData k2(24, 5);
        m->transformForward(img.d, ksp.d, nullptr);
        fresh->transformForward(img.d, k2.d, nullptr);
        EXPECT_EQ(std::memcmp(ksp.d.m_data, k2.d.m_data, ksp.size() * 8), 0);
        // A non-zero sample rules out both runs agreeing only by being zero.
        EXPECT_NE(ksp.d.m_data[7], std::complex<float>(0.0f, 0.0f));
    }
}

TEST(SignalModelMultiT, InitTwiceReleasesTheFirstBuffersAndEmptyProfilesAreRefused)
{
    // Heap in use, as the C library counts it (the sanitizer build has its
    // own allocator and its leak check instead).
    auto heapInUse = [] {
        // glibc mallinfo2: uordblks plus hblkhd counts bytes in use from the heap and from mmapped
        // blocks.
        const struct mallinfo2 mi = mallinfo2();
        return (long)(mi.uordblks + mi.hblkhd);
    };
    // Worked: two sets of 128 * 128 + 64 * 64 = 20480 complex floats of 8 bytes are 327680 bytes,
    // about 320 kB per init if old sets stayed allocated.
    MultiFrameSetup s(64, 2.0f, 1.0f, {5}, 2, 2); // two sets of 128 x 128 + 64 x 64 samples
    std::unique_ptr<Model> m = readyModel();
    const long before = heapInUse();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
        m->init();
    testing::internal::GetCapturedStdout();
    // 64 kB is well under one leaked init's 320 kB yet leaves room for allocator noise.
    EXPECT_LT(heapInUse() - before, 64 * 1024) << "each init() adds about 320 kB when the old sets leak";

    // Lengths are set but no sample buffer exists.
    Data noSamples; // lengths, no buffer
    noSamples.create(Data::DIM_X, 64, Data::DIM_Y, 64, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    testing::internal::CaptureStderr();
    // A profile with no samples yields nullptr and a message containing "refused".
    EXPECT_EQ(m->addProfileBuffer(&noSamples), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
}

TEST(SignalModelMultiT, StateSizesAndInterface)
{
    GriddingSettingsGuard guard;
    // Both factors 1.5, which gives the image size 256 * 1.5 = 384 below.
    RadialGridding2D::setOSFactors(1.5f, 1.5f);
    // Uninitialised: refused, output untouched.
    {
        // An instance never passed to init().
        Model m;
        OwnedData a(4, 4), b(4, 4);
        b.d.preset(2.0f, 0.0f);
        testing::internal::CaptureStderr();
        m.transformAdjoint(a.d, b.d, nullptr);
        m.transformForward(a.d, b.d, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "SignalModelRadial2DMultiT_LUT must be initialized before calling transformAdjoint!\n"
                  "SignalModelRadial2DMultiT_LUT must be initialized before calling transformForward!\n");
        // This refusal leaves the output untouched, unlike the size refusals, which zero it.
        EXPECT_EQ(b.d.m_data[0], std::complex<float>(2.0f, 0.0f));
        EXPECT_EQ(m.clone(), nullptr);
        // Overloads taking a bool leave the output as it was.
        m.transformForward(a.d, b.d, true, nullptr); // the bool overloads do nothing
        EXPECT_EQ(b.d.m_data[0], std::complex<float>(2.0f, 0.0f));
    }
    // Empty angle list: error, class stays uninitialised.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Class-wide init with readout 256, frames of 21, 34 and 21 spokes and an empty angle list.
    Model::init(256, 20, {21, 34, 21}, {}, 8, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // Spoke counts are reported before the angle check fails; 34 is the largest.
    EXPECT_NE(out.find("Highest spoke count in one view: 34"), std::string::npos);
    EXPECT_NE(err.find("Error: SignalModelRadial2DMultiT_LUT::init(): You haven't setAngles() yet?!"),
              std::string::npos);
    EXPECT_FALSE(Model::m_isInitialized);

    Model m;
    // Y 13 and CHA 20 of this k-space shape do not enter the results below.
    std::map<Data::Dim, long> k = {{Data::DIM_X, 256}, {Data::DIM_Y, 13}, {Data::DIM_CHA, 20}, {Data::DIM_PAR, 28}};
    const auto a = m.getDimsAdjoint(k);
    // Adjoint image: 384 pixels square, one channel, the frame count 28 carried over.
    EXPECT_EQ(a, (std::map<Data::Dim, long>{{Data::DIM_X, 384}, {Data::DIM_Y, 384}, {Data::DIM_CHA, 1},
                                            {Data::DIM_PAR, 28}}));
    // Forward k-space: 256 samples by 34 spokes, the largest frame.
    EXPECT_EQ(m.getDimsForward(a), (std::map<Data::Dim, long>{{Data::DIM_X, 256}, {Data::DIM_Y, 34},
                                                               {Data::DIM_CHA, 1}, {Data::DIM_PAR, 28}}));
    // Frame sizes from the failed init are kept.
    EXPECT_EQ(Model::getFrameSizes(), (std::vector<int>{21, 34, 21}));
}

TEST(SignalModelMultiT, KspaceWithoutFrameLengthUsesTableZero)
{
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6}, 1, 4);
    const int N = s.N;
    OwnedData ksp(16, 6, 1, 2), img(N, N, 1, 2), one(N, N);
    ksp.randomise(81);
    std::unique_ptr<Model> m = readyModel();
    m->transformAdjoint(ksp.d, img.d, nullptr);
    Data flat;
    // View over ksp's samples with only X and Y lengths, so it carries no channel or frame length.
    flat.create(Data::DIM_X, 16, Data::DIM_Y, 6, Data::DIM_X, 0, Data::DIM_X, 0);
    flat.m_data = flat.m_slice = ksp.d.m_data;
    Data oneView;
    oneView.create(Data::DIM_X, N, Data::DIM_Y, N, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    oneView.m_data = oneView.m_slice = one.d.m_data;
    testing::internal::CaptureStderr();
    // Without a frame length the adjoint uses table 0, and no stderr output is allowed.
    m->transformAdjoint(flat, oneView, nullptr); // outside a team: buffer set 0
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The result equals frame 0 of the series adjoint, the first N * N samples of img.
    EXPECT_EQ(std::memcmp(one.d.m_data, img.d.m_data, one.size() * 8), 0);
}

} // namespace

namespace {

TEST(SignalModelMultiT, RefusedCallsZeroTheirOutputWithOneMessage)
{
    // 4 channels and a budget of 4 give 4 buffer sets.
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6}, 4, 4);
    const int N = s.N;
    std::unique_ptr<Model> m = readyModel();
    ASSERT_EQ(Model::m_nThreads, 4);

    // Wrong image size: k-space zeroed, one message for the instance.
    OwnedData small(N - 2, N - 2, 1, 2), ksp(16, 6, 1, 2);
    small.randomise(101);
    ksp.d.preset(7.0f, 7.0f);
    testing::internal::CaptureStderr();
    m->transformForward(small.d, ksp.d, nullptr);
    m->transformAdjoint(ksp.d, small.d, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Forward and adjoint with the mismatched image print one line between them, and both outputs
    // become zero.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(ksp.allZero());
    EXPECT_TRUE(small.allZero());

    // A team larger than the buffer sets: the extra threads are refused.
    const int team = 6;
    std::vector<std::unique_ptr<OwnedData>> out;
    for (int t = 0; t < team; ++t) {
        out.emplace_back(new OwnedData(N, N, 1, 2));
        out.back()->d.preset(7.0f, 7.0f);
    }
    OwnedData k(16, 6, 1, 2);
    k.randomise(102);
    int got = 0;
    testing::internal::CaptureStderr();
#pragma omp parallel num_threads(team)
    {
        Data kv = k.d;
        // Each thread writes its own output, so refused threads can be told apart.
        m->transformAdjoint(kv, out[omp_get_thread_num()]->d, nullptr);
#pragma omp single
        got = omp_get_num_threads();
    }
    const std::string terr = testing::internal::GetCapturedStderr();
    // With fewer than 5 threads no thread beyond the sets ran.
    if (got < 5)
        GTEST_SKIP() << "the run time gave a team of " << got;
    // The refused threads share one line of stderr.
    EXPECT_EQ(std::count(terr.begin(), terr.end(), '\n'), 1) << terr;
    for (int t = 4; t < got; ++t)
        for (size_t i = 0; i < out[t]->size(); ++i)
            ASSERT_EQ(out[t]->d.m_data[i], std::complex<float>(0.0f, 0.0f)) << t;
    // Thread 0 had a set and overwrote the preset.
    EXPECT_NE(out[0]->d.m_data[N / 2], std::complex<float>(7.0f, 7.0f));
}

} // namespace

namespace {

TEST(SignalModelMultiT, TransformMultiLoopsChannelsIntoTheSameOutput)
{
    // 2 channels, frames of 5 and 6 spokes.
    MultiFrameSetup s(16, 2.0f, 1.0f, {5, 6}, 2, 1);
    const int N = s.N;
    OwnedData ksp(16, 6, 2, 2), coils(N, N, 2, 1), multi(N, N, 1, 2), last(N, N, 1, 2);
    ksp.randomise(111);
    coils.randomise(112);
    std::unique_ptr<Model> m = readyModel();
    m->setCoilProfiles(&coils.d);
    // Each channel's result replaces the previous one: the last channel remains.
    m->transformMulti(ksp.d, multi.d, false);
    // Channel positions of k-space and coil data are back at 0 afterwards.
    EXPECT_EQ(ksp.d.m_cha, 0);
    EXPECT_EQ(coils.d.m_cha, 0);
    Data k1 = ksp.d, c1 = coils.d;
    k1.setCha(1);
    c1.setCha(1);
    m->transformAdjoint(k1, last.d, &c1);
    // Equal to the adjoint of channel 1 alone, since each channel's result replaces the previous
    // one.
    EXPECT_EQ(std::memcmp(multi.d.m_data, last.d.m_data, last.size() * 8), 0);
    testing::internal::CaptureStdout();
    // Releases the buffers cached for each channel.
    m->clearBuffers();
    testing::internal::GetCapturedStdout();
}

} // namespace
