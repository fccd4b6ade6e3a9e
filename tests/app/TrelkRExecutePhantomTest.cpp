// The execution stage end to end on a simulated dynamic phantom: per-slice
// files as a prepared run leaves them, reconstructed by the driver, written
// as DICOM series and read back with pydicom.

#include "PhantomJob.h"
#include "PrepareTestUtil.h"
#include "TestFiles.h"
#include "app/MeasurementRecord.h"
#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reference/RawFileWriter.h"
#include "interchange/DicomReadback.h"
#include "reference/TestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using trelktest::PhantomJob;
using trelktest::ScratchDir;

// The phantom's files are simulated once for the whole suite.
class ExecutePhantom : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new ScratchDir();
        s_job = new PhantomJob(s_dir->path());
    }
    static void TearDownTestSuite()
    {
        delete s_job;
        delete s_dir;
    }

    struct Run {
        int status;
        std::string summary;  // the failure the run's last line names
        std::string out, err;
        std::string resultDir, dcmDir;
    };

    // One execution stage with the given settings; results in a fresh
    // directory below `where`, DICOM files in `dcm` (made when empty).
    Run execute(ScratchDir const& where, TrelkConfig& cfg, std::string const& name, std::string dcm = "",
                std::function<void(TrelkR&)> edit = nullptr,
                boost::shared_ptr<TrelkEnvironment> env = boost::shared_ptr<TrelkEnvironment>(),
                std::string const& input = "")
    {
        Run r;
        r.resultDir = where.path() + "/" + name;
        r.dcmDir = dcm.empty() ? where.path() + "/" + name + "-dcm" : dcm;
        ::mkdir(r.resultDir.c_str(), 0777);
        ::mkdir(r.dcmDir.c_str(), 0777);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            TrelkR driver(env);
            driver.configure(&cfg, input.empty() ? (s_dir->path() + "/job.txt").c_str() : input.c_str(), nullptr);
            s_job->fillJob(driver, r.resultDir);
            driver.setDicomDir(QString::fromStdString(r.dcmDir));
            if (edit)
                edit(driver);
            driver.executeJob();
            r.status = driver.exitStatus();
            r.summary = driver.failureSummary().toStdString();
        }
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }

    static std::string resultFile(std::string const& dir, int s)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/slc%02d.reco.data", s);
        return dir + name;
    }
    static std::string dicomFile(std::string const& dir, int t, int s, char const* prefix = "")
    {
        char name[64];
        std::snprintf(name, sizeof(name), "/%sreco.%03d.%03d.dcm", prefix, t, s);
        return dir + name;
    }

    // A job file of every slice of the phantom and its angles file in
    // work, results in `out` (created); returns the job file's path. The
    // record beside it holds `lines` (each "in,angles,profile,norm,out") as
    // the job lines of slices 0, 1, ... when given, else the job file's.
    static std::string writeJobFile(ScratchDir const& work, std::string const& out,
                                    std::vector<std::string> lines = {})
    {
        ::mkdir(out.c_str(), 0777);
        std::string angles = std::to_string(PhantomJob::frames) + "\r\n";
        for (int t = 0; t < PhantomJob::frames; ++t)
            angles += std::to_string(PhantomJob::spokes) + " ";
        angles += "\r\n";
        for (int t = 0; t < PhantomJob::frames; ++t) {
            for (int i = 0; i < PhantomJob::spokes; ++i) {
                char v[40];
                std::snprintf(v, sizeof(v), "%.15g ",
                              static_cast<double>(s_job->angles[static_cast<size_t>(t * PhantomJob::spokes + i)]));
                angles += v;
            }
            angles += "\r\n";
        }
        work.write("MID7.multiTangles.txt", angles);
        std::string job;
        bool const ownLines = lines.empty();
        for (int s = 0; s < PhantomJob::slices; ++s) {
            std::string const line = s_job->inputs[static_cast<size_t>(s)] + ",MID7.multiTangles.txt," +
                                     s_job->profiles[static_cast<size_t>(s)] + ",," + resultFile(out, s);
            job += line + "\r\n";
            if (ownLines)
                lines.push_back(line);
        }
        // The measurement record a preparation keeps beside its job file: no
        // raw file behind it, one segment of 16 spokes per frame.
        MeasurementRecord record;
        for (int t = 0; t < PhantomJob::frames; ++t)
            record.frameTimes.push_back((t + 0.5f) * PhantomJob::spokes);
        record.firstSpokeInSegment = {0};
        record.spokesPerFrameInSegment = {PhantomJob::spokes};
        record.segmentFirstFrame = {0};
        for (size_t i = 0; i < lines.size(); ++i) {
            MeasurementRecord::JobLine l;
            l.slice = static_cast<int>(i);
            std::istringstream fields(lines[i]);
            for (std::string& f : l.fields)
                std::getline(fields, f, ',');
            record.jobLines.push_back(l);
        }
        // The files of the job, by content.
        std::vector<std::string> files = {work.path() + "/MID7.multiTangles.txt"};
        files.insert(files.end(), s_job->inputs.begin(), s_job->inputs.end());
        files.insert(files.end(), s_job->profiles.begin(), s_job->profiles.end());
        for (std::string const& f : files) {
            MeasurementRecord::JobFile entry;
            if (!f.empty() && MeasurementRecord::describeFile(f, entry, nullptr))
                record.jobFiles.push_back(entry);
        }
        EXPECT_TRUE(record.write(work.path() + "/MID7.multiTmeasurement.txt", nullptr));
        return work.write("MID7.multiT.job.txt", job);
    }
    // Settings of a direct reconstruction of that job file.
    static std::string jobFileSettings(ScratchDir const& work)
    {
        return work.write("run.ini", "[Input]\nSourceType=2\n[System]\nMaxThreads=2\nAutoMaxThreads=false\n"
                                     "GriddingOversampling=1.5\nReconOversampling=1\nReadoutShift=0.5\n"
                                     "[Reconstruction]\nRecoAlgo=0\n[Preprocessing]\nSpokesPerFrame1=16\n");
    }

    // The 12-bit words the window of the run gives the result files: the
    // maximum is 1.5 times the 99.99th percentile of every magnitude of the
    // slices given.
    static std::vector<std::vector<unsigned>> expectedWords(std::vector<std::vector<float>> const& slices)
    {
        std::vector<float> all;
        for (auto const& m : slices)
            all.insert(all.end(), m.begin(), m.end());
        std::sort(all.begin(), all.end());
        size_t const k = std::min(all.size() - 1, static_cast<size_t>(std::floor(static_cast<double>(
                                                     static_cast<float>(all.size())) * static_cast<double>(0.9999f))));
        float const maximum = 1.5f * all[k];
        std::vector<std::vector<unsigned>> words;
        for (auto const& m : slices) {
            words.emplace_back();
            for (float v : m) {
                float const w = (v - 0.0f) / (maximum - 0.0f) * 4095.0f;
                words.back().push_back(w < 4095.0f ? (w > 0.0f ? static_cast<unsigned>(w) : 0u) : 4095u);
            }
        }
        return words;
    }

    static std::vector<unsigned> pixelWords(readback::File const& f)
    {
        std::vector<unsigned> w;
        std::istringstream in(f.value("7fe0,0010"));
        unsigned v;
        while (in >> v)
            w.push_back(v);
        return w;
    }

    // The mean DICOM word over each object, frame by frame, follows the true
    // enhancement curve of slice s; the words are the expected ones when given.
    static void expectCurves(std::string const& dcm, int s, char const* study, char const* what,
                             std::vector<unsigned> const* words = nullptr)
    {
        int const c = PhantomJob::crop, T = PhantomJob::frames;
        std::vector<std::string> paths;
        for (int t = 0; t < T; ++t)
            paths.push_back(dicomFile(dcm, t, s));
        std::map<std::string, readback::File> files = readback::read(paths);
        ASSERT_EQ(files.size(), paths.size());
        EXPECT_EQ(files[paths[0]].value("0008,1030"), study);
        for (int o = 0; o < PhantomJob::objects; ++o) {
            std::vector<double> truth, measured;
            for (int t = 0; t < T; ++t) {
                std::vector<unsigned> const w = pixelWords(files[paths[static_cast<size_t>(t)]]);
                ASSERT_EQ(w.size(), static_cast<size_t>(c * c));
                if (words) {
                    ASSERT_EQ(w, std::vector<unsigned>(words->begin() + t * c * c, words->begin() + (t + 1) * c * c));
                }
                double sum = 0.0;
                int count = 0;
                for (int y = 0; y < c; ++y)
                    for (int x = 0; x < c; ++x)
                        if (s_job->inside(o, x, y)) {
                            sum += w[static_cast<size_t>(y * c + x)];
                            ++count;
                        }
                measured.push_back(sum / count);
                truth.push_back(s_job->curve(s, o, t));
            }
            double const rho = trelktest::correlation(measured, truth);
            std::cout << what << ", slice " << s << ", object " << o << ": curve correlation " << rho << std::endl;
            EXPECT_GT(rho, 0.99);
        }
    }

    static ScratchDir* s_dir;
    static PhantomJob* s_job;
};

