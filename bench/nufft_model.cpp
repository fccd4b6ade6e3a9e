// One forward + adjoint transform of the multi-frame radial model over 28
// frames x 12 channels at N0 = 256, grid oversampling 1.5, with 1 thread and
// with all threads (channels split over an OpenMP team, one instance).
// Baseline: the two G x G FFTs per frame and channel that every transform pair
// needs, alone.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "bench/nufft_common.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"

namespace {

// Sets the class-wide gridding options and `Model::init` first, then builds one model instance
// with coil profiles and times `forwardAdjointAllChannels` over all channels. Each thread writes
// into its own output series, chosen by OpenMP thread number. The baseline times two in-place G x
// G transforms on per-thread grids for the same frame x channel job count. Both report a per-job
// time through inverted rate counters.
const int kN0 = 256, kFrames = 28, kSpokes = 21, kChannels = 12;
const float kGridOS = 1.5f;

// Sends `std::cout` into a string stream for as long as it lives and restores the previous buffer
// when it is destroyed; it wraps the model calls that print.
struct Quiet {
    std::ostringstream sink;
    std::streambuf* old;
    Quiet() : old(std::cout.rdbuf(sink.rdbuf())) {}
    ~Quiet() { std::cout.rdbuf(old); }
};

// Fills X*Y*CHA*PAR complex values with standard-normal pairs from a fixed seed, so every run sees
// the same data.
void fill(Data& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const size_t total = (size_t)d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
                         d.getLen(Data::DIM_PAR);
    for (size_t i = 0; i < total; ++i)
        d.m_data[i] = std::complex<float>(n(rng), n(rng));
}

void BM_ForwardAdjoint(benchmark::State& state)
{
    // A range of 0 means all threads from `ThreadingHelper`; Arg(1) gives one thread.
    const int threads = state.range(0) > 0 ? (int)state.range(0) : ThreadingHelper::getMaxThreads();
    RadialGridding2D::setOSFactors(kGridOS, 1.0f);
    RadialGridding2D::setShiftCorrection(0.3f, -0.2f);
    RadialGridding2D::m_readoutShift = 0.5f;
    RadialGridding2D::m_dcfMode = 0;
    std::vector<std::vector<float>> angles(kFrames, std::vector<float>(kSpokes));
    std::vector<float*> ptrs;
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kSpokes; ++i)
            angles[f][i] = (float)std::fmod((f * kSpokes + i) * 1.9416110387254664, 6.283185307179586);
        ptrs.push_back(angles[f].data());
    }
    using Model = SignalModelRadial2DMultiT_LUT;
    {
        Quiet q;
        Model::init(kN0, kChannels, std::vector<int>(kFrames, kSpokes), ptrs, threads, 0);
    }
    // Image size comes from the model after init rather than from `kN0` here.
    const int N = Model::m_imgResolution;
    Data img, coils, ksp;
    DataHelper::allocate(img, N, N, 1, kFrames);
    DataHelper::allocate(coils, N, N, kChannels, 1);
    DataHelper::allocate(ksp, kN0, kSpokes, kChannels, kFrames);
    fill(img, 1);
    fill(coils, 2);
    // Needs one entry per team thread, because the adjoint writes to out[omp_get_thread_num()].
    std::vector<Data> out(threads);
    for (auto& o : out)
        DataHelper::allocate(o, N, N, 1, kFrames);
    Model* m = new Model();
    {
        Quiet q;
        m->init();
        m->setCoilProfiles(&coils);
    }
    m->m_useDcf = false;

    for (auto _ : state)
        forwardAdjointAllChannels(m, img, ksp, coils, out, threads, kChannels);
    {
        Quiet q;
        delete m;
        Model::cleanup();
    }
    for (auto& o : out)
        MallocProxy::free_memory_default(o.m_data);
    MallocProxy::free_memory_default(img.m_data);
    MallocProxy::free_memory_default(coils.m_data);
    MallocProxy::free_memory_default(ksp.m_data);
    const double jobs = (double)kFrames * kChannels;
    state.counters["threads"] = threads;
    state.counters["ms/frame/channel"] =
        benchmark::Counter(jobs / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["samples/s"] =
        benchmark::Counter(jobs * kN0 * kSpokes * 2, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TwoFFTsBaseline(benchmark::State& state)
{
    const int threads = state.range(0) > 0 ? (int)state.range(0) : ThreadingHelper::getMaxThreads();
    // G = round(256 * 1.5) = 384.
    const int G = (int)std::round(kN0 * kGridOS);
    std::vector<Data> grids(threads);
    for (auto& g : grids) {
        DataHelper::allocate(g, G, G, 1, 1);
        fill(g, 3);
    }
    const int jobs = kFrames * kChannels;
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int j = 0; j < jobs; ++j) {
            Data& g = grids[omp_get_thread_num()];
            // Transforms the thread's own grid in place both ways; the data is never refilled
            // between iterations.
            FourierWrapper::fft2_r(g, g, false, false);
            FourierWrapper::fft2_r(g, g, true, false);
        }
    }
    for (auto& g : grids)
        MallocProxy::free_memory_default(g.m_data);
    state.counters["ms/frame/channel"] = benchmark::Counter(
        (double)jobs / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

// Arg(0) means all threads.
BENCHMARK(BM_ForwardAdjoint)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoFFTsBaseline)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
