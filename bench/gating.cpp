// Ramp fit of the contrast-bolus detection at its largest size: every
// (start, end) pair of n = 8000 spokes for 32 channel curves, on one core
// (the fit has no threads). Beside it the same fit for one curve, and n = 2000
// to show the n^2 growth. Counter: pairs per second.
#include "preprocessing/AutoBolusDetectionSGS.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

namespace
{
// Curves with a baseline, an uptake ramp at a channel-dependent place, a
// plateau and noise.
std::vector<float> makeCurves(int n, int channels)
{
    std::vector<float> v(static_cast<size_t>(n) * channels);
    std::mt19937 g(1);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (int c = 0; c < channels; ++c) {
        const int t1 = n / 3 + c, t2 = n / 2 + 2 * c;
        for (int k = 0; k < n; ++k) {
            const float base = k <= t1 ? 1.0f : (k >= t2 ? 3.0f : 1.0f + 2.0f * (k - t1) / float(t2 - t1));
            v[static_cast<size_t>(c) * n + k] = base * (1.0f + 0.1f * c) + noise(g);
        }
    }
    return v;
}

void BM_BolusFit(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    std::vector<float> curves = makeCurves(n, channels);
    AutoBolusDetectionSGS<float> fit;
    for (auto _ : state) {
        fit.m_values = curves.data();
        fit.m_nSamples = n;
        fit.m_nChannels = channels;
        fit.m_found = false;
        std::ostringstream sink;  // the per-channel score lines
        std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
        benchmark::DoNotOptimize(fit.calculate());
        std::cout.rdbuf(old);
    }
    const double pairs = 0.5 * n * (n - 1.0) * channels;
    state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["t1"] = fit.m_best.t1;
    state.counters["t2"] = fit.m_best.t2;
}
}  // namespace

BENCHMARK(BM_BolusFit)->Args({2000, 1})->Args({8000, 1})->Args({8000, 32})->Unit(benchmark::kMillisecond)->UseRealTime();
