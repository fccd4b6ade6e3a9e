// Preparation stage on a realistic slab: a synthetic raw file (multi-
// measurement layout, 512 readout samples incl. oversampling, 32 channels,
// 2000 golden-angle spokes, partitions inside the spoke loop) holding three
// Gaussian blobs seen by coils of different complex weight, plus independent
// channel noise (so that noise whitening and coil compression have real
// work); the coil compression keeps 12 virtual channels.
//
// Cases:
//   Steps       - the stage's steps one after the other, in the stage's order,
//                 with the wall time of each as a counter (seconds);
//   WholeStage  - TrelkR::prepare exactly as the program runs it. Its peak
//                 memory ("Maximum resident set size" of GNU time, or the
//                 counter peak_rss_MB) is set against kspace_MB, the raw
//                 k-space itself.
//
// Environment: TRELK_BENCH_PREPARE_PARTITIONS (default 4; 16 is the full
// slab, about 4.2 GB of k-space and three times that in memory),
// TRELK_BENCH_PREPARE_THREADS (default 4), TRELK_BENCH_DIR (default /tmp) for
// the temporary directory (removed at exit), TRELK_BENCH_PREPARE_FILE for a
// raw file kept between runs (written first when missing, by a child process
// so that the writer's memory does not count). For GNU time:
//   TRELK_BENCH_PREPARE_FILE=/tmp/slab.dat build/bench/bench_prepare --benchmark_filter=Steps
//   /usr/bin/time -v env TRELK_BENCH_PREPARE_FILE=/tmp/slab.dat
//       build/bench/bench_prepare --benchmark_filter=WholeStage   (one line)

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "core/Data.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "reference/RawFileWriter.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int const kChannels = 32, kCols = 512, kSpokes = 2000;

