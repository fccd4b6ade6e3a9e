// In-place 2-D FFT of one slice, as every cost evaluation of the iterative
// reconstruction runs it (2 x channels x frames per evaluation, from many
// threads): the cached-plan path of FourierWrapper against planning once per
// call, plus the bare FFTW execution as the floor.
#include "core/Data.h"
#include "core/FFTShift.h"
#include "core/FourierWrapper.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <thread>
#include <vector>

namespace {

typedef std::complex<float> cf;

std::mutex g_planner;  // FFTW's planner is not thread-safe

// The baselines must not profit from the wisdom the cached path measured:
// FFTW would reuse it even for FFTW_ESTIMATE requests.
void forgetWisdom(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    std::lock_guard<std::mutex> lock(g_planner);
    fftwf_forget_wisdom();
}

struct Slice {
    cf* buf;
    Data view;
    explicit Slice(long n) {
        buf = reinterpret_cast<cf*>(fftwf_malloc(sizeof(cf) * n * n));
        for (long i = 0; i < n * n; ++i) buf[i] = cf(std::sin(0.1f * i), std::cos(0.37f * i));
        view = Data(buf);
        view.create(Data::DIM_X, n, Data::DIM_Y, n, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    }
    ~Slice() { fftwf_free(buf); }
};


// FourierWrapper::fft2, forward then backward (not centred, as the
// multi-frame model), plans from the cache.
void BM_fft2_cachedPlan(benchmark::State& state) {
    const long n = state.range(0);
    Slice s(n);
    // The first call plans (once per process); the loop times cached plans.
    FourierWrapper::fft2(s.view, s.view, true, false);
    FourierWrapper::fft2(s.view, s.view, false, false);
    for (auto _ : state) {
        FourierWrapper::fft2(s.view, s.view, true, false);
        FourierWrapper::fft2(s.view, s.view, false, false);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * n * n);
    state.counters["fft_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// Baseline: the same transforms with a plan created and destroyed per call
// (FFTW_ESTIMATE, planner serialised), modulation and scaling identical.
void BM_fft2_planPerCall(benchmark::State& state) {
    const long n = state.range(0);
    Slice s(n);
    forgetWisdom(state);
    fftwf_complex* p = reinterpret_cast<fftwf_complex*>(s.buf);
    const float scale = 1.0f / std::sqrt(static_cast<float>(n * n));
    for (auto _ : state) {
        for (int dir = 0; dir < 2; ++dir) {
            const bool forward = dir == 0;
            if (forward) FFTShift::modulate2D(s.buf, s.buf, n, n, scale);
            fftwf_plan plan;
            {
                std::lock_guard<std::mutex> lock(g_planner);
                plan = fftwf_plan_dft_2d(static_cast<int>(n), static_cast<int>(n), p, p,
                                         forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
            }
            fftwf_execute(plan);
            {
                std::lock_guard<std::mutex> lock(g_planner);
                fftwf_destroy_plan(plan);
            }
            if (!forward) FFTShift::modulate2D(s.buf, s.buf, n, n, scale);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * n * n);
    state.counters["fft_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// Floor: bare FFTW execution of a prepared plan, no modulation or scaling.
// range(1) = 0: FFTW_ESTIMATE (what the wrapper uses), 1: FFTW_MEASURE
// (planned once on a scratch buffer, for comparison only).
void BM_fftw_executeOnly(benchmark::State& state) {
    const long n = state.range(0);
    const unsigned flags = state.range(1) ? FFTW_MEASURE : FFTW_ESTIMATE;
    Slice s(n);
    forgetWisdom(state);
    fftwf_complex* p = reinterpret_cast<fftwf_complex*>(s.buf);
    fftwf_plan fwd, bwd;
    {
        std::lock_guard<std::mutex> lock(g_planner);
        Slice scratch(n);
        fftwf_complex* q = reinterpret_cast<fftwf_complex*>(scratch.buf);
        fwd = fftwf_plan_dft_2d(static_cast<int>(n), static_cast<int>(n), q, q, FFTW_FORWARD, flags);
        bwd = fftwf_plan_dft_2d(static_cast<int>(n), static_cast<int>(n), q, q, FFTW_BACKWARD, flags);
    }
    for (auto _ : state) {
        fftwf_execute_dft(fwd, p, p);
        fftwf_execute_dft(bwd, p, p);
        benchmark::ClobberMemory();
    }
    {
        std::lock_guard<std::mutex> lock(g_planner);
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(bwd);
    }
    state.SetItemsProcessed(state.iterations() * 2 * n * n);
    state.counters["fft_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}

const int kAllThreads = static_cast<int>(std::thread::hardware_concurrency());

}  // namespace

BENCHMARK(BM_fft2_cachedPlan)->Arg(384)->Arg(512)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_fft2_planPerCall)->Arg(384)->Arg(512)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_fftw_executeOnly)
    ->Args({384, 0})->Args({512, 0})->Args({384, 1})->Args({512, 1})
    ->Threads(1)->Threads(kAllThreads)->UseRealTime();