ScratchDir* ExecutePhantom::s_dir = nullptr;
PhantomJob* ExecutePhantom::s_job = nullptr;

// Direct reconstruction of both slices: every frame series read back has the
// header values, identifiers, descriptions and pixel words that follow from
// the result files; the images show the phantom.
TEST_F(ExecutePhantom, DirectSeriesReadBack)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    Run const r = execute(work, cfg, "direct");
    ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;

    int const T = PhantomJob::frames, S = PhantomJob::slices, c = PhantomJob::crop;
    std::vector<std::vector<float>> mags;
    for (int s = 0; s < S; ++s) {
        mags.push_back(trelktest::readMagnitudes(resultFile(r.resultDir, s)));
        ASSERT_EQ(mags.back().size(), static_cast<size_t>(c * c * T));
        double const e = trelktest::phantomError(*s_job, s, mags.back());
        std::cout << "direct, slice " << s << ": error to the phantom " << e << std::endl;
        EXPECT_LT(e, 0.45);
    }
    std::vector<std::vector<unsigned>> const words = expectedWords(mags);

    std::vector<std::string> paths;
    for (int t = 0; t < T; ++t)
        for (int s = 0; s < S; ++s)
            paths.push_back(dicomFile(r.dcmDir, t, s));
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());

    std::string const study = files[paths[0]].value("0020,000d");
    EXPECT_EQ(study.rfind("1.2.276.0.7230010.3.1.2.", 0), 0u) << study;
    char const* times[T] = {"101531.250000", "101533.500000", "101536.250000", "101538.750000",
                            "101542.345000", "101543.750000", "101546.250000", "101548.750000"};
    for (int t = 0; t < T; ++t) {
        SCOPED_TRACE("frame " + std::to_string(t));
        std::string const series = files[dicomFile(r.dcmDir, t, 0)].value("0020,000e");
        EXPECT_EQ(series.rfind("1.2.276.0.7230010.3.1.3.", 0), 0u) << series;
        if (t > 0) {
            EXPECT_NE(series, files[dicomFile(r.dcmDir, t - 1, 0)].value("0020,000e"));
        }
        char tt[32];
        std::snprintf(tt, sizeof(tt), "_TT=%06.2fs", static_cast<double>(s_job->times[static_cast<size_t>(t)]));
        for (int s = 0; s < S; ++s) {
            readback::File const& f = files[dicomFile(r.dcmDir, t, s)];
            EXPECT_EQ(f.value("0020,000d"), study);
            EXPECT_EQ(f.value("0020,000e"), series);
            EXPECT_EQ(f.value("0020,0011"), std::to_string(1001 + t));
            EXPECT_EQ(f.value("0008,1030"), "TRELK-NUFFT (16)");
            EXPECT_EQ(f.value("0008,103e"), std::string("TRELK-NUFFT (16)") + tt);
            EXPECT_EQ(f.value("0018,1020"), "TRELK UI $Rev: 375 $");
            EXPECT_EQ(f.value("0008,0032"), times[t]);
            EXPECT_EQ(f.value("0028,0010"), std::to_string(c));
            EXPECT_EQ(f.value("0028,0011"), std::to_string(c));
            EXPECT_EQ(f.value("0028,0101"), "12");
            std::vector<unsigned> const w = pixelWords(f);
            ASSERT_EQ(w.size(), static_cast<size_t>(c * c));
            std::vector<unsigned> const want(words[s].begin() + t * c * c, words[s].begin() + (t + 1) * c * c);
            EXPECT_EQ(w, want);
        }
    }
    EXPECT_NE(r.out.find("Reco finished after"), std::string::npos);
    EXPECT_NE(r.out.find("(100 % done"), std::string::npos);
}

// Two slices on 1, 2, 3 and 8 threads (one job thread, two, two with teams
// of 2 and 1 inside the jobs, two with teams of 4): the same result files,
// for the direct and for the iterative reconstruction. The teams split the
// frames, so with only two channels (as after coil compression) the jobs
// still run teams of 4 on 8 threads.
TEST_F(ExecutePhantom, ResultFilesIndependentOfThreadCount)
{
    ScratchDir work;
    // The phantom's first two channels, k-space and maps, per slice.
    QStringList inputs2, profiles2;
    for (int s = 0; s < PhantomJob::slices; ++s) {
        int const X = PhantomJob::X, n = PhantomJob::spokes, T = PhantomJob::frames;
        Data k;
        Data maps;
        ASSERT_TRUE(DataIO::importData(&k, s_job->inputs[static_cast<size_t>(s)].c_str(), false));
        ASSERT_TRUE(DataIO::importData(&maps, s_job->profiles[static_cast<size_t>(s)].c_str(), false));
        int64_t const plane = static_cast<int64_t>(X) * n, mapPlane = maps.getLen(Data::DIM_X) * maps.getLen(Data::DIM_Y);
        std::vector<std::complex<float>> k2(static_cast<size_t>(plane * 2 * T));
        std::vector<std::complex<float>> m2(static_cast<size_t>(mapPlane * 2));
        for (int t = 0; t < T; ++t)
            std::copy(k.m_data + plane * PhantomJob::coils * t, k.m_data + plane * (PhantomJob::coils * t + 2),
                      k2.begin() + plane * 2 * t);
        std::copy(maps.m_data, maps.m_data + mapPlane * 2, m2.begin());
        MallocProxy::free_memory_default(k.m_data);
        MallocProxy::free_memory_default(k.m_mask);
        MallocProxy::free_memory_default(maps.m_data);
        MallocProxy::free_memory_default(maps.m_mask);
        std::string const in = work.path() + "/two" + std::to_string(s) + ".data";
        std::string const pro = work.path() + "/twoprof" + std::to_string(s) + ".data";
        Data kd(k2.data()), md(m2.data());
        kd.create(Data::DIM_X, X, Data::DIM_Y, n, Data::DIM_CHA, 2, Data::DIM_PAR, T);
        md.create(Data::DIM_X, maps.getLen(Data::DIM_X), Data::DIM_Y, maps.getLen(Data::DIM_Y), Data::DIM_CHA, 2,
                  Data::DIM_PAR, 1);
        ASSERT_TRUE(DataIO::exportData(&kd, in.c_str(), false));
        ASSERT_TRUE(DataIO::exportData(&md, pro.c_str(), false));
        inputs2.push_back(QString::fromStdString(in));
        profiles2.push_back(QString::fromStdString(pro));
    }
    // The job lists share their data with these (as any copied QStringList
    // does): the job threads must only read them.
    auto twoChannels = [&](TrelkR& d) {
        d.jobRecord().inputFiles = inputs2;
        d.jobRecord().profileFiles = profiles2;
    };
    for (int channels : {PhantomJob::coils, 2})
        for (int algo : {TrelkConfig::TRELK_RECO_NUFFT, TrelkConfig::TRELK_RECO_CG}) {
            std::vector<std::string> first;
            for (int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, algorithm " << algo << ", " << threads
                                                << " threads");
                TrelkConfig cfg;
                PhantomJob::configure(cfg, threads);
                cfg.Reconstruction.RecoAlgo = algo;
                cfg.CgTrelk.Iterations = 6;
                std::string const name =
                    "c" + std::to_string(channels) + "a" + std::to_string(algo) + "t" + std::to_string(threads);
                Run const r = channels == 2 ? execute(work, cfg, name, "", twoChannels) : execute(work, cfg, name);
                ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
                // The models' buffer sets serve the largest team inside a job.
                int const team = threads == 8 ? 4 : threads == 3 ? 2 : 1;
                EXPECT_NE(r.out.find("ready for " + std::to_string(team) + " threads"), std::string::npos) << r.out;
                for (int s = 0; s < PhantomJob::slices; ++s) {
                    std::string const x = trelktest::readFile(resultFile(r.resultDir, s));
                    EXPECT_FALSE(x.empty()) << "slice " << s;
                    if (first.size() < PhantomJob::slices)
                        first.push_back(x);
                    else
                        EXPECT_TRUE(x == first[static_cast<size_t>(s)]) << "slice " << s;
                }
            }
        }
}

