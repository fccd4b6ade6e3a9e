// Radial gridding tables: build time and size for N0 = 256 with 28 frames of
// 21 golden-angle spokes, and gridding + ungridding per frame and channel,
// with 1 thread and with all threads. Baseline: one pass copying the same
// number of bytes as the table (the memory traffic floor of a table pass).
#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"

namespace {

const int kN0 = 256, kFrames = 28, kSpokes = 21, kChannels = 12;
const float kGridOS = 1.5f;

struct Trajectory {
    std::vector<std::vector<float>> angles;
    std::vector<int> spokes;
    std::vector<float*> ptrs;
    Trajectory()
    {
        for (int f = 0; f < kFrames; ++f) {
            std::vector<float> a(kSpokes);
            for (int i = 0; i < kSpokes; ++i)
                a[i] = (float)std::fmod((f * kSpokes + i) * 1.9416110387254664, 6.283185307179586);
            angles.push_back(a);
            spokes.push_back(kSpokes);
        }
        for (auto& a : angles)
            ptrs.push_back(a.data());
    }
};

void setup()
{
    RadialGridding2D::setOSFactors(kGridOS, 1.0f);
    RadialGridding2D::setShiftCorrection(0.3f, -0.2f);
    RadialGridding2D::m_readoutShift = 0.5f;
    RadialGridding2D::m_dcfMode = 0;
}

// Builds the tables with a team of `threads` (1: inside a nested region, which
// the run time serialises to one thread).
void build(RadialGriddingMultiLUT& luts, Trajectory& t, int threads)
{
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    if (threads == 1) {
        const int levels = omp_get_max_active_levels();
        omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            RadialGridding2D::computeGriddingLUT_KB(luts, kN0, t.spokes, t.ptrs, false, 0);
        }
        omp_set_max_active_levels(levels);
    } else {
        RadialGridding2D::computeGriddingLUT_KB(luts, kN0, t.spokes, t.ptrs, false, 0);
    }
    std::cout.rdbuf(old);
}

void BM_TableBuild(benchmark::State& state)
{
    setup();
    Trajectory t;
    const int threads = (int)state.range(0);
    int64_t entries = 0;
    for (auto _ : state) {
        RadialGriddingMultiLUT luts;
        build(luts, t, threads);
        entries = 0;
        for (auto& l : luts)
            entries += l.m_count;
    }
    const double samples = (double)kN0 * kSpokes * kFrames;
    state.counters["entries/sample"] = entries / samples;
    state.counters["bytes/sample"] = 16.0 * entries / samples;
    state.counters["table_MB"] = 16.0 * entries / 1048576.0;
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsIterationInvariantRate);
}

// One gridding (with density compensation) and one ungridding of every frame
// of every channel; threads split the frame x channel jobs statically.
void BM_GridUngrid(benchmark::State& state)
{
    setup();
    Trajectory t;
    RadialGriddingMultiLUT luts;
    build(luts, t, 8);
    const int threads = state.range(0) > 0 ? (int)state.range(0) : ThreadingHelper::getMaxThreads();
    const int G = (int)std::round(kN0 * kGridOS);
    std::vector<Data> grids(threads), ksp(threads);
    for (int i = 0; i < threads; ++i) {
        DataHelper::allocate(grids[i], G, G, 1, 1);
        DataHelper::allocate(ksp[i], kN0, kSpokes, 1, 1);
        ksp[i].preset(1.0f, 0.5f);
    }
    const int jobs = kFrames * kChannels;
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int j = 0; j < jobs; ++j) {
            const int tid = omp_get_thread_num();
            const int f = j % kFrames;
            RadialGridding2D::performGridding_LUT_MultiT(luts, &ksp[tid], &grids[tid], f, true);
            RadialGridding2D::performUngridding_LUT_MultiT(luts, &grids[tid], &ksp[tid], f);
        }
    }
    for (int i = 0; i < threads; ++i) {
        MallocProxy::free_memory_default(grids[i].m_data);
        MallocProxy::free_memory_default(ksp[i].m_data);
    }
    state.counters["threads"] = threads;
    state.counters["us/frame/channel"] =
        benchmark::Counter((double)jobs / 1e6, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
    state.counters["samples/s"] = benchmark::Counter((double)jobs * kN0 * kSpokes * 2,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Baseline: streaming the table bytes of one frame (read) per job.
void BM_TableBytesCopyBaseline(benchmark::State& state)
{
    setup();
    Trajectory t;
    RadialGriddingMultiLUT luts;
    build(luts, t, 8);
    const size_t bytes = (size_t)luts[0].m_count * sizeof(RadialGriddingLUTEntry);
    std::vector<char> dst(bytes);
    for (auto _ : state) {
        for (int j = 0; j < kFrames * kChannels; ++j) {
            std::memcpy(dst.data(), luts[j % kFrames].m_entries, bytes);
            benchmark::DoNotOptimize(dst.data());
        }
    }
    state.counters["us/frame/channel"] = benchmark::Counter(
        (double)kFrames * kChannels / 1e6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_TableBuild)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GridUngrid)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableBytesCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
