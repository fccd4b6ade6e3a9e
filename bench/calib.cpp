// Calibration steps at a realistic size: 512 samples x 2000 spokes x 32
// channels per partition (16 partitions for the compression). Time and peak
// resident memory (VmHWM, reset before each run) of the coil compression and
// of the coil sensitivities of one partition, and the time of the whitening
// solve with GSL's reference CBLAS against OpenBLAS (both loaded at run time)
// and through the library as linked.
//
// Environment: CALIB_BENCH_PARTITIONS overrides the partition count of the
// compression (default 16) when memory is short.
#include "preprocessing/ChannelCompression.h"
#include "preprocessing/CoilSenseIntACC.h"
#include "preprocessing/NoiseDecorrelation.h"

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gsl/gsl_cblas.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace
{
typedef std::complex<float> cf;

const long kSamples = 512;
const long kSpokes = 2000;
const long kChannels = 32;

void resetPeak()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

double peakMB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

struct Owned
{
    Data d;
    Owned(long L0, long L1, long L2, long L3) { DataHelper::allocate(d, L0, L1, L2, L3); }
    ~Owned() { MallocProxy::free_memory_default(d.m_data); }
};

// Correlated complex noise plus a few strong smooth "coil" components, so the
// singular values fall off like those of real multi-channel k-space.
void fillSynthetic(Data& d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const long N = d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y);
    const long C = d.getLen(Data::DIM_CHA), P = d.getLen(Data::DIM_PAR);
    std::vector<cf> mix(static_cast<size_t>(C * 4));
    for (cf& m : mix)
        m = cf(n(rng), n(rng));
    for (long p = 0; p < P; ++p)
        for (long s = 0; s < N; ++s) {
            cf src[4];
            for (int k = 0; k < 4; ++k)
                src[k] = cf(n(rng), n(rng)) * (10.0f / float(1 + 3 * k));
            for (long c = 0; c < C; ++c) {
                cf v(0.1f * n(rng), 0.1f * n(rng));
                for (int k = 0; k < 4; ++k)
                    v += mix[static_cast<size_t>(c * 4 + k)] * src[k];
                d.m_data[s + N * (c + C * p)] = v;
            }
        }
}

int compressionPartitions()
{
    const char* e = std::getenv("CALIB_BENCH_PARTITIONS");
    return e ? std::max(1, std::atoi(e)) : 16;
}

void BM_CompressionSVD(benchmark::State& state)
{
    const long P = compressionPartitions();
    Owned cal(kSamples, kSpokes, kChannels, P);
    if (cal.d.m_data == nullptr) {
        state.SkipWithError("out of memory");
        return;
    }
    fillSynthetic(cal.d, 1);
    double peak = 0.0, base = 0.0;
    for (auto _ : state) {
        resetPeak();
        base = peakMB();
        std::cout.setstate(std::ios::failbit);
        ChannelCompression cc(cal.d);
        std::cout.clear();
        peak = peakMB();
        benchmark::DoNotOptimize(cc.singularValues());
    }
    state.counters["partitions"] = double(P);
    state.counters["peak_MB_over_input"] = peak - base;
    state.counters["input_MB"] = double(kSamples * kSpokes * kChannels * P * 8) / (1 << 20);
}

void BM_CompressionApply(benchmark::State& state)
{
    const long P = 2;
    Owned cal(kSamples, kSpokes, kChannels, P);
    fillSynthetic(cal.d, 2);
    std::cout.setstate(std::ios::failbit);
    ChannelCompression cc(cal.d);
    std::cout.clear();
    for (auto _ : state) {
        Data out;
        std::cout.setstate(std::ios::failbit);
        cc.compress(cal.d, out, int(state.range(0)));
        std::cout.clear();
        MallocProxy::free_memory_default(out.m_data);
    }
    state.SetItemsProcessed(state.iterations() * kSamples * kSpokes * P);
}