// A single job shares the threads among its channels; its CG result is the
// same for one and for four threads.
TEST_F(ExecutePhantom, SingleJobIndependentOfThreadCount)
{
    ScratchDir work;
    auto oneJob = [](TrelkR& d) {
        TrelkR::jobParams& job = d.jobRecord();
        job.inputFiles.removeLast();
        job.profileFiles.removeLast();
        job.outputFiles.removeLast();
    };
    std::string results[2];
    int const threads[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
        TrelkConfig cfg;
        PhantomJob::configure(cfg, threads[i]);
        cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
        cfg.CgTrelk.Iterations = 4;
        Run const r = execute(work, cfg, "single" + std::to_string(threads[i]), "", oneJob);
        ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
        // The job's model has a work-buffer set for every channel thread.
        EXPECT_NE(r.out.find("ready for " + std::to_string(threads[i]) + " threads"), std::string::npos);
        results[i] = trelktest::readFile(resultFile(r.resultDir, 0));
    }
    EXPECT_FALSE(results[0].empty());
    EXPECT_TRUE(results[0] == results[1]);
}

// A first slice whose input is missing: the other slice is written, the lost
// one has no DICOM files, the stale result an earlier run left in its place
// stays as it was and reaches no series, nothing in the DICOM directory is
// deleted, and the run fails.
TEST_F(ExecutePhantom, MissingFirstSliceIsReportedAndNothingStaleIsWritten)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    // An earlier run left a result of slice 0 and a file in the DICOM directory.
    std::string const dcm = work.path() + "/dcm";
    ::mkdir(dcm.c_str(), 0777);
    ::mkdir((work.path() + "/lost").c_str(), 0777);
    Run const earlier = execute(work, cfg, "lost", dcm);
    ASSERT_EQ(earlier.status, TrelkR::RUN_OK);
    std::string const stale = trelktest::readFile(resultFile(earlier.resultDir, 0));
    ASSERT_FALSE(stale.empty());
    std::string const foreign = dcm + "/keep.txt";
    std::ofstream(foreign.c_str()) << "x";
    for (int t = 0; t < PhantomJob::frames; ++t)
        for (int s = 0; s < PhantomJob::slices; ++s)
            std::remove(dicomFile(dcm, t, s).c_str());

    Run const r = execute(work, cfg, "lost", dcm, [](TrelkR& d) {
        d.jobRecord().inputFiles[0] = QString::fromLatin1("/nonexistent/slc00.multiT.data");
    });
    EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
    EXPECT_NE(r.err.find("slice 0"), std::string::npos) << r.err;
    EXPECT_TRUE(stale == trelktest::readFile(resultFile(r.resultDir, 0))) << "the earlier result of slice 0 changed";
    EXPECT_TRUE(readback::exists(foreign));
    std::vector<std::string> paths;
    for (int t = 0; t < PhantomJob::frames; ++t) {
        EXPECT_FALSE(readback::exists(dicomFile(dcm, t, 0))) << t;
        paths.push_back(dicomFile(dcm, t, 1));
    }
    std::vector<float> const m = trelktest::readMagnitudes(resultFile(r.resultDir, 1));
    ASSERT_FALSE(m.empty());
    // The window comes from slice 1 alone.
    std::vector<unsigned> const want = expectedWords({m})[0];
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());
    size_t const plane = PhantomJob::crop * PhantomJob::crop;
    for (int t = 0; t < PhantomJob::frames; ++t)
        EXPECT_EQ(pixelWords(files[paths[static_cast<size_t>(t)]]),
                  std::vector<unsigned>(want.begin() + t * plane, want.begin() + (t + 1) * plane));
}

// The iterative reconstructions lower the error to the phantom well below the
// direct one, and the enhancement curve of every object, read from the DICOM
// words, follows the true curve.
TEST_F(ExecutePhantom, IterativeReconstructionsFollowThePhantom)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    TrelkConfig direct;
    PhantomJob::configure(direct, 2);
    Run const d = execute(work, direct, "direct");
    ASSERT_EQ(d.status, TrelkR::RUN_OK) << d.err;

    struct Row {
        int algo;
        char const* description;
    };
    // Conjugate gradients with the default settings; split Bregman with a
    // weight and threshold for the phantom's intensities (its defaults are
    // not scaled to the data).
    Row const rows[] = {{TrelkConfig::TRELK_RECO_CG, "TRELK-CG (16) 32x0.50_0.00x0.00"},
                        {TrelkConfig::TRELK_RECO_SB, "TRELK-SB (16) 3x4_0.04x0.50"}};
    for (Row const& row : rows) {
        SCOPED_TRACE("RecoAlgo " + std::to_string(row.algo));
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        cfg.Reconstruction.RecoAlgo = row.algo;
        cfg.SBTrelk.SBOuterIterations = 3;
        cfg.SBTrelk.SBCgIterations = 8;
        cfg.SBTrelk.SBRegularizationWeight = 0.04f;
        cfg.SBTrelk.SBRegularizationThreshold = 0.5f;
        Run const r = execute(work, cfg, "algo" + std::to_string(row.algo));
        ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
        std::vector<std::vector<float>> mags;
        for (int s = 0; s < PhantomJob::slices; ++s) {
            mags.push_back(trelktest::readMagnitudes(resultFile(r.resultDir, s)));
            double const e = trelktest::phantomError(*s_job, s, mags.back());
            double const e0 =
                trelktest::phantomError(*s_job, s, trelktest::readMagnitudes(resultFile(d.resultDir, s)));
            std::cout << "RecoAlgo " << row.algo << ", slice " << s << ": error " << e << " (direct " << e0 << ")"
                      << std::endl;
            EXPECT_LT(e, 0.6 * e0);
        }
        std::vector<std::vector<unsigned>> const words = expectedWords(mags);
        for (int s = 0; s < PhantomJob::slices; ++s)
            expectCurves(r.dcmDir, s, row.description, "  iterative", &words[static_cast<size_t>(s)]);
    }
}


// The machine for the NUMA and three-phase runs: NUMA as told (local
// allocations counted), and a raw file whose protocol gives 128 spokes in
// 128 s.
class CountingEnvironment : public TrelkEnvironment {
public:
    explicit CountingEnvironment(bool withNuma) : numa(withNuma) {}
    bool numaAvailable() const override { return numa; }
    int numaConfiguredNodes() const override { return 1; }
    void setNumaPreferredPolicy() const override {}
    void setNumaLocalAlloc() const override
    {
#pragma omp atomic
        ++localCalls;
    }
    boost::shared_ptr<MeasReader> openRawFile(QString const&) const override
    {
        boost::shared_ptr<MeasReader> r(new MeasReader(QString::fromLatin1("/nonexistent/raw.dat"), false, false));
        r->dims.clear();
        r->dims[DIM_COL] = PhantomJob::X;
        r->dims[DIM_LIN] = 128;
        r->dims[DIM_LIN_ALL] = 128;
        r->dims[DIM_CHA_USED] = PhantomJob::coils;
        r->dims[DIM_CHA_ALL] = PhantomJob::coils;
        r->dims[DIM_PAR_MEAS] = PhantomJob::slices;
        // The slab's Fourier grid holds twice the measured partitions, and
        // the protocol asks for that many images.
        r->dims[DIM_PAR_PROT] = PhantomJob::slices;
        r->dims[DIM_PAR_OVERSAMPLED] = 2 * PhantomJob::slices;
        r->dims[DIM_SLC] = 2 * PhantomJob::slices;
        r->dims[DIM_REP] = 1;
        r->isCartesian = false;
        r->ascMap[QString::fromLatin1("lScanTimeSec")] = QString::fromLatin1("128");
        return r;
    }
    bool numa;
    mutable int localCalls = 0;
};