int envInt(char const* name, int def)
{
    char const* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

int partitions() { return envInt("TRELK_BENCH_PREPARE_PARTITIONS", 4); }
int threads() { return envInt("TRELK_BENCH_PREPARE_THREADS", 4); }

std::string benchDir()
{
    char const* d = std::getenv("TRELK_BENCH_DIR");
    return std::string(d && *d ? d : "/tmp") + "/trelk_bench_prepare_" + std::to_string(getpid());
}

// Signal: three Gaussian blobs on golden-angle spokes, weighted per coil and
// partition; noise: a hash of the sample's indices, uniform in +-1 per part.
std::complex<float> sample(int rep, int par, int line, int cha, int x)
{
    if (rep < 0)
        return std::complex<float>(1.0f + 0.01f * static_cast<float>(x), 0.0f);
    double const golden = 1.9416110387254664, pi = 3.14159265358979323846;
    double const theta = std::fmod(line * golden, 2.0 * pi);
    double const k = (x - kCols / 2.0) / kCols;
    double const kx = k * std::cos(theta), ky = k * std::sin(theta);
    double const blobs[3][4] = {{0, 0, 6, 1.0}, {5, -3, 2, 0.6}, {-6, 4, 3, 0.4}};
    std::complex<double> v = 0;
    for (auto const& b : blobs) {
        double const s = b[2] * kCols / 16.0;
        double const amp = b[3] * 2.0 * pi * s * s * std::exp(-2.0 * pi * pi * s * s * k * k);
        double const ph = -2.0 * pi * (kx * b[0] + ky * b[1]) * kCols / 16.0;
        v += amp * std::complex<double>(std::cos(ph), std::sin(ph));
    }
    v *= (1.0 + 0.1 * cha) * std::polar(1.0, 0.3 * cha) * (1.0 + 0.05 * par);
    uint64_t h = (static_cast<uint64_t>(line) * 2654435761u) ^ (static_cast<uint64_t>(x) << 20) ^
                 (static_cast<uint64_t>(cha) << 40) ^ (static_cast<uint64_t>(par) << 50);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    double const nr = static_cast<double>(h & 0xffff) / 32768.0 - 1.0;
    double const ni = static_cast<double>((h >> 16) & 0xffff) / 32768.0 - 1.0;
    double const noise = 20.0;
    return std::complex<float>(static_cast<float>(v.real() + noise * nr), static_cast<float>(v.imag() + noise * ni));
}

// Writes the raw file in a child process, so that the writer's own memory
// (it holds the whole file) never counts in this process's peak.
bool writeRawFile(std::string const& path)
{
    pid_t const child = fork();
    if (child == 0) {
        rawfile::Acquisition a;
        a.layout = rawfile::Layout::VD;
        a.cols = kCols;
        a.channels = kChannels;
        a.spokes = kSpokes;
        a.partitions = partitions();
        a.sample = sample;
        _exit(rawfile::writeFile(path, rawfile::makeFile(a)) ? 0 : 1);
    }
    int status = 1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Setup {
    std::string dir, raw, ini;
    bool ownRaw = true;
    double kspaceMB = 0;
    Setup()
    {
        dir = benchDir();
        QDir().mkpath(QString::fromStdString(dir));
        // TRELK_BENCH_PREPARE_FILE keeps the raw file (written there when it
        // does not exist yet) for runs under GNU time.
        char const* given = std::getenv("TRELK_BENCH_PREPARE_FILE");
        ownRaw = !(given && *given);
        raw = ownRaw ? dir + "/meas_MID00001_FID1_bench.dat" : std::string(given);
        if (!QFile::exists(QString::fromStdString(raw)) && !writeRawFile(raw))
            std::fprintf(stderr, "bench_prepare: cannot write %s\n", raw.c_str());
        ini = dir + "/bench.ini";
        // Twelve virtual channels: the blobs' signal has rank 1 across the
        // coils, so an energy fraction would keep a single channel, unlike
        // a measurement.
        std::ofstream(ini) << "[System]\nAutoMaxThreads=false\nMaxThreads=" << threads()
                           << "\n[Preprocessing]\nCompressionQuality=12\n";
        kspaceMB = 8.0 * kCols * kSpokes * kChannels * partitions() / 1048576.0;
    }
    ~Setup() { QDir(QString::fromStdString(dir)).removeRecursively(); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

double peakRssMB()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Peak resident memory since the last reset (VmHWM), in MB, and a reset of it
// (Linux clear_refs "5"), for a peak per step.
double stepPeakMB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    double kb = 0;
    while (status >> key)
        if (key == "VmHWM:" && status >> kb)
            break;
    std::ofstream("/proc/self/clear_refs") << "5";
    return kb / 1024.0;
}

struct Clock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    double lap()
    {
        auto const now = std::chrono::steady_clock::now();
        double const s = std::chrono::duration<double>(now - t).count();
        t = now;
        return s;
    }
};

// One configured run: the stage's output goes to a log file beside the data,
// not to the console.
struct Run {
    std::ofstream log;
    std::streambuf* out;
    TrelkConfig cfg;
    TrelkR driver;
    Run(Setup const& s, std::string const& logName) : log(s.dir + "/" + logName), out(std::cout.rdbuf(log.rdbuf()))
    {
        cfg.parseConfigFile(s.ini.c_str());
        driver.configure(&cfg, s.raw.c_str(), nullptr);
    }
    ~Run() { std::cout.rdbuf(out); }
};

void BM_Steps(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        Run run(s, "steps.log");
        TrelkConfig& cfg = run.cfg;
        TrelkR& driver = run.driver;
        boost::shared_ptr<MeasReader> reader = driver.getRawReader();
        if (!reader) {
            state.SkipWithError("raw file not readable");
            return;
        }
        QString const job = QString::fromStdString(s.dir + "/steps/MID00001.multiT.job.txt");
        QDir().mkpath(QString::fromStdString(s.dir + "/steps"));
        stepPeakMB();
        Clock c;
        Data kspace;
        ReaderConfig rc;
        rc.fftPar = true;
        rc.nLinOut = cfg.Input.MaxSpokes;
        int const n = reader->readDataSlab(kspace, 0, partitions() - 1, 0, driver.getMeasParams().channels, rc);
        state.counters["read_s"] = c.lap();
        state.counters["read_peakMB"] = stepPeakMB();
        TrelkR::rescaleFirstSpokes(kspace, 5, std::min(n - 5, 25), 0.75f);
        cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
        driver.computeTrajectory(n);
        state.counters["rescale_angles_s"] = c.lap();
        state.counters["rescale_angles_peakMB"] = stepPeakMB();
        Data prescan;
        driver.doNoiseDecorrelation(kspace, &prescan);
        state.counters["noise_s"] = c.lap();
        state.counters["noise_peakMB"] = stepPeakMB();
        Data images, sens, norm;
        driver.performSingleGridding(&kspace, &images, cfg.Preprocessing.angles);
        state.counters["gridding_s"] = c.lap();
        state.counters["gridding_peakMB"] = stepPeakMB();
        driver.filterSensitivitiesSilent(&images, &sens);
        state.counters["sensitivities_s"] = c.lap();
        state.counters["sensitivities_peakMB"] = stepPeakMB();
        TrelkR::computeNormalizationImage(norm, sens);
        TrelkR::cropToReconMatrix(kspace.getLen(Data::DIM_X), sens, norm);
        state.counters["normalisation_s"] = c.lap();
        state.counters["normalisation_peakMB"] = stepPeakMB();
        driver.compressChannels(kspace, sens, prescan);
        state.counters["compression_s"] = c.lap();
        state.counters["compression_peakMB"] = stepPeakMB();
        state.counters["channels_kept"] = static_cast<double>(kspace.getLen(Data::DIM_CHA));
        driver.saveMultiT(&kspace, &images, &sens, &norm, job);
        state.counters["frames_files_s"] = c.lap();
        state.counters["frames_files_peakMB"] = stepPeakMB();
        for (Data* d : {&kspace, &images, &sens, &norm})
            MallocProxy::free_memory_default(d->m_data);
        QDir(QString::fromStdString(s.dir + "/steps")).removeRecursively();
    }
    state.counters["kspace_MB"] = s.kspaceMB;
    state.counters["peak_rss_MB"] = peakRssMB();
}

void BM_WholeStage(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        Run run(s, "stage.log");
        run.driver.prepare((s.dir + "/stage").c_str());
        if (run.driver.exitStatus() != TrelkR::RUN_OK)
            state.SkipWithError("preparation stage failed");
        QDir(QString::fromStdString(s.dir + "/stage")).removeRecursively();
    }
    state.counters["kspace_MB"] = s.kspaceMB;
    state.counters["peak_rss_MB"] = peakRssMB();
}

}  // namespace

BENCHMARK(BM_Steps)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WholeStage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