void BM_SensitivitiesPerPartition(benchmark::State& state)
{
    // Gridded image size 512 x 512 with 32 channels; reference block b x b
    // (default resolution 0.5 gives 256).
    const long n = 512, C = kChannels;
    const int b = int(state.range(0));
    Owned img(n, n, C, 1);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (long c = 0; c < C; ++c) {
        const double ang = 2 * M_PI * c / C;
        for (long y = 0; y < n; ++y)
            for (long x = 0; x < n; ++x) {
                const double dx = x - n / 2, dy = y - n / 2;
                const double obj = dx * dx + dy * dy < 200.0 * 200.0 ? 1.0 : 0.0;
                const double r2 = std::pow(x - n / 2 - 300 * std::cos(ang), 2) + std::pow(y - n / 2 - 300 * std::sin(ang), 2);
                img.d.m_data[x + n * (y + n * c)] =
                    cf(std::polar(obj * std::exp(-r2 / (2 * 250.0 * 250.0)), 0.5 * c)) + cf(0.01f * g(rng), 0.01f * g(rng));
            }
        img.d.setCha(c);
        FourierWrapper::fft2(img.d, img.d, true, true);
    }
    Owned work(n, n, C, 1);
    double peak = 0.0, base = 0.0;
    for (auto _ : state) {
        std::memcpy(work.d.m_data, img.d.m_data, sizeof(cf) * n * n * C);
        resetPeak();
        base = peakMB();
        CoilSenseACCIntACC sense;
        sense.setPatchSizeColLin(2, 2);
        sense.setRefColLin(b, b);
        work.d.setCha(0);
        sense.init(&work.d, &work.d);
        sense.estimateProfile();
        peak = peakMB();
    }
    state.counters["ref"] = b;
    state.counters["peak_MB_over_input"] = peak - base;
    if (std::getenv("CALIB_BENCH_PHASES")) {
        // Split of one estimate into its low-resolution and full-size parts.
        std::memcpy(work.d.m_data, img.d.m_data, sizeof(cf) * n * n * C);
        CoilSenseACCIntACC sense;
        sense.setPatchSizeColLin(2, 2);
        sense.setRefColLin(b, b);
        sense.init(&work.d, &work.d);
        const auto t0 = std::chrono::steady_clock::now();
        sense.calcLowResolutionACC();
        const auto t1 = std::chrono::steady_clock::now();
        sense.bilinearInterpolation();
        const auto t2 = std::chrono::steady_clock::now();
        state.counters["lowres_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["interp_s"] = std::chrono::duration<double>(t2 - t1).count();
    }
}

// cblas_ctrsm as every CBLAS exports it (the enums are passed as ints).
typedef void (*CtrsmFn)(int, int, int, int, int, int, int, const void*, const void*, int, void*, int);
typedef void (*SetThreadsFn)(int);

// A CBLAS loaded privately at run time, so that both implementations can be
// timed in one process whatever the program itself is linked with.
struct Cblas
{
    void* handle = nullptr;
    CtrsmFn ctrsm = nullptr;
    SetThreadsFn setThreads = nullptr;
    explicit Cblas(const char* soname)
    {
        handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            ctrsm = reinterpret_cast<CtrsmFn>(dlsym(handle, "cblas_ctrsm"));
            setThreads = reinterpret_cast<SetThreadsFn>(dlsym(handle, "openblas_set_num_threads"));
        }
    }
};

Cblas& gslCblas()
{
    static Cblas c("libgslcblas.so.0");
    return c;
}

Cblas& openBlas()
{
    static Cblas c("libopenblas.so.0");
    return c;
}

// Lower-triangular factor of a well-conditioned covariance.
std::vector<cf> factor(long C)
{
    std::vector<cf> L(static_cast<size_t>(C * C), cf(0.0f, 0.0f));
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.2f);
    for (long i = 0; i < C; ++i)
        for (long j = 0; j <= i; ++j)
            L[static_cast<size_t>(i * C + j)] = i == j ? cf(1.0f + 0.05f * i, 0.0f) : cf(g(rng), g(rng));
    return L;
}

