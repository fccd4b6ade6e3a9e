// Whole reconstruction jobs at clinical size: 256 readout samples, 12
// channels, 30 frames of 21 golden-angle spokes, grid oversampling 1.5.
//   BM_TrelkRecoDefaultJob: the default iterative job (data fidelity + a
//     32-step temporal TV schedule from 0.5 to 0, 32 CG_DESCENT iterations).
//   BM_SplitBregmanJob: the default split-Bregman job (2 outer x 4 inner
//     steps of 5 CG_DESCENT iterations, lambda 2, threshold 1).
//   BM_DataFidelityFG (baseline): one value-and-gradient evaluation of the
//     data fidelity, the unit that both jobs repeat.
// Argument: thread budget of the job (0 = all processors); the whole jobs
// run with all processors only (one single-thread job takes minutes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reconstruction/CostFunction.h"
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/SplitBregmanTrelk.h"
#include "reconstruction/TrelkReco.h"

namespace {

// The k-space holds 256 x 21 x 12 x 30 = 1,935,360 complex samples; the image side N comes from
// Model::m_imgResolution after Model::init, not from kN0.
const int kN0 = 256, kFrames = 30, kSpokes = 21, kChannels = 12;
const float kGridOS = 1.5f;
using Model = SignalModelRadial2DMultiT_LUT;

// Silences both streams (the jobs print per-evaluation lines).
struct Quiet {
    std::ostringstream sink;
    std::streambuf* oldOut;
    std::streambuf* oldErr;
    // sink is declared before oldOut and oldErr, so it exists when the initialisers redirect both
    // streams into it; everything printed while a Quiet lives accumulates in that one string
    // stream.
    Quiet() : oldOut(std::cout.rdbuf(sink.rdbuf())), oldErr(std::cerr.rdbuf(sink.rdbuf())) {}
    ~Quiet()
    {
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
    }
};

// Class-wide tables, one model with smooth coil maps and the k-space of a
// dynamic disc phantom (through the model, plus noise).
struct Job {
    std::vector<std::vector<float>> angles;
    Data kspace, maps, image;
    boost::shared_ptr<Model> model;
    int savedThreads;

    // The thread budget and the gridding statics are class-wide, so they are set before
    // Model::init. The previous budget is kept in savedThreads and restored by the destructor.
    explicit Job(int threads) : savedThreads(ThreadingHelper::getThreadsUsed())
    {
        ThreadingHelper::setThreadsUsed(threads);
        RadialGridding2D::setOSFactors(kGridOS, 1.0f);
        RadialGridding2D::setShiftCorrection(0.0f, 0.0f);
        RadialGridding2D::m_readoutShift = 0.5f;
        RadialGridding2D::m_dcfMode = 0;
        angles.assign(kFrames, std::vector<float>(kSpokes));
        std::vector<float*> ptrs;
        for (int f = 0; f < kFrames; ++f) {
            for (int i = 0; i < kSpokes; ++i)
                angles[f][i] = (float)std::fmod((f * kSpokes + i) * 1.9416110387254664, 6.283185307179586);
            ptrs.push_back(angles[f].data());
        }
        // This Quiet stays in scope for the rest of the constructor, so the model set-up and the
        // forward transforms print nothing.
        Quiet q;
        Model::init(kN0, kChannels, std::vector<int>(kFrames, kSpokes), ptrs, threads, 0);
        const int N = Model::m_imgResolution;
        model.reset(new Model());
        model->init();
        DataHelper::allocate(maps, N, N, kChannels, 1);
        DataHelper::allocate(image, N, N, 1, kFrames);
        DataHelper::allocate(kspace, kN0, kSpokes, kChannels, kFrames);
        for (int c = 0; c < kChannels; ++c) {
            const double a = 6.283185307179586 * c / kChannels;
            // The coil centres lie on a circle of radius 0.7 N around the image centre. At the
            // image centre, r2 = 0.49 N^2, so each map's magnitude is exp(-0.98), about 0.375.
            const double cx = N / 2.0 + 0.7 * N * std::cos(a), cy = N / 2.0 + 0.7 * N * std::sin(a);
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    maps.data(c, 0)[y * N + x] = std::polar((float)std::exp(-r2 / (0.5 * N * N)), (float)(0.3 * c));
                }
        }
        for (int t = 0; t < kFrames; ++t)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double dx = x - N / 2.0, dy = y - N / 2.0;
                    // The static disc has radius 0.4 N, since 0.16 N^2 is its squared radius.
                    float v = dx * dx + dy * dy < 0.16 * N * N ? 1.0f : 0.0f;
                    if ((dx - 20) * (dx - 20) + dy * dy < 100.0)
                        v = 0.5f + 0.05f * t;
                    image.data(0, t)[y * N + x] = std::complex<float>(v, 0.0f);
                }
        model->setCoilProfiles(&maps);
        model->m_useDcf = false;
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 0.01f);
        for (int c = 0; c < kChannels; ++c) {
            // The forward model fills one channel at a time, with channel c selected on the local
            // descriptors kv and cv.
            Data kv = kspace, cv = maps;
            kv.setCha(c);
            cv.setCha(c);
            model->transformForward(image, kv, &cv);
        }
        const size_t total = (size_t)kN0 * kSpokes * kChannels * kFrames;
        // Gaussian noise with standard deviation 0.01 is added to each real and imaginary part.
        // The fixed seed gives every Job the same data.
        for (size_t i = 0; i < total; ++i)
            kspace.m_data[i] += std::complex<float>(n(rng), n(rng));
        // The phantom was needed only to synthesise k-space. Zeroing it leaves the start image
        // that the jobs reconstruct from.
        image.preset(0.0f, 0.0f);
    }
    ~Job()
    {
        {
            Quiet q;
            model.reset();
            Model::cleanup();
        }
        MallocProxy::free_memory_default(kspace.m_data);
        MallocProxy::free_memory_default(maps.m_data);
        MallocProxy::free_memory_default(image.m_data);
        ThreadingHelper::setThreadsUsed(savedThreads);
    }
};

