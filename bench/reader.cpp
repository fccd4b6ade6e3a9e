// Raw-file reader: wall time, bytes read and peak memory of k-space slab reads
// from a large synthetic file (multi-measurement layout, 32 channels, 512
// readout samples, 2000 spokes per partition, partitions inside the spoke
// loop). The partition count defaults to 8 (a 2.1 GB file); set
// TRELK_BENCH_READER_PARTITIONS=32 for the full 8.5 GB measurement (needs as
// much free disk and about twice that in memory). The file goes to
// TRELK_BENCH_DIR (default /tmp) and is removed at exit; TRELK_BENCH_READER_FILE
// names an existing file to read instead.
//
// Cases, each beside its baseline:
//   AllPartitions  - every partition at full readout: one pass over the file
//                    for all channels, straight into the output;
//   PerChannelWalk - the same minus the last partition: the per-channel walk
//                    (the file scanned once per channel), the baseline;
//   CentrePartition - one partition of all channels (calibration-style read).

#include "core/Data.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "reference/RawFileWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const int kChannels = 32, kCols = 512, kSpokes = 2000;

int partitions()
{
    const char* p = std::getenv("TRELK_BENCH_READER_PARTITIONS");
    return p && std::atoi(p) > 0 ? std::atoi(p) : 8;
}

struct BenchFile {
    std::string path;
    long long bytes = 0;
    bool own = true;
    BenchFile()
    {
        // An existing file (written by trelk_write_raw with --cols 512
        // --channels 32 --spokes 2000) can be given instead; it is kept.
        if (const char* given = std::getenv("TRELK_BENCH_READER_FILE")) {
            path = given;
            own = false;
            std::ifstream f(path, std::ios::binary | std::ios::ate);
            bytes = f.tellg();
            return;
        }
        const char* dir = std::getenv("TRELK_BENCH_DIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/trelk_bench_reader_" + std::to_string(getpid()) + ".dat";
        rawfile::Acquisition a;
        a.layout = rawfile::Layout::VD;
        a.cols = kCols;
        a.channels = kChannels;
        a.spokes = kSpokes;
        a.partitions = partitions();
        a.fillSamples = false;
        if (!rawfile::writeFile(path, rawfile::makeFile(a)))
            std::fprintf(stderr, "bench_reader: cannot write %s\n", path.c_str());
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        bytes = f.tellg();
    }
    ~BenchFile()
    {
        if (own)
            std::remove(path.c_str());
    }
};

BenchFile& file()
{
    static BenchFile f;
    return f;
}

// Bytes the process has read through read(2) so far (page cache included).
long long readBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long v = 0;
    while (io >> key >> v)
        if (key == "rchar:")
            return v;
    return 0;
}

double peakRssMB()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void readSlab(benchmark::State& state, int parFrom, int parTo)
{
    BenchFile& f = file();
    std::unique_ptr<MeasReader> r(new MeasReader(QString::fromStdString(f.path), false, false));
    ReaderConfig cfg;
    cfg.nLinOut = kSpokes;
    long long bytes = 0;
    double outMB = 0;
    for (auto _ : state) {
        Data out;
        const long long before = readBytes();
        const int n = r->readDataSlab(out, parFrom, parTo, 0, {}, cfg);
        bytes += readBytes() - before;
        outMB = double(out.getLen(Data::DIM_X)) * out.getLen(Data::DIM_Y) * out.getLen(Data::DIM_CHA) *
                out.getLen(Data::DIM_PAR) * 8.0 / 1048576.0;
        if (n != kSpokes)
            state.SkipWithError("slab read failed");
        MallocProxy::free_memory_default(out.m_data);
    }
    state.counters["file_GB"] = double(f.bytes) / 1e9;
    state.counters["read_GB_per_slab"] = double(bytes) / double(state.iterations()) / 1e9;
    state.counters["output_MB"] = outMB;
    state.counters["peak_rss_MB"] = peakRssMB();
}

void BM_AllPartitions(benchmark::State& state)
{
    readSlab(state, 0, partitions() - 1);
}

void BM_PerChannelWalk(benchmark::State& state)
{
    readSlab(state, 0, partitions() - 2);
}

void BM_CentrePartition(benchmark::State& state)
{
    readSlab(state, partitions() / 2, partitions() / 2);
}

} // namespace

BENCHMARK(BM_CentrePartition)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AllPartitions)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PerChannelWalk)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