// The gridding tables, models and work buffers of the run are checked
// against the available memory before any of them is built: a machine with
// too little refuses the run with one line naming both figures, and the need
// counts at least the tables ((W + 1)^2 entries of 16 bytes reserved per
// sample, W = 6). An unknown figure (0) refuses nothing.
TEST_F(ExecutePhantom, RunBeyondTheAvailableMemoryIsRefusedBeforeTheTables)
{
    ScratchDir work;
    double const tablesMB = 49.0 * 16.0 * PhantomJob::X * PhantomJob::spokes * PhantomJob::frames / 1048576.0;
    struct Row {
        double kB;
        bool refused;
    };
    for (Row const row : {Row{1024.0, true}, Row{64.0 * 1048576.0, false}, Row{0.0, false}}) {
        SCOPED_TRACE(row.kB);
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        std::string const name = "mem" + std::to_string(static_cast<long>(row.kB));
        Run const r = execute(work, cfg, name, "", nullptr,
                              boost::shared_ptr<TrelkEnvironment>(new preparetest::MemoryFigureEnvironment(row.kB)));
        bool const tablesBuilt = r.out.find("Highest spoke count") != std::string::npos;
        bool results = false;
        for (int s = 0; s < PhantomJob::slices; ++s)
            results = results || !trelktest::readFile(resultFile(r.resultDir, s)).empty();
        if (!row.refused) {
            EXPECT_EQ(r.status, TrelkR::RUN_OK) << r.err;
            EXPECT_TRUE(tablesBuilt && results);
            continue;
        }
        EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
        std::string const head = "TrelkR::executeJob(): the reconstruction needs ";
        size_t const at = r.err.find(head);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" MB of memory, but only 1 MB are available\n", at), r.err.find(" MB", at)) << r.err;
        EXPECT_GE(std::atof(r.err.c_str() + at + head.size()), tablesMB) << r.err;
        EXPECT_FALSE(tablesBuilt);
        EXPECT_FALSE(results);
        EXPECT_TRUE(trelktest::readFile(dicomFile(r.dcmDir, 0, 0)).empty());
    }
}

// Each job thread switches to local NUMA allocation only where the library
// reports NUMA.
TEST_F(ExecutePhantom, LocalNumaAllocationOnlyWithNuma)
{
    ScratchDir work;
    for (bool numa : {false, true}) {
        boost::shared_ptr<CountingEnvironment> env(new CountingEnvironment(numa));
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        Run const r = execute(work, cfg, numa ? "numa" : "nonuma", "", nullptr, env);
        EXPECT_EQ(r.status, TrelkR::RUN_OK) << r.err;
        EXPECT_EQ(env->localCalls, numa ? PhantomJob::slices : 0);
    }
}

// Job lists that do not pair up, a missing frame table, an empty DICOM
// directory: each is one clear error and a failed run.
TEST_F(ExecutePhantom, InconsistentJobsAndEmptyDicomDirectoryFail)
{
    ScratchDir work;
    struct Row {
        char const* what;
        std::function<void(TrelkR&)> edit;
        char const* message;
        bool results;  // the slices are still reconstructed
    };
    Row const rows[] = {
        {"output list short", [](TrelkR& d) { d.jobRecord().outputFiles.removeLast(); },
         "Error: please specify all outfileNames in the job file!", false},
        {"profile list short", [](TrelkR& d) { d.jobRecord().profileFiles.removeLast(); },
         "coil-sensitivity files for 2 jobs", false},
        {"normalization list long",
         [](TrelkR& d) { d.jobRecord().normalizationFiles << QString() << QString() << QString(); },
         "normalization files for 2 jobs", false},
        {"no frame table", [](TrelkR& d) { d.jobRecord().frameAngles.clear(); }, "no frame table", false},
        {"no input readable",
         [](TrelkR& d) {
             d.jobRecord().inputFiles[0] = QString::fromLatin1("/nonexistent/a.data");
             d.jobRecord().inputFiles[1] = QString::fromLatin1("/nonexistent/b.data");
         },
         "none of the 2 job inputs could be read", false},
        {"empty DICOM directory", [](TrelkR& d) { d.setDicomDir(QString()); }, "no DICOM directory given", true},
    };
    int i = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        Run const r = execute(work, cfg, "row" + std::to_string(i++), "", row.edit);
        EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(readback::exists(resultFile(r.resultDir, 1)), row.results);
        EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
    }
}

// A slice whose k-space has another channel count than the run is lost on
// its own (no reads beyond its buffer); the other slice is delivered.
TEST_F(ExecutePhantom, SliceOfAnotherSizeIsLostAlone)
{
    ScratchDir work;
    Data k;
    ASSERT_TRUE(DataIO::importData(&k, s_job->inputs[1].c_str(), false));
    k.setLen(Data::DIM_CHA, PhantomJob::coils - 1);
    std::string const fewer = work.path() + "/fewer.data";
    ASSERT_TRUE(DataIO::exportData(&k, fewer.c_str(), false));
    MallocProxy::free_memory_default(k.m_data);

    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    Run const r = execute(work, cfg, "sizes", "",
                          [&](TrelkR& d) { d.jobRecord().inputFiles[1] = QString::fromStdString(fewer); });
    EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
    EXPECT_NE(r.err.find("does not fit the run"), std::string::npos) << r.err;
    EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 0)));
    EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
}

// A coil-map file that a job names and that is not there, does not read or
// does not fit loses that slice alone with an error (the last line names the
// file where it is the cause); the slice is never reconstructed without its
// coil weighting.
TEST_F(ExecutePhantom, UnreadableCoilMapsLoseTheirSlice)
{
    ScratchDir work;
    std::string const maps = trelktest::readFile(s_job->profiles[1]);
    ASSERT_GT(maps.size(), 1000u);
    Data small;
    ASSERT_TRUE(DataIO::importData(&small, s_job->profiles[1].c_str(), false));
    small.setLen(Data::DIM_X, PhantomJob::X / 2);
    std::string const narrow = work.path() + "/narrow.data";
    ASSERT_TRUE(DataIO::exportData(&small, narrow.c_str(), false));
    MallocProxy::free_memory_default(small.m_data);

    struct Row {
        char const* what;
        std::string path;
        char const* message;  // null: the slice is reconstructed
    };
    Row const rows[] = {
        {"missing", work.path() + "/none.data", "do not exist; job not reconstructed"},
        {"not an array file", work.write("text.data", "coil maps\n"), "cannot be read; job not reconstructed"},
        {"truncated", work.write("short.data", maps.substr(0, maps.size() - 8)), "cannot be read; job not reconstructed"},
        {"a directory", work.path(), "cannot be read; job not reconstructed"},
        {"another size", narrow, "do not fit"},
    };
    int i = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        Run const r = execute(work, cfg, "maps" + std::to_string(i++), "",
                              [&](TrelkR& d) { d.jobRecord().profileFiles[1] = QString::fromStdString(row.path); });
        EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 0)));
        if (row.message == nullptr) {
            EXPECT_EQ(r.status, TrelkR::RUN_OK) << r.err;
            EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
            continue;
        }
        EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
        EXPECT_NE(r.err.find("job 1: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        if (std::string(row.message) != "do not fit") {
            EXPECT_NE(r.summary.find("slice 1: " + row.path + " "), std::string::npos) << r.summary;
        }
        EXPECT_FALSE(readback::exists(resultFile(r.resultDir, 1)));
        EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
    }
}

// The scaling of the regularisation averages only slices with a usable
// intensity reference: an all-zero slice does not halve it, and a slice lost
// to the coil maps or normalisation image it names does not count.
TEST_F(ExecutePhantom, ScalingIgnoresEmptySlices)
{
    ScratchDir work;
    Data k;
    ASSERT_TRUE(DataIO::importData(&k, s_job->inputs[0].c_str(), false));
    k.preset(0.0f, 0.0f);
    std::string const empty = work.path() + "/empty.data";
    ASSERT_TRUE(DataIO::exportData(&k, empty.c_str(), false));
    MallocProxy::free_memory_default(k.m_data);

    auto factor = [](std::string const& out) {
        std::string const key = "Averaged data scaling factor: 1; initialization: ";
        size_t const p = out.find(key);
        return p == std::string::npos ? std::nan("") : std::atof(out.c_str() + p + key.size());
    };
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
    cfg.CgTrelk.Iterations = 2;
    std::string const one = s_job->inputs[1];
    Run const same = execute(work, cfg, "same", "", [&](TrelkR& d) {
        d.jobRecord().inputFiles[0] = QString::fromStdString(one);
        d.jobRecord().profileFiles[0] = d.jobRecord().profileFiles[1];
    });
    Run const withEmpty = execute(work, cfg, "withEmpty", "", [&](TrelkR& d) {
        d.jobRecord().inputFiles[0] = QString::fromStdString(empty);
    });
    double const s = factor(same.out);
    EXPECT_GT(s, 0.0);
    EXPECT_NEAR(factor(withEmpty.out), s, 1e-5 * s);

    std::string const missing = work.path() + "/none.data";
    Run const withoutMaps = execute(work, cfg, "withoutMaps", "", [&](TrelkR& d) {
        d.jobRecord().profileFiles[0] = QString::fromStdString(missing);
    });
    EXPECT_EQ(withoutMaps.status, TrelkR::RUN_FAILED);
    EXPECT_NEAR(factor(withoutMaps.out), s, 1e-5 * s);
    TrelkConfig normalized;
    PhantomJob::configure(normalized, 2);
    normalized.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
    normalized.CgTrelk.Iterations = 2;
    normalized.PostProcessing.Normalization = true;
    Run const withoutNorm = execute(work, normalized, "withoutNorm", "", [&](TrelkR& d) {
        d.jobRecord().normalizationFiles << QString::fromStdString(missing) << QString();
    });
    EXPECT_EQ(withoutNorm.status, TrelkR::RUN_FAILED);
    EXPECT_NEAR(factor(withoutNorm.out), s, 1e-5 * s);
}