int threadsOf(const benchmark::State& state)
{
    // Argument 0 selects every processor that ThreadingHelper reports.
    return state.range(0) > 0 ? (int)state.range(0) : ThreadingHelper::getMaxThreads();
}

std::string schedule(float w0, int n)
{
    std::string s;
    for (int m = 0; m < n; ++m) {
        // The weights fall linearly from w0 to 0. With w0 = 0.5 and n = 32, the string reads
        // "0.500000;0.483871;...;0.000000".
        const float w = (float)(w0 - (1.0 * m / (n - 1)) * w0);
        s += (m ? ";" : "") + std::to_string(w);
    }
    return s;
}

// One whole job per iteration, from a zero image.
template <class Algorithm>
void runJob(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& params)
{
    Job job(threadsOf(state));
    for (auto _ : state) {
        // Resetting the image is kept out of the timing, so each timed job starts from the same
        // zero image.
        state.PauseTiming();
        job.image.preset(0.0f, 0.0f);
        state.ResumeTiming();
        // Silencing the streams, building the algorithm and its init are all counted as part of
        // the job's time.
        Quiet q;
        Algorithm reco(job.model);
        reco.init({&job.kspace}, {&job.image}, params);
        reco.runReco();
    }
    state.counters["threads"] = threadsOf(state);
}

void BM_TrelkRecoDefaultJob(benchmark::State& state)
{
    runJob<TrelkReco>(state, {{"costitem", "dataFid:1.0"},
                              {"costitem", "tv2:" + schedule(0.5f, 32)},
                              {"optiConfig.maxIters", "32"},
                              {"optimizer", "cgdescent"}});
}

void BM_SplitBregmanJob(benchmark::State& state)
{
    runJob<SplitBregmanTrelk>(state, {{"costitem", "dataFid:1.0"},
                                      {"inner", "4"},
                                      {"outer", "2"},
                                      {"cg", "5"},
                                      {"lambda2", "2"},
                                      {"thresh2", "1"},
                                      {"optimizer", "cgdescent"}});
}

void BM_DataFidelityFG(benchmark::State& state)
{
    Job job(threadsOf(state));
    Data g;
    // The gradient buffer takes the shape of the image.
    DataHelper::allocate(g, job.image);
    {
        Quiet q;
        // The term gets one weight of 1 per frame.
        DataFidMultiPar term(std::vector<float>(kFrames, 1.0f));
        term.init(&job.kspace, job.model.get());
        // Every iteration evaluates at the same zero image, so all timed calls do identical work.
        for (auto _ : state)
            benchmark::DoNotOptimize(term.evaluateFG(&job.image, &g));
    }
    MallocProxy::free_memory_default(g.m_data);
    state.counters["threads"] = threadsOf(state);
}

} // namespace

// Arg(1) gives the single-thread baseline and Arg(0) the all-processor one.
BENCHMARK(BM_DataFidelityFG)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// A single iteration is run, since one whole job is long.
BENCHMARK(BM_TrelkRecoDefaultJob)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SplitBregmanJob)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
