// The preparation stage end to end on synthetic raw measurement files: prep
// shots with a known gradient delay, imaging spokes simulated with the exact
// non-uniform DFT (same phantom and coils as the array-file test).

#include "PrepareSimulation.h"
#include "PrepareTestUtil.h"
#include "TestFiles.h"

#include "interchange/MeasReader.h"
#include "nufft/RadialTrajectory.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <string>

using namespace preparetest;
using trelktest::ScratchDir;

namespace {

int const kRead = 32, kSpokes = 64, kCha = 4, kPerFrame = 16;
double const kShiftRead = 0.7, kShiftPhase = -0.4;

// Band-limited positive readout profile, exact at any real position t, so
// that shifted prep shots are exact Fourier shifts of each other.
double profile(double t, int N)
{
    double const sigma = 3.0;
    int const K = static_cast<int>(4 * sigma);
    double sum = 0.0;
    for (int n = -K; n <= K; ++n) {
        std::complex<double> const c = std::exp(-(n / sigma) * (n / sigma)) *
                                       (1.0 + 0.4 * std::exp(std::complex<double>(0, -2 * M_PI * n * 7.0 / N)));
        sum += (c * std::exp(std::complex<double>(0, 2 * M_PI * n * t / N))).real();
    }
    return sum;
}

// A single-partition raw file of the simulated phantom on golden-angle
// spokes, shifted by a gradient delay, with two groups of prep shots
// carrying the same delay: groups of four, spokes 0 and 2 opposed along READ,
// 1 and 3 along PHASE, the echo of the first spoke of a pair d samples after
// the readout's midpoint (N - 1) / 2. Returns the imaging k-space written.
std::vector<std::complex<float>> writeDelayedFile(std::string const& path, rawfile::Layout layout, int R, int S, int C,
                                                  double dRead, double dPhase)
{
    preparesim::Geometry g;
    g.nRead = R;
    g.channels = C;
    g.slices = 1;
    g.shiftX = static_cast<float>(dRead);
    g.shiftY = static_cast<float>(dPhase);
    g.angles.resize(static_cast<size_t>(S));
    RadialTrajectory::computeAngles(g.angles.data(), S, RT2D_GOLDEN);
    std::vector<std::complex<float>> const k = preparesim::simulate(g);
    rawfile::Acquisition acq;
    acq.layout = layout;
    acq.cols = R;
    acq.channels = C;
    acq.spokes = S;
    acq.partitions = 1;
    acq.prepShots = 8;
    acq.sample = [&](int rep, int, int line, int cha, int x) {
        if (rep >= 0)
            return k[static_cast<size_t>(x + R * (line + S * cha))];
        int const j = line % 4;
        double const d = j % 2 == 0 ? dRead : dPhase, m = (R - 1) / 2.0;
        return std::complex<float>(std::polar((1.0 + 0.5 * cha) * profile(j < 2 ? x - m - d : m + d - x, R), 0.3 * cha));
    };
    EXPECT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    return k;
}

class TrelkRPrepareRawFileTest : public ::testing::Test {
protected:
    // Prepares a single-partition file <name>.dat of 16 samples per spoke
    // (values rawfile::valueCode) into tmp/, without noise step or
    // compression; iniLines go after the system and preprocessing settings.
    void prepareSmall(PrepareRun& r, int channels, int spokes, std::string const& name, std::string const& iniLines)
    {
        rawfile::Acquisition acq;
        acq.cols = 16;
        acq.channels = channels;
        acq.spokes = spokes;
        acq.partitions = 1;
        std::string const path = dir.path() + "/" + name + ".dat";
        ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
        std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\n"
                                                     "NoiseDecorrelationMode=2\nCompressionQuality=0\n" +
                                                         iniLines);
        runPrepare(r, ini, path, dir.path() + "/tmp");
        ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    }

    ScratchDir dir;
};