// The factor that scales the regularisation is the mean over the slices of
// each slice's intensity reference: the largest magnitude, over every channel
// and frame, of the channel's adjoint image weighted by its conjugate coil
// map, computed here through the same model. One channel of one frame is ten
// times brighter than the rest, so a reference of channel 0 or frame 0 alone,
// or one without the maps, is far off.
TEST_F(ExecutePhantom, ScalingIsTheLargestCoilWeightedAdjoint)
{
    int const X = PhantomJob::X, n = PhantomJob::spokes, C = PhantomJob::coils, T = PhantomJob::frames;
    int const brightChannel = 2, brightFrame = 5;
    size_t const plane = static_cast<size_t>(X) * n;
    ScratchDir work;
    std::vector<std::vector<std::complex<float>>> kspace;
    QStringList inputs;
    for (int s = 0; s < PhantomJob::slices; ++s) {
        kspace.push_back(s_job->kspace[static_cast<size_t>(s)]);
        std::complex<float>* b = kspace.back().data() + (static_cast<size_t>(brightFrame) * C + brightChannel) * plane;
        for (size_t i = 0; i < plane; ++i)
            b[i] *= 10.0f;
        std::string const path = work.path() + "/bright" + std::to_string(s) + ".data";
        ASSERT_TRUE(preparetest::writeArray(path, kspace.back(), X, n, C, T));
        inputs << QString::fromStdString(path);
    }
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
    cfg.CgTrelk.Iterations = 1;
    ASSERT_TRUE(cfg.CgTrelk.AutoScaling);
    Run const r = execute(work, cfg, "bright", "", [&](TrelkR& d) { d.jobRecord().inputFiles = inputs; });
    ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
    std::string const key = "Averaged data scaling factor: 1; initialization: ";
    size_t const at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    double const printed = std::atof(r.out.c_str() + at + key.size());

    std::vector<preparetest::ArrayFile> maps;
    for (int s = 0; s < PhantomJob::slices; ++s) {
        maps.push_back(preparetest::readArray(s_job->profiles[static_cast<size_t>(s)]));
        ASSERT_TRUE(maps.back().ok);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    float sum = 0.0f;
    {
        TrelkR driver;
        driver.configure(&cfg, (s_dir->path() + "/job.txt").c_str(), nullptr);
        driver.update_gridding_parameters();
        std::vector<float*> frameAngles;
        for (int t = 0; t < T; ++t)
            frameAngles.push_back(s_job->angles.data() + t * n);
        SignalModelRadial2DMultiT_LUT::init(X, C, std::vector<int>(T, n), frameAngles, 1, 0);
        std::vector<std::complex<float>> adjoint(static_cast<size_t>(X) * X * T);
        for (int s = 0; s < PhantomJob::slices; ++s) {
            Data m(maps[static_cast<size_t>(s)].v.data());
            m.create(Data::DIM_X, X, Data::DIM_Y, X, Data::DIM_CHA, C, Data::DIM_PAR, 1);
            Data k(kspace[static_cast<size_t>(s)].data());
            k.create(Data::DIM_X, X, Data::DIM_Y, n, Data::DIM_CHA, C, Data::DIM_PAR, T);
            Data image(adjoint.data());
            image.create(Data::DIM_X, X, Data::DIM_Y, X, Data::DIM_CHA, 1, Data::DIM_PAR, T);
            SignalModelRadial2DMultiT_LUT model;
            model.init();
            model.setCoilProfiles(&m);
            float peak = 0.0f;
            for (int c = 0; c < C; ++c) {
                k.setCha(c);
                m.setCha(c);
                model.transformAdjoint(k, image, nullptr);
                for (std::complex<float> const& v : adjoint)
                    peak = std::max(peak, std::abs(v));
            }
            sum += peak;
        }
        SignalModelRadial2DMultiT_LUT::cleanup();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    double const expected = sum / static_cast<float>(PhantomJob::slices);
    EXPECT_NEAR(printed, expected, 2e-5 * expected);
}

// A normalisation image of `columns` x PhantomJob::X pixels, all `value`.
bool writeConstantImage(std::string const& path, long columns, float value)
{
    std::vector<std::complex<float>> pixels(static_cast<size_t>(columns) * PhantomJob::X,
                                            std::complex<float>(value, 0.0f));
    Data n(pixels.data());
    n.create(Data::DIM_X, columns, Data::DIM_Y, PhantomJob::X, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    return DataIO::exportData(&n, path.c_str(), false);
}

// Normalisation images multiply every frame; a missing one leaves the slice
// as it is, with a warning.
TEST_F(ExecutePhantom, NormalizationImageMultipliesEveryFrame)
{
    ScratchDir work;
    std::string const norm = work.path() + "/two.data";
    ASSERT_TRUE(writeConstantImage(norm, PhantomJob::X, 2.0f));

    TrelkConfig plain;
    PhantomJob::configure(plain, 2);
    Run const a = execute(work, plain, "plain");
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.PostProcessing.Normalization = true;
    Run const b = execute(work, cfg, "norm", "", [&](TrelkR& d) {
        d.jobRecord().normalizationFiles << QString::fromStdString(norm) << QString();
    });
    EXPECT_EQ(b.status, TrelkR::RUN_OK);
    EXPECT_NE(b.err.find("job 1: Warning: no normalization image"), std::string::npos);
    std::vector<float> const a0 = trelktest::readMagnitudes(resultFile(a.resultDir, 0));
    std::vector<float> const b0 = trelktest::readMagnitudes(resultFile(b.resultDir, 0));
    ASSERT_EQ(a0.size(), b0.size());
    for (size_t i = 0; i < a0.size(); ++i)
        ASSERT_EQ(b0[i], 2.0f * a0[i]) << i;
    EXPECT_EQ(trelktest::readFile(resultFile(a.resultDir, 1)), trelktest::readFile(resultFile(b.resultDir, 1)));
}

// With normalisation on, a normalisation image that a job names and that is
// not there, does not read or does not fit loses that slice alone with an
// error naming the file; the other slice is normalised and delivered.
TEST_F(ExecutePhantom, NamedNormalizationImageThatCannotBeUsedLosesItsSlice)
{
    ScratchDir work;
    std::string const norm = work.path() + "/two.data";
    ASSERT_TRUE(writeConstantImage(norm, PhantomJob::X, 2.0f));
    std::string const narrow = work.path() + "/narrow.data";
    ASSERT_TRUE(writeConstantImage(narrow, PhantomJob::X / 2, 2.0f));

    struct Row {
        char const* what;
        std::string path;
        char const* message;
    } const rows[] = {
        {"missing", work.path() + "/none.data", " does not exist; job not reconstructed"},
        {"not an array file", work.write("text.data", "norm\n"), " cannot be read; job not reconstructed"},
        {"another size", narrow, " of 32 x 64 does not fit 64 x 64 images; job not reconstructed"},
    };
    int i = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        cfg.PostProcessing.Normalization = true;
        Run const r = execute(work, cfg, "norm" + std::to_string(i++), "", [&](TrelkR& d) {
            d.jobRecord().normalizationFiles << QString::fromStdString(norm) << QString::fromStdString(row.path);
        });
        EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
        EXPECT_NE(r.err.find("job 1: the normalization image " + row.path + row.message), std::string::npos) << r.err;
        EXPECT_NE(r.summary.find("slice 1: " + row.path + " "), std::string::npos) << r.summary;
        EXPECT_FALSE(readback::exists(resultFile(r.resultDir, 1)));
        EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
        EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 0)));
    }
}