void solve(Cblas& blas, std::vector<cf>& L, cf* B, long C, long N)
{
    const cf one(1.0f, 0.0f);
    blas.ctrsm(CblasRowMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, int(C), int(N), &one, L.data(), int(C), B,
               int(N));
}

// Whitening of one partition: B := L^-1 B, B = 32 x (512 * 2000) row-major.
// range(0): 0 = GSL's reference CBLAS, 1 = OpenBLAS single-threaded,
// 2 = OpenBLAS with 8 threads.
void BM_WhiteningPartition(benchmark::State& state)
{
    const int which = int(state.range(0));
    const long N = kSamples * kSpokes, C = kChannels;
    Cblas& blas = which == 0 ? gslCblas() : openBlas();
    if (!blas.ctrsm || !gslCblas().ctrsm) {
        state.SkipWithError("CBLAS library not available");
        return;
    }
    std::vector<cf> L = factor(C);
    Owned data(kSamples, kSpokes, C, 1), ref(kSamples, kSpokes, C, 1);
    fillSynthetic(data.d, 7);
    std::memcpy(ref.d.m_data, data.d.m_data, sizeof(cf) * N * C);
    if (blas.setThreads)
        blas.setThreads(which == 1 ? 1 : 8);

    // Agreement with GSL's reference solve on the first 4096 columns (the
    // triangular solve treats columns independently).
    {
        const int cols = 4096;
        std::vector<cf> a(static_cast<size_t>(C * cols));
        for (long c = 0; c < C; ++c)
            std::memcpy(&a[static_cast<size_t>(c * cols)], data.d.m_data + c * N, sizeof(cf) * cols);
        std::vector<cf> b = a;
        solve(gslCblas(), L, a.data(), C, cols);
        solve(blas, L, b.data(), C, cols);
        double maxRel = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
            maxRel = std::max(maxRel, double(std::abs(a[i] - b[i]) / (std::abs(a[i]) + 1e-6f)));
        state.counters["max_rel_diff_vs_gsl"] = maxRel;
    }
    if (which == 2) {
        // Does the threaded solve give the same bits as the single-threaded one?
        std::vector<cf> one1(ref.d.m_data, ref.d.m_data + N * C), many(one1);
        blas.setThreads(1);
        solve(blas, L, one1.data(), C, N);
        blas.setThreads(8);
        solve(blas, L, many.data(), C, N);
        state.counters["bitwise_1_vs_8_threads"] = std::memcmp(one1.data(), many.data(), sizeof(cf) * N * C) == 0;
    }

    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(data.d.m_data, ref.d.m_data, sizeof(cf) * N * C);
        state.ResumeTiming();
        solve(blas, L, data.d.m_data, C, N);
        benchmark::DoNotOptimize(data.d.m_data);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// The library path as the driver calls it (the CBLAS the program is linked
// with: OpenBLAS ahead of GSL's reference CBLAS).
void BM_NoiseDecorrelationApply(benchmark::State& state)
{
    Owned noise(26, 200, kChannels, 1);
    fillSynthetic(noise.d, 9);
    NoiseDecorrelation nd(noise.d);
    Owned data(kSamples, kSpokes, kChannels, 1);
    fillSynthetic(data.d, 10);
    for (auto _ : state) {
        std::cout.setstate(std::ios::failbit);
        nd.apply(data.d, nullptr);
        std::cout.clear();
    }
    state.SetItemsProcessed(state.iterations() * kSamples * kSpokes);
}
} // namespace

BENCHMARK(BM_CompressionSVD)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CompressionApply)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SensitivitiesPerPartition)->Arg(24)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WhiteningPartition)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoiseDecorrelationApply)->Unit(benchmark::kMillisecond)->UseRealTime();