TEST_F(TrelkRPrepareRawFileTest, BothLayoutsWithPrepShotsAndGradientDelay)
{
    for (rawfile::Layout layout : {rawfile::Layout::VD, rawfile::Layout::VB17}) {
        bool const vd = layout == rawfile::Layout::VD;
        SCOPED_TRACE(vd ? "VD" : "VB17");
        // The file announces golden-angle ordering; the stage detects it.
        std::string const path = dir.path() + (vd ? "/meas_MID00042_FID1_vd.dat" : "/meas_MID00043_FID2_vb.dat");
        std::vector<std::complex<float>> const k =
            writeDelayedFile(path, layout, kRead, kSpokes, kCha, kShiftRead, kShiftPhase);
        std::string const ini = dir.write(
            "raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\nAutoCalibration=true\n"
                       "NoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=" +
                           std::to_string(kPerFrame) + "\n");
        std::string const tmp = dir.path() + (vd ? "/vd" : "/vb");
        PrepareRun r;
        runPrepare(r, ini, path, tmp);
        ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;

        EXPECT_NEAR(kShiftRead, r.cfg.System.GradientShiftX, 0.05);
        EXPECT_NEAR(kShiftPhase, r.cfg.System.GradientShiftY, 0.05);
        EXPECT_EQ(TrelkConfig::TRELK_TRAJ_GOLDEN, r.cfg.Preprocessing.RadialTrajectory);
        EXPECT_NE(std::string::npos, r.out.find("#radial views:   64\n")) << r.out;

        std::string const mid = tmp + (vd ? "/MID00042" : "/MID00043");
        EXPECT_TRUE(QFile::exists(QString::fromStdString(mid + ".multiT.job.txt")));
        EXPECT_TRUE(QFile::exists(QString::fromStdString(mid + ".multiTangles.txt")));
        // Frame f holds the raw spokes 16 f ... 16 f + 15.
        ArrayFile const fr = readArray(mid + ".slc00.multiT.data");
        ASSERT_TRUE(fr.ok);
        EXPECT_EQ(kRead, fr.len[0]);
        EXPECT_EQ(kPerFrame, fr.len[1]);
        EXPECT_EQ(kCha, fr.len[2]);
        ASSERT_EQ(4, fr.len[3]);
        double worstSample = 0.0;
        for (long f = 0; f < 4; ++f)
            for (long c = 0; c < kCha; ++c)
                for (long s = 0; s < kPerFrame; ++s)
                    for (long j = 0; j < kRead; ++j)
                        worstSample = std::max<double>(
                            worstSample,
                            std::abs(fr.at(j, s, c, f) - k[static_cast<size_t>(j + kRead * (f * kPerFrame + s + kSpokes * c))]));
        EXPECT_LT(worstSample, 1e-5);

        // Frame centre times from the protocol: 64 spokes in 60 s.
        TrelkR::jobParams const& jp = r.driver->getJobParams();
        ASSERT_EQ(4u, jp.frameTimes.size());
        EXPECT_NEAR(8.0 * 60.0 / 64.0, jp.frameTimes[0], 1e-4);

        // Maps along the true coils inside the object.
        ArrayFile const pr = readArray(mid + ".slc00.profiles.data");
        ASSERT_TRUE(pr.ok);
        ASSERT_EQ(kRead, pr.len[0]);
        double const worst = preparesim::worstMapCorrelation(pr.v.data(), kRead, kCha);
        EXPECT_GT(worst, 0.98);
    }
}

