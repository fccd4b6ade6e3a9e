// The execution stage as a run uses it: per-slice job files (k-space of a
// phantom through the multi-frame model, smooth coil maps) reconstructed by
// TrelkR::executeJob, assembled and written as DICOM series. Wall time of
// the whole stage and the process's peak resident memory.
//
// Arguments: slices, channels, readout samples (with 2x oversampling),
// spokes per frame, frames, RecoAlgo. The mid-size case is 8 slices, 12
// channels, 256 samples, 28 frames of 21 spokes (588 spokes), CG.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Benchmark arguments plus what writeFiles fills in: the scratch directory, every spoke angle in
// acquisition order (spokes x frames values) and one input, coil-profile and output path per
// slice.
struct Case {
    int slices, channels, samples, spokes, frames, algo;
    std::string dir;
    std::vector<float> angles;
    std::vector<QString> inputs, profiles, outputs;
};

// Uses the processor count as a fixed thread limit, and the same gridding and reconstruction
// oversampling (1.5 and 1.0) and readout shift (0.5) that writeFiles sets before simulating, so
// the reconstruction grids like the simulation; one spokes-per-frame entry covers all frames.
void configure(TrelkConfig& cfg, Case const& c)
{
    cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
    cfg.System.AutoMaxThreads = false;
    cfg.System.MaxThreads = omp_get_num_procs();
    cfg.System.GriddingOversampling = 1.5f;
    cfg.System.ReconOversampling = 1.0f;
    cfg.System.ReadoutShift = 0.5f;
    cfg.Reconstruction.RecoAlgo = c.algo;
    cfg.Preprocessing.vSpokesPerTimeStamp = std::vector<int>(1, c.spokes);
}

// Writes the job's files: a phantom of two discs (one of them enhancing)
// through the model, coil maps as Gaussians beyond the four sides.
void writeFiles(Case& c)
{
    char templ[] = "/tmp/trelk-bench-execute-XXXXXX";
    c.dir = ::mkdtemp(templ);
    int const X = c.samples, N = X, C = c.channels, T = c.frames;
    // Golden-angle step pi (sqrt 5 - 1) / 2, about 1.9416 rad; spoke 4 gets 4 x 1.9416 - 2 pi,
    // about 1.4833.
    double const golden = M_PI * (std::sqrt(5.0) - 1.0) / 2.0;
    for (int i = 0; i < c.spokes * T; ++i)
        c.angles.push_back(static_cast<float>(std::fmod(i * golden, 2.0 * M_PI)));
    std::vector<float*> frameAngles;
    // Pointers into c.angles, one per frame; c.angles gets no more elements afterwards, so they
    // stay valid, and BM_ExecuteStage hands the same kind of pointers to the job.
    for (int t = 0; t < T; ++t)
        frameAngles.push_back(c.angles.data() + t * c.spokes);
    // Class-wide gridding settings, set before the model's static init.
    RadialGridding2D::setOSFactors(1.5f, 1.0f);
    RadialGridding2D::setShiftCorrection(0.0f, 0.0f);
    RadialGridding2D::m_readoutShift = 0.5f;
    std::streambuf* out = std::cout.rdbuf(nullptr);
    SignalModelRadial2DMultiT_LUT::init(X, C, std::vector<int>(T, c.spokes), frameAngles, 1, 0);
    SignalModelRadial2DMultiT_LUT model;
    model.init();

    Data maps, image, k;
    DataHelper::allocate(maps, N, N, C, 1);
    DataHelper::allocate(image, N, N, 1, T);
    DataHelper::allocate(k, X, c.spokes, C, T);
    for (int ch = 0; ch < C; ++ch) {
        // Coil centre by ch % 4: before the first column, past the last column, before the first
        // row or past the last row, 0.2 N outside; for N = 256 and ch = 1 the centre is (307.2,
        // 128). Amplitude falls as exp(-r^2 / (N^2 / 2)), phase is 0.3 ch plus a ramp along x - y.
        double const cx = ch % 4 == 0 ? -0.2 * N : ch % 4 == 1 ? 1.2 * N : 0.5 * N;
        double const cy = ch % 4 == 2 ? -0.2 * N : ch % 4 == 3 ? 1.2 * N : 0.5 * N;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                double const r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                maps.data(ch, 0)[y * N + x] =
                    std::complex<float>(std::polar(std::exp(-r2 / (0.5 * N * N)), 0.3 * ch + 0.01 * (x - y)));
            }
    }
    model.setCoilProfiles(&maps);
    for (int s = 0; s < c.slices; ++s) {
        for (int t = 0; t < T; ++t)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    double const dx = x - N / 2.0, dy = y - N / 2.0;
                    // Background disc of radius N / 5 at value 1; a disc of radius N / 20, shifted
                    // N / 16 along x, takes 0.5 + 0.1 t + 0.05 s, e.g. 1.55 at frame 10 of slice
                    // 1.
                    double v = dx * dx + dy * dy < N * N / 25.0 ? 1.0 : 0.0;
                    if ((dx - N / 16.0) * (dx - N / 16.0) + dy * dy < N * N / 400.0)
                        v = 0.5 + 0.1 * t + 0.05 * s;
                    image.data(0, t)[y * N + x] = std::complex<float>(static_cast<float>(v), 0.0f);
                }
        for (int ch = 0; ch < C; ++ch) {
            // Both maps and k are switched to channel ch before each forward transform, which gets
            // no profile argument; maps returns to channel 0 before it is exported.
            maps.setCha(ch);
            k.setCha(ch);
            model.transformForward(image, k, nullptr);
        }
        maps.setCha(0);
        char name[64];
        std::snprintf(name, sizeof(name), "/slc%02d.", s);
        c.inputs.push_back(QString::fromStdString(c.dir + name + "multiT.data"));
        c.profiles.push_back(QString::fromStdString(c.dir + name + "profiles.data"));
        c.outputs.push_back(QString::fromStdString(c.dir + name + "reco.data"));
        // Export results are not checked.
        DataIO::exportData(&k, c.inputs.back().toStdString().c_str(), false);
        DataIO::exportData(&maps, c.profiles.back().toStdString().c_str(), false);
    }
    MallocProxy::free_memory_default(maps.m_data);
    MallocProxy::free_memory_default(image.m_data);
    MallocProxy::free_memory_default(k.m_data);
    // Paired with the static init above.
    SignalModelRadial2DMultiT_LUT::cleanup();
    std::cout.rdbuf(out);
}