// Every frame of a result is turned for the slab's patient position,
// orientation and in-plane rotation, against a run whose header asks for no
// turn (head first supine, transversal). On an L x L image the transpose
// shows in(y, x) at (x, y), the flip along x in(L-1-x, y) and the flip along y
// in(x, L-1-y); each row's source pixel composes them in the row's order.
TEST_F(ExecutePhantom, ResultsAreTurnedForThePatientPosition)
{
    typedef std::pair<int, int> Pixel;
    int const L = PhantomJob::crop, T = PhantomJob::frames;
    auto header = [](std::string const& position, int orientation, float rotation) {
        return [=](TrelkR& d) {
            DcmInfo& h = d.measRecord().dcmInfo;
            h.tags[DcmTagKey(0x0018, 0x5100)] = position;
            h.orientation = orientation;
            h.inPlaneRotation = rotation;
        };
    };
    std::function<Pixel(int, int)> const unchanged = [](int x, int y) { return Pixel(x, y); };
    std::function<Pixel(int, int)> const transposed = [](int x, int y) { return Pixel(y, x); };
    // The mirror keeps the centre pixel c = (L + 1) / 2: i -> (2c - i) mod L.
    auto mirror = [L](int i) { return (2 * ((L + 1) / 2) - i) % L; };
    std::function<Pixel(int, int)> const flippedX = [mirror](int x, int y) { return Pixel(mirror(x), y); };
    // Transpose then mirror along y: T(x, m(y)) = in(m(y), x). Mirror along x
    // then transpose: F(y, x) = in(m(y), x), the same quarter turn.
    std::function<Pixel(int, int)> const quarterTurn = [mirror](int x, int y) { return Pixel(mirror(y), x); };
    struct Row {
        char const* position;
        int orientation;  // 0 transversal, 1 sagittal, 2 coronal
        float rotation;   // radians
        std::function<Pixel(int, int)> const& source;
    };
    Row const rows[] = {
        {"HFS", 1, 0.0f, transposed}, {"HFS", 1, 0.3f, flippedX},    {"HFS", 2, 0.0f, quarterTurn},
        {"FFS", 2, 0.3f, quarterTurn}, {"HFP", 1, 0.0f, quarterTurn}, {"HFP", 0, 0.0f, unchanged},
        {"FFS", 1, 0.0f, unchanged},
    };
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    Run const plain = execute(work, cfg, "plain", "", header("HFS", 0, 0.0f));
    ASSERT_EQ(plain.status, TrelkR::RUN_OK) << plain.err;
    int i = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.position << ", orientation " << row.orientation << ", rotation "
                                        << row.rotation);
        Run const r = execute(work, cfg, "row" + std::to_string(i++), "",
                              header(row.position, row.orientation, row.rotation));
        ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
        for (int s = 0; s < PhantomJob::slices; ++s) {
            preparetest::ArrayFile const a = preparetest::readArray(resultFile(plain.resultDir, s));
            preparetest::ArrayFile const b = preparetest::readArray(resultFile(r.resultDir, s));
            ASSERT_TRUE(a.ok && b.ok);
            ASSERT_EQ(std::vector<long>(b.len, b.len + 4), (std::vector<long>{L, L, 1, T}));
            long mismatches = 0;
            for (int t = 0; t < T; ++t)
                for (int y = 0; y < L; ++y)
                    for (int x = 0; x < L; ++x) {
                        Pixel const p = row.source(x, y);
                        mismatches += b.at(x, y, 0, t) != a.at(p.first, p.second, 0, t);
                    }
            EXPECT_EQ(mismatches, 0) << "slice " << s;
        }
    }
}

// A run cut into three bolus segments adds the three-phase series: the
// pre-contrast, arterial and venous frames of every slice, numbered from the
// series offset + 501, in the study of the frame series.
TEST_F(ExecutePhantom, ThreePhaseSeries)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    std::string const raw = work.write("meas.dat", "x");
    boost::shared_ptr<CountingEnvironment> env(new CountingEnvironment(false));
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.Input.SourceType = TrelkConfig::TRELK_SRC_MEASDAT;
    // Segments of 2, 3 and 3 frames of 16 spokes; 1 spoke per second puts
    // the arterial phase 12.7 spokes into segment 1: its first frame.
    cfg.Preprocessing.vSpokesPerTimeStamp = {16, 16, 16};
    cfg.Preprocessing.vFirstSpokeInSubinterval = {0, 32, 80};
    Run const r = execute(work, cfg, "phases", "", [](TrelkR& d) { d.jobRecord().segmentFirstFrame = {0, 2, 5}; },
                          env, raw);
    ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
    EXPECT_NE(r.out.find("Pre-contrast phase: 2, arterial: 3, venous: 6"), std::string::npos);

    int const frame[3] = {1, 2, 5};
    char const* label[3] = {"Pre: ", "Arterial: ", "Delayed: "};
    std::vector<std::string> paths;
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < PhantomJob::slices; ++s) {
            paths.push_back(dicomFile(r.dcmDir, p, s, "autoBolus-"));
            paths.push_back(dicomFile(r.dcmDir, frame[p], s));
        }
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < PhantomJob::slices; ++s) {
            readback::File const& f = files[dicomFile(r.dcmDir, p, s, "autoBolus-")];
            readback::File const& source = files[dicomFile(r.dcmDir, frame[p], s)];
            EXPECT_EQ(f.value("0020,0011"), std::to_string(1501 + p));
            EXPECT_EQ(f.value("0008,103e"), label[p] + source.value("0008,103e"));
            EXPECT_EQ(f.value("0008,1030"), "TRELK-NUFFT (16) (3 phases)");
            EXPECT_EQ(f.value("0008,0032"), source.value("0008,0032"));
            EXPECT_EQ(f.value("0020,000d"), source.value("0020,000d"));
            EXPECT_NE(f.value("0020,000e"), source.value("0020,000e"));
            EXPECT_EQ(pixelWords(f), pixelWords(source));
        }
}

// The three-phase series numbers are the offset + 501 .. 503 in the integer
// range: an offset that would carry them beyond it writes none of them and
// fails the run, while the frame series are still written.
TEST_F(ExecutePhantom, ThreePhaseSeriesNumbersBeyondTheIntegerRange)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    std::string const raw = work.write("meas.dat", "x");
    boost::shared_ptr<CountingEnvironment> env(new CountingEnvironment(false));
    int const top = std::numeric_limits<int>::max();
    for (int const offset : {top - 503, top - 100}) {
        SCOPED_TRACE(offset);
        bool const fits = offset == top - 503;
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        cfg.Input.SourceType = TrelkConfig::TRELK_SRC_MEASDAT;
        cfg.Preprocessing.vSpokesPerTimeStamp = {16, 16, 16};
        cfg.Preprocessing.vFirstSpokeInSubinterval = {0, 32, 80};
        cfg.PostProcessing.DcmSeriesOffset = offset;
        Run const r = execute(work, cfg, "offset" + std::to_string(offset), "",
                              [](TrelkR& d) { d.jobRecord().segmentFirstFrame = {0, 2, 5}; }, env, raw);
        EXPECT_EQ(r.status, fits ? TrelkR::RUN_OK : TrelkR::RUN_FAILED) << r.err;
        std::string const last = dicomFile(r.dcmDir, PhantomJob::frames - 1, 0);
        std::string const venous = dicomFile(r.dcmDir, 2, 0, "autoBolus-");
        std::map<std::string, readback::File> files = readback::read({last, venous});
        ASSERT_TRUE(files.count(last));
        EXPECT_EQ(files[last].value("0020,0011"), std::to_string(offset + PhantomJob::frames));
        if (fits) {
            ASSERT_TRUE(files.count(venous));
            EXPECT_EQ(files[venous].value("0020,0011"), std::to_string(top));
        } else {
            EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 0, "autoBolus-")));
            EXPECT_FALSE(readback::exists(venous));
            EXPECT_NE(r.err.find("three-phase series not written"), std::string::npos) << r.err;
        }
    }
}

// A run over part of the slab places every image at the partition it holds:
// image j of a run from partition 1 of 4 (3 mm each, slab centred at z = 0)
// lies at (1 + j - 1.5) * 3 mm, as in a run over the whole slab.
TEST_F(ExecutePhantom, PartialSlabKeepsThePartitionPositions)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    for (int const first : {0, 1, 2}) {
        SCOPED_TRACE(first);
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        cfg.Input.FirstPartition = first;
        Run const r = execute(work, cfg, "first" + std::to_string(first), "", [](TrelkR& d) {
            DcmInfo& h = d.measRecord().dcmInfo;
            h.nSlices = 4;
            h.thickness = 12;
            h.tags[DcmTagKey(0x0018, 0x0050)] = "3";
        });
        ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
        std::vector<std::string> paths;
        for (int j = 0; j < PhantomJob::slices; ++j)
            paths.push_back(dicomFile(r.dcmDir, 0, j));
        std::map<std::string, readback::File> files = readback::read(paths);
        for (int j = 0; j < PhantomJob::slices; ++j) {
            std::string const text = files[paths[static_cast<size_t>(j)]].value("0020,0032");
            double const z = std::atof(text.substr(text.rfind('\\') + 1).c_str());
            EXPECT_NEAR(z, (first + j - 1.5) * 3.0, 1e-5) << text;
        }
    }
}