// The recovered shifts correct the calibration gridding: its channel images
// come closer to the true coil images (after one least-squares scale) than
// without a correction, and far closer than with the shifts' opposite.
TEST_F(TrelkRPrepareRawFileTest, RecoveredDelayCorrectsTheGridding)
{
    int const R = 64, S = 128, C = 2;
    std::string const path = dir.path() + "/delay.dat";
    writeDelayedFile(path, rawfile::Layout::VD, R, S, C, 1.5, -1.0);

    // Relative error of the gridded channel images against object x coil.
    auto griddingError = [&](std::string const& settings, std::string const& name) {
        std::string const ini = dir.write("delay.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n" + settings +
                                                           "[Preprocessing]\nNoiseDecorrelationMode=2\n"
                                                           "CompressionQuality=0\n" +
                                                           (settings.empty() ? "AutoCalibration=true\n" : ""));
        PrepareRun r;
        runPrepare(r, ini, path, dir.path() + "/" + name);
        EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
        ArrayFile const gr = readArray(dir.path() + "/" + name + "/delay.slc00.gridding.data");
        EXPECT_EQ(R, gr.len[0]);
        if (gr.len[0] != R)
            return 1.0;
        std::vector<std::complex<double>> truth(gr.v.size());
        std::complex<double> num = 0.0;
        double den = 0.0, tn = 0.0;
        for (int c = 0; c < C; ++c)
            for (int y = 0; y < R; ++y)
                for (int x = 0; x < R; ++x) {
                    size_t const i = static_cast<size_t>(x + R * (y + R * c));
                    truth[i] = preparesim::object(0, R, x, y) * preparesim::coil(c, C, R, x, y);
                    num += std::conj(std::complex<double>(gr.v[i])) * truth[i];
                    den += std::norm(std::complex<double>(gr.v[i]));
                    tn += std::norm(truth[i]);
                }
        std::complex<double> const a = num / den;
        double err = 0.0;
        for (size_t i = 0; i < truth.size(); ++i)
            err += std::norm(a * std::complex<double>(gr.v[i]) - truth[i]);
        return std::sqrt(err / tn);
    };
    double const calibrated = griddingError("", "calibrated");
    double const none = griddingError("GradientShiftX=0\nGradientShiftY=0\n", "none");
    double const opposite = griddingError("GradientShiftX=-1.5\nGradientShiftY=1.0\n", "opposite");
    EXPECT_LT(calibrated, none);
    EXPECT_LT(calibrated, 0.6 * opposite);
}

// Input.MaxSpokes below the file's spokes reads that many, and the spokes
// per frame are clamped to them; a protocol without an ordering falls back
// to the golden angle, one without a scan time gives frame times in spokes.
TEST_F(TrelkRPrepareRawFileTest, SpokeLimitAndClampedFrames)
{
    rawfile::Acquisition acq;
    acq.cols = 16;
    acq.channels = 2;
    acq.spokes = 40;
    acq.partitions = 2;
    acq.trajectoryCode = "";  // no ordering in the protocol
    std::string const path = dir.path() + "/run.dat";
    // Nor a scan time: the frame times then count spokes.
    rawfile::FileContents file = rawfile::makeFile(acq);
    std::vector<std::pair<std::string, std::string>>& asc = file.measurements.back().asc;
    for (size_t i = 0; i < asc.size(); ++i)
        if (asc[i].first == "lScanTimeSec")
            asc.erase(asc.begin() + static_cast<long>(i--));
    ASSERT_TRUE(rawfile::writeFile(path, file));
    std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Input]\nMaxSpokes=30\n"
                                                 "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                                                 "SpokesPerFrame1=35\n");
    PrepareRun r;
    runPrepare(r, ini, path, dir.path() + "/tmp");
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_EQ(std::vector<int>{30}, r.cfg.Preprocessing.vSpokesPerTimeStamp);
    EXPECT_NE(std::string::npos, r.err.find("TrelkR::prepare(): Auto-detecting radial trajectory failed! Falling back "
                                            "to golden angle.\n"))
        << r.err;
    EXPECT_EQ(TrelkConfig::TRELK_TRAJ_GOLDEN, r.cfg.Preprocessing.RadialTrajectory);
    EXPECT_NE(std::string::npos, r.err.find("no scan time")) << r.err;
    EXPECT_EQ(std::vector<float>{15.0f}, r.driver->getJobParams().frameTimes);
    ArrayFile const fr = readArray(dir.path() + "/tmp/run.slc01.multiT.data");
    ASSERT_TRUE(fr.ok);
    EXPECT_EQ(30, fr.len[1]);
    EXPECT_EQ(1, fr.len[3]);
}