// The files are written once, outside the timed loop; each iteration builds a new configuration
// and driver, and only one iteration runs.
void BM_ExecuteStage(benchmark::State& state)
{
    Case c;
    c.slices = static_cast<int>(state.range(0));
    c.channels = static_cast<int>(state.range(1));
    c.samples = static_cast<int>(state.range(2));
    c.spokes = static_cast<int>(state.range(3));
    c.frames = static_cast<int>(state.range(4));
    c.algo = static_cast<int>(state.range(5));
    writeFiles(c);
    for (auto _ : state) {
        TrelkConfig cfg;
        configure(cfg, c);
        std::ostringstream sink;
        // Both streams go into one string during the run; the driver's block closes before they
        // are restored, so its destruction output is captured too.
        std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
        std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
        int status = 0;
        {
            TrelkR driver;
            driver.configure(&cfg, "bench.job.txt", nullptr);
            TrelkR::jobParams& job = driver.jobRecord();
            for (int s = 0; s < c.slices; ++s) {
                job.inputFiles << c.inputs[static_cast<size_t>(s)];
                job.profileFiles << c.profiles[static_cast<size_t>(s)];
                job.outputFiles << c.outputs[static_cast<size_t>(s)];
            }
            job.spokesPerFrame.assign(static_cast<size_t>(c.frames), c.spokes);
            for (int t = 0; t < c.frames; ++t) {
                job.frameAngles.push_back(c.angles.data() + t * c.spokes);
                job.frameTimes.push_back(static_cast<float>(t));
            }
            driver.setDicomDir(QString::fromStdString(c.dir + "/dcm"));
            ::mkdir((c.dir + "/dcm").c_str(), 0777);
            driver.executeJob();
            status = driver.exitStatus();
        }
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        if (status != 0)
            state.SkipWithError("the execution stage failed");
    }
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, so this is the peak over the whole process, file writing
    // included, in megabytes.
    state.counters["peak_RSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["threads"] = omp_get_num_procs();
    // Removes the job files and the DICOM output together.
    std::system(("rm -rf '" + c.dir + "'").c_str());
}

// slices, channels, samples, spokes per frame, frames, RecoAlgo
BENCHMARK(BM_ExecuteStage)
    ->Args({2, 4, 64, 16, 8, 0})
    ->Args({2, 4, 64, 16, 8, 1})
    ->Args({8, 12, 256, 21, 28, 0})
    ->Args({8, 12, 256, 21, 28, 1})
    ->Args({1, 4, 256, 21, 28, 1})  // one coil-compressed slice: the frames keep every thread busy
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
