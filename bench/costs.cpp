// One value-and-gradient evaluation of the data-fidelity terms at a job size
// of the execution stage (256 samples per spoke, 21 spokes per frame, 12
// channels, 30 frames, gridding oversampling 1.5, 256 x 256 images), on 1 to
// all threads, beside its baseline: the model's forward and adjoint transform
// of all frames for every channel on one thread, with nothing around them.
// Also the temporal total-variation terms on the same image series.
#include <benchmark/benchmark.h>

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/DataFidelityCost_OMP.h"
#include "reconstruction/TemporalTV2Cost.h"
#include "reconstruction/TemporalTVCostv3.h"

#include <omp.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::complex<float> cfloat;
using Model = SignalModelRadial2DMultiT_LUT;

const int kRead = 256, kSpokes = 21, kChannels = 12, kFrames = 30;

void randomise(Data& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const size_t count = (size_t)d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
                         d.getLen(Data::DIM_PAR);
    for (size_t i = 0; i < count; ++i)
        d.m_data[i] = cfloat(n(rng), n(rng));
}

// The class-wide tables, one model with coil maps, an image series and
// k-space; built once for all cases and kept for the life of the program.
struct Job {
    std::vector<std::vector<float>> angles;
    std::unique_ptr<Model> model;
    Data x, y, maps, g;
    int N = 0;

    Job()
    {
        RadialGridding2D::setOSFactors(1.5f, 1.0f);
        std::vector<int> spokes(kFrames, kSpokes);
        std::vector<float*> ptrs;
        for (int f = 0; f < kFrames; ++f) {
            std::vector<float> a(kSpokes);
            for (int k = 0; k < kSpokes; ++k)
                a[k] = (float)std::fmod((f * kSpokes + k) * 1.9416110387254664, 6.283185307179586);
            angles.push_back(a);
        }
        for (auto& a : angles)
            ptrs.push_back(a.data());
        Model::init(kRead, kChannels, spokes, ptrs, ThreadingHelper::getMaxThreads(), 0);
        model.reset(new Model());
        model->init();
        N = Model::m_imgResolution;
        DataHelper::allocate(x, N, N, 1, kFrames);
        DataHelper::allocate(g, N, N, 1, kFrames);
        DataHelper::allocate(maps, N, N, kChannels, 1);
        DataHelper::allocate(y, kRead, kSpokes, kChannels, kFrames);
        randomise(x, 1);
        randomise(maps, 2);
        randomise(y, 3);
        model->setCoilProfiles(&maps);
        model->m_useDcf = false;
    }

    static Job& get()
    {
        static Job job;
        return job;
    }
};

void setCounters(benchmark::State& state)
{
    // k-space samples through forward and adjoint transforms per evaluation.
    state.SetItemsProcessed(state.iterations() * (int64_t)kRead * kSpokes * kChannels * kFrames);
}

// The terms as the iterative reconstruction and the evaluation callback
// build them.
void makeTerm(std::unique_ptr<DataFidMultiPar>& t) { t.reset(new DataFidMultiPar({1.0f})); }
void makeTerm(std::unique_ptr<DataFidelityCost_OMP>& t) { t.reset(new DataFidelityCost_OMP({1.0f}, true, -1)); }

// state.range(0): the job's thread budget.
template <class Term>
void BM_DataFidelity_FG(benchmark::State& state)
{
    Job& job = Job::get();
    ThreadingHelper::setThreadsUsed((int)state.range(0));
    std::unique_ptr<Term> term;
    makeTerm(term);
    std::cout.setstate(std::ios::failbit);
    term->init(&job.y, job.model.get());
    std::cout.clear();
    for (auto _ : state) {
        std::vector<float> v = term->evaluateFG(&job.x, &job.g);
        benchmark::DoNotOptimize(v.data());
    }
    setCounters(state);
    state.counters["threads"] = (double)state.range(0);
}

// Baseline: the two transforms per channel and nothing else, one thread.
void BM_ModelTransformsOnly(benchmark::State& state)
{
    Job& job = Job::get();
    Data k, img;
    DataHelper::allocate(k, kRead, kSpokes, 1, kFrames);
    DataHelper::allocate(img, job.N, job.N, 1, kFrames);
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            Data prof = job.maps;
            prof.setCha(c);
            job.model->transformForward(job.x, k, &prof);
            job.model->transformAdjoint(k, img, &prof);
        }
        benchmark::DoNotOptimize(img.m_data);
    }
    MallocProxy::free_memory_default(k.m_data);
    MallocProxy::free_memory_default(img.m_data);
    setCounters(state);
}

// Ceiling of the channel-parallel terms: the same transforms on a team over
// the channels (static contiguous blocks, one k-space and image buffer per
// thread), with no residual, reduction or barrier.
void BM_ModelTransformsOnlyParallel(benchmark::State& state)
{
    Job& job = Job::get();
    const int n = (int)state.range(0);
    std::vector<Data> k(n), img(n);
    for (int t = 0; t < n; ++t) {
        DataHelper::allocate(k[t], kRead, kSpokes, 1, kFrames);
        DataHelper::allocate(img[t], job.N, job.N, 1, kFrames);
    }
    for (auto _ : state) {
#pragma omp parallel for num_threads(n) schedule(static)
        for (int c = 0; c < kChannels; ++c) {
            const int t = omp_get_thread_num();
            Data x = job.x, prof = job.maps;
            prof.setCha(c);
            job.model->transformForward(x, k[t], &prof);
            job.model->transformAdjoint(k[t], img[t], &prof);
        }
        benchmark::DoNotOptimize(img[0].m_data);
    }
    for (int t = 0; t < n; ++t) {
        MallocProxy::free_memory_default(k[t].m_data);
        MallocProxy::free_memory_default(img[t].m_data);
    }
    setCounters(state);
    state.counters["threads"] = (double)n;
}

template <class Term>
void BM_TemporalTV_FG(benchmark::State& state)
{
    Job& job = Job::get();
    Term term({0.01f});
    term.init(&job.x, nullptr);
    for (auto _ : state) {
        std::vector<float> v = term.evaluateFG(&job.x, &job.g);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)job.N * job.N * kFrames);
}

void threadArgs(benchmark::internal::Benchmark* b)
{
    const int all = ThreadingHelper::getMaxThreads();
    for (int n = 1; n < all; n *= 2)
        b->Arg(n);
    b->Arg(all);
}

} // namespace

// Wall time, with the whole process's CPU time beside it.
#define TRELK_THREADED(b) b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()
TRELK_THREADED(BENCHMARK(BM_ModelTransformsOnly));
TRELK_THREADED(BENCHMARK(BM_ModelTransformsOnlyParallel)->Apply(threadArgs));
TRELK_THREADED(BENCHMARK_TEMPLATE(BM_DataFidelity_FG, DataFidMultiPar)->Apply(threadArgs));
TRELK_THREADED(BENCHMARK_TEMPLATE(BM_DataFidelity_FG, DataFidelityCost_OMP)->Apply(threadArgs));
BENCHMARK_TEMPLATE(BM_TemporalTV_FG, TemporalTVCostv3)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_TemporalTV_FG, TemporalTV2Cost)->Unit(benchmark::kMillisecond);