// KWIC runs with the aperture the driver set-up chose (no INI key sets it)
// and names it in the series.
TEST_F(ExecutePhantom, KwicUsesTheDefaultAperture)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_KWIC;
    Run const r = execute(work, cfg, "kwic");
    ASSERT_EQ(r.status, TrelkR::RUN_OK) << r.err;
    readback::File const f = readback::readOne(dicomFile(r.dcmDir, 3, 1));
    EXPECT_EQ(f.value("0008,1030"), "TRELK-KWIC (13x0)");
    EXPECT_EQ(f.value("0008,103e"), "TRELK-KWIC (13x0)_TT=008.75s");
    double const e = trelktest::phantomError(*s_job, 1, trelktest::readMagnitudes(resultFile(r.resultDir, 1)));
    std::cout << "KWIC, slice 1: error to the phantom " << e << std::endl;
    EXPECT_LT(e, 0.5);
}

// The whole run from the command line with job-file input: the job file and
// its angles file are read back, every slice is reconstructed and written,
// the accession number of the command line reaches the files; a missing job
// file fails the run.
TEST_F(ExecutePhantom, JobFileRunFromTheCommandLine)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    std::string const out = work.path() + "/out";
    std::string const jobFile = writeJobFile(work, out);
    std::string const ini = jobFileSettings(work);
    std::string const dcm = work.path() + "/dicom/new";
    trelktest::ProgramResult const r =
        trelktest::runProgram(trelktest::trelkBinary(), {jobFile, ini, dcm, work.path() + "/tmp", "ACC42"}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> paths;
    for (int t = 0; t < PhantomJob::frames; ++t)
        for (int s = 0; s < PhantomJob::slices; ++s)
            paths.push_back(dicomFile(dcm, t, s));
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());
    for (auto const& f : files) {
        EXPECT_EQ(f.second.value("0008,1030"), "TRELK-NUFFT (16)");
        EXPECT_EQ(f.second.value("0008,0050"), "ACC42");
    }
    double const e = trelktest::phantomError(*s_job, 0, trelktest::readMagnitudes(resultFile(out, 0)));
    EXPECT_LT(e, 0.45);

    trelktest::ProgramResult const missing = trelktest::runProgram(
        trelktest::trelkBinary(), {work.path() + "/none.job.txt", ini, dcm, work.path() + "/tmp"}, work);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("ERROR: no job could be loaded"), std::string::npos) << missing.err;
}

// A job-file run that cannot read a file it needs ends with a last line that
// names the file and why: the job file, its angles file, one slice's input
// (the other slice is delivered), every input.
TEST_F(ExecutePhantom, JobFileRunNamesTheMissingFileInItsLastLine)
{
    ScratchDir work;
    std::string const out = work.path() + "/out";
    std::string const jobFile = writeJobFile(work, out);
    std::string const ini = jobFileSettings(work);
    std::string const gone = work.path() + "/gone";
    auto line = [&](int s, std::string const& input, std::string const& angles) {
        return input + "," + angles + "," + s_job->profiles[static_cast<size_t>(s)] + ",," + resultFile(out, s) +
               "\r\n";
    };
    std::string const in1 = s_job->inputs[1];
    struct Case {
        char const* what;
        std::string job;  // the job file's text; empty: no job file
        std::string last;
    };
    std::vector<Case> const cases = {
        {"no job file", "", "no job could be loaded from " + gone + ".job.txt: the job file " + gone +
                                ".job.txt does not exist"},
        {"no angles file", line(0, s_job->inputs[0], "gone.txt") + line(1, in1, "gone.txt"),
         "no job could be loaded from " + jobFile + ": the angles file " + work.path() + "/gone.txt does not exist"},
        {"one input of two missing", line(0, gone + "0.data", "MID7.multiTangles.txt") +
                                         line(1, in1, "MID7.multiTangles.txt"),
         "1 of 2 slices not reconstructed; slice 0: " + gone + "0.data does not exist"},
        {"every input missing", line(0, gone + "0.data", "MID7.multiTangles.txt") +
                                    line(1, gone + "1.data", "MID7.multiTangles.txt"),
         "no job input could be read: " + gone + "0.data does not exist"},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The preparation wrote these lines, and then a file went.
        if (!c.job.empty()) {
            std::vector<std::string> lines;
            std::istringstream text(c.job);
            for (std::string l; std::getline(text, l);)
                lines.push_back(l.substr(0, l.size() - 1));
            writeJobFile(work, out, lines);
            work.write("MID7.multiT.job.txt", c.job);
        }
        std::string const dcm = work.path() + "/dicom" + std::to_string(k++);
        trelktest::ProgramResult const r = trelktest::runProgram(
            trelktest::trelkBinary(), {c.job.empty() ? gone + ".job.txt" : jobFile, ini, dcm, work.path() + "/tmp"},
            work);
        EXPECT_EQ(r.status, 2) << r.err;
        ASSERT_FALSE(r.err.empty());
        std::string const last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last, "ERROR: " + c.last + "\n") << r.err;
    }
    // The slice whose input was there was delivered.
    EXPECT_TRUE(readback::exists(dicomFile(work.path() + "/dicom2", 0, 1)));
    EXPECT_FALSE(readback::exists(dicomFile(work.path() + "/dicom2", 0, 0)));
}

// The accession number of the command line is read as the settings' text
// values are: UTF-8 when its bytes are UTF-8, Latin-1 otherwise. Either way
// the files hold the same characters.
TEST_F(ExecutePhantom, AccessionNumberArgumentIsDecodedAsSettingsText)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    std::string const jobFile = writeJobFile(work, work.path() + "/out");
    std::string const ini = jobFileSettings(work);
    struct Case {
        char const* what;
        std::string argument;
        std::string written;  // UTF-8
    };
    std::vector<Case> const cases = {
        {"UTF-8", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"Latin-1", "Z\xFCrich", "Z\xC3\xBCrich"},
        // 16 characters in 19 bytes: the length limit counts characters.
        {"UTF-8, 16 characters", "\xC3\x84\xC3\x96\xC3\x9C-Z\xC3\xBCrich-12345",
         "\xC3\x84\xC3\x96\xC3\x9C-Z\xC3\xBCrich-12345"},
    };
    int k = 0;
    for (Case const& c : cases) {
        std::string const dcm = work.path() + "/dicom" + std::to_string(k++);
        trelktest::ProgramResult const r = trelktest::runProgram(
            trelktest::trelkBinary(), {jobFile, ini, dcm, work.path() + "/tmp", c.argument}, work);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(readback::readOne(dicomFile(dcm, 0, 1)).value("0008,0050"), c.written) << c.what;
    }
}

// Images written but not delivered to an enabled PACS node fail the run.
TEST_F(ExecutePhantom, UndeliveredImagesFailTheRun)
{
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    cfg.Pacs[1].isEnabled = true;
    cfg.Pacs[1].AET = QString::fromLatin1("-bad");
    cfg.Pacs[1].AEC = QString::fromLatin1("PACS");
    cfg.Pacs[1].host = QString::fromLatin1("127.0.0.1");
    cfg.Pacs[1].port = QString::fromLatin1("104");
    Run const r = execute(work, cfg, "pacs");
    EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
    EXPECT_NE(r.err.find("Pacs2"), std::string::npos) << r.err;
    EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
}

// A result file the file system refuses (/dev/full: no space): the slice is
// lost with the writer's reason in its lines and in the run's summary; the
// other slice is delivered.
TEST_F(ExecutePhantom, UnwrittenResultNamesTheSystemsReason)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    ScratchDir work;
    TrelkConfig cfg;
    PhantomJob::configure(cfg, 2);
    Run const r = execute(work, cfg, "full", "",
                          [](TrelkR& d) { d.jobRecord().outputFiles[0] = QString::fromLatin1("/dev/full"); });
    EXPECT_EQ(r.status, TrelkR::RUN_FAILED);
    std::string const why = "/dev/full could not be written: No space left on device";
    EXPECT_NE(r.err.find("DataIO::exportData: could not write file /dev/full: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(") was not reconstructed; it has no DICOM images: " + why + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.summary, "1 of 2 slices not reconstructed; slice 0: " + why);
    EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 0)));
    EXPECT_TRUE(readback::exists(dicomFile(r.dcmDir, 0, 1)));
}

