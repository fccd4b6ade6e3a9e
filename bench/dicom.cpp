// DICOM export: 12-bit conversion of a slice's frames and writing them as one
// time series (one file per frame).

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/DicomIO.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// One n x n image per frame with a single channel; sample i gets real part i % 4099 and imaginary
// part i % 13 (i = 4100 gives 1 + 5i), so values vary across the slice; the destructor frees the
// samples.
struct Slice
{
    Data d;
    Slice(long n, long frames)
    {
        DataHelper::allocate(d, n, n, 1, frames);
        const long total = n * n * frames;
        for (long i = 0; i < total; ++i)
            d[unsigned(i)] = std::complex<float>(float(i % 4099), float(i % 13));
    }
    ~Slice() { MallocProxy::free_memory_default(d.m_data); }
};

void BM_Data2Uint(benchmark::State& state)
{
    Slice s(state.range(0), state.range(1));
    for (auto _ : state) {
        // Each call returns a new buffer, freed in the same iteration so memory stays flat across
        // iterations.
        unsigned short* w = DicomIO::data2uint(&s.d, true, -1.0f, -1.0f);
        benchmark::DoNotOptimize(w);
        MallocProxy::free_memory_default(w);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0) * state.range(1));
}
BENCHMARK(BM_Data2Uint)->Args({256, 60})->Args({512, 20})->Unit(benchmark::kMillisecond);

// One slice of `frames` images written into a scratch directory; items = files.
void BM_ContinueTimeSeries(benchmark::State& state)
{
    Slice s(state.range(0), state.range(1));
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bench_dicom_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) {
        state.SkipWithError("no scratch directory");
        return;
    }
    DicomIO::Dicom4DInfo info;
    for (long t = 0; t < state.range(1); ++t)
        info.acquisitionTimes.push_back("120000.000000");
    // Standard error gets a null buffer for the timed loop and is restored afterwards.
    std::streambuf* saved = std::cerr.rdbuf(nullptr); // the per-slice range line
    int slice = 0;
    for (auto _ : state) {
        DicomIO::ExportReport report;
        // The slice index advances each iteration and wraps at 1000.
        DicomIO::continueTimeSeries(&s.d, dir, info, slice++ % 1000, false, 0.0f, 4095.0f, &report);
        if (report.filesFailed)
            state.SkipWithError("files failed");
    }
    std::cerr.rdbuf(saved);
    state.SetItemsProcessed(state.iterations() * state.range(1));
    // Bytes count 2 per pixel per frame written.
    state.SetBytesProcessed(state.iterations() * state.range(1) * state.range(0) * state.range(0) * 2);
    std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_ContinueTimeSeries)->Args({256, 60})->Args({512, 20})->Unit(benchmark::kMillisecond);

} // namespace
