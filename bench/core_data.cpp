// Element-wise operations of the array view and buffer allocation, each beside
// a plain loop over std::complex<float> arrays as its baseline.
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

namespace {

typedef std::complex<float> cfloat;

// Three arrays of n x n x 1 x nPar complex samples, allocated through DataHelper and released only
// by the destructor via MallocProxy; x and y are preset with the same two values the plain-vector
// baseline fills its inputs with, so both sides multiply the same numbers.
struct Views {
    Data dst, x, y;
    explicit Views(long n, long nPar) {
        for (Data* d : {&dst, &x, &y}) DataHelper::allocate(*d, n, n, 1, nPar);
        x.preset(0.5f, -0.25f);
        y.preset(1.5f, 0.75f);
    }
    ~Views() {
        for (Data* d : {&dst, &x, &y}) MallocProxy::free_memory_default(d->m_data);
    }
};

// Items are samples per iteration; bytes count three complex floats per sample (two inputs read,
// one output written), so n = 256 and nPar = 16 give 1,048,576 samples and 25,165,824 bytes per
// iteration.
void setCounters(benchmark::State& state, long samples) {
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * samples * 3 * static_cast<long>(sizeof(cfloat)));
}

void BM_DataMul(benchmark::State& state) {
    const long n = state.range(0), nPar = state.range(1);
    Views v(n, nPar);
    for (auto _ : state) {
        Data::Mul(v.dst, v.x, v.y);
        benchmark::DoNotOptimize(v.dst.m_data);
    }
    setCounters(state, n * n * nPar);
}

void BM_DataDiv(benchmark::State& state) {
    const long n = state.range(0), nPar = state.range(1);
    Views v(n, nPar);
    for (auto _ : state) {
        Data::Div(v.dst, v.x, v.y);
        benchmark::DoNotOptimize(v.dst.m_data);
    }
    setCounters(state, n * n * nPar);
}

void BM_DataMulSlice(benchmark::State& state) {
    const long n = state.range(0);
    // One slice only, hence n * n samples in the counters.
    Views v(n, 1);
    for (auto _ : state) {
        Data::MulSlice(v.dst, v.x, v.y, true);
        benchmark::DoNotOptimize(v.dst.m_data);
    }
    setCounters(state, n * n);
}

// Baseline: the same product over plain vectors.
void BM_PlainComplexMul(benchmark::State& state) {
    const long n = state.range(0), nPar = state.range(1);
    // The product is formed in long before the cast, as in the counters; 256 x 256 x 16 gives
    // 1,048,576 elements.
    const size_t total = static_cast<size_t>(n * n * nPar);
    std::vector<cfloat> d(total), x(total, cfloat(0.5f, -0.25f)), y(total, cfloat(1.5f, 0.75f));
    for (auto _ : state) {
        for (size_t i = 0; i < total; ++i) d[i] = x[i] * y[i];
        benchmark::DoNotOptimize(d.data());
    }
    setCounters(state, n * n * nPar);
}

void BM_DataHelperAllocate(benchmark::State& state) {
    const long n = state.range(0), nCha = state.range(1);
    // Each iteration allocates and frees one array, so the time includes both; bytes count 8 per
    // complex float sample, 4,194,304 for n = 256 and eight channels.
    for (auto _ : state) {
        Data d;
        benchmark::DoNotOptimize(DataHelper::allocate(d, n, n, nCha, 1));
        MallocProxy::free_memory_default(d.m_data);
    }
    state.SetBytesProcessed(state.iterations() * n * n * nCha * 8);
}

// Baseline: value-initialised vector of the same size.
void BM_VectorZeroAllocate(benchmark::State& state) {
    const long n = state.range(0), nCha = state.range(1);
    for (auto _ : state) {
        // A value-initialised vector zeroes every element, so this time includes that write.
        std::vector<cfloat> v(static_cast<size_t>(n * n * nCha));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(state.iterations() * n * n * nCha * 8);
}

}  // namespace

BENCHMARK(BM_DataMul)->Args({256, 1})->Args({256, 16});
BENCHMARK(BM_PlainComplexMul)->Args({256, 1})->Args({256, 16});
BENCHMARK(BM_DataDiv)->Args({256, 16});
BENCHMARK(BM_DataMulSlice)->Arg(256);
BENCHMARK(BM_DataHelperAllocate)->Args({256, 8})->Args({512, 16});
BENCHMARK(BM_VectorZeroAllocate)->Args({256, 8})->Args({512, 16});