// The whole run from the command line with array-file input: the dynamic
// phantom's k-space as one array of all spokes of both slices, prepared
// (coil maps estimated from the data), reconstructed with conjugate
// gradients and written; the enhancement curves read from the DICOM files
// follow the true curves.
TEST_F(ExecutePhantom, ArrayFileRunFromTheCommandLine)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    int const X = PhantomJob::X, n = PhantomJob::spokes, C = PhantomJob::coils, T = PhantomJob::frames;
    int const S = PhantomJob::slices, L1 = n * T;
    std::vector<std::complex<float>> raw(static_cast<size_t>(X) * L1 * C * S);
    for (int s = 0; s < S; ++s)
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < C; ++c)
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < X; ++j)
                        raw[static_cast<size_t>(j + X * (t * n + i + L1 * (c + C * s)))] =
                            s_job->kspace[static_cast<size_t>(s)][static_cast<size_t>(j + X * (i + n * (c + C * t)))];
    Data rawView(raw.data());
    rawView.create(Data::DIM_X, X, Data::DIM_Y, L1, Data::DIM_CHA, C, Data::DIM_PAR, S);
    std::string const input = work.path() + "/phantom.data";
    ASSERT_TRUE(DataIO::exportData(&rawView, input.c_str(), false));
    std::string angles;
    for (float a : s_job->angles) {
        char v[40];
        std::snprintf(v, sizeof(v), "%.9g\n", static_cast<double>(a));
        angles += v;
    }
    std::string const anglesFile = work.write("angles.txt", angles);
    std::string const ini = work.write(
        "run.ini", "[Input]\nSourceType=1\n[System]\nMaxThreads=2\nAutoMaxThreads=false\nGriddingOversampling=1.5\n"
                   "ReconOversampling=1\nReadoutShift=0.5\n[Reconstruction]\nRecoAlgo=1\n[Preprocessing]\n"
                   "RadialTrajectory=4\nCustomAnglesFile=" + anglesFile + "\nNoiseDecorrelationMode=2\n"
                   "CompressionQuality=0\nSpokesPerFrame1=16\n");
    std::string const dcm = work.path() + "/dicom";
    trelktest::ProgramResult const r =
        trelktest::runProgram(trelktest::trelkBinary(), {input, ini, dcm, work.path() + "/tmp"}, work);
    ASSERT_EQ(r.status, 0) << r.err;

    for (int s = 0; s < S; ++s)
        expectCurves(dcm, s, "TRELK-CG (16) 32x0.50_0.00x0.00", "array-file run");
}

// The whole run from the command line with raw-file input: one slice of the
// dynamic phantom as a raw measurement (golden-angle spokes, the ordering
// detected from the file), prepared, reconstructed by split Bregman and
// written; the enhancement curves follow the true ones.
TEST_F(ExecutePhantom, RawFileRunFromTheCommandLine)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    int const X = PhantomJob::X, n = PhantomJob::spokes, C = PhantomJob::coils;
    std::vector<std::complex<float>> const& k = s_job->kspace[0];
    rawfile::Acquisition acq;
    acq.cols = X;
    acq.channels = C;
    acq.spokes = n * PhantomJob::frames;
    acq.partitions = 1;
    acq.sample = [&](int, int, int line, int cha, int x) {
        return k[static_cast<size_t>(x + X * (line % n + n * (cha + C * (line / n))))];
    };
    std::string const path = work.path() + "/meas_MID00077_FID1_phantom.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    std::string const ini = work.write(
        "run.ini", "[System]\nMaxThreads=2\nAutoMaxThreads=false\nGriddingOversampling=1.5\nReconOversampling=1\n"
                   "ReadoutShift=0.5\n[Reconstruction]\nRecoAlgo=2\n[SBTrelk]\nSBOuterIterations=3\n"
                   "SBCgIterations=8\nSBRegularizationWeight=0.04\nSBRegularizationThreshold=0.5\n"
                   "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=16\n");
    std::string const dcm = work.path() + "/dicom";
    trelktest::ProgramResult const r =
        trelktest::runProgram(trelktest::trelkBinary(), {path, ini, dcm, work.path() + "/tmp"}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readback::exists(work.path() + "/tmp/MID00077.slc00.reco.data"));
    expectCurves(dcm, 0, "TRELK-SB (16) 3x4_0.04x0.50", "raw-file run");
}

// Slice interpolation of a raw-file run: the two reconstructed slices become
// the four images the protocol asks for, each with its series of frames;
// with a slice missing no interpolated image can be formed and none is
// written.
TEST_F(ExecutePhantom, InterpolatedSlices)
{
    ScratchDir work;
    std::string const raw = work.write("meas.dat", "x");
    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "slice lost" : "all slices");
        boost::shared_ptr<CountingEnvironment> env(new CountingEnvironment(false));
        TrelkConfig cfg;
        PhantomJob::configure(cfg, 2);
        cfg.Input.SourceType = TrelkConfig::TRELK_SRC_MEASDAT;
        cfg.Input.Interpolate3d = TrelkConfig::TRELK_INTERP_POST;
        Run const r = execute(work, cfg, lose ? "lost" : "all", "",
                              [lose](TrelkR& d) {
                                  if (lose)
                                      d.jobRecord().inputFiles[1] = QString::fromLatin1("/nonexistent/x.data");
                              },
                              env, raw);
        EXPECT_EQ(r.status, lose ? TrelkR::RUN_FAILED : TrelkR::RUN_OK) << r.err;
        for (int s = 0; s < 2 * PhantomJob::slices; ++s)
            EXPECT_EQ(readback::exists(dicomFile(r.dcmDir, PhantomJob::frames - 1, s)), !lose) << s;
        EXPECT_FALSE(readback::exists(dicomFile(r.dcmDir, 0, 2 * PhantomJob::slices)));
    }
}

}  // namespace

namespace {

using trelktest::PhantomJob;
using trelktest::ScratchDir;

// A k-space file that brings a sampling mask along (planes of readout x
// spokes) reconstructed by CG without the crop: the result file is an image
// series and must not carry the k-space's mask, whose planes are of another
// size than the image's.
TEST(ExecuteMaskedInput, ResultCarriesNoKspaceMask)
{
    ScratchDir work;
    PhantomJob const job(work.path());
    Data k;
    ASSERT_TRUE(DataIO::importData(&k, job.inputs[0].c_str(), false));
    long const planes = k.getLen(Data::DIM_PAR);
    long const maskCount = k.getLen(Data::DIM_X) * k.getLen(Data::DIM_Y) * planes;
    std::vector<unsigned int> mask(static_cast<size_t>(maskCount), 1u);
    k.m_mask = mask.data();
    std::string const masked = work.path() + "/masked.data";
    ASSERT_TRUE(DataIO::exportData(&k, masked.c_str(), false));
    k.m_mask = nullptr;
    MallocProxy::free_memory_default(k.m_data);

    TrelkConfig cfg;
    PhantomJob::configure(cfg, 1);
    cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
    cfg.CgTrelk.Iterations = 2;
    cfg.PostProcessing.CropReadoutOversampling = false;
    std::string const out = work.path() + "/out";
    ::mkdir(out.c_str(), 0777);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        TrelkR driver;
        driver.configure(&cfg, (work.path() + "/job.txt").c_str(), nullptr);
        job.fillJob(driver, out);
        TrelkR::jobParams& rec = driver.jobRecord();
        rec.inputFiles = QStringList() << QString::fromStdString(masked);
        rec.profileFiles = QStringList() << rec.profileFiles[0];
        rec.outputFiles = QStringList() << rec.outputFiles[0];
        driver.setDicomDir(QString());
        driver.executeJob();
    }
    testing::internal::GetCapturedStdout();
    std::string const err = testing::internal::GetCapturedStderr();
    Data r;
    ASSERT_TRUE(DataIO::importData(&r, (out + "/slc00.reco.data").c_str(), false)) << err;
    EXPECT_EQ(PhantomJob::X, r.getLen(Data::DIM_X));
    EXPECT_EQ(nullptr, r.m_mask);
    MallocProxy::free_memory_default(r.m_data);
    MallocProxy::free_memory_default(r.m_mask);
}

}  // namespace