// Input.MaxSpokes above the spokes of the file: only the spokes that arrive
// are cut into frames, each still with its own channel.
TEST_F(TrelkRPrepareRawFileTest, SpokeLimitAboveTheFilesSpokes)
{
    PrepareRun r;
    prepareSmall(r, 3, 24, "reps", "SpokesPerFrame1=8\n[Input]\nMaxSpokes=40\n");
    if (HasFatalFailure())
        return;
    ArrayFile const fr = readArray(dir.path() + "/tmp/reps.slc00.multiT.data");
    ASSERT_TRUE(fr.ok);
    ASSERT_EQ(8, fr.len[1]);
    ASSERT_EQ(3, fr.len[2]);
    long const frames = fr.len[3];
    EXPECT_EQ(3, frames);
    long mismatches = 0;
    for (long f = 0; f < frames; ++f)
        for (long c = 0; c < 3; ++c)
            for (long s = 0; s < 8; ++s)
                for (long x = 0; x < 16; ++x) {
                    long const spoke = f * 8 + s;
                    mismatches += fr.at(x, s, c, f) != rawfile::valueCode(spoke / 24, 0, static_cast<int>(spoke % 24),
                                                                         static_cast<int>(c), static_cast<int>(x));
                }
    EXPECT_EQ(0, mismatches);
}

// A raw file the reader cannot use leaves no channels: one error line, no
// job, and the failure is recorded.
TEST_F(TrelkRPrepareRawFileTest, UnreadableRawFileEndsTheStage)
{
    std::string const path = dir.write("meas_MID7_x.dat", "not a raw file\n");
    std::string const tmp = dir.path() + "/tmp";
    std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n");
    PrepareRun r;
    runPrepare(r, ini, path, tmp);
    EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
    EXPECT_NE(std::string::npos, r.err.find("TrelkR::prepare: no channels to read")) << r.err;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tmp + "/MID7.multiT.job.txt")));
}

// The machine's environment, but raw files opened with a reader that sees
// `kB` of memory available.
class ShortMemoryReaderEnvironment : public TrelkEnvironment {
public:
    explicit ShortMemoryReaderEnvironment(double kB) : m_kB(kB) {}
    boost::shared_ptr<MeasReader> openRawFile(QString const& path) const override
    {
        boost::shared_ptr<MeasReader> reader = TrelkEnvironment::openRawFile(path);
        double const kB = m_kB;
        reader->availableMemoryKB = [kB]() { return kB; };
        return reader;
    }

private:
    double m_kB;
};

// A raw file whose k-space the reader refuses to allocate for want of memory
// fails the stage with the memory refusal, needed and available, not as a
// file that gave no spokes. The slab of 4 channels and one channel array of
// 256 x 256 complex floats each need 5 x 512 kB = 2.5 MB, 3 MB rounded up;
// 2 MB are available.
TEST_F(TrelkRPrepareRawFileTest, RawReadRefusedForMemoryNamesTheMemory)
{
    rawfile::Acquisition acq;
    acq.cols = 256;
    acq.channels = 4;
    acq.spokes = 256;
    acq.partitions = 1;
    std::string const path = dir.path() + "/meas_MID8_mem.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    std::string const tmp = dir.path() + "/tmp";
    std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n");
    PrepareRun r;
    runPrepare(r, ini, path, tmp, boost::shared_ptr<TrelkEnvironment>(new ShortMemoryReaderEnvironment(2048.0)));
    EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
    EXPECT_EQ("reading the raw file needs 3 MB of memory, 2 MB available",
              r.driver->failureSummary().toStdString());
    EXPECT_NE(std::string::npos,
              r.err.find("TrelkR::prepare: reading the raw file needs 3 MB of memory, but only 2 MB are available"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("no spokes")) << r.err;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tmp + "/MID8.multiT.job.txt")));
}

// Frame centre times count acquired spokes: after keeping every second spoke
// a frame of 8 kept spokes spans 16 acquired ones, so with 64 spokes in 60 s
// frame f is centred at acquired spoke 16 f + 8.
TEST_F(TrelkRPrepareRawFileTest, FrameTimesAfterRetrospectiveUndersampling)
{
    PrepareRun r;
    prepareSmall(r, 2, 64, "under", "RetrospectiveUndersampling=2\nSpokesPerFrame1=8\n");
    if (HasFatalFailure())
        return;
    std::vector<float> const& times = r.driver->getJobParams().frameTimes;
    ASSERT_EQ(4u, times.size());
    for (int f = 0; f < 4; ++f)
        EXPECT_NEAR((16.0 * f + 8.0) * 60.0 / 64.0, times[static_cast<size_t>(f)], 1e-4) << "frame " << f;
}

}  // namespace
